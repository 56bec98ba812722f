// Reading and writing a file descriptor through interruptions (EINTR) and short counts: the one
// loop every file and pipe write of the engine and its tools goes through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace lx {

// Writes all n bytes. False on an error (errno says which) or when nothing more moves.
bool WriteAll(int fd, const void* data, size_t n);
// One read of up to n bytes, taken again while a signal interrupts it: the bytes read, 0 at the
// end of the file, -1 on an error (errno says which).
ssize_t ReadSome(int fd, void* buf, size_t n);
// All n bytes at offset (pread / pwrite). False on an error, or when the file ends first.
bool ReadAllAt(int fd, uint64_t offset, void* buf, size_t n);
bool WriteAllAt(int fd, uint64_t offset, const void* data, size_t n);

}  // namespace lx
