// Every coded picture decodes in libavcodec's wmv3 decoder to exactly the encoder's own
// reconstruction, with nothing on FFmpeg's log: pictures x sizes x quantisers.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/wmv9/test_pictures.h"
#include "tests/wmv9/wmv3_decoder.h"
#include "wmv9/encoder.h"
#include "wmv9/intra_picture.h"

namespace lx::wmv9::test {
namespace {

struct Size {
    int width;
    int height;
};

void PrintTo(const Size& s, std::ostream* os) {
    *os << s.width << "x" << s.height;
}

struct Quantiser {
    int index;
    bool half;
};

// Every step the picture header can signal is near one of these: both DC escape widths, the
// switch of the escape-3 length code at 8, the table sets' switch above 8, and the extremes.
const Quantiser kQuantisers[] = {{1, false},  {1, true},   {2, false},  {2, true},  {3, false},
                                 {5, true},   {7, false},  {8, false},  {8, true},  {9, false},
                                 {12, false}, {17, false}, {24, false}, {31, false}};

class Conformance : public ::testing::TestWithParam<Size> {};

TEST_P(Conformance, DecoderPictureIsOurReconstruction) {
    const Size size = GetParam();
    EncoderSettings settings;
    settings.width = size.width;
    settings.height = size.height;
    ASSERT_EQ(CheckSettings(settings), "");
    Wmv3Decoder decoder(size.width, size.height, SequenceHeader(settings));
    ASSERT_TRUE(decoder.Opened());
    ASSERT_EQ(TakeDecoderWarnings(), std::vector<std::string>{});

    MacroblockPicture padded;
    padded.Allocate((size.width + 15) / 16, (size.height + 15) / 16);
    MacroblockPicture reconstruction;
    int frame = 0;
    int acPredicted = 0;  // macroblocks: both forms of AC coding must have been through the decoder
    int macroblocks = 0;
    CoefficientForms forms;  // every form of coefficient code must have been through it too
    int dcEscapes = 0;
    for (const Scene scene : AllScenes()) {
        const OwnedPicture source = MakePicture(scene, size.width, size.height);
        PadToMacroblocks(source.View(), size.width, size.height, padded);
        for (const Quantiser q : kQuantisers) {
            SCOPED_TRACE(SceneName(scene) + " at quantiser " + std::to_string(q.index) +
                         (q.half ? " (half step)" : ""));
            IntraPictureParams params;
            params.quantiser = q.index;
            params.halfStep = q.half;
            params.frameCount = frame++;
            IntraPictureInfo info;
            const std::vector<uint8_t> coded =
                EncodeIntraPicture(padded, params, reconstruction, &info);
            acPredicted += info.acPredictedMacroblocks;
            macroblocks += padded.mbWidth * padded.mbHeight;
            for (int f = 0; f < 4; ++f)
                forms.count[f] += info.forms.count[f];
            dcEscapes += info.dcEscapes;
            DecodedPicture decoded;
            ASSERT_TRUE(decoder.Decode(coded, &decoded));
            EXPECT_EQ(FirstDifference(decoded, reconstruction, size.width, size.height), "");
            EXPECT_EQ(TakeDecoderWarnings(), std::vector<std::string>{});
            // The decoder agreeing is not enough: the picture must also look like the source.
            // Noise at the coarsest steps is the one picture allowed to fall apart.
            if (q.index <= 3) {
                EXPECT_GT(Psnr(source, reconstruction), 36.0);
            } else if (scene != Scene::Noise && scene != Scene::MacroblockEdges) {
                EXPECT_GT(Psnr(source, reconstruction), 20.0);
            }
        }
    }
    if (size.width < 8 || size.height < 8)
        return;  // too few samples to need every form of code
    EXPECT_GT(acPredicted, 0);
    EXPECT_LT(acPredicted, macroblocks);
    for (int f = 0; f < 4; ++f)
        EXPECT_GT(forms.count[f], 0) << "coefficient code form " << f;
    EXPECT_GT(dcEscapes, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Conformance,
                         ::testing::Values(Size{720, 576}, Size{720, 480}, Size{352, 288},
                                           Size{176, 144}, Size{175, 143}, Size{33, 17},
                                           Size{17, 33}, Size{8, 8}, Size{1, 1}, Size{3, 2}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace lx::wmv9::test
