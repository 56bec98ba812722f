// How a recording lies on disk, as far as its repair needs to know: the header's totals and the
// data object, read straight from the file, and the test that tells a finished file from an
// unfinished one (see wmoutput/repair.h). Internal to wmoutput/: used by the repair only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "wmoutput/asf_objects.h"

namespace lx::repair_detail {

using asf::kDataObjectBytes;

// "what: " followed by errno's text.
std::string systemError(const char* what);

// A descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Opens a recording for reading, refusing symbolic links and anything but a regular file.
int openRecording(const std::string& path, struct stat* info, std::string* error);

// What the header and the data object say about the file.
struct AsfLayout {
    uint64_t fileBytes = 0;
    uint64_t headerBytes = 0;
    uint64_t fileSizeField = 0;
    uint64_t packetCount = 0;
    uint32_t minPacketBytes = 0, maxPacketBytes = 0;
    uint64_t dataBytes = 0;
    uint64_t dataPacketCount = 0;
    uint64_t dataStart() const { return headerBytes + kDataObjectBytes; }
    uint64_t dataEnd() const { return headerBytes + dataBytes; }
};

enum class Shape {
    NotOurs,     // does not begin with the header's identifier
    Incomplete,  // begins like a header but has no whole header and data object
    Whole,       // header with file properties and a data object after it
};

// Reads the header and the data object's heading from the start of the file.
Shape readLayout(int fd, uint64_t fileBytes, AsfLayout* out);

// The finished-file test of wmoutput/repair.h.
bool isFinished(int fd, const AsfLayout& l);

// Where the demuxer must stop reading: the end of the last whole packet, unless the data
// object's own size is whole in the file (a finished file, read to its declared end).
uint64_t readLimit(Shape shape, const AsfLayout& l, uint64_t fileBytes);

}  // namespace lx::repair_detail
