// A file played as if the card delivered it: its picture scaled to the format's size in packed
// 4:2:2, and its sound resampled to the capture's rate, both looped for ever. FFmpeg reads the
// file; a reader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace lx {

struct SourceVideo;
struct SourceSound;
struct SourceVideoDeleter {
    void operator()(SourceVideo* v) const;
};
struct SourceSoundDeleter {
    void operator()(SourceSound* s) const;
};
using SourceVideoPtr = std::unique_ptr<SourceVideo, SourceVideoDeleter>;
using SourceSoundPtr = std::unique_ptr<SourceSound, SourceSoundDeleter>;

// Opens path's picture for width x height pixels, YUY2 byte order or UYVY. Null, with the reason
// in *error, when FFmpeg cannot open the file or it has no picture.
SourceVideoPtr openSourceVideo(const std::string& path, int width, int height, bool uyvy,
                               std::string* error);
// Writes the picture the file shows seconds after its start (looped: the file's own frame times
// decide which frame that is) into out, width x height x 2 bytes. Times must not go back.
// Returns false when the file stopped giving pictures (out then keeps the last one).
bool sourcePictureAt(SourceVideo& video, double seconds, uint8_t* out);

// Opens path's sound for 16-bit interleaved samples at rate with channels channels; null when it
// has none.
SourceSoundPtr openSourceSound(const std::string& path, uint32_t rate, uint32_t channels);
// The next sampleFrames sample frames of the looped sound (silence where the file gives none).
void nextSourceSamples(SourceSound& sound, uint32_t sampleFrames, int16_t* out);

}  // namespace lx
