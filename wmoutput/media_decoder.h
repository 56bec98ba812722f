// A recording decoded with FFmpeg, every frame in the file's order: its best video and best
// audio stream, each with the decoder its codec names. What the deep check, the tools and the
// tests' read-back open and decode files with.
#pragma once

#include <functional>
#include <string>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;

namespace lx {

// FFmpeg's decoder for st, opened with the stream's parameters and time base; nullptr when
// FFmpeg has none for its codec or it does not open. The caller frees it
// (avcodec_free_context).
AVCodecContext* OpenStreamDecoder(const AVStream* st);

struct MediaDecoder {
    AVFormatContext* fmt = nullptr;
    int videoIndex = -1, audioIndex = -1;  // the streams decoded; -1 when the file has none
    AVCodecContext* video = nullptr;       // nullptr when the stream's decoder did not open
    AVCodecContext* audio = nullptr;

    MediaDecoder() = default;
    MediaDecoder(const MediaDecoder&) = delete;
    MediaDecoder& operator=(const MediaDecoder&) = delete;
    ~MediaDecoder();
};

// Opens the file and reads its streams' parameters; false when FFmpeg cannot. A stream whose
// decoder is missing or does not open keeps its index with a null decoder.
bool OpenMedia(const std::string& path, MediaDecoder* d);

// Reads every packet; each of the two streams' packets goes to onPacket (when given) and then
// to its decoder, whose frames go to onFrame (video true for the picture's), and at the end of
// the file both decoders give what they still hold. The number of packets a decoder refused
// (-1 when out of memory).
int DecodeEveryFrame(MediaDecoder& d, const std::function<void(const AVPacket&)>& onPacket,
                     const std::function<void(bool video, const AVFrame&)>& onFrame);

}  // namespace lx
