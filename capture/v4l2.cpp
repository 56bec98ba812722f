/*
 * Provides a backend record whose listing adds no devices and whose open call returns null with a
 * message in *error.
 */
#include "capture/v4l2.h"

namespace lx {

namespace {
void enumerateV4l2(const CaptureConfig&, std::vector<DeviceEntry>&) {}
std::unique_ptr<CaptureDevice> openV4l2(const CaptureConfig&, const DeviceEntry&, std::string* error) {
    if (error) *error = "V4L2 capture is not built yet";
    return nullptr;
}
}  // namespace

const CaptureBackend kV4l2Backend = {"v4l2", enumerateV4l2, openV4l2};

}  // namespace lx
