// EvidenceLog: the evidence thread that writes the manifest lines for the recorder's events.
#include "recorder/evidence.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "media/folder.h"

namespace lx {

namespace {

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The sign is taken off first, because an offset under an hour has hour 0 and would lose it: -1800
// gives "-00:30", 19800 gives "+05:30".
std::string offsetText(int sec) {
    char buf[16];
    int a = sec < 0 ? -sec : sec;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sec < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    return buf;
}

// Regular files (not links) with the recording name form, sorted.
std::vector<std::string> recordingNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms do not throw on file system errors: a missing or unreadable folder
    // gives an empty list, and an error midway ends the list there.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!MatchesRecordingPattern(name))
            continue;
        struct stat st;
        // lstat looks at the entry itself; stat would follow a link and let it pass as a regular
        // file.
        if (lstat((NormaliseFolder(folder) + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Nothing is read or started here: the key is loaded by the first useFolder, the thread started by
// the first enqueue.
EvidenceLog::EvidenceLog(const Clock& clock, std::string keyPath)
    : clock_(clock), keyPath_(std::move(keyPath)) {}

// run() leaves only when the queue is empty, so the join waits until the lines already queued have
// been handled.
EvidenceLog::~EvidenceLog() {
    {
        std::lock_guard<std::mutex> g(lock_);
        quit_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

int64_t EvidenceLog::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock_.wallNow().time_since_epoch())
        .count();
}

// flush() comes first so that waiting lines go to the old folder. It also matters because run()
// uses writer_ without lock_: no event may be queued from another thread while the folder changes.
// An empty folder means "./", and a failed open counts as a failed line.
void EvidenceLog::useFolder(const std::string& folder) {
    std::string dir = NormaliseFolder(folder.empty() ? std::string("./") : folder);
    flush();
    std::lock_guard<std::mutex> g(lock_);
    if (!keyLoaded_) {
        key_ = LoadOrCreateKey(keyPath_);
        keyLoaded_ = true;
    }
    if (writer_.isOpen() && writer_.folder() == dir)
        return;
    if (!writer_.open(dir, key_, nowMs()))
        failedLines_++;
}

// Takes lock_ itself, so callers must have released it. The first job starts the thread, whose
// run() then waits for lock_ until this returns.
void EvidenceLog::enqueue(Job job) {
    std::lock_guard<std::mutex> g(lock_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "evidence");
            run();
        });
    }
    // notify_all, because the evidence thread and callers of flush() wait on the same condition;
    // notify_one could wake only a flush() and leave the job lying.
    changed_.notify_all();
}

void EvidenceLog::run() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        changed_.wait(g, [&] { return quit_ || !jobs_.empty(); });
        if (jobs_.empty())
            return;  // quit_, and all written
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // Set under the same lock as the pop: otherwise flush() could find the queue empty and
        // return while this job is still being written.
        busy_ = true;
        // Hashing a whole recording and writing take time; without the lock held, other threads
        // can go on queueing events.
        g.unlock();
        if (!job.hashPath.empty()) {
            uint64_t size = 0;
            std::string hash = Sha256File(job.hashPath, &size);
            // A file that cannot be hashed still gets its line, with "-" for both values.
            job.line.set("size", hash.empty() ? "-" : std::to_string(size));
            job.line.set("sha256", hash.empty() ? "-" : hash);
        }
        // The time is read here, after any hashing, and not when the event was queued.
        bool ok = writer_.append(std::move(job.line), nowMs());
        g.lock();
        if (!ok)
            failedLines_++;
        busy_ = false;
        changed_.notify_all();
    }
}

// Must not be called with lock_ held, nor on the evidence thread: busy_ stays true during a job,
// so it would wait for itself forever.
void EvidenceLog::flush() {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return jobs_.empty() && !busy_; });
}

// Counts failed appends and failed folder opens together, over the life of the log.
int EvidenceLog::failedLines() const {
    std::lock_guard<std::mutex> g(const_cast<std::mutex&>(lock_));
    return failedLines_;
}

std::string EvidenceLog::keyError() {
    std::lock_guard<std::mutex> g(lock_);
    return key_.valid() ? std::string() : key_.error;
}

void EvidenceLog::recordingStarted(const std::string& codec, double framesPerSecond, int width,
                                   int height) {
    Job job;
    job.line.set("ev", "start");
    job.line.set("codec", codec);
    char fps[16];
    std::snprintf(fps, sizeof fps, "%.3f", framesPerSecond);
    job.line.set("fps", fps);
    job.line.set("size", std::to_string(width) + "x" + std::to_string(height));
    std::string zone;
    int offset = 0;
    job.line.set("local", FormatLocal(nowMs(), &zone, &offset));
    job.line.set("tz", zone);
    job.line.set("clock", SystemClockSynchronised() ? "synchronised" : "unsynchronised");
    {
        std::lock_guard<std::mutex> g(lock_);
        // Length of one frame in 100 ns units: 25 frames per second give 400000, which also stands
        // in for a rate of zero or less.
        frame100ns_ = framesPerSecond > 0 ? 10'000'000.0 / framesPerSecond : 400000;
        codec_ = codec;
        recording_ = true;
        // Drops a cause noted before this recording, so that it does not turn up in this one's
        // stop line.
        stopCause_.clear();
    }
    enqueue(std::move(job));
}

// Writes no line; it keeps the start values that fileClosed needs, so the two have to come in
// pairs. With 5 frames waiting at 25 per second the file starts 5 * 400000 / 10000 = 200 ms before
// now.
void EvidenceLog::fileOpened(const std::string& path, uint32_t number,
                             const EvidenceCounters& now) {
    bool synced = SystemClockSynchronised();
    std::lock_guard<std::mutex> g(lock_);
    // The file's first frame is the oldest one waiting in the queue (the workers are paused
    // while files switch): it was captured that many frame times ago.
    fileStartMs_ = nowMs() - int64_t(double(now.framesWaiting) * frame100ns_ / 10000);
    fileClockSynced_ = synced;
    fileStartCounters_ = now;
}

// The size and hash are added later, on the evidence thread, so by this call the file must have
// its final name and content. Times and counters are fixed here, before the job is queued.
void EvidenceLog::fileClosed(const std::string& path, uint32_t number, uint32_t frames,
                             uint64_t audioSamples, const EvidenceCounters& now, bool finalised) {
    Job job;
    job.hashPath = path;
    ManifestLine& l = job.line;
    l.set("ev", "file");
    l.set("name", baseName(path));
    l.set("num", int64_t(number));
    int64_t firstMs, lastMs;
    EvidenceCounters start;
    bool synced;
    {
        std::lock_guard<std::mutex> g(lock_);
        firstMs = fileStartMs_;
        start = fileStartCounters_;
        // The frames written are the file's time line, one frame time each: a frame the card
        // lost already holds its place there as a repeat of the last one, so it is not counted
        // again.
        const int64_t span = int64_t(frames);
        // The last frame starts one frame time before the end: 250 frames at 25 per second put it
        // 249 * 40 = 9960 ms after the first. A file without frames has the same first and last
        // time.
        lastMs = firstMs + (span > 0 ? int64_t(double(span - 1) * frame100ns_ / 10000) : 0);
        synced = fileClockSynced_;
        l.set("codec", codec_);
    }
    std::string zone, lastZone;
    int offset = 0, lastOffset = 0;
    l.set("first_utc", FormatUtc(firstMs));
    l.set("first_local", FormatLocal(firstMs, &zone, &offset));
    l.set("last_utc", FormatUtc(lastMs));
    l.set("last_local", FormatLocal(lastMs, &lastZone, &lastOffset));
    // Zone and offset are those of the first frame; if the offset changes during the file, it
    // shows only in last_local against last_utc.
    l.set("tz", zone);
    l.set("utc_offset", offsetText(offset));
    l.set("frames", int64_t(frames));
    l.set("samples", int64_t(audioSamples));
    // The counters are running totals, so the file's own share is the difference from the values
    // kept by fileOpened.
    l.set("dropped", now.dropped - start.dropped);
    l.set("duplicated", now.duplicated - start.duplicated);
    // Four bytes count as one sample: 7680 bytes of silence give 1920.
    l.set("silence_samples", (now.silenceBytes - start.silenceBytes) / 4);
    char frame[24];
    std::snprintf(frame, sizeof frame, "%.0f", frame100ns_);
    l.set("frame_100ns", frame);
    l.set("clock", synced ? "synchronised" : "unsynchronised");
    l.set("finalised", finalised ? "yes" : "no");
    enqueue(std::move(job));
}

void EvidenceLog::fileRemoved(const std::string& path, const std::string& reason) {
    Job job;
    job.line.set("ev", "removed");
    job.line.set("name", baseName(path));
    job.line.set("reason", reason);
    enqueue(std::move(job));
}

void EvidenceLog::lowDisk(uint64_t freeBytes, uint64_t neededBytes) {
    Job job;
    job.line.set("ev", "lowdisk");
    job.line.set("free_bytes", int64_t(freeBytes));
    job.line.set("needed_bytes", int64_t(neededBytes));
    {
        std::lock_guard<std::mutex> g(lock_);
        // Only noted here; recordingStopped adds it to its own cause. deviceLost and writeFailed
        // set the same field, so the latest of them is the one reported.
        stopCause_ = "lowdisk";
    }
    enqueue(std::move(job));
}

void EvidenceLog::clockStep(int64_t step100ns) {
    Job job;
    int64_t now = nowMs();
    job.line.set("ev", "clockstep");
    job.line.set("step_ms", step100ns / 10000);
    // The clock has already stepped when this runs, so the old time is worked out backwards: a
    // step of +36000000000 is 3600000 ms, and from_utc lies one hour before to_utc. A delayed call
    // would shift both times.
    job.line.set("from_utc", FormatUtc(now - step100ns / 10000));
    job.line.set("to_utc", FormatUtc(now));
    job.line.set("to_local", FormatLocal(now));
    enqueue(std::move(job));
}

void EvidenceLog::zoneChange(int fromOffsetSec, int toOffsetSec) {
    Job job;
    std::string zone;
    job.line.set("ev", "zonechange");
    job.line.set("to_local", FormatLocal(nowMs(), &zone));
    job.line.set("from_offset", offsetText(fromOffsetSec));
    job.line.set("to_offset", offsetText(toOffsetSec));
    job.line.set("tz", zone);
    enqueue(std::move(job));
}

void EvidenceLog::deviceLost(const std::string& cause) {
    Job job;
    job.line.set("ev", "devicelost");
    if (!cause.empty())
        job.line.set("cause", cause);
    {
        std::lock_guard<std::mutex> g(lock_);
        stopCause_ = "devicelost";
    }
    enqueue(std::move(job));
}

void EvidenceLog::writeFailed(const std::string& cause) {
    Job job;
    job.line.set("ev", "writefail");
    if (!cause.empty())
        job.line.set("cause", cause);
    {
        std::lock_guard<std::mutex> g(lock_);
        stopCause_ = "writefail";
    }
    enqueue(std::move(job));
}

// Clears recording_, so a second call for the same recording writes nothing. Returns only after
// the queue has been worked off, the stop line included.
void EvidenceLog::recordingStopped(const std::string& cause) {
    Job job;
    job.line.set("ev", "stop");
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!recording_)
            return;  // a start that failed before the recording began
        recording_ = false;
        // A cause "user" after a low disk event becomes "user,lowdisk".
        job.line.set("cause", stopCause_.empty() ? cause : cause + "," + stopCause_);
        stopCause_.clear();
    }
    enqueue(std::move(job));
    flush();
}

// With a hashPath, run() adds size and sha256 to the line; with an empty one the line is written
// as given.
void EvidenceLog::appendLine(ManifestLine line, const std::string& hashPath) {
    Job job;
    job.line = std::move(line);
    job.hashPath = hashPath;
    enqueue(std::move(job));
}

// Waits for the line and tells whether it was written. Any failure counted in the meantime gives
// false, even that of a line queued earlier, so false does not prove that this line is missing.
bool EvidenceLog::expiring(const std::string& name) {
    int before = failedLines();
    Job job;
    job.line.set("ev", "expire");
    job.line.set("name", baseName(name));
    job.hashPath.clear();
    enqueue(std::move(job));
    flush();
    return failedLines() == before;
}

// The order matters: hash the damaged files, repair them, log the results, then read the manifest
// back and adopt the recordings it does not name. The adopt lines are only queued on return; a
// caller that needs them written has to flush.
std::vector<RepairResult> RepairFolderWithEvidence(const std::string& folder, EvidenceLog& log) {
    const std::string dir = NormaliseFolder(folder.empty() ? std::string("./") : folder);
    log.useFolder(dir);
    std::map<std::string, std::pair<uint64_t, std::string>> before;
    for (const std::string& name : recordingNames(dir)) {
        if (NeedsRepair(dir + name)) {
            uint64_t size = 0;
            // The repair changes or deletes the file, so its old size and hash can only be taken
            // now.
            std::string hash = Sha256File(dir + name, &size);
            before[name] = {size, hash};
        }
    }
    std::vector<RepairResult> results = RepairFolder(dir);
    for (const RepairResult& r : results) {
        std::string name = baseName(r.path);
        ManifestLine l;
        // A file killed right after its header holds nothing and the repair deletes it.
        l.set("ev", r.removed ? "removed" : "repair");
        l.set("name", name);
        if (r.removed)
            l.set("reason", "no-recorded-data");
        // A result for a file that was not noted before the repair gets "-" for the old values.
        auto it = before.find(name);
        l.set("old_size", it == before.end() ? "-" : std::to_string(it->second.first));
        l.set("old_sha256",
              it == before.end() || it->second.second.empty() ? "-" : it->second.second);
        // A deleted file has nothing left to hash or count, so its line ends here.
        if (r.removed) {
            log.appendLine(std::move(l));
            continue;
        }
        l.set("repaired", r.repaired ? "yes" : "no");
        if (!r.repaired)
            l.set("error", r.error);
        l.set("video_packets", r.videoPackets);
        l.set("audio_packets", r.audioPackets);
        uint64_t size = 0;
        std::string hash = Sha256File(r.path, &size);
        l.set("size", hash.empty() ? "-" : std::to_string(size));
        l.set("sha256", hash.empty() ? "-" : hash);
        log.appendLine(std::move(l));
    }
    // The manifest is read from disk next: a repair line still in the queue would be missed, and
    // its file could be adopted as well.
    log.flush();
    // Every name a line lists, as the manifest now stands.
    std::set<std::string> listed;
    // Any kind of line counts, as long as it parses and has a name.
    for (const std::string& text : ReadManifest(dir + kManifestName).lines) {
        ManifestLine l;
        if (ParseLine(text, &l) && l.has("name"))
            listed.insert(l.get("name"));
    }
    // The folder is listed again because the repair may have deleted files. The hash of an adopted
    // file is made on the evidence thread.
    for (const std::string& name : recordingNames(dir)) {
        if (listed.count(name))
            continue;
        ManifestLine l;
        l.set("ev", "adopt");
        l.set("name", name);
        l.set("num", FileNumberFromName(name));
        log.appendLine(std::move(l), dir + name);
    }
    return results;
}

}  // namespace lx
