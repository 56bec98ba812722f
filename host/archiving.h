// Archiving a recording folder: every closed file whose manifest line is signed goes into the
// bucket (archive/), then its signed "archived" line into the manifest, then the manifest itself
// (uploaded again after each such line, so the bucket's copy names every object stored before
// it). At start-up every signed closed file without its archived line is queued again: the
// manifest is the queue's memory across a restart or a crash.
//
// The lines arrive from the evidence log's thread (EvidenceLog::onLineWritten) and only queue a
// name; the uploads run on the archive queue's own thread. Neither ever waits for a recording
// thread, and no recording thread waits for them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_config.h"
#include "archive/archive_queue.h"

namespace lx {

class EvidenceLog;
struct ManifestLine;

// What a manifest says of its files: those closed (their last file, repair or adopt line,
// signed, with size and hash) and neither archived as listed, nor given up, nor gone, oldest
// first; and the names archived as their last listing says.
struct ArchiveLedger {
    struct File {
        std::string name, sha256;
        int64_t size = 0;
    };
    std::vector<File> waiting;
    std::set<std::string> archived;
    bool anyArchived = false;
};
ArchiveLedger ReadArchiveLedger(const std::vector<std::string>& lines);

class Archiver {
public:
    // log must write folder's manifest. Queues what the manifest names as waiting, and every
    // file closed from now on.
    Archiver(EvidenceLog& log, const std::string& folder, ArchiveSettings settings,
             ArchivePlace place);
    ~Archiver();  // the request under way ends; what waits is sent at the next start
    Archiver(const Archiver&) = delete;
    Archiver& operator=(const Archiver&) = delete;

    ArchiveStatus status() const;
    // For the retention: true when name is archived as its manifest line lists it. A name that
    // is not is kept, and said once (stderr) the first time.
    bool mayDelete(const std::string& name);
    int keptUnarchived() const;  // names retention kept for want of their archive
    // Waits for what is queued to be stored, at most timeoutMs, and no longer than until an
    // attempt fails; true when nothing waits.
    bool drain(int timeoutMs);
    // "archive: 2 waiting (5.1 MB, oldest 40 s)", with the last failure or the files kept.
    std::string statusText() const;
    const ArchivePlace& place() const { return place_; }

private:
    void lineWritten(const ManifestLine& line, bool signedLine);
    void queueFile(const std::string& name, const std::string& sha256, int64_t size);
    void finished(const ArchiveOutcome& outcome);

    EvidenceLog& log_;
    const std::string folder_;  // with its trailing '/'
    const ArchivePlace place_;
    mutable std::mutex mutex_;        // guards the three sets
    std::set<std::string> queued_;    // name + " " + sha256 of each job not yet ended
    std::set<std::string> archived_;  // names archived as listed
    std::set<std::string> kept_;      // names the retention kept unarchived (said once)
    std::unique_ptr<ArchiveQueue> queue_;
};

}  // namespace lx
