// libavcodec's wmav2 decoder fed our encoder's packets, for the tests: what it gives out and
// whether it complained.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "wma/encoder.h"

namespace lx::wma::test {

struct Decoded {
    std::vector<std::vector<float>> channels;  // after the decoder's own start-up skip
    int warnings = 0;                          // log lines at warning level or worse
    std::string firstWarning;
    int packetsRefused = 0;
};

// Decodes the packets as a stream of the encoder's format (its declared rate, block size and
// format data); with flush, also what the decoder gives out at the end of the stream.
Decoded DecodeWithLibavcodec(const Encoder& encoder, const std::vector<Packet>& packets,
                             bool flush = true);

// The decoder skips this many samples at the start of a stream (two frames).
constexpr int kDecoderSkip = 2 * Encoder::kFrameSamples;

// Test material, -1..1, per channel: a named signal of `seconds` at 44.1 kHz.
enum class Material { Tone, Speech, Music, Silence, HalfSilence, Noise };
std::string MaterialName(Material m);
inline void PrintTo(Material m, std::ostream* os) { *os << MaterialName(m); }
std::vector<std::vector<float>> MakeMaterial(Material m, double seconds, uint32_t seed);

// Codes the whole signal (whole frames, the last one padded with silence, then one frame of
// silence so that the decoder gives every input sample out in whole frames) and returns the
// encoder, finished, with its packets.
struct Coded {
    Encoder encoder;
    std::vector<Packet> packets;
};
// maxWaitFrames: as EncoderSettings has it.
Coded EncodeSignal(const std::vector<std::vector<float>>& signal, int quality,
                   bool keepReconstruction = true,
                   int maxWaitFrames = EncoderSettings{}.maxWaitFrames);

}  // namespace lx::wma::test

namespace lx::wma::test {

// A signal coded and decoded again, aligned with its source; `bytesPerSecond` what the coded
// stream took.
struct RoundTrip {
    std::vector<std::vector<float>> decoded;  // decoded[c][i] belongs to source[c][i]
    double bytesPerSecond = 0;
    int warnings = 0;
};
// Through our encoder at a quality, and through FFmpeg's wmav2 encoder at a bit rate; both
// decoded by libavcodec's wmav2.
RoundTrip OursRoundTrip(const std::vector<std::vector<float>>& signal, int quality,
                        int maxWaitFrames = EncoderSettings{}.maxWaitFrames);
// lag: FFmpeg's delay in samples when known; INT_MIN measures it.
RoundTrip FfmpegRoundTrip(const std::vector<std::vector<float>>& signal, int64_t bitsPerSecond,
                          int lag = -2147483647 - 1);

}  // namespace lx::wma::test
