/*
 * Defines a capture backend that lists no devices and whose open returns null, with a reason when
 * error is given.
 */
#include "capture/testsignal.h"

namespace lx {

namespace {
void enumerateTestSignal(const CaptureConfig&, std::vector<DeviceEntry>&) {}
std::unique_ptr<CaptureDevice> openTestSignal(const CaptureConfig&, const DeviceEntry&, std::string* error) {
    if (error) *error = "not built yet";
    return nullptr;
}
}  // namespace

const CaptureBackend kTestSignalBackend = {"testsignal", enumerateTestSignal, openTestSignal};

}  // namespace lx
