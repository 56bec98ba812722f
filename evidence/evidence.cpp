// EvidenceLog: the evidence thread that writes the manifest lines for the recorder's events.
#include "evidence/evidence.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "media/folder.h"

namespace lx {

namespace {

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string offsetText(int sec) {
    char buf[16];
    int a = sec < 0 ? -sec : sec;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sec < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    return buf;
}

}  // namespace

std::string BootId() {
    if (const char* id = std::getenv("LUMARECTIX_BOOT_ID"); id && *id)
        return id;
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id.empty() ? "-" : id;
}

int64_t BootTimeMs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

EvidenceLog::EvidenceLog(const Clock& clock, std::string keyPath)
    : clock_(clock), keyPath_(std::move(keyPath)) {}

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
    if (!writer_.open(dir, key_, nowMs())) {
        failedLines_++;
        openError_ = writer_.error();
    } else {
        openError_.clear();
    }
    fileMono_.clear();
    for (const std::string& text : ReadManifest(dir + kManifestName).lines) {
        if (text.find(" ev=file ") == std::string::npos)
            continue;
        ManifestLine l;
        if (ParseLine(text, &l) && l.has("mono_ms"))
            fileMono_[l.get("name")] = {l.get("boot"), l.getInt("mono_ms")};
    }
    sayRiskLocked();
}

std::string EvidenceLog::riskLocked() const {
    if (!openError_.empty())
        return "no manifest is written: " + openError_;
    if (!writeError_.empty())
        return "manifest lines are not written: " + writeError_;
    if (keyLoaded_ && !key_.valid())
        return "manifest lines are not signed: " + key_.error;
    return {};
}

void EvidenceLog::sayRiskLocked() {
    const std::string risk = riskLocked();
    if (!risk.empty() && risk != riskSaid_)
        std::fprintf(stderr, "warning: evidence at risk: %s\n", risk.c_str());
    riskSaid_ = risk;
}

std::string EvidenceLog::atRisk() {
    std::lock_guard<std::mutex> g(lock_);
    return riskLocked();
}

int EvidenceLog::unsignedLines() const {
    std::lock_guard<std::mutex> g(const_cast<std::mutex&>(lock_));
    return unsignedLines_;
}

void EvidenceLog::enqueue(Job job) {
    std::lock_guard<std::mutex> g(lock_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "evidence");
            run();
        });
    }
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
        busy_ = true;
        g.unlock();
        ManifestLine replaced;
        if (job.written >= 0) {
            hashWritten(job, &replaced);
        } else if (!job.hashPath.empty()) {
            uint64_t size = 0;
            std::string hash = Sha256File(job.hashPath, &size);
            job.line.set("size", hash.empty() ? "-" : std::to_string(size));
            job.line.set("sha256", hash.empty() ? "-" : hash);
        }
        // The line as given, for what follows: append takes it.
        const ManifestLine line = job.line;
        bool ok = writer_.append(std::move(job.line), nowMs());
        const bool fileLine = line.get("ev") == "file";
        const std::string name = line.get("name"), boot = line.get("boot");
        const int64_t mono = line.getInt("mono_ms");
        const bool lineOk = ok;
        if (ok && !replaced.fields.empty())
            ok = writer_.append(replaced, nowMs());
        const std::string error = ok ? std::string() : writer_.error();
        g.lock();
        LineWritten observer = observer_;
        const bool signedNow = key_.valid();
        if (observer && (lineOk || ok)) {
            g.unlock();
            if (lineOk)
                observer(line, signedNow);
            if (ok && !replaced.fields.empty())
                observer(replaced, signedNow);
            g.lock();
        }
        if (!ok)
            failedLines_++;
        else if (!key_.valid())
            unsignedLines_++;
        if (fileLine && mono >= 0)
            fileMono_[name] = {boot, mono};
        if (openError_.empty())
            writeError_ = error;
        sayRiskLocked();
        busy_ = false;
        changed_.notify_all();
    }
}

// The file as this process wrote it: its bytes through the descriptor, its device and inode;
// when the path names another file by now, *replaced becomes the line that records it.
void EvidenceLog::hashWritten(Job& job, ManifestLine* replaced) {
    uint64_t size = 0;
    const std::string hash = Sha256Descriptor(job.written, &size);
    struct stat ours {
    }, there{};
    const bool known = fstat(job.written, &ours) == 0;
    ::close(job.written);
    job.written = -1;
    job.line.set("size", hash.empty() ? "-" : std::to_string(size));
    job.line.set("sha256", hash.empty() ? "-" : hash);
    if (!known)
        return;
    job.line.set("dev", int64_t(ours.st_dev));
    job.line.set("ino", int64_t(ours.st_ino));
    if (lstat(job.hashPath.c_str(), &there) == 0 && there.st_dev == ours.st_dev &&
        there.st_ino == ours.st_ino)
        return;
    uint64_t foundSize = 0;
    const std::string found = Sha256File(job.hashPath, &foundSize);
    replaced->set("ev", "mismatch");
    replaced->set("name", job.line.get("name"));
    replaced->set("reason", "replaced-at-close");
    replaced->set("listed_size", job.line.get("size"));
    replaced->set("listed_sha256", job.line.get("sha256"));
    replaced->set("size", found.empty() ? "-" : std::to_string(foundSize));
    replaced->set("sha256", found.empty() ? "-" : found);
}

void EvidenceLog::flush() {
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return jobs_.empty() && !busy_; });
}

void EvidenceLog::onLineWritten(LineWritten observer) {
    std::lock_guard<std::mutex> g(lock_);
    observer_ = std::move(observer);
}

int EvidenceLog::failedLines() const {
    std::lock_guard<std::mutex> g(const_cast<std::mutex&>(lock_));
    return failedLines_;
}

std::string EvidenceLog::keyFingerprint() {
    std::lock_guard<std::mutex> g(lock_);
    return key_.valid() ? KeyFingerprint(key_.publicKey) : std::string();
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
        frame100ns_ = framesPerSecond > 0 ? 10'000'000.0 / framesPerSecond : 400000;
        codec_ = codec;
        recording_ = true;
        stopCause_.clear();
    }
    enqueue(std::move(job));
}

void EvidenceLog::fileOpened(const std::string& path, uint32_t number,
                             const EvidenceCounters& now) {
    bool synced = SystemClockSynchronised();
    // The open line tells the next start which file was being written should the recorder end
    // before its file line: only that file is ever repaired or adopted. It is written here and
    // now, ahead of the lines still queued (one write and fsync, while the workers are paused
    // for the switch), so that a recorder killed after the switch leaves it behind.
    ManifestLine open;
    open.set("ev", "open");
    open.set("name", baseName(path));
    open.set("num", int64_t(number));
    const bool written = writer_.append(std::move(open), nowMs());
    std::lock_guard<std::mutex> g(lock_);
    if (!written)
        failedLines_++;
    else if (!key_.valid())
        unsignedLines_++;
    // The file's first frame is the oldest one waiting in the queue (the workers are paused
    // while files switch): that many frames before the newest, whose wall time is known; the
    // time since the newest was queued is not a frame time, so "now" less the frames waiting
    // would put a first frame queued a moment ago a frame too early (at a change of zone, in
    // the zone before it).
    if (now.newestFrameWallMs >= 0 && now.framesWaitingAtNewest > 0)
        fileStartMs_ = now.newestFrameWallMs -
                       int64_t(double(now.framesWaitingAtNewest - 1) * frame100ns_ / 10000);
    else
        fileStartMs_ = nowMs() - int64_t(double(now.framesWaiting) * frame100ns_ / 10000);
    fileClockSynced_ = synced;
    fileStartCounters_ = now;
}

void EvidenceLog::fileClosed(const std::string& path, uint32_t number, uint32_t frames,
                             uint64_t audioSamples, const EvidenceCounters& now, bool finalised,
                             int written) {
    Job job;
    job.hashPath = path;
    job.written = written;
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
    l.set("tz", zone);
    l.set("utc_offset", offsetText(offset));
    l.set("frames", int64_t(frames));
    l.set("samples", int64_t(audioSamples));
    l.set("dropped", now.dropped - start.dropped);
    l.set("duplicated", now.duplicated - start.duplicated);
    l.set("silence_samples", (now.silenceBytes - start.silenceBytes) / 4);
    char frame[24];
    std::snprintf(frame, sizeof frame, "%.0f", frame100ns_);
    l.set("frame_100ns", frame);
    l.set("clock", synced ? "synchronised" : "unsynchronised");
    l.set("finalised", finalised ? "yes" : "no");
    // Where the file ends on this boot's monotonic time line, for an age no clock step changes.
    l.set("boot", BootId());
    l.set("mono_ms", BootTimeMs());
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
        stopCause_ = "lowdisk";
    }
    enqueue(std::move(job));
}

void EvidenceLog::clockStep(int64_t step100ns) {
    Job job;
    int64_t now = nowMs();
    job.line.set("ev", "clockstep");
    job.line.set("step_ms", step100ns / 10000);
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

void EvidenceLog::recordingStopped(const std::string& cause) {
    Job job;
    job.line.set("ev", "stop");
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!recording_)
            return;  // a start that failed before the recording began
        recording_ = false;
        job.line.set("cause", stopCause_.empty() ? cause : cause + "," + stopCause_);
        stopCause_.clear();
    }
    enqueue(std::move(job));
    flush();
}

void EvidenceLog::appendLine(ManifestLine line, const std::string& hashPath) {
    Job job;
    job.line = std::move(line);
    job.hashPath = hashPath;
    enqueue(std::move(job));
}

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

namespace {

// What the manifest's lines say of one name, as the recorder reads them at start-up.
struct NameState {
    enum Kind { kNone, kOpened, kListed, kGone } kind = kNone;
    size_t line = 0;           // the line that said it (0-based)
    std::vector<uint8_t> key;  // the key in force at that line
    uint64_t size = 0;         // kListed: the size and hash the line lists
    std::string sha;
    int64_t seq = -1;
};

struct FolderState {
    ManifestText text;
    std::map<std::string, NameState> names;
    // The content a mismatch line found since the name's last listing: recorded once.
    std::map<std::string, std::string> mismatchFound;
};

FolderState readStates(const std::string& dir) {
    FolderState fs;
    fs.text = ReadManifest(dir + kManifestName);
    std::vector<uint8_t> key;
    for (size_t i = 0; i < fs.text.lines.size(); ++i) {
        ManifestLine l;
        if (!ParseLine(fs.text.lines[i], &l))
            continue;
        const std::string ev = l.get("ev");
        if ((i == 0 && ev == "manifest") || ev == "key")
            FromHex(l.get("key"), &key);
        const std::string name = l.get("name");
        if (name.empty())
            continue;
        NameState st;
        st.line = i;
        st.key = key;
        st.seq = l.getInt("seq");
        if (ev == "open") {
            st.kind = NameState::kOpened;
        } else if (ev == "file" || ev == "repair" || ev == "adopt") {
            st.kind = NameState::kListed;
            st.size = uint64_t(l.getInt("size", 0));
            st.sha = l.get("sha256");
        } else if (ev == "expire" || ev == "removed") {
            st.kind = NameState::kGone;
        } else {
            // A mismatch leaves the listing as it was signed.
            if (ev == "mismatch")
                fs.mismatchFound[name] = l.get("sha256");
            continue;
        }
        fs.mismatchFound.erase(name);
        fs.names[name] = std::move(st);
    }
    return fs;
}

// A line the recorder acts on must be one it signed: a line anyone could have added counts only
// when the recorder cannot sign either (every line is then flagged by the verifier).
bool trusted(const FolderState& fs, const NameState& st, bool haveKey) {
    ManifestLine l;
    const std::string& text = fs.text.lines[st.line];
    ParseLine(text, &l);
    const std::string sig = l.get("sig");
    if (sig == "-" || sig.empty())
        return !haveKey;
    return VerifyText(st.key, SignedPart(text), sig);
}

// What a repair that a crash interrupted left beside its recording.
constexpr char kRepairTempSuffix[] = ".repair.tmp";

void removeRepairLeftovers(const std::string& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        const std::string tmp = dir + name + kRepairTempSuffix;
        struct stat st;
        if (lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ::unlink(tmp.c_str());
    }
}

RepairResult leftAsFound(const std::string& path, const std::string& why) {
    RepairResult r;
    r.path = path;
    r.leftAsFound = true;
    r.error = why;
    return r;
}

// Repairs a file the recorder opened (and, when listed, signed as it now is) and writes its line.
void repairOurs(const std::string& path, EvidenceLog& log, std::vector<RepairResult>* results) {
    uint64_t oldSize = 0;
    const std::string oldHash = Sha256File(path, &oldSize);
    RepairResult r = RepairRecording(path);
    ManifestLine l;
    // A file killed right after its header holds nothing and the repair deletes it.
    l.set("ev", r.removed ? "removed" : "repair");
    l.set("name", baseName(path));
    if (r.removed)
        l.set("reason", "no-recorded-data");
    l.set("old_size", oldHash.empty() ? "-" : std::to_string(oldSize));
    l.set("old_sha256", oldHash.empty() ? "-" : oldHash);
    if (!r.removed) {
        l.set("repaired", r.repaired ? "yes" : "no");
        if (!r.repaired)
            l.set("error", r.error);
        l.set("video_packets", r.videoPackets);
        l.set("audio_packets", r.audioPackets);
        uint64_t size = 0;
        std::string hash = Sha256File(path, &size);
        l.set("size", hash.empty() ? "-" : std::to_string(size));
        l.set("sha256", hash.empty() ? "-" : hash);
    }
    log.appendLine(std::move(l));
    results->push_back(std::move(r));
}

}  // namespace

int64_t EvidenceLog::monotonicAgeMs(const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = fileMono_.find(baseName(name));
    if (it == fileMono_.end() || it->second.first != BootId() || it->second.second < 0)
        return -1;
    return std::max<int64_t>(0, BootTimeMs() - it->second.second);
}

void EvidenceLog::retentionHeld(int files, int64_t wallAheadMs) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (files == retentionHeld_)
            return;
        retentionHeld_ = files;
    }
    if (files > 0)
        std::fprintf(stderr,
                     "warning: retention holds back %d recordings: the wall clock is %lld s ahead "
                     "of the time line they were recorded on; they go once it agrees\n",
                     files, (long long)(wallAheadMs / 1000));
    Job job;
    job.line.set("ev", "retention");
    job.line.set("held", files);
    job.line.set("reason", files > 0 ? "wall-clock-ahead" : "clock-agrees");
    job.line.set("wall_ahead_ms", wallAheadMs);
    job.line.set("boot", BootId());
    job.line.set("mono_ms", BootTimeMs());
    enqueue(std::move(job));
}

int EvidenceLog::retentionHeldFiles() const {
    std::lock_guard<std::mutex> g(const_cast<std::mutex&>(lock_));
    return retentionHeld_;
}

std::vector<RepairResult> RepairFolderWithEvidence(const std::string& folder, EvidenceLog& log) {
    const std::string dir = NormaliseFolder(folder.empty() ? std::string("./") : folder);
    log.useFolder(dir);
    log.flush();
    const bool haveKey = log.keyError().empty();
    const FolderState fs = readStates(dir);
    const std::vector<std::string> names = RecordingNames(dir);
    removeRepairLeftovers(dir, names);
    std::vector<RepairResult> results;
    for (const std::string& name : names) {
        const std::string path = dir + name;
        auto it = fs.names.find(name);
        if (it == fs.names.end() || !trusted(fs, it->second, haveKey)) {
            // Not a file this recorder opened: never changed, never signed for.
            results.push_back(leftAsFound(
                path, "no manifest line of this recorder opened or lists it; it is not signed"));
            continue;
        }
        const NameState& st = it->second;
        if (st.kind == NameState::kGone)
            continue;  // the verifier names a file that is back after it went
        if (st.kind == NameState::kOpened) {
            // The file being written when the recorder ended: repaired, or, when it was closed
            // and only its line was lost, listed as it is.
            if (NeedsRepair(path)) {
                repairOurs(path, log, &results);
            } else {
                ManifestLine l;
                l.set("ev", "adopt");
                l.set("name", name);
                l.set("num", FileNumberFromName(name));
                l.set("opened_seq", st.seq);
                log.appendLine(std::move(l), path);
            }
            continue;
        }
        // Listed: touched only when it is still the file the line lists.
        struct stat info;
        const bool needsRepair = NeedsRepair(path);
        if (!needsRepair && lstat(path.c_str(), &info) == 0 && uint64_t(info.st_size) == st.size)
            continue;  // the verifier compares the hash
        uint64_t size = 0;
        const std::string hash = Sha256File(path, &size);
        if (hash == st.sha && size == st.size) {
            if (needsRepair)
                repairOurs(path, log, &results);  // closed unfinished, and signed so
            continue;
        }
        results.push_back(leftAsFound(
            path, "it no longer matches its manifest line (seq " + std::to_string(st.seq) +
                      ": size " + std::to_string(st.size) + ", found " + std::to_string(size) +
                      "); the difference is recorded"));
        auto said = fs.mismatchFound.find(name);
        if (said != fs.mismatchFound.end() && said->second == (hash.empty() ? "-" : hash))
            continue;  // recorded at an earlier start
        ManifestLine l;
        l.set("ev", "mismatch");
        l.set("name", name);
        l.set("listed_seq", st.seq);
        l.set("listed_size", int64_t(st.size));
        l.set("listed_sha256", st.sha);
        l.set("size", hash.empty() ? "-" : std::to_string(size));
        l.set("sha256", hash.empty() ? "-" : hash);
        log.appendLine(std::move(l));
    }
    log.flush();
    return results;
}

}  // namespace lx
