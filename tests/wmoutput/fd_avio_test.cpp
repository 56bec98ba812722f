// FFmpeg's I/O through a descriptor, as the writer and the repair use it: the reader ends where
// it is told and leaves the descriptor's offset alone; a failed write is reported with the
// reason of the first failure, whatever later writes fail with.
#include "wmoutput/fd_avio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace lx {
namespace {

TEST(FdAvio, TheReaderEndsAtItsLimitAndLeavesTheOffsetAlone) {
    char path[] = "/tmp/lx-fd-avio-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    std::vector<uint8_t> bytes(200'000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7 + i / 251);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    const off_t offset = lseek(fd, 1234, SEEK_SET);

    FdAvio io;
    io.fd = fd;
    io.limit = 150'001;  // an odd place, past one buffer
    AVIOContext* ctx = NewFdReader(&io);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(avio_size(ctx), io.limit);
    std::vector<uint8_t> got(bytes.size());
    EXPECT_EQ(avio_read(ctx, got.data(), int(got.size())), int(io.limit));
    EXPECT_TRUE(avio_feof(ctx));
    got.resize(size_t(io.limit));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
    // Back to a place within and on to the limit again.
    EXPECT_EQ(avio_seek(ctx, 99'999, SEEK_SET), 99'999);
    uint8_t one = 0;
    EXPECT_EQ(avio_read(ctx, &one, 1), 1);
    EXPECT_EQ(one, bytes[99'999]);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), offset);
    EXPECT_EQ(io.firstErrno, 0);
    FreeFdAvio(&ctx);
    EXPECT_EQ(ctx, nullptr);
    close(fd);
}

// A full disk and then a descriptor gone: the file's failure is told by the full disk.
TEST(FdAvio, AFailedWriteKeepsTheFirstReason) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        GTEST_SKIP() << "no /dev/full";
    FdAvio io;
    io.fd = full;
    AVIOContext* ctx = NewFdWriter(&io);
    ASSERT_NE(ctx, nullptr);
    std::vector<uint8_t> block(100'000, 0x55);
    avio_write(ctx, block.data(), int(block.size()));
    avio_flush(ctx);
    EXPECT_LT(ctx->error, 0);
    EXPECT_EQ(io.firstErrno, ENOSPC);

    close(full);  // the next writes fail for another reason: a descriptor no longer open
    ctx->error = 0;
    avio_write(ctx, block.data(), int(block.size()));
    avio_flush(ctx);
    EXPECT_EQ(ctx->error, AVERROR(EBADF));
    EXPECT_EQ(io.firstErrno, ENOSPC);
    FreeFdAvio(&ctx);
}

// A read that fails (a directory read as a file) is kept as the reader's reason.
TEST(FdAvio, AFailedReadIsKept) {
    const int dir = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    FdAvio io;
    io.fd = dir;
    io.limit = 4096;
    AVIOContext* ctx = NewFdReader(&io);
    ASSERT_NE(ctx, nullptr);
    uint8_t buf[16];
    EXPECT_LT(avio_read(ctx, buf, sizeof buf), 0);
    EXPECT_EQ(io.firstErrno, EISDIR);
    FreeFdAvio(&ctx);
    close(dir);
}

}  // namespace
}  // namespace lx
