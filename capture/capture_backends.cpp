// The table of capture backends. Their devices get driver indexes in this order: V4L2 cards
// first (video0..video9), then the built-in test signal generator.
#include "capture/driver.h"
#include "capture/testsignal/testsignal.h"
#include "capture/v4l2/v4l2.h"

namespace lx {

namespace {
const CaptureBackend* const kBackends[] = {
    &kV4l2Backend,
    &kTestSignalBackend,
};
}  // namespace

std::span<const CaptureBackend* const> captureBackends() {
    return kBackends;
}

std::vector<DeviceEntry> listCaptureDrivers(const CaptureConfig& config) {
    std::vector<DeviceEntry> all;
    for (const CaptureBackend* b : kBackends) {
        std::vector<DeviceEntry> mine;
        b->enumerate(config, mine);
        for (auto& e : mine) {
            e.backend = b;
            all.push_back(std::move(e));
        }
    }
    // The test signal keeps the last index even with ten cards.
    if (all.size() > kMaxDrivers)
        all.erase(all.begin() + (kMaxDrivers - 1), all.end() - 1);
    return all;
}

}  // namespace lx
