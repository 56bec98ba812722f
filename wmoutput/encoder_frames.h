// Pictures for the video encoder in the layout of its own reference pictures, so that it keeps
// a reference to ours instead of copying each one into a picture of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/com.h"

extern "C" {
struct AVBufferPool;
struct AVBufferRef;
struct AVFrame;
}

namespace lx {

class COAINSSBuffer;

// Where the three planes of a yuv420p picture lie in its block: byte offsets and line sizes.
struct PicturePlanes {
    int width = 0, height = 0;
    size_t offset[3] = {};
    int stride[3] = {};
};

// libavcodec's MPEG-family encoders take a planar 4:2:0 input picture by reference only when
// its line sizes equal those of their own pictures (the width rounded up to 16 plus a 16-pixel
// edge on each side, widened until luma and chroma lines are both multiples of 64 bytes), the
// planes are 64-byte aligned and the picture size is a multiple of 16. Any other layout works
// too; it is only copied.
struct EncoderFrames {
    AVBufferPool* pool = nullptr;  // buffers return to it when the encoder drops them
    int width = 0, height = 0;
    int lumaStride = 0, chromaStride = 0;
    size_t lumaBytes = 0, chromaBytes = 0;
};

// Luma line size in bytes of the encoder's own pictures for this width.
int EncoderLumaStride(int width);

// Sets up a pool of width x height yuv420p pictures. False when out of memory.
bool OpenEncoderFrames(EncoderFrames* frames, int width, int height);

// Frees the pool; pictures still held by an encoder stay valid until it lets them go.
void CloseEncoderFrames(EncoderFrames* frames);

// The planes of every picture of the pool.
PicturePlanes PlanesOf(const EncoderFrames& frames);

// Unreferences frame and points it at a picture from the pool that nobody else holds, with its
// format, size and planes set; the content is undefined. False when out of memory (frame is
// left empty).
bool TakeEncoderFrame(EncoderFrames& frames, AVFrame* frame);

// Unreferences frame and points it at the picture in block (one more reference to it), with its
// format, size and planes set. False when out of memory (frame is left empty).
bool ReferencePicture(AVBufferRef* block, const PicturePlanes& planes, AVFrame* frame);

// A YUY2 frame of the pool's size (yuy2Stride bytes a line) converted into a picture from the
// pool, as a sample buffer with one reference (*out). Any thread: the pool is thread-safe.
// E_OUTOFMEMORY when no picture or buffer could be had (*out is null); E_INVALIDARG for a pool
// of no pictures or of an odd width.
HRESULT ConvertIntoPictureSample(EncoderFrames& frames, const uint8_t* yuy2, int yuy2Stride,
                                 COAINSSBuffer** out);

}  // namespace lx
