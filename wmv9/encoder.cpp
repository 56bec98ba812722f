#include "wmv9/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "wmv9/bit_writer.h"
#include "wmv9/intra_picture.h"

namespace lx::wmv9 {
namespace {

int MacroblocksOf(int samples) {
    return (samples + 15) / 16;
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
    w.Put(1, 1);  // reserved (FASTTX): 1, the transform of SMPTE 421M
    w.Put(1, 1);  // FASTUVMC on
    w.Put(0, 1);  // EXTENDED_MV off
    w.Put(0, 2);  // DQUANT off
    w.Put(0, 1);  // VSTRANSFORM off
    w.Put(0, 1);  // reserved (transform tables): 0
    w.Put(0, 1);  // OVERLAP off
    w.Put(0, 1);  // SYNCMARKER off
    w.Put(0, 1);  // RANGERED off
    w.Put(0, 3);  // MAXBFRAMES 0
    w.Put(3, 2);  // QUANTIZER: uniform in every picture
    w.Put(0, 1);  // FINTERPFLAG off
    w.Put(1, 1);  // reserved (RTM): 1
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
    const double fps =
        static_cast<double>(settings.frameRateNumerator) / settings.frameRateDenominator;
    bitsPerFrame_ = static_cast<double>(settings.bitsPerSecond) / fps;
    // A first guess from the bits a sample may take; the rate corrects it from the first frame.
    const double bitsPerSample =
        bitsPerFrame_ / (static_cast<double>(settings.width) * settings.height);
    quantiser_ = settings.fixedQuantiser > 0
                     ? settings.fixedQuantiser
                     : std::clamp(static_cast<int>(std::lround(1.2 / bitsPerSample)), 2, 31);
    padded_.Allocate(MacroblocksOf(settings.width), MacroblocksOf(settings.height));
    reconstruction_.Allocate(padded_.mbWidth, padded_.mbHeight);
    open_ = true;
    return true;
}

CodedFrame Encoder::Encode(const PictureView& picture) {
    CodedFrame frame;
    if (!open_)
        return frame;
    PadToMacroblocks(picture, settings_.width, settings_.height, padded_);
    IntraPictureParams params;
    params.quantiser = quantiser_;
    params.frameCount = static_cast<int>(frameCount_ & 3);
    frame.data = EncodeIntraPicture(padded_, params, reconstruction_, nullptr, &work_);
    frame.keyFrame = true;
    frame.quantiser = quantiser_;
    ++frameCount_;
    if (settings_.fixedQuantiser == 0)
        UpdateQuantiser(static_cast<int64_t>(frame.data.size()) * 8);
    return frame;
}

void Encoder::UpdateQuantiser(int64_t bits) {
    // Intra pictures take bits roughly in inverse proportion to the quantiser.
    const double ratio = static_cast<double>(bits) / bitsPerFrame_;
    int next = static_cast<int>(std::lround(quantiser_ * std::pow(ratio, 0.7)));
    next = std::clamp(next, quantiser_ - 3, quantiser_ + 3);
    quantiser_ = std::clamp(next, 1, 31);
}

}  // namespace lx::wmv9
