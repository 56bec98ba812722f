// UnattendedRun: the headless recorder's service side: notify, log, reconnect, metrics and totals.
#include "app/unattended.h"

#include "media/folder.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "app/reconnect.h"
#include "app/service_log.h"
#include "platform/clock.h"
#include "evidence/evidence.h"
#include "evidence/manifest.h"

namespace lx {

namespace {

// Keeps an unattended recording going around a COARecorder: it informs the service manager, logs
// events, brings the recording back after the device went and feeds the metrics. onEvent turns an
// abort into a wait, and tick makes the attempts that end it. Files and counters come from the
// finished recordings kept here and from the recorder's current one; kept_ says whether the
// current one has been moved over already, and the totals depend on it. Gaps and retries run on
// clock_, the watchdog on real steady time. started comes before status, whose elapsed time counts
// from it.
constexpr int kLogError = 3, kLogWarning = 4, kLogNotice = 5, kLogInfo = 6;

std::string seconds(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

void add(RecordingTotals& t, const RecordingCounters& c, int32_t dropped) {
    t.framesDelivered += c.framesDelivered;
    t.framesDuplicated += c.framesDuplicated;
    t.framesSkipped += c.framesSkipped;
    t.framesQueueFull += c.framesQueueFull;
    t.framesBadSize += c.framesBadSize;
    t.framesWritten += c.framesWritten;
    t.framesRepeated += c.framesRepeated;
    t.framesNeverDelivered += c.framesNeverDelivered;
    t.audioSamplesSilenced += c.audioSamplesSilenced;
    t.audioSamplesTrimmed += c.audioSamplesTrimmed;
    t.audioSamplesEndPadding += c.audioSamplesEndPadding;
    t.audioBuffersLost += c.audioBuffersLost;
    t.droppedFrames += dropped;
}

// Why the recording ended by itself, in the recorder's words.
std::string abortCause(COARecorder& recorder) {
    const std::string why = recorder.failureReason();
    return why.empty() ? "the capture ended by itself or a write failed" : why;
}

}  // namespace

UnattendedRun::UnattendedRun(COARecorder& recorder, const Clock& clock, bool reconnect)
    : recorder_(recorder),
      clock_(clock),
      reconnect_(reconnect),
      notifier_(OpenServiceNotifier()),
      nextWatchdog_(std::chrono::steady_clock::now()) {}

UnattendedRun::~UnattendedRun() = default;

bool UnattendedRun::startMetrics(const std::string& address, const std::string& version,
                                 std::string* error) {
    metrics_ = MetricsServer::Start(address, {version, recorder_.videoCodecInUse()}, error);
    return metrics_ != nullptr;
}

int UnattendedRun::metricsPort() const {
    return metrics_ ? metrics_->port() : 0;
}

void UnattendedRun::started(const std::string& statusLine) {
    // Starts at one for the file already open; onEvent adds one for each new file,
    // attemptReconnect one for the first file of a new recording.
    filesOpened_ = 1;
    firstStartAt100ns_ = clock_.now100ns();
    startWallSeconds_ = double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()) /
                        1000.0;
    NotifyReady(notifier_, statusLine);
    LogEvent(LogKind::Started, kLogInfo, "recording into " + recorder_.folder());
}

// Only an abort without reconnect returns true. Low disk is just logged and gives false, so the
// return value alone does not tell that the recording stopped.
bool UnattendedRun::onEvent(RecorderEvent event) {
    switch (event) {
        case EVT_NEW_FILE:
            ++filesOpened_;
            logNewlyClosedFiles();
            return false;
        case EVT_LOW_DISK:
            LogEvent(LogKind::LowDisk, kLogError, "Low disk space! The recording stopped");
            return false;
        case EVT_RECORDING_ABORTED:
            LogEvent(LogKind::Aborted, kLogError,
                     "the recording was aborted: " + abortCause(recorder_));
            if (!reconnect_)
                return true;
            // A further abort while waiting is logged but must not restart the wait: loseDevice
            // would set lostAt100ns_ again, shortening the gap, and put attempt_ back to zero.
            if (!waiting_)
                loseDevice();
            return false;
        default:
            return false;
    }
}

// Closes the recording, then the device node, and only then gives up the lock, so the lock is not
// free for others while this process still has the node open. From here on waiting_ makes tick try
// to reconnect.
void UnattendedRun::loseDevice() {
    waiting_ = true;
    attempt_ = 0;
    lostAt100ns_ = clock_.now100ns();
    // Nothing of the lost device stays open: its files are closed, its node let go.
    keepFinishedRecording();
    if (CaptureWindow* window = recorder_.captureWindow())
        window->driverDisconnect();
    if (deviceLock_)
        *deviceLock_ = InstanceLock();
    nextAttemptAt100ns_ = lostAt100ns_ + ReconnectDelay100ns(0);
    NotifyStatus(notifier_, "No signal: the device went; reconnecting");
}

// Moves the ended recording's files and counters into finishedFiles_ and finishedTotals_. kept_
// lets this happen once per recording; a second run would count its frames twice.
void UnattendedRun::keepFinishedRecording() {
    if (kept_)
        return;
    recorder_.StopRecording();  // the files of the lost recording are all closed after this
    logNewlyClosedFiles();
    auto files = recorder_.closedFiles();
    finishedFiles_.insert(finishedFiles_.end(), files.begin(), files.end());
    add(finishedTotals_, recorder_.counters(), recorder_.droppedFrames());
    kept_ = true;
}

// One attempt, made by tick when it is due. The device lock, if there is one, is taken before the
// device is opened; a failure at either step leaves waiting_ set and plans the next attempt.
void UnattendedRun::attemptReconnect() {
    keepFinishedRecording();
    std::string why;
    int32_t result = -1;
    // The card that went, by what names it across a replug (ReconnectRecorder takes only it).
    const std::string match =
        recorder_.cardIdentity().empty() ? recorder_.m_driverMatch : recorder_.cardIdentity();
    if (deviceLock_ &&
        !deviceLock_->lockDevice(CaptureDevicePath(recorder_.captureConfig(), match), &why)) {
        result = -1;  // another recorder took the device meanwhile
    } else {
        result = ReconnectRecorder(recorder_, &why);
        if (result != 0 && deviceLock_)
            *deviceLock_ = InstanceLock();
    }
    // Read after the attempt, so the gap includes the time it took and the next delay starts when
    // this attempt is over.
    const int64_t now = clock_.now100ns();
    if (result == 0) {
        // The recorder now holds a new recording that is not in the finished totals. Left true,
        // kept_ would hide its files and frames.
        kept_ = false;
        waiting_ = false;
        ++reconnects_;
        ++filesOpened_;
        const double gap = double(now - lostAt100ns_) / 1e7;
        // attempt_ counts failures only, so the attempt that worked is added: two failures and a
        // success give 3.
        gaps_.push_back({gap, attempt_ + 1});
        writeGapLine(gap, true);
        LogEvent(LogKind::Reconnected, kLogNotice,
                 "recording again after a gap of " + seconds(gap) + " (" +
                     std::to_string(attempt_ + 1) + " attempts)");
        return;
    }
    ++attempt_;
    nextAttemptAt100ns_ = now + ReconnectDelay100ns(attempt_);
    // The first failures, then every power of two: a device gone for a day logs a few lines.
    if ((attempt_ & (attempt_ - 1)) == 0) {
        LogEvent(LogKind::Reconnecting, kLogWarning,
                 "reconnect attempt " + std::to_string(attempt_) + " failed: " + why +
                     "; trying again every " +
                     seconds(double(ReconnectDelay100ns(attempt_)) / 1e7));
    }
}

void UnattendedRun::tick() {
    if (waiting_ && clock_.now100ns() >= nextAttemptAt100ns_)
        attemptReconnect();
    if (notifier_.watchdogPeriodUs <= 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextWatchdog_)
        return;
    // Pinging at half the period leaves room for a late turn. Adding to the planned time keeps the
    // rhythm: with a 10 s period, a ping due at 5 s and reached at 5.2 s puts the next at 10 s.
    // After a long stall the plan restarts from now, so missed pings do not follow in a burst.
    const auto half = std::chrono::microseconds(notifier_.watchdogPeriodUs / 2);
    nextWatchdog_ += half;
    if (nextWatchdog_ <= now)
        nextWatchdog_ = now + half;
    if (WatchdogHealthy(health_, recorder_.isRecording(), waiting_, framesWrittenTotal()))
        NotifyWatchdog(notifier_);
}

// Takes the earlier of the next attempt and the next ping; INT32_MAX means neither is pending.
uint32_t UnattendedRun::clockMsUntilDue() const {
    int64_t ms = INT32_MAX;
    const int64_t now = clock_.now100ns();
    // The added one rounds up, so a sleep does not end just before the due time: 25000 units of
    // 100 ns are 2.5 ms and give 3. An attempt overdue by 1 ms or more gives 0.
    if (waiting_)
        ms = std::max<int64_t>(0, (nextAttemptAt100ns_ - now) / 10000 + 1);
    if (notifier_.watchdogPeriodUs > 0) {
        auto real = std::chrono::duration_cast<std::chrono::microseconds>(
                        nextWatchdog_ - std::chrono::steady_clock::now())
                        .count();
        // Real microseconds to clock milliseconds.
        int64_t clockMs = int64_t(double(std::max<int64_t>(0, real)) * clock_.speed() / 1000) + 1;
        ms = std::min(ms, clockMs);
    }
    return uint32_t(ms);
}

uint64_t UnattendedRun::framesWrittenTotal() {
    return finishedTotals_.framesWritten + (kept_ ? 0 : recorder_.counters().framesWritten.load());
}

std::vector<ClosedFile> UnattendedRun::allClosedFiles() {
    std::vector<ClosedFile> files = finishedFiles_;
    if (!kept_) {
        auto current = recorder_.closedFiles();
        files.insert(files.end(), current.begin(), current.end());
    }
    return files;
}

RecordingTotals UnattendedRun::totals() {
    RecordingTotals t = finishedTotals_;
    if (!kept_)
        add(t, recorder_.counters(), recorder_.droppedFrames());
    return t;
}

// Goes through all closed files each time and lets loggedFiles_ pick out the new ones by path, so
// repeated calls do not count a file twice.
void UnattendedRun::logNewlyClosedFiles() {
    for (const ClosedFile& f : allClosedFiles()) {
        if (!loggedFiles_.insert(f.path).second)
            continue;
        std::error_code ec;
        uint64_t size = std::filesystem::file_size(f.path, ec);
        // On failure file_size returns the largest value, which would spoil the sum, so the size
        // is added only without an error. The file is still counted and logged.
        if (!ec)
            bytesWritten_ += size;
        ++closedCount_;
        lastFileClosedAt100ns_ = clock_.now100ns();
        LogEvent(LogKind::FileClosed, kLogInfo,
                 "closed " + f.path + ": " + std::to_string(f.videoFrames) + " frames" +
                     (f.finalised ? "" : " (not finalised)"),
                 {f.path, f.number});
    }
}

void UnattendedRun::status(const std::string& statusLine) {
    NotifyStatus(notifier_, statusLine);
    const RecordingCounters& c = recorder_.counters();
    const uint64_t delivered = c.framesDelivered;
    // The recorder's word is not enough: frames must also have arrived since the last status call.
    // The count is saved before the return below, so this works without metrics too.
    signalPresent_ = recorder_.isRecording() && !waiting_ && delivered > framesDeliveredAtStatus_ &&
                     recorder_.signalPresent();
    framesDeliveredAtStatus_ = delivered;
    if (!metrics_)
        return;
    logNewlyClosedFiles();
    const RecordingTotals t = totals();
    const int64_t now = clock_.now100ns();
    MetricsSample s;
    s.recording = recorder_.isRecording() && !waiting_;
    s.signalPresent = signalPresent_;
    s.soundPresent = s.recording && recorder_.soundPresent();
    s.framesWritten = t.framesWritten;
    s.framesDropped = uint64_t(std::max<int64_t>(0, t.droppedFrames));
    s.framesDuplicated = t.framesDuplicated;
    s.framesQueueFull = t.framesQueueFull;
    s.audioInsertedSamples = t.audioSamplesSilenced;
    s.audioTrimmedSamples = t.audioSamplesTrimmed;
    s.soundCorrectionPpm = c.soundCorrectionPpm.load();
    // What the files hold: the last closed one's sound against its picture. (The open file's
    // counts run ahead and behind each other by the buffers in flight.)
    const std::vector<ClosedFile> closed = allClosedFiles();
    const uint32_t audioRate = recorder_.audioFormat().nAvgBytesPerSec;
    // Stays NaN until a file has closed and the audio rate is known, as 0 would claim perfect
    // sync. At 192000 bytes per second, 1920000 audio bytes are 10 s; 248 frames of 40000
    // microseconds are 9.92 s, so the offset is +0.08 s: more sound than picture.
    s.avOffsetSeconds = std::nan("");
    if (!closed.empty() && audioRate)
        s.avOffsetSeconds = double(closed.back().audioBytes) / audioRate -
                            double(closed.back().videoFrames) * recorder_.microsecondsPerFrame() /
                                1e6;
    s.gaps = gaps_.size() + (waiting_ ? 1 : 0);
    s.gapSecondsTotal = gapSecondsTotal();
    s.startTimeSeconds = startWallSeconds_;
    if (s.recording) {
        const std::string name = std::filesystem::path(recorder_.currentFileName()).filename();
        // The first five digits give the number, so 00042_a.mp4 yields 42. A name of digits only
        // passes too, since npos is above 5; other names leave fileNumber untouched.
        if (name.size() >= 5 && name.find_first_not_of("0123456789") >= 5)
            s.fileNumber = std::stoll(name.substr(0, 5));
    }
    s.clockSynchronised = SystemClockSynchronised() ? 1 : 0;
    bool exceeded = false;
    if (recorder_.videoRateCarried(&exceeded) > 0)
        s.rateExceeded = exceeded ? 1 : 0;
    if (recorder_.m_videoBitrate > 0)
        s.videoBitrateSet = double(recorder_.m_videoBitrate);
    s.filesClosed = closedCount_;
    s.bytesWritten = bytesWritten_;
    s.evidenceAtRisk = !recorder_.evidence().atRisk().empty();
    s.unsignedLines = uint64_t(recorder_.evidence().unsignedLines());
    s.retentionHeld = uint64_t(recorder_.evidence().retentionHeldFiles());
    if (lastFileClosedAt100ns_ >= 0)
        s.secondsSinceLastFileClosed = double(now - lastFileClosedAt100ns_) / 1e7;
    s.diskFreeBytes = FreeDiskBytes(recorder_.folder());  // what the status line shows
    const double elapsed = double(now - firstStartAt100ns_) / 1e7;
    // The average over closed files since the first start, gaps included. Until a file has closed
    // the set bit rate stands in: 8000000 bits per second are 1000000 bytes, so 3600000000 free
    // bytes last 3600 s.
    double bytesPerSecond = bytesWritten_ > 0 && elapsed > 0 ? double(bytesWritten_) / elapsed
                                                             : recorder_.m_videoBitrate / 8.0;
    if (s.recording && bytesPerSecond > 0)
        s.diskFullInSeconds = double(s.diskFreeBytes) / bytesPerSecond;
    s.reconnects = reconnects_;
    if (fillArchive)
        fillArchive(s);
    metrics_->update(s);
}

std::string UnattendedRun::statusSuffix() const {
    if (waiting_) {
        return "  NO SIGNAL, reconnecting (gap " +
               seconds(double(clock_.now100ns() - lostAt100ns_) / 1e7) + ")";
    }
    if (gaps_.empty())
        return {};
    return "  reconnects " + std::to_string(reconnects_) + ", last gap " +
           seconds(gaps_.back().seconds);
}

std::string GapSeconds(double s) {
    return seconds(s);
}

double UnattendedRun::openGapSeconds() const {
    return waiting_ ? double(clock_.now100ns() - lostAt100ns_) / 1e7 : 0;
}

double UnattendedRun::gapSecondsTotal() const {
    double total = openGapSeconds();
    for (const Gap& g : gaps_)
        total += g.seconds;
    return total;
}

std::string UnattendedRun::gapSummary() const {
    if (gaps_.empty() && !waiting_)
        return {};
    std::string lines;
    double longest = 0;
    size_t n = 0;
    for (const Gap& g : gaps_) {
        longest = std::max(longest, g.seconds);
        lines += "gap " + std::to_string(++n) + ": " + seconds(g.seconds) +
                 ", the device back after " + std::to_string(g.attempts) + " attempts\n";
    }
    if (waiting_) {
        const double open = double(clock_.now100ns() - lostAt100ns_) / 1e7;
        longest = std::max(longest, open);
        lines += "gap " + std::to_string(++n) + ": " + seconds(open) +
                 " until the end, the device did not return\n";
    }
    return lines + "gaps: " + std::to_string(n) + ", longest " + seconds(longest) + ", total " +
           seconds(gapSecondsTotal()) + " missing";
}

void UnattendedRun::writeGapLine(double gapSeconds, bool returned) {
    ManifestLine line;
    line.set("ev", "gap");
    // The added half rounds to the nearest millisecond: 1.2346 s gives 1235.
    line.set("gap_ms", int64_t(gapSeconds * 1000 + 0.5));
    line.set("returned", returned ? "yes" : "no");
    recorder_.evidence().appendLine(std::move(line));
}

void UnattendedRun::stopping(const std::string& why) {
    NotifyStopping(notifier_, why);
}

void UnattendedRun::finished(const std::string& why) {
    logNewlyClosedFiles();
    if (waiting_) {
        // The device never came back: the time from its going to the end is missing too.
        const double open = double(clock_.now100ns() - lostAt100ns_) / 1e7;
        // The open gap goes into the manifest but not into gaps_: waiting_ stays set, so
        // gapSummary still counts it as open and would otherwise list it twice.
        writeGapLine(open, false);
        recorder_.evidence().flush();
        LogEvent(LogKind::Stopped, kLogWarning,
                 "the device did not return: " + seconds(open) + " missing at the end");
    }
    LogEvent(LogKind::Stopped, kLogInfo, "the recording ended: " + why);
}

}  // namespace lx
