// An evidence bundle of a time range: the native recordings that cover it, byte for byte, the
// manifest from its first line up to the last line that lists one of them (the chain that
// proves them), the public key, a description of the range (export.txt) and a README that says
// how to check it all. lumarectix-verify checks a bundle as it checks a recording folder,
// requiring only the files that cover the range.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lx {

struct ExportRequest {
    std::string folder;            // the recording folder
    std::string outDir;            // created; must not exist or be empty
    int64_t fromMs = 0, toMs = 0;  // UTC, milliseconds since the epoch
    std::string joinPath;          // when set: also one joined viewing copy of the range, made here
    // Where the covering files come from when not from a folder: fetch makes path a new file
    // with the recording's bytes, or says why not (Missing: the file is left out and named;
    // Failed: the export fails); the manifest's bytes are then in manifest, and folder is not
    // used. With fetch the bundle's manifest also keeps the signed "archived" lines of the files
    // exported.
    enum class Fetched { Done, Missing, Failed };
    std::function<Fetched(const std::string& name, const std::string& path, std::string* why)>
        fetch;
    std::string manifest;  // with fetch: the manifest's bytes
    std::string source;    // what export.txt names as the source; the folder when empty
};

struct ExportResult {
    bool ok = false;
    std::string error;                 // why not, one line
    std::vector<std::string> files;    // names copied, in order
    std::vector<std::string> leftOut;  // files of the range not exported: "NAME: why"
    std::vector<std::string> warnings;
};

// Every file of the range that a signed line lists (recorded, or repaired or adopted at a
// start, labelled so in export.txt) is exported when its content still has the listed SHA-256.
// One that is missing or does not match is left out and named (leftOut); the rest of the bundle
// is made all the same, and ok is then false. Any other failure (a full disk, a range no
// recording covers) leaves nothing: the bundle is built in a new folder beside outDir and
// renamed to it when complete, the joined copy under a temporary name beside it, and error says
// why in one line. Never overwrites a file.
ExportResult ExportRange(const ExportRequest& request);

// One native file of a joined copy, the UTC time of its first frame, its frame time and the
// sound samples its manifest line lists (-1: its frames' worth).
struct JoinInput {
    std::string path;
    int64_t firstMs = 0;
    int64_t frame100ns = 400'000;
    int64_t samples = -1;
};
// Joins the inputs (in order) into one file at outPath, cut to the pictures of [fromMs, toMs]:
// pictures copied, one frame time apart, except those from the range's start up to the next
// key frame, which are encoded again; the sound under them to the sample. label goes into the
// file's title. False with error set on failure; nothing is left at outPath then.
bool JoinRange(const std::vector<JoinInput>& inputs, int64_t fromMs, int64_t toMs,
               const std::string& outPath, const std::string& label, std::string* error);

// "2026-12-18T20:55:00Z", "...+01:00", "2026-12-18T21:55:00" or "2026-12-18 21:55:00" (local
// time), fractions of a second allowed; -1 when malformed.
int64_t ParseTimeArgument(const std::string& text);

}  // namespace lx
