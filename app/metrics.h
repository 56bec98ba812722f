// The recorder's Prometheus metrics, served in the text format at http://ADDRESS/metrics by
// prometheus-cpp's pull exposer (its own listener threads). The main loop hands over a sample
// once a second; a scrape sees the last one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace lx {

// What the recorder shows at one moment. Counts are totals over the life of the process
// (every recording of it, across reconnects), so they only grow.
struct MetricsSample {
    bool recording = false;
    bool signalPresent = false;
    bool soundPresent = false;  // the sound device delivers
    uint64_t framesWritten = 0;
    uint64_t framesDropped = 0;
    uint64_t framesDuplicated = 0;
    uint64_t framesQueueFull = 0;
    uint64_t audioInsertedSamples = 0;  // silence in the place of lost sound
    uint64_t audioTrimmedSamples = 0;
    double soundCorrectionPpm = 0;  // the sound's resampling correction now
    double avOffsetSeconds = 0;     // sound ahead (+) or behind (-) the picture in the open file
    uint64_t filesClosed = 0;
    uint64_t bytesWritten = 0;               // of the closed files
    double secondsSinceLastFileClosed = -1;  // -1: none closed yet
    uint64_t diskFreeBytes = 0;
    double diskFullInSeconds = -1;  // -1: not filling
    uint64_t reconnects = 0;
};

class MetricsServer {
public:
    // address: as ParseMetricsAddress gives it. null when it cannot listen there, with *error.
    static std::unique_ptr<MetricsServer> Start(const std::string& address, std::string* error);
    ~MetricsServer();
    // The port it listens on (the one chosen when the address asked for port 0).
    int port() const;
    void update(const MetricsSample& sample);

    struct Impl;

private:
    explicit MetricsServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace lx
