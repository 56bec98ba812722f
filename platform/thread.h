// Threads with a stack size, start-suspended, priority and exit code, and per-thread message
// queues (post to a thread by id, peek with a message range, optionally removing).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/sync.h"

namespace lx {

constexpr uint32_t kStillActive = 259;

enum class ThreadPriority {
    Lowest,  // nice 19: runs after everything else, but is never starved
    Normal,
};

// A thread that can be waited on (signalled when it has ended). The destructor joins.
class Thread final : public Waitable {
public:
    struct Options {
        size_t stackBytes = 0;  // 0 = the system default
        bool suspended = false;
        const char* name = nullptr;  // at most 15 characters are kept
    };

    // Starts fn on a new thread; returns null when the thread cannot be created.
    static std::unique_ptr<Thread> start(std::function<uint32_t()> fn, const Options& options);
    ~Thread() override;

    // Lets a thread started suspended run. Does nothing otherwise.
    void resume();
    // Best effort: a refusal by the system is not an error and is not reported.
    void setPriority(ThreadPriority priority);
    // The id that postThreadMessage takes; valid once start() returned.
    uint32_t id() const { return id_; }
    // kStillActive while the thread runs, then the value fn returned.
    uint32_t exitCode();
    void join();

private:
    Thread() = default;
    bool consumeLocked() override { return ended_; }
    static void* trampoline(void* arg);

    unsigned long handle_ = 0;
    bool joined_ = false;
    uint32_t id_ = 0;
    std::string name_;  // Options::name, set before the thread runs
    std::function<uint32_t()> fn_;
    Event resume_;
    std::atomic<bool> resumed_{false};
    std::atomic<bool> skip_{false};     // joined without ever being resumed: fn is not run
    uint32_t exitCode_ = kStillActive;  // guarded by mutex_
    bool ended_ = false;                // guarded by mutex_
    std::mutex idMutex_;
    std::condition_variable idReady_;
    int tid_ = 0;           // kernel thread id, for priorities; guarded by idMutex_
    bool started_ = false;  // guarded by idMutex_
};

// Every thread that asks for it gets a process-unique id (never 0).
uint32_t currentThreadId();
// The name the calling thread was started with (Thread::Options::name); "" for a thread
// Thread::start did not make or gave no name.
const char* currentThreadName();
// A function that runs on one thread only says so at its entry: when the calling thread was not
// started with this name, the process ends with a message (in every build).
void AssertOnThread(const char* name);

struct ThreadMessage {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

// Posts to the queue of the thread with that id. Fails when that thread has not created its
// queue yet (it does so with its first peekMessage) or has ended.
bool postThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Creates the calling thread's queue if needed, then looks for the oldest message with
// minMessage <= message <= maxMessage (0, 0 = any). Removes it when remove is true.
bool peekMessage(ThreadMessage* out, uint32_t minMessage, uint32_t maxMessage, bool remove);

// Sleeps for ms of clock time (real time when clock is null).
void sleepMs(uint32_t ms, const Clock* clock = nullptr);

}  // namespace lx
