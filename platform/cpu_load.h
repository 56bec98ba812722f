// Processor load over the last interval, from /proc/stat deltas.
#pragma once

#include <cstdint>
#include <string>

namespace lx {

class CpuLoad {
public:
    // statPath: /proc/stat, or a test file.
    explicit CpuLoad(std::string statPath = "/proc/stat");
    // Percent busy since the previous call (or construction), 0..100; -1 when the file
    // cannot be read or no time has passed.
    int sample();

private:
    bool read(uint64_t* busy, uint64_t* total) const;
    std::string path_;
    uint64_t lastBusy_ = 0, lastTotal_ = 0;
    bool primed_ = false;
};

}  // namespace lx
