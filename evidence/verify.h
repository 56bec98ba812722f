// Checking a recording folder (or an exported bundle) against its manifest: every line's
// signature and chain link, every listed file's size and SHA-256, files that no line lists, the
// numbering and the time line, and optionally (deep) each file decoded and its frames and
// samples compared with its line.
//
// A finding is one line of English that starts with what is wrong ("edited file", "missing
// file", "reordered files", "unlisted file", "unfinished file", "edited line", "deleted line",
// "reordered lines", "inserted line", "torn line", "gap in time", "overlap in time", "gap in
// numbering", "unsigned line", "key changed", "key mismatch", "deep"), then names the file or
// line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "evidence/manifest.h"

namespace lx {

struct VerifyOptions {
    bool deep = false;
    std::string expectFingerprint;  // when set, the manifest's key must have this fingerprint
};

struct VerifyReport {
    std::vector<std::string> findings;  // empty: everything holds
    std::vector<std::string> notes;     // facts that are not faults (expired files, adoptions)
    std::string publicKeyHex, fingerprint;
    std::string machine, host;  // as the first line records them; empty when it does not
    int lines = 0;         // complete lines in the manifest
    int filesChecked = 0;  // listed files found and hashed
    bool ok() const { return findings.empty(); }
};

VerifyReport VerifyFolder(const std::string& folder, const VerifyOptions& options = {});

// What a manifest's good lines list for one recording: the last file, repair or adopt line
// that names it, and whether a later line says it expired or was removed.
struct ListedFile {
    std::string name;
    int line = 0;  // 1-based
    uint64_t size = 0;
    std::string sha256;
    int64_t frames = -1, samples = -1;  // -1: repaired or adopted, no counts
    bool expired = false, removed = false;
};

// A manifest's lines checked as VerifyFolder checks them, without looking at any file: each
// line's signature, sequence and chain link, the key (and options.expectFingerprint), the time
// line and numbering of the files they list. Findings and the key go into report; the parsed
// lines, whether each one's signature holds, and the listed files into the result.
struct ManifestCheck {
    std::vector<ManifestLine> lines;
    std::vector<bool> signedOk;
    std::vector<ListedFile> files;  // by name
};
ManifestCheck CheckManifestText(const ManifestText& text, const VerifyOptions& options,
                                VerifyReport* report);

// The deep check of one recording at path against what its line lists: empty when it decodes
// to the frames and samples listed, else the finding ("deep NAME: ...").
std::string DecodedFinding(const std::string& path, const std::string& name, int64_t frames,
                           int64_t samples);

// Decodes every video frame and audio sample of a recording (libavformat / libavcodec).
// False with error set when the file cannot be opened or decoded.
bool DecodeCounts(const std::string& path, int64_t* videoFrames, int64_t* audioSamples,
                  std::string* error);

// The name of the file an exported bundle describes its range in, and of the one that holds
// its signature ("sig=" and the Ed25519 signature of export.txt's bytes, hex) by the key that
// signs the bundle's manifest.
constexpr char kExportInfoName[] = "export.txt";
constexpr char kExportSignatureName[] = "export.sig";

}  // namespace lx
