// What the header of a written .wmv (ASF) file says about the file, made true after the muxer
// has written it: the muxer leaves the file identifier all zero, dates the file 1970 unless told
// otherwise, and declares the sum of the streams' nominal rates as the file's maximum bit rate,
// which the packets (with their headers and padding) exceed.
//
// Layout used (all little-endian): the header object (identifier, size, child count, two
// reserved bytes), then its children; the File Properties child holds the file identifier at 24,
// the creation date (100-ns units since 1601) at 48, the minimum and maximum packet size at 92
// and 96 and the maximum bit rate at 100, counted from the child's start. The data object follows
// the header: identifier, size, file identifier, packet count, two reserved bytes, then the
// fixed-size data packets, each opening with its send time (milliseconds).
//
// Every call reads and writes through the descriptor it is given, with pread / pwrite, so the
// caller's file position and buffered output are untouched.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lx {

using AsfFileId = std::array<uint8_t, 16>;

// A random identifier (version 4 form); never all zero.
AsfFileId NewAsfFileId();

// Seconds since 1970 (UTC) in ASF's form: 100-ns units since 1601.
int64_t AsfFileTime(int64_t unixSeconds);

struct AsfHeaderIdentity {
    AsfFileId fileId{};
    int64_t creationFileTime = 0;  // 100-ns units since 1601
};

// Reads the identity of the file open on fd; false when it has no readable header.
bool ReadAsfIdentity(int fd, AsfHeaderIdentity* out);

// Writes the file identifier (in the header and the data object) and the creation date.
// False (with *error) when the header cannot be found or written.
bool WriteAsfIdentity(int fd, const AsfHeaderIdentity& identity, std::string* error);

// The largest number of bits the file's data packets carry in any one second of send time
// (packets whose send time lies in [t, t + 1 s), times the packet size); 0 when there are no
// whole packets.
int64_t AsfPeakBitsPerSecond(int fd);

// Raises the header's maximum bit rate to at least AsfPeakBitsPerSecond (never lowers it).
bool WriteAsfPeakBitrate(int fd, std::string* error);

// The comment that reserves room in a header for what the muxer leaves out about the streams:
// a writer gives it to the muxer as the file's comment, and WriteAsfStreamFacts puts its facts
// in place of the Extended Content Description object the muxer makes of it. Its length is the
// room: at least 95 characters hold the bit rates, one video stream's frame time and the
// file-wide pixel aspect, even when the muxer adds nothing of its own.
constexpr char kAsfStreamRoom[] =
    "Lumarectix Recorder: room for the streams' bit rates, their frame time and the picture's shape, kept here";

struct AsfStreamFacts {
    int number = 0;                  // the stream number
    uint32_t bitsPerSecond = 0;      // its average bit rate
    int64_t frameDuration100ns = 0;  // a video stream's frame time; 0 for sound
};

// Declares each stream's average bit rate (a Stream Bitrate Properties object) and a video
// stream's frame time and rate (an Extended Stream Properties object, in the header extension,
// which players read the frame rate from) in the room the comment above reserved, or where an
// earlier call put them. The first call also repeats the video stream's pixel aspect for the
// whole file (AspectRatioX and AspectRatioY in an Extended Content Description object before
// the streams), which is where mediainfo reads a WMV 9 picture's shape from. False (with *error) when the header has no such room.
bool WriteAsfStreamFacts(int fd, const std::vector<AsfStreamFacts>& streams, std::string* error);

// The pixel aspect that shows a picture of the analogue standards (576 or 480 lines, or half
// of either) at the 4:3 the card delivers, its whole captured line across the 4:3: 16:15 for
// 720x576, 8:9 for 720x480 (written as the stream's AspectRatioX and AspectRatioY, which FFmpeg,
// GStreamer and mpv read). Other sizes: square pixels.
void AsfPixelAspect(int width, int height, int* x, int* y);

// Sets the header's duration so that the file ends at end100ns of its time line (the end of
// its last picture): the play duration, which counts the preroll too. The sound's packets are
// stamped to the millisecond, up to half of one later than their samples, and GStreamer cuts
// what lies past the duration: the duration is rounded up to the millisecond and one more is
// added, so that the last samples under the last picture are played too.
bool WriteAsfDuration(int fd, int64_t end100ns, std::string* error);

}  // namespace lx
