// Reading a recording's header and data object, and NeedsRepair: the finished-file test.
#include "wmoutput/repair_layout.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "wmoutput/asf_objects.h"
#include "wmoutput/file_bytes.h"
#include "wmoutput/repair.h"

namespace lx {

namespace repair_detail {

namespace {

using asf::kHeaderObjectBytes;
using asf::kMaxHeaderBytes;
using asf::kObjectBytes;

// Zero is excluded because readLimit divides by this size.
bool fixedPacketSize(const AsfLayout& l) {
    return l.minPacketBytes > 0 && l.minPacketBytes == l.maxPacketBytes;
}

}  // namespace

// Reads errno, so it has to be called straight after the failing call, before anything else can
// overwrite it.
std::string systemError(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// On success the caller owns the returned descriptor; on failure the result is -1, error is set
// and nothing stays open.
int openRecording(const std::string& path, struct stat* info, std::string* error) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = systemError("cannot open the file");
        return -1;
    }
    if (fstat(fd, info) != 0 || !S_ISREG(info->st_mode)) {
        ::close(fd);
        *error = "not a regular file";
        return -1;
    }
    return fd;
}

Shape readLayout(int fd, uint64_t fileBytes, AsfLayout* out) {
    uint8_t start[kHeaderObjectBytes];
    const size_t have = size_t(std::min<uint64_t>(fileBytes, sizeof start));
    if (!readAt(fd, 0, start, have))
        return Shape::Incomplete;
    // Only the bytes present are compared, so a 7-byte file holding the identifier's first 7 bytes
    // passes here and ends as Incomplete, as does an empty file.
    if (std::memcmp(start, asf::kHeader, std::min(have, sizeof asf::kHeader)) != 0)
        return Shape::NotOurs;
    if (have < kHeaderObjectBytes)
        return Shape::Incomplete;
    AsfLayout l;
    l.fileBytes = fileBytes;
    l.headerBytes = le64(start + 16);
    // These bounds come before the allocation below, because the size is taken from the file and
    // may be damaged.
    if (l.headerBytes < kHeaderObjectBytes || l.headerBytes > kMaxHeaderBytes ||
        l.headerBytes + kDataObjectBytes > fileBytes)
        return Shape::Incomplete;
    std::vector<uint8_t> header(size_t(l.headerBytes + kDataObjectBytes));
    if (!readAt(fd, 0, header.data(), header.size()))
        return Shape::Incomplete;
    bool fileProperties = false;
    // Each size must be at least kObjectBytes, which keeps the walk moving forward, and is
    // compared with the bytes left so that a huge value cannot wrap the sum.
    for (uint64_t at = kHeaderObjectBytes; at + kObjectBytes <= l.headerBytes;) {
        const uint8_t* obj = header.data() + at;
        const uint64_t size = le64(obj + 16);
        if (size < kObjectBytes || size > l.headerBytes - at)
            return Shape::Incomplete;
        // The last field read here ends at byte 100, inside the required 104.
        if (std::memcmp(obj, asf::kFileProperties, 16) == 0 && size >= 104) {
            l.fileSizeField = le64(obj + 40);
            l.packetCount = le64(obj + 56);
            l.minPacketBytes = le32(obj + 92);
            l.maxPacketBytes = le32(obj + 96);
            fileProperties = true;
        }
        at += size;
    }
    const uint8_t* data = header.data() + l.headerBytes;
    if (!fileProperties || std::memcmp(data, asf::kData, 16) != 0)
        return Shape::Incomplete;
    l.dataBytes = le64(data + 16);
    l.dataPacketCount = le64(data + 40);
    *out = l;
    // out is written only for Whole; for the other shapes the caller's layout stays as it was.
    return Shape::Whole;
}

bool isFinished(int fd, const AsfLayout& l) {
    if (l.fileSizeField != l.fileBytes || l.packetCount == 0 ||
        l.dataPacketCount != l.packetCount || l.dataBytes < kDataObjectBytes ||
        l.dataEnd() > l.fileBytes)
        return false;
    // With 1000-byte packets and a count of 3, the data object must be exactly 3000 bytes longer
    // than its heading.
    if (fixedPacketSize(l) &&
        l.dataBytes != kDataObjectBytes + l.packetCount * uint64_t(l.minPacketBytes))
        return false;
    // When the data object ends the file, the loop never runs and the file counts as finished
    // without an index.
    uint64_t at = l.dataEnd();
    while (at < l.fileBytes) {
        uint8_t obj[kObjectBytes];
        if (at + kObjectBytes > l.fileBytes || !readAt(fd, at, obj, sizeof obj))
            return false;
        const uint64_t size = le64(obj + 16);
        if (size < kObjectBytes || size > l.fileBytes - at)
            return false;
        at += size;
    }
    return true;
}

uint64_t readLimit(Shape shape, const AsfLayout& l, uint64_t fileBytes) {
    if (shape != Shape::Whole || !fixedPacketSize(l))
        return fileBytes;
    // The data object's own size and count are filled in and fit the file, so no cut is worked out
    // from the packet size.
    if (l.dataBytes > kDataObjectBytes && l.dataEnd() <= fileBytes && l.dataPacketCount > 0)
        return fileBytes;
    // Rounds down to whole packets: 2500 bytes after the heading with 1000-byte packets give 2,
    // and the torn 500 bytes fall outside the limit.
    const uint64_t packets = (fileBytes - l.dataStart()) / l.minPacketBytes;
    return l.dataStart() + packets * l.minPacketBytes;
}

}  // namespace repair_detail

bool NeedsRepair(const std::string& path) {
    using namespace repair_detail;
    struct stat info {};
    std::string error;
    Fd fd(openRecording(path, &info, &error));
    if (fd.fd < 0)
        return false;
    AsfLayout layout;
    switch (readLayout(fd.fd, uint64_t(info.st_size), &layout)) {
        case Shape::NotOurs:
            return false;
        case Shape::Incomplete:
            return true;
        case Shape::Whole:
            return !isFinished(fd.fd, layout);
    }
    return false;
}

}  // namespace lx
