// Pure translations between V4L2's terms and the capture driver's: video standards, pixel
// formats, device descriptions and frame sizes.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lx {

// The standard code 0..7 for a V4L2 standard set: a set within PAL B/G/D/K/H/I -> 3, NTSC-M
// (or the general NTSC set other than Japan alone) -> 1, NTSC-M-JP -> 2, PAL-M -> 4, PAL-N ->
// 5, any SECAM -> 6, PAL-Nc -> 7; an empty, mixed or other set -> 0.
uint32_t v4l2StandardCode(v4l2_std_id id);
// The V4L2 standard set that selects a code (0 for code 0 or an unknown code).
v4l2_std_id v4l2StdForCode(uint32_t code);

// A V4L2 pixel format as the capture format names it.
struct PixelMapping {
    uint32_t compression = 0;  // fourcc, or kBiRgb
    uint16_t bitCount = 0;
    std::string name;
};
// YUYV is YUY2; BGR24 and BGR32/XBGR32 are uncompressed RGB; any other format keeps its own
// fourcc (and so fails the recorder's YUY2 check).
PixelMapping mapPixelFormat(uint32_t v4l2Fourcc);
// The fourcc's four characters, trailing blanks dropped.
std::string fourccName(uint32_t fourcc);

// "card (driver) path"; the card and driver names are cut at their first NUL.
std::string v4l2Description(const v4l2_capability& cap, const std::string& path);
// "major.minor.patch" of the driver version.
std::string v4l2Version(const v4l2_capability& cap);
// The node captures video and streams (its own caps when the driver reports them).
bool v4l2CanCapture(const v4l2_capability& cap);
bool v4l2CanStream(const v4l2_capability& cap);

// The common capture sizes that lie in a stepwise or continuous range.
std::vector<std::pair<int32_t, int32_t>> standardSizesWithin(const v4l2_frmsize_stepwise& range);

}  // namespace lx
