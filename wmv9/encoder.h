// Windows Media Video 9 (VC-1 Main profile, FourCC WMV3) encoder: progressive 4:2:0 pictures in,
// one coded frame per picture out: an I picture first and at least every keyFrameDistance
// pictures (and at a cut), P pictures between.
//
// Contract: Open once with settings CheckSettings accepts; then Encode one picture at a time from
// one thread. Encode never keeps a reference to the picture. There are no B pictures, so nothing
// is held back and Flush has nothing to return; it exists so callers drain the encoder.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wmv9/intra_picture.h"
#include "wmv9/picture.h"
#include "wmv9/predicted_picture.h"
#include "wmv9/rate_control.h"

namespace lx::wmv9 {

struct EncoderSettings {
    int width = 0;  // luma samples, 1..4096 within the level's macroblock count
    int height = 0;
    int frameRateNumerator = 25;  // frames per second = numerator / denominator
    int frameRateDenominator = 1;
    int64_t bitsPerSecond = 1024 * 1024;
    int keyFrameDistance = 1;  // largest distance between key frames, in frames
    int fixedQuantiser = 0;    // 1..31 codes every picture with that PQINDEX; 0 follows the rate
    // The constant bit rate's buffer: every window of this length carries at most its share of
    // bits (the ASF stream's buffer window).
    int bufferWindowMs = 3000;
};

// Main level's limits.
inline constexpr int kMaxMacroblocksPerFrame = 1620;
inline constexpr int kMaxMacroblocksPerSecond = 40500;
inline constexpr int64_t kMaxBitsPerSecond = 10'000'000;

// Empty when the settings can be coded at Main profile, Main level; otherwise the reason, as a
// sentence for the operator.
std::string CheckSettings(const EncoderSettings& settings);

// The 4-byte sequence header (STRUCT_C) the container carries as the stream's private data.
std::array<uint8_t, 4> SequenceHeader(const EncoderSettings& settings);

struct CodedFrame {
    std::vector<uint8_t> data;
    bool keyFrame = false;
    int quantiser = 0;               // PQINDEX the picture was coded with
    bool halfStep = false;           // and HALFQP
    int step = 0;                    // the AC step: 2 * quantiser (+ 1 with HALFQP)
    PredictedPictureInfo predicted;  // for P pictures, what the coding chose
    int codings = 0;                 // times the picture was coded to give this frame
    bool repeated = false;  // sent as the previous picture again to hold the rate
};

class Encoder {
public:
    // False, with the reason in `error` (when given), if CheckSettings refuses the settings; the
    // encoder is then unusable.
    bool Open(const EncoderSettings& settings, std::string* error = nullptr);
    bool IsOpen() const { return open_; }
    const EncoderSettings& Settings() const { return settings_; }

    // Codes one picture of the configured size. The encoder must be open.
    CodedFrame Encode(const PictureView& picture);
    std::vector<CodedFrame> Flush() { return {}; }

    // The last coded picture as the decoder reconstructs it, in whole macroblocks.
    const MacroblockPicture& Reconstruction() const { return reconstruction_; }

    // Bits in the rate's buffer after the last picture (drained at the rate, never below 0).
    double BufferFullness() const { return rate_.BufferBits(); }

private:
    CodedFrame EncodeIntra(int step);
    // A key picture: coded at the rate's step, and once more when far from its target.
    CodedFrame EncodeKey();
    // A P picture, coded again coarser or sent as a repeat of the previous when the rate asks,
    // and as an I picture when it turns out to be a cut.
    // `meansMoved`: whether most macroblocks' means moved from the previous source picture.
    CodedFrame EncodePredicted(const std::function<bool()>& meansMoved);

    EncoderSettings settings_;
    bool open_ = false;
    int64_t frameCount_ = 0;
    int64_t sinceKeyFrame_ = 0;
    bool noRounding_ = true;  // RND of the last picture: 1 after an I, toggled by each P
    RateControl rate_;
    MacroblockPicture padded_;
    MacroblockPicture reconstruction_;
    MacroblockPicture candidate_;  // a P picture's reconstruction until it is taken
    IntraPictureWork work_;
    PredictedPictureWork interWork_;
    VectorField previousField_;
    int noiseFloor_ = 0;  // of the last P picture
    bool repeatedLast_ = false;  // the last picture repeated the one before
    std::vector<int> sourceSums_;  // the last source picture's luma sums, a macroblock each
};

}  // namespace lx::wmv9
