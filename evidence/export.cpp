// Exporting an evidence bundle: the files of a time range copied with their manifest and key.
#include "evidence/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include "media/folder.h"
#include "platform/fd_io.h"
#include "evidence/manifest.h"
#include "evidence/verify.h"

namespace lx {

namespace {

// Writes data to a new file (never an existing one), durably.
bool writeNewFile(const std::string& path, const std::string& data, std::string* error) {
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
    bool ok = fsync(fd) == 0;
    ::close(fd);
    if (!ok)
        *error = "cannot write " + path;
    return ok;
}

// Copies a file byte for byte into a new file.
bool copyNewFile(const std::string& from, const std::string& to, std::string* error) {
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
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!WriteAll(out, buf.data(), size_t(n))) {
            ok = false;
            break;
        }
    }
    ok = ok && fsync(out) == 0;
    ::close(in);
    ::close(out);
    if (!ok)
        *error = "cannot copy " + from + " to " + to;
    return ok;
}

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
    "export.sig holds the same key's signature (sig=, hex) of every byte of export.txt: the\n"
    "range, the number of manifest lines and the last one's hash, and the files exported.\n"
    "\n"
    "A joined viewing copy, if there is one, is a copy made for viewing only: it is not one of\n"
    "the native files and no manifest line lists it.\n";

// A covering file: a signed file line whose frames fall in the range.
struct Pick {
    std::string name, sha;
    uint64_t size;
    size_t line;
    int64_t firstMs;
    int64_t frame100ns = 400'000, samples = -1;  // for the joined copy
    std::string kind = "recorded";  // "repaired", "adopted": no times or counts of its own
};

// The covering files, in line order; lastLine is the last line that lists one. A file
// repaired or adopted at a start has no times of its own: it covers from the time its name
// gives for as long as the longest recorded file, so that none in the range is left out.
std::vector<Pick> pickFiles(const ManifestText& text, std::vector<uint8_t> key,
                            const ExportRequest& req, size_t* lastLine) {
    std::vector<Pick> picks;
    int64_t longestMs = 0;
    std::vector<std::pair<ManifestLine, size_t>> later;  // repaired and adopted files
    std::map<std::string, size_t> archivedAt;            // name: its last signed archived line
    for (size_t i = 0; i < text.lines.size(); ++i) {
        ManifestLine l;
        if (!ParseLine(text.lines[i], &l))
            continue;
        const std::string ev = l.get("ev");
        if (ev == "key")
            FromHex(l.get("key"), &key);
        const bool repaired = ev == "repair" && l.get("repaired") == "yes";
        const bool archived = ev == "archived" && req.fetch;
        if ((ev != "file" && !repaired && ev != "adopt" && !archived) ||
            !VerifyText(key, SignedPart(text.lines[i]), l.get("sig")))
            continue;
        if (archived) {
            archivedAt[l.get("name")] = i;
            continue;
        }
        if (!MatchesRecordingPattern(l.get("name")) || l.get("name").find('/') != std::string::npos)
            continue;  // never a path: only a recording of this folder is copied
        for (Pick& p : picks) {
            if (p.name == l.get("name"))
                p.name.clear();  // listed again later (repaired, a number reused): the later counts
        }
        int64_t firstMs, endMs;
        if (ev == "file") {
            firstMs = ParseUtcMs(l.get("first_utc"));
            endMs = ParseUtcMs(l.get("last_utc")) + l.getInt("frame_100ns", 400000) / 10000;
            longestMs = std::max(longestMs, endMs - firstMs);
        } else {
            firstMs = int64_t(RecordingOpenTime(l.get("name"))) * 1000;
            endMs = -1;  // known once the longest file is
        }
        Pick pick{l.get("name"), l.get("sha256"), uint64_t(l.getInt("size", 0)), i, firstMs};
        pick.kind = ev == "file" ? "recorded" : repaired ? "repaired" : "adopted";
        if (ev == "file") {
            pick.frame100ns = l.getInt("frame_100ns", 400000);
            pick.samples = l.getInt("samples", -1);
        }
        picks.push_back(pick);
        if (ev != "file")
            later.push_back({l, picks.size() - 1});
        else if (endMs <= req.fromMs || firstMs > req.toMs)
            picks.back().name.clear();
    }
    for (const auto& [l, index] : later) {
        Pick& p = picks[index];
        if (!p.name.empty() &&
            (p.firstMs < 0 || p.firstMs + std::max<int64_t>(longestMs, 1000) <= req.fromMs ||
             p.firstMs > req.toMs))
            p.name.clear();
    }
    std::erase_if(picks, [](const Pick& p) { return p.name.empty(); });
    for (const Pick& p : picks) {
        *lastLine = std::max(*lastLine, p.line);
        const auto a = archivedAt.find(p.name);
        if (a != archivedAt.end() && a->second > p.line)
            *lastLine = std::max(*lastLine, a->second);
    }
    return picks;
}

// The joined copy must be a new file that is not named as a recording, and the output folder
// new or empty.
bool checkOutputs(const ExportRequest& req, const std::string& out, std::string* error) {
    std::error_code ec;
    struct stat st;
    if (!req.joinPath.empty() &&
        (lstat(req.joinPath.c_str(), &st) == 0 ||
         MatchesRecordingPattern(std::filesystem::path(req.joinPath).filename().string()))) {
        *error = "the joined copy " + req.joinPath +
                 " must be a new file whose name is not a recording's";
        return false;
    }
    // Its parents made 0755 whatever the umask; the folder itself is made only when the bundle
    // is complete. One that is there must be an empty folder of ours, not a link (looked at
    // without the trailing slash, which would follow one).
    std::string bare = out;
    while (bare.size() > 1 && bare.back() == '/')
        bare.pop_back();
    for (size_t pos = 1; pos < bare.size(); ++pos) {
        if (bare[pos] == '/' && ::mkdir(bare.substr(0, pos).c_str(), 0755) == 0)
            (void)::chmod(bare.substr(0, pos).c_str(), 0755);
    }
    if (lstat(bare.c_str(), &st) == 0 &&
        (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || !std::filesystem::is_empty(bare, ec))) {
        *error = "the output folder " + out + " must be new or an empty folder of this user's";
        return false;
    }
    return true;
}

// The bundle is built in a new folder beside the output folder and renamed to it when it is
// complete, so that an export that fails leaves nothing behind.
std::string makeWorkFolder(const std::string& out, std::string* error) {
    std::string o = out;
    while (o.size() > 1 && o.back() == '/')
        o.pop_back();
    const size_t slash = o.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : o.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? o : o.substr(slash + 1);
    std::error_code ec;
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
    std::string pattern = parent + "." + name + ".part-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        *error = "cannot create the output folder " + out + ": " + std::strerror(errno);
        return {};
    }
    ::chmod(buf.data(), 0755);
    return std::string(buf.data()) + "/";
}

// Each covering file copied, and the copy checked against its line. One that is missing or
// differs from its line is left out and named in result->leftOut, and the others go on; a copy
// that cannot be written (a full disk) fails the export: false, with result->error.
bool copyPicks(const ExportRequest& req, const std::string& folder, const std::string& out,
               std::vector<Pick>* picks, ExportResult* result) {
    std::error_code ec;
    std::vector<Pick> copied;
    for (const Pick& p : *picks) {
        std::string why;
        uint64_t size = 0;
        if (req.fetch) {
            const ExportRequest::Fetched got = req.fetch(p.name, out + p.name, &why);
            if (got == ExportRequest::Fetched::Failed) {
                result->error = why;
                return false;
            }
            if (got == ExportRequest::Fetched::Missing) {
                result->leftOut.push_back(p.name + ": " + why);
                continue;
            }
        } else if (::access((folder + p.name).c_str(), R_OK) != 0) {
            result->leftOut.push_back(p.name + ": " + std::strerror(errno));
            continue;
        }
        if (!req.fetch && !copyNewFile(folder + p.name, out + p.name, &why)) {
            result->error = why;
            return false;
        }
        if (Sha256File(out + p.name, &size) != p.sha || size != p.size) {
            result->leftOut.push_back(p.name +
                                      ": differs from its manifest line, not exported as evidence");
            std::filesystem::remove(out + p.name, ec);
            continue;
        }
        result->files.push_back(p.name);
        copied.push_back(p);
    }
    *picks = std::move(copied);
    return true;
}

// export.txt: the range, where it came from, how much of the manifest and which files.
std::string exportInfo(const ExportRequest& req, const std::string& folder,
                       const ManifestText& text, size_t lastLine, const std::vector<Pick>& picks) {
    std::string info = "from_utc=" + FormatUtc(req.fromMs) + "\nto_utc=" + FormatUtc(req.toMs) +
                       "\nfrom_local=" + FormatLocal(req.fromMs) +
                       "\nto_local=" + FormatLocal(req.toMs) +
                       "\nsource=" + (req.source.empty() ? folder : req.source) +
                       "\nmanifest_lines=" + std::to_string(lastLine + 1) +
                       "\nmanifest_head_sha256=" + Sha256Hex(text.lines[lastLine]) + "\n";
    for (const Pick& p : picks)
        info += "file=" + p.name + " sha256=" + p.sha +
                (p.kind == "recorded" ? "" : " kind=" + p.kind) + "\n";
    return info;
}

// The joined viewing copy of the exported files, labelled as not evidence.
bool joinPicks(const ExportRequest& req, const std::string& out, const std::string& work,
               const std::vector<Pick>& picks, std::string* error) {
    std::vector<JoinInput> inputs;
    for (const Pick& p : picks)
        inputs.push_back({work + p.name, p.firstMs, p.frame100ns, p.samples});
    const std::string label = "VIEWING COPY, NOT EVIDENCE: " + FormatUtc(req.fromMs) + " to " +
                              FormatUtc(req.toMs) + " joined from " + std::to_string(picks.size()) +
                              " native recordings; the evidence is the bundle " + out;
    return JoinRange(inputs, req.fromMs, req.toMs, req.joinPath, label, error);
}

}  // namespace

int64_t ParseTimeArgument(const std::string& text) {
    std::string t = text;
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
    tm.tm_isdst = -1;
    std::time_t local = mktime(&tm);
    if (local == -1)
        return -1;
    return int64_t(local) * 1000 + asUtc % 1000;
}

ExportResult ExportRange(const ExportRequest& req) {
    ExportResult result;
    const std::string folder = NormaliseFolder(req.folder.empty() ? std::string("./") : req.folder);
    const std::string out = NormaliseFolder(req.outDir);
    if (req.outDir.empty() || req.toMs < req.fromMs) {
        result.error = "need an output folder and a range whose end is not before its start";
        return result;
    }
    ManifestText text =
        req.fetch ? SplitManifest(req.manifest) : ReadManifest(folder + kManifestName);
    if (!text.exists || text.lines.empty()) {
        result.error = "no manifest in " + (req.source.empty() ? folder : req.source);
        return result;
    }
    ManifestLine first;
    std::vector<uint8_t> key;
    if (!ParseLine(text.lines[0], &first) || first.get("ev") != "manifest" ||
        !FromHex(first.get("key"), &key)) {
        result.error = "the manifest's first line is not its own";
        return result;
    }
    size_t lastLine = 0;
    std::vector<Pick> picks = pickFiles(text, key, req, &lastLine);
    if (picks.empty()) {
        result.error = "no recording in the manifest covers the range";
        return result;
    }
    // The record of the export is signed with the recorder's own key, the one that signs the
    // manifest up to its last exported line; without it the bundle is not evidence.
    std::vector<uint8_t> inForce = key;
    for (size_t i = 1; i <= lastLine; ++i) {
        ManifestLine l;
        if (ParseLine(text.lines[i], &l) && l.get("ev") == "key")
            FromHex(l.get("key"), &inForce);
    }
    const SigningKey signer = LoadKey(DefaultKeyPath());
    if (!signer.valid() || signer.publicKey != inForce) {
        result.error =
            "cannot sign the export record: " +
            (signer.valid() ? std::string("this user's key is not the recorder's") : signer.error) +
            " (run lumarectix-export as the recorder's user)";
        return result;
    }
    if (!checkOutputs(req, out, &result.error))
        return result;
    const std::string work = makeWorkFolder(out, &result.error);
    if (work.empty())
        return result;
    // Whatever fails from here on: the work folder goes, and the joined copy with it.
    bool joined = false;
    auto failed = [&]() -> ExportResult {
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
        if (joined)
            ::unlink(req.joinPath.c_str());
        result.files.clear();
        return result;
    };
    if (!copyPicks(req, folder, work, &picks, &result))
        return failed();
    if (picks.empty()) {
        result.error = "no file of the range could be exported";
        for (const std::string& l : result.leftOut)
            result.error += "\n  left out " + l;
        return failed();
    }
    std::string manifest;
    for (size_t i = 0; i <= lastLine; ++i)
        manifest += text.lines[i] + "\n";
    std::string info = exportInfo(req, folder, text, lastLine, picks);
    if (!req.joinPath.empty()) {
        if (!joinPicks(req, out, work, picks, &result.error))
            return failed();
        joined = true;
        info += "viewing_copy=" + req.joinPath + " (joined and cut, not evidence)\n";
    }
    std::string pub =
        "public key: " + first.get("key") + "\nfingerprint: " + first.get("fpr") + "\n";
    const std::string signature = "sig=" + SignText(signer, info) + "\n";
    if (!writeNewFile(work + kManifestName, manifest, &result.error) ||
        !writeNewFile(work + kExportInfoName, info, &result.error) ||
        !writeNewFile(work + kExportSignatureName, signature, &result.error) ||
        !writeNewFile(work + "key.pub", pub, &result.error) ||
        !writeNewFile(work + "README.txt", kReadme, &result.error))
        return failed();
    // Into place: over the output folder only while it is still new or empty.
    std::string target = out;
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    if (!checkOutputs(ExportRequest{}, out, &result.error))
        return failed();
    if (::rename(work.c_str(), target.c_str()) != 0) {
        result.error = "cannot create the output folder " + out + ": " + std::strerror(errno);
        return failed();
    }
    if (!result.leftOut.empty()) {
        result.error =
            "the bundle lacks " + std::to_string(result.leftOut.size()) + " files of the range:";
        for (const std::string& l : result.leftOut)
            result.error += "\n  left out " + l;
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace lx
