// The built-in test signal generator: a real capture source without a card.
#pragma once

#include "capture/driver.h"

namespace lx {

extern const CaptureBackend kTestSignalBackend;

}  // namespace lx
