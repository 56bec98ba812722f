// The system calls the V4L2 backend makes, gathered in one table so that tests can put a fake
// card behind them. Every entry behaves like the system call of the same name: -1 (or
// MAP_FAILED) with errno set on failure.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

namespace lx {

struct V4l2Sys {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void* addr, size_t length);
    int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
};

// The real system calls (ioctl retried on EINTR).
const V4l2Sys& realV4l2Sys();

// ioctl through the table, retried while interrupted.
int xioctl(const V4l2Sys& sys, int fd, unsigned long request, void* arg);

}  // namespace lx
