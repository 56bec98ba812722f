// N recordings archiving at once: each stream closes one recorded file every --file-seconds (of
// real time, divided by --speed) into its own archive queue, as one recorder per card does, and
// after each stored file the stream's manifest goes too. Every second, before that moment's files
// are closed, the queues' waiting files, bytes and oldest age are sampled; at the end the CPU this
// process used (getrusage: the uploads' hashing, signing and sending, nothing else runs here) per
// recorded minute.
//
//   bench_archive --endpoint URL --credentials FILE --folder RECORDED [--streams 8]
//                 [--file-seconds 20] [--seconds 120] [--speed 1] [--bucket NAME]
//
// RECORDED is a folder lumarectix-record wrote (its manifest lists the files); its files are
// sent again and again under new keys, s3://BUCKET/bench/streamN/card0/NNNNN-NAME.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive_queue.h"
#include "archive/s3_client.h"
#include "archive/s3_location.h"
#include "evidence/manifest.h"

namespace {

using Clock = std::chrono::steady_clock;

// Adds user and system time over all threads of the process, so work done on threads other than
// main's counts too. The microseconds are summed before dividing, so a sum above one second needs
// no carry.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct File {
    std::string name, sha256;
    int64_t size = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string endpoint, credentials, folder, bucket = "lx-bench-archive";
    int streams = 8;
    double fileSeconds = 20, seconds = 120, speed = 1;
    // Options come in pairs; the bound i + 1 < argc keeps argv[i + 1] a real argument.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--endpoint")
            endpoint = v;
        else if (a == "--credentials")
            credentials = v;
        else if (a == "--folder")
            folder = v + "/";
        else if (a == "--bucket")
            bucket = v;
        else if (a == "--streams")
            streams = std::atoi(v.c_str());
        else if (a == "--file-seconds")
            fileSeconds = std::atof(v.c_str());
        else if (a == "--seconds")
            seconds = std::atof(v.c_str());
        else if (a == "--speed")
            speed = std::atof(v.c_str());
        else {
            std::fprintf(stderr, "bench_archive: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    lx::S3Location location{bucket, ""};
    lx::S3Target target;
    std::string error;
    // MakeS3Target stands last, so it runs only when the other options are usable. An empty error
    // below therefore means that one of those earlier tests failed.
    if (folder.empty() || streams < 1 || fileSeconds <= 0 || speed <= 0 ||
        !lx::MakeS3Target(endpoint, credentials, location, &target, &error)) {
        std::fprintf(
            stderr, "bench_archive: %s\n",
            error.empty() ? "--endpoint, --credentials and --folder are needed" : error.c_str());
        return 2;
    }
    std::vector<File> files;
    for (const std::string& text : lx::ReadManifest(folder + lx::kManifestName).lines) {
        lx::ManifestLine l;
        if (lx::ParseLine(text, &l) && l.get("ev") == "file")
            files.push_back({l.get("name"), l.get("sha256"), l.getInt("size")});
    }
    if (files.empty()) {
        std::fprintf(stderr, "bench_archive: no closed file in %s's manifest\n", folder.c_str());
        return 2;
    }
    // The last file of a recording stops where the recording stopped: only full-length ones.
    int64_t largest = 0;
    for (const File& f : files)
        largest = std::max(largest, f.size);
    // With a largest file of 5,000,000 bytes, 2,499,999 is dropped and 2,500,000 stays. The
    // largest file passes its own test, so the list keeps an entry for the average and for the
    // modulo in the closing loop.
    std::erase_if(files, [&](const File& f) { return f.size < largest / 2; });
    int64_t bytes = 0;
    for (const File& f : files)
        bytes += f.size;
    // Two files of 5,000,000 bytes at 20 s each are 80,000 kbit over 40 s, so 2000 kbit/s.
    std::printf("files: %zu recorded, %.0f kbit/s on average over %.0f s each\n", files.size(),
                double(bytes) * 8 / 1000 / (double(files.size()) * fileSeconds), fileSeconds);

    // The key stays empty, so this PUT addresses the bucket itself. Object Lock is asked for here
    // because the uploads below carry a retention, which S3 accepts only in a bucket that has it
    // enabled.
    lx::S3Request make;
    make.method = "PUT";
    make.headers = {"x-amz-bucket-object-lock-enabled: true"};
    lx::S3Response made = lx::S3Send(target, make);
    // A second run finds the bucket it made before; that answer is an error status, but describe()
    // carries the service's error code, so it can be let through.
    if (!made.ok() && made.describe().find("BucketAlreadyOwnedByYou") == std::string::npos) {
        std::fprintf(stderr, "bench_archive: making %s: %s\n", bucket.c_str(),
                     made.describe().c_str());
        return 1;
    }

    lx::ArchiveSettings settings;
    settings.target = target;
    settings.retentionMode = "GOVERNANCE";
    settings.retainDays = 30;
    // Guards latencies, which the queues' callbacks append to while the main loop reads its size.
    std::mutex lock;
    std::vector<double> latencies;  // seconds from a file's close to its object stored, in order
    std::atomic<int> problems{0};
    std::vector<std::unique_ptr<lx::ArchiveQueue>> queues;
    queues.reserve(size_t(streams));
    for (int s = 0; s < streams; ++s) {
        const std::string prefix = "bench/stream" + std::to_string(s) + "/card0/";
        // The callback outlives this turn of the loop, so s and prefix are captured by value. What
        // it holds by reference is declared before queues, except for nothing that dies sooner,
        // and queues is destroyed first.
        auto* queue = new lx::ArchiveQueue(
            settings,
            [&, s, prefix](const lx::ArchiveOutcome& o) {
                // A stored manifest must stop here: otherwise each one would push the next without
                // end, and counting it would make stored overtake pushed, which the main loop
                // compares for equality.
                if (o.job.key == prefix + lx::kManifestName)
                    return;
                // Subtracts on the steady clock, so queuedAtMs has to be milliseconds of that same
                // clock: 12,500 less 11,250 gives 1.25 s.
                const double waited = double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 Clock::now().time_since_epoch())
                                                 .count() -
                                             o.job.queuedAtMs) /
                                      1000;
                {
                    std::lock_guard<std::mutex> g(lock);
                    latencies.push_back(waited);
                }
                // Pushed after the lock is released, so the queue is never entered with it held.
                // The index is valid because the first recorded file is pushed only after all
                // queues are in the vector.
                queues[size_t(s)]->Push(
                    {folder + lx::kManifestName, prefix + lx::kManifestName, {}, 0, 0});
            },
            [&](const std::string& problem) {
                problems++;
                std::fprintf(stderr, "%s\n", problem.c_str());
            });
        queues.emplace_back(queue);
    }

    // Stream s closes its k-th file at (k + s / streams) file lengths: staggered as cards
    // started at different moments.
    const double period = fileSeconds / speed;
    const auto start = Clock::now();
    const double cpuStart = CpuSeconds();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    // Files closed so far per stream; the one count gives the next due time, the file to send and
    // the number in its key.
    std::vector<int> closed(size_t(streams), 0);
    int pushed = 0, maxWaitingFiles = 0;
    int64_t pushedBytes = 0;
    int64_t maxWaitingBytes = 0, maxOldestMs = 0;
    double nextSample = 1;
    std::printf("%6s %7s %8s %8s %10s %10s\n", "t(s)", "closed", "stored", "waiting", "bytes",
                "oldest(s)");
    for (;;) {
        const double t = elapsed();
        // Once this turns false no more files are closed and the loop only drains. With 120
        // seconds at speed 4 that happens after 30 s of real time.
        const bool closing = t < seconds / speed;
        if (t >= nextSample) {
            int waiting = 0;
            int64_t waitingBytes = 0, oldest = 0;
            // Files and bytes are summed over the streams, but the age is the largest of them, so
            // the maxima below describe the whole process at one sample.
            for (const auto& q : queues) {
                const lx::ArchiveStatus st = q->Status();
                waiting += st.waitingFiles;
                waitingBytes += st.waitingBytes;
                oldest = std::max(oldest, st.oldestWaitingMs);
            }
            maxWaitingFiles = std::max(maxWaitingFiles, waiting);
            maxWaitingBytes = std::max(maxWaitingBytes, waitingBytes);
            maxOldestMs = std::max(maxOldestMs, oldest);
            size_t stored;
            {
                std::lock_guard<std::mutex> g(lock);
                stored = latencies.size();
            }
            // Prints every tenth sample, and also the samples in the drain that find nothing
            // waiting, so the final state gets a row.
            if (int(nextSample) % 10 == 0 || (!closing && waiting == 0))
                std::printf("%6.0f %7d %8zu %8d %10lld %10.1f\n", t, pushed, stored, waiting,
                            static_cast<long long>(waitingBytes), double(oldest) / 1000);
            // Steps from the planned time and not from t, so a late sample does not shift the ones
            // after it.
            nextSample += 1;
            // An empty queue is not enough to finish: each recorded file pushed must also have
            // reported its outcome, or the latencies would lack the last ones.
            if (!closing && waiting == 0 && int(stored) == pushed)
                break;
        }
        for (int s = 0; closing && s < streams; ++s) {
            // With 8 streams and a period of 20 s, stream 2 closes its first file at (0 + 1 +
            // 0.25) * 20 = 25 s and its second at 45 s. A stream that has fallen behind closes one
            // file per pass until it catches up.
            const double due = (closed[size_t(s)] + 1 + double(s) / streams) * period;
            if (t >= due) {
                // Wraps around the recording: with 3 files, the fourth close sends the first file
                // again, and the number 00003- gives it a key of its own.
                const File& f = files[size_t(closed[size_t(s)]) % files.size()];
                char number[16];
                std::snprintf(number, sizeof number, "%05d-", closed[size_t(s)]);
                queues[size_t(s)]->Push(
                    {folder + f.name,
                     "bench/stream" + std::to_string(s) + "/card0/" + number + f.name, f.sha256,
                     f.size, 0});
                closed[size_t(s)]++;
                pushed++;
                pushedBytes += f.size;
            }
        }
        // Keeps the loop from spinning, which would add to the CPU time being measured, at the
        // price of closing a file some 20 ms late.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Counted from the end of the closing period. The loop leaves only at a sample, so this is
    // accurate to about a second.
    const double drained = elapsed() - seconds / speed;
    for (auto& q : queues)
        q->Stop();
    const double cpu = CpuSeconds() - cpuStart;
    // Uses the recorded length of a file, not the shortened period, so speed does not change it:
    // 48 files of 20 s are 16 minutes.
    const double recordedMinutes = double(pushed) * fileSeconds / 60;
    // Sorts a copy because the means below need the order in which files were stored. It is read
    // without the lock, which relies on no callback running after Stop.
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    // Of 10 latencies the first 3 and the last 3 are compared; a higher mean at the end shows the
    // uploads falling behind. With fewer than 3 both ranges are empty and mean gives 0.
    const size_t third = latencies.size() / 3;
    auto mean = [&](size_t from, size_t to) {
        double sum = 0;
        for (size_t i = from; i < to; ++i)
            sum += latencies[i];
        return to > from ? sum / double(to - from) : 0.0;
    };
    std::printf(
        "streams %d, %d files closed (%.1f recorded minutes), all stored %.1f s after the "
        "last close\n",
        streams, pushed, recordedMinutes, drained);
    std::printf(
        "close to stored: median %.2f s, max %.2f s; mean %.2f s over the first third, "
        "%.2f s over the last\n",
        sorted.empty() ? 0 : sorted[sorted.size() / 2], sorted.empty() ? 0 : sorted.back(),
        mean(0, third), mean(latencies.size() - third, latencies.size()));
    std::printf("waiting at most: %d files, %lld bytes, the oldest %.1f s\n", maxWaitingFiles,
                static_cast<long long>(maxWaitingBytes), double(maxOldestMs) / 1000);
    // For example, 4.8 s of CPU over 16 recorded minutes is 0.3 s per minute, and 0.3 / 60 is 0.5
    // % of a core for one stream in real time.
    std::printf(
        "cpu: %.2f s for %.1f recorded minutes (%.1f MiB): %.3f s per recorded minute "
        "(%.2f %% of one core per real-time stream), %.3f s per MiB; %d problems\n",
        cpu, recordedMinutes, double(pushedBytes) / 1048576, cpu / recordedMinutes,
        cpu / recordedMinutes / 60 * 100, cpu / (double(pushedBytes) / 1048576), problems.load());
    return problems.load() == 0 ? 0 : 1;
}
