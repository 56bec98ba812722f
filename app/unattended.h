// What the headless recorder adds when it runs unattended (as a service, or with --reconnect or
// --metrics): readiness, status and watchdog for the service manager, the log of events, the
// reconnect loop after the device went, and the metrics. The main loop of lumarectix-record
// hands every notification to onEvent, calls tick on every turn and status once a second.
//
// All on the main loop's thread; the metrics exposer's threads only read what update() set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/instance_lock.h"
#include "app/metrics.h"
#include "app/service_notify.h"
#include "recorder/recorder.h"

namespace lx {

// Counters of every recording this process made, summed across reconnects.
struct RecordingTotals {
    uint64_t framesDelivered = 0, framesDuplicated = 0, framesSkipped = 0, framesQueueFull = 0,
             framesBadSize = 0, framesRepeated = 0, framesNeverDelivered = 0, framesWritten = 0,
             audioSamplesSilenced = 0, audioSamplesTrimmed = 0, audioSamplesEndPadding = 0,
             audioBuffersLost = 0;
    int64_t droppedFrames = 0;
};

// "7.8 s": a gap's length as the summary and the log give it.
std::string GapSeconds(double seconds);

class UnattendedRun {
public:
    // reconnect: keep trying when the device goes instead of ending.
    UnattendedRun(COARecorder& recorder, const Clock& clock, bool reconnect);
    ~UnattendedRun();

    // The device lock: let go while the device is gone (an open node keeps a replugged device
    // from getting its old name back) and taken again on the device found at each attempt.
    void keepDeviceLocked(InstanceLock* lock) { deviceLock_ = lock; }
    // Adds the archive's figures to each metrics sample (set before the first status).
    std::function<void(MetricsSample&)> fillArchive;
    // Serves the metrics at address (see metrics_address.h). false with *error when it cannot.
    // version: the build's, for lumarectix_build_info.
    bool startMetrics(const std::string& address, const std::string& version, std::string* error);
    int metricsPort() const;

    // The first recording runs (its first file is open): READY=1.
    void started(const std::string& statusLine);
    // A notification. Returns true when the recording has ended for good (an abort without
    // reconnect); an abort with reconnect starts the reconnect loop instead.
    bool onEvent(RecorderEvent event);
    // Every turn of the main loop: a reconnect attempt when one is due, a watchdog ping when
    // one is due and the recorder is healthy.
    void tick();
    // Clock milliseconds until tick has something to do.
    uint32_t clockMsUntilDue() const;
    // Once a second with the status line: STATUS= and the metrics.
    void status(const std::string& statusLine);
    // What the status line adds: the reconnect state and the last gap ("" when none).
    std::string statusSuffix() const;
    // The recording is about to end (stop, limit, low disk): STOPPING=1.
    void stopping(const std::string& why);
    // It has ended, every file closed: the last files and the end go into the log.
    void finished(const std::string& why);

    bool waitingForDevice() const { return waiting_; }
    uint32_t filesOpened() const { return filesOpened_; }
    // Every file of every recording of this process, oldest first.
    std::vector<ClosedFile> allClosedFiles();
    RecordingTotals totals();
    // One line per gap of the device ("gap 1: 7.8 s, the device back after 3 attempts", "gap 2:
    // 145.0 s until the end, the device did not return"), then "gaps: 2, longest 145.0 s, total
    // 152.8 s missing"; empty when there was none.
    std::string gapSummary() const;
    // The time missing so far: every gap, one still open counted up to now.
    double gapSecondsTotal() const;
    // How long the device has been gone (0 while it is there).
    double openGapSeconds() const;

private:
    void loseDevice();
    void attemptReconnect();
    void keepFinishedRecording();
    uint64_t framesWrittenTotal();
    void logNewlyClosedFiles();

    COARecorder& recorder_;
    const Clock& clock_;
    const bool reconnect_;
    ServiceNotifier notifier_;
    WatchdogHealth health_;
    std::chrono::steady_clock::time_point nextWatchdog_;
    std::unique_ptr<MetricsServer> metrics_;
    InstanceLock* deviceLock_ = nullptr;

    bool waiting_ = false;  // between losing the device and recording again
    uint32_t attempt_ = 0;
    int64_t lostAt100ns_ = 0;
    int64_t nextAttemptAt100ns_ = 0;
    uint32_t filesOpened_ = 0;

    // Recordings that ended: their files and counters.
    std::vector<ClosedFile> finishedFiles_;
    RecordingTotals finishedTotals_;
    uint64_t reconnects_ = 0;
    struct Gap {
        double seconds;
        uint32_t attempts;
    };
    std::vector<Gap> gaps_;  // the closed ones; an open one is waiting_ since lostAt100ns_
    void writeGapLine(double seconds, bool returned);
    double startWallSeconds_ = -1;
    std::set<std::string> loggedFiles_;
    uint64_t bytesWritten_ = 0;
    size_t closedCount_ = 0;
    int64_t lastFileClosedAt100ns_ = -1;
    int64_t firstStartAt100ns_ = 0;
    uint64_t framesDeliveredAtStatus_ = 0;
    bool signalPresent_ = false;
    bool kept_ = false;  // the recorder's files and counters are in finished*_ already
};

}  // namespace lx
