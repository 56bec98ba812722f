// ReadAsf: parsing an ASF file's header and data packets independently of the writer.
#include "tests/players/asf_reader.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace lx::test {

namespace {

// Loads a whole ASF file into memory and turns it into an AsfFileInfo. ReadAsf checks the leading
// GUID, walks the header objects for the file properties and stream bitrates, then expects the
// data object directly after the header and hands its fixed-size packets one by one to
// parsePacket. Both read through a Cursor, whose bad flag lets a run of reads be checked once
// afterwards. A failure leaves ok false with a text in error, and whatever was read before it
// stays filled in.
const uint8_t kHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                             0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                     0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const uint8_t kStreamBitrate[16] = {0xCE, 0x75, 0xF8, 0x7B, 0x8D, 0x46, 0xD1, 0x11,
                                    0x8D, 0x82, 0x00, 0x60, 0x97, 0xC9, 0xA2, 0xB2};
const uint8_t kData[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                           0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// A read past the end sets bad, returns 0 and leaves at unmoved; bad is never cleared. Callers
// also move at directly, even past the end, and the next take then fails.
struct Cursor {
    const uint8_t* p;
    size_t size;
    size_t at = 0;
    bool bad = false;
    uint64_t take(int bytes) {
        if (at + size_t(bytes) > size) {
            bad = true;
            return 0;
        }
        uint64_t v = 0;
        // The lowest byte is stored first, so the loop runs from the last byte down: 34 12 gives
        // 0x1234.
        for (int i = bytes - 1; i >= 0; --i)
            v = v << 8 | p[at + size_t(i)];
        at += size_t(bytes);
        return v;
    }
    // A field whose width is given by a two-bit length type: none, byte, word, double word.
    uint64_t typed(int type) { return type == 0 ? 0 : take(type == 3 ? 4 : type); }
};

// On false, out may hold a partly read payload list, so the caller must drop it.
bool parsePacket(const uint8_t* p, uint32_t size, AsfPacket* out, std::string* error) {
    Cursor c{p, size};
    uint8_t first = uint8_t(c.take(1));
    // The low four bits count the bytes to skip: 0x82 skips two, and the byte after them holds the
    // length flags.
    if (first & 0x80) {  // error correction data first
        c.at += first & 0x0F;
        first = uint8_t(c.take(1));
    }
    const uint8_t lengthFlags = first;
    const uint8_t propertyFlags = uint8_t(c.take(1));
    const bool multiple = lengthFlags & 1;
    // The value is not needed, but the field must be read to reach the next one. With flags of
    // 0x11 this and the sequence are absent and the padding length takes two bytes.
    c.typed(lengthFlags >> 5 & 3);  // packet length
    c.typed(lengthFlags >> 1 & 3);  // sequence
    const uint64_t padding = c.typed(lengthFlags >> 3 & 3);
    out->sendMs = uint32_t(c.take(4));
    out->durationMs = uint16_t(c.take(2));
    int count = 1, payloadLengthType = 0;
    if (multiple) {
        const uint8_t flags = uint8_t(c.take(1));
        count = flags & 0x3F;
        payloadLengthType = flags >> 6 & 3;
    }
    for (int i = 0; i < count && !c.bad; ++i) {
        AsfPayload pl;
        const uint8_t stream = uint8_t(c.take(1));
        pl.stream = stream & 0x7F;
        pl.keyFrame = stream & 0x80;
        pl.mediaObject = uint32_t(c.typed(propertyFlags >> 4 & 3));
        pl.offset = uint32_t(c.typed(propertyFlags >> 2 & 3));
        const uint64_t replicated = c.typed(propertyFlags & 3);
        // The first eight replicated bytes are the object's size and time; any extra ones are
        // stepped over.
        if (replicated >= 8) {
            pl.objectBytes = uint32_t(c.take(4));
            pl.presentationMs = uint32_t(c.take(4));
            c.at += size_t(replicated - 8);
        } else if (replicated == 1) {  // compressed payloads: the offset is the time
            pl.presentationMs = pl.offset;
            c.at += 1;
        } else {
            c.at += size_t(replicated);
        }
        // A lone payload has no length field and takes what is left before the padding: at 30 in
        // an 8000-byte packet with 970 of padding gives 7000. The min keeps the unsigned
        // subtraction from wrapping.
        if (multiple)
            pl.bytes = uint32_t(c.typed(payloadLengthType));
        else
            pl.bytes = uint32_t(size - std::min<uint64_t>(size, c.at + padding));
        c.at += pl.bytes;
        out->payloads.push_back(pl);
    }
    // Skips move at without a bounds check, so a payload running past the packet is caught here
    // even if no read failed.
    if (c.bad || c.at > size) {
        *error = "a packet does not parse";
        return false;
    }
    return true;
}

}  // namespace

// The constant is 1970 counted in 100-ns units from 1601, so a time 10000000 above it gives 1.0.
double AsfUnixSeconds(uint64_t fileTime) {
    return (double(fileTime) - 116444736000000000.0) / 1e7;
}

AsfFileInfo ReadAsf(const std::string& path) {
    AsfFileInfo r;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), {});
    Cursor c{f.data(), f.size()};
    if (f.size() < 30 || std::memcmp(f.data(), kHeader, 16) != 0) {
        r.error = "not an ASF file";
        return r;
    }
    c.at = 16;
    const uint64_t headerBytes = c.take(8);
    c.at = 30;
    bool props = false;
    while (c.at + 24 <= headerBytes && !c.bad) {
        const size_t start = c.at;
        const uint8_t* guid = f.data() + start;
        c.at += 16;
        const uint64_t size = c.take(8);
        // An object cannot be smaller than its own GUID and size field, and a size of 0 would keep
        // the loop in place.
        if (size < 24 || start + size > headerBytes) {
            r.error = "a header object does not fit";
            return r;
        }
        if (std::memcmp(guid, kFileProperties, 16) == 0) {
            std::memcpy(r.fileId.data(), f.data() + start + 24, 16);
            // The GUID and size, the 16-byte file id and an 8-byte file size come before the
            // creation time.
            c.at = start + 48;
            r.creationFileTime = c.take(8);
            r.packetCount = c.take(8);
            r.playDuration100ns = c.take(8);
            r.sendDuration100ns = c.take(8);
            r.prerollMs = c.take(8);
            c.take(4);  // flags
            r.packetBytes = uint32_t(c.take(4));
            c.take(4);
            r.maxBitrate = uint32_t(c.take(4));
            props = true;
        }
        if (std::memcmp(guid, kStreamBitrate, 16) == 0) {
            c.at = start + 24;
            const int n = int(c.take(2));
            for (int i = 0; i < n && !c.bad; ++i) {
                const int stream = int(c.take(2) & 0x7F);
                r.streamBitrates.emplace_back(stream, uint32_t(c.take(4)));
            }
        }
        // Counted from the object's start, so it does not matter how much of it was read above.
        c.at = start + size_t(size);
    }
    // The data object's fixed fields take 50 bytes. A packet size of 0 must stop here because it
    // is a divisor below.
    if (!props || headerBytes + 50 > f.size() ||
        std::memcmp(f.data() + headerBytes, kData, 16) != 0 || r.packetBytes == 0) {
        r.error = "no file properties or data object";
        return r;
    }
    std::memcpy(r.dataFileId.data(), f.data() + headerBytes + 24, 16);
    c.at = headerBytes + 40;
    uint64_t packets = c.take(8);
    const uint64_t start = headerBytes + 50;
    // The division drops a cut-off last packet: 10500 bytes at 1000 each give 10.
    const uint64_t whole = (f.size() - start) / r.packetBytes;
    if (packets == 0 || packets > whole)
        packets = whole;  // an unfinished file: every whole packet
    for (uint64_t i = 0; i < packets; ++i) {
        AsfPacket p;
        if (!parsePacket(f.data() + start + i * r.packetBytes, r.packetBytes, &p, &r.error))
            return r;
        r.packets.push_back(std::move(p));
    }
    r.ok = true;
    return r;
}

}  // namespace lx::test
