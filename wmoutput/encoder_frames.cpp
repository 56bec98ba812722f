// A pool of pictures laid out the way the video encoder keeps its own references.
#include "wmoutput/encoder_frames.h"

#include "wmoutput/sample_buffer.h"
#include "wmoutput/yuv_convert.h"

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

PicturePlanes PlanesOf(const EncoderFrames& frames) {
    PicturePlanes p;
    p.width = frames.width;
    p.height = frames.height;
    p.offset[0] = 0;
    p.offset[1] = frames.lumaBytes;
    p.offset[2] = frames.lumaBytes + frames.chromaBytes;
    p.stride[0] = frames.lumaStride;
    p.stride[1] = p.stride[2] = frames.chromaStride;
    return p;
}

namespace {

// frame (empty) takes over the reference buf.
void pointAt(AVFrame* frame, AVBufferRef* buf, const PicturePlanes& planes) {
    frame->buf[0] = buf;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = planes.width;
    frame->height = planes.height;
    for (int p = 0; p < 3; ++p) {
        frame->data[p] = buf->data + planes.offset[p];
        frame->linesize[p] = planes.stride[p];
    }
}

}  // namespace

bool TakeEncoderFrame(EncoderFrames& frames, AVFrame* frame) {
    av_frame_unref(frame);
    AVBufferRef* buf = frames.pool ? av_buffer_pool_get(frames.pool) : nullptr;
    if (!buf)
        return false;
    pointAt(frame, buf, PlanesOf(frames));
    return true;
}

bool ReferencePicture(AVBufferRef* block, const PicturePlanes& planes, AVFrame* frame) {
    av_frame_unref(frame);
    AVBufferRef* buf = block ? av_buffer_ref(block) : nullptr;
    if (!buf)
        return false;
    pointAt(frame, buf, planes);
    return true;
}

HRESULT ConvertIntoPictureSample(EncoderFrames& frames, const uint8_t* yuy2, int yuy2Stride,
                                 COAINSSBuffer** out) {
    *out = nullptr;
    if (!frames.pool || frames.width <= 0 || frames.height <= 0 || frames.width % 2 != 0)
        return E_INVALIDARG;
    // A picture nobody else holds: the encoder lets a picture go only once it is done with it.
    AVBufferRef* block = av_buffer_pool_get(frames.pool);
    if (!block)
        return E_OUTOFMEMORY;
    const PicturePlanes planes = PlanesOf(frames);
    Yuy2ToI420(yuy2, yuy2Stride, frames.width, frames.height, block->data + planes.offset[0],
               planes.stride[0], block->data + planes.offset[1], planes.stride[1],
               block->data + planes.offset[2], planes.stride[2]);
    COAINSSBuffer* buffer = nullptr;
    const HRESULT hr = CreatePictureSample(block, planes, &buffer);
    if (failed(hr)) {
        av_buffer_unref(&block);
        return hr;
    }
    buffer->AddRef();
    *out = buffer;
    return S_OK;
}

}  // namespace lx
