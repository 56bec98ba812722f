// Little-endian numbers in a buffer, and reading and writing a file's bytes at an offset: what
// the header mending and the repair's reading of a recording share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fd_io.h"

namespace lx {

// The little-endian number of `bytes` bytes (1 to 8) at p.
inline uint64_t le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(le(p, 4));
}
inline uint64_t le64(const uint8_t* p) {
    return le(p, 8);
}

// Writes v into `bytes` bytes at p, little-endian.
inline void putLe(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i, v >>= 8)
        p[i] = uint8_t(v);
}

// All n bytes at offset, or false (an error, or the file ends first).
inline bool readAt(int fd, uint64_t offset, void* buf, size_t n) {
    return ReadAllAt(fd, offset, buf, n);
}

// All n bytes written at offset, or false.
inline bool writeAt(int fd, uint64_t offset, const void* buf, size_t n) {
    return WriteAllAt(fd, offset, buf, n);
}

}  // namespace lx
