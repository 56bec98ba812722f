// The per-device instance lock: flock on the capture device node, and the node a match names.
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace lx {

// Keeps a device reserved through an flock tied to an open descriptor: CaptureDevicePath finds the
// node by its description, lockDevice locks it, and closing the descriptor gives the lock up. fd_
// is -1 when nothing is held, and a move leaves that value behind, so the same descriptor is not
// closed twice.
InstanceLock::~InstanceLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool InstanceLock::lockDevice(const std::string& devicePath, std::string* error) {
    if (devicePath.empty() || devicePath[0] != '/')
        return true;
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, which could hold
    // the lock after this process ends.
    int fd = ::open(devicePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "can't open " + devicePath + " to lock it: " + std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = "another recorder is already recording from " + devicePath;
        ::close(fd);
        return false;
    }
    *this = InstanceLock();
    // The earlier lock goes only once the new one is taken, so a failed call leaves it held.
    fd_ = fd;
    return true;
}

}  // namespace lx

#include "capture/driver.h"

namespace lx {

std::string CaptureDevicePath(const CaptureConfig& config, const std::string& match) {
    for (const DeviceEntry& e : listCaptureDrivers(config)) {
        if (e.description.find(match) != std::string::npos)
            return e.locator;
    }
    return {};
}

}  // namespace lx
