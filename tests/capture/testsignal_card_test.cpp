// The card's picture options: noise over every frame and a file played as the card's picture
// and sound, on real files FFmpeg reads (written here as Y4M and WAV, or made by ffmpeg).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/testsignal/testsignal.h"
#include "capture/testsignal/testsignal_card.h"
#include "platform/clock.h"
#include "tests/capture/y4m.h"

using namespace lx;

namespace {

// Files go into a directory per process, under TMPDIR or under /tmp when that is unset or empty,
// so runs side by side do not overwrite each other's files. The directory is made on each call,
// and an existing one is no error.
std::string tempPath(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    std::filesystem::path p = std::filesystem::path(dir && *dir ? dir : "/tmp") /
                              ("lx_card_" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return (p / name).string();
}

// --- Options --------------------------------------------------------------------------------

TEST(CardPictureOptions, ParseAndRefuseNamingTheItem) {
    SignalOptions o;
    std::string error;
    // The source value holds a space and a second '=', so the item must be split at its first '='
    // only and end at the comma. lost=1/9 leaves the 9 in lostPeriod.
    ASSERT_TRUE(parseSignalOptions("noise=8,noise-seed=77,source=/a b/c=d.mkv,lost=1/9", &o,
                                   &error))
        << error;
    EXPECT_EQ(o.noiseStdDev, 8u);
    EXPECT_EQ(o.noiseSeed, 77u);
    EXPECT_EQ(o.sourcePath, "/a b/c=d.mkv");
    EXPECT_EQ(o.lostPeriod, 9u);
    // The same struct goes in again, still holding the values above, so an empty string has to put
    // the defaults back and not just leave the fields alone.
    ASSERT_TRUE(parseSignalOptions("", &o, &error));
    EXPECT_EQ(o.noiseStdDev, 0u);
    EXPECT_TRUE(o.sourcePath.empty());
    struct Bad {
        const char* text;
        const char* named;
    };
    // 0 and 65 are whole numbers refused for their range; the others fail on sign, fraction,
    // missing value or text. The error must quote the item, except for a repeated key, where it
    // must say "given twice".
    for (const Bad& b : {Bad{"noise=0", "noise=0"}, Bad{"noise=65", "noise=65"},
                         Bad{"noise=-3", "noise=-3"}, Bad{"noise=2.5", "noise=2.5"},
                         Bad{"noise=", "noise="}, Bad{"source=", "source="},
                         Bad{"noise-seed=x", "noise-seed=x"}, Bad{"noise=4,noise=5", "given twice"}}) {
        SCOPED_TRACE(b.text);
        EXPECT_FALSE(parseSignalOptions(b.text, &o, &error));
        EXPECT_NE(error.find(b.named), std::string::npos) << error;
    }
}

// --- Noise ----------------------------------------------------------------------------------

struct Spread {
    double mean = 0, sd = 0;
};
// Gathers the deviations from level and their squares in one pass, then takes sd as the root of
// mean square minus squared mean. Bytes 126 and 130 around 128 give s = 0 and s2 = 8, so mean 0
// and sd 2. An empty vector would divide by zero.
Spread spreadAround(const std::vector<uint8_t>& v, int level) {
    double s = 0, s2 = 0;
    for (uint8_t b : v) {
        s += b - level;
        s2 += double(b - level) * (b - level);
    }
    Spread r;
    r.mean = s / double(v.size());
    r.sd = std::sqrt(s2 / double(v.size()) - r.mean * r.mean);
    return r;
}

TEST(CardNoise, HasTheAskedSpreadIsNewEveryFrameAndTheSameForTheSameSeed) {
    // 829440 samples keep chance out of the limits below: at sd 20 the mean of independent samples
    // strays by about 20 / 911 = 0.02, inside the 0.05 allowed.
    constexpr size_t kRow = 1440, kRows = 576;
    for (uint32_t sd : {2u, 8u, 20u}) {
        SCOPED_TRACE(sd);
        NoisePlan plan, again, other;
        prepareNoise(&plan, sd, 1);
        prepareNoise(&again, sd, 1);
        prepareNoise(&other, sd, 2);
        auto frame = [&](const NoisePlan& p, uint64_t k) {
            // Mid-grey leaves room both ways: at sd 20 the ends of the byte range are over 6
            // deviations off, so clipping cannot narrow the measured spread noticeably.
            std::vector<uint8_t> v(kRow * kRows, 128);
            addNoise(p, k, v.data(), kRow, int(kRows), kRow);
            return v;
        };
        const std::vector<uint8_t> f5 = frame(plan, 5);
        const Spread s = spreadAround(f5, 128);
        EXPECT_NEAR(s.sd, sd, 0.05 * sd);
        EXPECT_NEAR(s.mean, 0, 0.05);
        // The second plan was prepared on its own, so equality shows that the noise follows from
        // spread, seed and frame number, not from anything kept in one plan.
        EXPECT_EQ(f5, frame(again, 5));
        // Another frame or another seed: noise that does not follow this one (correlation ~0).
        for (const std::vector<uint8_t>& g : {frame(plan, 6), frame(other, 5)}) {
            double c = 0;
            for (size_t i = 0; i < f5.size(); ++i)
                c += double(f5[i] - 128) * (g[i] - 128);
            // The mean product over the variance is near 1 for identical noise and near 0 for
            // unrelated noise. Both means are close to zero, so they are not subtracted.
            EXPECT_LT(std::abs(c / double(f5.size())) / (s.sd * s.sd), 0.02);
        }
    }
}

TEST(CardNoise, HeldToTheByteRangeAndLeavesRowPaddingAlone) {
    NoisePlan plan;
    prepareNoise(&plan, 20, 3);
    // Two rows of 6 bytes, 8 bytes apart: black, then white.
    std::vector<uint8_t> v = {0, 0, 0, 0, 0, 0, 77, 77, 255, 255, 255, 255, 255, 255, 77, 77};
    // Row length 6 and stride 8 differ here, so bytes 6, 7, 14 and 15 are padding and must keep
    // their 77.
    addNoise(plan, 1, v.data(), 6, 2, 8);
    for (int i = 0; i < 6; ++i) {
        // Without clamping, 0 - 5 would be stored as 251 and 255 + 5 as 4; either lands on the
        // wrong side of 128.
        EXPECT_LT(v[i], 128) << i;  // never wrapped round to white
        EXPECT_GT(v[8 + i], 128) << i;
    }
    EXPECT_EQ(v[6], 77);
    EXPECT_EQ(v[7], 77);
    EXPECT_EQ(v[14], 77);
    EXPECT_EQ(v[15], 77);
}

TEST(CardNoise, ThePatternKeepsItsFrameCodeUnderHeavyNoise) {
    SignalOptions o;
    ASSERT_TRUE(parseSignalOptions("noise=24", &o, nullptr));
    for (uint32_t fourcc : {kFourccYUY2, kFourccUYVY}) {
        const FormatBlock format = testSignalFormat(fourcc, 720, 576);
        CardPicture card;
        ASSERT_TRUE(prepareCardPicture(&card, o, format, kTestSignalInputPattern, nullptr));
        EXPECT_FALSE(cardPictureMakesParts(card));
        std::vector<uint8_t> out(testSignalFrameBytes(format));
        // UYVY stores luma in the odd bytes and YUY2 in the even ones; the reader then steps 2
        // bytes per pixel along rows of 1440.
        const int lumaAt = fourcc == kFourccUYVY ? 1 : 0;
        for (uint64_t k : {0ull, 1ull, 25ull, 12345ull}) {
            renderCardPicture(card, k, 40000, out.data());
            uint32_t n = 0;
            ASSERT_TRUE(readFrameCode(out.data() + lumaAt, 2, 1440, 720, 576, &n)) << k;
            EXPECT_EQ(n, k);
        }
    }
}

// --- Source files ---------------------------------------------------------------------------

constexpr int kSourceFrames = 20;
// Frames 0 to 19 get 16 to 187, each value once and 9 apart, so a luma read back names exactly one
// file frame and the byte never overflows.
uint8_t sourceLuma(int i) {
    return uint8_t(16 + 9 * i);
}

// A Y4M file of kSourceFrames flat frames at the given rate; frame i has luma sourceLuma(i).
std::string writeY4m(const std::string& name, const char* rate) {
    const std::string path = tempPath(name);
    EXPECT_TRUE(test::WriteFlatY4m(path, 64, 48, rate, kSourceFrames, sourceLuma)) << path;
    return path;
}

// y4mRate goes into the file and fps into the expected frame number, so both must state the same
// rate: "25:2" goes with 12.5.
struct RateCase {
    const char* name;
    const char* y4mRate;
    double fps;
};
// googletest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.name;
}
class CardSourceRate : public ::testing::TestWithParam<RateCase> {};

// Each delivered frame shows the file's frame of that instant, looped, with the frame code drawn
// over it and no flash.
TEST_P(CardSourceRate, ShowsTheFramesOfItsInstantLoopedWithTheMarks) {
    const RateCase& rc = GetParam();
    SignalOptions o;
    o.sourcePath = writeY4m(std::string("flat_") + rc.name + ".y4m", rc.y4mRate);
    const FormatBlock format = testSignalFormat(kFourccYUY2, 352, 288);
    CardPicture card;
    std::string error;
    ASSERT_TRUE(prepareCardPicture(&card, o, format, kTestSignalInputPattern, &error)) << error;
    std::vector<uint8_t> out(testSignalFrameBytes(format));
    for (uint64_t k = 0; k < 100; ++k) {
        SCOPED_TRACE(k);
        renderCardPicture(card, k, 40000, out.data());
        // Frame k stands at k x 40 ms. At 12.5 fps k = 3 gives 1.5, so frame 1, and k = 41 gives
        // 20.5, so frame 20, which loops to 0. The 1e-9 stops a product that rounds just below a
        // whole number from falling to the frame before.
        const int shown = int(std::floor(double(k) * 0.04 * rc.fps + 1e-9)) % kSourceFrames;
        const uint8_t want = sourceLuma(shown);
        // The top-left corner (luma bytes) and the middle of the bottom row.
        EXPECT_EQ(out[0], want);
        // Rows are 704 bytes long; the even offset 352 in row 287 is the luma of pixel 176.
        EXPECT_EQ(out[size_t(287) * 704 + 352], want);
        uint32_t n = 0;
        ASSERT_TRUE(readFrameCode(out.data(), 2, 704, 352, 288, &n));
        EXPECT_EQ(n, k);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, CardSourceRate,
                         ::testing::Values(RateCase{"same_rate", "25:1", 25},
                                           RateCase{"half_rate", "25:2", 12.5},
                                           RateCase{"double_rate", "50:1", 50}),
                         [](const auto& info) { return std::string(info.param.name); });

// Writes the low byte first, as RIFF wants, whatever the host's byte order: 0x1234 goes out as 34
// 12.
void put16(std::ofstream& f, uint16_t v) {
    f.put(char(v & 0xFF)).put(char(v >> 8));
}
void put32(std::ofstream& f, uint32_t v) {
    put16(f, uint16_t(v & 0xFFFF));
    put16(f, uint16_t(v >> 16));
}

// A stereo 16-bit WAV at 48 kHz of frames sample frames: left n x 7 - 9000, right its negative.
std::string writeWav(const std::string& name, uint32_t frames) {
    const std::string path = tempPath(name);
    std::ofstream f(path, std::ios::binary);
    f << "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36, plus 4 bytes per sample frame.
    put32(f, 36 + frames * 4);
    f << "WAVEfmt ";
    put32(f, 16);
    put16(f, 1);
    put16(f, 2);
    put32(f, 48000);
    put32(f, 48000 * 4);
    put16(f, 4);
    put16(f, 16);
    f << "data";
    put32(f, frames * 4);
    for (uint32_t n = 0; n < frames; ++n) {
        // The ramp makes each sample tell its position. 2400 frames run from -9000 to 7793; beyond
        // 5967 frames the value would no longer fit 16 bits.
        const int16_t v = int16_t(int(n) * 7 - 9000);
        put16(f, uint16_t(v));
        put16(f, uint16_t(int16_t(-v)));
    }
    return path;
}

TEST(CardSource, PlaysTheFilesSoundLoopedWithoutAGap) {
    constexpr uint32_t kFrames = 2400;  // 50 ms
    SignalOptions o;
    o.sourcePath = writeWav("ramp.wav", kFrames);
    CardSound sound;
    // Rate and channel count match the file, so the samples can be compared exactly, without
    // resampling or mixing.
    prepareCardSound(&sound, o, 48000, 2, 40000, {});
    ASSERT_TRUE(sound.source);
    // Buffers that do not divide the file: the seams fall inside them.
    std::vector<int16_t> got;
    // 7000 sample frames pass the file's end at 2400 and 4800, inside the third and fifth buffers.
    // The calls differ only in their buffer, so the play position has to carry over from one to
    // the next.
    for (int b = 0; b < 7; ++b) {
        std::vector<int16_t> buf(size_t(1000) * 2);
        renderCardSound(sound, 0, 1000, buf.data());
        got.insert(got.end(), buf.begin(), buf.end());
    }
    for (size_t n = 0; n < got.size() / 2; ++n) {
        // At a seam the ramp drops from 7793 at n = 2399 to -9000 at n = 2400, so one lost,
        // repeated or silent sample shifts the rest and fails.
        const int16_t v = int16_t(int(n % kFrames) * 7 - 9000);
        ASSERT_EQ(got[2 * n], v) << n;
        ASSERT_EQ(got[2 * n + 1], -v) << n;
    }
}

TEST(CardSource, AFileWithSoundPlaysItsPictureAndAnUnreadableOneIsRefusedByName) {
    const std::string clip = tempPath("clip.mkv");
    // Needs the ffmpeg program on the path. The clip is one second of moving picture with a tone;
    // mpeg4 is lossy, so the test reads back the frame code and not exact pixels.
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=s=160x120:r=25:d=1 -f lavfi "
                             "-i sine=f=1000:d=1 -c:v mpeg4 -c:a pcm_s16le '" +
                             clip + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const FormatBlock format = testSignalFormat(kFourccYUY2, 352, 288);
    SignalOptions o;
    o.sourcePath = clip;
    CardPicture card;
    std::string error;
    ASSERT_TRUE(prepareCardPicture(&card, o, format, kTestSignalInputPattern, &error)) << error;
    std::vector<uint8_t> out(testSignalFrameBytes(format));
    for (uint64_t k = 0; k < 3; ++k) {
        renderCardPicture(card, k, 40000, out.data());
        uint32_t n = 0;
        ASSERT_TRUE(readFrameCode(out.data(), 2, 704, 352, 288, &n));
        EXPECT_EQ(n, k);
    }

    // Not a media file: both the plan and the device refuse it, naming it.
    const std::string junk = tempPath("junk.mkv");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(junk) << "not a picture";
    o.sourcePath = junk;
    EXPECT_FALSE(prepareCardPicture(&card, o, format, kTestSignalInputPattern, &error));
    EXPECT_NE(error.find(junk), std::string::npos) << error;
    Clock clock;
    CaptureConfig config;
    config.clock = &clock;
    config.signalOptions = "source=" + junk;
    // Cleared because the refusal above already left the file's name here; otherwise the last
    // check could pass on the old text.
    error.clear();
    EXPECT_FALSE(kTestSignalBackend.open(config, DeviceEntry{}, &error));
    EXPECT_NE(error.find(junk), std::string::npos) << error;
}

}  // namespace
