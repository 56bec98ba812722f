// ReferenceClock: 100-ns time and the timer thread that releases periodic advisories' semaphores.
#include "platform/refclock.h"

#include <limits>

#include "platform/clock.h"

namespace lx {

// Releases semaphores from one timer thread as the clock passes their due times. AdvisePeriodic()
// and Unadvise() edit the map under mutex_; run() walks it under the same mutex, then sleeps until
// the earliest due time. The clock is held by reference and must outlive this object.
ReferenceClock::ReferenceClock(const Clock& clock) : clock_(clock) {
    Thread::Options o;
    o.name = "refclock";
    thread_ = Thread::start(
        [this] {
            run();
            return 0u;
        },
        o);
}

ReferenceClock::~ReferenceClock() {
    {
        // Setting the flag under the mutex keeps it from landing between run()'s test and its
        // sleep, where the notification would be lost.
        std::lock_guard<std::mutex> g(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    // Destroying the Thread joins it, so run() has ended before the map and mutex go away.
    thread_.reset();
}

int64_t ReferenceClock::GetTime() const {
    return clock_.now100ns();
}

HRESULT ReferenceClock::AdvisePeriodic(int64_t startTime, int64_t periodTime, Semaphore* semaphore,
                                       uintptr_t* cookie) {
    if (!semaphore || !cookie)
        return E_POINTER;
    if (periodTime <= 0)
        return E_INVALIDARG;
    {
        std::lock_guard<std::mutex> g(mutex_);
        *cookie = nextCookie_++;
        advisories_[*cookie] = {startTime, periodTime, semaphore};
    }
    // The new advisory may be due before the one the timer thread is sleeping for.
    changed_.notify_all();
    return S_OK;
}

HRESULT ReferenceClock::Unadvise(uintptr_t cookie) {
    std::lock_guard<std::mutex> g(mutex_);
    return advisories_.erase(cookie) ? S_OK : E_FAIL;
}

void ReferenceClock::run() {
    std::unique_lock<std::mutex> lk(mutex_);
    while (!quit_) {
        int64_t earliest = std::numeric_limits<int64_t>::max();
        int64_t now = clock_.now100ns();
        for (auto& [cookie, a] : advisories_) {
            // With next 100, period 50 and now 210 this releases three times and leaves next at
            // 250, still on the original grid.
            while (a.next <= now) {  // releases run under mutex_, so Unadvise waits for them
                a.semaphore->release(1);
                a.next += a.period;
            }
            earliest = std::min(earliest, a.next);
        }
        // No advisory is left, so there is no deadline to compute; sleep until one is added or the
        // clock is destroyed.
        if (earliest == std::numeric_limits<int64_t>::max()) {
            changed_.wait(lk);
        } else {
            changed_.wait_until(lk, clock_.realAt(earliest));
        }
    }
}

}  // namespace lx
