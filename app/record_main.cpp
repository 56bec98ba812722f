// lumarectix-record: the headless recorder. Runs the desktop program's start-up, Start and
// housekeeping through the host they share (host/recorder_host.h), prints a status line a
// second and every notification, and a summary of the files written. main reads as its steps.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "app/instance_lock.h"
#include "app/record_options.h"
#include "app/service_config.h"
#include "app/service_log.h"
#include "app/unattended.h"
#include "capture/driver.h"
#include "capture/standard.h"
#include "host/archiving.h"
#include "host/recorder_host.h"
#include "host/recorder_settings.h"
#include "media/folder.h"
#include "platform/cpu_load.h"
#include "recorder/housekeeping.h"
#include "recorder/recorder.h"
#include "wmoutput/repair.h"
#ifndef LX_VERSION
#define LX_VERSION "unknown"
#endif
#ifdef LX_HAVE_SETTINGS_STORE
#include "settings/settings_store.h"
#endif

using namespace lx;

namespace {

// The window the recorder attaches itself to: collects its notifications for the main loop to
// print, and its stop request.
struct HeadlessWindow final : RecorderHostWindow {
    std::mutex mutex;
    std::deque<RecorderEvent> events;  // guarded by mutex
    Event wake;
    void post(RecorderEvent event) override {
        {
            std::lock_guard<std::mutex> g(mutex);
            events.push_back(event);
        }
        wake.set();
    }
    std::atomic<bool> stopRequested{false};
    void postStopRequest() override {
        stopRequested = true;
        wake.set();
    }
    std::deque<RecorderEvent> take() {
        std::lock_guard<std::mutex> g(mutex);
        return std::exchange(events, {});
    }
};

// What the command line does not give comes from the settings the desktop program stores.
Settings settingsFor(const RecordOptions& o) {
    Settings base;
#ifdef LX_HAVE_SETTINGS_STORE
    StoredSettings stored = LoadStoredSettings();
    for (const std::string& problem : stored.problems)
        std::fprintf(stderr, "lumarectix-record: settings: %s\n", problem.c_str());
    base = stored;
#else
    const char* home = std::getenv("HOME");
    base.folder = std::string(home ? home : ".") + "/Videos/";
#endif
    return SettingsOver(base, o);
}

// The signals that stop a recording cleanly, as SIGTERM does.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM};

constexpr int64_t kSecond = 10'000'000;  // in the clock's 100 ns units
constexpr int64_t kHour = 3600 * kSecond;

// The command line, with a --config file expanded in it. A value: the program ends here with
// that exit code (an option not accepted, --help, --version).
std::optional<int> readOptions(int argc, char** argv, RecordOptions* opt) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    if (auto expanded = ExpandConfigArgument(args, &error)) {
        args = std::move(*expanded);
    } else {
        std::fprintf(stderr, "lumarectix-record: %s\n", error.c_str());
        return 2;
    }
    auto parsed = ParseRecordOptions(args, &error);
    if (!parsed) {
        // One line: what was wrong and what is accepted (--help lists every option).
        std::fprintf(stderr, "lumarectix-record: %s\n", error.c_str());
        return 2;
    }
    *opt = *parsed;
    if (opt->help) {
        std::fputs(RecordUsage().c_str(), stdout);
        return 0;
    }
    if (opt->version) {
        std::printf("lumarectix-record %s\n", LX_VERSION);
        return 0;
    }
    return std::nullopt;
}

// The stop signals are taken by one thread, started before any other thread exists (they
// inherit the mask): it notes the signal and wakes the main loop.
void takeStopSignals(HeadlessWindow& window, std::atomic<int>& caught) {
    static sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int sig : kStopSignals)
        sigaddset(&stopSignals, sig);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::thread([&window, &caught] {
        int sig = 0;
        if (sigwait(&stopSignals, &sig) == 0)
            caught = sig;
        window.wake.set();
    }).detach();
}

// The recording folder and any missing folder above it, each made 0755 whatever the umask:
// never one others can write to.
bool makeFolder(const std::string& folder) {
    for (size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos != folder.size() && folder[pos] != '/')
            continue;
        const std::string part = folder.substr(0, pos);
        struct stat st {};
        if (::mkdir(part.c_str(), 0755) == 0) {
            (void)::chmod(part.c_str(), 0755);
        } else if (errno != EEXIST || ::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (errno == EEXIST)
                errno = ENOTDIR;
            std::fprintf(stderr, "Can't make the recording folder %s: %s\n", Printable(folder).c_str(),
                         std::strerror(errno));
            return false;
        }
    }
    return true;
}

// The folder's archive into the bucket: a start refused when its settings cannot be used (the
// line never holds a secret); the bucket's own answers come later, on the archive's thread.
bool startArchive(RecorderHost& host, const ArchiveConfig& config) {
    ArchiveSettings settings;
    std::string prefix, error;
    if (!ResolveArchiveSettings(config, &settings, &prefix, &error)) {
        std::fprintf(stderr, "lumarectix-record: not recording: archive: %s\n",
                     Printable(error).c_str());
        return false;
    }
    host.startArchiving(settings, prefix);
    const ArchivePlace& place = host.archiver->place();
    std::printf("archive: s3://%s/%s at %s, retention %s\n", place.bucket.c_str(),
                Printable(place.keyPrefix).c_str(), Printable(config.endpoint).c_str(),
                settings.retentionMode.empty()
                    ? "none"
                    : (std::to_string(config.retainDays) + " days " + settings.retentionMode)
                          .c_str());
    return true;
}

// The start-up, in the window's order: the recorder, its folder (locked), the capture; then
// the folder's housekeeping: a folder another recorder holds ends the run, unfinished
// recordings are repaired, old ones deleted.
bool startUp(RecorderHost& host, HeadlessWindow& window, const Clock& clock,
             const CaptureConfig& config, const RecordOptions& opt, const Settings& settings,
             FormatBlock* format) {
    if (host.createRecorder(clock, config) < 0) {
        std::fprintf(stderr, "%s\n", StartUpFailureText(StartUpFailure::kRecorder));
        return false;
    }
    COARecorder& recorder = *host.recorder;
    recorder.m_driverMatch = opt.driver;
    ApplySettings(recorder, settings);
    // The loop below stops the recording at --for: no file is started there.
    recorder.m_plannedLength100ns = opt.forSeconds > 0 ? int64_t(opt.forSeconds * 1e7) : 0;
    host.useFolder(settings.folder);
    const StartUpFailure failure = host.startCapture(&window, CaptureStartUp{}, format);
    if (failure == StartUpFailure::kConnectDriver) {
        // What was sought, what there is, and how to record without a card.
        std::fprintf(stderr, "%s\n%s\n", StartUpFailureText(failure),
                     Printable(recorder.connectError()).c_str());
        const std::vector<DeviceEntry> found = listCaptureDrivers(config);
        std::fprintf(stderr, "capture devices found:%s\n", found.empty() ? " none" : "");
        for (const DeviceEntry& d : found)
            std::fprintf(stderr, "  %s\n", Printable(d.description).c_str());
        std::fprintf(stderr,
                     "choose one with --driver TEXT (a part of its description), or record the "
                     "built-in test signal: --driver \"Test Signal\"\n");
        return false;
    }
    if (failure != StartUpFailure::kNone) {
        std::fprintf(stderr, "%s\n", StartUpFailureText(failure));
        return false;
    }
    if (recorder.folderLockStatus() == FolderLockStatus::Unsupported) {
        std::fprintf(stderr, "warning: %s; unfinished recordings are not repaired\n",
                     Printable(recorder.folderLockMessage()).c_str());
    } else if (recorder.folderLockStatus() != FolderLockStatus::Locked) {
        std::fprintf(stderr, "%s\n", Printable(recorder.folderLockMessage()).c_str());
        return false;
    }
    // A recording that a crash or a power cut left unfinished gets its header and index back.
    // A file the manifest does not vouch for as it is now is left alone and said at once.
    for (const RepairResult& r : host.repairNow())
        std::fprintf(r.leftAsFound ? stderr : stdout, "%s%s\n", r.leftAsFound ? "warning: " : "",
                     Printable(DescribeRepair(r)).c_str());
    // Lines that would go unsigned or unwritten have been said on stderr; a deployment that
    // needs evidence or nothing does not record then.
    recorder.evidence().useFolder(recorder.folder());
    // In the service's journal from its first start: the fingerprint to pin its evidence with.
    if (const std::string fpr = recorder.evidence().keyFingerprint(); !fpr.empty())
        std::printf("evidence key: %s (check with: lumarectix-verify FOLDER --expect-key %s)\n",
                    fpr.c_str(), fpr.c_str());
    if (const std::string risk = recorder.evidence().atRisk();
        !risk.empty() && opt.requireSigning) {
        std::fprintf(stderr, "lumarectix-record: not recording (--require-signing): %s\n",
                     risk.c_str());
        return false;
    }
    if (opt.archive.enabled() && !startArchive(host, opt.archive))
        return false;
    if (!opt.archive.enabled() &&
        (!opt.archive.endpoint.empty() || !opt.archive.credentials.empty()))
        std::fprintf(stderr, "warning: archive options without --archive: nothing is archived\n");
    if (int n = host.runRetention())
        std::printf("deleted %d recordings older than %d days\n", n, settings.recording.keepDays);
    return true;
}

void printSetup(COARecorder& recorder, const RecordOptions& opt, const FormatBlock& format) {
    uint32_t standard = recorder.QueryVideoStandard();
    std::printf(
        "driver: %s\nstandard: %s, %dx%d\nfolder: %s\nvideo: %s, %u kbps (asked for %s)\n"
        "audio: %s\n",
        Printable(opt.driver).c_str(), videoStandardName(standard), format.header.biWidth,
        format.header.biHeight, Printable(recorder.folder()).c_str(), recorder.videoCodecInUse().c_str(),
        recorder.m_videoBitrate / 1024, recorder.m_videoCodecName.c_str(),
        recorder.m_audioFormatName.c_str());
}

bool startMetrics(UnattendedRun& unattended, const RecordOptions& opt) {
    if (opt.metrics.empty())
        return true;
    std::string error;
    if (!unattended.startMetrics(opt.metrics, LX_VERSION, &error)) {
        std::fprintf(stderr, "%s - aborting\n", error.c_str());
        return false;
    }
    const std::string host = opt.metrics.substr(0, opt.metrics.rfind(':'));
    std::printf("metrics: http://%s:%d/metrics\n", host.c_str(), unattended.metricsPort());
    return true;
}

bool startRecording(RecorderHost& host, UnattendedRun& unattended) {
    COARecorder& recorder = *host.recorder;
    int32_t result = host.startRecording();
    if (result != 0) {
        std::fprintf(stderr, "%s\n",
                     StartFailureHeadlessMessage(result, recorder.failureReason()).c_str());
        return false;
    }
    if (const std::string refusal = recorder.videoCodecRefusal(); !refusal.empty())
        std::printf("%s\n", refusal.c_str());
    unattended.started("Recording into " + Printable(recorder.folder()));
    return true;
}

// How the recording ended.
struct RunEnd {
    bool aborted = false;
    bool lowDisk = false;
    const char* words() const {
        return aborted ? "aborted" : lowDisk ? "stopped for low disk space" : "ended normally";
    }
};

// The line printed once a second while recording.
std::string statusLine(RecorderHost& host, UnattendedRun& unattended, CpuLoad& cpu,
                       int64_t elapsed100ns) {
    COARecorder& recorder = *host.recorder;
    int64_t secs = elapsed100ns / kSecond;
    int load = cpu.sample();
    bool exceeded = false;
    const uint32_t carried = recorder.videoRateCarried(&exceeded);
    const std::string rate =
        exceeded ? "  rate exceeded: " + std::to_string(carried / 1024) + " kbps" : "";
    char line[320];
    std::snprintf(line, sizeof line,
                  "REC %02lld:%02lld:%02lld  file %u  dropped %lld  sound %+.0f ppm  "
                  "free %.2f GB  cpu %s%s%s",
                  (long long)(secs / 3600), (long long)(secs / 60 % 60), (long long)(secs % 60),
                  unattended.filesOpened(), (long long)unattended.totals().droppedFrames,
                  recorder.counters().soundCorrectionPpm.load(),
                  recorder.GetFreeDiskMegabytes() / 1024.0,
                  load < 0 ? "N/A" : (std::to_string(load) + "%").c_str(), rate.c_str(),
                  SystemClockSynchronised() ? "" : "  Clock not synchronised");
    const std::string risk = recorder.evidence().atRisk();
    const std::string alerts = recorder.alerts();
    const std::string archive = host.archiver ? "  " + host.archiver->statusText() : "";
    return line + (risk.empty() ? "" : "  EVIDENCE AT RISK: " + risk) +
           (alerts.empty() ? "" : "  " + alerts) + archive + unattended.statusSuffix();
}

// Records until a stop signal, the --for limit, the low-disk stop or an abort: prints every
// notification and a status line a second, runs the disk check with it and the retention
// once an hour.
RunEnd recordUntilStopped(RecorderHost& host, HeadlessWindow& window, UnattendedRun& unattended,
                          const Clock& clock, const RecordOptions& opt,
                          std::atomic<int>& stopSignal) {
    COARecorder& recorder = *host.recorder;
    RunEnd end;
    CpuLoad cpu;
    const int64_t start = clock.now100ns();
    const int64_t limit = opt.forSeconds > 0 ? int64_t(opt.forSeconds * 1e7) : INT64_MAX;
    int64_t nextStatus = start + kSecond;
    bool running = true;
    int32_t deletedShown = recorder.filesDeleted();
    int64_t nextRetention = start + kHour;
    while (running) {
        int64_t now = clock.now100ns();
        int64_t wakeAt = std::min(nextStatus, limit == INT64_MAX ? nextStatus : start + limit);
        uint32_t waitMs = wakeAt > now ? uint32_t((wakeAt - now) / 10000) + 1 : 0;
        waitMs = std::min(waitMs, unattended.clockMsUntilDue());
        waitOne(window.wake, waitMs, &clock);
        for (RecorderEvent e : window.take()) {
            std::printf("%s\n", recorderEventName(e));
            if (unattended.onEvent(e))
                end.aborted = true, running = false;
            if (e == EVT_LOW_DISK)
                running = false, end.lowDisk = true;
        }
        if (window.stopRequested.exchange(false)) {
            // The disk check's own floor: room for the next file, at least kLowDiskFloorBytes.
            const uint64_t floor = recorder.DiskNeededForNextFile();
            std::printf("Low disk space! %.0f MB free to this recording, it stops below %.0f MB\n",
                        double(FreeDiskBytes(recorder.folder())) / 1048576.0,
                        double(floor) / 1048576.0);
            recorder.OnStopRequest();
            continue;  // EVT_RECORDING_STOPPED and EVT_LOW_DISK follow
        }
        unattended.tick();
        now = clock.now100ns();
        if (int sig = stopSignal.load()) {
            std::printf("stopping on %s\n", sigabbrev_np(sig) ? sigabbrev_np(sig) : "a signal");
            running = false;
            stopSignal = 0;
        }
        if (now - start >= limit)
            running = false;
        if (now >= nextRetention) {
            host.runRetention();
            nextRetention += kHour;
        }
        if (recorder.filesDeleted() != deletedShown) {
            std::printf("deleted %d old recordings\n", recorder.filesDeleted() - deletedShown);
            deletedShown = recorder.filesDeleted();
        }
        if (now >= nextStatus) {
            host.checkDiskSpace();
            const std::string status = statusLine(host, unattended, cpu, now - start);
            std::printf("%s\n", status.c_str());
            unattended.status(status);
            std::fflush(stdout);
            // One line a second of clock; after a stall (the process stopped, the machine
            // suspended) the next one comes a second from now, not once per second missed.
            nextStatus += kSecond;
            if (nextStatus <= now)
                nextStatus = now + kSecond;
        }
    }
    return end;
}

void stopRecording(COARecorder& recorder, HeadlessWindow& window, UnattendedRun& unattended,
                   const RunEnd& end) {
    unattended.stopping(end.words());
    recorder.StopRecording();
    for (RecorderEvent e : window.take())
        std::printf("%s\n", recorderEventName(e));
    unattended.finished(end.words());
}

// The summary: how it ended, every file with its frames and samples, the frame and sound
// counters.
// The last files into the bucket before the program ends, for a while; what still waits then
// (or once an attempt fails) goes at the next start.
void drainArchive(RecorderHost& host) {
    if (!host.archiver)
        return;
    constexpr int kDrainSeconds = 30;
    if (const ArchiveStatus s = host.archiver->status(); s.waitingFiles > 0)
        std::printf("archive: storing the last %d files (%.1f MB), at most %d s\n", s.waitingFiles,
                    double(s.waitingBytes) / 1e6, kDrainSeconds);
    host.archiver->drain(kDrainSeconds * 1000);
    const ArchiveStatus s = host.archiver->status();
    std::printf("archive: %lld files archived, %d waiting for the next start%s%s\n",
                (long long)s.archivedFiles, s.waitingFiles,
                s.lastError.empty() ? "" : "; last error: ", Printable(s.lastError).c_str());
}

void printSummary(COARecorder& recorder, UnattendedRun& unattended, const RunEnd& end) {
    const RecordingTotals c = unattended.totals();
    auto files = unattended.allClosedFiles();
    const std::string reason = recorder.failureReason();
    if (end.aborted)
        std::fprintf(stderr, "lumarectix-record: recording aborted: %s\n",
                     reason.empty() ? "no reason given" : reason.c_str());
    // A device that never came back: the end is not all there, and the line says so.
    const std::string missing =
        unattended.waitingForDevice()
            ? ", the device gone for the last " + GapSeconds(unattended.openGapSeconds())
            : std::string();
    std::printf("summary: %s%s; %zu %s, codec %s\n",
                end.aborted
                    ? ("aborted (" + (reason.empty() ? "no reason given" : reason) + ")").c_str()
                    : end.words(),
                missing.c_str(), files.size(), files.size() == 1 ? "file" : "files",
                recorder.videoCodecInUse().c_str());
    uint64_t frames = 0;
    for (const ClosedFile& f : files) {
        frames += f.videoFrames;
        struct stat st {};
        const bool there = ::stat(f.path.c_str(), &st) == 0;
        std::printf("  %s  frames %u  audio samples %llu%s%s\n", Printable(f.path).c_str(),
                    f.videoFrames,
                    (unsigned long long)(f.audioBytes / 4), f.finalised ? "" : "  (not finalised)",
                    there ? "" : "  (no longer at this path)");
    }
    std::printf(
        "frames: delivered %llu, duplicated %llu, skipped %llu, lost at a full queue %llu, "
        "bad size %llu, never delivered %llu, repeated in place of lost ones %llu, written %llu; "
        "dropped %lld\n",
        (unsigned long long)c.framesDelivered, (unsigned long long)c.framesDuplicated,
        (unsigned long long)c.framesSkipped, (unsigned long long)c.framesQueueFull,
        (unsigned long long)c.framesBadSize, (unsigned long long)c.framesNeverDelivered,
        (unsigned long long)c.framesRepeated, (unsigned long long)frames,
        (long long)c.droppedFrames);
    bool exceeded = false;
    const uint32_t carried = recorder.videoRateCarried(&exceeded);
    if (exceeded)
        std::printf(
            "video rate exceeded: a file carried %u kbps against %u kbps set (the "
            "picture needs more at the encoder's coarsest quantiser)\n",
            carried / 1024, recorder.m_videoBitrate / 1024);
    std::printf(
        "audio: correction %+.1f ppm, silence for lost sound %llu samples, trimmed %llu samples, "
        "buffers lost %llu, silence ending the last file %llu samples\n",
        recorder.counters().soundCorrectionPpm.load(), (unsigned long long)c.audioSamplesSilenced,
        (unsigned long long)c.audioSamplesTrimmed, (unsigned long long)c.audioBuffersLost,
        (unsigned long long)c.audioSamplesEndPadding);
    if (std::string gaps = unattended.gapSummary(); !gaps.empty())
        std::printf("%s\n", gaps.c_str());
    std::printf("manifest: %d lines unsigned, %d lines not written%s%s\n",
                recorder.evidence().unsignedLines(), recorder.evidence().failedLines(),
                recorder.evidence().atRisk().empty() ? "" : "; evidence at risk: ",
                recorder.evidence().atRisk().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Status and event lines reach a file or a pipe whole and at once, so a kill loses none.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    RecordOptions opt;
    if (std::optional<int> exitCode = readOptions(argc, argv, &opt))
        return *exitCode;
    // A reader of the output that goes away must not end the recording: the lines are lost,
    // the files are not.
    signal(SIGPIPE, SIG_IGN);
    HeadlessWindow window;
    std::atomic<int> stopSignal{0};
    takeStopSignals(window, stopSignal);

    const Settings settings = settingsFor(opt);
    if (!makeFolder(settings.folder))
        return 3;
    Clock clock(opt.clockSpeed);
    CaptureConfig config;
    config.signalOptions = opt.signal;
    config.audioDevice = opt.audioDevice;
    config.reopenSound = opt.reconnect;
    // One recorder per device (the recorder itself keeps one per folder).
    InstanceLock deviceLock;
    if (std::string error; !deviceLock.lockDevice(CaptureDevicePath(config, opt.driver), &error)) {
        LogEvent(LogKind::Refused, 3, error + " - aborting");
        return 3;
    }
    RecorderHost host;
    FormatBlock format;
    if (!startUp(host, window, clock, config, opt, settings, &format))
        return 3;
    printSetup(*host.recorder, opt, format);

    UnattendedRun unattended(*host.recorder, clock, opt.reconnect);
    if (Archiver* archiver = host.archiver.get()) {
        unattended.fillArchive = [archiver](MetricsSample& m) {
            const ArchiveStatus s = archiver->status();
            m.archiving = true;
            m.archiveWaitingFiles = uint64_t(s.waitingFiles);
            m.archiveWaitingBytes = uint64_t(s.waitingBytes);
            m.archiveOldestWaitingSeconds = s.oldestWaitingMs < 0 ? 0 : s.oldestWaitingMs / 1e3;
            m.archiveLastSuccessSeconds = double(s.lastSuccessUnix);
            m.archiveFailures = uint64_t(s.failures);
            m.archivedFiles = uint64_t(s.archivedFiles);
        };
    }
    unattended.keepDeviceLocked(&deviceLock);
    if (!startMetrics(unattended, opt) || !startRecording(host, unattended))
        return 3;
    const RunEnd end = recordUntilStopped(host, window, unattended, clock, opt, stopSignal);
    stopRecording(*host.recorder, window, unattended, end);
    drainArchive(host);
    printSummary(*host.recorder, unattended, end);
    return end.aborted ? 1 : 0;
}
