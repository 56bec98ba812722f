#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace lx {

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

namespace {

std::string readOwner(int fd) {
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string pid = n > 0 ? std::string(buf, size_t(n)) : std::string();
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
        pid.pop_back();
    return pid.empty() ? "" : " (process " + pid + ")";
}

}  // namespace

bool InstanceLock::lockFolder(const std::string& folder, std::string* error) {
    std::string dir = folder;
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    const std::string path = dir + ".lumarectix-record.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *error = "can't create the lock file " + path + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = "another recorder" + readOwner(fd) + " is already recording into " + dir;
        ::close(fd);
        return false;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The lock holds all the same; only the message of a refused second recorder is poorer.
    }
    *this = InstanceLock();
    fd_ = fd;
    return true;
}

bool InstanceLock::lockDevice(const std::string& devicePath, std::string* error) {
    if (devicePath.rfind("/dev/", 0) != 0)
        return true;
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
