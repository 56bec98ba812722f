// Thread: pthreads with stack size, suspended start, priority, exit code; per-thread queues.
#include "platform/thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "platform/clock.h"

namespace lx {

namespace {

// The process's thread message queues, by thread id.
struct Queue {
    std::mutex mutex;
    std::deque<ThreadMessage> messages;  // guarded by mutex
};

struct QueueTable {
    std::mutex mutex;
    // Shared ownership lets a poster that has already found a queue finish its push after the
    // owning thread has ended and erased the entry.
    std::map<uint32_t, std::shared_ptr<Queue>> queues;  // guarded by mutex
};

QueueTable& queueTable() {
    static QueueTable* table = new QueueTable;  // lives to process exit
    return *table;
}

// Starts at 1 because id 0 in ThreadIdentity means that no id has been assigned yet.
std::atomic<uint32_t> g_nextThreadId{1};

// Removes the thread's queue when the thread ends.
struct ThreadIdentity {
    uint32_t id = 0;
    // Set by peekMessage; a thread that never peeked ends without taking the table's lock.
    bool hasQueue = false;
    const char* name = "";  // Thread::Options::name, held by its Thread while it runs
    ~ThreadIdentity() {
        if (!hasQueue)
            return;
        auto& t = queueTable();
        std::lock_guard<std::mutex> g(t.mutex);
        t.queues.erase(id);
    }
};

thread_local ThreadIdentity t_identity;

#ifdef LX_SANITIZER_BUILD
constexpr size_t kStackFactor = 8;  // sanitizers need much more stack
#else
constexpr size_t kStackFactor = 1;
#endif

}  // namespace

const char* currentThreadName() {
    return t_identity.name;
}

// Compares the text, not the pointers, and uses the full name rather than the shortened one given
// to the system.
void AssertOnThread(const char* name) {
    if (std::strcmp(t_identity.name, name) == 0)
        return;
    std::fprintf(stderr, "lumarectix: code of the %s thread runs on the thread '%s'\n", name,
                 t_identity.name);
    std::abort();
}

uint32_t currentThreadId() {
    // Only threads not made by Thread::start get their id here; trampoline has already stored one
    // for the others.
    if (t_identity.id == 0)
        t_identity.id = g_nextThreadId.fetch_add(1);
    return t_identity.id;
}

bool postThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    std::shared_ptr<Queue> q;
    {
        auto& t = queueTable();
        std::lock_guard<std::mutex> g(t.mutex);
        auto it = t.queues.find(threadId);
        if (it == t.queues.end())
            return false;
        q = it->second;
    }
    // The table's lock is released by now, so work on one queue does not hold up lookups of the
    // others.
    std::lock_guard<std::mutex> g(q->mutex);
    q->messages.push_back({message, wParam, lParam});
    return true;
}

bool peekMessage(ThreadMessage* out, uint32_t minMessage, uint32_t maxMessage, bool remove) {
    uint32_t id = currentThreadId();
    std::shared_ptr<Queue> q;
    {
        auto& t = queueTable();
        std::lock_guard<std::mutex> g(t.mutex);
        // The first peek inserts an empty slot and fills it; until then postThreadMessage to this
        // thread returns false.
        auto& slot = t.queues[id];
        if (!slot)
            slot = std::make_shared<Queue>();
        q = slot;
        t_identity.hasQueue = true;
    }
    std::lock_guard<std::mutex> g(q->mutex);
    // Only 0, 0 lifts the filter. With 5, 5 the oldest message 5 is taken, and older messages with
    // other numbers stay queued in their order.
    bool any = minMessage == 0 && maxMessage == 0;
    for (auto it = q->messages.begin(); it != q->messages.end(); ++it) {
        if (any || (it->message >= minMessage && it->message <= maxMessage)) {
            if (out)
                *out = *it;
            if (remove)
                q->messages.erase(it);
            return true;
        }
    }
    return false;
}

void sleepMs(uint32_t ms, const Clock* clock) {
    double speed = clock ? clock->speed() : 1.0;
    // Clock time is divided by the clock's speed: 100 ms at speed 2 sleeps for 50 ms of real time.
    std::this_thread::sleep_for(std::chrono::nanoseconds(int64_t(ms * 1e6 / speed)));
}

void* Thread::trampoline(void* arg) {
    auto* self = static_cast<Thread*>(arg);
    t_identity.id = self->id_;
    t_identity.name = self->name_.c_str();
    {
        // The kernel id is published before the wait for resume_, so setPriority also works on a
        // thread that is still suspended.
        std::lock_guard<std::mutex> g(self->idMutex_);
        self->tid_ = static_cast<int>(syscall(SYS_gettid));
        self->started_ = true;
    }
    self->idReady_.notify_all();
    waitOne(self->resume_);
    uint32_t code = self->skip_ ? 0 : self->fn_();
    // Destroys what fn captured on this thread, before the end is signalled, so a waiter that sees
    // the end knows those objects are released.
    self->fn_ = nullptr;
    {
        // Exit code and end flag change under one lock together with the wake-up, so whoever sees
        // the thread ended also reads its final code.
        std::lock_guard<std::mutex> g(self->mutex_);
        self->exitCode_ = code;
        self->ended_ = true;
        self->wakeWaitersLocked();
    }
    return nullptr;
}

std::unique_ptr<Thread> Thread::start(std::function<uint32_t()> fn, const Options& options) {
    std::unique_ptr<Thread> t(new Thread);
    t->fn_ = std::move(fn);
    t->id_ = g_nextThreadId.fetch_add(1);
    if (options.name)
        t->name_ = options.name;
    // Resuming before the thread exists works because the event stays set until trampoline's wait
    // consumes it.
    if (!options.suspended)
        t->resume();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (options.stackBytes) {
        // pthread_attr_setstacksize refuses sizes below PTHREAD_STACK_MIN, so small requests are
        // raised to it.
        size_t bytes = std::max<size_t>(options.stackBytes * kStackFactor, PTHREAD_STACK_MIN);
        pthread_attr_setstacksize(&attr, bytes);
    }
    pthread_t handle;
    int rc = pthread_create(&handle, &attr, &Thread::trampoline, t.get());
    pthread_attr_destroy(&attr);
    // handle_ is still 0 here, so the destructor's join returns at once instead of waiting for a
    // thread that never existed.
    if (rc != 0)
        return nullptr;
    t->handle_ = handle;
    if (options.name) {
        // Linux refuses names longer than 15 characters plus the terminator, so snprintf cuts the
        // copy to fit; name_ keeps the whole text.
        char name[16] = {};
        snprintf(name, sizeof name, "%s", options.name);
        pthread_setname_np(handle, name);
    }
    return t;
}

Thread::~Thread() {
    join();
}

void Thread::resume() {
    resumed_ = true;
    resume_.set();
}

void Thread::setPriority(ThreadPriority priority) {
    int tid;
    {
        std::unique_lock<std::mutex> lk(idMutex_);
        // tid_ is written by the new thread itself, so a call right after start() has to wait for
        // it.
        idReady_.wait(lk, [&] { return started_; });
        tid = tid_;
    }
    if (priority == ThreadPriority::Lowest) {
        // Nice 19, not idle scheduling: an idle-class thread gets no time at all while the
        // machine is busy, and a writer that is never prepared stalls the next file switch.
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
    } else {
        sched_param p{};
        pthread_setschedparam(static_cast<pthread_t>(handle_), SCHED_OTHER, &p);
    }
}

uint32_t Thread::exitCode() {
    // A function that itself returns 259 looks as if it were still running; waiting on the Thread
    // tells the two apart.
    std::lock_guard<std::mutex> g(mutex_);
    return exitCode_;
}

void Thread::join() {
    if (joined_ || handle_ == 0)
        return;
    // skip_ must be set before the event, since trampoline reads it as soon as it wakes. For a
    // thread already resumed, the extra set() has no effect.
    if (!resumed_)
        skip_ = true;  // a thread never resumed ends without running
    resume_.set();
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    joined_ = true;
}

}  // namespace lx
