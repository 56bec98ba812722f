// Live-picture frames (YUY2, UYVY, RGB24) to RGB32: as QImages, or a part into a backing store.
#include "ui/frame_convert.h"

#include <libyuv/convert_argb.h>

#include <algorithm>
#include <vector>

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

bool ConvertFrameRect(const uint8_t* data, uint32_t bytes, const FormatBlock& format,
                      const QRect& part, uint8_t* dest, qsizetype destStride) {
    uint32_t need = FrameBytes(format);
    if (!data || !dest || need == 0 || bytes < need || part.isEmpty())
        return false;
    const BITMAPINFOHEADER& h = format.header;
    const int fullWidth = h.biWidth, fullHeight = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    if (!QRect(0, 0, fullWidth, fullHeight).contains(part))
        return false;
    const int x0 = part.x(), x1 = part.x() + part.width();
    const int y0 = part.y(), rows = part.height();
    auto outRow = [&](int y) { return reinterpret_cast<QRgb*>(dest + qsizetype(y) * destStride); };

    if (h.biCompression == kBiRgb) {
        const size_t stride = size_t((fullWidth * 3 + 3) & ~3);
        for (int y = 0; y < rows; ++y) {
            // A positive height is a bottom-up picture.
            const int srcY = h.biHeight > 0 ? fullHeight - 1 - (y0 + y) : y0 + y;
            const uint8_t* row = data + size_t(srcY) * stride;
            QRgb* out = outRow(y);
            for (int x = x0; x < x1; ++x)
                out[x - x0] = qRgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
        }
        return true;
    }

    // Packed 4:2:2, top row first: Y0 U Y1 V (YUY2) or U Y0 V Y1 (UYVY). libyuv's rows (BT.601
    // studio range, chosen for the processor at run time) write B,G,R,255: RGB32 in memory.
    const bool uyvy = h.biCompression == kFourccUYVY;
    const auto convert = uyvy ? libyuv::UYVYToARGB : libyuv::YUY2ToARGB;
    const int srcStride = fullWidth * 2;
    const uint8_t* src = data + size_t(y0) * size_t(srcStride);
    // Whole pairs from the first even column on to the last complete pair inside the part.
    const int pairsFrom = (x0 + 1) & ~1;
    const int pairsTo = std::min(x1, fullWidth) & ~1;
    if (pairsTo > pairsFrom) {
        convert(src + 2 * pairsFrom, srcStride, dest + 4 * qsizetype(pairsFrom - x0),
                int(destStride), pairsTo - pairsFrom, rows);
    }
    // A part that starts or ends inside a pair takes that one pixel from its whole pair,
    // converted the same way, so that the edges of a part match the pixels beside them.
    auto edgeColumn = [&](int x) {
        const int pair = x & ~1;
        if (pair + 1 >= fullWidth) {
            // The last pixel of a picture of odd width: half a pair, with no V.
            const int yAt = uyvy ? 1 : 0, uAt = uyvy ? 0 : 1;
            for (int y = 0; y < rows; ++y) {
                const uint8_t* p = src + size_t(y) * size_t(srcStride) + 2 * size_t(pair);
                outRow(y)[x - x0] = yuvToRgb(p[yAt], p[uAt], 128);
            }
            return;
        }
        std::vector<QRgb> two(size_t(rows) * 2);
        convert(src + 2 * pair, srcStride, reinterpret_cast<uint8_t*>(two.data()), 8, 2, rows);
        for (int y = 0; y < rows; ++y)
            outRow(y)[x - x0] = two[size_t(y) * 2 + size_t(x - pair)];
    };
    if (x0 & 1)
        edgeColumn(x0);
    if (x1 - 1 >= pairsTo && x1 - 1 >= pairsFrom)
        edgeColumn(x1 - 1);
    return true;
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
    if (img.isNull() ||
        !ConvertFrameRect(data, bytes, format, QRect(0, 0, width, height), img.bits(),
                          img.bytesPerLine())) {
        return {};
    }
    return img;
}

}  // namespace lx::ui
