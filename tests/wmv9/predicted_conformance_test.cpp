// P pictures decode in libavcodec's wmv3 decoder, both as players run it and bit-exact, to
// exactly the encoder's own reconstruction, with nothing on FFmpeg's log: sequences with
// motion through the whole encoder, and vectors thrown at the bitstream on purpose.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include "tests/test_seed.h"
#include "tests/wmv9/test_pictures.h"
#include "tests/wmv9/wmv3_decoder.h"
#include "wmv9/encoder.h"
#include "wmv9/intra_picture.h"
#include "wmv9/predicted_picture.h"

namespace lx::wmv9::test {
namespace {

enum class Motion { TestSignal, Pan, MovingBox, Noise, Cut, Still };

std::string MotionName(Motion m) {
    switch (m) {
        case Motion::TestSignal:
            return "test signal";
        case Motion::Pan:
            return "pan";
        case Motion::MovingBox:
            return "moving box";
        case Motion::Noise:
            return "noise";
        case Motion::Cut:
            return "cut";
        case Motion::Still:
            return "still";
    }
    return "?";
}

// Picture `f` of a sequence. The box moves 5 samples across and 3 down a picture over a ramp.
OwnedPicture SequencePicture(Motion m, int w, int h, int f) {
    switch (m) {
        case Motion::TestSignal:
            return TestSignalPicture(w, h, static_cast<uint64_t>(f) + 20);
        case Motion::Noise:
            return MakePicture(Scene::Noise, w, h, static_cast<uint32_t>(f) + 1);
        case Motion::Cut:
            return f < 3 ? MakePicture(Scene::Bars, w, h) : MakePicture(Scene::RampDiagonal, w, h);
        case Motion::Still:
            return MakePicture(Scene::Bars, w, h);
        case Motion::Pan:
            return PanPicture(w, h, f);
        case Motion::MovingBox:
            break;
    }
    OwnedPicture pic(w, h);
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < pic.PlaneHeight(p); ++y)
            for (int x = 0; x < pic.PlaneWidth(p); ++x) {
                const int s = p ? 2 : 1;
                const int bx = 5 * f, by = 3 * f;
                const int xs = x * s, ys = y * s;
                const bool inBox = xs >= bx && xs < bx + 40 && ys >= by && ys < by + 40;
                pic.At(p, x, y) =
                    static_cast<uint8_t>(inBox ? (p ? 200 : 235) : (p ? 128 : (xs + 2 * ys) % 256));
            }
    return pic;
}

struct Size {
    int width;
    int height;
};

void PrintTo(const Size& s, std::ostream* os) {
    *os << s.width << "x" << s.height;
}

class PredictedConformance : public ::testing::TestWithParam<Size> {};

// The whole encoder, its motion search and skip decisions, at fixed quantisers (each table set
// switch and MVMODE code) and following a rate.
TEST_P(PredictedConformance, SequencesDecodeToOurReconstruction) {
    const Size size = GetParam();
    for (const Motion m : {Motion::TestSignal, Motion::Pan, Motion::MovingBox, Motion::Noise,
                           Motion::Cut, Motion::Still})
        for (const int quantiser : {0, 2, 8, 9, 12, 13, 31}) {
            SCOPED_TRACE(MotionName(m) + " at quantiser " + std::to_string(quantiser));
            EncoderSettings s;
            s.width = size.width;
            s.height = size.height;
            s.keyFrameDistance = 100;
            s.fixedQuantiser = quantiser;
            s.bitsPerSecond = 512 * 1024;
            Encoder encoder;
            ASSERT_TRUE(encoder.Open(s));
            Decoders decoders(s.width, s.height, SequenceHeader(s));
            ASSERT_TRUE(decoders.fast.Opened() && decoders.exact.Opened());
            TakeDecoderWarnings();
            int predicted = 0;
            for (int f = 0; f < 8; ++f) {
                const OwnedPicture source = SequencePicture(m, s.width, s.height, f);
                const CodedFrame frame = encoder.Encode(source.View());
                predicted += frame.keyFrame ? 0 : 1;
                ASSERT_EQ(decoders.Check(frame.data, encoder.Reconstruction(), s.width, s.height),
                          "")
                    << "frame " << f << (frame.keyFrame ? " (I)" : " (P)");
                if (quantiser != 0 && quantiser <= 8 && m != Motion::Noise) {
                    EXPECT_GT(Psnr(source, encoder.Reconstruction()), 30.0) << "frame " << f;
                }
            }
            EXPECT_EQ(TakeDecoderWarnings(), std::vector<std::string>{});
            // Where the previous picture predicts this one, every picture after the first is P
            // (in small pictures the box comes and goes, and a picture is a few bytes either way).
            if ((m == Motion::Pan || m == Motion::MovingBox || m == Motion::Still) &&
                s.width >= 64 && s.height >= 64) {
                EXPECT_EQ(predicted, 7);
            }
        }
}

// Vectors from a random source over the whole range, far outside the picture included, with
// zero vectors among them for skipped macroblocks, at both roundings and over quantisers.
TEST_P(PredictedConformance, RandomVectorsDecodeToOurReconstruction) {
    const Size size = GetParam();
    const int mbw = (size.width + 15) / 16, mbh = (size.height + 15) / 16;
    EncoderSettings s;
    s.width = size.width;
    s.height = size.height;
    Decoders decoders(s.width, s.height, SequenceHeader(s));
    ASSERT_TRUE(decoders.fast.Opened() && decoders.exact.Opened());
    TakeDecoderWarnings();
    MacroblockPicture padded, reference, reconstruction;
    padded.Allocate(mbw, mbh);
    LX_TEST_SEED(seed, 7);
    std::mt19937 random(seed);
    PredictedPictureWork work;
    PredictedPictureInfo total;
    int planeModes = 0;  // bit per BitplaneMode the skipped macroblocks went in
    int frame = 0;
    for (const Scene scene : {Scene::Bars, Scene::RampDiagonal, Scene::Black, Scene::Noise}) {
        SCOPED_TRACE(SceneName(scene));
        const OwnedPicture first = MakePicture(scene, s.width, s.height);
        PadToMacroblocks(first.View(), s.width, s.height, padded);
        IntraPictureParams intra;
        intra.quantiser = 4;
        std::vector<uint8_t> coded = EncodeIntraPicture(padded, intra, reference);
        ASSERT_EQ(decoders.Check(coded, reference, s.width, s.height), "");
        for (int p = 1; p <= 6; ++p) {
            const OwnedPicture source = MakePicture(p % 2 ? Scene::Bars : scene, s.width, s.height,
                                                    static_cast<uint32_t>(p));
            PadToMacroblocks(source.View(), s.width, s.height, padded);
            std::vector<MotionVector> vectors(static_cast<size_t>(mbw) * mbh);
            for (MotionVector& v : vectors) {
                const int kind = static_cast<int>(random() % 4);
                if (kind == 0)
                    v = {};
                else if (kind == 1)
                    v = {static_cast<int>(random() % 17) * 2 - 16,
                         static_cast<int>(random() % 17) * 2 - 16};
                else
                    v = {static_cast<int>(random() % 256) * 2 - 256,
                         static_cast<int>(random() % 128) * 2 - 128};
            }
            PredictedPictureParams params;
            params.quantiser = std::array{1, 3, 8, 9, 13, 31}[static_cast<size_t>(p - 1)];
            params.halfStep = p == 2;
            params.frameCount = ++frame;
            params.noRounding = p % 2 == 0;  // RND: 0 in the first P after an I, then toggled
            params.vectors = &vectors;
            PredictedPictureInfo info;
            coded = EncodePredictedPicture(padded, reference, params, reconstruction, &info, work);
            ASSERT_EQ(decoders.Check(coded, reconstruction, s.width, s.height), "")
                << "P picture " << p;
            std::swap(reference, reconstruction);
            total.skipped += info.skipped;
            total.withCoefficients += info.withCoefficients;
            total.hybridBits += info.hybridBits;
            total.escapedVectors += info.escapedVectors;
            planeModes |= 1 << info.skipPlaneMode;
            for (int f = 0; f < 4; ++f)
                total.forms.count[f] += info.forms.count[f];
        }
    }
    EXPECT_EQ(TakeDecoderWarnings(), std::vector<std::string>{});
    if (mbw * mbh < 20)
        return;  // too few macroblocks to need every form of code
    EXPECT_GT(total.skipped, 0);
    EXPECT_GT(total.withCoefficients, 0);
    EXPECT_GT(total.hybridBits, 0);
    EXPECT_GT(total.escapedVectors, 0);
    for (int f = 0; f < 4; ++f)
        EXPECT_GT(total.forms.count[f], 0) << "coefficient code form " << f;
    EXPECT_EQ(planeModes, 7) << "not every form of the skipped macroblocks' bitplane was sent";
}

// A P picture's coding stops early only where the whole coding would have called it a cut
// (more than half its macroblocks intraLike, and more bits than the threshold), and a coding
// that does not stop is the whole coding to the byte: pictures after a flash, another scene,
// fresh noise and a pan, each against thresholds around what the whole picture takes.
TEST(PredictedCutStop, StopsOnlyWhereTheWholePictureIsACut) {
    constexpr int kW = 352, kH = 288;
    const int macroblocks = (kW / 16) * (kH / 16);
    struct Pair {
        std::string name;
        OwnedPicture before, after;
    };
    std::vector<Pair> pairs;
    pairs.push_back({"flash", TestSignalPicture(kW, kH, 24), TestSignalPicture(kW, kH, 25)});
    pairs.push_back({"another scene", MakePicture(Scene::Bars, kW, kH),
                     MakePicture(Scene::RampDiagonal, kW, kH)});
    pairs.push_back({"fresh noise", MakePicture(Scene::Noise, kW, kH, 1),
                     MakePicture(Scene::Noise, kW, kH, 2)});
    pairs.push_back({"pan", PanPicture(kW, kH, 0, 8), PanPicture(kW, kH, 1, 8)});
    // `top` above the luma row `split`, `bottom` from it on.
    auto joined = [&](const OwnedPicture& top, const OwnedPicture& bottom, int split) {
        OwnedPicture pic = top;
        for (int p = 0; p < 3; ++p)
            for (int y = (p ? split / 2 : split); y < pic.PlaneHeight(p); ++y)
                for (int x = 0; x < pic.PlaneWidth(p); ++x)
                    pic.At(p, x, y) = const_cast<OwnedPicture&>(bottom).At(p, x, y);
        return pic;
    };
    const OwnedPicture bars = MakePicture(Scene::Bars, kW, kH);
    // The upper part new: intraLike in about a third of the macroblocks, never a cut.
    pairs.push_back(
        {"upper part new", bars, joined(MakePicture(Scene::RampDiagonal, kW, kH), bars, 160)});
    // Grey brightened, then hard edges in the last rows: small levels first and the largest
    // last, so that the escape length grows after the first rows were costed.
    OwnedPicture brighter = MakePicture(Scene::Grey, kW, kH);
    std::fill(brighter.plane[0].begin(), brighter.plane[0].end(), uint8_t{160});
    pairs.push_back({"brighter, hard edges last", MakePicture(Scene::Grey, kW, kH),
                     joined(brighter, MakePicture(Scene::MacroblockEdges, kW, kH), 272)});
    int stopped = 0;
    for (const Pair& pair : pairs)
        for (const int quantiser : {2, 8, 20}) {
            SCOPED_TRACE(pair.name + " at quantiser " + std::to_string(quantiser));
            MacroblockPicture padded, reference, whole, part;
            padded.Allocate(kW / 16, kH / 16);
            PadToMacroblocks(pair.before.View(), kW, kH, padded);
            IntraPictureParams intra;
            intra.quantiser = quantiser;
            EncodeIntraPicture(padded, intra, reference);
            PadToMacroblocks(pair.after.View(), kW, kH, padded);
            PredictedPictureParams params;
            params.quantiser = quantiser;
            PredictedPictureWork work;
            PredictedPictureInfo full;
            const std::vector<uint8_t> all =
                EncodePredictedPicture(padded, reference, params, whole, &full, work);
            const double bits = static_cast<double>(all.size()) * 8;
            const bool cut = full.intraLike * 2 > macroblocks;
            for (const double share : {0.2, 0.5, 0.9, 0.999, 1.01}) {
                params.cutBits = share * bits;
                PredictedPictureInfo info;
                const std::vector<uint8_t> coded =
                    EncodePredictedPicture(padded, reference, params, part, &info, work);
                if (info.stoppedAsCut) {
                    ++stopped;
                    EXPECT_TRUE(cut && bits > params.cutBits)
                        << "stopped at " << share << " of " << bits << " bits, " << full.intraLike
                        << " of " << macroblocks << " macroblocks intraLike";
                    EXPECT_TRUE(coded.empty());
                } else {
                    EXPECT_EQ(coded, all) << "at " << share;
                }
            }
        }
    EXPECT_GT(stopped, 0) << "no picture was stopped: the case does not test the stop";
}

INSTANTIATE_TEST_SUITE_P(Sizes, PredictedConformance,
                         ::testing::Values(Size{352, 288}, Size{175, 143}, Size{33, 17},
                                           Size{17, 33}, Size{16, 16}, Size{1, 1}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace lx::wmv9::test
