// Live-picture frames in the capture format turned into images for display.
#pragma once

#include <QImage>
#include <QRect>
#include <cstdint>

#include "media/records.h"

namespace lx::ui {

// Bytes one frame of this format needs: 2 per pixel for YUY2 and UYVY, RGB24 rows padded to
// 4 bytes; 0 for any other format or a size outside 1..16384.
uint32_t FrameBytes(const FormatBlock& format);

// Converts a YUY2, UYVY (BT.601 studio range) or RGB24 (bottom-up B,G,R) frame to an RGB32
// image, top row first. A null image when the format is not one of these or bytes is less
// than FrameBytes(format).
QImage FrameToImage(const uint8_t* data, uint32_t bytes, const FormatBlock& format);
// Only the picture's top-left maxWidth x maxHeight (what a view that cuts the picture at its
// edges shows), the rest left unconverted: the image is at most that large.
// reuse: an image whose storage is taken (and *reuse left null) when the frame converts and the
// image has the size and format and nobody else shares it: the last picture, so that a frame
// costs no new allocation. Left alone otherwise.
QImage FrameToImage(const uint8_t* data, uint32_t bytes, const FormatBlock& format, int maxWidth,
                    int maxHeight, QImage* reuse = nullptr);

// Converts the part of the frame (in the picture's pixels, top row first) into RGB32 rows at
// dest, destStride bytes apart, dest being the part's top-left pixel: straight into a window's
// backing store, for instance. The pixels are the ones FrameToImage gives at the same places.
// false (nothing written) when the format is not one of the above, bytes is short, or the part
// is empty or not inside the picture.
bool ConvertFrameRect(const uint8_t* data, uint32_t bytes, const FormatBlock& format,
                      const QRect& part, uint8_t* dest, qsizetype destStride);

}  // namespace lx::ui
