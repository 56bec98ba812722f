// The reference clock: GetTime in 100-ns units and periodic advisories that release a semaphore
// once per period, counted from the advisory's start time so they never drift, however long the
// consumers take. One timer thread serves every advisory of a clock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/com.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace lx {

class Clock;

class ReferenceClock {
public:
    explicit ReferenceClock(const Clock& clock);
    ~ReferenceClock();

    // Clock time in 100-ns units.
    int64_t GetTime() const;
    // From startTime on, releases semaphore by one at startTime, startTime + period, ...
    // Missed periods (a stalled process) are each released, late. The semaphore must outlive
    // the advisory. E_POINTER for a null semaphore or cookie, E_INVALIDARG for period <= 0.
    HRESULT AdvisePeriodic(int64_t startTime, int64_t periodTime, Semaphore* semaphore,
                           uintptr_t* cookie);
    // Ends an advisory; once it returns the semaphore is not touched again. E_FAIL for an
    // unknown cookie.
    HRESULT Unadvise(uintptr_t cookie);

private:
    struct Advisory {
        int64_t next;
        int64_t period;
        Semaphore* semaphore;
    };
    void run();

    const Clock& clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uintptr_t, Advisory> advisories_;  // guarded by mutex_
    uintptr_t nextCookie_ = 1;                  // guarded by mutex_
    bool quit_ = false;                         // guarded by mutex_
    std::unique_ptr<Thread> thread_;
};

}  // namespace lx
