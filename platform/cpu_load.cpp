// CpuLoad: the processor load between two reads of /proc/stat.
#include "platform/cpu_load.h"

#include <cstdio>

namespace lx {

// Derives a load percentage from the growth of the cumulative cpu counters between two readings.
// The constructor takes the first reading as a baseline, and sample() compares a new one with it
// and keeps the new one for the next call. If the first reading fails, the next successful
// sample() only sets the baseline.
CpuLoad::CpuLoad(std::string statPath) : path_(std::move(statPath)) {
    primed_ = read(&lastBusy_, &lastTotal_);
}

bool CpuLoad::read(uint64_t* busy, uint64_t* total) const {
    FILE* f = std::fopen(path_.c_str(), "r");
    if (!f)
        return false;
    unsigned long long v[10] = {};
    int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
                        &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
    std::fclose(f);
    // Idle is the fourth field, so a shorter line is unusable.
    if (n < 4)
        return false;
    uint64_t all = 0;
    for (int i = 0; i < n && i < 8; ++i)
        all += v[i];  // guest time is already in user
    // Waiting for I/O counts as idle when the line has that field.
    uint64_t idle = v[3] + (n > 4 ? v[4] : 0);
    *total = all;
    *busy = all - idle;
    return true;
}

int CpuLoad::sample() {
    uint64_t busy, total;
    if (!read(&busy, &total))
        return -1;
    if (!primed_) {
        primed_ = true;
        lastBusy_ = busy;
        lastTotal_ = total;
        return -1;
    }
    uint64_t dt = total - lastTotal_, db = busy - lastBusy_;
    lastBusy_ = busy;
    lastTotal_ = total;
    if (dt == 0)
        return -1;
    // Total up by 400 and busy up by 100 gives 25.
    return int(db * 100 / dt);
}

}  // namespace lx
