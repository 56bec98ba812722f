#include "ui/frame_convert.h"

#include <libyuv/convert_argb.h>

#include <algorithm>

namespace lx::ui {

namespace {

constexpr int kMaxSide = 16384;

inline uint8_t clamp8(int v) {
    return uint8_t(std::clamp(v, 0, 255));
}

// BT.601 studio range to full-range RGB, 16-bit fixed point.
inline QRgb yuvToRgb(int y, int u, int v) {
    int c = (y - 16) * 76309, d = u - 128, e = v - 128;
    int r = (c + 104597 * e + 32768) >> 16;
    int g = (c - 25675 * d - 53279 * e + 32768) >> 16;
    int b = (c + 132201 * d + 32768) >> 16;
    return qRgb(clamp8(r), clamp8(g), clamp8(b));
}

}  // namespace

uint32_t FrameBytes(const FormatBlock& format) {
    const BITMAPINFOHEADER& h = format.header;
    if (h.biWidth < 1 || h.biWidth > kMaxSide)
        return 0;
    int32_t height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    if (height < 1 || height > kMaxSide)
        return 0;
    uint32_t w = uint32_t(h.biWidth), rows = uint32_t(height);
    if ((h.biCompression == kFourccYUY2 || h.biCompression == kFourccUYVY) && h.biBitCount == 16) {
        return w * 2 * rows;
    }
    if (h.biCompression == kBiRgb && h.biBitCount == 24)
        return ((w * 3 + 3) & ~3u) * rows;
    return 0;
}

QImage FrameToImage(const uint8_t* data, uint32_t bytes, const FormatBlock& format) {
    return FrameToImage(data, bytes, format, kMaxSide, kMaxSide);
}

QImage FrameToImage(const uint8_t* data, uint32_t bytes, const FormatBlock& format, int maxWidth,
                    int maxHeight, QImage* reuse) {
    uint32_t need = FrameBytes(format);
    if (!data || need == 0 || bytes < need || maxWidth < 1 || maxHeight < 1)
        return {};
    const BITMAPINFOHEADER& h = format.header;
    const int fullWidth = h.biWidth, fullHeight = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    const int width = std::min(fullWidth, maxWidth), height = std::min(fullHeight, maxHeight);
    QImage img;
    if (reuse && reuse->size() == QSize(width, height) && reuse->format() == QImage::Format_RGB32 &&
        reuse->isDetached()) {
        img = std::move(*reuse);
        *reuse = QImage();
    } else {
        img = QImage(width, height, QImage::Format_RGB32);
    }
    if (img.isNull())
        return {};

    if (h.biCompression == kBiRgb) {
        int stride = (fullWidth * 3 + 3) & ~3;
        for (int y = 0; y < height; ++y) {
            // A positive height is a bottom-up picture.
            const uint8_t* row =
                data + size_t(h.biHeight > 0 ? fullHeight - 1 - y : y) * size_t(stride);
            auto* out = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < width; ++x)
                out[x] = qRgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
        }
        return img;
    }

    // Packed 4:2:2, top row first: Y0 U Y1 V (YUY2) or U Y0 V Y1 (UYVY). libyuv's rows (BT.601
    // studio range, chosen for the processor at run time) write B,G,R,255: RGB32 in memory.
    const bool uyvy = h.biCompression == kFourccUYVY;
    const int srcStride = fullWidth * 2;
    // A picture of odd width ends in half a pair: that pixel is done here, with no V.
    const bool halfPair = (fullWidth & 1) && width == fullWidth;
    const int pairsWidth = halfPair ? width - 1 : width;
    if (pairsWidth > 0) {
        auto convert = uyvy ? libyuv::UYVYToARGB : libyuv::YUY2ToARGB;
        convert(data, srcStride, img.bits(), int(img.bytesPerLine()), pairsWidth, height);
    }
    if (halfPair) {
        const int y0 = uyvy ? 1 : 0, u0 = uyvy ? 0 : 1;
        for (int y = 0; y < height; ++y) {
            const uint8_t* p = data + size_t(y) * size_t(srcStride) + 2 * size_t(width - 1);
            reinterpret_cast<QRgb*>(img.scanLine(y))[width - 1] = yuvToRgb(p[y0], p[u0], 128);
        }
    }
    return img;
}

}  // namespace lx::ui
