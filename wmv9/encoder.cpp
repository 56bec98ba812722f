// Encoder: settings check, sequence header, I/P picture decisions and rate control.
#include "wmv9/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "wmv9/bit_writer.h"
#include "wmv9/intra_picture.h"
#include "wmv9/motion_compensation.h"
#include "wmv9/pixel_ops.h"

namespace lx::wmv9 {
namespace {

int MacroblocksOf(int samples) {
    return (samples + 15) / 16;
}

// Whether the mean of most macroblocks moved far from where the previous source picture had it,
// as at a flash or another scene (and also as stripes passing or a fast pan over a busy scene
// do; noise keeps the means where they were). `sums` holds the previous picture's luma sums, a
// macroblock each, and takes this one's: summed while the picture is still in the cache, which
// costs less than keeping the previous picture to sum only when asked (that measured 2 to 4 %
// more CPU through the whole recorder on a noisy source, for 1 % fewer instructions).
constexpr int kCutMeanShift = 16;  // per sample
bool MeansShowACut(const MacroblockPicture& now, std::vector<int>& sums) {
    alignas(16) static const uint8_t kZeros[16] = {};
    const size_t macroblocks = static_cast<size_t>(now.mbWidth) * now.mbHeight;
    const bool known = sums.size() == macroblocks;
    sums.resize(macroblocks);
    size_t moved = 0;
    for (int mbY = 0; mbY < now.mbHeight; ++mbY)
        for (int mbX = 0; mbX < now.mbWidth; ++mbX) {
            // The sum of a block: its differences from zero (a zero row read 16 times).
            const int sum = Sad16x16(now.Row(0, mbY * 16) + mbX * 16, now.Stride(0), kZeros, 0);
            int& before = sums[static_cast<size_t>(mbY) * now.mbWidth + mbX];
            moved += std::abs(sum - before) > kCutMeanShift * 256 ? 1 : 0;
            before = sum;
        }
    return known && moved * 4 > macroblocks * 3;
}

}  // namespace

std::string CheckSettings(const EncoderSettings& s) {
    if (s.width < 1 || s.height < 1 || s.width > 4096 || s.height > 4096)
        return "Windows Media Video 9 cannot code a picture of " + std::to_string(s.width) + "x" +
               std::to_string(s.height) + ".";
    const int64_t macroblocks = int64_t{MacroblocksOf(s.width)} * MacroblocksOf(s.height);
    if (macroblocks > kMaxMacroblocksPerFrame)
        return "Windows Media Video 9 (Main level) codes at most " +
               std::to_string(kMaxMacroblocksPerFrame) + " macroblocks a picture; " +
               std::to_string(s.width) + "x" + std::to_string(s.height) + " has " +
               std::to_string(macroblocks) + ".";
    if (s.frameRateNumerator <= 0 || s.frameRateDenominator <= 0)
        return "Windows Media Video 9 needs a positive frame rate.";
    if (macroblocks * s.frameRateNumerator >
        int64_t{kMaxMacroblocksPerSecond} * s.frameRateDenominator) {
        char fps[32];
        std::snprintf(fps, sizeof fps, "%.2f",
                      static_cast<double>(s.frameRateNumerator) / s.frameRateDenominator);
        return "Windows Media Video 9 (Main level) codes at most " +
               std::to_string(kMaxMacroblocksPerSecond) + " macroblocks a second; " +
               std::to_string(s.width) + "x" + std::to_string(s.height) + " at " + fps +
               " frames a second needs " +
               std::to_string(macroblocks * s.frameRateNumerator / s.frameRateDenominator) + ".";
    }
    if (s.bitsPerSecond <= 0 || s.bitsPerSecond > kMaxBitsPerSecond)
        return "Windows Media Video 9 (Main level) needs a bit rate above 0 and at most 10 Mbit/s.";
    if (s.keyFrameDistance < 1)
        return "Windows Media Video 9 needs a key frame distance of at least one frame.";
    if (s.fixedQuantiser < 0 || s.fixedQuantiser > 31)
        return "Windows Media Video 9 quantisers run from 1 to 31.";
    return {};
}

std::array<uint8_t, 4> SequenceHeader(const EncoderSettings& s) {
    const double fps = static_cast<double>(s.frameRateNumerator) / s.frameRateDenominator;
    const int frameRateCode = std::clamp(static_cast<int>((fps - 2) / 4), 0, 7);
    const int bitRateCode = std::clamp(static_cast<int>((s.bitsPerSecond / 1024 - 32) / 64), 0, 31);
    BitWriter w;
    w.Put(1, 2);                                     // PROFILE: Main
    w.Put(0, 1);                                     // reserved (4:1:1 interlace): 0
    w.Put(0, 1);                                     // reserved (sprites): 0
    w.Put(static_cast<uint32_t>(frameRateCode), 3);  // FRMRTQ_POSTPROC
    w.Put(static_cast<uint32_t>(bitRateCode), 5);    // BITRTQ_POSTPROC
    w.Put(0, 1);                                     // LOOPFILTER off
    w.Put(0, 1);                                     // reserved (X8 intra): 0
    w.Put(0, 1);                                     // MULTIRES off
    w.Put(1, 1);                   // reserved (FASTTX): 1, the transform of SMPTE 421M
    w.PutBit(kFastChromaVectors);  // FASTUVMC
    w.Put(0, 1);                   // EXTENDED_MV off
    w.Put(0, 2);                   // DQUANT off
    w.Put(0, 1);                   // VSTRANSFORM off
    w.Put(0, 1);                   // reserved (transform tables): 0
    w.Put(0, 1);                   // OVERLAP off
    w.Put(0, 1);                   // SYNCMARKER off
    w.Put(0, 1);                   // RANGERED off
    w.Put(0, 3);                   // MAXBFRAMES 0
    w.Put(3, 2);                   // QUANTIZER: uniform in every picture
    w.Put(0, 1);                   // FINTERPFLAG off
    w.Put(1, 1);                   // reserved (RTM): 1
    const std::vector<uint8_t> bytes = w.Finish();
    return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

bool Encoder::Open(const EncoderSettings& settings, std::string* error) {
    open_ = false;
    const std::string why = CheckSettings(settings);
    if (!why.empty()) {
        if (error)
            *error = why;
        return false;
    }
    settings_ = settings;
    frameCount_ = 0;
    sinceKeyFrame_ = 0;
    rate_.Open(settings);
    padded_.Allocate(MacroblocksOf(settings.width), MacroblocksOf(settings.height));
    reconstruction_.Allocate(padded_.mbWidth, padded_.mbHeight);
    candidate_.Allocate(padded_.mbWidth, padded_.mbHeight);
    previousField_ = VectorField{};
    noiseFloor_ = 0;
    repeatedLast_ = false;
    sourceSums_.clear();
    open_ = true;
    return true;
}

CodedFrame Encoder::EncodeIntra(int step) {
    CodedFrame frame;
    IntraPictureParams params;
    params.quantiser = QuantiserOf(step);
    params.halfStep = HalfStepOf(step);
    params.frameCount = static_cast<int>(frameCount_ & 3);
    frame.data = EncodeIntraPicture(padded_, params, reconstruction_, nullptr, &work_);
    frame.keyFrame = true;
    frame.quantiser = params.quantiser;
    frame.halfStep = params.halfStep;
    frame.step = step;
    noRounding_ = true;
    sinceKeyFrame_ = 0;
    previousField_ = VectorField{};
    noiseFloor_ = 0;
    return frame;
}

CodedFrame Encoder::Encode(const PictureView& picture) {
    CodedFrame frame;
    if (!open_)
        return frame;
    PadToMacroblocks(picture, settings_.width, settings_.height, padded_);
    const bool key = frameCount_ == 0 || sinceKeyFrame_ + 1 >= settings_.keyFrameDistance;
    // Whether most macroblocks' means moved as a cut's do. Passing stripes and fast pans move
    // them too, so it decides nothing alone: a picture whose means moved is always tried (never
    // a repeat of the last), and after a repeat it is what tells a cut from a busy picture.
    const bool moved = MeansShowACut(padded_, sourceSums_);
    frame = key ? EncodeKey() : EncodePredicted([moved] { return moved; });
    repeatedLast_ = frame.repeated;
    ++frameCount_;
    rate_.End(frame.keyFrame, frame.repeated, frame.step,
              static_cast<int64_t>(frame.data.size()) * 8);
    return frame;
}

CodedFrame Encoder::EncodeKey() {
    CodedFrame frame;
    const RateDecision d = rate_.DecideIntra([&](int step) {
        frame = EncodeIntra(step);
        return static_cast<double>(frame.data.size()) * 8;
    });
    frame.codings = d.codings;
    return frame;
}

CodedFrame Encoder::EncodePredicted(const std::function<bool()>& meansMoved) {
    CodedFrame frame;
    PredictedPictureParams params;
    params.frameCount = static_cast<int>(frameCount_ & 3);
    params.noRounding = !noRounding_;
    params.previous = previousField_.mbWidth ? &previousField_ : nullptr;
    params.noiseFloor = noiseFloor_;
    const int macroblocks = padded_.mbWidth * padded_.mbHeight;
    auto code = [&](int step, bool repeat) {
        params.quantiser = QuantiserOf(step);
        params.halfStep = HalfStepOf(step);
        // A repeat: the previous picture again, every macroblock skipped, for a few bytes.
        const MacroblockPicture& source = repeat ? reconstruction_ : padded_;
        // A cut: most of the picture is not in the previous one, and predicting it costs about
        // what an I picture would (noise alone passes the first test, not the second). After a
        // repeat the reference is older than one picture and a busy picture looks like a cut; a
        // real one shows in the means. The coding stops as soon as the cut is certain.
        const double cutBits = 0.8 * rate_.IntraComplexity() / step;
        params.cutBits = !repeat && (!repeatedLast_ || meansMoved()) ? cutBits : 0;
        frame.data = EncodePredictedPicture(source, reconstruction_, params, candidate_,
                                            &frame.predicted, interWork_);
        if (frame.predicted.stoppedAsCut)
            return Coding{cutBits, true};
        const double bits = static_cast<double>(frame.data.size()) * 8;
        const bool cut =
            params.cutBits > 0 && frame.predicted.intraLike * 2 > macroblocks && bits > cutBits;
        return Coding{bits, cut};
    };
    // A picture whose means moved is never repeated away (it may be a flash or a cut).
    const RateDecision d = rate_.DecidePredicted(code, [&] { return !meansMoved(); });
    if (d.cut) {
        frame = EncodeIntra(rate_.Start(true).step);
        frame.codings = d.codings + 1;
        return frame;
    }
    std::swap(reconstruction_, candidate_);
    std::swap(previousField_, interWork_.field);
    noiseFloor_ = frame.predicted.noiseFloor;
    frame.keyFrame = false;
    frame.quantiser = params.quantiser;
    frame.halfStep = params.halfStep;
    frame.step = d.step;
    frame.codings = d.codings;
    frame.repeated = d.repeated;
    noRounding_ = params.noRounding;
    ++sinceKeyFrame_;
    return frame;
}

}  // namespace lx::wmv9
