// The engine's one time base.
//
// Everything in the engine that reads a clock or waits with a time-out takes its time from a
// Clock: the reference clock, the test signal generator's pacing and capture times, every wait
// with a time-out, and the local time that stamps frames and names files. A Clock normally runs
// at real time; constructed with speed k it runs k times faster, so a soak test records hours in
// minutes without sleeping through them. The local time follows the same clock: the wall time at
// construction plus the clock's elapsed time.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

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
    // speed must be > 0; values <= 0 are taken as 1.
    explicit Clock(double speed = 1.0);

    double speed() const { return speed_; }

    // Clock time since construction, in 100-ns units. Monotonic.
    int64_t now100ns() const;
    int64_t nowMs() const { return now100ns() / 10000; }

    // The real steady_clock instant at which the clock reads t100ns.
    std::chrono::steady_clock::time_point realAt(int64_t t100ns) const;

    // Local date and time: wall time at construction plus elapsed clock time.
    LocalTime localTime() const;
    // Seconds since the epoch on the same time line as localTime().
    std::time_t wallSeconds() const;

private:
    double speed_;
    std::chrono::steady_clock::time_point originSteady_;
    std::chrono::system_clock::time_point originWall_;
};

}  // namespace lx
