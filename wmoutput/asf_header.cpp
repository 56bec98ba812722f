// Mending a written .wmv header: file ID, creation date, duration, peak and stream bit rates.
#include "wmoutput/asf_header.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "wmoutput/asf_objects.h"
#include "wmoutput/file_bytes.h"

namespace lx {

namespace {

using asf::kDataObjectBytes;
using asf::kHeaderObjectBytes;
using asf::kMaxHeaderBytes;
using asf::kObjectBytes;

// Where the parts of the header lie.
struct Places {
    uint64_t headerBytes = 0;
    // 0 doubles as "not found", since no child can start before offset 30.
    uint64_t fileProperties = 0;  // offset of the File Properties object
    uint32_t packetBytes = 0;     // 0 when the packets are not of one size
    uint32_t maxBitrate = 0;
    uint64_t dataPackets = 0;  // whole packets in the file after the data object's header
};

bool locate(int fd, Places* out) {
    uint8_t start[kHeaderObjectBytes];
    if (!readAt(fd, 0, start, sizeof start) || std::memcmp(start, asf::kHeader, 16) != 0)
        return false;
    Places p;
    p.headerBytes = le(start + 16, 8);
    if (p.headerBytes < kHeaderObjectBytes || p.headerBytes > kMaxHeaderBytes)
        return false;
    std::vector<uint8_t> header(size_t(p.headerBytes + kDataObjectBytes));
    if (!readAt(fd, 0, header.data(), header.size()))
        return false;
    for (uint64_t at = kHeaderObjectBytes; at + kObjectBytes <= p.headerBytes;) {
        const uint8_t* obj = header.data() + at;
        const uint64_t size = le(obj + 16, 8);
        if (size < kObjectBytes || size > p.headerBytes - at)
            return false;
        if (std::memcmp(obj, asf::kFileProperties, 16) == 0 && size >= 104) {
            p.fileProperties = at;
            const uint32_t minBytes = uint32_t(le(obj + 92, 4));
            p.packetBytes = minBytes == uint32_t(le(obj + 96, 4)) ? minBytes : 0;
            p.maxBitrate = uint32_t(le(obj + 100, 4));
        }
        at += size;
    }
    if (!p.fileProperties || std::memcmp(header.data() + p.headerBytes, asf::kData, 16) != 0)
        return false;
    const off_t end = lseek(fd, 0, SEEK_END);
    const uint64_t dataStart = p.headerBytes + kDataObjectBytes;
    if (end > 0 && p.packetBytes && uint64_t(end) > dataStart)
        p.dataPackets = (uint64_t(end) - dataStart) / p.packetBytes;
    const uint64_t declared = le(header.data() + p.headerBytes + 40, 8);
    if (declared && declared < p.dataPackets)
        p.dataPackets = declared;  // the index follows the packets
    *out = p;
    return true;
}

// The send time of the packet that starts at p (n bytes of it); false when it cannot be parsed.
bool sendTimeOf(const uint8_t* p, size_t n, uint32_t* ms) {
    size_t at = 0;
    if (n < 1)
        return false;
    // A first byte of 0x82, for example, means 1 + 2 bytes to skip before the length flags.
    if (p[0] & 0x80)  // error correction data: its length in the low bits
        at += 1 + (p[0] & 0x0F);
    if (at + 2 > n)
        return false;
    const uint8_t lengthFlags = p[at];
    at += 2;  // length type flags, property flags
    // The two-bit type codes stand for a field of 0, 1, 2 or 4 bytes, so only code 3 differs from
    // its byte count.
    auto fieldBytes = [](int type) { return type == 3 ? 4 : type; };
    // Skips the optional packet length, sequence and padding length fields, which lie before the
    // send time. With flags 0x10 only the padding length is there, as 2 bytes; after a 3-byte
    // error correction part the send time is then at 3 + 2 + 2 = 7.
    at += size_t(fieldBytes(lengthFlags >> 5 & 3) + fieldBytes(lengthFlags >> 1 & 3) +
                 fieldBytes(lengthFlags >> 3 & 3));
    if (at + 4 > n)
        return false;
    *ms = uint32_t(le(p + at, 4));
    return true;
}

}  // namespace

AsfFileId NewAsfFileId() {
    AsfFileId id{};
    size_t got = 0;
    while (got < id.size()) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, hence the
        // loop. On another error the remaining bytes stay zero, and the version and variant bits
        // set below still keep the identifier from being all zero.
        ssize_t n = getrandom(id.data() + got, id.size() - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    id[7] = uint8_t((id[7] & 0x0F) | 0x40);  // version 4 (the third group is little-endian)
    // The top two bits become 10, the standard UUID variant.
    id[8] = uint8_t((id[8] & 0x3F) | 0x80);
    return id;
}

int64_t AsfFileTime(int64_t unixSeconds) {
    // The constant is the time from 1601 to 1970 in 100-ns units; one second past 1970 gives
    // 116,444,736,010,000,000.
    return unixSeconds * 10'000'000 + 116'444'736'000'000'000;
}

bool ReadAsfIdentity(int fd, AsfHeaderIdentity* out) {
    Places p;
    // Just long enough to reach the end of the creation date, 48 + 8.
    uint8_t obj[56];
    if (!locate(fd, &p) || !readAt(fd, p.fileProperties, obj, sizeof obj))
        return false;
    std::memcpy(out->fileId.data(), obj + 24, 16);
    out->creationFileTime = int64_t(le(obj + 48, 8));
    return true;
}

bool WriteAsfIdentity(int fd, const AsfHeaderIdentity& identity, std::string* error) {
    Places p;
    if (!locate(fd, &p)) {
        *error = "no header to write the file's identity into";
        return false;
    }
    uint8_t date[8];
    putLe(date, uint64_t(identity.creationFileTime), 8);
    // The identifier stands in two places, File Properties and the data object (24 bytes into
    // each), and both must get the same value.
    if (!writeAt(fd, p.fileProperties + 24, identity.fileId.data(), 16) ||
        !writeAt(fd, p.fileProperties + 48, date, 8) ||
        !writeAt(fd, p.headerBytes + 24, identity.fileId.data(), 16)) {
        *error = std::string("cannot write the header: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Slides a one-second window over the packets in file order and keeps the largest number it held.
// Send times 0, 400, 900 and 1000 give 3, because 1000 pushes out 0; with 3,200-byte packets that
// is 3 * 3,200 * 8 = 76,800 bits. Packets of varying size give 0.
int64_t AsfPeakBitsPerSecond(int fd) {
    Places p;
    if (!locate(fd, &p) || p.packetBytes == 0)
        return 0;
    const uint64_t dataStart = p.headerBytes + kDataObjectBytes;
    std::deque<uint32_t> window;  // send times of the packets in the current second
    size_t most = 0;
    std::vector<uint8_t> buf(size_t(p.packetBytes) * 256);
    for (uint64_t i = 0; i < p.dataPackets;) {
        const uint64_t count = std::min<uint64_t>(256, p.dataPackets - i);
        // A failed read ends the scan, and the result covers the packets seen so far.
        if (!readAt(fd, dataStart + i * p.packetBytes, buf.data(), size_t(count) * p.packetBytes))
            break;
        for (uint64_t k = 0; k < count; ++k) {
            uint32_t ms = 0;
            if (!sendTimeOf(buf.data() + k * p.packetBytes, p.packetBytes, &ms))
                continue;
            // The signed 64-bit difference turns negative when a send time lies before the front
            // one; unsigned arithmetic would wrap and empty the window.
            while (!window.empty() && int64_t(ms) - int64_t(window.front()) >= 1000)
                window.pop_front();
            window.push_back(ms);
            most = std::max(most, window.size());
        }
        i += count;
    }
    return int64_t(most) * p.packetBytes * 8;
}

bool WriteAsfPeakBitrate(int fd, std::string* error) {
    Places p;
    if (!locate(fd, &p)) {
        *error = "no header to write the bit rate into";
        return false;
    }
    const int64_t peak = AsfPeakBitsPerSecond(fd);
    // A declared rate that already covers the peak is left alone, and this counts as success.
    if (peak <= int64_t(p.maxBitrate))
        return true;
    uint8_t rate[4];
    // The header field has 32 bits, so a larger peak is capped instead of wrapping to a small
    // number.
    putLe(rate, uint64_t(std::min<int64_t>(peak, UINT32_MAX)), 4);
    if (!writeAt(fd, p.fileProperties + 100, rate, 4)) {
        *error = std::string("cannot write the header: ") + std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// The fixed fields alone, with no stream names or payload extensions behind them.
constexpr uint64_t kExtStreamBytes = 88;        // an Extended Stream Properties object
// Identifier and size (24), a reserved identifier (16), 2 reserved bytes and, at 42, the 4-byte
// length of the objects inside.
constexpr uint64_t kHeaderExtensionBytes = 46;  // its container's own fields

// The pixel aspect the muxer wrote for one of the video streams (AspectRatioX and AspectRatioY
// in the header extension's Metadata object); false when it wrote none.
bool streamPixelAspect(const uint8_t* ext, uint64_t extBytes,
                       const std::vector<AsfStreamFacts>& video, uint32_t* x, uint32_t* y) {
    uint32_t ax = 0, ay = 0;
    for (uint64_t at = kHeaderExtensionBytes; at + kObjectBytes <= extBytes;) {
        const uint8_t* o = ext + at;
        const uint64_t size = le(o + 16, 8);
        if (size < kObjectBytes || at + size > extBytes)
            break;
        if (std::memcmp(o, asf::kMetadata, 16) == 0 && size >= kObjectBytes + 2) {
            const uint64_t count = le(o + 24, 2);
            uint64_t r = kObjectBytes + 2;
            for (uint64_t i = 0; i < count && r + 12 <= size; ++i) {
                const int stream = int(le(o + r + 2, 2));
                const uint64_t nameBytes = le(o + r + 4, 2), type = le(o + r + 6, 2);
                const uint64_t dataBytes = le(o + r + 8, 4);
                if (r + 12 + nameBytes + dataBytes > size)
                    break;
                std::string name;  // the UTF-16 name's ASCII letters
                for (uint64_t k = 0; k + 1 < nameBytes; k += 2)
                    if (o[r + 12 + k] && !o[r + 13 + k])
                        name += char(o[r + 12 + k]);
                const bool number = (type == 3 && dataBytes == 4) || (type == 5 && dataBytes == 2);
                const bool ofVideo = std::any_of(video.begin(), video.end(),
                                                 [&](const AsfStreamFacts& f) { return f.number == stream; });
                if (number && ofVideo) {
                    const uint32_t v = uint32_t(le(o + r + 12 + nameBytes, int(dataBytes)));
                    if (name == "AspectRatioX")
                        ax = v;
                    else if (name == "AspectRatioY")
                        ay = v;
                }
                r += 12 + nameBytes + dataBytes;
            }
        }
        at += size;
    }
    if (!ax || !ay)
        return false;
    *x = ax;
    *y = ay;
    return true;
}

// An Extended Content Description object that says the same pixel aspect for the whole file.
// FFmpeg, GStreamer and VLC take the stream's own values above this one; mediainfo, which
// takes a WMV 9 stream's shape from its sequence header (square pixels: Main profile has no
// aspect field) over the stream's values, keeps the shape this object gives before the streams.
std::vector<uint8_t> fileAspectObject(uint32_t x, uint32_t y) {
    std::vector<uint8_t> o(kObjectBytes + 2);
    std::memcpy(o.data(), asf::kExtendedContent, 16);
    putLe(o.data() + 24, 2, 2);
    for (const auto& [name, value] : {std::pair{"AspectRatioX", x}, std::pair{"AspectRatioY", y}}) {
        uint8_t d[2 + 26 + 4 + 4] = {};
        putLe(d, 26, 2);  // the name in UTF-16 with its terminating zero
        for (int i = 0; name[i]; ++i)
            d[2 + 2 * i] = uint8_t(name[i]);
        putLe(d + 28, 3, 2);  // a 32-bit number
        putLe(d + 30, 4, 2);
        putLe(d + 32, value, 4);
        o.insert(o.end(), d, d + sizeof d);
    }
    putLe(o.data() + 16, o.size(), 8);
    return o;
}

void putExtStream(uint8_t* o, const AsfStreamFacts& f) {
    std::memcpy(o, asf::kExtendedStream, 16);
    putLe(o + 16, kExtStreamBytes, 8);
    putLe(o + 40, f.bitsPerSecond, 4);  // data bit rate
    putLe(o + 44, 3000, 4);             // buffer size, ms: the rate control's window
    putLe(o + 52, f.bitsPerSecond, 4);  // alternate data bit rate
    putLe(o + 56, 3000, 4);
    putLe(o + 68, 2, 4);  // seekable
    putLe(o + 72, uint64_t(f.number), 2);
    putLe(o + 76, uint64_t(f.frameDuration100ns), 8);
}

void putBitrates(uint8_t* o, uint64_t roomBytes, const std::vector<AsfStreamFacts>& streams) {
    const uint64_t objectBytes = kObjectBytes + 2 + 6 * streams.size();
    std::memcpy(o, asf::kStreamBitrate, 16);
    putLe(o + 16, objectBytes, 8);
    putLe(o + 24, streams.size(), 2);
    for (size_t i = 0; i < streams.size(); ++i) {
        putLe(o + 26 + 6 * i, uint64_t(streams[i].number & 0x7F), 2);
        putLe(o + 28 + 6 * i, streams[i].bitsPerSecond, 4);
    }
    std::memset(o + objectBytes, 0, size_t(roomBytes - objectBytes));
    std::memcpy(o + objectBytes, asf::kPadding, 16);
    putLe(o + objectBytes + 16, roomBytes - objectBytes, 8);
}

}  // namespace

bool WriteAsfStreamFacts(int fd, const std::vector<AsfStreamFacts>& streams, std::string* error) {
    uint8_t start[kHeaderObjectBytes];
    uint64_t headerBytes = 0;
    if (readAt(fd, 0, start, sizeof start) && std::memcmp(start, asf::kHeader, 16) == 0)
        headerBytes = le(start + 16, 8);
    std::vector<uint8_t> header;
    if (headerBytes >= kHeaderObjectBytes && headerBytes <= kMaxHeaderBytes) {
        header.resize(size_t(headerBytes));
        if (!readAt(fd, 0, header.data(), header.size()))
            header.clear();
    }
    if (header.empty()) {
        *error = "no header to describe the streams in";
        return false;
    }
    // The header extension and what follows it: the muxer's Extended Content Description (the
    // room), or a bit rate object and padding an earlier call made.
    uint64_t extension = 0, extensionBytes = 0;
    for (uint64_t at = kHeaderObjectBytes; at + kObjectBytes <= headerBytes;) {
        const uint64_t size = le(header.data() + at + 16, 8);
        if (size < kObjectBytes || size > headerBytes - at)
            break;
        if (std::memcmp(header.data() + at, asf::kHeaderExtension, 16) == 0) {
            extension = at;
            extensionBytes = size;
            break;
        }
        at += size;
    }
    const uint64_t room = extension + extensionBytes;
    if (!extension || extensionBytes < kHeaderExtensionBytes || room + kObjectBytes > headerBytes) {
        *error = "no header extension";
        return false;
    }
    // The room: the muxer's Extended Content Description, straight after the extension or
    // after its Content Description (a title).
    uint64_t roomAt = room;
    for (uint64_t at = room; at + kObjectBytes <= headerBytes;) {
        const uint64_t size = le(header.data() + at + 16, 8);
        if (size < kObjectBytes || size > headerBytes - at)
            break;
        if (std::memcmp(header.data() + at, asf::kExtendedContent, 16) == 0) {
            roomAt = at;
            break;
        }
        if (std::memcmp(header.data() + at, asf::kContentDescription, 16) != 0)
            break;
        at += size;
    }
    const uint8_t* next = header.data() + roomAt;
    const uint64_t nextBytes = le(next + 16, 8);
    std::vector<AsfStreamFacts> video;
    for (const AsfStreamFacts& f : streams)
        if (f.frameDuration100ns > 0)
            video.push_back(f);
    const uint64_t bitrateBytes = kObjectBytes + 2 + 6 * streams.size();

    // An earlier call's bit rates lie after the stream objects (or, in files made before they
    // moved there, straight after the extension), with the padding of the room behind them.
    uint64_t bitrates = 0, roomBytes = 0;
    for (uint64_t at = room; at + kObjectBytes <= headerBytes;) {
        const uint64_t size = le(header.data() + at + 16, 8);
        if (size < kObjectBytes || size > headerBytes - at)
            break;
        if (std::memcmp(header.data() + at, asf::kStreamBitrate, 16) == 0 &&
            at + size + kObjectBytes <= headerBytes &&
            std::memcmp(header.data() + at + size, asf::kPadding, 16) == 0) {
            bitrates = at;
            roomBytes = size + le(header.data() + at + size + 16, 8);
            break;
        }
        at += size;
    }

    if (!bitrates && std::memcmp(next, asf::kExtendedContent, 16) == 0) {
        // First time: the extension grows by the video streams' objects; the file-wide copy of
        // the pixel aspect takes the room's place, the stream objects (and what follows them)
        // move up behind it, and the bit rates, which name the streams, come after them, with
        // padding for the rest of the room, so that a reader knows every stream before its bit
        // rate. The aspect copy is left out when the room cannot hold it.
        const uint64_t grow = kExtStreamBytes * video.size();
        if (nextBytes > headerBytes - roomAt || nextBytes < grow + bitrateBytes + kObjectBytes) {
            *error = "no room in the header for the streams";
            return false;
        }
        std::vector<uint8_t> aspect;
        uint32_t ax = 0, ay = 0;
        if (streamPixelAspect(header.data() + extension, extensionBytes, video, &ax, &ay))
            aspect = fileAspectObject(ax, ay);
        if (nextBytes < grow + aspect.size() + bitrateBytes + kObjectBytes)
            aspect.clear();
        std::vector<uint8_t> out(header.begin() + std::ptrdiff_t(extension),
                                 header.begin() + std::ptrdiff_t(room));
        for (const AsfStreamFacts& f : video) {
            uint8_t o[kExtStreamBytes] = {};
            putExtStream(o, f);
            out.insert(out.end(), o, o + kExtStreamBytes);
        }
        putLe(out.data() + 16, extensionBytes + grow, 8);
        putLe(out.data() + 42, le(out.data() + 42, 4) + grow, 4);
        out.insert(out.end(), header.begin() + std::ptrdiff_t(room),
                   header.begin() + std::ptrdiff_t(roomAt));
        out.insert(out.end(), aspect.begin(), aspect.end());
        out.insert(out.end(), header.begin() + std::ptrdiff_t(roomAt + nextBytes), header.end());
        std::vector<uint8_t> tail(size_t(nextBytes - grow - aspect.size()), 0);
        putBitrates(tail.data(), tail.size(), streams);
        out.insert(out.end(), tail.begin(), tail.end());
        uint8_t count[4];
        putLe(count, le(header.data() + 24, 4) + (aspect.empty() ? 1 : 2), 4);
        if (!writeAt(fd, extension, out.data(), out.size()) || !writeAt(fd, 24, count, 4)) {
            *error = std::string("cannot write the header: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    // Again: the same objects, new figures.
    if (bitrates) {
        if (le(header.data() + bitrates + 24, 2) != streams.size() ||
            bitrates + roomBytes > headerBytes || roomBytes < bitrateBytes + kObjectBytes) {
            *error = "the header describes other streams";
            return false;
        }
        std::vector<uint8_t> ext(header.begin() + std::ptrdiff_t(extension),
                                 header.begin() + std::ptrdiff_t(room));
        for (uint64_t at = kHeaderExtensionBytes; at + kObjectBytes <= extensionBytes;) {
            uint8_t* o = ext.data() + at;
            const uint64_t size = le(o + 16, 8);
            if (size < kObjectBytes || at + size > extensionBytes)
                break;
            if (std::memcmp(o, asf::kExtendedStream, 16) == 0 && size == kExtStreamBytes)
                for (const AsfStreamFacts& f : video)
                    if (int(le(o + 72, 2)) == f.number)
                        putExtStream(o, f);
            at += size;
        }
        std::vector<uint8_t> rates(size_t(roomBytes), 0);
        putBitrates(rates.data(), roomBytes, streams);
        if (!writeAt(fd, extension, ext.data(), ext.size()) ||
            !writeAt(fd, bitrates, rates.data(), rates.size())) {
            *error = std::string("cannot write the header: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    *error = "no room in the header for the streams";
    return false;
}

void AsfPixelAspect(int width, int height, int* x, int* y) {
    *x = *y = 1;
    if (width <= 0 || !(height == 576 || height == 480 || height == 288 || height == 240))
        return;
    const int64_t across = 4LL * height, down = 3LL * width, g = std::gcd(across, down);
    *x = int(across / g);
    *y = int(down / g);
}

bool WriteAsfDuration(int fd, int64_t end100ns, std::string* error) {
    Places p;
    uint8_t obj[88];
    if (!locate(fd, &p) || !readAt(fd, p.fileProperties, obj, sizeof obj)) {
        *error = "no header to write the duration into";
        return false;
    }
    const uint64_t prerollMs = le(obj + 80, 8);
    uint8_t play[8];
    const int64_t endMs = (std::max<int64_t>(0, end100ns) + 9'999) / 10'000 + 1;
    putLe(play, uint64_t(endMs + int64_t(prerollMs)) * 10'000, 8);
    if (!writeAt(fd, p.fileProperties + 64, play, 8)) {
        *error = std::string("cannot write the header: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace lx
