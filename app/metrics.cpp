// The Prometheus metrics server: the exposer, the recorder's gauges and counters, and each update.
#include "app/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <fstream>

#include "app/metrics_http.h"

namespace lx {

namespace {

// A counter that follows a total the recorder keeps: it advances by what the total grew.
struct FollowedCounter {
    // Owned by the registry, not by this struct. follow() needs it set: the archive's counters are
    // null until update() registers them, which it does before it follows them.
    prometheus::Counter* counter = nullptr;
    // The highest total passed on so far. It starts at 0, so the first total followed is added in
    // whole.
    double last = 0;
    // Totals of 100, 130 and 130 add 100, 30 and 0. A total below the last one adds nothing and
    // leaves last alone, since a Prometheus counter may not go down: after 130, a total of 120 is
    // ignored and counting goes on only above 130.
    void follow(double total) {
        if (total > last) {
            counter->Increment(total - last);
            last = total;
        }
    }
};

}  // namespace

// The registry, the metrics in it and the HTTP server that reads it. The constructor registers
// everything but the archive's metrics; update() then writes through the pointers kept here, which
// stay good as long as the registry lives.
struct MetricsServer::Impl {
    // Shared so that the scrape callback can watch it through a weak_ptr and hold it while it
    // collects.
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    // Declared after the registry and so destroyed before it: the server's thread has been joined
    // by the time the registry goes.
    std::unique_ptr<MetricsHttp> http;

    prometheus::Gauge* recording = nullptr;
    prometheus::Gauge* signalPresent = nullptr;
    prometheus::Gauge* soundPresent = nullptr;
    prometheus::Gauge* avOffset = nullptr;
    prometheus::Gauge* soundCorrection = nullptr;
    prometheus::Gauge* sinceLastFile = nullptr;
    prometheus::Gauge* diskFree = nullptr;
    prometheus::Gauge* diskFullIn = nullptr;
    prometheus::Gauge* resident = nullptr;
    prometheus::Gauge *startTime = nullptr, *fileNumber = nullptr;
    prometheus::Gauge *clockSynchronised = nullptr, *rateExceeded = nullptr, *bitrate = nullptr;
    FollowedCounter gaps, gapSeconds;
    prometheus::Gauge* evidenceAtRisk = nullptr;
    prometheus::Gauge* unsignedLines = nullptr;
    prometheus::Gauge* retentionHeld = nullptr;
    // Registered at the first sample that has the archive on.
    prometheus::Gauge *archiveWaitingFiles = nullptr, *archiveWaitingBytes = nullptr;
    prometheus::Gauge *archiveOldest = nullptr, *archiveLastSuccess = nullptr;
    FollowedCounter archiveFailures, archivedFiles;
    FollowedCounter framesWritten, framesDropped, framesDuplicated, framesQueueFull;
    FollowedCounter audioInserted, audioTrimmed, filesClosed, bytesWritten, reconnects, cpu;

    // Registers a family of this name and adds its one gauge, without labels. The family in the
    // registry owns the gauge; the pointer returned only borrows it.
    prometheus::Gauge* gauge(const std::string& name, const std::string& help) {
        return &prometheus::BuildGauge().Name(name).Help(help).Register(*registry).Add({});
    }
    // As gauge(), for a counter. The FollowedCounter returned starts with last at 0, matching the
    // new counter's own value.
    FollowedCounter counter(const std::string& name, const std::string& help) {
        return {&prometheus::BuildCounter().Name(name).Help(help).Register(*registry).Add({})};
    }

    Impl() {
        recording = gauge("lumarectix_recording", "1 while a recording runs, 0 otherwise");
        signalPresent =
            gauge("lumarectix_signal_present", "1 while the capture device delivers frames");
        soundPresent = gauge("lumarectix_sound_present", "1 while the sound device delivers sound");
        avOffset = gauge("lumarectix_av_offset_seconds",
                         "The last closed file's sound length minus its picture length (0: exact; "
                         "NaN before the first file closes)");
        sinceLastFile = gauge("lumarectix_seconds_since_last_file_closed",
                              "Seconds since a file of the chain was last closed (-1: none yet)");
        diskFree = gauge("lumarectix_disk_free_bytes",
                         "Bytes the recorder may still write on the recording folder's disk");
        diskFullIn = gauge("lumarectix_disk_full_in_seconds",
                           "Seconds until the disk is full at the current rate (-1: not filling)");
        // This and process_cpu_seconds_total carry the names Prometheus client libraries commonly
        // use for a process, hence no lumarectix_ prefix. update() reads both from the system
        // rather than from the sample.
        resident = gauge("process_resident_memory_bytes", "Resident memory size in bytes");
        evidenceAtRisk = gauge("lumarectix_evidence_at_risk",
                               "1 while manifest lines go unsigned or unwritten, 0 otherwise");
        unsignedLines = gauge("lumarectix_manifest_unsigned_lines",
                              "Manifest lines written without a signature by this process");
        retentionHeld =
            gauge("lumarectix_retention_held_files",
                  "Recordings kept because the wall clock runs ahead of their time line");
        framesWritten = counter("lumarectix_frames_written_total", "Video frames written");
        framesDropped = counter("lumarectix_frames_dropped_total",
                                "Frames dropped (lost by the card, wrong size, full queue)");
        framesDuplicated = counter("lumarectix_frames_duplicated_total",
                                   "Frames written twice to keep the picture in time");
        framesQueueFull =
            counter("lumarectix_frames_queue_full_total", "Frames lost to a full video queue");
        soundCorrection = gauge("lumarectix_sound_correction_ppm",
                                "The sound's resampling correction to the picture's clock now");
        audioInserted = counter("lumarectix_audio_inserted_samples_total",
                                "Samples of silence put in the place of lost sound");
        audioTrimmed = counter("lumarectix_audio_trimmed_samples_total",
                               "Samples of sound trimmed beyond the correction's reach");
        filesClosed = counter("lumarectix_files_closed_total", "Files of the chain closed");
        bytesWritten = counter("lumarectix_bytes_written_total", "Bytes in the closed files");
        reconnects =
            counter("lumarectix_reconnects_total", "Times the recorder came back after a gap");
        cpu = counter("process_cpu_seconds_total", "User and system CPU time in seconds");
        gaps = counter("lumarectix_gaps_total", "Times the capture device went during recording");
        gapSeconds = counter("lumarectix_gap_seconds_total",
                           "Seconds missing from the recording while the device was gone, a gap "
                           "still open counted");
        startTime = gauge("lumarectix_start_time_seconds",
                          "Unix time the first recording of this process started (-1: not yet)");
        fileNumber = gauge("lumarectix_file_number",
                           "Number of the file being written, 00042 as 42 (-1: none open)");
        clockSynchronised =
            gauge("lumarectix_clock_synchronised",
                  "1 when the system clock is synchronised (the stamp's time), 0 not, -1 unknown");
        rateExceeded = gauge("lumarectix_video_rate_exceeded",
                             "1 when a file carried more than the video bit rate set, 0 not, -1 "
                             "before the first picture");
        bitrate = gauge("lumarectix_video_bitrate_set_bytes_per_second",
                        "The video bit rate set, in bytes per second (-1: not yet known)");
    }
};

// Takes over an Impl whose HTTP server already listens; only Start() makes one, so impl_->http is
// set in every MetricsServer.
MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is complete only in this file, and unique_ptr needs the complete type
// to delete it.
MetricsServer::~MetricsServer() = default;

// Registers the metrics first and listens last, so that the first scrape already finds them. When
// listening fails, the registry goes with impl.
std::unique_ptr<MetricsServer> MetricsServer::Start(const std::string& address,
                                                    const MetricsBuild& build, std::string* error) {
    auto impl = std::make_unique<Impl>();
    // The information is in the labels and the value stays 1, so the gauge is set once and no
    // pointer to it is kept.
    prometheus::BuildGauge()
        .Name("lumarectix_build_info")
        .Help("1, labelled with the program's version and the video codec it records with")
        .Register(*impl->registry)
        .Add({{"version", build.version}, {"codec", build.codec}})
        .Set(1);
    // Weak, so the callback does not keep the registry alive by itself; impl stays its owner.
    std::weak_ptr<prometheus::Registry> registry = impl->registry;
    impl->http = MetricsHttp::Start(
        address,
        [registry] {
            // Runs on the HTTP server's thread. The lock keeps the registry alive until the text
            // is made; if it were gone, the body would be empty.
            auto r = registry.lock();
            return r ? prometheus::TextSerializer().Serialize(r->Collect()) : std::string();
        },
        error);
    // MetricsHttp::Start was given the same error pointer and has put the reason there.
    if (!impl->http)
        return nullptr;
    // The constructor is private, which make_unique could not call.
    return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

int MetricsServer::port() const {
    return impl_->http->port();
}

// Gauges take the sample's value as it is; counters take a total and advance by its growth. A
// scrape may run on the server's thread meanwhile: prometheus-cpp allows that, but nothing holds
// the sample together, so one scrape can show some values of this sample and some of the one
// before.
void MetricsServer::update(const MetricsSample& s) {
    Impl& m = *impl_;
    m.recording->Set(s.recording ? 1 : 0);
    m.signalPresent->Set(s.signalPresent ? 1 : 0);
    m.evidenceAtRisk->Set(s.evidenceAtRisk ? 1 : 0);
    m.unsignedLines->Set(double(s.unsignedLines));
    m.retentionHeld->Set(double(s.retentionHeld));
    m.soundPresent->Set(s.soundPresent ? 1 : 0);
    // NaN passes through to the scrape, where -1 could be mistaken for a real offset of one
    // second.
    m.avOffset->Set(s.avOffsetSeconds);
    m.soundCorrection->Set(s.soundCorrectionPpm);
    m.sinceLastFile->Set(s.secondsSinceLastFileClosed);
    m.diskFree->Set(double(s.diskFreeBytes));
    m.diskFullIn->Set(s.diskFullInSeconds);
    m.framesWritten.follow(double(s.framesWritten));
    m.framesDropped.follow(double(s.framesDropped));
    m.framesDuplicated.follow(double(s.framesDuplicated));
    m.framesQueueFull.follow(double(s.framesQueueFull));
    m.audioInserted.follow(double(s.audioInsertedSamples));
    m.audioTrimmed.follow(double(s.audioTrimmedSamples));
    m.filesClosed.follow(double(s.filesClosed));
    m.bytesWritten.follow(double(s.bytesWritten));
    m.reconnects.follow(double(s.reconnects));
    m.gaps.follow(double(s.gaps));
    // Already in seconds with fractions, so the counter can grow by less than 1 while a gap is
    // open.
    m.gapSeconds.follow(s.gapSecondsTotal);
    m.startTime->Set(s.startTimeSeconds);
    m.fileNumber->Set(double(s.fileNumber));
    m.clockSynchronised->Set(s.clockSynchronised);
    m.rateExceeded->Set(s.rateExceeded);
    // Bits to bytes: 8000000 bits per second shows as 1000000. The sign is tested first because
    // the unknown value -1 would otherwise be divided too and show as -0.125.
    m.bitrate->Set(s.videoBitrateSet < 0 ? -1 : s.videoBitrateSet / 8);
    // The first of these pointers stands for the whole group: once it is set, the group is not
    // registered again. A recorder that never archives shows no archive metrics at all, rather
    // than zeros.
    if (s.archiving && !m.archiveWaitingFiles) {
        m.archiveWaitingFiles = m.gauge("lumarectix_archive_waiting_files",
                                        "Closed files waiting to be archived in object storage");
        m.archiveWaitingBytes =
            m.gauge("lumarectix_archive_waiting_bytes", "Bytes of the files waiting to be archived");
        m.archiveOldest = m.gauge("lumarectix_archive_oldest_waiting_seconds",
                                  "How long the oldest file waiting has waited (0: none waits)");
        m.archiveLastSuccess =
            m.gauge("lumarectix_archive_last_success_timestamp_seconds",
                    "Unix time of the last object stored (-1: none yet by this process)");
        // A fresh counter with last at 0, so the follow() below adds the whole total reached by
        // this first archiving sample.
        m.archiveFailures = m.counter("lumarectix_archive_failures_total",
                                      "Upload attempts that failed (each is retried)");
        m.archivedFiles = m.counter("lumarectix_archived_files_total",
                                    "Recordings stored in object storage by this process");
    }
    // A later sample without archiving leaves the archive's metrics registered, at their last
    // values.
    if (s.archiving) {
        m.archiveWaitingFiles->Set(double(s.archiveWaitingFiles));
        m.archiveWaitingBytes->Set(double(s.archiveWaitingBytes));
        m.archiveOldest->Set(s.archiveOldestWaitingSeconds);
        m.archiveLastSuccess->Set(s.archiveLastSuccessSeconds);
        m.archiveFailures.follow(double(s.archiveFailures));
        m.archivedFiles.follow(double(s.archivedFiles));
    }

    rusage ru{};
    // If the call fails, the counter just keeps its value until a later update.
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        // Whole seconds and microseconds are summed apart: 3.7 s of user time and 1.5 s of system
        // time give 4 + 1200000 / 1e6 = 5.2.
        m.cpu.follow(double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
    }
    // The first two numbers of statm are the total and the resident size, both in pages. The first
    // is read only to get to the second.
    std::ifstream statm("/proc/self/statm");
    long pages = 0, residentPages = 0;
    // The gauge is set only when both numbers were read, and otherwise keeps its last value. With
    // pages of 4096 bytes, 2560 resident pages give 10485760 bytes.
    if (statm >> pages >> residentPages)
        m.resident->Set(double(residentPages) * double(sysconf(_SC_PAGESIZE)));
}

}  // namespace lx
