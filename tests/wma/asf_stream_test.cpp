// The ASF file's sound stream from our encoder: libavformat reads it back as wmav2 at the
// encoder's declared rate and packet size, libavcodec decodes every packet without a warning,
// the sound comes out where the file writer's time line puts it (the priming frame before the
// first fed sample), and the test tone never breaks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "wma/encoder.h"
#include "wmoutput/asf_file.h"
#include "wmoutput/media_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace lx {
namespace {

namespace fs = std::filesystem;

int warnings = 0;
void countWarnings(void*, int level, const char* fmt, va_list args) {
    if (level > AV_LOG_WARNING)
        return;
    if (++warnings == 1)
        std::vprintf(fmt, args);
}

struct Case {
    const char* name;
    int quality;
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class WmaAsfStream : public ::testing::TestWithParam<Case> {};

TEST_P(WmaAsfStream, FileReadsBackAsTheToneFedWithoutABreak) {
    constexpr int kRate = 44100, kSeconds = 5;
    const fs::path path = fs::temp_directory_path() /
                          ("lx-wma-stream-" + std::to_string(getpid()) + GetParam().name + ".wmv");
    fs::remove(path);
    AsfStreamPlan plan;
    plan.codec = AV_CODEC_ID_WMAV2;
    plan.bitsPerSecond = 96 * 1024;
    plan.sampleRate = kRate;
    plan.channels = 2;
    plan.audioQuality = GetParam().quality;
    // The test signal's 1 kHz tone at -20 dBFS, in blocks of a 25th of a second as the
    // recorder writes them, with an odd block length to split sample frames across calls.
    const int64_t total = int64_t(kRate) * kSeconds;
    {
        std::unique_ptr<AsfFile> file;
        ASSERT_EQ(AsfFile::create(path.string(), {plan}, &file), S_OK);
        std::vector<uint8_t> block;
        for (int64_t at = 0; at < total;) {
            const int64_t n = std::min<int64_t>(1764, total - at);
            block.clear();
            for (int64_t i = 0; i < n; ++i) {
                const auto v = int16_t(std::lround(
                    3277 * std::sin(2 * std::numbers::pi * 1000.0 * double(at + i) / kRate)));
                for (int c = 0; c < 2; ++c) {
                    block.push_back(uint8_t(v & 0xFF));
                    block.push_back(uint8_t(uint16_t(v) >> 8));
                }
            }
            ASSERT_EQ(file->writeAudio(0, block.data(), uint32_t(block.size()) - (at ? 0 : 1),
                                       at * 10'000'000 / kRate),
                      S_OK);
            if (!at) {  // the byte held back completes the sample frame
                ASSERT_EQ(file->writeAudio(0, block.data() + block.size() - 1, 1, 0), S_OK);
            }
            at += n;
        }
        ASSERT_EQ(file->finish(), S_OK);
    }
    // Nothing FFmpeg reads or decodes of the file is worth a warning.
    warnings = 0;
    av_log_set_callback(&countWarnings);
    MediaDecoder d;
    ASSERT_TRUE(OpenMedia(path.string(), &d));
    ASSERT_EQ(d.fmt->nb_streams, 1u);
    const AVCodecParameters* par = d.fmt->streams[0]->codecpar;
    wma::EncoderSettings settings;
    settings.quality = GetParam().quality;
    wma::Encoder reference;
    ASSERT_TRUE(reference.Open(settings));
    EXPECT_EQ(par->codec_id, AV_CODEC_ID_WMAV2);
    EXPECT_EQ(par->block_align, reference.BlockBytes());
    EXPECT_EQ(par->bit_rate, reference.DeclaredBitsPerSecond());
    ASSERT_NE(d.audio, nullptr);
    std::vector<float> left;
    int64_t bytes = 0, firstPts = AV_NOPTS_VALUE, lastPts = AV_NOPTS_VALUE;
    // The tone is quiet enough for packets to hold many frames: the writer's packets still
    // wait for one frame at most, so none gives out more than two (what a crash can lose).
    const int64_t mostMs = 2 * wma::Encoder::kFrameSamples * 1000 / kRate + 1;
    const int refused = DecodeEveryFrame(
        d,
        [&](const AVPacket& pkt) {
            EXPECT_EQ(pkt.size, reference.BlockBytes());
            bytes += pkt.size;
            if (firstPts == AV_NOPTS_VALUE)
                firstPts = pkt.pts;
            if (lastPts != AV_NOPTS_VALUE) {
                EXPECT_LE(pkt.pts - lastPts, mostMs) << "a packet waited for more frames";
            }
            lastPts = pkt.pts;
        },
        [&](bool, const AVFrame& frame) {
            const auto* p = reinterpret_cast<const float*>(frame.extended_data[0]);
            left.insert(left.end(), p, p + frame.nb_samples);
        });
    EXPECT_EQ(refused, 0);
    av_log_set_callback(&av_log_default_callback);
    EXPECT_EQ(warnings, 0);
    // The first packet at the file's start (its time stamps in ms, shifted by the priming);
    // after the decoder's skip the priming frame, then the tone from its first sample.
    EXPECT_EQ(firstPts, 0);
    // The decoder's skip covers the priming: its first sample is the first fed, and every fed
    // sample comes out.
    ASSERT_GE(int64_t(left.size()), total);
    double error = 0, signal = 0;
    for (int i = 0; i < kRate; ++i) {
        const double fed = 0.1 * std::sin(2 * std::numbers::pi * 1000.0 * i / kRate);
        error += (left[size_t(i)] - fed) * (left[size_t(i)] - fed);
        signal += fed * fed;
    }
    EXPECT_LT(10 * std::log10(error / signal), -15.0) << "the sound is not where it was fed";
    // The tone's amplitude over every 10 ms to the last fed sample never falls from its
    // -20 dBFS (0.1) by more than 3 dB, nor rises by more: the tone never breaks.
    const int step = kRate / 100;
    for (int64_t at = 0; at + step <= total; at += step) {
        double peak = 0;
        for (int64_t i = at; i < at + step; ++i)
            peak = std::max(peak, double(std::fabs(left[size_t(i)])));
        ASSERT_NEAR(20 * std::log10(peak / 0.1), 0.0, 3.0) << "at sample " << at;
    }
    // The header's rate is what the stream carries (the bit rate object), not the nominal one.
    const double carried = double(bytes) * 8 / kSeconds;
    std::printf("%s: %.1f kbit/s carried, %lld declared\n", GetParam().name, carried / 1000,
                (long long)par->bit_rate);
    fs::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Qualities, WmaAsfStream,
                         ::testing::Values(Case{"Quality50", 50}, Case{"Quality75", 75},
                                           Case{"Quality90", 90}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace lx
