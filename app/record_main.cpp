// lumarectix-record: the headless recorder. Runs the same start-up and Start/Stop sequence as
// the desktop program, prints a status line a second and every notification, and a summary of
// the files written.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/instance_lock.h"
#include "app/record_options.h"
#include "app/service_config.h"
#include "app/service_log.h"
#include "app/unattended.h"
#include "capture/standard.h"
#include "media/folder.h"
#include "platform/cpu_load.h"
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

constexpr const char* kDefaultAudio = "VBR Quality 75, 44 kHz, stereo VBR";
constexpr uint32_t kDefaultBitrateKbps = 1024;

// Collects the recorder's notifications; the main loop prints them.
struct HeadlessHost final : RecorderHostWindow {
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

std::string startMessage(int32_t result) {
    switch (result) {
        case E_FAIL:
            return "Not connected to the capture driver";
        case E_INVALIDARG:
            return "Video format must be YUY2";
        case E_NOTIMPL:
            return "Video standard must be PAL-BDGHI or NTSC-M";
        case -1:
            return "Can't set the capture parameters";
        case -2:
        case -3:
        case -4:
            return "Can't install the capture callbacks";
        case -5:
            return "Can't open the first output file";
        case kStartStreamingRefused:
            return "The capture driver refused to start streaming";
        default:
            return "Can't start recording (" + std::to_string(result) + ")";
    }
}

// What the command line does not give comes from the settings the desktop program stores.
void fillFromStore(RecordOptions& o) {
#ifdef LX_HAVE_SETTINGS_STORE
    StoredSettings s = LoadStoredSettings();
    for (const std::string& problem : s.problems)
        std::fprintf(stderr, "lumarectix-record: settings: %s\n", problem.c_str());
    if (o.folder.empty())
        o.folder = s.folder.empty() ? DefaultRecordingFolder() : s.folder;
    if (!o.bitrateKbps)
        o.bitrateKbps = s.videoBitrate >> 10;
    if (o.audio.empty())
        o.audio = s.audioFormat;
    if (!o.fileLengthSeconds)
        o.fileLengthSeconds = int32_t(s.recording.minutesPerFile) * 60;
    if (!o.hasKeyFrames)
        o.keyFrames = int32_t(s.recording.keyFrameInterval);
    if (!o.hasCorner)
        o.corner = s.recording.dateTimeCorner;
    if (!o.hasTransparency)
        o.transparency = int32_t(s.recording.transparencyPercent);
    if (!o.hasKeepDays)
        o.keepDays = s.recording.keepDays;
#else
    if (o.folder.empty()) {
        const char* home = std::getenv("HOME");
        o.folder = std::string(home ? home : ".") + "/Videos/";
    }
#endif
    if (!o.bitrateKbps)
        o.bitrateKbps = kDefaultBitrateKbps;
    if (o.audio.empty())
        o.audio = kDefaultAudio;
    if (!o.fileLengthSeconds)
        o.fileLengthSeconds = 5 * 60;
}

// The signals that stop a recording cleanly, as SIGTERM does.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM};

}  // namespace

int main(int argc, char** argv) {
    // Status and event lines reach a file or a pipe whole and at once, so a kill loses none.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
    RecordOptions opt = *parsed;
    if (opt.help) {
        std::fputs(kRecordUsage, stdout);
        return 0;
    }
    if (opt.version) {
        std::printf("lumarectix-record %s\n", LX_VERSION);
        return 0;
    }

    // A reader of the output that goes away must not end the recording: the lines are lost,
    // the files are not.
    signal(SIGPIPE, SIG_IGN);
    // The stop signals are taken by one thread, before any other thread exists (they inherit
    // the mask).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int sig : kStopSignals)
        sigaddset(&stopSignals, sig);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    HeadlessHost host;
    std::atomic<int> stopSignal{0};
    std::thread([&] {
        int sig = 0;
        if (sigwait(&stopSignals, &sig) == 0)
            stopSignal = sig;
        host.wake.set();
    }).detach();

    fillFromStore(opt);
    std::string folder = opt.folder;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        std::fprintf(stderr, "Can't make the recording folder %s: %s\n", folder.c_str(),
                     ec.message().c_str());
        return 3;
    }

    Clock clock(opt.clockSpeed);
    CaptureConfig config;
    config.signalOptions = opt.signal;
    config.audioDevice = opt.audioDevice;
    // One recorder per device (the recorder itself keeps one per folder).
    InstanceLock deviceLock;
    if (!deviceLock.lockDevice(CaptureDevicePath(config, opt.driver), &error)) {
        LogEvent(LogKind::Refused, 3, error + " - aborting");
        return 3;
    }
    COARecorder recorder(clock, config);
    recorder.m_driverMatch = opt.driver;
    recorder.AttachToWindow(&host);

    if (recorder.CreateCaptureWindow(720, 576) != 0) {
        std::fprintf(stderr, "Can't create capture window - aborting\n");
        return 3;
    }
    if (recorder.ConnectDriver() != 0) {
        std::fprintf(stderr, "Can't connect to driver - aborting\n%s\n",
                     recorder.connectError().c_str());
        return 3;
    }
    FormatBlock format;
    recorder.GetVideoFormat(&format);
    if (recorder.SetVideoFormat(format) != 0) {
        std::fprintf(stderr, "Unable to initialize Osprey - aborting\n");
        return 3;
    }
    recorder.EnableDateTime(true);
    // The folder's lock comes before its scan and repair: a folder another recorder holds is
    // left alone.
    recorder.SetRecordingFolder(folder);
    if (recorder.folderLockStatus() == FolderLockStatus::Unsupported) {
        std::fprintf(stderr, "warning: %s; unfinished recordings are not repaired\n",
                     recorder.folderLockMessage().c_str());
    } else if (recorder.folderLockStatus() != FolderLockStatus::Locked) {
        std::fprintf(stderr, "%s\n", recorder.folderLockMessage().c_str());
        return 3;
    }
    // A recording that a crash or a power cut left unfinished gets its header and index back.
    for (const RepairResult& r : recorder.RepairUnfinishedRecordings())
        std::printf("%s\n", DescribeRepair(r).c_str());
    recorder.m_keepDays = opt.keepDays;
    if (int n = recorder.RunRetention())
        std::printf("deleted %d recordings older than %d days\n", n, opt.keepDays);

    recorder.m_videoBitrate = opt.bitrateKbps * 1024;
    recorder.m_audioFormatName = opt.audio;
    recorder.m_videoCodecName = opt.videoCodec.empty() ? "Windows Media Video 9" : opt.videoCodec;
    recorder.m_videoCodecAsNamed = !opt.videoCodec.empty();
    recorder.m_keyFrameInterval = uint32_t(opt.keyFrames);
    recorder.m_minutesPerFile = std::max(1, opt.fileLengthSeconds / 60);
    recorder.m_secondsPerFile = opt.fileLengthSeconds;
    recorder.m_overlayCorner = opt.corner;
    recorder.m_overlayWeight = TransparencyToWeight(opt.transparency);

    uint32_t standard = recorder.QueryVideoStandard();
    std::printf(
        "driver: %s\nstandard: %s, %dx%d\nfolder: %s\nvideo: %s, %u kbps (asked for Windows Media "
        "Video 9)\naudio: %s\n",
        opt.driver.c_str(), videoStandardName(standard), format.header.biWidth,
        format.header.biHeight, recorder.folder().c_str(), recorder.videoCodecInUse().c_str(),
        recorder.m_videoBitrate / 1024, recorder.m_audioFormatName.c_str());
    UnattendedRun unattended(recorder, clock, opt.reconnect);
    unattended.keepDeviceLocked(&deviceLock);
    if (!opt.metrics.empty()) {
        if (!unattended.startMetrics(opt.metrics, &error)) {
            std::fprintf(stderr, "%s - aborting\n", error.c_str());
            return 3;
        }
        const std::string host = opt.metrics.substr(0, opt.metrics.rfind(':'));
        std::printf("metrics: http://%s:%d/metrics\n", host.c_str(), unattended.metricsPort());
    }
    int32_t result = recorder.StartRecording();
    if (result != 0) {
        const std::string reason = recorder.failureReason();
        std::fprintf(stderr, "%s\n",
                     reason.empty() ? startMessage(result).c_str() : reason.c_str());
        return 3;
    }
    if (const std::string refusal = recorder.videoCodecRefusal(); !refusal.empty())
        std::printf("%s\n", refusal.c_str());

    unattended.started("Recording into " + recorder.folder());
    CpuLoad cpu;
    const int64_t start = clock.now100ns();
    const int64_t limit = opt.forSeconds > 0 ? int64_t(opt.forSeconds * 1e7) : INT64_MAX;
    int64_t nextStatus = start + 10'000'000;
    bool aborted = false, running = true, lowDisk = false;
    int32_t deletedShown = recorder.filesDeleted();
    int64_t nextRetention = start + 3600LL * 10'000'000;
    while (running) {
        int64_t now = clock.now100ns();
        int64_t wakeAt = std::min(nextStatus, limit == INT64_MAX ? nextStatus : start + limit);
        uint32_t waitMs = wakeAt > now ? uint32_t((wakeAt - now) / 10000) + 1 : 0;
        waitMs = std::min(waitMs, unattended.clockMsUntilDue());
        waitOne(host.wake, waitMs, &clock);
        for (RecorderEvent e : host.take()) {
            std::printf("%s\n", recorderEventName(e));
            if (unattended.onEvent(e))
                aborted = true, running = false;
            if (e == EVT_LOW_DISK)
                running = false, lowDisk = true;
        }
        if (host.stopRequested.exchange(false)) {
            std::printf("Low disk space!\n");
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
            recorder.RunRetention();
            nextRetention += 3600LL * 10'000'000;
        }
        if (recorder.filesDeleted() != deletedShown) {
            std::printf("deleted %d old recordings\n", recorder.filesDeleted() - deletedShown);
            deletedShown = recorder.filesDeleted();
        }
        if (now >= nextStatus) {
            recorder.CheckDiskSpace();
            int64_t secs = (now - start) / 10'000'000;
            int load = cpu.sample();
            bool exceeded = false;
            const uint32_t carried = recorder.videoRateCarried(&exceeded);
            const std::string rate =
                exceeded ? "  rate exceeded: " + std::to_string(carried / 1024) + " kbps" : "";
            char line[320];
            std::snprintf(line, sizeof line,
                          "REC %02lld:%02lld:%02lld  file %u  dropped %lld  sound %+.0f ppm  "
                          "free %.2f GB  cpu %s%s%s",
                          (long long)(secs / 3600), (long long)(secs / 60 % 60),
                          (long long)(secs % 60), unattended.filesOpened(),
                          (long long)unattended.totals().droppedFrames,
                          recorder.counters().soundCorrectionPpm.load(),
                          recorder.GetFreeDiskMegabytes() / 1024.0,
                          load < 0 ? "N/A" : (std::to_string(load) + "%").c_str(), rate.c_str(),
                          SystemClockSynchronised() ? "" : "  Clock not synchronised");
            std::string status = line + unattended.statusSuffix();
            std::printf("%s\n", status.c_str());
            unattended.status(status);
            std::fflush(stdout);
            // One line a second of clock; after a stall (the process stopped, the machine
            // suspended) the next one comes a second from now, not once per second missed.
            nextStatus += 10'000'000;
            if (nextStatus <= now)
                nextStatus = now + 10'000'000;
        }
    }
    const char* ending = aborted   ? "aborted"
                         : lowDisk ? "stopped for low disk space"
                                   : "ended normally";
    unattended.stopping(ending);
    recorder.StopRecording();
    for (RecorderEvent e : host.take())
        std::printf("%s\n", recorderEventName(e));
    unattended.finished(ending);

    const RecordingTotals c = unattended.totals();
    auto files = unattended.allClosedFiles();
    const std::string reason = recorder.failureReason();
    if (aborted)
        std::fprintf(stderr, "lumarectix-record: recording aborted: %s\n",
                     reason.empty() ? "no reason given" : reason.c_str());
    std::printf("summary: %s; %zu files, codec %s\n",
                aborted
                    ? ("aborted (" + (reason.empty() ? "no reason given" : reason) + ")").c_str()
                : lowDisk ? "stopped for low disk space"
                          : "ended normally",
                files.size(), recorder.videoCodecInUse().c_str());
    uint64_t frames = 0;
    for (const ClosedFile& f : files) {
        frames += f.videoFrames;
        struct stat st {};
        const bool there = ::stat(f.path.c_str(), &st) == 0;
        std::printf("  %s  frames %u  audio samples %llu%s%s\n", f.path.c_str(), f.videoFrames,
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
    std::fflush(stdout);
    return aborted ? 1 : 0;
}
