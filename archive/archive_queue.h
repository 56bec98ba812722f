// The closed recordings waiting for the bucket, and the one thread that uploads them in order.
// Push never blocks (the queue holds names, not bytes: memory is one part of the file being
// sent); a failure is retried with a backoff that doubles from one second to a minute; wrong
// keys are said once, and retried at the longest backoff. Nothing here holds up a recording.
// Before the first upload the thread asks whether the bucket has Object Lock: without it the
// objects go without a retention date (said once), or, when the lock is required, none go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "archive/archive_upload.h"

namespace lx {

struct ArchiveJob {
    std::string path;    // the closed recording (or the manifest)
    std::string key;     // its object key
    std::string sha256;  // what was recorded, when known; checked against what is sent
    int64_t size = 0;
    int64_t queuedAtMs = 0;  // steady clock, for the oldest waiting age
    // A text file that grows (the manifest): its complete lines in one PUT, not counted as a
    // file waiting. It goes next, after the job under way; one waits at most: a second push
    // while one waits is dropped.
    bool lines = false;
};

struct ArchiveSettings {
    S3Target target;
    int64_t partBytes = 5 << 20;  // the smallest S3 takes: least memory, least to send again
    std::string retentionMode;    // GOVERNANCE, COMPLIANCE, or empty for none
    int retainDays = 0;
    int maxBackoffMs = 60000;
    bool requireLock = false;  // nothing goes into a bucket without Object Lock
};

struct ArchiveStatus {
    int waitingFiles = 0;
    int64_t waitingBytes = 0;
    int64_t oldestWaitingMs = -1;  // age of the oldest job waiting, -1 when none
    int64_t archivedFiles = 0;
    int64_t archivedBytes = 0;
    int64_t failures = 0;          // failed attempts, each retried
    int64_t lastSuccessUnix = -1;  // wall-clock seconds
    std::string lastError;         // empty after a success
    int objectLock = -1;           // 1 the bucket has Object Lock, 0 it has not, -1 not known
};

struct ArchiveOutcome {
    ArchiveJob job;
    ArchiveUploadResult result;
    std::string retainUntil;  // ISO 8601 UTC, empty without retention
    std::string mode;         // GOVERNANCE or COMPLIANCE, empty without retention
};

// The retention date of an object sent at unixSeconds with days of retention, as S3 takes it.
std::string RetainUntil(int64_t unixSeconds, int days);

class ArchiveQueue {
public:
    // done runs on the queue's thread after each job ends: its object stored (result.ok), or
    // given up for good (result.permanent: the file is gone or changed); problem with one line
    // when an attempt fails (each distinct reason once until a success).
    ArchiveQueue(ArchiveSettings settings, std::function<void(const ArchiveOutcome&)> done,
                 std::function<void(const std::string&)> problem);
    ~ArchiveQueue();
    ArchiveQueue(const ArchiveQueue&) = delete;
    ArchiveQueue& operator=(const ArchiveQueue&) = delete;

    void Push(ArchiveJob job);
    ArchiveStatus Status() const;
    // Waits until nothing is queued, at most timeoutMs, or until an attempt fails (at once
    // when the last one failed); true when the queue is empty.
    bool WaitIdle(int timeoutMs);
    // Ends the thread after the request under way (curl's timeout bounds it); what is still
    // queued stays unsent: the manifest says what was archived, so the next start sends the rest.
    void Stop();

private:
    void Run();
    // Asks the bucket for its Object Lock; false (with *error) when it could not be asked or
    // the lock is required and missing.
    bool CheckLock(std::string* error, bool* authFailed);

    ArchiveSettings settings_;  // the thread's own once it runs (retention off without a lock)
    const std::function<void(const ArchiveOutcome&)> done_;
    const std::function<void(const std::string&)> problem_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable progressed_;  // a job ended or an attempt failed
    std::deque<ArchiveJob> jobs_;         // guarded by mutex_
    ArchiveStatus status_;                // guarded by mutex_
    bool stopping_ = false;               // guarded by mutex_
    std::atomic<bool> cancel_{false};     // ends the request under way at Stop
    bool lockKnown_ = false;              // the queue's thread only
    std::thread thread_;
};

}  // namespace lx
