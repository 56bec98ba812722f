// A pool of pictures laid out the way the video encoder keeps its own references.
#include "wmoutput/encoder_frames.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace lx {

namespace {

constexpr int kEdgePixels = 16;
constexpr int kLineAlign = 64;

}  // namespace

int EncoderLumaStride(int width) {
    // The same search libavcodec makes for its picture pool: add the lowest set bit of the
    // width until every plane's line is aligned.
    int w = (width + 15) / 16 * 16 + 2 * kEdgePixels;
    while (w % kLineAlign != 0 || (w / 2) % kLineAlign != 0)
        w += w & -w;
    return w;
}

bool OpenEncoderFrames(EncoderFrames* frames, int width, int height) {
    CloseEncoderFrames(frames);
    frames->width = width;
    frames->height = height;
    frames->lumaStride = EncoderLumaStride(width);
    frames->chromaStride = frames->lumaStride / 2;
    frames->lumaBytes = size_t(frames->lumaStride) * size_t(height);
    frames->chromaBytes = size_t(frames->chromaStride) * size_t((height + 1) / 2);
    // Each plane starts on a 64-byte boundary: lumaBytes and chromaBytes are multiples of 64.
    frames->pool = av_buffer_pool_init(frames->lumaBytes + 2 * frames->chromaBytes, nullptr);
    return frames->pool != nullptr;
}

void CloseEncoderFrames(EncoderFrames* frames) {
    av_buffer_pool_uninit(&frames->pool);
}

bool TakeEncoderFrame(EncoderFrames& frames, AVFrame* frame) {
    av_frame_unref(frame);
    AVBufferRef* buf = frames.pool ? av_buffer_pool_get(frames.pool) : nullptr;
    if (!buf)
        return false;
    frame->buf[0] = buf;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = frames.width;
    frame->height = frames.height;
    frame->data[0] = buf->data;
    frame->data[1] = buf->data + frames.lumaBytes;
    frame->data[2] = frame->data[1] + frames.chromaBytes;
    frame->linesize[0] = frames.lumaStride;
    frame->linesize[1] = frames.chromaStride;
    frame->linesize[2] = frames.chromaStride;
    return true;
}

}  // namespace lx
