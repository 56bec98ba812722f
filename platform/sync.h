// Waitable objects and waits: auto-reset events, counting semaphores, locks, and a wait on
// several objects that reports the first signalled one in list order.
//
// Each waitable object keeps its state under its own mutex. A wait registers one Waiter with
// every object in its list before it tests them, so a signal that lands between the test and the
// sleep is never lost. Time-outs are counted on an lx::Clock (real time when none is given).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <vector>

#include "platform/thread_annotations.h"

namespace lx {

class Clock;

constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr int kWaitTimeout = -1;
constexpr int32_t kSemaphoreMax = 0x7FFFFFFF;

namespace detail {
struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;  // guarded by mutex
};
}  // namespace detail

class Waitable {
public:
    Waitable() = default;
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;
    virtual ~Waitable() = default;

protected:
    // Called with mutex_ held: take the signal if there is one (an auto-reset event resets, a
    // semaphore decrements) and report whether it was there.
    virtual bool consumeLocked() = 0;
    // Called with mutex_ held after the object became signalled.
    void wakeWaitersLocked();

    std::mutex mutex_;

private:
    friend int waitAny(std::span<Waitable* const>, uint32_t, const Clock*);
    std::vector<detail::Waiter*> waiters_;  // guarded by mutex_
};

// Auto-reset event: set() releases exactly one wait, then the event is unsignalled again.
class Event final : public Waitable {
public:
    explicit Event(bool initiallySet = false) : set_(initiallySet) {}
    void set();
    void reset();
    // Reads and consumes the signal without waiting (a wait with time-out 0).
    bool test();

private:
    bool consumeLocked() override;
    bool set_;  // guarded by mutex_
};

// Counting semaphore with a maximum count (0x7FFFFFFF by default).
class Semaphore final : public Waitable {
public:
    explicit Semaphore(int32_t initial = 0, int32_t maximum = kSemaphoreMax);
    // Adds n to the count. Fails (and changes nothing) when n <= 0 or the count would exceed
    // the maximum. previous, when given, receives the count before the release.
    bool release(int32_t n = 1, int32_t* previous = nullptr);
    int32_t count();

private:
    bool consumeLocked() override;
    int32_t count_;  // guarded by mutex_
    int32_t max_;
};

// Manual-reset flag that, once set, stays signalled; used for thread ends.
class Latch final : public Waitable {
public:
    void set();
    bool isSet();

private:
    bool consumeLocked() override { return set_; }
    bool set_ = false;  // guarded by mutex_
};

// Waits until one of the objects is signalled and returns its index; when several are
// signalled, the first in list order is taken (and only that one is consumed). Returns
// kWaitTimeout when timeoutMs (clock time) passes first. An empty list returns kWaitTimeout.
int waitAny(std::span<Waitable* const> objects, uint32_t timeoutMs = kInfinite,
            const Clock* clock = nullptr);
int waitAny(std::initializer_list<Waitable*> objects, uint32_t timeoutMs = kInfinite,
            const Clock* clock = nullptr);
// Returns true when the object was signalled within the time-out.
bool waitOne(Waitable& object, uint32_t timeoutMs = kInfinite, const Clock* clock = nullptr);
// Sets toSignal and waits for toWait in one call.
bool signalAndWait(Event& toSignal, Waitable& toWait, uint32_t timeoutMs = kInfinite,
                   const Clock* clock = nullptr);

// A critical section: recursive, as the recorder's locks expect (a holder may take it again).
// A capability for clang's analysis (platform/thread_annotations.h): fields name the Lock that
// guards them, functions the Locks they need.
class LX_CAPABILITY("mutex") Lock {
public:
    void lock() LX_ACQUIRE() { mutex_.lock(); }
    void unlock() LX_RELEASE() { mutex_.unlock(); }
    bool try_lock() LX_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

// Holds a Lock for its scope.
class LX_SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Lock& lock) LX_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    ~LockGuard() LX_RELEASE() { lock_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Lock& lock_;
};

// A plain (not recursive) mutex the analysis knows, for locks nothing is taken under.
class LX_CAPABILITY("mutex") Mutex {
public:
    void lock() LX_ACQUIRE() { mutex_.lock(); }
    void unlock() LX_RELEASE() { mutex_.unlock(); }
    bool try_lock() LX_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope.
class LX_SCOPED_CAPABILITY MutexGuard {
public:
    explicit MutexGuard(Mutex& mutex) LX_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexGuard() LX_RELEASE() { mutex_.unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace lx
