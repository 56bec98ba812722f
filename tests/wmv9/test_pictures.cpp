// The encoder tests' pictures: flat, ramps, the test signal, pans, noise and hard edges.
#include "tests/wmv9/test_pictures.h"

#include <algorithm>
#include <cmath>

#include "capture/testsignal/testsignal.h"
#include "capture/testsignal/testsignal_pattern.h"
#include "media/records.h"
#include "wmoutput/yuv_convert.h"

namespace lx::wmv9::test {

// Builds the pictures the encoder tests code, and measures how close a coded one comes to its
// source. A picture starts as three tightly packed 4:2:0 planes filled with 128, chroma sizes
// rounded up, and the makers then overwrite its samples. MakePicture computes most scenes sample
// by sample and hands two to TestSignalPicture. PanPicture works from the frame number alone, so
// the frames of a moving sequence can be made in any order.
OwnedPicture::OwnedPicture(int w, int h) : width(w), height(h) {
    for (int p = 0; p < 3; ++p)
        plane[p].assign(static_cast<size_t>(PlaneWidth(p)) * PlaneHeight(p), 128);
}

// The view borrows the plane buffers, so it must not outlive this picture. Rows have no padding,
// which is why the stride is the plane width.
PictureView OwnedPicture::View() const {
    PictureView v;
    for (int p = 0; p < 3; ++p) {
        v.plane[p] = plane[p].data();
        v.stride[p] = PlaneWidth(p);
    }
    return v;
}

const std::vector<Scene>& AllScenes() {
    // A scene added to the enum has to be listed here too, or tests that loop over this list never
    // see it.
    static const std::vector<Scene> all = {
        Scene::Grey,         Scene::Black, Scene::White, Scene::RampAcross, Scene::RampDown,
        Scene::RampDiagonal, Scene::Bars,  Scene::Flash, Scene::Noise,      Scene::MacroblockEdges};
    return all;
}

std::string SceneName(Scene s) {
    switch (s) {
        case Scene::Grey:
            return "grey";
        case Scene::Black:
            return "black";
        case Scene::White:
            return "white";
        case Scene::RampAcross:
            return "ramp-across";
        case Scene::RampDown:
            return "ramp-down";
        case Scene::RampDiagonal:
            return "ramp-diagonal";
        case Scene::Bars:
            return "bars";
        case Scene::Flash:
            return "flash";
        case Scene::Noise:
            return "noise";
        case Scene::MacroblockEdges:
            return "macroblock-edges";
    }
    return "?";
}

// The test signal at an even width covering `width`, converted to 4:2:0 and cropped.
OwnedPicture TestSignalPicture(int width, int height, uint64_t frameNumber) {
    // YUY2 stores pixels in pairs that share their chroma, so an odd width is rendered one column
    // wider: 175 becomes 176.
    const int evenWidth = width + (width & 1);
    const FormatBlock format = testSignalFormat(kFourccYUY2, evenWidth, height);
    PicturePlan plan;
    OwnedPicture out(width, height);
    // A format the test signal refuses leaves the picture flat at 128 rather than failing.
    if (!preparePicture(&plan, format, 0))
        return out;
    std::vector<uint8_t> yuy2(testSignalFrameBytes(format));
    renderPicture(plan, frameNumber, 40000, yuy2.data());
    OwnedPicture full(evenWidth, height);
    Yuy2ToI420(yuy2.data(), evenWidth * 2, evenWidth, height, full.plane[0].data(), evenWidth,
               full.plane[1].data(), full.PlaneWidth(1), full.plane[2].data(), full.PlaneWidth(2));
    // Row by row, because an odd width makes the luma strides differ. Chroma is 88 wide for both
    // 175 and 176, so only luma loses a column.
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < out.PlaneHeight(p); ++y)
            for (int x = 0; x < out.PlaneWidth(p); ++x)
                out.At(p, x, y) = full.At(p, x, y);
    return out;
}

OwnedPicture PanPicture(int w, int h, int f, int noise) {
    OwnedPicture pic(w, h);
    // Seeded from the frame number: the noise differs from frame to frame, yet a frame made twice
    // is identical.
    uint32_t state = static_cast<uint32_t>(f) * 2654435761u + 12345;
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < pic.PlaneHeight(p); ++y)
            for (int x = 0; x < pic.PlaneWidth(p); ++x) {
                const double s = p ? 2.0 : 1.0;
                // Chroma samples lie two luma samples apart, so scaling by s keeps the planes
                // moving together. Two frames on, luma has shifted by 3 samples across and 1 down,
                // chroma by half that.
                const double u = x * s + 1.5 * f, t = y * s + 0.5 * f;
                double v =
                    128 + 70 * std::sin(u * 0.21 + t * 0.05) + 50 * std::sin(t * 0.17 - u * 0.03);
                // Luma swings at most 120 around 128. The chroma planes reuse that wave at half
                // and at -0.4 of its height, so they stay within 68..188 and 80..176.
                if (p)
                    v = 128 + (v - 128) * (p == 1 ? 0.5 : -0.4);
                if (noise > 0) {
                    state = state * 1664525u + 1013904223u;
                    // With noise 2 the remainder is 0..4, giving -2..2. The sum can leave the byte
                    // range, hence the clamp before the store.
                    v += static_cast<int>(state >> 16) % (2 * noise + 1) - noise;
                }
                pic.At(p, x, y) = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
    return pic;
}

OwnedPicture MakePicture(Scene scene, int width, int height, uint32_t seed) {
    if (scene == Scene::Bars)
        return TestSignalPicture(width, height, 7);
    if (scene == Scene::Flash)
        return TestSignalPicture(width, height, 0);
    OwnedPicture pic(width, height);
    // One sequence runs on through all three planes, so their noise differs. Only the Noise scene
    // draws from it; elsewhere the seed has no effect.
    uint32_t state = seed * 2654435761u + 1;
    for (int p = 0; p < 3; ++p) {
        const int w = pic.PlaneWidth(p);
        const int h = pic.PlaneHeight(p);
        const int block = p == 0 ? 16 : 8;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int v = 128;
                switch (scene) {
                    case Scene::Grey:
                        v = 128;
                        break;
                    case Scene::Black:
                        v = 0;
                        break;
                    case Scene::White:
                        v = 255;
                        break;
                    case Scene::RampAcross: {
                        // A plane one sample wide would divide by zero. Five samples give 0, 63,
                        // 127, 191, 255.
                        const int r = w > 1 ? x * 255 / (w - 1) : 0;
                        v = p == 0 ? r : 255 - r;
                        break;
                    }
                    case Scene::RampDown:
                        v = h > 1 ? y * 255 / (h - 1) : 0;
                        break;
                    case Scene::RampDiagonal:
                        v = (x * 7 + y * 5 + p * 60) & 255;
                        break;
                    case Scene::Noise:
                        state = state * 1664525u + 1013904223u;
                        // The top byte is taken because the low bits of such a generator repeat
                        // after short periods.
                        v = static_cast<int>(state >> 24);
                        break;
                    case Scene::MacroblockEdges: {
                        // Whole macroblocks alternate, and inside each the four blocks alternate
                        // too.
                        const bool mb = ((x / block) + (y / block)) & 1;
                        // Quarters the macroblock. Along the top luma row the 8-sample runs are
                        // 55, 0, 200, 255; chroma ignores this and changes only between
                        // macroblocks.
                        const bool sub = ((x / (block / 2)) + (y / (block / 2))) & 1;
                        v = p == 0 ? (mb ? (sub ? 255 : 200) : (sub ? 0 : 55)) : (mb ? 255 : 0);
                        break;
                    }
                    default:
                        break;
                }
                pic.At(p, x, y) = static_cast<uint8_t>(v);
            }
    }
    return pic;
}

// Squared errors of all planes are pooled before the logarithm, so luma, with about two thirds of
// the samples, weighs most. An error of 1 everywhere gives about 48.1 dB. Only the source's own
// size is read from the coded picture.
double Psnr(const OwnedPicture& source, const MacroblockPicture& coded) {
    double squared = 0;
    int64_t count = 0;
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < source.PlaneHeight(p); ++y)
            for (int x = 0; x < source.PlaneWidth(p); ++x) {
                const double d =
                    static_cast<double>(
                        source.plane[p][static_cast<size_t>(y) * source.PlaneWidth(p) + x]) -
                    coded.Row(p, y)[x];
                squared += d * d;
                ++count;
            }
    if (squared == 0)
        return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * count / squared);
}

}  // namespace lx::wmv9::test
