// The test signal's picture and sound makers: what testsignal.h describes, prepared once per
// format so that each frame costs a few row copies and each audio buffer a few table look-ups.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/testsignal/testsignal.h"
#include "media/records.h"

namespace lx {

// True when the generator can make frames in this format: compression YUY2 or UYVY with 16 bits,
// or RGB (kBiRgb) with 24 bits; an even width and a height from 1 to kTestSignalMaxSide.
bool testSignalFormatValid(const FormatBlock& format);

// A format block for the generator: the header filled in, image size included.
FormatBlock testSignalFormat(uint32_t compression, int32_t width, int32_t height);

// What one picture format and input need, made once by preparePicture.
struct PicturePlan {
    int width = 0;
    int height = 0;
    uint32_t compression = 0;
    int input = 0;
    std::vector<uint8_t> barsRow;   // the bars row twice over, in the output's 4:2:2 byte order
    std::vector<uint8_t> flashRow;  // one white row, same byte order
    std::vector<uint8_t> scratch;   // a 4:2:2 frame, for RGB24 output only
};

// false (and the plan unusable) when testSignalFormatValid refuses the format.
bool preparePicture(PicturePlan* plan, const FormatBlock& format, int input);
// Writes frame frameNumber into out, which holds testSignalFrameBytes(format) bytes. The flash
// rule follows usPerFrame. topRows > 0 (YUY2 and UYVY only): only that many rows from the top
// are written, the same as in the whole picture; the rest of out is left as it was.
// leftColumns > 0 (YUY2 and UYVY only): only the picture's left leftColumns pixels (rounded up
// to a whole pair) of each row are made, the same as in the whole picture, and out holds just
// them, rows that many pixels apart.
void renderPicture(PicturePlan& plan, uint64_t frameNumber, uint32_t usPerFrame, uint8_t* out,
                   int topRows = 0, int leftColumns = 0);

// Over a picture from elsewhere, packed 4:2:2 in the plan's byte order (YUY2 in plan.scratch for
// an RGB24 plan): the frame code strip, and the flash on flash frames when flash is true.
void markPicture(const PicturePlan& plan, uint64_t frameNumber, uint32_t usPerFrame, bool flash,
                 uint8_t* packed);
// An RGB24 plan's scratch picture into out as RGB24 rows.
void scratchToRgb24(const PicturePlan& plan, uint8_t* out);

// What one audio format needs, made once by prepareSound.
struct SoundPlan {
    uint32_t samplesPerSec = 0;
    uint32_t channels = 0;
    uint32_t usPerFrame = 0;
    // The frames' time, in 100-ns units as a fraction (NTSC's 1001/30 ms is no whole number
    // of microseconds): the beeps lie under the flashes of frames this far apart.
    int64_t frameNum100ns = 0, frameDen = 1;
    uint64_t flashSpacing = 0;  // flash period x frame time x samplesPerSec x (10^6 + ppm)
    SoundClock clock;           // a wandering clock places each beep on its own
    uint32_t beepLength = 0;    // samples
    std::vector<int16_t> tone;  // by (n x kToneHz) mod rate
    std::vector<int16_t> beep;  // by (d x kBeepHz) mod rate, d samples into the beep
};

void prepareSound(SoundPlan* plan, uint32_t samplesPerSec, uint32_t channels, uint32_t usPerFrame,
                  int32_t audioPpm = 0);
void prepareSound(SoundPlan* plan, uint32_t samplesPerSec, uint32_t channels, uint32_t usPerFrame,
                  const SoundClock& clock);
// The same for frames frameNum100ns / frameDen apart (usPerFrame, rounded, for the flash rule).
void prepareSound(SoundPlan* plan, uint32_t samplesPerSec, uint32_t channels, uint32_t usPerFrame,
                  const SoundClock& clock, int64_t frameNum100ns, int64_t frameDen);
// Writes sampleFrames sample frames from sample firstSample on, interleaved, into out.
void renderSound(const SoundPlan& plan, uint64_t firstSample, uint32_t sampleFrames, int16_t* out);

}  // namespace lx
