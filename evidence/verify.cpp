// Verifying a folder against its manifest: signatures, chain, sizes, hashes, numbering, time line.
#include "evidence/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <sstream>

#include "media/folder.h"
#include "evidence/manifest.h"

namespace lx {

namespace {

// Decoded sound runs past the captured samples by the encoder's padding and flush (up to two
// codec frames of 2048 samples, and a little); a larger difference is not the file listed.
constexpr int64_t kDecodedAudioSlack = 3 * 2048;
// Between two files of one recording the time line continues within this much.
constexpr int64_t kTimeLineSlackMs = 1000;

struct Listed {
    std::string name;
    int line = 0;  // 1-based line number that lists it last
    uint64_t size = 0;
    std::string sha;
    int64_t frames = -1, samples = -1;
    bool expired = false;
    bool removed = false;
};

std::string seconds(int64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", double(ms) / 1000.0);
    return buf;
}

// The range an exported bundle covers (from export.txt), or none. The record counts only when
// export.sig holds the signature of export.txt's bytes by key (the manifest's key in force at
// its last line) and the manifest ends where the record says; otherwise it is a finding and
// the folder is checked as a recording folder, every listed file required.
bool readExportRange(const std::string& folder, const ManifestText& text,
                     const std::vector<uint8_t>& key, int64_t* fromMs, int64_t* toMs,
                     VerifyReport& report) {
    std::ifstream in(folder + kExportInfoName, std::ios::binary);
    if (!in)
        return false;
    const std::string info((std::istreambuf_iterator<char>(in)), {});
    std::ifstream sigIn(folder + kExportSignatureName);
    std::string sig;
    std::getline(sigIn, sig);
    sig = sig.rfind("sig=", 0) == 0 ? sig.substr(4) : std::string();
    if (!VerifyText(key, info, sig)) {
        report.findings.push_back(std::string("unsigned export record: ") + kExportInfoName +
                                  " is not signed by the manifest's key; the folder is checked "
                                  "as a recording folder");
        return false;
    }
    std::istringstream lines(info);
    std::string line, head;
    int64_t count = -1;
    *fromMs = *toMs = -1;
    while (std::getline(lines, line)) {
        if (line.rfind("from_utc=", 0) == 0)
            *fromMs = ParseUtcMs(line.substr(9));
        if (line.rfind("to_utc=", 0) == 0)
            *toMs = ParseUtcMs(line.substr(7));
        if (line.rfind("manifest_lines=", 0) == 0)
            count = std::atoll(line.c_str() + 15);
        if (line.rfind("manifest_head_sha256=", 0) == 0)
            head = line.substr(21);
    }
    if (count != int64_t(text.lines.size()) || text.lines.empty() ||
        Sha256Hex(text.lines.back()) != head) {
        report.findings.push_back("edited export record: the manifest does not end where " +
                                  std::string(kExportInfoName) + " says (" + std::to_string(count) +
                                  " lines)");
        return false;
    }
    if (*fromMs < 0 || *toMs < 0)
        return false;
    report.notes.push_back("checked as an exported bundle of " + FormatUtc(*fromMs) + " to " +
                           FormatUtc(*toMs) + " (" + kExportInfoName + " signed by the key)");
    return true;
}

// The walk over the manifest's lines in order: each line parsed, the key in force, the seq
// expected next, and which lines' claims about files count.
struct LineWalk {
    std::vector<ManifestLine> parsed;
    // Lines whose claims about files count: signed by the key, or unsigned (each already a
    // finding, but its files are then still compared rather than reported as unlisted too).
    std::vector<bool> good;
    std::vector<bool> sigOk;
    std::map<int64_t, int> seqCount;    // how many lines carry each seq
    std::vector<int64_t> distinctSeqs;  // every seq some line carries, sorted
    std::vector<char> sigValid;         // each line's signature, checked ahead in parallel
    std::vector<uint8_t> key;
    int64_t expected = 0;
    bool prevSigOk = true;
};

// The first line names the key; a key line hands over to the next one.
void takeKey(const ManifestText& text, size_t i, LineWalk& w, VerifyReport& report) {
    auto finding = [&](const std::string& t) { report.findings.push_back(t); };
    const int n = int(i) + 1;
    const ManifestLine& l = w.parsed[i];
    const std::string ev = l.get("ev");
    if (i == 0) {
        if (ev != "manifest") {
            finding("deleted line: the manifest does not begin with its first line");
        }
        FromHex(l.get("key"), &w.key);
        report.publicKeyHex = l.get("key");
        // Worked out from the key itself: the line's own fpr= is only what its signer claims.
        report.fingerprint = w.key.size() == 32 ? KeyFingerprint(w.key) : l.get("fpr");
        report.machine = l.get("machine");
        report.host = l.get("host");
    } else if (ev == "key") {
        std::vector<uint8_t> next;
        FromHex(l.get("key"), &next);
        if (w.sigValid[i])
            finding("key changed at line " + std::to_string(n) + ": from there on lines are " +
                    "signed by " + l.get("fpr") + ", which the first key does not vouch for");
        w.key = next;
    }
}

// True when line i carries a signature that the key in force vouches for.
bool checkSignature(const ManifestText& text, size_t i, const LineWalk& w, VerifyReport& report) {
    auto finding = [&](const std::string& t) { report.findings.push_back(t); };
    const int n = int(i) + 1;
    const ManifestLine& l = w.parsed[i];
    const int64_t seq = l.getInt("seq");
    const std::string sig = l.get("sig");
    bool signedOk = false;
    if (sig == "-" || sig.empty()) {
        finding("unsigned line " + std::to_string(n) + " (seq " + std::to_string(seq) +
                "): " + l.get("nosig", "no signature"));
    } else if (!w.sigValid[i]) {
        finding("edited line " + std::to_string(n) + " (seq " + std::to_string(seq) +
                "): its signature does not match");
    } else {
        signedOk = true;
    }
    return signedOk;
}

// A signed line out of sequence: which lines went missing, came twice or moved.
void seqFinding(int n, int64_t seq, const LineWalk& w, VerifyReport& report) {
    auto finding = [&](const std::string& t) { report.findings.push_back(t); };
    const int64_t expected = w.expected;
    if (seq > expected) {
        // Every seq from expected up to this one is carried by some line (later on): moved, not
        // deleted. Counted in the sorted list, not walked.
        const auto& d = w.distinctSeqs;
        const auto from = std::lower_bound(d.begin(), d.end(), expected);
        const auto to = std::lower_bound(d.begin(), d.end(), seq);
        const bool later = to - from == seq - expected;
        if (later)
            finding("reordered lines: line " + std::to_string(n) + " has seq " +
                    std::to_string(seq) + " where seq " + std::to_string(expected) + " belongs");
        else
            finding("deleted line: seq " + std::to_string(expected) +
                    (seq - 1 > expected ? ".." + std::to_string(seq - 1) : "") +
                    " missing before line " + std::to_string(n));
    } else if (w.seqCount.at(seq) > 1) {
        finding("inserted line " + std::to_string(n) + ": a second copy of seq " +
                std::to_string(seq));
    } else {
        finding("reordered lines: line " + std::to_string(n) + " has seq " + std::to_string(seq) +
                " after seq " + std::to_string(expected - 1));
    }
}

// One line's signature, sequence number and chain link.
void checkLine(const ManifestText& text, size_t i, LineWalk& w, VerifyReport& report) {
    auto finding = [&](const std::string& t) { report.findings.push_back(t); };
    const int n = int(i) + 1;
    ManifestLine& l = w.parsed[i];
    if (l.fields.empty()) {
        finding("edited line " + std::to_string(n) + ": not a manifest line");
        w.expected++;
        w.prevSigOk = false;
        return;
    }
    const int64_t seq = l.getInt("seq");
    takeKey(text, i, w, report);
    const std::string sig = l.get("sig");
    const bool signedOk = checkSignature(text, i, w, report);
    w.sigOk[i] = signedOk;
    const std::string wantPrev = i == 0 ? std::string(64, '0') : Sha256Hex(text.lines[i - 1]);
    const bool linkOk = l.get("prev") == wantPrev;
    bool seqOk = seq == w.expected;
    if (signedOk && !seqOk) {
        seqFinding(n, seq, w, report);
    } else if (signedOk && !linkOk && w.prevSigOk) {
        finding("inserted line before line " + std::to_string(n) +
                ": its link does not match the line before it");
    }
    w.good[i] = signedOk || sig == "-";
    w.prevSigOk = signedOk;
    w.expected = signedOk ? seq + 1 : w.expected + 1;
}

// Each line's signature by the key in force at it (line 0's, or the key line's own for a key
// line), checked on every core: the one costly step of a long manifest.
std::vector<char> checkSignatures(const ManifestText& text, const std::vector<ManifestLine>& parsed) {
    const size_t n = text.lines.size();
    std::vector<std::vector<uint8_t>> keys;  // the keys in force, by index
    std::vector<uint32_t> keyOf(n, 0);
    std::vector<uint8_t> key;
    keys.push_back({});
    for (size_t i = 0; i < n; ++i) {
        const std::string ev = parsed[i].get("ev");
        if ((i == 0 && !parsed[i].fields.empty()) || ev == "key") {
            FromHex(parsed[i].get("key"), &key);
            keys.push_back(key);
        }
        keyOf[i] = uint32_t(keys.size() - 1);
    }
    std::vector<char> valid(n, 0);
    const unsigned threads =
        std::max(1u, std::min(std::thread::hardware_concurrency(), unsigned(n / 1000 + 1)));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (size_t i = t; i < n; i += threads) {
                const std::string sig = parsed[i].get("sig");
                valid[i] = sig.size() == 128 &&
                           VerifyText(keys[keyOf[i]], SignedPart(text.lines[i]), sig);
            }
        });
    }
    for (std::thread& th : pool)
        th.join();
    return valid;
}

// ---- Lines: signature, sequence, chain ----
LineWalk checkLines(const ManifestText& text, VerifyReport& report) {
    LineWalk w;
    w.parsed.resize(text.lines.size());
    w.good.assign(text.lines.size(), false);
    w.sigOk.assign(text.lines.size(), false);
    for (size_t i = 0; i < text.lines.size(); ++i) {
        if (ParseLine(text.lines[i], &w.parsed[i]))
            w.seqCount[w.parsed[i].getInt("seq")]++;
    }
    for (const auto& [seq, count] : w.seqCount)
        w.distinctSeqs.push_back(seq);
    w.sigValid = checkSignatures(text, w.parsed);
    for (size_t i = 0; i < text.lines.size(); ++i)
        checkLine(text, i, w, report);
    return w;
}

struct FileTimes {
    std::string name;
    int64_t num, firstMs, lastMs, frameMs;
    size_t line;
};

// The walk over the good lines: what each says about the files and the time line.
struct FileWalk {
    std::map<std::string, Listed> listed;
    std::vector<FileTimes> recording;  // files of the current recording, in line order
    size_t lastStepLine = 0;
    std::map<std::string, size_t> opened;  // name: the 1-based line that opened it
};

// A file line continues the recording's time line and numbering from the file before it.
void checkTimeLine(const FileWalk& fw, const FileTimes& t, size_t i, VerifyReport& report) {
    auto finding = [&](const std::string& text) { report.findings.push_back(text); };
    const std::vector<FileTimes>& recording = fw.recording;
    const std::string& name = t.name;
    const FileTimes& p = recording.back();
    // A step of the clock since the file before p opened excuses a jump.
    size_t since = recording.size() >= 2 ? recording[recording.size() - 2].line : 0;
    bool stepped = fw.lastStepLine > since && fw.lastStepLine < i;
    int64_t jump = t.firstMs - (p.lastMs + p.frameMs);
    if (!stepped && jump > kTimeLineSlackMs)
        finding("gap in time between " + p.name + " and " + name + ": " + seconds(jump));
    if (!stepped && jump < -kTimeLineSlackMs)
        finding("overlap in time between " + p.name + " and " + name + ": " + seconds(-jump));
    if (t.num != (p.num + 1) % 100000)
        finding("gap in numbering between " + p.name + " and " + name);
}

// A file, repair or adopt line: what it lists for the file it names.
void takeFileLine(const ManifestLine& l, size_t i, FileWalk& fw, VerifyReport& report) {
    const std::string ev = l.get("ev");
    const std::string name = l.get("name");
    Listed& f = fw.listed[name];
    // A repair or adoption of a file already listed must start from the content listed: the
    // recorder only ever repairs what it signed, so anything else was changed in between.
    const bool wasListed = !f.sha.empty() && !f.expired && !f.removed;
    if (ev != "file" && wasListed && l.get("old_sha256", l.get("sha256")) != f.sha)
        report.findings.push_back(
            "edited file " + name + ": " + (ev == "adopt" ? "adopted" : "repaired") + " at line " +
            std::to_string(i + 1) + " from content other than the one listed at line " +
            std::to_string(f.line));
    f.name = name;
    f.line = int(i) + 1;
    f.size = uint64_t(l.getInt("size", 0));
    f.sha = l.get("sha256");
    f.expired = f.removed = false;
    if (ev == "file") {
        f.frames = l.getInt("frames");
        f.samples = l.getInt("samples");
        FileTimes t{name,
                    l.getInt("num"),
                    ParseUtcMs(l.get("first_utc")),
                    ParseUtcMs(l.get("last_utc")),
                    l.getInt("frame_100ns", 400000) / 10000,
                    i};
        if (!fw.recording.empty())
            checkTimeLine(fw, t, i, report);
        fw.recording.push_back(t);
    } else {
        f.frames = f.samples = -1;  // repaired or adopted: no counts to compare
        if (ev == "adopt")
            report.notes.push_back("adopted " + name + " at line " + std::to_string(i + 1) +
                                   ": found unlisted, hashed from then on");
        else
            report.notes.push_back("repaired " + name + " at line " + std::to_string(i + 1));
    }
}

// ---- What the lines say about the files and the time line ----
std::map<std::string, Listed> listFiles(const ManifestText& text, const LineWalk& w,
                                        VerifyReport& report,
                                        std::map<std::string, size_t>* opened) {
    auto finding = [&](const std::string& t) { report.findings.push_back(t); };
    FileWalk fw;
    for (size_t i = 0; i < text.lines.size(); ++i) {
        if (!w.good[i])
            continue;
        const ManifestLine& l = w.parsed[i];
        const std::string ev = l.get("ev");
        const std::string name = l.get("name");
        if (ev == "start") {
            fw.recording.clear();
        } else if (ev == "clockstep") {
            fw.lastStepLine = i;
        } else if (!name.empty() &&
                   (!MatchesRecordingPattern(name) || name.find('/') != std::string::npos)) {
            // Only a recording of this folder is ever named; anything else is never opened.
            finding("edited line " + std::to_string(i + 1) + ": names " + name +
                    ", which is not a recording's name");
        } else if (ev == "file" || ev == "repair" || ev == "adopt") {
            takeFileLine(l, i, fw, report);
        } else if (ev == "expire" && !name.empty()) {
            fw.listed[name].name = name;
            fw.listed[name].expired = true;
        } else if (ev == "removed" && !name.empty()) {
            Listed& f = fw.listed[name];
            if (l.get("reason") == "no-recorded-data" && !f.sha.empty() && !f.expired &&
                !f.removed && l.get("old_sha256") != f.sha)
                finding("edited file " + name + ": removed at line " + std::to_string(i + 1) +
                        " as holding no recorded data, which is not the content listed at line " +
                        std::to_string(f.line));
            f.name = name;
            f.removed = true;
        } else if (ev == "mismatch" && !name.empty()) {
            finding("edited file " + name + ": the recorder found it changed (line " +
                    std::to_string(i + 1) + "): size " + l.get("size") + ", SHA-256 " +
                    l.get("sha256") + "; listed size " + l.get("listed_size") + ", SHA-256 " +
                    l.get("listed_sha256"));
        } else if (ev == "torn") {
            // A line cut short is lost: what it said cannot be known. (A killed process never
            // leaves one, its line being one write; a power cut or a hand on the file can.)
            finding("torn line: before line " + std::to_string(i + 1) + " the recorder found " +
                    l.get("bytes") + " bytes of a line cut short and took them out");
        } else if (ev == "open" && !name.empty()) {
            fw.opened[name] = i + 1;
        }
    }
    *opened = std::move(fw.opened);
    return std::move(fw.listed);
}

// What the folder holds against what the lines list.
struct FolderView {
    std::string folder;
    bool bundle = false;
    int64_t fromMs = -1, toMs = -1;
    std::map<std::string, std::string> nameBySha;
    std::map<std::string, std::pair<int64_t, int64_t>> times;
    std::set<std::string> present;
};

FolderView viewFolder(const std::string& folder, const ManifestText& text, const LineWalk& w,
                      const std::map<std::string, Listed>& listed, VerifyReport& report) {
    FolderView v;
    v.folder = folder;
    v.bundle = readExportRange(folder, text, w.key, &v.fromMs, &v.toMs, report);
    for (size_t i = 0; i < text.lines.size(); ++i) {
        if (w.good[i] && w.parsed[i].get("ev") == "file")
            v.times[w.parsed[i].get("name")] = {ParseUtcMs(w.parsed[i].get("first_utc")),
                                                ParseUtcMs(w.parsed[i].get("last_utc"))};
    }
    for (const auto& [name, f] : listed) {
        if (!f.sha.empty() && !f.expired && !f.removed)
            v.nameBySha[f.sha] = name;
    }
    for (const std::string& name : RecordingNames(folder))
        v.present.insert(name);
    return v;
}

// Deep: the file decodes to the frames and samples its line lists.
void checkDecoded(const std::string& path, const std::string& name, const Listed& f,
                  VerifyReport& report) {
    std::string finding = DecodedFinding(path, name, f.frames, f.samples);
    if (!finding.empty())
        report.findings.push_back(finding);
}

// One listed file: present (unless expired, removed or outside an export's range), of the size
// and SHA-256 listed.
void checkListed(const FolderView& v, const std::string& name, const Listed& f,
                 const VerifyOptions& options, VerifyReport& report) {
    auto finding = [&](const std::string& t) { report.findings.push_back(t); };
    const std::string& folder = v.folder;
    if (f.expired || f.removed) {
        if (v.present.count(name))
            report.notes.push_back(name + " is listed as " + (f.expired ? "expired" : "removed") +
                                   " but still present");
        return;
    }
    if (!v.present.count(name)) {
        bool outside = false;
        if (v.bundle) {
            auto t = v.times.find(name);
            outside = t == v.times.end() || t->second.second < v.fromMs || t->second.first > v.toMs;
        }
        if (!outside)
            finding("missing file " + name + ": listed at line " + std::to_string(f.line) +
                    ", not in the folder, and no line says it expired");
        return;
    }
    uint64_t size = 0;
    std::string sha = Sha256File(folder + name, &size);
    report.filesChecked++;
    if (sha == f.sha && size == f.size) {
        if (options.deep && f.frames >= 0)
            checkDecoded(folder + name, name, f, report);
        return;
    }
    auto other = v.nameBySha.find(sha);
    if (other != v.nameBySha.end() && other->second != name)
        finding("reordered files: " + name + " holds the content listed for " + other->second);
    else
        finding("edited file " + name + ": " +
                (size != f.size
                     ? "size " + std::to_string(size) + ", listed " + std::to_string(f.size)
                     : std::string("SHA-256 differs from the one listed")) +
                " at line " + std::to_string(f.line));
}

}  // namespace

std::string DecodedFinding(const std::string& path, const std::string& name, int64_t frames,
                           int64_t samples) {
    int64_t gotFrames = 0, gotSamples = 0;
    std::string error;
    if (!DecodeCounts(path, &gotFrames, &gotSamples, &error))
        return "deep " + name + ": " + error;
    if (gotFrames != frames)
        return "deep " + name + ": decodes to " + std::to_string(gotFrames) + " frames, listed " +
               std::to_string(frames);
    if (gotSamples < samples || gotSamples > samples + kDecodedAudioSlack)
        return "deep " + name + ": decodes to " + std::to_string(gotSamples) +
               " audio samples, listed " + std::to_string(samples);
    return {};
}

ManifestCheck CheckManifestText(const ManifestText& text, const VerifyOptions& options,
                                VerifyReport* report) {
    ManifestCheck check;
    report->lines = int(text.lines.size());
    if (!text.tornTail.empty())
        report->findings.push_back("torn line: the manifest ends in " +
                                   std::to_string(text.tornTail.size()) +
                                   " bytes without a newline (after line " +
                                   std::to_string(text.lines.size()) + ")");
    LineWalk w = checkLines(text, *report);
    if (!options.expectFingerprint.empty() && report->fingerprint != options.expectFingerprint)
        report->findings.push_back("key mismatch: the manifest's key is " + report->fingerprint +
                                   ", expected " + options.expectFingerprint);
    std::map<std::string, size_t> opened;
    for (const auto& [name, f] : listFiles(text, w, *report, &opened)) {
        if (!f.sha.empty())
            check.files.push_back(
                {name, f.line, f.size, f.sha, f.frames, f.samples, f.expired, f.removed});
    }
    check.lines = std::move(w.parsed);
    check.signedOk = std::move(w.sigOk);
    return check;
}

VerifyReport VerifyFolder(const std::string& folderIn, const VerifyOptions& options) {
    VerifyReport report;
    const std::string folder = NormaliseFolder(folderIn.empty() ? std::string("./") : folderIn);
    auto finding = [&](const std::string& text) { report.findings.push_back(text); };

    ManifestText text = ReadManifest(folder + kManifestName);
    if (!text.exists) {
        finding(std::string("missing manifest: ") + folder + kManifestName);
        return report;
    }
    report.lines = int(text.lines.size());
    if (!text.tornTail.empty())
        finding("torn line: the manifest ends in " + std::to_string(text.tornTail.size()) +
                " bytes without a newline (after line " + std::to_string(text.lines.size()) + ")");

    const LineWalk w = checkLines(text, report);
    if (!options.expectFingerprint.empty() && report.fingerprint != options.expectFingerprint)
        finding("key mismatch: the manifest's key is " + report.fingerprint + ", expected " +
                options.expectFingerprint);

    std::map<std::string, size_t> opened;
    const std::map<std::string, Listed> listed = listFiles(text, w, report, &opened);
    const FolderView v = viewFolder(folder, text, w, listed, report);
    for (const auto& [name, f] : listed)
        checkListed(v, name, f, options, report);
    for (const std::string& name : v.present) {
        if (listed.count(name))
            continue;
        uint64_t size = 0;
        std::string sha = Sha256File(folder + name, &size);
        auto other = v.nameBySha.find(sha);
        auto open = opened.find(name);
        if (open != opened.end())
            finding("unfinished file " + name + ": opened at line " + std::to_string(open->second) +
                    " and not closed (being recorded, or left by a crash and not yet repaired)");
        else
            finding("unlisted file " + name + ": no manifest line lists it" +
                    (other != v.nameBySha.end() ? " (a copy of " + other->second + ")" : ""));
    }
    return report;
}

}  // namespace lx
