// The archive's upload thread.
#include "archive/archive_queue.h"

#include <chrono>
#include <ctime>

namespace lx {

namespace {

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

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
    thread_ = std::thread([this] { Run(); });
}

ArchiveQueue::~ArchiveQueue() {
    Stop();
}

void ArchiveQueue::Push(ArchiveJob job) {
    if (job.queuedAtMs == 0)
        job.queuedAtMs = SteadyMs();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        status_.waitingFiles++;
        status_.waitingBytes += job.size;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

ArchiveStatus ArchiveQueue::Status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    ArchiveStatus s = status_;
    s.oldestWaitingMs = jobs_.empty() ? -1 : SteadyMs() - jobs_.front().queuedAtMs;
    return s;
}

void ArchiveQueue::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void ArchiveQueue::Run() {
    int backoffMs = 0;
    std::string lastSaid;
    for (;;) {
        ArchiveJob job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (backoffMs > 0) {
                wake_.wait_for(lock, std::chrono::milliseconds(backoffMs),
                               [&] { return stopping_; });
            }
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (stopping_)
                return;
            job = jobs_.front();
        }
        ArchiveUploadOptions options;
        options.partBytes = settings_.partBytes;
        ArchiveOutcome outcome;
        if (!settings_.retentionMode.empty() && settings_.retainDays > 0) {
            options.retention.mode = settings_.retentionMode;
            options.retention.retainUntil = RetainUntil(std::time(nullptr), settings_.retainDays);
            outcome.retainUntil = options.retention.retainUntil;
        }
        outcome.job = job;
        outcome.result = ArchiveUpload(settings_.target, job.path, job.key, options, job.sha256);

        std::string say;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (outcome.result.ok || outcome.result.permanent) {
                jobs_.pop_front();
                status_.waitingFiles--;
                status_.waitingBytes -= job.size;
            }
            if (outcome.result.ok) {
                status_.archivedFiles++;
                status_.archivedBytes += outcome.result.size;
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
                backoffMs = outcome.result.authFailed ? settings_.maxBackoffMs
                                                      : std::min(settings_.maxBackoffMs,
                                                                 backoffMs ? backoffMs * 2 : 1000);
                if (outcome.result.error != lastSaid)
                    say = lastSaid = outcome.result.error;
            }
        }
        if (outcome.result.ok) {
            if (done_)
                done_(outcome);
        } else if (!say.empty() && problem_) {
            problem_("archive: " + say +
                     (outcome.result.permanent    ? " (not archived)"
                      : outcome.result.authFailed ? " (check the archive's credentials; retrying)"
                                                  : " (retrying)"));
        }
    }
}

}  // namespace lx
