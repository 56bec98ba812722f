// End-to-end: the recorder on the test signal playing a file as the card's picture (source=) and
// with a tuner's noise over it (noise=): the recording, read back with FFmpeg, shows the file's
// pictures frame by frame under the frame numbers, plays the file's sound instead of the test
// tone, and carries the noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/testsignal/testsignal.h"
#include "tests/capture/y4m.h"
#include "tests/recorder/rig.h"
#include "tests/wmoutput/media_readback.h"

namespace lx::test {
namespace {

constexpr int kSourceFrames = 20;
int sourceLuma(int i) {
    return 30 + 9 * i;
}

// 20 flat frames at 25 a second (frame i of luma sourceLuma(i)) with a 1 kHz tone, as FFV1 and
// PCM in Matroska.
std::string makeSource(const std::string& folder) {
    const std::string y4m = folder + "/flat.y4m", mkv = folder + "/source.mkv";
    EXPECT_TRUE(WriteFlatY4m(y4m, 64, 48, "25:1", kSourceFrames, sourceLuma)) << y4m;
    const std::string make = "ffmpeg -v error -y -i '" + y4m +
                             "' -f lavfi -i sine=f=1000:d=5 -shortest -c:v ffv1 -c:a pcm_s16le '" +
                             mkv + "'";
    EXPECT_EQ(std::system(make.c_str()), 0) << make;
    return mkv;
}

struct CardCase {
    const char* name;
    const char* noise;  // appended to the signal options
    double minSpread;   // luma standard deviation within a flat frame's corner, decoded
    double maxSpread;
};
void PrintTo(const CardCase& c, std::ostream* os) {
    *os << c.name;
}

class CardPictureRecording : public ::testing::TestWithParam<CardCase> {};

TEST_P(CardPictureRecording, ShowsTheFileFrameByFrameWithItsSound) {
    const CardCase& c = GetParam();
    const std::string source = makeSource(makeTempFolder(std::string("card_source_") + c.name));
    RigOptions o = SmallRig(SustainedClockSpeed(4, 352, 288), 60,
                            "source=" + source + c.noise);
    o.width = 352;  // room for a frame code the decoder reads back
    o.height = 288;
    o.bitrateKbps = 1024;
    Rig rig(o);
    ASSERT_EQ(rig.start(), 0);
    rig.runFor(4);
    ASSERT_EQ(rig.recorder->StopRecording(), 0);
    ExpectNoFramesLost(*rig.recorder, o.clockSpeed);
    const std::vector<std::string> files = rig.wmvFiles();
    ASSERT_EQ(files.size(), 1u);

    int frames = 0, unreadable = 0, wrongPicture = 0;
    double spreadSum = 0;
    int64_t lastCode = -1, crossings = 0, samples = 0;
    bool low = false;
    ReadBackOptions options;
    options.onVideoFrame = [&](int, const uint8_t* luma, int stride, int width, int height) {
        ++frames;
        uint32_t code = 0;
        if (!readFrameCode(luma, 1, stride, width, height, &code)) {
            ++unreadable;
            return;
        }
        if (lastCode >= 0) {
            EXPECT_EQ(int64_t(code), lastCode + 1) << "frame " << frames;
        }
        lastCode = code;
        // The top-left 32 x 32 corner: the file's frame of this instant, flat, and the noise.
        double s = 0, s2 = 0;
        for (int y = 8; y < 40; ++y) {
            for (int x = 8; x < 40; ++x) {
                s += luma[y * stride + x];
                s2 += double(luma[y * stride + x]) * luma[y * stride + x];
            }
        }
        const double mean = s / 1024, spread = std::sqrt(std::max(0.0, s2 / 1024 - mean * mean));
        spreadSum += spread;
        if (std::abs(mean - sourceLuma(int(code % kSourceFrames))) > 5)
            ++wrongPicture;
    };
    options.onAudio = [&](int64_t, const float* v, int count) {
        for (int i = 0; i < count; ++i, ++samples) {
            // Upward crossings, with room around zero for the codec's ripple.
            if (v[i] < -0.03f) {
                low = true;
            } else if (low && v[i] > 0.03f) {
                low = false;
                ++crossings;
            }
        }
    };
    const FileReport r = readBack(files[0], options);
    ASSERT_TRUE(r.opened);
    ASSERT_GT(frames, 90);
    EXPECT_EQ(unreadable, 0);
    EXPECT_EQ(wrongPicture, 0) << "of " << frames << " frames";
    const double spread = spreadSum / frames;
    EXPECT_GE(spread, c.minSpread);
    EXPECT_LE(spread, c.maxSpread);
    // The file's 1 kHz tone, not the test signal's 440 Hz.
    ASSERT_GT(samples, r.audioRate);
    EXPECT_NEAR(double(crossings) / (double(samples) / r.audioRate), 1000, 30);
}

INSTANTIATE_TEST_SUITE_P(Signals, CardPictureRecording,
                         ::testing::Values(CardCase{"source", "", 0, 1.0},
                                           CardCase{"noisy_source", ",noise=10", 3.0, 12.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lx::test
