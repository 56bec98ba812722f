// The recorder's side of the folder's manifest (evidence/manifest.h): what it writes when a
// recording starts and stops, when a file closes, is repaired, expires or is found unlisted,
// when the disk runs low, the wall clock is set or the device goes away.
//
// Lines are written by one thread of the log's own ("evidence"), in the order the events were
// given, so that the recording's threads never wait for a hash or an fsync: a closed file is
// hashed there. A recording never stops for the manifest: a line that cannot be signed says why
// (nosig=), a line that cannot be written is counted (failedLines) and the recording goes on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "evidence/manifest.h"
#include "wmoutput/repair.h"

namespace lx {

// Running totals of a recording, taken when a file opens and when it closes; a file's line
// carries the differences.
struct EvidenceCounters {
    int64_t dropped = 0;
    int64_t duplicated = 0;
    int64_t silenceBytes = 0;
    int64_t framesWaiting = 0;  // captured, queued and not yet written
    // The wall time (ms) of the newest frame on the time line, -1 when none yet, and how many
    // frames were waiting once it was queued.
    int64_t newestFrameWallMs = -1;
    int64_t framesWaitingAtNewest = 0;
};

// This boot's identity (the kernel's boot_id; LUMARECTIX_BOOT_ID instead when set, as for a
// chain recorded before the machine last started) and its monotonic time, milliseconds since
// it started (CLOCK_BOOTTIME, which counts suspended time too).
std::string BootId();
int64_t BootTimeMs();

class EvidenceLog {
public:
    // keyPath: the signing key, created on first use (DefaultKeyPath() normally).
    EvidenceLog(const Clock& clock, std::string keyPath);
    ~EvidenceLog();  // writes what is queued
    EvidenceLog(const EvidenceLog&) = delete;
    EvidenceLog& operator=(const EvidenceLog&) = delete;

    // Makes folder's manifest the one written to (opening it, the key loaded or created, on
    // first use). Host's thread, before a recording or a retention pass.
    void useFolder(const std::string& folder);

    // ---- A recording (any recorder thread; none of them waits) ----
    void recordingStarted(const std::string& codec, double framesPerSecond, int width, int height);
    // With m_currentWriterLock held, right after the file was opened: its open line is written
    // at once (the only line not left to the log's thread).
    void fileOpened(const std::string& path, uint32_t number, const EvidenceCounters& now);
    // The file is closed; its line (hash, size, times, counts) follows on the log's thread.
    // written: a read-only descriptor of the file as written (the log closes it), whose bytes
    // are hashed and whose device and inode are compared with what the path names then: a path
    // that names another file gets a mismatch line. -1: the file is hashed by its path.
    void fileClosed(const std::string& path, uint32_t number, uint32_t frames,
                    uint64_t audioSamples, const EvidenceCounters& now, bool finalised,
                    int written = -1);
    // A closed file that the recorder itself took away (reason: "empty").
    void fileRemoved(const std::string& path, const std::string& reason);
    void lowDisk(uint64_t freeBytes, uint64_t neededBytes);
    // The wall clock moved by step100ns against the recording's time line (capture thread).
    void clockStep(int64_t step100ns);
    void zoneChange(int fromOffsetSec, int toOffsetSec);
    // cause: what ended it, in the driver's or the system's words (may be empty).
    void deviceLost(const std::string& cause = {});
    void writeFailed(const std::string& cause = {});
    // The stop line, after every queued line; cause: "stop", "aborted".
    void recordingStopped(const std::string& cause);

    // ---- Housekeeping (host's thread) ----
    // Records that name is deleted by retention; returns once the line is on disk (false when
    // it could not be written, and the file should then stay).
    bool expiring(const std::string& name);
    // How long ago, in real time, the file name's last frame was recorded, as this boot's
    // monotonic clock (CLOCK_BOOTTIME) measures it from its line (boot=, mono_ms=), whatever the
    // wall clock says; -1 when its line is of another boot or carries none. Retention keeps a
    // file this says is younger than its keep-days even when the wall clock says otherwise.
    int64_t monotonicAgeMs(const std::string& name);
    // A retention pass kept files that the wall clock alone would have deleted: said on stderr
    // and in a retention line when it begins or the count changes; 0 ends it.
    void retentionHeld(int files, int64_t wallAheadMs);
    int retentionHeldFiles() const;

    // Any other line (ev= set by the caller), after those queued; with hashPath, the line gets
    // that file's size= and sha256=, taken on the log's thread.
    void appendLine(ManifestLine line, const std::string& hashPath = {});
    // Waits until every queued line is written.
    void flush();
    // Called on the log's thread with each line once it is written (as given, before seq, prev
    // and sig; signed: whether a key signed it). It must not wait for this log. After setting
    // another (or none), flush() makes sure the old one is no longer running.
    using LineWritten = std::function<void(const ManifestLine& line, bool signed_)>;
    void onLineWritten(LineWritten observer);
    int failedLines() const;
    std::string keyError();  // why lines go unsigned; empty when they are signed
    std::string keyFingerprint();  // of the key that signs; empty without one
    // Why the folder's evidence is at risk now (lines unsigned, no manifest, lines that cannot
    // be written), one line; empty while every line is signed and written. Each new reason is
    // also said on stderr at once, once.
    std::string atRisk();
    int unsignedLines() const;  // written without a signature, since this log began

private:
    struct Job {
        ManifestLine line;
        std::string hashPath;  // set: add size= and sha256= of this file
        int written = -1;      // set: hash this descriptor instead, and check hashPath names it
    };
    void enqueue(Job job);
    void run();
    void hashWritten(Job& job, ManifestLine* replaced);
    std::string riskLocked() const;
    void sayRiskLocked();
    int64_t nowMs() const;

    const Clock& clock_;
    std::string keyPath_;

    std::mutex lock_;  // guards everything below
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool busy_ = false;
    LineWritten observer_;
    bool quit_ = false;
    std::thread thread_;
    ManifestWriter writer_;
    SigningKey key_;
    bool keyLoaded_ = false;
    int failedLines_ = 0;
    int unsignedLines_ = 0;
    std::string openError_;   // why the manifest could not be opened; empty when it is open
    std::string writeError_;  // why the last line could not be written; empty when it was
    std::string riskSaid_;    // the reason last said on stderr
    // Every file line's boot and monotonic time, from the manifest opened and the lines since.
    std::map<std::string, std::pair<std::string, int64_t>> fileMono_;
    int retentionHeld_ = 0;
    double frame100ns_ = 400000;
    std::string codec_;
    // The open file, from fileOpened to fileClosed.
    int64_t fileStartMs_ = 0;
    bool fileClockSynced_ = true;
    EvidenceCounters fileStartCounters_;
    std::string stopCause_;
    bool recording_ = false;  // a start line was queued and no stop line yet
};

// The folder's housekeeping at start-up, as its manifest allows it: only the file an open line
// names with no later line (the one being written when the recorder ended) is repaired (a
// repair line with its size and SHA-256 before and after), removed when it holds only its
// header, or, when it was closed and only its line was lost, adopted (an adopt line, hashed on
// the log's thread). A listed file that still matches its line and was closed unfinished is
// repaired too. A listed file that no longer matches its line is left byte for byte: a mismatch
// line records the listed and the found size and SHA-256. A file no signed line opened or lists
// is left alone and not signed for. Those left as found come back with leftAsFound set and the
// reason. Call before recording; log is pointed at folder.
std::vector<RepairResult> RepairFolderWithEvidence(const std::string& folder, EvidenceLog& log);

}  // namespace lx
