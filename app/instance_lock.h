// One recorder per device: an advisory lock (flock) on the device node itself, held for the
// life of the process (or of the connection) and released by the kernel when it ends, however it
// ends. It holds between any users and services that share /dev and leaves nothing behind.
// Devices without a node (the test signal, which every process makes for itself) take no lock.
// The recording folder has a lock of its own, which the recorder takes (recorder/folder_lock.h).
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
