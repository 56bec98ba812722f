// FFmpeg's I/O through a file descriptor the caller owns: a reader that ends where the caller
// says (a repair reads only a file's whole packets) and a writer, each keeping why its first
// failed call failed.
#pragma once

#include <cstdint>

struct AVIOContext;

namespace lx {

struct FdAvio {
    int fd = -1;
    int64_t limit = 0;  // reading: where the input ends for the demuxer
    int64_t pos = 0;    // reading: the next byte read (the descriptor's own offset is untouched)
    // The errno of the first read or write that failed, 0 while none has. The first is kept:
    // after a failure the muxer goes on writing (its trailer, the flush at the end) and what
    // those calls fail with (say EIO after ENOSPC) says less about what went wrong.
    int firstErrno = 0;
};

// A buffered FFmpeg context reading io->fd with pread from io->pos to io->limit, or writing
// (and seeking) io->fd itself; seekable either way. io must outlive it. nullptr when out of
// memory.
AVIOContext* NewFdReader(FdAvio* io);
AVIOContext* NewFdWriter(FdAvio* io);

// Frees a context made above (and its buffer); *ctx becomes nullptr.
void FreeFdAvio(AVIOContext** ctx);

}  // namespace lx
