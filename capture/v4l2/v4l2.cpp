// The V4L2 backend: capture nodes video0..video9 under the device root.
#include "capture/v4l2/v4l2.h"

#include <fcntl.h>

#include "capture/v4l2/v4l2_device.h"
#include "capture/v4l2/v4l2_map.h"

namespace lx {

// Finds capture nodes by opening each of ten fixed paths and asking the driver what it can do. A
// path that does not open is skipped without an error, so gaps in the numbering do no harm. The
// locator stored in each entry is the path that openV4l2 later opens again, since no descriptor is
// kept from here.
void enumerateV4l2Nodes(const V4l2Sys& sys, const std::string& root,
                        std::vector<DeviceEntry>& out) {
    for (int i = 0; i < 10; ++i) {
        std::string path = root + "/video" + std::to_string(i);
        int fd = sys.open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0)
            continue;
        v4l2_capability cap{};
        // A node without both capture and streaming is left out, as openV4l2Device would refuse
        // it.
        if (xioctl(sys, fd, VIDIOC_QUERYCAP, &cap) == 0 && v4l2CanCapture(cap) &&
            v4l2CanStream(cap)) {
            DeviceEntry e;
            e.description = v4l2Description(cap, path);
            e.version = v4l2Version(cap);
            e.locator = path;
            out.push_back(std::move(e));
        }
        sys.close(fd);
    }
}

namespace {

void enumerateV4l2(const CaptureConfig& config, std::vector<DeviceEntry>& out) {
    enumerateV4l2Nodes(realV4l2Sys(), config.deviceRoot, out);
}

std::unique_ptr<CaptureDevice> openV4l2(const CaptureConfig& config, const DeviceEntry& entry,
                                        std::string* error) {
    V4l2DeviceConfig c;
    c.clock = config.clock;
    c.path = entry.locator;
    // An empty name means ALSA's "default"; "none" passes through unchanged and turns sound off.
    c.audioDevice = config.audioDevice.empty() ? "default" : config.audioDevice;
    c.reopenSound = config.reopenSound;
    return openV4l2Device(c, error);
}

}  // namespace

const CaptureBackend kV4l2Backend = {"v4l2", enumerateV4l2, openV4l2};

}  // namespace lx
