// Translating V4L2 standards, pixel formats, capabilities and frame sizes into the driver's terms.
#include "capture/v4l2/v4l2_map.h"

#include <cstring>

#include "capture/standard.h"
#include "media/records.h"

namespace lx {

namespace {
// A standard set is a bit mask, so id lies within set when it has no bit outside it. Zero is
// refused by name, because it would pass the mask test and v4l2StandardCode would then call "no
// standard" PAL.
bool within(v4l2_std_id id, v4l2_std_id set) {
    return id != 0 && (id & ~set) == 0;
}

// strnlen bounds the read by the field's size, so a field filled to its last byte without a NUL is
// not read past its end.
std::string cut(const uint8_t* text, size_t size) {
    const char* s = reinterpret_cast<const char*>(text);
    return std::string(s, strnlen(s, size));
}

// capabilities covers the whole card, device_caps just the opened node. A card can have further
// nodes, for VBI say, so the node's own bits decide where the driver supplies them.
uint32_t capsOf(const v4l2_capability& cap) {
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}
}  // namespace

uint32_t v4l2StandardCode(v4l2_std_id id) {
    constexpr v4l2_std_id kNtscAll = V4L2_STD_NTSC_M | V4L2_STD_NTSC_M_JP | V4L2_STD_NTSC_M_KR;
    if (within(id, V4L2_STD_PAL))
        return kStdPalBdghi;
    // Japan alone has to be tested before the NTSC set, which contains it. M and M_JP together
    // fail this test and come out as kStdNtscM.
    if (id == V4L2_STD_NTSC_M_JP)
        return kStdNtscJ;
    if (within(id, kNtscAll))
        return kStdNtscM;
    if (id == V4L2_STD_PAL_M)
        return kStdPalM;
    if (id == V4L2_STD_PAL_N)
        return kStdPalN;
    if (id == V4L2_STD_PAL_Nc)
        return kStdPalNc;
    if (within(id, V4L2_STD_SECAM))
        return kStdSecam;
    // A set that spans families, such as PAL with NTSC-M, fits no test above; watchInput then
    // treats it as nothing detected.
    return kStdUnknown;
}

// Not an exact inverse of v4l2StandardCode: PAL-B alone becomes kStdPalBdghi, which comes back as
// the whole PAL set.
v4l2_std_id v4l2StdForCode(uint32_t code) {
    switch (code) {
        case kStdNtscM:
            return V4L2_STD_NTSC_M;
        case kStdNtscJ:
            return V4L2_STD_NTSC_M_JP;
        case kStdPalBdghi:
            return V4L2_STD_PAL;
        case kStdPalM:
            return V4L2_STD_PAL_M;
        case kStdPalN:
            return V4L2_STD_PAL_N;
        case kStdSecam:
            return V4L2_STD_SECAM;
        case kStdPalNc:
            return V4L2_STD_PAL_Nc;
        default:
            return 0;
    }
}

std::string fourccName(uint32_t fourcc) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        // The first character sits in the lowest byte: 0x56595559 reads as "YUYV".
        char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

PixelMapping mapPixelFormat(uint32_t f) {
    switch (f) {
        case V4L2_PIX_FMT_YUYV:
            return {kFourccYUY2, 16, "YUY2"};
        case V4L2_PIX_FMT_BGR24:
            return {kBiRgb, 24, "RGB24"};
        case V4L2_PIX_FMT_BGR32:
        case V4L2_PIX_FMT_XBGR32:
            return {kBiRgb, 32, "RGB32"};
        default:
            break;
    }
    // The default suits packed 4:2:2 formats such as UYVY, which therefore need no case below.
    uint16_t bits = 16;
    switch (f) {
        case V4L2_PIX_FMT_GREY:
            bits = 8;
            break;
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_NV21:
        case V4L2_PIX_FMT_YUV420:
        case V4L2_PIX_FMT_YVU420:
            bits = 12;
            break;
        case V4L2_PIX_FMT_RGB24:
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG:
            bits = 24;
            break;
        case V4L2_PIX_FMT_RGB32:
        case V4L2_PIX_FMT_XRGB32:
        case V4L2_PIX_FMT_ARGB32:
        case V4L2_PIX_FMT_ABGR32:
            bits = 32;
            break;
        default:
            break;
    }
    return {f, bits, fourccName(f)};
}

std::string v4l2Description(const v4l2_capability& cap, const std::string& path) {
    // The bus a card sits on names it across a replug, whatever node it comes back as.
    const std::string bus = cut(cap.bus_info, sizeof cap.bus_info);
    return cut(cap.card, sizeof cap.card) + " (" + cut(cap.driver, sizeof cap.driver) +
           (bus.empty() ? "" : ", " + bus) + ") " + path;
}

std::string v4l2Version(const v4l2_capability& cap) {
    // The version is packed one byte to a part: 0x060102 gives "6.1.2".
    return std::to_string((cap.version >> 16) & 0xFF) + "." +
           std::to_string((cap.version >> 8) & 0xFF) + "." + std::to_string(cap.version & 0xFF);
}

bool v4l2CanCapture(const v4l2_capability& cap) {
    return (capsOf(cap) & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

bool v4l2CanStream(const v4l2_capability& cap) {
    return (capsOf(cap) & V4L2_CAP_STREAMING) != 0;
}

std::vector<std::pair<int32_t, int32_t>> standardSizesWithin(const v4l2_frmsize_stepwise& r) {
    static const std::pair<uint32_t, uint32_t> kCommon[] = {
        {160, 120}, {320, 240}, {352, 288},  {640, 480},   {720, 480},
        {720, 576}, {768, 576}, {1280, 720}, {1920, 1080},
    };
    auto fits = [](uint32_t v, uint32_t lo, uint32_t hi, uint32_t step) {
        // Steps count from the minimum, not from zero: with minimum 32 and step 32, 640 fits (608
        // is 19 steps) and 720 does not (688 leaves 16). Testing v >= lo first keeps the unsigned
        // subtraction from wrapping, and step <= 1 avoids a division by zero.
        return v >= lo && v <= hi && (step <= 1 || (v - lo) % step == 0);
    };
    std::vector<std::pair<int32_t, int32_t>> out;
    for (auto [w, h] : kCommon) {
        if (fits(w, r.min_width, r.max_width, r.step_width) &&
            fits(h, r.min_height, r.max_height, r.step_height))
            out.emplace_back(static_cast<int32_t>(w), static_cast<int32_t>(h));
    }
    return out;
}

}  // namespace lx
