// One .wmv (ASF) file being written with FFmpeg: the encoders of its streams, the conversion of
// the raw input into what each encoder takes, and the muxer. Used by the writer object only.
//
// Everything runs on the calling thread: a write encodes and muxes at once and returns (no
// queue, no worker). The muxer wants its packets in time order across streams, so an encoded
// packet waits until the other stream has reached its time (at most one second: a stream that
// stops does not hold the other back longer); the streams' writes may come in any relative
// order. Each muxed ASF packet is handed to the kernel at once, so a crash loses only what
// waits for interleaving and the muxer's unfinished packet: well under a second of the file.
//
// Audio: 16-bit PCM, converted to planar float and cut into the encoder's frames (2048 samples
// for wmav2). The encoder is primed with one frame of silence so that a decoder, which drops
// the codec's start-up delay and a frame more, returns the first fed sample with the first
// picture. At the end the last partial frame and one more frame are filled with silence, so the
// file never ends short of what was fed (it may end up to two codec frames of silence longer).
//
// Time line: every time stamp in the file is the caller's plus the sound's codec delay (the
// priming frame and the encoder's own start-up padding, rounded up to the millisecond: 93 ms
// for wmav2 at 44.1 kHz). The priming sound starts at 0 and the first picture and the first fed
// sample at 93 ms, so no send or presentation time in the file is negative. VLC skips pictures
// of a file that starts before 0, and GStreamer plays sound from its first packet on, so this is
// what keeps every picture and the sound in step in each player.
//
// Video: raw frames (YUY2, UYVY or I420) converted to yuv420p, or pictures converted already
// (writePicture), encoded at a constant bit rate
// with a key frame at the start and at most every gopFrames frames. The rate control keeps a
// buffer of bufferWindowMs at the set rate and may use the codec's whole quantiser range (2 to
// 31); a picture that needs more than the set rate at the coarsest quantiser gets it (no frame
// is ever skipped), and carried() tells. The encoder's own complaint about that ("rc buffer
// underflow") is kept off the log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com.h"
#include "wmoutput/encoder_frames.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace lx {

struct AsfStreamPlan {
    bool isVideo = false;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int64_t bitsPerSecond = 0;
    // video
    int width = 0, height = 0;            // encoded size
    int inputWidth = 0, inputHeight = 0;  // raw frame size
    AVPixelFormat inputFormat = AV_PIX_FMT_NONE;
    int64_t frameDuration100ns = 400'000;
    int gopFrames = 300;
    int bufferWindowMs = 3000;  // the rate control's buffer: this long at bitsPerSecond
    // audio (input PCM is 16-bit interleaved at the same rate and channel count)
    int sampleRate = 0;
    int channels = 0;
    // Our variable-rate encoder (wma/) at this quality when above 0; FFmpeg's fixed-rate
    // encoder of `codec` at bitsPerSecond otherwise.
    int audioQuality = 0;
};

class AsfFile {
public:
    // Creates path (refusing an existing file) and writes the header. A file that cannot be made
    // gives HresultFromErrno of the system's reason. On failure no file is
    // left behind and *out is empty. The streams appear in the file in the plan's order.
    static HRESULT create(const std::string& path, const std::vector<AsfStreamPlan>& plan,
                          std::unique_ptr<AsfFile>* out);
    ~AsfFile();  // finishes the file when finish() was not called

    // One raw frame / one block of PCM for plan stream `stream`. When the file cannot be
    // written: HresultFromErrno of the first failed write's reason (NS_E_FILE_WRITE when there
    // is none); E_INVALIDARG for a frame shorter than the input size.
    HRESULT writeVideo(size_t stream, const uint8_t* data, uint32_t length, int64_t time100ns);
    HRESULT writeAudio(size_t stream, const uint8_t* data, uint32_t length, int64_t time100ns);
    // One frame already converted to yuv420p (planes in block); the encoder takes it by
    // reference, so block must not change while anyone else holds it. E_INVALIDARG for a
    // picture of another size than the encoded one.
    HRESULT writePicture(size_t stream, AVBufferRef* block, const PicturePlanes& planes,
                         int64_t time100ns);
    // Encoded bytes and samples of plan stream `stream` so far, and the time they cover.
    struct Carried {
        uint64_t bytes = 0, samples = 0;
        int64_t span100ns = 0;
    };
    Carried carried(size_t stream) const;
    HRESULT flush();
    // Drains the encoders, writes the index and the final header, closes the file.
    HRESULT finish();
    // After finish: a read-only descriptor of the file as written (the caller closes it), which
    // names that file whatever its path names by then; -1 when there is none. Once.
    int takeWrittenFile();

    AsfFile(const AsfFile&) = delete;
    AsfFile& operator=(const AsfFile&) = delete;

    struct Impl;

private:
    explicit AsfFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace lx
