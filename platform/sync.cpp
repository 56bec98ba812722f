// Events, semaphores, latches and the wait on several of them that reports the first signalled.
#include "platform/sync.h"

#include <algorithm>

#include "platform/clock.h"

namespace lx {

// Signals and waits meet here without losing a wake-up. An object changes its state under its own
// mutex_, then marks its registered Waiters as woken; waitAny() registers one Waiter with all its
// objects, tries them in order and sleeps between tries. Being woken is only a hint: the signal is
// taken in consumeLocked(), so when several waits wake for one event, one gets it and the others
// sleep again. The lock order is object mutex first, Waiter mutex second.
void Waitable::wakeWaitersLocked() {
    for (detail::Waiter* w : waiters_) {
        std::lock_guard<std::mutex> g(w->mutex);
        w->woken = true;
        w->cv.notify_one();
    }
}

// Signals do not add up: setting an event twice before a wait releases one wait.
void Event::set() {
    std::lock_guard<std::mutex> g(mutex_);
    set_ = true;
    wakeWaitersLocked();
}

void Event::reset() {
    std::lock_guard<std::mutex> g(mutex_);
    set_ = false;
}

bool Event::test() {
    std::lock_guard<std::mutex> g(mutex_);
    return consumeLocked();
}

bool Event::consumeLocked() {
    bool was = set_;
    set_ = false;
    return was;
}

// A maximum below 1 becomes 1 and the initial count is clamped to it, so (5, 3) starts at 3.
Semaphore::Semaphore(int32_t initial, int32_t maximum)
    : count_(std::clamp(initial, 0, std::max(maximum, 1))), max_(std::max(maximum, 1)) {}

bool Semaphore::release(int32_t n, int32_t* previous) {
    std::lock_guard<std::mutex> g(mutex_);
    // Subtracting from max_ avoids overflow in count_ + n. With maximum 10 and count 8, releasing
    // 3 fails because 8 > 7.
    if (n <= 0 || count_ > max_ - n)
        return false;
    if (previous)
        *previous = count_;
    count_ += n;
    wakeWaitersLocked();
    return true;
}

int32_t Semaphore::count() {
    std::lock_guard<std::mutex> g(mutex_);
    return count_;
}

bool Semaphore::consumeLocked() {
    if (count_ == 0)
        return false;
    --count_;
    return true;
}

// Consuming a latch leaves it set, so every present and later wait on it succeeds.
void Latch::set() {
    std::lock_guard<std::mutex> g(mutex_);
    set_ = true;
    wakeWaitersLocked();
}

bool Latch::isSet() {
    std::lock_guard<std::mutex> g(mutex_);
    return set_;
}

namespace {

// Tries the objects in list order; the first one that holds a signal is consumed.
int tryList(std::span<Waitable* const> objects, auto&& consume) {
    for (size_t i = 0; i < objects.size(); ++i) {
        if (consume(objects[i]))
            return static_cast<int>(i);
    }
    return kWaitTimeout;
}

}  // namespace

int waitAny(std::span<Waitable* const> objects, uint32_t timeoutMs, const Clock* clock) {
    // Nothing could ever signal an empty list, so an infinite wait would hang.
    if (objects.empty())
        return kWaitTimeout;
    auto consume = [](Waitable* o) {
        std::lock_guard<std::mutex> g(o->mutex_);
        return o->consumeLocked();
    };
    // Fast path: something is signalled already.
    int hit = tryList(objects, consume);
    if (hit != kWaitTimeout || timeoutMs == 0)
        return hit;

    std::chrono::steady_clock::time_point deadline{};
    if (timeoutMs != kInfinite) {
        if (clock) {
            // The deadline is fixed once, so repeated wake-ups do not extend it. 500 ms at speed
            // 10 is 5,000,000 ticks, or 50 ms of real time.
            deadline = clock->realAt(clock->now100ns() + int64_t(timeoutMs) * 10000);
        } else {
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        }
    }

    // This lives on the stack, so every path after registration must reach the removal loop below.
    detail::Waiter waiter;
    for (Waitable* o : objects) {
        std::lock_guard<std::mutex> g(o->mutex_);
        o->waiters_.push_back(&waiter);
    }
    for (;;) {
        // The first pass also catches signals that arrived after the fast path but before
        // registration.
        hit = tryList(objects, consume);
        if (hit != kWaitTimeout)
            break;
        std::unique_lock<std::mutex> lk(waiter.mutex);
        if (timeoutMs == kInfinite) {
            waiter.cv.wait(lk, [&] { return waiter.woken; });
        } else if (!waiter.cv.wait_until(lk, deadline, [&] { return waiter.woken; })) {
            // Signallers hold an object's mutex while taking the Waiter's; testing objects with
            // this one still held could deadlock.
            lk.unlock();
            hit = tryList(objects, consume);  // a last look before reporting the time-out
            break;
        }
        // Cleared before the objects are tried again, so a signal arriving during that try sets it
        // anew and the next sleep returns at once.
        waiter.woken = false;
    }
    for (Waitable* o : objects) {
        std::lock_guard<std::mutex> g(o->mutex_);
        auto& ws = o->waiters_;
        // Removes one entry per pass, which also balances an object listed twice.
        ws.erase(std::find(ws.begin(), ws.end(), &waiter));
    }
    return hit;
}

int waitAny(std::initializer_list<Waitable*> objects, uint32_t timeoutMs, const Clock* clock) {
    return waitAny(std::span<Waitable* const>(objects.begin(), objects.size()), timeoutMs, clock);
}

bool waitOne(Waitable& object, uint32_t timeoutMs, const Clock* clock) {
    return waitAny({&object}, timeoutMs, clock) == 0;
}

// Setting and waiting are two steps, but a reply that comes between them stays signalled in toWait
// and is found by the wait.
bool signalAndWait(Event& toSignal, Waitable& toWait, uint32_t timeoutMs, const Clock* clock) {
    toSignal.set();
    return waitOne(toWait, timeoutMs, clock);
}

}  // namespace lx
