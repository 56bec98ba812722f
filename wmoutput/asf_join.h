// Recordings joined into one new .wmv file, exact to the picture and to the sample.
//
// The pictures are copied packet by packet and follow each other exactly one frame time apart
// (the n-th picture of the join at n frame times, counted in whole frames, so nothing drifts
// however many files are joined). The sound is decoded and encoded once more, as one unbroken
// run: of every file exactly the samples the recorder fed it (its manifest line's count, or its
// frames' worth), taken by position in the decoded sound after the codec's delay, never by time
// stamp, one file's straight after the other's. A piece may start and end inside its file: the
// sound under its pictures is cut at the same sample; a start between key frames has its first
// pictures up to the next key frame decoded and encoded again (WMV 9 with our own encoder), the
// first of them as a key frame.
//
// The output is built under a temporary name beside it and linked into place only when it is
// complete: a join that fails leaves nothing behind, and an existing file is never replaced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lx {

struct JoinPiece {
    std::string path;
    int64_t samples = -1;   // sound samples the recorder fed the file; -1: its frames' worth
    int64_t fromFrame = 0;  // the file's pictures [fromFrame, toFrame) go into the join
    int64_t toFrame = -1;   // -1: to its last picture
};

struct JoinOptions {
    std::string title;  // the file's title (empty: none)
};

struct JoinOutcome {
    bool ok = false;
    std::string error;        // why not, one line naming the file
    int64_t frames = 0;       // pictures in the joined file
    int64_t samples = 0;      // sound samples under them
    int64_t reencoded = 0;    // pictures encoded again at a start between key frames
    int64_t frame100ns = 0;   // one picture's time
};

JoinOutcome JoinRecordings(const std::vector<JoinPiece>& pieces, const std::string& outPath,
                           const JoinOptions& options = {});

}  // namespace lx
