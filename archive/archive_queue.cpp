// The archive's upload thread.
#include "archive/archive_queue.h"

#include <pthread.h>

#include <chrono>
#include <ctime>

namespace lx {

namespace {

// Steady clock, because the ages taken from it are differences: a wall clock that is set back or
// forward would make a waiting job look younger or older than it is.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Days are added as whole steps of 86400 seconds and printed in UTC, so no daylight saving shifts
// the hour: 0 with 30 days gives 1970-01-31T00:00:00Z. The int64_t cast keeps the product from
// overflowing an int at long retentions.
std::string RetainUntil(int64_t unixSeconds, int days) {
    time_t t = static_cast<time_t>(unixSeconds + int64_t(days) * 86400);
    struct tm utc {};
    gmtime_r(&t, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

ArchiveQueue::ArchiveQueue(ArchiveSettings settings,
                           std::function<void(const ArchiveOutcome&)> done,
                           std::function<void(const std::string&)> problem)
    : settings_(std::move(settings)), done_(std::move(done)), problem_(std::move(problem)) {
    // The target points at this object's own cancel_, so it is set before the thread starts, and
    // the queue has to stay at one address for as long as it lives.
    settings_.target.cancel = &cancel_;
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "archive");
        Run();
    });
}

ArchiveQueue::~ArchiveQueue() {
    Stop();
}

void ArchiveQueue::Push(ArchiveJob job) {
    if (job.queuedAtMs == 0)
        job.queuedAtMs = SteadyMs();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (job.lines) {
            // It goes next, after the job under way, so that the bucket's copy names what was
            // just stored before anything else is; one waiting is enough: it sends what is there
            // by then.
            for (size_t i = 1; i < jobs_.size(); ++i) {
                // Slot 0 is not looked at: its job may be half read already, and dropping this
                // push on its account would leave out the lines added since.
                if (jobs_[i].lines && jobs_[i].path == job.path)
                    return;
            }
            // With A, B, C queued the result is A, lines, B, C. Slot 0 is never displaced, because
            // Run works on a copy of it without the lock and then pops whatever stands at the
            // front.
            jobs_.insert(jobs_.empty() ? jobs_.end() : jobs_.begin() + 1, std::move(job));
        } else {
            // Run takes these off again under the same test for lines; the two places must agree
            // or the totals drift.
            status_.waitingFiles++;
            status_.waitingBytes += job.size;
            jobs_.push_back(std::move(job));
        }
    }
    wake_.notify_one();
}

ArchiveStatus ArchiveQueue::Status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    ArchiveStatus s = status_;
    s.oldestWaitingMs = -1;
    // Files are pushed at the back, so the first job that is no lines job is the oldest. The one
    // under way still stands in jobs_ and counts as waiting.
    for (const ArchiveJob& job : jobs_) {
        if (!job.lines) {
            s.oldestWaitingMs = SteadyMs() - job.queuedAtMs;
            break;
        }
    }
    return s;
}

bool ArchiveQueue::WaitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!status_.lastError.empty())
        return jobs_.empty();  // failing now: the next attempt may be a minute away
    // The count is noted under the lock, so that a failure from before this call does not end the
    // wait and one that comes after it does.
    const int64_t failures = status_.failures;
    progressed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return jobs_.empty() || stopping_ || status_.failures != failures;
    });
    return jobs_.empty();
}

void ArchiveQueue::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // curl's progress callback reads this flag through the target and ends the transfer; stopping_
    // alone would be seen only between jobs. A second Stop, such as the destructor's after an
    // explicit one, finds the thread already joined.
    cancel_ = true;
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// Run calls this before each attempt until it returns true once, then no more: a lock configured
// on the bucket later is noticed only by a new queue.
bool ArchiveQueue::CheckLock(std::string* error, bool* authFailed) {
    bool enabled = false;
    S3Response r = S3BucketObjectLock(settings_.target, &enabled);
    if (!r.ok()) {
        *error =
            "asking bucket " + settings_.target.bucket + " for its Object Lock: " + r.describe();
        *authFailed = r.status == 403;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_.objectLock = enabled ? 1 : 0;
    }
    if (enabled)
        return true;
    if (settings_.requireLock) {
        *error = "bucket " + settings_.target.bucket +
                 " has no Object Lock and the lock is required (--archive-require-lock): "
                 "nothing is archived";
        *authFailed = true;  // waits at the longest backoff: only the bucket's owner mends it
        return false;
    }
    // An empty mode is what Run tests before it fills in a retention, so this one assignment turns
    // retention off for the uploads that follow.
    settings_.retentionMode.clear();
    if (problem_) {
        problem_("archive: bucket " + settings_.target.bucket +
                 " has no Object Lock: recordings are archived without a retention date, and "
                 "anyone allowed to delete in the bucket can remove them");
    }
    return true;
}

void ArchiveQueue::Run() {
    int backoffMs = 0;
    std::string lastSaid;
    for (;;) {
        ArchiveJob job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate is stopping_ alone, so a Push during the backoff wakes the thread
            // without shortening the wait.
            if (backoffMs > 0) {
                wake_.wait_for(lock, std::chrono::milliseconds(backoffMs),
                               [&] { return stopping_; });
            }
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            // Copied, not popped: after a failed attempt the job is still at the front for the
            // next round, and its place is kept while the upload runs without the lock.
            job = jobs_.front();
        }
        ArchiveOutcome outcome;
        outcome.job = job;
        std::string lockError;
        bool lockAuth = false;
        if (!lockKnown_ && !CheckLock(&lockError, &lockAuth)) {
            outcome.result.error = lockError;
            outcome.result.authFailed = lockAuth;
        } else {
            lockKnown_ = true;
            ArchiveUploadOptions options;
            options.partBytes = settings_.partBytes;
            if (!settings_.retentionMode.empty() && settings_.retainDays > 0) {
                options.retention.mode = settings_.retentionMode;
                options.retention.retainUntil =
                    RetainUntil(std::time(nullptr), settings_.retainDays);
                outcome.retainUntil = options.retention.retainUntil;
                outcome.mode = options.retention.mode;
            }
            outcome.result =
                job.lines
                    ? ArchiveUploadLines(settings_.target, job.path, job.key, options.retention)
                    : ArchiveUpload(settings_.target, job.path, job.key, options, job.sha256);
        }
        if (cancel_)
            return;  // the request was ended by Stop: its failure is no failure

        std::string say;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (outcome.result.ok || outcome.result.permanent) {
                // Taken off once done has run (below): a waiter for an empty queue then also
                // sees what done queued.
                if (!job.lines) {
                    status_.waitingFiles--;
                    status_.waitingBytes -= job.size;
                }
            }
            if (outcome.result.ok) {
                if (!job.lines) {
                    status_.archivedFiles++;
                    status_.archivedBytes += outcome.result.size;
                }
                status_.lastSuccessUnix = std::time(nullptr);
                status_.lastError.clear();
                backoffMs = 0;
                lastSaid.clear();
            } else if (outcome.result.permanent) {
                status_.failures++;
                status_.lastError = outcome.result.error;
                say = outcome.result.error;
            } else {
                status_.failures++;
                status_.lastError = outcome.result.error;
                // Failures in a row wait 1000, 2000, 4000 and so on to 32000 ms, then 60000 with
                // the default cap, as 64000 would exceed it. A 403 goes to the cap at once.
                backoffMs = outcome.result.authFailed ? settings_.maxBackoffMs
                                                      : std::min(settings_.maxBackoffMs,
                                                                 backoffMs ? backoffMs * 2 : 1000);
                if (outcome.result.error != lastSaid)
                    say = lastSaid = outcome.result.error;
            }
        }
        // done_ runs without mutex_ held, so it may call Push or Status. A lines job it pushes
        // lands in slot 1 and becomes the front once this job is popped.
        if (outcome.result.ok || outcome.result.permanent) {
            if (done_)
                done_(outcome);
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.pop_front();
        }
        progressed_.notify_all();
        if (!outcome.result.ok && !say.empty() && problem_) {
            problem_("archive: " + say +
                     (outcome.result.permanent    ? " (not archived)"
                      : outcome.result.authFailed ? " (check the archive's credentials and the "
                                                    "bucket; retrying)"
                                                  : " (retrying)"));
        }
    }
}

}  // namespace lx
