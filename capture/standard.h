// The card's video standard: codes 0..7 as the card family's driver reports them.
#pragma once

#include <cstdint>

namespace lx {

class CaptureWindow;

enum VideoStandardCode : uint32_t {
    kStdUnknown = 0,
    kStdNtscM = 1,
    kStdNtscJ = 2,
    kStdPalBdghi = 3,
    kStdPalM = 4,
    kStdPalN = 5,
    kStdSecam = 6,
    kStdPalNc = 7,
};

// "NTSC-M", "NTSC-J", "PAL-BDGHI", "PAL-M", "PAL-N", "SECAM", "PAL_NC"; "Unknown" otherwise.
const char* videoStandardName(uint32_t code);

// Asks the driver connected to the window for its standard; 0 when there is none or the query
// fails. Any thread.
uint32_t QueryVideoStandard(CaptureWindow* window);

}  // namespace lx
