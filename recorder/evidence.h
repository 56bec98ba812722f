// The recorder's side of the folder's manifest (recorder/manifest.h): what it writes when a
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "recorder/manifest.h"
#include "wmoutput/repair.h"

namespace lx {

// Running totals of a recording, taken when a file opens and when it closes; a file's line
// carries the differences.
struct EvidenceCounters {
    int64_t dropped = 0;
    int64_t duplicated = 0;
    int64_t silenceBytes = 0;
    int64_t framesWaiting = 0;  // captured, queued and not yet written
};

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
    // With m_currentWriterLock held, right after the file was opened.
    void fileOpened(const std::string& path, uint32_t number, const EvidenceCounters& now);
    // The file is closed; its line (hash, size, times, counts) follows on the log's thread.
    void fileClosed(const std::string& path, uint32_t number, uint32_t frames,
                    uint64_t audioSamples, const EvidenceCounters& now, bool finalised);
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

    // Any other line (ev= set by the caller), after those queued; with hashPath, the line gets
    // that file's size= and sha256=, taken on the log's thread.
    void appendLine(ManifestLine line, const std::string& hashPath = {});
    // Waits until every queued line is written.
    void flush();
    int failedLines() const;
    std::string keyError();  // why lines go unsigned; empty when they are signed

private:
    struct Job {
        ManifestLine line;
        std::string hashPath;  // set: add size= and sha256= of this file
    };
    void enqueue(Job job);
    void run();
    int64_t nowMs() const;

    const Clock& clock_;
    std::string keyPath_;

    std::mutex lock_;  // guards everything below
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool busy_ = false;
    bool quit_ = false;
    std::thread thread_;
    ManifestWriter writer_;
    SigningKey key_;
    bool keyLoaded_ = false;
    int failedLines_ = 0;
    double frame100ns_ = 400000;
    std::string codec_;
    // The open file, from fileOpened to fileClosed.
    int64_t fileStartMs_ = 0;
    bool fileClockSynced_ = true;
    EvidenceCounters fileStartCounters_;
    std::string stopCause_;
    bool recording_ = false;  // a start line was queued and no stop line yet
};

// Repairs the folder's unfinished recordings (RepairFolder) and writes the manifest's account
// of it: a repair line per file with its size and SHA-256 before and after, and an adopt line
// for each recording in the folder that no line lists (a file closed by a recorder killed
// before its line was written, or one recorded before the folder had a manifest). Call before
// recording, as RepairFolder; log is pointed at folder. Only the files that need repair are
// hashed on the calling thread; adopted files are hashed on the log's thread, so a folder of
// old recordings does not hold up the start.
std::vector<RepairResult> RepairFolderWithEvidence(const std::string& folder, EvidenceLog& log);

}  // namespace lx
