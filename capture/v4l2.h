// V4L2 capture cards (/dev/video0..9) with their sound from ALSA.
#pragma once

#include "capture/driver.h"

namespace lx {

extern const CaptureBackend kV4l2Backend;

}  // namespace lx
