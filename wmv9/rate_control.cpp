// Rate control: a step per picture from the buffer's state and the last pictures' bits.
#include "wmv9/rate_control.h"

#include <algorithm>
#include <cmath>

#include "wmv9/encoder.h"

namespace lx::wmv9 {
namespace {

// The buffer fullness (in seconds of the rate) above which a picture the coarsest quantiser
// cannot bring to its share repeats the previous one instead.
constexpr double kRepeatAboveSeconds = 0.15;

}  // namespace

int ValidStep(int step) {
    step = std::clamp(step, 2, kMaxStep);
    return step <= 17 ? step : step + (step & 1);
}

int StepBy(int step, int by) {
    for (; by > 0; --by)
        step = ValidStep(step + (step >= 18 ? 2 : 1));
    for (; by < 0; ++by)
        step = ValidStep(step > 18 ? step - 2 : step - 1);
    return std::clamp(step, kMinStep, kMaxStep);
}

void RateControl::Open(const EncoderSettings& settings) {
    bitsPerSecond_ = static_cast<double>(settings.bitsPerSecond);
    frameRateNumerator_ = settings.frameRateNumerator;
    frameRateDenominator_ = settings.frameRateDenominator;
    fps_ = static_cast<double>(settings.frameRateNumerator) / settings.frameRateDenominator;
    keyFrameDistance_ = settings.keyFrameDistance;
    fixedStep_ = settings.fixedQuantiser > 0 ? 2 * settings.fixedQuantiser : 0;
    sinceKeyFrame_ = 0;
    bitsPerFrame_ = bitsPerSecond_ / fps_;
    bufferBits_ = bitsPerSecond_ * std::max(settings.bufferWindowMs, 500) / 1000.0;
    fullness_ = 0;
    balance_ = 0;
    // A first guess from the bits a sample may take; the rate corrects it from the first frame.
    const double bitsPerSample =
        bitsPerFrame_ / (static_cast<double>(settings.width) * settings.height);
    lastStep_ = ValidStep(
        std::clamp(static_cast<int>(std::lround(2.4 / bitsPerSample)), kMinStep, kMaxStep));
    intraComplexity_ = bitsPerFrame_ * lastStep_;
    lastInterBits_ = 0;
    lastInterStep_ = lastStep_;
}

RateStart RateControl::Start(bool intra) const {
    if (fixedStep_ > 0)
        return {fixedStep_, 0};
    // Aim each picture at its share: an I picture at up to four pictures' worth, paid back by
    // the P pictures of the next second (or of the key frame interval, if shorter); corrected by
    // how far the buffer is from where those shares would have left it, over half a second.
    const double gop = static_cast<double>(std::max(1, keyFrameDistance_));
    const double intraShare = std::min(4.0, gop);
    const double payFrames = std::max(1.0, std::min(gop - 1, std::round(fps_)));
    const double k = static_cast<double>(sinceKeyFrame_);
    const double interShare = k < payFrames ? 1.0 - (intraShare - 1) / payFrames : 1.0;
    const double expected =
        intra ? 0.0 : std::max(0.0, (intraShare - 1) * bitsPerFrame_ * (1 - k / payFrames));
    const double share = bitsPerFrame_ * (intra ? intraShare : interShare);
    const double payback = std::max(4.0, frameRateNumerator_ / (2.0 * frameRateDenominator_));
    const double target = std::max(share - (balance_ - expected) / payback, 0.1 * share);
    if (intra)
        return {std::clamp(ValidStep(static_cast<int>(std::lround(intraComplexity_ / target))),
                           kMinStep, kMaxStep),
                target};
    if (lastInterBits_ <= 0)
        return {lastStep_, target};  // the first P picture: the I picture's step
    // P pictures' bits fall off far faster than 1 / quantiser once the noise stops being sent,
    // so no model: a step from the last P picture's quantiser by how far its bits were from
    // this target.
    const double ratio = lastInterBits_ / target;
    int step = 0;
    if (ratio > 3)
        step = 4;
    else if (ratio < 0.3)
        step = -4;
    else if (ratio > 1.5)
        step = 2;
    else if (ratio > 1.1)
        step = 1;
    else if (ratio < 0.6)
        step = -2;
    else if (ratio < 0.9)
        step = -1;
    return {StepBy(lastInterStep_, step), target};
}

void RateControl::End(bool intra, bool repeated, int step, int64_t bits) {
    if (intra) {
        intraComplexity_ = static_cast<double>(bits) * step;
        sinceKeyFrame_ = 0;
    } else {
        if (!repeated) {  // a repeat says nothing of what the next picture will cost
            lastInterBits_ = static_cast<double>(bits);
            lastInterStep_ = step;
        }
        ++sinceKeyFrame_;
    }
    lastStep_ = step;
    fullness_ = std::max(0.0, fullness_ + static_cast<double>(bits) - bitsPerFrame_);
    // The bits left unspent lately (at most two pictures' worth) may be spent soon after, so
    // that the seconds carry the rate; the buffer, empty, has room for them.
    balance_ = std::max(-2 * bitsPerFrame_, balance_ + static_cast<double>(bits) - bitsPerFrame_);
}

RateDecision RateControl::DecideIntra(const std::function<double(int step)>& code) {
    const RateStart start = Start(true);
    RateDecision d;
    d.step = start.step;
    const double bits = code(d.step);
    d.codings = 1;
    if (FollowsRate() && (bits > 1.5 * start.targetBits || bits < 0.5 * start.targetBits)) {
        intraComplexity_ = bits * d.step;  // what this picture showed
        const int again = Start(true).step;
        if (again != d.step) {
            d.step = again;
            code(d.step);
            d.codings = 2;
        }
    }
    return d;
}

RateDecision RateControl::DecidePredicted(const std::function<Coding(int step, bool repeat)>& code,
                                          const std::function<bool()>& mayRepeat) {
    const RateStart start = Start(false);
    RateDecision d;
    d.step = start.step;
    // mayRepeat last: it may take a look at the whole picture.
    bool repeat = RepeatUntried(d.step) && mayRepeat();
    for (int attempt = 0;; ++attempt) {
        const Coding c = code(d.step, repeat);
        ++d.codings;
        d.cut = c.cut;
        if (repeat) {
            d.repeated = true;
            break;
        }
        if (attempt < 2 && !c.cut && RetryCoarser(d.step, c.bits, start.targetBits)) {
            d.step = CoarserStep(d.step, c.bits, start.targetBits);
            continue;
        }
        // Still over at the coarsest step (fresh noise on every sample of a busy picture at a
        // low rate): the previous picture again, until the buffer is back within its share.
        if (!c.cut && RepeatInstead(d.step, c.bits) && mayRepeat()) {
            lastInterBits_ = c.bits;  // what this picture would have cost
            repeat = true;
            continue;
        }
        break;
    }
    return d;
}

bool RateControl::RetryCoarser(int step, double bits, double target) const {
    // The buffer would overflow, or the picture is far over its share.
    return FollowsRate() && step < kMaxStep &&
           (fullness_ + bits - bitsPerFrame_ > bufferBits_ || bits > 3 * target);
}

int RateControl::CoarserStep(int step, double bits, double target) const {
    const int by = static_cast<int>(std::lround(step * bits / target)) - step;
    return StepBy(step, std::clamp(by / 2, 2, 8));
}

bool RateControl::RepeatInstead(int step, double bits) const {
    return FollowsRate() && step >= kMaxStep &&
           fullness_ + bits - bitsPerFrame_ > kRepeatAboveSeconds * bitsPerSecond_;
}

bool RateControl::RepeatUntried(int step) const {
    return lastInterStep_ >= kMaxStep && RepeatInstead(step, lastInterBits_);
}

}  // namespace lx::wmv9
