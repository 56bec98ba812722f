// The card's picture and sound: the pattern or a source file, and the noise over them.
#include "capture/testsignal/testsignal_card.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lx {

namespace {

// Noise is added in runs of kNoiseRun bytes, each from its own offset into a table of
// kNoiseTable values: frames and runs differ, a frame costs one add per byte.
constexpr size_t kNoiseTable = size_t(1) << 18;
// The table is this much longer than kNoiseTable because a run may begin at any offset below
// kNoiseTable and read kNoiseRun values on: the highest index read is 262143 + 4095 = 266238, and
// the table holds 266240.
constexpr size_t kNoiseRun = 4096;

// Steps the caller's state by a fixed constant and returns a scrambled copy of it, so one starting
// state gives the same sequence on every run.
uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

void prepareNoise(NoisePlan* plan, uint32_t stdDev, uint64_t seed) {
    plan->stdDev = stdDev;
    plan->seed = seed;
    // With a deviation of 0 the table stays empty, so addNoise has to test stdDev before it takes
    // an offset.
    plan->table.clear();
    if (stdDev == 0)
        return;
    plan->table.resize(kNoiseTable + kNoiseRun);
    uint64_t state = seed;
    for (size_t i = 0; i < plan->table.size(); i += 2) {
        // Box-Muller: two normal values from two uniform ones in (0, 1].
        double u1 = (double(splitmix(state) >> 11) + 1.0) / 9007199254740992.0;
        // u2 may be 0, since it only gives an angle; u1 may not, because the logarithm of 0 would
        // make r infinite. The shift leaves 53 bits, and the divisor is 2^53.
        double u2 = double(splitmix(state) >> 11) / 9007199254740992.0;
        double r = std::sqrt(-2.0 * std::log(u1)) * stdDev;
        double a = 2.0 * std::numbers::pi * u2;
        // Cut to what int8_t holds: at a deviation of 64, values beyond about two deviations end
        // at -127 or 127.
        auto put = [](double v) { return int8_t(std::clamp(std::lround(v), -127l, 127l)); };
        plan->table[i] = put(r * std::cos(a));
        if (i + 1 < plan->table.size())
            plan->table[i + 1] = put(r * std::sin(a));
    }
}

void addNoise(const NoisePlan& plan, uint64_t frameNumber, uint8_t* data, size_t rowBytes,
              int rows, size_t stride) {
    if (plan.stdDev == 0)
        return;
    // Nothing is carried over from the frame before, so a frame gets the same noise whatever order
    // frames are made in.
    uint64_t state = plan.seed ^ (frameNumber * 0xD1B54A32D192ED03ull);
    splitmix(state);
    for (int y = 0; y < rows; ++y) {
        uint8_t* p = data + size_t(y) * stride;
        for (size_t x = 0; x < rowBytes; x += kNoiseRun) {
            // Every row draws afresh. A row of 5760 bytes takes two offsets, one for 4096 bytes
            // and one for the remaining 1664.
            const int8_t* n = plan.table.data() + splitmix(state) % kNoiseTable;
            const size_t count = std::min(kNoiseRun, rowBytes - x);
            for (size_t i = 0; i < count; ++i)
                p[x + i] = uint8_t(std::clamp(int(p[x + i]) + n[i], 0, 255));
        }
    }
}

bool prepareCardPicture(CardPicture* card, const SignalOptions& options, const FormatBlock& format,
                        int input, std::string* error) {
    // Dropped first, so that a failure below cannot leave an earlier source in place.
    card->source.reset();
    prepareNoise(&card->noise, options.noiseStdDev, options.noiseSeed);
    if (!preparePicture(&card->pattern, format, input)) {
        if (error)
            *error = "the generator does not make this format";
        return false;
    }
    if (options.sourcePath.empty())
        return true;
    const bool rgb = card->pattern.compression == kBiRgb;
    // Needs the plan preparePicture has just filled. On failure source is null, which
    // renderCardPicture takes as the test pattern.
    card->source = openSourceVideo(options.sourcePath, card->pattern.width, card->pattern.height,
                                   !rgb && card->pattern.compression == kFourccUYVY, error);
    return card->source != nullptr;
}

// A source picture is fetched whole, and addNoise adds to every row of out, so neither can be
// limited to a part.
bool cardPictureMakesParts(const CardPicture& card) {
    return !card.source && card.noise.stdDev == 0;
}

void renderCardPicture(CardPicture& card, uint64_t frameNumber, uint32_t usPerFrame, uint8_t* out,
                       int topRows, int leftColumns) {
    PicturePlan& plan = card.pattern;
    const bool rgb = plan.compression == kBiRgb;
    if (cardPictureMakesParts(card)) {
        renderPicture(plan, frameNumber, usPerFrame, out, topRows, leftColumns);
        return;
    }
    if (card.source) {
        uint8_t* packed = rgb ? plan.scratch.data() : out;
        // The time is in seconds: frame 25 at 40000 us is 1.0. markPicture works on the buffer
        // filled here, so it has to come second.
        sourcePictureAt(*card.source, double(frameNumber) * usPerFrame / 1e6, packed);
        markPicture(plan, frameNumber, usPerFrame, false, packed);
        if (rgb)
            scratchToRgb24(plan, out);
    } else {
        renderPicture(plan, frameNumber, usPerFrame, out);
    }
    const size_t rowBytes = size_t(plan.width) * (rgb ? 3 : 2);
    // RGB24 at 638 pixels has 1914 bytes a row and a stride of 1916; the noise leaves the 2
    // padding bytes alone.
    const size_t stride = rgb ? (rowBytes + 3) & ~size_t(3) : rowBytes;
    addNoise(card.noise, frameNumber, out, rowBytes, plan.height, stride);
}

void prepareCardSound(CardSound* card, const SignalOptions& options, uint32_t samplesPerSec,
                      uint32_t channels, uint32_t usPerFrame, const SoundClock& clock,
                      int64_t periodNum100ns, int64_t periodDen) {
    // The tone is prepared even when a source is wanted, since renderCardSound falls back on it
    // when source is null.
    if (periodNum100ns > 0)
        prepareSound(&card->tone, samplesPerSec, channels, usPerFrame, clock, periodNum100ns,
                     periodDen);
    else
        prepareSound(&card->tone, samplesPerSec, channels, usPerFrame, clock);
    card->source.reset();
    if (!options.sourcePath.empty())
        card->source = openSourceSound(options.sourcePath, samplesPerSec, channels);
}

void renderCardSound(CardSound& card, uint64_t firstSample, uint32_t sampleFrames, int16_t* out) {
    if (card.source)
        nextSourceSamples(*card.source, sampleFrames, out);
    else
        renderSound(card.tone, firstSample, sampleFrames, out);
}

}  // namespace lx
