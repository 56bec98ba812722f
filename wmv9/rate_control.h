// The encoder's rate control: which AC step each picture is coded with, and what the constant
// bit rate's buffer holds after it. It sees only the bits each picture took, never a picture, so
// that it can be driven by a table of bit counts.
//
// Use: DecideIntra or DecidePredicted codes a picture through the caller's function at the steps
// the rate asks for (again coarser, or as a repeat of the previous picture, when a coding does not
// fit); End then takes the bits that were sent. Start alone gives the step and target of the
// next picture.
#pragma once

#include <cstdint>
#include <functional>

namespace lx::wmv9 {

struct EncoderSettings;

// AC steps: 2 x PQINDEX, plus 1 with HALFQP below 9. 2..17 every one, then every second one up
// to 62, so that the fine quantisers, where a P picture's bits change fastest, come in half steps.
inline constexpr int kMinStep = 4;
inline constexpr int kMaxStep = 62;

int ValidStep(int step);
// `by` valid steps up (coarser) or down, within kMinStep..kMaxStep.
int StepBy(int step, int by);
inline int QuantiserOf(int step) {
    return step / 2;
}
inline bool HalfStepOf(int step) {
    return step <= 17 && (step & 1) != 0;
}

struct RateStart {
    int step = 0;           // AC step
    double targetBits = 0;  // what the picture should take
};

// What coding a picture at a step gave: its bits, and whether it turned out to be a cut (a P
// picture better sent as an I picture, which no coarser step would make cheap).
struct Coding {
    double bits = 0;
    bool cut = false;
};

struct RateDecision {
    int step = 0;           // of the last coding
    int codings = 0;        // times the picture was coded
    bool repeated = false;  // the last coding repeated the previous picture
    bool cut = false;       // the last coding was a cut
};

class RateControl {
public:
    void Open(const EncoderSettings& settings);

    // The step for the next picture (an I picture if `intra`) and the bits it aims at.
    RateStart Start(bool intra) const;
    // The picture was sent: `bits` at `step`; `repeated` when it repeated the previous picture.
    void End(bool intra, bool repeated, int step, int64_t bits);

    // Codes an I picture through `code(step)` (which returns its bits) at the rate's step, and
    // once more when it is far from its target (the first picture of a file has only a guess to
    // go by).
    RateDecision DecideIntra(const std::function<double(int step)>& code);
    // Codes a P picture through `code(step, repeat)`: again coarser when the buffer would
    // overflow or the picture is far over its share, and (when `mayRepeat()`) as a repeat of the
    // previous picture when even the coarsest step leaves the buffer too full. A cut stops it.
    RateDecision DecidePredicted(const std::function<Coding(int step, bool repeat)>& code,
                                 const std::function<bool()>& mayRepeat);

    bool FollowsRate() const { return fixedStep_ == 0; }
    // The last I picture's bits times its step: what an I picture costs at a step, times it.
    double IntraComplexity() const { return intraComplexity_; }

    // Bits in the buffer (drained at the rate, never below 0), and the same in milliseconds of
    // the rate.
    double BufferBits() const { return fullness_; }
    double BufferMs() const { return fullness_ * 1000.0 / bitsPerSecond_; }

private:
    bool RetryCoarser(int step, double bits, double target) const;
    int CoarserStep(int step, double bits, double target) const;
    bool RepeatInstead(int step, double bits) const;
    // The last P picture already showed that the next one, at the coarsest step, will not fit.
    bool RepeatUntried(int step) const;

    double bitsPerSecond_ = 1;
    double fps_ = 25;
    int frameRateNumerator_ = 25;
    int frameRateDenominator_ = 1;
    int keyFrameDistance_ = 1;
    int fixedStep_ = 0;
    int64_t sinceKeyFrame_ = 0;
    double bitsPerFrame_ = 0;
    double bufferBits_ = 0;
    double fullness_ = 0;
    double balance_ = 0;  // the same, allowed a little below 0
    // I pictures' rate model: bits ~ complexity / step. P pictures: the last one's result.
    double intraComplexity_ = 0;
    double lastInterBits_ = 0;
    int lastInterStep_ = 8;
    int lastStep_ = 8;
};

}  // namespace lx::wmv9
