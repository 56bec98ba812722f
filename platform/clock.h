// The engine's one time base.
//
// Everything in the engine that reads a clock or waits with a time-out takes its time from a
// Clock: the reference clock, the test signal generator's pacing and capture times, every wait
// with a time-out, and the local time that stamps frames and names files. A Clock normally runs
// at real time; constructed with speed k it runs k times faster, so a soak test records hours in
// minutes without sleeping through them. At real-time speed the local time is the system's wall
// clock itself, so frames are stamped and files named with the time an operator's watch shows,
// also after the clock is set; a faster clock keeps a time line of its own: the wall time at
// construction plus the clock's elapsed time. Tests can inject the wall clock instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>

namespace lx {

struct LocalTime {
    int year = 0;
    int month = 0;  // 1..12
    int day = 0;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int milliseconds = 0;
};

class Clock {
public:
    using WallSource = std::function<std::chrono::system_clock::time_point()>;

    // speed must be > 0; values <= 0 are taken as 1. wall, when given, is the wall clock the
    // local time reads (called from any thread; it must be safe for that).
    explicit Clock(double speed = 1.0, WallSource wall = {});

    double speed() const { return speed_; }

    // Clock time since construction, in 100-ns units. Monotonic.
    int64_t now100ns() const;
    int64_t nowMs() const { return now100ns() / 10000; }

    // The real steady_clock instant at which the clock reads t100ns.
    std::chrono::steady_clock::time_point realAt(int64_t t100ns) const;

    // The wall clock: the injected one, the system's at real-time speed, otherwise the wall time
    // at construction plus elapsed clock time.
    std::chrono::system_clock::time_point wallNow() const;
    // Local date and time of wallNow().
    LocalTime localTime() const;
    // Seconds since the epoch on the same time line as localTime().
    std::time_t wallSeconds() const;
    // How far the wall clock has been set away from the clock's own time line since
    // construction, in 100-ns units: 0 until someone (an operator, NTP) steps the wall clock.
    int64_t wallOffset100ns() const;

private:
    double speed_;
    WallSource wall_;
    std::chrono::steady_clock::time_point originSteady_;
    std::chrono::system_clock::time_point originWall_;
};

// Whether the kernel counts the system clock as synchronised (adjtimex: not STA_UNSYNC and not
// TIME_ERROR). False also when the query fails.
bool SystemClockSynchronised();

}  // namespace lx
