// Clock: the engine's time base, real or sped up, with its wall clock and local time.
#include "platform/clock.h"

#include <sys/timex.h>

namespace lx {

using namespace std::chrono;

// Turns the steady_clock time elapsed since construction into scaled 100-ns ticks, and realAt()
// turns ticks back into a real instant. Both origins are read once here and stay fixed, so the
// const methods share them without a lock. Local time, epoch seconds and the wall offset all go
// through wallNow(), which keeps them on one time line.
Clock::Clock(double speed, WallSource wall)
    : speed_(speed > 0 ? speed : 1.0),
      wall_(std::move(wall)),
      originSteady_(steady_clock::now()),
      originWall_(system_clock::now()) {}

int64_t Clock::now100ns() const {
    auto real = duration_cast<nanoseconds>(steady_clock::now() - originSteady_).count();
    // Real-time speed stays in integers: a double holds nanoseconds exactly only up to 2^53, about
    // 104 days.
    if (speed_ == 1.0)
        return real / 100;
    return static_cast<int64_t>(static_cast<double>(real) * speed_ / 100.0);
}

steady_clock::time_point Clock::realAt(int64_t t100ns) const {
    // At speed 10, tick 50,000,000 (5 s of clock time) lies 0.5 s after the origin.
    double realNs = static_cast<double>(t100ns) * 100.0 / speed_;
    return originSteady_ + nanoseconds(static_cast<int64_t>(realNs));
}

system_clock::time_point Clock::wallNow() const {
    if (wall_)
        return wall_();
    if (speed_ == 1.0)
        return system_clock::now();
    return originWall_ + microseconds(now100ns() / 10);
}

int64_t Clock::wallOffset100ns() const {
    // A wall clock set one hour ahead gives about 36,000,000,000.
    auto elapsed = duration_cast<nanoseconds>(wallNow() - originWall_).count() / 100;
    return elapsed - now100ns();
}

std::time_t Clock::wallSeconds() const {
    return system_clock::to_time_t(wallNow());
}

LocalTime Clock::localTime() const {
    auto wall = wallNow();
    std::time_t secs = system_clock::to_time_t(wall);
    auto ms = duration_cast<milliseconds>(wall.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    LocalTime lt;
    lt.year = tm.tm_year + 1900;
    lt.month = tm.tm_mon + 1;
    lt.day = tm.tm_mday;
    lt.hour = tm.tm_hour;
    lt.minute = tm.tm_min;
    lt.second = tm.tm_sec;
    lt.milliseconds = static_cast<int>(ms < 0 ? ms + 1000 : ms);
    return lt;
}

bool SystemClockSynchronised() {
    // With modes left at zero, adjtimex only reads the state and needs no privilege.
    struct timex tx {};
    int state = adjtimex(&tx);
    return state >= 0 && state != TIME_ERROR && !(tx.status & STA_UNSYNC);
}

}  // namespace lx
