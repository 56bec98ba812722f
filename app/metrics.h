// The recorder's Prometheus metrics, kept in a prometheus-cpp registry and served in the text
// format at http://ADDRESS/metrics by MetricsHttp (its own thread; see metrics_http.h). The main
// loop hands over a sample once a second; a scrape sees the last one. A value not known yet is
// -1 (the offset, which can be -1 s, is NaN then).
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
    // The last closed file's sound length minus its picture length (frames times the frame
    // period): 0 in an exact file; NaN before the first file closes.
    double avOffsetSeconds = 0;
    uint64_t filesClosed = 0;
    uint64_t bytesWritten = 0;               // of the closed files
    double secondsSinceLastFileClosed = -1;  // -1: none closed yet
    uint64_t diskFreeBytes = 0;
    double diskFullInSeconds = -1;  // -1: not filling
    uint64_t reconnects = 0;
    uint64_t gaps = 0;             // times the device went
    double gapSecondsTotal = 0;    // time missing between files for it, a gap still open counted
    double startTimeSeconds = -1;  // Unix time the first recording started
    int64_t fileNumber = -1;       // number of the open file (00042 is 42); -1: none open
    int clockSynchronised = -1;    // 1 synchronised, 0 not, -1 not known
    int rateExceeded = -1;         // 1 when a file carried more than its set video rate
    double videoBitrateSet = -1;   // the video bit rate set, in bits per second
    bool evidenceAtRisk = false;  // manifest lines unsigned or not written
    uint64_t unsignedLines = 0;
    uint64_t retentionHeld = 0;  // recordings retention keeps as the wall clock runs ahead
    // The archive into object storage (lumarectix_archive_*), when it is on.
    bool archiving = false;
    uint64_t archiveWaitingFiles = 0;
    uint64_t archiveWaitingBytes = 0;
    double archiveOldestWaitingSeconds = 0;  // 0 while nothing waits
    double archiveLastSuccessSeconds = -1;   // Unix time; -1: none yet
    uint64_t archiveFailures = 0;
    uint64_t archivedFiles = 0;
};

// The build's fixed labels.
struct MetricsBuild {
    std::string version, codec;
};

class MetricsServer {
public:
    // address: as ParseMetricsAddress gives it. null when it cannot listen there, with *error.
    static std::unique_ptr<MetricsServer> Start(const std::string& address,
                                                const MetricsBuild& build, std::string* error);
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
