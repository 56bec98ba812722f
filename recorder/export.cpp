// Exporting an evidence bundle: the files of a time range copied with their manifest and key.
#include "recorder/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "media/folder.h"
#include "platform/fd_io.h"
#include "recorder/manifest.h"
#include "recorder/verify.h"

namespace lx {

namespace {

// Writes data to a new file (never an existing one), durably.
bool writeNewFile(const std::string& path, const std::string& data, std::string* error) {
    // O_EXCL makes the open fail when the name is already taken, even by a dangling link, so
    // nothing that exists is truncated or written through.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!WriteAll(fd, data.data(), data.size())) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    // A write can succeed while the data is still in the page cache. Without the fsync, success
    // could be reported for a file that a power cut then loses.
    bool ok = fsync(fd) == 0;
    ::close(fd);
    if (!ok)
        *error = "cannot write " + path;
    return ok;
}

// Copies a file byte for byte into a new file.
bool copyNewFile(const std::string& from, const std::string& to, std::string* error) {
    // O_NOFOLLOW makes the open fail if the recording's name is a symbolic link, so what gets
    // copied is a file that lies in the folder itself.
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        *error = "cannot open " + from + ": " + std::strerror(errno);
        return false;
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        *error = "cannot create " + to + ": " + std::strerror(errno);
        ::close(in);
        return false;
    }
    std::vector<char> buf(1 << 20);
    bool ok = true;
    for (;;) {
        ssize_t n = ReadSome(in, buf.data(), buf.size());
        // Zero is the end of the file and leaves ok true; a negative count is a read error and
        // turns the whole copy into a failure.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!WriteAll(out, buf.data(), size_t(n))) {
            ok = false;
            break;
        }
    }
    // The fsync is skipped once a read or write has failed, but both descriptors are closed on
    // either path. A partly written copy stays on disk under its name.
    ok = ok && fsync(out) == 0;
    ::close(in);
    ::close(out);
    if (!ok)
        *error = "cannot copy " + from + " to " + to;
    return ok;
}

// Written out as README.txt by ExportRange. The file names and manifest fields it explains are
// repeated here by hand, so a change to the bundle's layout or to the line format has to be made
// here too.
const char kReadme[] =
    "EVIDENCE BUNDLE\n"
    "\n"
    "The .wmv files here are bit-for-bit copies of the native recordings (the masters) that\n"
    "cover the range given in export.txt. manifest.txt is the recording folder's manifest from\n"
    "its first line up to the last line that lists one of these files; key.pub is the public\n"
    "key of the recorder that signed it.\n"
    "\n"
    "To check the bundle with the recorder's verifier:\n"
    "\n"
    "    lumarectix-verify THIS-FOLDER            (add --deep to decode every file)\n"
    "    lumarectix-verify --key THIS-FOLDER      (the key's fingerprint, to compare with the\n"
    "                                              recorder's own: lumarectix-verify --key)\n"
    "\n"
    "To check it by hand: every line of manifest.txt is \"LXM1\" and key=value fields. A\n"
    "line's sig= field is an Ed25519 signature (hex) of every byte of the line before \" sig=\",\n"
    "made with the key of line 1 (key=, hex); its prev= field is the SHA-256 (hex) of the whole\n"
    "line before it (line 1: 64 zeros); seq= counts lines from 0. Each file's line (ev=file)\n"
    "gives its size= and sha256=, which sha256sum must reproduce, and the UTC and local times\n"
    "of its first and last frame.\n"
    "\n"
    "What this shows: each file is unchanged since the recorder closed it and hashed it, and\n"
    "it was listed, in this order, by the recorder holding the key. It does not show what the\n"
    "camera saw, that the recorder's clock was right (see clock= on each line), or that nothing\n"
    "was recorded outside the files listed here.\n"
    "\n"
    "A joined viewing copy, if there is one, is a copy made for viewing only: it is not one of\n"
    "the native files and no manifest line lists it.\n";

// A covering file: a signed file line whose frames fall in the range.
struct Pick {
    std::string name, sha;
    uint64_t size;
    size_t line;
    // Start of the first frame in UTC milliseconds, from the line's first_utc; joinPicks uses it
    // to place the file on the joined copy's time line.
    int64_t firstMs;
};

// The covering files, in line order; lastLine is the last line that lists one.
std::vector<Pick> pickFiles(const ManifestText& text, std::vector<uint8_t> key,
                            const ExportRequest& req, size_t* lastLine) {
    std::vector<Pick> picks;
    for (size_t i = 0; i < text.lines.size(); ++i) {
        ManifestLine l;
        if (!ParseLine(text.lines[i], &l))
            continue;
        if (l.get("ev") == "key")
            FromHex(l.get("key"), &key);
        // A file line whose signature does not verify is passed over without an error. If no other
        // line covers the range, ExportRange ends with "no recording in the manifest covers the
        // range".
        if (l.get("ev") != "file" || !VerifyText(key, SignedPart(text.lines[i]), l.get("sig")))
            continue;
        if (!MatchesRecordingPattern(l.get("name")) || l.get("name").find('/') != std::string::npos)
            continue;  // never a path: only a recording of this folder is copied
        int64_t firstMs = ParseUtcMs(l.get("first_utc"));
        // last_utc is the start of the last frame, so one frame's length is added to get the end.
        // frame_100ns counts units of 100 ns: the default 400000 / 10000 gives 40 ms, so a last
        // frame at 12:00:00.000 ends at 12:00:00.040.
        int64_t endMs = ParseUtcMs(l.get("last_utc")) + l.getInt("frame_100ns", 400000) / 10000;
        // The file's end is exclusive and the range's end inclusive: a file ending exactly at
        // fromMs is left out, one starting exactly at toMs is taken.
        if (endMs <= req.fromMs || firstMs > req.toMs)
            continue;
        for (Pick& p : picks) {
            if (p.name == l.get("name"))
                p.name.clear();  // listed again later (a number reused): the later line counts
        }
        picks.push_back(
            {l.get("name"), l.get("sha256"), uint64_t(l.getInt("size", 0)), i, firstMs});
        *lastLine = i;
    }
    std::erase_if(picks, [](const Pick& p) { return p.name.empty(); });
    return picks;
}

// The joined copy must be a new file that is not named as a recording, and the output folder
// new or empty.
bool checkOutputs(const ExportRequest& req, const std::string& out, std::string* error) {
    std::error_code ec;
    struct stat st;
    // lstat does not follow links, so a dangling link also counts as an existing file. This test
    // comes before the folder is created, so a refused join path leaves nothing behind.
    if (!req.joinPath.empty() &&
        (lstat(req.joinPath.c_str(), &st) == 0 ||
         MatchesRecordingPattern(std::filesystem::path(req.joinPath).filename().string()))) {
        *error = "the joined copy " + req.joinPath +
                 " must be a new file whose name is not a recording's";
        return false;
    }
    // The error code is not looked at here; a failed creation shows up in the is_directory test
    // that follows. Since the folder must be empty, a second attempt after a partial export needs
    // a new or cleared folder.
    std::filesystem::create_directories(out, ec);
    if (!std::filesystem::is_directory(out) || !std::filesystem::is_empty(out, ec)) {
        *error = "the output folder " + out + " must be new or empty";
        return false;
    }
    return true;
}

// Each covering file copied, and the copy checked against its line.
bool copyPicks(const std::string& folder, const std::string& out, const std::vector<Pick>& picks,
               ExportResult* result) {
    std::error_code ec;
    for (const Pick& p : picks) {
        if (!copyNewFile(folder + p.name, out + p.name, &result->error))
            return false;
        uint64_t size = 0;
        // The hash is taken from the finished copy, not the source, so one comparison catches both
        // a recording changed since its line was written and a fault in copying.
        if (Sha256File(out + p.name, &size) != p.sha || size != p.size) {
            result->error =
                p.name + " differs from its manifest line: it is not exported as evidence";
            // Just the file that differs is removed; copies made before it matched their lines and
            // stay in the output folder.
            std::filesystem::remove(out + p.name, ec);
            return false;
        }
        result->files.push_back(p.name);
    }
    return true;
}

// export.txt: the range, where it came from, how much of the manifest and which files.
std::string exportInfo(const ExportRequest& req, const std::string& folder,
                       const ManifestText& text, size_t lastLine, const std::vector<Pick>& picks) {
    // lastLine counts from 0, so a last line of 41 gives manifest_lines=42. The head hash is that
    // of the last exported line, the value which prev= carries in the line after it, so the
    // bundle's end can be found again in the full manifest.
    std::string info = "from_utc=" + FormatUtc(req.fromMs) + "\nto_utc=" + FormatUtc(req.toMs) +
                       "\nfrom_local=" + FormatLocal(req.fromMs) +
                       "\nto_local=" + FormatLocal(req.toMs) + "\nsource=" + folder +
                       "\nmanifest_lines=" + std::to_string(lastLine + 1) +
                       "\nmanifest_head_sha256=" + Sha256Hex(text.lines[lastLine]) + "\n";
    for (const Pick& p : picks)
        info += "file=" + p.name + " sha256=" + p.sha + "\n";
    return info;
}

// The joined viewing copy of the exported files, labelled as not evidence.
bool joinPicks(const ExportRequest& req, const std::string& out, const std::vector<Pick>& picks,
               std::string* error) {
    // The join reads the copies in the output folder, which copyPicks has already checked against
    // their lines. JoinRange takes the inputs in the order given and ends each file's sound where
    // the next one starts.
    std::vector<JoinInput> inputs;
    for (const Pick& p : picks)
        inputs.push_back({out + p.name, p.firstMs});
    const std::string label = "VIEWING COPY, NOT EVIDENCE: " + FormatUtc(req.fromMs) + " to " +
                              FormatUtc(req.toMs) + " joined from " + std::to_string(picks.size()) +
                              " native recordings; the evidence is the bundle " + out;
    return JoinRange(inputs, req.fromMs, req.toMs, req.joinPath, label, error);
}

}  // namespace

// Returns UTC milliseconds, or -1 when the text is not a time. Text that parses as it stands is
// used directly; otherwise it is parsed as if it were UTC, and the resulting calendar fields are
// read again as local time.
int64_t ParseTimeArgument(const std::string& text) {
    std::string t = text;
    // Index 10 is the place just after a YYYY-MM-DD date, so "2024-05-01 12:00:00" becomes
    // "2024-05-01T12:00:00".
    if (t.size() >= 11 && t[10] == ' ')
        t[10] = 'T';
    int64_t utc = ParseUtcMs(t);
    if (utc >= 0)
        return utc;
    // No zone: local time.
    int64_t asUtc = ParseUtcMs(t + "Z");
    if (asUtc < 0)
        return -1;
    std::time_t secs = std::time_t(asUtc / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // gmtime_r sets this to 0, which would have mktime read a summer time as standard time. With
    // -1, mktime works out from the zone's rules whether daylight saving applies.
    tm.tm_isdst = -1;
    std::time_t local = mktime(&tm);
    if (local == -1)
        return -1;
    // mktime works in whole seconds, so the milliseconds are put back here. With local time two
    // hours ahead of UTC, 12:00:00.250 comes out as 10:00:00.250 UTC.
    return int64_t(local) * 1000 + asUtc % 1000;
}

// The steps run from checks to writes: the manifest is read and files picked before the output
// folder is touched, and the text files are written after every copy has matched its line. ok
// stays false on each early return, with error set, while files may already list copies that were
// made.
ExportResult ExportRange(const ExportRequest& req) {
    ExportResult result;
    const std::string folder = NormaliseFolder(req.folder.empty() ? std::string("./") : req.folder);
    const std::string out = NormaliseFolder(req.outDir);
    // Equal ends are allowed: such a range is a single moment, and picks the files whose frames
    // include it.
    if (req.outDir.empty() || req.toMs < req.fromMs) {
        result.error = "need an output folder and a range whose end is not before its start";
        return result;
    }
    ManifestText text = ReadManifest(folder + kManifestName);
    if (!text.exists || text.lines.empty()) {
        result.error = "no manifest in " + folder;
        return result;
    }
    ManifestLine first;
    std::vector<uint8_t> key;
    // The first line supplies the key that signatures are checked with, so without a readable one
    // no file line could be accepted.
    if (!ParseLine(text.lines[0], &first) || first.get("ev") != "manifest" ||
        !FromHex(first.get("key"), &key)) {
        result.error = "the manifest's first line is not its own";
        return result;
    }
    size_t lastLine = 0;
    const std::vector<Pick> picks = pickFiles(text, key, req, &lastLine);
    if (picks.empty()) {
        result.error = "no recording in the manifest covers the range";
        return result;
    }
    if (!checkOutputs(req, out, &result.error))
        return result;
    if (!copyPicks(folder, out, picks, &result))
        return result;
    std::string manifest;
    // Every line from 0 to lastLine goes in, also those about files that are not exported. Leaving
    // one out would break the prev= chain and the seq= count that a verifier follows.
    for (size_t i = 0; i <= lastLine; ++i)
        manifest += text.lines[i] + "\n";
    std::string info = exportInfo(req, folder, text, lastLine, picks);
    // The join comes before export.txt is written, because its viewing_copy line is added to info
    // after the join has succeeded.
    if (!req.joinPath.empty()) {
        if (!joinPicks(req, out, picks, &result.error))
            return result;
        info += "viewing_copy=" + req.joinPath + " (joined and cut, not evidence)\n";
    }
    std::string pub =
        "public key: " + first.get("key") + "\nfingerprint: " + first.get("fpr") + "\n";
    if (!writeNewFile(out + kManifestName, manifest, &result.error) ||
        !writeNewFile(out + kExportInfoName, info, &result.error) ||
        !writeNewFile(out + "key.pub", pub, &result.error) ||
        !writeNewFile(out + "README.txt", kReadme, &result.error))
        return result;
    result.ok = true;
    return result;
}

}  // namespace lx
