// The joined viewing copy of an exported range: the exported files joined into one file
// (JoinRecordings: pictures copied one frame time apart, the sound decoded and encoded once more
// as one unbroken run of the files' own samples), cut to the range at its first and last
// picture. A range that starts between key frames has its first pictures, up to the next key
// frame, encoded again (WMV 9 with our own encoder), so that the copy starts on the range's
// first picture; the sound is cut at the same place, to the sample.
#include "evidence/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "wmoutput/asf_join.h"

namespace lx {

bool JoinRange(const std::vector<JoinInput>& inputs, int64_t fromMs, int64_t toMsEnd,
               const std::string& outPath, const std::string& label, std::string* error) {
    if (inputs.empty()) {
        *error = "nothing to join";
        return false;
    }
    std::vector<JoinPiece> pieces;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const JoinInput& in = inputs[i];
        const double frameMs = in.frame100ns > 0 ? in.frame100ns / 1e4 : 40.0;
        JoinPiece piece;
        piece.path = in.path;
        piece.samples = in.samples;
        // The pictures whose time lies in the range (to within half a frame at each end).
        if (i == 0)
            piece.fromFrame = std::max<int64_t>(
                0, int64_t(std::ceil((double(fromMs - in.firstMs) - frameMs / 2) / frameMs)));
        if (i + 1 == inputs.size())
            piece.toFrame = std::max<int64_t>(
                0, int64_t(std::floor((double(toMsEnd - in.firstMs) + frameMs / 2) / frameMs)) + 1);
        pieces.push_back(piece);
    }
    JoinOptions options;
    options.title = label;
    const JoinOutcome joined = JoinRecordings(pieces, outPath, options);
    if (!joined.ok)
        *error = joined.error;
    return joined.ok;
}

}  // namespace lx
