// Names of the card's video standard codes, and the standard the capture window reports.
#include "capture/standard.h"

#include "capture/capture_window.h"

namespace lx {

const char* videoStandardName(uint32_t code) {
    switch (code) {
        case kStdNtscM:
            return "NTSC-M";
        case kStdNtscJ:
            return "NTSC-J";
        case kStdPalBdghi:
            return "PAL-BDGHI";
        case kStdPalM:
            return "PAL-M";
        case kStdPalN:
            return "PAL-N";
        case kStdSecam:
            return "SECAM";
        case kStdPalNc:
            return "PAL_NC";
        default:
            return "Unknown";
    }
}

uint32_t QueryVideoStandard(CaptureWindow* window) {
    if (!window)
        return 0;
    uint32_t code = window->queryVideoStandard();
    return code <= 7 ? code : 0;
}

}  // namespace lx
