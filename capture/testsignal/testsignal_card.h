// What the card delivers: the test pattern, or a file played as if the card gave it, with a
// tuner's noise over either when asked for (see noise= and source= in testsignal_options.h).
// The capture thread and bench_rawsignal make their pictures and sound through here, so that
// both give the same content for the same options.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/testsignal/testsignal_options.h"
#include "capture/testsignal/testsignal_pattern.h"
#include "capture/testsignal/testsignal_source.h"

namespace lx {

// Gaussian noise of one standard deviation, drawn from a fixed table at offsets that depend only
// on the seed and the frame number.
struct NoisePlan {
    uint32_t stdDev = 0;  // 0 = none
    uint64_t seed = 1;
    std::vector<int8_t> table;
};
void prepareNoise(NoisePlan* plan, uint32_t stdDev, uint64_t seed);
// Adds frame frameNumber's noise to rows x rowBytes bytes, rows stride bytes apart, each byte
// held to 0..255.
void addNoise(const NoisePlan& plan, uint64_t frameNumber, uint8_t* data, size_t rowBytes,
              int rows, size_t stride);

struct CardPicture {
    PicturePlan pattern;
    NoisePlan noise;
    SourceVideoPtr source;  // null: the test pattern
};
// false (with *error) when the format is not one the generator makes or the source cannot be
// read; the plan then makes the test pattern (when the format is good).
bool prepareCardPicture(CardPicture* card, const SignalOptions& options, const FormatBlock& format,
                        int input, std::string* error);
// Whether renderCardPicture can make just a part of the picture (the plain test pattern).
bool cardPictureMakesParts(const CardPicture& card);
// Frame frameNumber into out (testSignalFrameBytes bytes); topRows and leftColumns as for
// renderPicture, used only when cardPictureMakesParts. Frames of a source must come in order.
void renderCardPicture(CardPicture& card, uint64_t frameNumber, uint32_t usPerFrame, uint8_t* out,
                       int topRows = 0, int leftColumns = 0);

struct CardSound {
    SoundPlan tone;
    SourceSoundPtr source;  // null: the test tone
};
// periodNum100ns / periodDen: the true frame period the beeps fall on (0: usPerFrame's).
void prepareCardSound(CardSound* card, const SignalOptions& options, uint32_t samplesPerSec,
                      uint32_t channels, uint32_t usPerFrame, const SoundClock& clock,
                      int64_t periodNum100ns = 0, int64_t periodDen = 1);
// Like renderSound; a source's sound comes in order, whatever firstSample says.
void renderCardSound(CardSound& card, uint64_t firstSample, uint32_t sampleFrames, int16_t* out);

}  // namespace lx
