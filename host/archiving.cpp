// The folder's archive: its manifest lines turned into uploads, the uploads into lines.
#include "host/archiving.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "media/folder.h"
#include "evidence/evidence.h"
#include "evidence/manifest.h"

namespace lx {

namespace {

// Turns a folder's manifest into upload jobs and each ended job into a new manifest line. At
// start-up ReadArchiveLedger replays the existing lines to find what still waits; after that
// lineWritten queues each newly listed file as the log writes it. When an upload ends, finished
// appends an "archived" or "archiveskip" line, which comes back through lineWritten and queues the
// manifest itself. Log thread, queue thread and callers share three name sets under one mutex.
bool Listing(const std::string& ev) {
    return ev == "file" || ev == "repair" || ev == "adopt";
}

std::string Unquoted(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    return s;
}

// The identity of a file's contents: an archived line counts for a listing only when both hash and
// size agree.
std::string Listed(const std::string& sha, int64_t size) {
    return sha + " " + std::to_string(size);
}

std::string Megabytes(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", double(bytes) / 1e6);
    return text;
}

}  // namespace

// Replays the lines in order, the last word on a name winning. Say a.mp4 is listed at index 0,
// archived at 1 and listed again by a repair at 2: the third line replaces its whole state, so it
// waits again, with order 2.
ArchiveLedger ReadArchiveLedger(const std::vector<std::string>& lines) {
    struct State {
        std::string listed;  // "sha size" of the last signed listing
        ArchiveLedger::File file;
        bool done = false;  // archived or given up, as listed
        bool archived = false;
        size_t order = 0;
    };
    std::map<std::string, State> names;
    ArchiveLedger ledger;
    for (size_t i = 0; i < lines.size(); ++i) {
        ManifestLine l;
        if (!ParseLine(lines[i], &l))
            continue;
        const std::string ev = l.get("ev"), name = l.get("name"), sha = l.get("sha256");
        const int64_t size = l.getInt("size", -1);
        if (name.empty())
            continue;
        if (Listing(ev)) {
            const std::string sig = l.get("sig");
            if (sig.empty() || sig == "-" || sha.size() != 64 || size < 0)
                continue;  // only what the recorder signed is archived
            State& st = names[name];
            st = State{Listed(sha, size), {name, sha, size}, false, false, i};
        } else if (ev == "archived" || ev == "archiveskip") {
            auto it = names.find(name);
            // A line about earlier contents, or about a name not listed, says nothing of the file
            // as it is now.
            if (it == names.end() || it->second.listed != Listed(sha, size))
                continue;
            it->second.done = true;
            it->second.archived = ev == "archived";
            // Stays true even if the file later expires, since the bucket's manifest may still
            // lack that line.
            ledger.anyArchived = ledger.anyArchived || ev == "archived";
        } else if (ev == "expire" || ev == "removed") {
            names.erase(name);
        }
    }
    // The map runs by name, so line indexes restore the oldest-first order. A name given up is
    // done but not archived and lands in neither result.
    std::vector<std::pair<size_t, ArchiveLedger::File>> waiting;
    for (const auto& [name, st] : names) {
        if (st.archived)
            ledger.archived.insert(name);
        else if (!st.done)
            waiting.push_back({st.order, st.file});
    }
    std::sort(waiting.begin(), waiting.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& w : waiting)
        ledger.waiting.push_back(std::move(w.second));
    return ledger;
}

Archiver::Archiver(EvidenceLog& log, const std::string& folder, ArchiveSettings settings,
                   ArchivePlace place)
    : log_(log), folder_(NormaliseFolder(folder)), place_(std::move(place)) {
    // Made before the log's callback is set, because lineWritten pushes into it at once.
    queue_ = std::make_unique<ArchiveQueue>(
        std::move(settings), [this](const ArchiveOutcome& o) { finished(o); },
        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    // Lines from now on first, then the manifest as it is: a line written between the two is
    // seen twice and queued once.
    log_.onLineWritten([this](const ManifestLine& l, bool s) { lineWritten(l, s); });
    const ArchiveLedger ledger = ReadArchiveLedger(ReadManifest(folder_ + kManifestName).lines);
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Merged in, not assigned: lineWritten may already have added names from the log's thread.
        archived_.insert(ledger.archived.begin(), ledger.archived.end());
    }
    for (const ArchiveLedger::File& f : ledger.waiting)
        queueFile(f.name, f.sha256, f.size);
    // The bucket's manifest may be older than the last archived line (a crash between the two).
    if (ledger.anyArchived)
        queue_->Push({folder_ + kManifestName, place_.keyPrefix + kManifestName, {}, 0, 0, true});
}

// The order matters: no new line may reach a queue that is stopping. A job ending during Stop
// still writes to log_, so the log must outlive this object.
Archiver::~Archiver() {
    log_.onLineWritten({});
    log_.flush();  // no line is being handed to us any more
    queue_->Stop();
}

void Archiver::queueFile(const std::string& name, const std::string& sha256, int64_t size) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The hash is part of the key, so one listing seen twice is queued once, while a repaired
        // file with new contents gets its own job.
        if (!queued_.insert(name + " " + sha256).second)
            return;
    }
    queue_->Push({folder_ + name, place_.keyPrefix + name, sha256, size, 0, false});
}

void Archiver::lineWritten(const ManifestLine& l, bool signedLine) {
    const std::string ev = l.get("ev"), name = l.get("name");
    if (Listing(ev)) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            archived_.erase(name);  // listed anew: archived once this listing is
        }
        const std::string sha = l.get("sha256");
        const int64_t size = l.getInt("size", -1);
        if (signedLine && sha.size() == 64 && size >= 0)
            queueFile(name, sha, size);
    } else if (ev == "archived" || ev == "archiveskip") {
        if (ev == "archived") {
            std::lock_guard<std::mutex> g(mutex_);
            archived_.insert(name);
        }
        // A skip line also sends the manifest, so the bucket's copy tells of files given up too.
        queue_->Push({folder_ + kManifestName, place_.keyPrefix + kManifestName, {}, 0, 0, true});
    }
}

void Archiver::finished(const ArchiveOutcome& o) {
    // A manifest upload gets no line of its own; one would queue the manifest again, without end.
    if (o.job.lines)
        return;
    // queueFile built the path as folder_ + name, so "/rec/card1/a.mp4" gives back "a.mp4".
    const std::string name = o.job.path.substr(folder_.size());
    if (o.result.partsReused > 0) {
        std::printf("archive: %s resumed: %d parts were stored already, %d sent\n", name.c_str(),
                    o.result.partsReused, o.result.partsSent);
        std::fflush(stdout);
    }
    ManifestLine l;
    if (o.result.ok) {
        l.set("ev", "archived");
        l.set("name", name);
        l.set("object", "s3://" + place_.bucket + "/" + o.job.key);
        l.set("size", o.result.size);
        l.set("sha256", o.job.sha256);
        l.set("etag", Unquoted(o.result.etag));
        l.set("version", o.result.versionId.empty() ? "-" : o.result.versionId);
        l.set("retain", o.retainUntil.empty() ? "-" : o.retainUntil);
        l.set("mode", o.mode.empty() ? "-" : o.mode);
    } else {
        l.set("ev", "archiveskip");
        l.set("name", name);
        // The size as listed, not as found: ReadArchiveLedger matches it against the listing, and
        // with another size the file would be queued again at each start.
        l.set("size", o.job.size);
        l.set("sha256", o.job.sha256);
        // The reason hangs on the wording of the queue's error, so the two texts must change
        // together.
        l.set("reason",
              o.result.error.find("SHA-256 differs") != std::string::npos ? "changed" : "gone");
    }
    log_.appendLine(std::move(l));
    // Written, and the manifest's upload queued (lineWritten), before the queue counts this
    // job as done.
    log_.flush();
    // Taken only after the flush: that waits for lineWritten, which locks mutex_ itself, and
    // holding it here would deadlock.
    std::lock_guard<std::mutex> g(mutex_);
    // From now on the same contents, if listed again, can be queued again.
    queued_.erase(name + " " + o.job.sha256);
}

ArchiveStatus Archiver::status() const {
    return queue_->Status();
}

bool Archiver::mayDelete(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    if (archived_.count(name))
        return true;
    // The insert succeeds only the first time, which keeps repeated retention runs from repeating
    // the message.
    if (kept_.insert(name).second) {
        std::fprintf(stderr,
                     "archive: keeping %s past its keep-days: it is not archived yet, and goes "
                     "once it is\n",
                     name.c_str());
    }
    return false;
}

// Names never leave kept_, so those archived since are passed over: with a and b kept and b
// archived later, the count is 1.
int Archiver::keptUnarchived() const {
    std::lock_guard<std::mutex> g(mutex_);
    int n = 0;
    for (const std::string& name : kept_)
        n += archived_.count(name) ? 0 : 1;
    return n;
}

bool Archiver::drain(int timeoutMs) {
    return queue_->WaitIdle(timeoutMs);
}

// Seconds are cut, not rounded: 40900 ms reads "oldest 40 s". A failure takes the place of the
// Object Lock note, which appears only when objectLock is exactly 0.
std::string Archiver::statusText() const {
    const ArchiveStatus s = status();
    std::string text = "archive " + std::to_string(s.waitingFiles) + " waiting";
    if (s.waitingFiles > 0) {
        text += " (" + Megabytes(s.waitingBytes) + ", oldest " +
                std::to_string(s.oldestWaitingMs / 1000) + " s)";
    }
    if (const int kept = keptUnarchived())
        text += ", " + std::to_string(kept) + " kept unarchived";
    if (!s.lastError.empty())
        text += "  ARCHIVE FAILING: " + s.lastError;
    else if (s.objectLock == 0)
        text += ", not locked (bucket without Object Lock)";
    return text;
}

}  // namespace lx
