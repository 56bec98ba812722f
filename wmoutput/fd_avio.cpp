// The read, write and seek callbacks FFmpeg calls for the writer's file and a repair's copy.
#include "wmoutput/fd_avio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fd_io.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace lx {

namespace {

// Callbacks that let a libavformat context work on a plain file descriptor, with the FdAvio as the
// opaque pointer they share. Reading keeps its own place in io->pos, while writing and its seeks
// move the descriptor's offset, so nothing else may move that offset while a writer is in use. A
// failed read or write leaves its errno in the FdAvio; a failed seek only returns it.
constexpr int kBufferBytes = 64 * 1024;

int failed(FdAvio* io, int e) {
    if (!io->firstErrno)
        io->firstErrno = e;
    return AVERROR(e);
}

int readCb(void* opaque, uint8_t* buf, int size) {
    auto* io = static_cast<FdAvio*>(opaque);
    if (io->pos >= io->limit)
        return AVERROR_EOF;
    // With limit 100000 and pos 65536, a request for 65536 bytes is cut to 34464.
    const size_t n = size_t(std::min<int64_t>(size, io->limit - io->pos));
    for (;;) {
        const ssize_t r = ::pread(io->fd, buf, n, off_t(io->pos));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return failed(io, errno);
        // The file ends before the limit, for instance because it was shortened meanwhile.
        if (r == 0)
            return AVERROR_EOF;
        io->pos += r;
        return int(r);
    }
}

int64_t readSeekCb(void* opaque, int64_t offset, int whence) {
    auto* io = static_cast<FdAvio*>(opaque);
    // The force flag may be combined with whence and would defeat the comparisons below.
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE)
        return io->limit;
    const int64_t to = whence == SEEK_SET   ? offset
                       : whence == SEEK_CUR ? io->pos + offset
                       : whence == SEEK_END ? io->limit + offset
                                            : -1;
    // Catches an unknown whence as well as a negative target; a target past the limit is accepted,
    // and the next read there reports the end.
    if (to < 0)
        return AVERROR(EINVAL);
    io->pos = to;
    return to;
}

int writeCb(void* opaque, uint8_t* buf, int size) {
    auto* io = static_cast<FdAvio*>(opaque);
    // WriteAll returns only success or failure, so a stale errno must not pass for its reason; EIO
    // stands in when it sets none.
    errno = 0;
    if (!WriteAll(io->fd, buf, size_t(size)))
        return failed(io, errno ? errno : EIO);
    return size;
}

int64_t writeSeekCb(void* opaque, int64_t offset, int whence) {
    auto* io = static_cast<FdAvio*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        return fstat(io->fd, &info) == 0 ? int64_t(info.st_size) : AVERROR(errno);
    }
    const off_t at = lseek(io->fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

AVIOContext* make(FdAvio* io, bool write) {
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferBytes));
    if (!buffer)
        return nullptr;
    AVIOContext* ctx =
        write ? avio_alloc_context(buffer, kBufferBytes, 1, io, nullptr, writeCb, writeSeekCb)
              : avio_alloc_context(buffer, kBufferBytes, 0, io, readCb, nullptr, readSeekCb);
    if (!ctx) {
        av_free(buffer);
        return nullptr;
    }
    ctx->seekable = AVIO_SEEKABLE_NORMAL;
    return ctx;
}

}  // namespace

AVIOContext* NewFdReader(FdAvio* io) {
    return make(io, false);
}

AVIOContext* NewFdWriter(FdAvio* io) {
    return make(io, true);
}

void FreeFdAvio(AVIOContext** ctx) {
    if (*ctx) {
        // avio_context_free leaves the buffer alone, and libavformat may have replaced the one
        // allocated in make, so it is freed through the context. Nothing is flushed here: a writer
        // needs avio_flush first.
        av_freep(&(*ctx)->buffer);
        avio_context_free(ctx);
    }
}

}  // namespace lx
