// The real system calls behind the V4L2 backend's table, and ioctl retried on EINTR.
#include "capture/v4l2/v4l2_sys.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace lx {

namespace {
// Thin forwarders fill one constant table that is handed out by reference, and the EINTR retry
// sits apart in xioctl, so it works over a fake table too; the table's own ioctl entry makes a
// single attempt.
int sysOpen(const char* path, int flags) {
    // Adding O_CLOEXEC keeps the descriptor from leaking into a program started by exec.
    return ::open(path, flags | O_CLOEXEC);
}
int sysClose(int fd) {
    return ::close(fd);
}
int sysIoctl(int fd, unsigned long request, void* arg) {
    return ::ioctl(fd, request, arg);
}
void* sysMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(addr, length, prot, flags, fd, offset);
}
int sysMunmap(void* addr, size_t length) {
    return ::munmap(addr, length);
}
int sysPoll(pollfd* fds, nfds_t count, int timeoutMs) {
    return ::poll(fds, count, timeoutMs);
}

// Filled by position, so the order must match V4l2Sys.
const V4l2Sys kReal = {sysOpen, sysClose, sysIoctl, sysMmap, sysMunmap, sysPoll};
}  // namespace

const V4l2Sys& realV4l2Sys() {
    return kReal;
}

int xioctl(const V4l2Sys& sys, int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = sys.ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace lx
