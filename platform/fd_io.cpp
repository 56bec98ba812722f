// WriteAll, ReadSome and the positioned forms: each system call taken again when a signal
// interrupts it, and continued from where a short count left it.
#include "platform/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace lx {

namespace {

// Calls io(done) (one call for the rest, from byte `done` on) until n bytes are done: false on
// an error, or when nothing more moves (the file ends).
template <typename Io>
bool allBytes(size_t n, Io io) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = io(done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += size_t(r);
    }
    return true;
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    return allBytes(n, [&](size_t done) { return ::write(fd, p + done, n - done); });
}

ssize_t ReadSome(int fd, void* buf, size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

bool ReadAllAt(int fd, uint64_t offset, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    return allBytes(
        n, [&](size_t done) { return ::pread(fd, p + done, n - done, off_t(offset + done)); });
}

bool WriteAllAt(int fd, uint64_t offset, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    return allBytes(
        n, [&](size_t done) { return ::pwrite(fd, p + done, n - done, off_t(offset + done)); });
}

}  // namespace lx
