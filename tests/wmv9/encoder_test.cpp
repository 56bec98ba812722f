// The encoder's interface: what it refuses, and a stream of test-signal pictures at a bit rate
// that decodes frame by frame to what the encoder reconstructed, near the rate asked for.
#include <gtest/gtest.h>

#include <string>

#include "tests/wmv9/test_pictures.h"
#include "tests/wmv9/wmv3_decoder.h"
#include "wmv9/encoder.h"

namespace lx::wmv9::test {
namespace {

// A 352x288 picture at a bit rate (bits a second) with a key picture at least every
// keyFrameDistance pictures.
EncoderSettings Cif(int64_t bitsPerSecond, int keyFrameDistance) {
    EncoderSettings s;
    s.width = 352;
    s.height = 288;
    s.bitsPerSecond = bitsPerSecond;
    s.keyFrameDistance = keyFrameDistance;
    return s;
}

// What differs between FFmpeg's decoding of the frame (of the settings' size) and the encoder's
// own reconstruction of it, which its next P picture is predicted from; "" when nothing does.
std::string DecodedDifference(Wmv3Decoder& decoder, const CodedFrame& frame,
                              const Encoder& encoder, const EncoderSettings& s) {
    DecodedPicture decoded;
    if (!decoder.Decode(frame.data, &decoded))
        return "the decoder gives no picture";
    return FirstDifference(decoded, encoder.Reconstruction(), s.width, s.height);
}

TEST(Wmv9Encoder, RefusesWhatMainLevelCannotCarryWithAReason) {
    struct Case {
        int width, height, num, den;
        int64_t bps;
        bool accepted;
    };
    const Case cases[] = {
        {720, 576, 25, 1, 1024 * 1024, true},
        {720, 480, 30000, 1001, 1024 * 1024, true},
        {352, 288, 25, 1, 256 * 1024, true},
        {1, 1, 25, 1, 256 * 1024, true},
        {720, 576, 30, 1, 1024 * 1024, false},   // 48,600 macroblocks a second
        {1280, 720, 25, 1, 1024 * 1024, false},  // 3,600 macroblocks a picture
        {0, 576, 25, 1, 1024 * 1024, false},
        {720, 576, 0, 1, 1024 * 1024, false},
        {720, 576, 25, 1, 0, false},
        {720, 576, 25, 1, 20'000'000, false},
    };
    for (const Case& c : cases) {
        EncoderSettings s;
        s.width = c.width;
        s.height = c.height;
        s.frameRateNumerator = c.num;
        s.frameRateDenominator = c.den;
        s.bitsPerSecond = c.bps;
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                     std::to_string(c.num) + "/" + std::to_string(c.den));
        Encoder encoder;
        std::string error;
        EXPECT_EQ(encoder.Open(s, &error), c.accepted);
        EXPECT_EQ(error.empty(), c.accepted) << error;
        EXPECT_EQ(encoder.IsOpen(), c.accepted);
        if (!c.accepted) {
            EXPECT_NE(error.find("Windows Media Video 9"), std::string::npos) << error;
        }
    }
}

TEST(Wmv9Encoder, SequenceHeaderSignalsMainProfileAndTheSwitchesWeCode) {
    EncoderSettings s;
    s.width = 720;
    s.height = 576;
    const std::array<uint8_t, 4> h = SequenceHeader(s);
    const uint32_t bits = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
    EXPECT_EQ(bits >> 30, 1u);           // Main profile
    EXPECT_EQ((bits >> 25) & 7u, 5u);    // (25 - 2) / 4
    EXPECT_EQ((bits >> 20) & 31u, 15u);  // (1024 - 32) / 64
    EXPECT_EQ((bits >> 19) & 1u, 0u);    // no loop filter
    EXPECT_EQ((bits >> 16) & 1u, 1u);    // the standard transform
    EXPECT_EQ((bits >> 12) & 3u, 0u);    // no DQUANT
    EXPECT_EQ((bits >> 9) & 1u, 0u);     // no overlap
    EXPECT_EQ((bits >> 7) & 1u, 0u);     // no range reduction
    EXPECT_EQ((bits >> 4) & 7u, 0u);     // no B pictures
    EXPECT_EQ((bits >> 2) & 3u, 3u);     // uniform quantiser
    EXPECT_EQ(bits & 1u, 1u);
}

// A stream of two seconds of the test signal (flash, then bars) decodes picture by picture to
// the encoder's reconstruction while the quantiser follows the rate. Where even the coarsest
// quantiser needs more than the rate (intra pictures of PAL at 256 kbps), it stays there.
TEST(Wmv9Encoder, TestSignalStreamDecodesExactlyNearItsRate) {
    struct Case {
        int width, height, kbps;
        bool reachable;
    };
    for (const Case c :
         {Case{352, 288, 512, true}, Case{720, 576, 1024, true}, Case{720, 576, 256, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EncoderSettings s;
        s.width = c.width;
        s.height = c.height;
        s.bitsPerSecond = int64_t{c.kbps} * 1024;
        Encoder encoder;
        ASSERT_TRUE(encoder.Open(s));
        Wmv3Decoder decoder(s.width, s.height, SequenceHeader(s));
        ASSERT_TRUE(decoder.Opened());
        TakeDecoderWarnings();
        const OwnedPicture bars = MakePicture(Scene::Bars, s.width, s.height);
        const OwnedPicture flash = MakePicture(Scene::Flash, s.width, s.height);
        int64_t laterBytes = 0;
        int laterCoarsest = 0;
        for (int i = 0; i < 50; ++i) {
            const OwnedPicture& source = i % 25 == 0 ? flash : bars;
            const CodedFrame frame = encoder.Encode(source.View());
            ASSERT_FALSE(frame.data.empty());
            EXPECT_TRUE(frame.keyFrame);
            ASSERT_EQ(DecodedDifference(decoder, frame, encoder, s), "") << "frame " << i;
            if (i >= 25) {
                laterBytes += static_cast<int64_t>(frame.data.size());
                laterCoarsest += frame.quantiser == 31 ? 1 : 0;
            }
            if (i % 25 != 0) {
                EXPECT_GT(Psnr(source, encoder.Reconstruction()), 28.0) << "frame " << i;
            }
        }
        EXPECT_EQ(TakeDecoderWarnings(), std::vector<std::string>{});
        const double bytesPerSecond = c.kbps * 1024.0 / 8.0;
        if (c.reachable) {
            // After the first second the rate has settled.
            EXPECT_GT(laterBytes, bytesPerSecond * 0.8);
            EXPECT_LT(laterBytes, bytesPerSecond * 1.2);
        } else {
            EXPECT_GT(laterBytes, bytesPerSecond);
            EXPECT_GE(laterCoarsest, 20);  // the cheap flash lets the next picture finer
        }
        EXPECT_TRUE(encoder.Flush().empty());
    }
}

// Constant bit rate with P pictures: on a busy source (a pan with fresh noise, as an analog card
// gives) every second but the first carries the rate within 5 % and the first no more; on a
// still picture (for 10 s) every second after the first stays far under it. Key frames come
// first and at the key frame distance, and every frame decodes to the encoder's reconstruction.
TEST(Wmv9Encoder, ConstantRateHoldsEachSecondAndStaysUnderOnAStillPicture) {
    struct Case {
        int kbps;
        bool still;
    };
    for (const Case c : {Case{256, false}, Case{512, false}, Case{1024, false}, Case{256, true}}) {
        SCOPED_TRACE(std::to_string(c.kbps) + " kbps" + (c.still ? ", still" : ", busy"));
        const EncoderSettings s = Cif(int64_t{c.kbps} * 1024, 50);
        Encoder encoder;
        ASSERT_TRUE(encoder.Open(s));
        Wmv3Decoder decoder(s.width, s.height, SequenceHeader(s));
        TakeDecoderWarnings();
        const OwnedPicture still = MakePicture(Scene::Bars, s.width, s.height);
        const double bytesPerSecond = c.kbps * 1024.0 / 8.0;
        double second = 0;
        int sinceKey = 0;
        const int frames = c.still ? 250 : 100;  // the still picture for 10 s
        for (int f = 0; f < frames; ++f) {
            const OwnedPicture source = c.still ? still : PanPicture(s.width, s.height, f, 6);
            const CodedFrame frame = encoder.Encode(source.View());
            if (f == 0) {
                EXPECT_TRUE(frame.keyFrame);
            }
            sinceKey = frame.keyFrame ? 0 : sinceKey + 1;
            EXPECT_LT(sinceKey, s.keyFrameDistance) << "frame " << f;
            ASSERT_EQ(DecodedDifference(decoder, frame, encoder, s), "") << "frame " << f;
            second += static_cast<double>(frame.data.size());
            if (f % 25 != 24)
                continue;
            const double share = second / bytesPerSecond;
            second = 0;
            if (c.still) {
                if (f > 24) {
                    EXPECT_LT(share, 0.25) << "second " << f / 25;
                }
            } else if (f > 24) {
                // Measured 96.2 % to 103.6 %: adjacent quantisers differ by up to a third in
                // bits here.
                EXPECT_NEAR(share, 1.0, 0.05) << "second " << f / 25;
            } else {
                EXPECT_LT(share, 1.05);
            }
        }
        EXPECT_EQ(TakeDecoderWarnings(), std::vector<std::string>{});
    }
}

// A noisy picture the coarsest quantiser cannot bring to the rate: pictures that repeat the
// previous one (a few bytes each) hold every second within 10 % of it, and still decode to the
// reconstruction; a picture the rate can carry repeats none.
TEST(Wmv9Encoder, PicturesRepeatWhereTheCoarsestQuantiserCannotHoldTheRate) {
    struct Case {
        int kbps;
        int noise;
        bool repeats;
    };
    for (const Case c : {Case{64, 16, true}, Case{512, 6, false}}) {
        SCOPED_TRACE(std::to_string(c.kbps) + " kbps, noise " + std::to_string(c.noise));
        const EncoderSettings s = Cif(int64_t{c.kbps} * 1000, 250);
        Encoder encoder;
        ASSERT_TRUE(encoder.Open(s));
        Wmv3Decoder decoder(s.width, s.height, SequenceHeader(s));
        TakeDecoderWarnings();
        double second = 0;
        int repeated = 0;
        for (int f = 0; f < 125; ++f) {
            const OwnedPicture source = PanPicture(s.width, s.height, f, c.noise);
            const CodedFrame frame = encoder.Encode(source.View());
            repeated += frame.repeated ? 1 : 0;
            ASSERT_EQ(DecodedDifference(decoder, frame, encoder, s), "") << "frame " << f;
            second += static_cast<double>(frame.data.size()) * 8;
            if (f % 25 == 24) {
                EXPECT_LE(second, 1.1 * double(s.bitsPerSecond)) << "second " << f / 25;
                second = 0;
            }
        }
        EXPECT_EQ(repeated > 0, c.repeats) << repeated << " repeated";
        EXPECT_EQ(TakeDecoderWarnings(), std::vector<std::string>{});
    }
}

// A cut (the test signal's flash, and its end) is seen before the picture is coded: it becomes a
// key picture coded once, not a P picture thrown away first. A noisy pan, which changes every
// sample but no macroblock's mean, is no cut. Every picture decodes to the reconstruction.
TEST(Wmv9Encoder, ACutIsCodedAsAKeyPictureAndANoisyPanIsNone) {
    for (const bool pan : {false, true}) {
        SCOPED_TRACE(pan ? "noisy pan" : "test signal");
        const EncoderSettings s = Cif(512 * 1024, 250);
        Encoder encoder;
        ASSERT_TRUE(encoder.Open(s));
        Wmv3Decoder decoder(s.width, s.height, SequenceHeader(s));
        TakeDecoderWarnings();
        for (int f = 0; f < 60; ++f) {
            const OwnedPicture source =
                pan ? PanPicture(s.width, s.height, f, 8) : TestSignalPicture(s.width, s.height, f);
            const CodedFrame frame = encoder.Encode(source.View());
            // The test signal flashes on frames 0, 25 and 50; the flash and the frame after it
            // are cuts.
            const bool cut = f == 0 || (!pan && (f % 25 == 0 || f % 25 == 1));
            EXPECT_EQ(frame.keyFrame, cut) << "frame " << f;
            // A cut is tried as a P picture first (its means alone cannot tell it from passing
            // stripes), the rest are coded once.
            if (f > 0) {
                EXPECT_EQ(frame.codings, cut ? 2 : 1) << "frame " << f;
                EXPECT_FALSE(frame.repeated) << "frame " << f;
            }
            ASSERT_EQ(DecodedDifference(decoder, frame, encoder, s), "") << "frame " << f;
        }
        EXPECT_EQ(TakeDecoderWarnings(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace lx::wmv9::test
