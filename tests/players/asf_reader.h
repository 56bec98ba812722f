// A small reader of ASF (.wmv) files for tests, written from the format's description and
// independent of the writer's code: the File Properties of the header and, packet by packet,
// the send times and each payload's stream, media object and presentation time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lx::test {

struct AsfPayload {
    int stream = 0;
    bool keyFrame = false;
    uint32_t mediaObject = 0;
    uint32_t offset = 0;          // into the media object
    uint32_t objectBytes = 0;     // the whole media object's size
    uint32_t presentationMs = 0;  // as stored: includes the preroll
    uint32_t bytes = 0;
};

struct AsfPacket {
    uint32_t sendMs = 0;
    uint16_t durationMs = 0;
    std::vector<AsfPayload> payloads;
};

struct AsfFileInfo {
    bool ok = false;
    std::string error;
    std::array<uint8_t, 16> fileId{};
    std::array<uint8_t, 16> dataFileId{};  // the data object's copy
    uint64_t creationFileTime = 0;         // 100-ns units since 1601
    uint64_t packetCount = 0;
    uint64_t playDuration100ns = 0, sendDuration100ns = 0;
    uint64_t prerollMs = 0;
    uint32_t packetBytes = 0;
    uint32_t maxBitrate = 0;
    std::vector<std::pair<int, uint32_t>> streamBitrates;  // Stream Bitrate Properties: average
    std::vector<AsfPacket> packets;
};

AsfFileInfo ReadAsf(const std::string& path);

// Seconds since 1970 of an ASF file time.
double AsfUnixSeconds(uint64_t fileTime);

}  // namespace lx::test
