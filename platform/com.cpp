// The GUID of the base reference-counted interface.
#include "platform/com.h"

namespace lx {

const GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

}  // namespace lx
