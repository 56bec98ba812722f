// Pictures the encoder's tests code: flat, ramps, the test signal, noise and hard edges.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wmv9/picture.h"

namespace lx::wmv9::test {

struct OwnedPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> plane[3];

    OwnedPicture(int w, int h);
    int PlaneWidth(int p) const { return p == 0 ? width : (width + 1) / 2; }
    int PlaneHeight(int p) const { return p == 0 ? height : (height + 1) / 2; }
    uint8_t& At(int p, int x, int y) {
        return plane[p][static_cast<size_t>(y) * PlaneWidth(p) + x];
    }
    PictureView View() const;
};

enum class Scene {
    Grey,             // flat mid grey
    Black,            // flat 0 in every plane
    White,            // flat 255 in every plane
    RampAcross,       // 0..255 left to right in luma, chroma ramps the other way
    RampDown,         // 0..255 top to bottom
    RampDiagonal,     // full range along both axes, wrapping
    Bars,             // the test signal's picture between flashes
    Flash,            // the test signal's flash frame
    Noise,            // uniform noise over the full range in every plane
    MacroblockEdges,  // 0 / 255 alternating at every macroblock (and block) boundary
};

const std::vector<Scene>& AllScenes();
std::string SceneName(Scene scene);
OwnedPicture MakePicture(Scene scene, int width, int height, uint32_t seed = 1);
// Frame frameNumber of the test signal at 25 frames a second (a flash every 25th), in 4:2:0.
OwnedPicture TestSignalPicture(int width, int height, uint64_t frameNumber);

// Frame `frame` of a smooth texture panning 1.5 samples across and 0.5 down a frame (so that
// half samples matter), with fresh noise of +-noise added to every sample of every frame, as
// an analog card adds it.
OwnedPicture PanPicture(int width, int height, int frame, int noise = 0);

// PSNR in dB of the visible picture against `source` over all three planes (99 when equal).
double Psnr(const OwnedPicture& source, const MacroblockPicture& coded);

}  // namespace lx::wmv9::test
