// One recorder per device and per folder: advisory locks (flock) held for the life of the
// process and released by the kernel when it ends, however it ends.
//
// The folder lock is taken on the recording folder itself and the device lock on the device
// node itself, so they hold between any users and services that share the folder and /dev, and
// leave nothing behind. Devices without a node (the test signal, which every process makes for
// itself) take no device lock.
#pragma once

#include <string>

namespace lx {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    bool held() const { return fd_ >= 0; }

    // folder: the recording folder (created before). false when another recorder holds it or
    // it cannot be opened; *error says which ("another recorder is already recording into
    // /srv/rec/").
    bool lockFolder(const std::string& folder, std::string* error);
    // devicePath: the device node. false when another recorder holds it; *error says so. A
    // locator that is not an absolute path (a device without a node) takes no lock and succeeds.
    bool lockDevice(const std::string& devicePath, std::string* error);

private:
    int fd_ = -1;
};

}  // namespace lx

namespace lx {

struct CaptureConfig;

// The node of the first capture device whose description contains match ("/dev/video0"), or ""
// when that device has none or none matches: what lockDevice takes.
std::string CaptureDevicePath(const CaptureConfig& config, const std::string& match);

}  // namespace lx
