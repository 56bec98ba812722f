// The rate control on its own, fed the bits that pictures of a kind would take at each step
// (no picture is coded): the buffer in milliseconds of the rate must stay within the stream's
// window, the seconds must carry the rate where the pictures can be brought to it, and where
// they cannot, repeats must hold it.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "wmv9/encoder.h"
#include "wmv9/rate_control.h"

namespace lx::wmv9 {
namespace {

// Pictures of one kind: an I picture takes intraComplexity / step bits, a P picture
// max(interFloor, interComplexity / step), a repeat of the previous picture a few bytes.
struct Scene {
    std::string name;
    int kbps;
    double intraComplexity;
    double interComplexity;
    double interFloor;
    int cutEvery;  // a cut every so many pictures (0: none)
    int busyFrom;  // pictures before this one cost interFloor alone (still), from it on as above
    // What must hold after the first second.
    double lowestSecond;   // of the rate
    double highestSecond;  // of the rate
    double fullestMs;      // the buffer at most
    bool repeats;          // whether pictures must be repeated to hold the rate
};

void PrintTo(const Scene& s, std::ostream* os) {
    *os << s.name;
}

constexpr int kFps = 25;
constexpr int kKeyFrameDistance = 250;
constexpr int kWindowMs = 3000;
constexpr double kRepeatBits = 96;

struct Played {
    std::vector<double> bufferMs;  // after each picture
    std::vector<double> bits;      // sent for each picture
    int repeats = 0;
    int cuts = 0;
};

// The pictures as the encoder sends them: a key picture every kKeyFrameDistance, P pictures
// between; a P picture that is a cut goes as an I picture.
Played Play(const Scene& scene, int frames) {
    EncoderSettings settings;
    settings.width = 720;
    settings.height = 576;
    settings.frameRateNumerator = kFps;
    settings.bitsPerSecond = scene.kbps * 1000;
    settings.keyFrameDistance = kKeyFrameDistance;
    settings.bufferWindowMs = kWindowMs;
    RateControl rate;
    rate.Open(settings);
    Played played;
    int sinceKey = 0;
    for (int f = 0; f < frames; ++f) {
        double bits = 0;
        auto intra = [&](int step) { return bits = scene.intraComplexity / step; };
        if (f == 0 || sinceKey + 1 >= kKeyFrameDistance) {
            const RateDecision d = rate.DecideIntra(intra);
            rate.End(true, false, d.step, static_cast<int64_t>(bits));
            sinceKey = 0;
        } else {
            const bool cut = scene.cutEvery && f % scene.cutEvery == 0;
            const RateDecision d = rate.DecidePredicted(
                [&](int step, bool repeat) {
                    const double complexity = f < scene.busyFrom ? 0 : scene.interComplexity;
                    bits = repeat ? kRepeatBits : std::max(scene.interFloor, complexity / step);
                    return Coding{bits, cut && !repeat};
                },
                [] { return true; });
            if (d.cut) {
                intra(rate.Start(true).step);
                rate.End(true, false, rate.Start(true).step, static_cast<int64_t>(bits));
                sinceKey = 0;
                ++played.cuts;
            } else {
                rate.End(false, d.repeated, d.step, static_cast<int64_t>(bits));
                ++sinceKey;
                played.repeats += d.repeated ? 1 : 0;
            }
        }
        played.bits.push_back(bits);
        played.bufferMs.push_back(rate.BufferMs());
    }
    return played;
}

class RateControlScenes : public ::testing::TestWithParam<Scene> {};

TEST_P(RateControlScenes, BufferAndSecondsHold) {
    const Scene scene = GetParam();
    const Played played = Play(scene, 20 * kFps);
    const double fullest = *std::max_element(played.bufferMs.begin(), played.bufferMs.end());
    EXPECT_LT(fullest, scene.fullestMs) << "the stream's window is " << kWindowMs << " ms";
    EXPECT_GE(*std::min_element(played.bufferMs.begin(), played.bufferMs.end()), 0.0);
    // Every second after the first.
    const double rate = scene.kbps * 1000.0;
    double lowest = 1e18, highest = 0;
    std::string seconds;
    for (size_t start = kFps; start + kFps <= played.bits.size(); start += kFps) {
        double second = 0;
        for (size_t i = start; i < start + kFps; ++i)
            second += played.bits[i];
        lowest = std::min(lowest, second / rate);
        highest = std::max(highest, second / rate);
        seconds += " " + std::to_string(static_cast<int>(100 * second / rate + 0.5)) + "%";
    }
    EXPECT_GE(lowest, scene.lowestSecond) << "seconds:" << seconds;
    EXPECT_LE(highest, scene.highestSecond) << "seconds:" << seconds;
    // Where the pictures can be brought to the rate, the whole carries it.
    if (!scene.repeats && scene.lowestSecond > 0) {
        const double all = std::accumulate(played.bits.begin(), played.bits.end(), 0.0);
        EXPECT_NEAR(all / (rate * static_cast<double>(played.bits.size()) / kFps), 1.0, 0.03)
            << "seconds:" << seconds;
    }
    EXPECT_EQ(played.repeats > 0, scene.repeats) << played.repeats << " repeats";
    // Every cut goes as an I picture (and moves the next key picture on with it).
    if (scene.cutEvery) {
        EXPECT_EQ(played.cuts, static_cast<int>(played.bits.size() - 1) / scene.cutEvery);
    }
}

// At 1024 kbps a picture's share is 40 960 bits; at 256 kbps 10 240.
INSTANTIATE_TEST_SUITE_P(
    Scenes, RateControlScenes,
    ::testing::Values(
        // Nothing moves: the P pictures cost next to nothing, whatever the step; the rate is
        // not spent and the buffer stays near empty.
        Scene{"Still", 1024, 1.28e6, 0, 800, 0, 0, 0.0, 0.2, 200, false},
        // Every picture busy but within reach of a coarser step.
        Scene{"Busy", 1024, 8e6, 1.6e6, 0, 0, 0, 0.9, 1.1, 250, false},
        Scene{"BusyLowRate", 256, 1.2e6, 0.4e6, 0, 0, 0, 0.9, 1.1, 250, false},
        // Still, then at once a picture forty times the share at the step the still pictures
        // had: it is coded again coarser before it goes.
        Scene{"StillThenBusy", 1024, 1.28e6, 1.6e6, 800, 0, 5 * kFps + 3, 0.0, 1.15, 350, false},
        // A cut every second: each costs an I picture, paid back by the P pictures after it.
        Scene{"CutEverySecond", 1024, 4e6, 0.6e6, 0, kFps, 0, 0.85, 1.15, 250, false},
        // Noise no step brings to the rate: two shares at the coarsest, so pictures repeat. A
        // second then sends a whole number of such pictures, each 8 % of the rate (the
        // seconds run 95 % and 111 %).
        Scene{"NoiseBeyondTheRate", 256, 4e6, 2.5e6, 2 * 10240, 0, 0, 0.85, 1.15, 300, true},
        Scene{"NoiseFarBeyondTheRate", 256, 4e6, 2.5e6, 4 * 10240, 0, 0, 0.8, 1.2, 400, true}),
    [](const ::testing::TestParamInfo<Scene>& info) { return info.param.name; });

}  // namespace
}  // namespace lx::wmv9
