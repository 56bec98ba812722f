// Verifying a folder's archive in its bucket: the manifest's versions, then each archived object.
#include "evidence/verify_bucket.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "evidence/manifest.h"

namespace lx {

namespace {

using Versions = std::vector<S3Version>;  // of one key, newest first

// A manifest line writes "-" for a value it does not have, and this turns it into an empty string,
// so later code can test each optional field with empty().
std::string Dash(const std::string& v) {
    return v == "-" ? std::string() : v;
}

// S3 gives an ETag wrapped in double quotes, so a recorded "abc" with its quotes becomes abc. The
// size test keeps a lone quote character, which is both front and back, from being cut as if it
// were a pair.
std::string Unquoted(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    return s;
}

// Hashes bytes as they arrive, so an object of any size is digested without being held in memory.
// hex() finalizes the state: call it once, after the last add().
struct Sha256Stream {
    crypto_hash_sha256_state state;
    int64_t bytes = 0;
    Sha256Stream() { crypto_hash_sha256_init(&state); }
    void add(const uint8_t* data, size_t size) {
        crypto_hash_sha256_update(&state, data, size);
        bytes += int64_t(size);
    }
    std::string hex() {
        unsigned char digest[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&state, digest);
        return ToHex(digest, sizeof digest);
    }
};

// The stored version (not a delete marker) with this id, or null.
const S3Version* FindVersion(const Versions& versions, const std::string& id) {
    for (const S3Version& v : versions) {
        if (!v.deleteMarker && v.versionId == id)
            return &v;
    }
    // Also reached when the id belongs to a delete marker, since a marker has no bytes to compare.
    return nullptr;
}

// Relies on the newest-first order of Versions: the first entry that is not a delete marker is the
// answer. Null means the key holds nothing but markers, or nothing at all.
const S3Version* NewestStored(const Versions& versions) {
    for (const S3Version& v : versions) {
        if (!v.deleteMarker)
            return &v;
    }
    return nullptr;
}

std::string Described(const S3Version& v) {
    return "version " + v.versionId + " (stored " + v.lastModified + ", " + std::to_string(v.size) +
           " bytes)";
}

// The state the checks share. target, location and report are references, so they must outlive
// this object, and a finding added here lands directly in the report the caller returns. keys is
// filled once by the listing, and pointers to its versions are passed between the checks, so its
// vectors must not change after that.
struct Bucket {
    const S3Target& target;
    const S3Location& location;
    std::map<std::string, Versions> keys;
    VerifyReport& report;
    void finding(const std::string& text) { report.findings.push_back(text); }
};

// Every older version of manifest.txt must be where the newest one began: the same bytes, no
// longer. One that is not shows the newest was rewritten or cut short.
void checkManifestHistory(Bucket& b, const Versions& versions, const S3Version& newest,
                          const std::string& bytes) {
    // Turns true once the loop passes the newest version. The test is by address, so newest must
    // refer to an element of versions and not to a copy.
    bool older = false;
    int checked = 0, differing = 0;
    std::string first;
    for (const S3Version& v : versions) {
        if (&v == &newest) {
            older = true;
            continue;
        }
        if (!older || v.deleteMarker)
            continue;
        // offset runs on across chunks, because the callback sees only one piece of the object at
        // a time. differsAt keeps the first position where the two part, and npos means the older
        // version is a true beginning of the newest.
        size_t offset = 0, differsAt = std::string::npos;
        int64_t lines = 0;
        S3Response got =
            S3GetObjectTo(b.target, b.location.prefix + kManifestName, v.versionId,
                          [&](const uint8_t* data, size_t size) {
                              for (size_t i = 0; i < size; ++i, ++offset) {
                                  lines += data[i] == '\n';
                                  if (differsAt == std::string::npos &&
                                      (offset >= bytes.size() || uint8_t(bytes[offset]) != data[i]))
                                      differsAt = offset;
                              }
                              // Reading goes on after a difference, because the line count
                              // reported for a longer older version needs all its newlines.
                              return true;
                          });
        if (!got.ok()) {
            b.finding("unreadable object " + b.location.prefix + kManifestName + " " +
                      Described(v) + ": " + got.describe());
            // A version that cannot be read gets its own finding and is left out of both counts,
            // so the closing note covers only versions that were compared.
            continue;
        }
        ++checked;
        if (differsAt == std::string::npos)
            continue;
        // The newest older version that differs is named; the rest are counted.
        if (++differing > 1)
            continue;
        const std::string which = "manifest.txt " + Described(newest);
        if (differsAt < bytes.size()) {
            const int64_t line = std::count(bytes.begin(), bytes.begin() + long(differsAt), '\n');
            first = "changed manifest: the newest " + which + " differs from line " +
                    std::to_string(line + 1) + " on from " + Described(v) + " stored before it";
        } else {
            first = "shorter manifest: the newest " + which + " has " +
                    std::to_string(b.report.lines) + " lines, " + Described(v) +
                    " stored before it has " + std::to_string(lines);
        }
    }
    // One finding covers all differing versions: with three of them, the text describes the newest
    // of the three and adds that 2 older versions differ too.
    if (differing > 0)
        b.finding(first + (differing > 1 ? " (and " + std::to_string(differing - 1) +
                                               " older versions are not where it began either)"
                                         : ""));
    if (checked > 0)
        b.report.notes.push_back("manifest.txt: the newest of " + std::to_string(checked + 1) +
                                 " stored versions checked against the " + std::to_string(checked) +
                                 " before it");
}

// Reads one object version back: its SHA-256, and with deep a copy decoded.
void readBack(Bucket& b, const ArchivedObject& a, const S3Version& v, const ListedFile* listed,
              bool deep) {
    // When the line recorded no version id, the request names none either, and v serves only to
    // describe the object in findings.
    const std::string version = a.versionId.empty() ? std::string() : v.versionId;
    std::string sha, error;
    bool notStored = false;
    // Frames of -1 mark a repaired or adopted recording, which has no counts to compare with. Such
    // a file, like one that no line lists, is only hashed, even in a deep check.
    if (deep && listed && listed->frames >= 0) {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/lx-verify-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer that ends in a null
        // byte. The folder it makes is new, which suits FetchObject, as that refuses to write over
        // an existing file.
        std::vector<char> pattern(dir.begin(), dir.end());
        pattern.push_back('\0');
        if (!mkdtemp(pattern.data())) {
            b.finding("deep " + a.name + ": no folder for its copy: " + std::strerror(errno));
            return;
        }
        const std::string folder = pattern.data();
        const std::string path = folder + "/" + a.name;
        // The hash is taken while the copy is written, so one download serves both the decoding
        // and the SHA-256 comparison below.
        if (FetchObject(b.target, a.key, version, path, &sha, &notStored, &error)) {
            std::string decoded = DecodedFinding(path, a.name, listed->frames, listed->samples);
            if (!decoded.empty())
                b.finding(decoded);
            ::unlink(path.c_str());
        }
        ::rmdir(folder.c_str());
    } else {
        Sha256Stream hash;
        S3Response got =
            S3GetObjectTo(b.target, a.key, version, [&](const uint8_t* data, size_t size) {
                hash.add(data, size);
                return true;
            });
        if (got.ok())
            sha = hash.hex();
        else
            error = got.describe();
    }
    // An empty sha stands for a failed read in both branches, with the reason in error. It ends
    // here, so an object that could not be read is reported as unreadable and not as edited.
    if (sha.empty()) {
        b.finding("unreadable object " + a.key + " " + Described(v) + ": " + error);
        return;
    }
    // Counts objects that were read in full and hashed, whether or not the hash then matches.
    b.report.filesChecked++;
    if (sha != a.sha256)
        b.finding("edited object " + a.key + ": " + Described(v) +
                  " has a SHA-256 other than the one archived at line " + std::to_string(a.line));
}

// The version's retention holds at least until the line's date, in a mode no weaker.
void checkRetention(Bucket& b, const ArchivedObject& a, const S3Version& v) {
    // An object archived without a retention promised none, so this is a note and leaves ok()
    // true.
    if (a.retainUntil.empty()) {
        b.report.notes.push_back(a.key + " was archived without a retention (line " +
                                 std::to_string(a.line) + ")");
        return;
    }
    // The retention is asked of the bucket again, because the line only says what was set at
    // archiving.
    S3ObjectInfo info;
    S3Response head =
        S3HeadObject(b.target, a.key, &info, a.versionId.empty() ? std::string() : v.versionId);
    if (!head.ok()) {
        b.finding("unreadable object " + a.key + " " + Described(v) + ": " + head.describe());
        return;
    }
    const std::string archived = " (archived at line " + std::to_string(a.line) + " " + a.mode +
                                 " until " + a.retainUntil + ")";
    // At most one of these is reported, the most basic first: no retention, then too short, then
    // too weak a mode. A later date than the line's passes, and so does COMPLIANCE where the line
    // says GOVERNANCE, while the reverse is a finding.
    if (info.lockMode.empty() || info.lockRetainUntil.empty())
        b.finding("not locked " + a.key + ": " + Described(v) + " has no retention" + archived);
    else if (ParseUtcMs(info.lockRetainUntil) < ParseUtcMs(a.retainUntil))
        b.finding("not locked " + a.key + ": " + Described(v) + " is retained only until " +
                  info.lockRetainUntil + archived);
    else if (a.mode == "COMPLIANCE" && info.lockMode != "COMPLIANCE")
        b.finding("not locked " + a.key + ": " + Described(v) + " is retained in " + info.lockMode +
                  " mode" + archived);
}

// One archived object: stored, still current, of the size, ETag, SHA-256 and retention the
// line gives.
void checkArchived(Bucket& b, const ArchivedObject& a, const ListedFile* listed, bool deep) {
    const std::string at = "archived at line " + std::to_string(a.line);
    const std::string expected = b.location.prefix + a.name;
    if (a.key != expected || a.object.rfind("s3://" + b.location.bucket + "/", 0) != 0) {
        b.finding("misplaced object " + a.name + ": " + at + " as " + a.object + ", not as " +
                  b.location.url() + a.name);
        return;
    }
    const auto found = b.keys.find(a.key);
    // A key that holds only delete markers counts as missing. Past this point versions has at
    // least one entry, which front() below needs.
    if (found == b.keys.end() || !NewestStored(found->second)) {
        b.finding("missing object " + a.key + ": " + at + ", not in the bucket");
        return;
    }
    const Versions& versions = found->second;
    const S3Version& current = versions.front();
    // A line with a version id is held to exactly that version. Without one, the newest stored
    // version stands in for it.
    const S3Version* named =
        a.versionId.empty() ? NewestStored(versions) : FindVersion(versions, a.versionId);
    // A delete marker hides the object without removing its versions, so this is reported and the
    // named version is still checked below.
    if (current.deleteMarker)
        b.finding("deleted object " + a.key + ": a delete marker (stored " + current.lastModified +
                  ") hides it; " + at);
    if (!named) {
        b.finding("missing object " + a.key + ": version " + a.versionId + " " + at +
                  " is not stored (the key holds other versions)");
        return;
    }
    if (!current.deleteMarker && current.versionId != named->versionId) {
        // Counts stored versions ahead of the named one, passing over markers. For stored, marker,
        // stored, named it gives 2, and the finding ends with "(2 newer versions)"; a single newer
        // version gets no count.
        int newer = 0;
        for (const S3Version& v : versions) {
            if (&v == named)
                break;
            newer += !v.deleteMarker;
        }
        b.finding("replaced object " + a.key + ": " + Described(current) + " is newer than " +
                  "version " + named->versionId + " " + at +
                  (newer > 1 ? " (" + std::to_string(newer) + " newer versions)" : ""));
    }
    // Versions older than the named one do not contradict the line, so they become notes. Markers
    // among them are left out.
    bool older = false;
    for (const S3Version& v : versions) {
        if (older && !v.deleteMarker)
            b.report.notes.push_back(a.key + " also holds an older " + Described(v));
        older = older || &v == named;
    }
    // A wrong size already proves the content differs, so the ETag comparison and the download are
    // both skipped. The retention is checked in either case.
    if (named->size != a.size)
        b.finding("edited object " + a.key + ": " + Described(*named) + ", " + at + " with " +
                  std::to_string(a.size) + " bytes");
    if (named->size == a.size && !a.etag.empty() && named->etag != a.etag)
        b.finding("edited object " + a.key + ": " + Described(*named) + " has ETag " + named->etag +
                  ", " + at + " with " + a.etag);
    // Read back whatever the ETag says: an ETag is only the service's word for the bytes.
    if (named->size == a.size)
        readBack(b, a, *named, listed, deep);
    checkRetention(b, a, *named);
}

// Closed files against the archived lines: each closed file archived as it was listed.
void checkClosedFiles(Bucket& b, const ManifestCheck& check,
                      const std::map<std::string, ArchivedObject>& archived) {
    // Only lines whose signature holds may explain a missing archive. When a name was given up on
    // more than once, the last line's reason is kept.
    std::map<std::string, std::string> skipped;  // name: why the recorder gave up
    for (size_t i = 0; i < check.lines.size(); ++i) {
        const ManifestLine& l = check.lines[i];
        if (check.signedOk[i] && l.get("ev") == "archiveskip")
            skipped[l.get("name")] = "line " + std::to_string(i + 1) + ": " + l.get("reason", "-");
    }
    std::set<std::string> names;
    for (const ListedFile& f : check.files) {
        // Added before the removed test, so an archived recording that was later removed still
        // counts as listed in the last loop. Being removed only drops the demand that it be
        // archived; an expired file still has to be.
        names.insert(f.name);
        if (f.removed)
            continue;
        const auto a = archived.find(f.name);
        const std::string listed = "listed at line " + std::to_string(f.line);
        if (a == archived.end()) {
            const auto why = skipped.find(f.name);
            b.finding("not archived " + f.name + ": " + listed +
                      (why != skipped.end() ? ", the recorder gave up on it (" + why->second + ")"
                                            : ", no line archives it"));
        } else if (a->second.sha256 != f.sha256 || uint64_t(a->second.size) != f.size) {
            b.finding("not archived " + f.name + ": the object archived at line " +
                      std::to_string(a->second.line) + " is not the file " + listed +
                      " (its size or SHA-256 differs)");
        }
    }
    // The opposite direction: an archived line has to belong to a recording that some good line
    // lists.
    for (const auto& [name, a] : archived) {
        if (!names.count(name))
            b.finding("unlisted object " + a.key + ": archived at line " + std::to_string(a.line) +
                      ", but no line lists the recording " + name);
    }
}

// Keys under the folder's prefix that no archived line names.
void checkExtraKeys(Bucket& b, const std::map<std::string, ArchivedObject>& archived) {
    // The manifest has no archived line of its own, so it is named here to keep it from being
    // reported as extra.
    std::set<std::string> named = {b.location.prefix + kManifestName};
    for (const auto& [name, a] : archived)
        named.insert(a.key);
    for (const auto& [key, versions] : b.keys) {
        const S3Version* stored = NewestStored(versions);
        // A key with nothing but delete markers holds no content and is not reported.
        if (named.count(key) || !stored)
            continue;
        // A matching size and ETag hint that the extra key duplicates an archived recording. This
        // only adds to the text: the key is a finding with or without a match, and if several
        // match, the last name in map order is shown.
        std::string copyOf;
        for (const auto& [name, a] : archived) {
            if (a.size == stored->size && !a.etag.empty() && a.etag == stored->etag)
                copyOf = " (the same size and ETag as " + name + ")";
        }
        b.finding("extra object " + key + ": " + Described(*stored) +
                  ", no archived line names it" + copyOf);
    }
}

// Groups the listing by key. S3 lists the versions of one key newest first, and appending them in
// that order gives Versions the order the other functions depend on.
bool ListFolder(const S3Target& target, const S3Location& location,
                std::map<std::string, Versions>* keys, std::string* error) {
    std::vector<S3Version> all;
    S3Response listed = S3ListVersions(target, location.prefix, &all);
    if (!listed.ok()) {
        *error = "listing " + location.url() + ": " + listed.describe();
        return false;
    }
    for (const S3Version& v : all)
        (*keys)[v.key].push_back(v);
    return true;
}

// The manifest version to check: the current one, else the newest a delete marker hides.
const S3Version* ManifestVersion(const std::map<std::string, Versions>& keys,
                                 const S3Location& location, std::string* error) {
    const auto found = keys.find(location.prefix + kManifestName);
    const S3Version* newest = found == keys.end() ? nullptr : NewestStored(found->second);
    if (!newest)
        *error = "missing manifest: no " + location.url() + kManifestName + " is stored";
    return newest;
}

bool GetManifest(const S3Target& target, const S3Location& location, const S3Version& v,
                 std::string* bytes, std::string* error) {
    // Chunks are appended, so whatever the string held before has to go first. After a failure it
    // may hold part of the manifest and should not be used.
    bytes->clear();
    S3Response got = S3GetObjectTo(target, location.prefix + kManifestName, v.versionId,
                                   [&](const uint8_t* data, size_t size) {
                                       bytes->append(reinterpret_cast<const char*>(data), size);
                                       return true;
                                   });
    if (!got.ok())
        *error = "unreadable object " + location.prefix + kManifestName + " " + Described(v) +
                 ": " + got.describe();
    return got.ok();
}

}  // namespace

// Builds the archive's side of the comparison from lines whose signature holds, keyed by recording
// name. If a name was archived more than once, the last line wins, because each entry overwrites
// the one before.
std::map<std::string, ArchivedObject> ArchivedObjects(const ManifestCheck& check) {
    std::map<std::string, ArchivedObject> out;
    for (size_t i = 0; i < check.lines.size(); ++i) {
        const ManifestLine& l = check.lines[i];
        if (!check.signedOk[i] || l.get("ev") != "archived")
            continue;
        ArchivedObject a;
        a.name = l.get("name");
        a.line = int(i) + 1;
        a.object = l.get("object");
        const size_t slash =
            a.object.rfind("s3://", 0) == 0 ? a.object.find('/', 5) : std::string::npos;
        a.key = slash == std::string::npos ? std::string() : a.object.substr(slash + 1);
        a.versionId = Dash(l.get("version", "-"));
        a.size = l.getInt("size");
        a.sha256 = l.get("sha256");
        a.etag = Unquoted(Dash(l.get("etag", "-")));
        a.retainUntil = Dash(l.get("retain", "-"));
        a.mode = Dash(l.get("mode", "-"));
        out[a.name] = a;
    }
    return out;
}

// Fetches the same manifest version VerifyBucket would check, but checks no signature or chain
// link: that is left to the caller. versionId is set only on success.
bool ReadBucketManifest(const S3Target& target, const S3Location& location, std::string* bytes,
                        std::string* versionId, std::string* error) {
    std::map<std::string, Versions> keys;
    if (!ListFolder(target, location, &keys, error))
        return false;
    const S3Version* v = ManifestVersion(keys, location, error);
    if (!v || !GetManifest(target, location, *v, bytes, error))
        return false;
    *versionId = v->versionId;
    return true;
}

// Downloads one version to a new file and hashes it on the way. On success the file is complete
// and synced and sha256 is set; on failure the partial file is removed, error is set, and
// notStored tells a 404 from other failures.
bool FetchObject(const S3Target& target, const std::string& key, const std::string& versionId,
                 const std::string& path, std::string* sha256, bool* notStored,
                 std::string* error) {
    *notStored = false;
    // O_EXCL and O_NOFOLLOW make this fail if anything already exists at path, even a symbolic
    // link. That early return comes before the unlink below, so a file that was there before is
    // never deleted.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    Sha256Stream hash;
    bool written = true;
    S3Response got = S3GetObjectTo(target, key, versionId, [&](const uint8_t* data, size_t size) {
        hash.add(data, size);
        // write may take only part of a chunk, so the loop goes on from done until all of it is
        // out. An interrupted call is retried; any other error, or a write of 0 bytes, clears
        // written and ends the loop.
        for (size_t done = 0; written && done < size;) {
            const ssize_t n = ::write(fd, data + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            written = n > 0;
            done += n > 0 ? size_t(n) : 0;
        }
        return written;
    });
    // fsync is reached only when the download and every write succeeded, and its result counts
    // too: success is not reported for data the system failed to put on disk.
    const bool ok = got.ok() && written && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        *notStored = got.status == 404;
        *error = !written ? "cannot write " + path + ": " + std::strerror(errno)
                          : "reading " + key + (versionId.empty() ? "" : " version " + versionId) +
                                ": " + got.describe();
        ::unlink(path.c_str());
        return false;
    }
    *sha256 = hash.hex();
    return true;
}

// Works from the bucket alone: list all versions, pick and read the manifest, check its lines,
// then compare them with the stored objects. Failures are returned as findings, so a caller needs
// only ok() to tell whether everything held.
VerifyReport VerifyBucket(const S3Target& target, const S3Location& location,
                          const VerifyOptions& options) {
    VerifyReport report;
    Bucket b{target, location, {}, report};
    std::string error;
    if (!ListFolder(target, location, &b.keys, &error)) {
        b.finding("unreadable bucket: " + error);
        return report;
    }
    const S3Version* newest = ManifestVersion(b.keys, location, &error);
    std::string bytes;
    // Without a readable manifest there is nothing to hold the objects against, so the report ends
    // with this one finding.
    if (!newest || !GetManifest(target, location, *newest, &bytes, &error)) {
        b.finding(error);
        return report;
    }
    // newest was found under this same key, so the lookup adds no entry, and newest is an element
    // of this vector, as checkManifestHistory requires.
    const Versions& manifestVersions = b.keys[location.prefix + kManifestName];
    if (manifestVersions.front().deleteMarker)
        b.finding("deleted manifest: a delete marker (stored " +
                  manifestVersions.front().lastModified + ") hides " + kManifestName +
                  "; its newest stored " + Described(*newest) + " is checked");
    const ManifestText text = SplitManifest(bytes);
    // Must run before checkManifestHistory, which quotes the line count this puts into the report.
    const ManifestCheck check = CheckManifestText(text, options, &report);
    checkManifestHistory(b, manifestVersions, *newest, bytes);

    const std::map<std::string, ArchivedObject> archived = ArchivedObjects(check);
    // Holds pointers into check.files, which stays unchanged until the function returns.
    std::map<std::string, const ListedFile*> listed;
    for (const ListedFile& f : check.files)
        listed[f.name] = &f;
    for (const auto& [name, a] : archived) {
        const auto f = listed.find(name);
        // An archived name that no line lists is passed as null: its object is still checked and
        // hashed but not decoded, and checkClosedFiles reports it as unlisted.
        checkArchived(b, a, f == listed.end() ? nullptr : f->second, options.deep);
    }
    checkClosedFiles(b, check, archived);
    checkExtraKeys(b, archived);
    return report;
}

}  // namespace lx
