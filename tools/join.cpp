// lumarectix-join OUTPUT.wmv FILE.wmv...: joins a chain of recordings into one file that plays
// without a jump at the joins.
//
// Each recording starts with 93 ms of priming sound before its first picture and ends with up
// to two codec frames of padding after its last, so files laid end to end (`ffmpeg -f concat`)
// either jump in the video time line or double the sound at every join. Here (JoinRecordings)
// the video packets are copied unchanged, each file's pictures following the last one's exactly
// one frame time apart, and the sound is decoded and encoded once more: of each file exactly the
// samples the recorder fed it (the count its manifest line gives, when the manifest beside it
// lists it, else its frames' worth), one file's straight after the other's, primed and placed as
// the recorder places it. Files must share their picture size, frame rate and sound format.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "wmoutput/asf_join.h"

namespace {

// The sound samples the manifest beside the file lists for it; -1 when none does.
int64_t manifestSamples(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::ifstream in(folder + "manifest.txt");
    std::string line;
    int64_t samples = -1;
    auto field = [&](const std::string& key) -> std::string {
        const std::string tag = " " + key + "=";
        const size_t at = line.find(tag);
        if (at == std::string::npos)
            return {};
        const size_t from = at + tag.size();
        return line.substr(from, line.find(' ', from) - from);
    };
    while (std::getline(in, line)) {
        if (field("ev") != "file" || field("name") != name)
            continue;
        const std::string count = field("samples");
        if (!count.empty() && count.find_first_not_of("0123456789") == std::string::npos)
            samples = std::stoll(count);  // a later line for the same name counts
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::printf(
            "usage: lumarectix-join OUTPUT.wmv FILE.wmv...\n"
            "Joins a chain of recordings, in the order given, into one new file that\n"
            "plays without a jump at the joins. OUTPUT is never overwritten.\n"
            "Exit status: 0 joined, 1 a file could not be read or written, 2 bad usage.\n");
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("lumarectix-join %s\n", LX_VERSION_STRING);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr,
                         "lumarectix-join: unknown option %s; it takes OUTPUT.wmv FILE.wmv... "
                         "(or --help, --version)\n",
                         argv[i]);
            return 2;
        }
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: lumarectix-join OUTPUT.wmv FILE.wmv...\n");
        return 2;
    }
    const std::string out = argv[1];
    std::vector<lx::JoinPiece> pieces;
    for (int i = 2; i < argc; ++i) {
        struct stat st {};
        if (::stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "lumarectix-join: %s: no such file\n", argv[i]);
            return 1;
        }
        if (!S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "lumarectix-join: %s is not a file; give the recordings\n",
                         argv[i]);
            return 1;
        }
        lx::JoinPiece piece;
        piece.path = argv[i];
        piece.samples = manifestSamples(piece.path);
        pieces.push_back(piece);
    }
    const lx::JoinOutcome joined = lx::JoinRecordings(pieces, out);
    if (!joined.ok) {
        std::fprintf(stderr, "lumarectix-join: %s\n", joined.error.c_str());
        return 1;
    }
    std::printf("joined %d files into %s: %lld pictures, %.3f s\n", argc - 2, out.c_str(),
                static_cast<long long>(joined.frames), joined.frames * joined.frame100ns / 1e7);
    return 0;
}
