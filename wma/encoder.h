// Our Windows Media Audio 2 encoder (format tag 0x0161): variable bit rate at a quality.
//
// Frames of 2048 samples per channel, each one MDCT block with the sine window; the masking
// model (psychoacoustic.h) sets how much noise each exponent band may carry and the quality
// sets how far below (or above) that threshold the coder puts it: the noise-to-mask ratio
// target of NoiseToMaskDb. Bands whose coefficients all quantise to zero, and channels that
// do, cost next to nothing, so silence takes a few bits a frame. Mid/side stereo where it
// codes cheaper. The frames go into superframes of a fixed block size with the bit reservoir
// (superframe.h): the packets are all one size, each covering as many frames as fit, or as
// have waited maxWaitFrames.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wma/mdct.h"
#include "wma/psychoacoustic.h"
#include "wma/superframe.h"

namespace lx::wma {

struct EncoderSettings {
    int sampleRate = 44100;
    int channels = 2;
    int quality = 75;  // 50, 75 or 90 (any 1..100 codes; those three are the documented ones)
    bool keepReconstruction = false;  // keep what a decoder gives out, for tests
    // The most coded frames that wait for a packet to fill (below 0: up to the 15 a packet
    // can end). Fewer lose less sound to a crash and cost more on silence (see superframe.h);
    // the file writer lets one wait.
    int maxWaitFrames = -1;
};

// The noise-to-mask ratio, in dB, the coder aims every band at for a quality: 50 gives +12,
// 75 gives +5, 90 gives 0 (noise at the masking threshold of the coder's model, which is a
// cautious one); between and beyond them it runs linearly through those points.
double NoiseToMaskDb(int quality);

// Empty when the encoder can code the settings; otherwise why not.
std::string CheckSettings(const EncoderSettings& settings);

class Encoder {
public:
    static constexpr int kFrameSamples = 2048;
    // The decoder's output lags the input by one frame: its frame f is input [f - 1, f) frames.
    static constexpr int kDelaySamples = kFrameSamples;

    bool Open(const EncoderSettings& settings, std::string* why = nullptr);
    const EncoderSettings& Settings() const { return settings_; }

    // The stream's format: the block (packet) size, the bit rate the format block declares
    // (the decoder derives its coding tables from it; the stream's real rate follows the
    // content), and the format block's extra bytes (samples per block, the coding options, the
    // superblock size).
    int BlockBytes() const { return blockBytes_; }
    int DeclaredBitsPerSecond() const;
    std::vector<uint8_t> FormatData() const;

    // Codes one frame: kFrameSamples samples of each channel, -1..1.
    void Encode(const float* const* channels);
    // Ends the stream: the frames held go into packets; after this no more frames. The decoder
    // gives a frame's input out with the next frame: a caller that wants its last input out
    // in whole frames (not only in the decoder's end-of-stream flush, which some players never
    // ask for) codes one frame of silence after it, as the file writer does.
    void Finish();
    // The packets complete so far, in order.
    std::vector<Packet> TakePackets();

    // With keepReconstruction (which costs an inverse transform a frame): per channel, what
    // the decoder gives out, frame after frame from frame 0 (the first kDelaySamples are the
    // silence before the first input).
    const std::vector<float>& Reconstruction(int channel) const { return recon_[size_t(channel)]; }
    int64_t FramesCoded() const { return frames_; }

private:
    struct Coded;
    void CodeFrame(double* const* spectra, const double* const* samples, Bits* out,
                   double* const* decoded);

    EncoderSettings settings_;
    int blockBytes_ = 0;
    int offsetBits_ = 0;
    double noiseToMask_ = 1.0;  // as an energy factor
    std::unique_ptr<Mdct> mdct_;
    std::unique_ptr<SuperframePacker> packer_;
    BandLayout bands_;
    std::array<std::vector<double>, 2> history_;  // the last frame's input, 16-bit scale
    std::array<std::vector<double>, 2> tail_;     // the decoded overlap into the next frame
    std::array<std::vector<float>, 2> recon_;
    int64_t frames_ = 0;
    int lastSteps_ = 0;  // how much coarser than wanted the last frame was coded
    std::array<PreEchoParts, 2> preEchoParts_;
    struct Scratch {  // buffers of one frame, kept so that a frame allocates nothing
        std::vector<double> wanted, block, out;
        std::array<std::vector<double>, 2> spectrum, decoded, raw;
    } scratch_;
    bool finished_ = false;
};

}  // namespace lx::wma
