// The encoder's rate control: which AC step each picture is coded with, and what the constant
// bit rate's buffer holds after it. It sees only the bits each picture took, never a picture, so
// that it can be driven by a table of bit counts.
//
// Use: Start before a picture (its step and the bits it aims at), End after it with the bits it
// took. Between the two, a coded picture may be weighed with the questions below (would it
// overflow, should it be coded again coarser, should it repeat the previous one instead).
#pragma once

#include <cstdint>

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
    int step = 0;          // AC step
    double targetBits = 0;  // what the picture should take
};

class RateControl {
public:
    void Open(const EncoderSettings& settings);

    // The step for the next picture (an I picture if `intra`) and the bits it aims at.
    RateStart Start(bool intra) const;
    // The picture was sent: `bits` at `step`; `repeated` when it repeated the previous picture.
    void End(bool intra, bool repeated, int step, int64_t bits);

    bool FollowsRate() const { return fixedStep_ == 0; }
    // An I picture that took `bits` at `step`: what a picture of its complexity costs, for the
    // next Start (a first picture far from its target is coded again with it).
    void ReviseIntra(int step, double bits) { intraComplexity_ = bits * step; }
    // What an I picture is expected to cost at `step`.
    double IntraBitsAt(int step) const { return intraComplexity_ / step; }
    // Whether a P picture of `bits` coded at `step` (against a target of `target`) is better
    // coded again, coarser; and the step for that.
    bool RetryCoarser(int step, double bits, double target) const;
    int CoarserStep(int step, double bits, double target) const;
    // Whether a P picture of `bits` at the coarsest step leaves the buffer above the line where
    // the previous picture is repeated instead.
    bool RepeatInstead(int step, double bits) const;
    // Whether the last P picture already showed that the next one, at the coarsest step, will
    // not fit: it is then repeated without being tried.
    bool RepeatUntried(int step) const;
    // A P picture that took `bits` and was not sent (repeated instead): what the next would cost.
    void NoteUnsent(double bits) { lastInterBits_ = bits; }

    // Bits in the buffer (drained at the rate, never below 0), and the same in milliseconds of
    // the rate.
    double BufferBits() const { return fullness_; }
    double BufferMs() const { return fullness_ * 1000.0 / bitsPerSecond_; }

private:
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
