// Drawing the test signal's picture (bars, bouncing box, frame number and code), making its sound.
#include "capture/testsignal/testsignal_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "capture/testsignal/testsignal.h"

namespace lx {

namespace {

using u128 = unsigned __int128;

// A colour for both pixels of a 4:2:2 pair, in studio range: black is y 16, white y 235, and u = v
// = 128 means no colour. convertToRgb24 subtracts these same offsets, so colours added here must
// keep to that range.
struct Yuv {
    uint8_t y, u, v;
};

// 75% colour bars, left to right.
constexpr Yuv kBars[8] = {
    {180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
    {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128},
};
constexpr Yuv kWhite = {235, 128, 128};
constexpr Yuv kBlack = {16, 128, 128};
constexpr Yuv kBoxRed = {81, 90, 240};
constexpr Yuv kDigitLit = {235, 128, 128};

// Seven-segment masks for 0..9: bit 0 = top, then upper right, lower right, bottom, lower left,
// upper left, middle.
constexpr uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// Must stay even: renderPicture starts its copy this many pixels further into barsRow for each
// frame, and an odd start would split a macropixel and swap u with v.
constexpr int kScrollPixelsPerFrame = 8;
constexpr int kBoxStepX = 6;
constexpr int kBoxStepY = 4;
// Goes together with the modulo 100000000 in drawFrameNumber, which leaves eight decimal digits.
constexpr int kDigits = 8;

// One 4:2:2 macropixel (two pixels) in the byte order of the output.
void putPair(uint8_t* p, Yuv c, bool uyvy) {
    if (uyvy) {
        p[0] = c.u, p[1] = c.y, p[2] = c.v, p[3] = c.y;
    } else {
        p[0] = c.y, p[1] = c.u, p[2] = c.y, p[3] = c.v;
    }
}

// A 4:2:2 canvas: W x H pixels, top row first, drawn as if whole and cut to the top-left
// columns x rows made (columns even), stride bytes a row.
struct Canvas {
    uint8_t* data;
    int width;
    // The full width and height decide where things are placed, while rows and columns decide what
    // is stored. A cut picture is therefore the exact top-left part of the whole one.
    int height;
    bool uyvy;
    int rows;
    int columns;
    size_t stride;

    // Fills the pixel pairs that the rectangle touches, clipped to the part made.
    void fill(int x, int y, int w, int h, Yuv c) const {
        // Chroma is shared by two pixels, so both edges move outwards to whole pairs. With x = 3
        // and w = 2, x0 becomes 2 and x1 goes from 5 to 6, so pixels 2..5 are painted.
        int x0 = std::max(x, 0) & ~1;
        int x1 = std::min(x + w, columns);
        int y0 = std::max(y, 0);
        int y1 = std::min(y + h, rows);
        // Callers may pass rectangles partly or wholly outside the canvas, as the number box is on
        // tiny pictures. Past this test the coordinates are non-negative and fit for the size_t
        // arithmetic below.
        if (x1 <= x0 || y1 <= y0)
            return;
        x1 = std::min((x1 + 1) & ~1, columns);
        uint8_t pair[4];
        putPair(pair, c, uyvy);
        for (int row = y0; row < y1; ++row) {
            uint8_t* p = data + size_t(row) * stride + size_t(x0) * 2;
            for (int px = x0; px < x1; px += 2, p += 4)
                std::memcpy(p, pair, 4);
        }
    }
};

// A triangle wave that runs 0..range and back, step by step.
int bounce(uint64_t t, int range) {
    // The range is 0 when the box fills the picture, for example at width 2, and the modulo below
    // would then divide by zero.
    if (range <= 0)
        return 0;
    // One round trip takes 2 x range steps. With range 10, step 13 is past the turn and gives 20 -
    // 13 = 7.
    uint64_t p = t % (2 * uint64_t(range));
    return int(p <= uint64_t(range) ? p : 2 * uint64_t(range) - p);
}

// digit must be 0..9, as it indexes kSegments. The lower vertical strokes take h - half rows, so
// an odd height leaves no gap at the bottom.
void drawDigit(const Canvas& c, int x, int y, int w, int h, int t, int digit) {
    uint8_t m = kSegments[digit];
    int half = h / 2;
    if (m & 0x01)
        c.fill(x, y, w, t, kDigitLit);
    if (m & 0x02)
        c.fill(x + w - t, y, t, half, kDigitLit);
    if (m & 0x04)
        c.fill(x + w - t, y + half, t, h - half, kDigitLit);
    if (m & 0x08)
        c.fill(x, y + h - t, w, t, kDigitLit);
    if (m & 0x10)
        c.fill(x, y + half, t, h - half, kDigitLit);
    if (m & 0x20)
        c.fill(x, y, t, half, kDigitLit);
    if (m & 0x40)
        c.fill(x, y + half - t / 2, w, t, kDigitLit);
}

// Sizes follow the full picture height and are kept even across, so that fill does not widen them.
// At height 480 a digit is 60 high and 30 wide, with stroke 6 and gap 6, and the box is 8 x 30 + 7
// x 6 + 12 = 294 wide.
void drawFrameNumber(const Canvas& c, uint64_t frameNumber, int codeTop) {
    int digitH = std::max(8, c.height / 8);
    int digitW = std::max(4, (digitH / 2) & ~1);
    int stroke = std::max(2, (digitH / 10) & ~1);
    int gap = std::max(2, (digitW / 4) & ~1);
    int pad = gap;
    int boxW = kDigits * digitW + (kDigits - 1) * gap + 2 * pad;
    int boxH = digitH + 2 * pad;
    int boxX = ((c.width - boxW) / 2) & ~1;
    // The box ends pad rows above the code strip, so the digits do not cover the code.
    int boxY = codeTop - boxH - pad;
    c.fill(boxX, boxY, boxW, boxH, kBlack);
    uint64_t n = frameNumber % 100000000u;
    // Digits come off n from the lowest, hence the walk from right to left; leading zeros are
    // drawn too.
    for (int i = kDigits - 1; i >= 0; --i) {
        int x = boxX + pad + i * (digitW + gap);
        drawDigit(c, x, boxY + pad, digitW, digitH, stroke, int(n % 10));
        n /= 10;
    }
}

void drawFrameCode(const Canvas& c, uint64_t frameNumber) {
    FrameCodeGeometry g;
    // A picture too narrow for the strip gets none. readFrameCode fails on the same sizes, since
    // both use frameCodeGeometry.
    if (!frameCodeGeometry(c.width, c.height, &g))
        return;
    uint32_t word = frameCodeWord(frameNumber);
    for (int i = 0; i < kFrameCodeCells; ++i) {
        // The highest bit is leftmost, which is the order in which readFrameCode shifts the cells
        // back in.
        bool one = (word >> (kFrameCodeCells - 1 - i)) & 1u;
        c.fill(g.left + i * g.cellWidth, g.top, g.cellWidth, g.height, one ? kWhite : kBlack);
    }
}

uint8_t clampByte(int v) {
    return uint8_t(std::clamp(v, 0, 255));
}

// 4:2:2 (YUY2 order) to bottom-up B,G,R rows of stride bytes, studio range.
void convertToRgb24(const uint8_t* yuy2, int width, int height, uint8_t* out) {
    // Rows are padded to a multiple of four bytes: width 2 has 6 bytes of pixels and a stride of
    // 8. testSignalFrameBytes uses the same rounding, and the two must agree or the rows would
    // overrun the frame.
    size_t stride = (size_t(width) * 3 + 3) & ~size_t(3);
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = yuy2 + size_t(y) * width * 2;
        // The top source row goes to the last output row, because the output is bottom-up.
        uint8_t* d = out + size_t(height - 1 - y) * stride;
        std::memset(d + size_t(width) * 3, 0, stride - size_t(width) * 3);
        for (int x = 0; x < width; x += 2, s += 4) {
            int u = s[1] - 128, v = s[3] - 128;
            for (int k = 0; k < 2; ++k, d += 3) {
                // Fixed point with 8 fraction bits; the 128 added below rounds to nearest. White
                // with y = 235 gives 298 x 219 = 65262, then (65262 + 128) >> 8 = 255. Strong
                // colours can leave 0..255, hence the clamp.
                int c = 298 * (s[k * 2] - 16);
                d[0] = clampByte((c + 516 * u + 128) >> 8);
                d[1] = clampByte((c - 100 * u - 208 * v + 128) >> 8);
                d[2] = clampByte((c + 409 * v + 128) >> 8);
            }
        }
    }
}

// One full cycle spans rate index steps. Callers set the pitch by multiplying the sample number by
// the frequency, modulo rate, which lets one table of rate entries serve a whole-number frequency.
// rate must not be 0.
int16_t sineValue(int amplitude, uint64_t index, uint32_t rate) {
    double phase = 2.0 * std::numbers::pi * double(index) / double(rate);
    return int16_t(std::lround(amplitude * std::sin(phase)));
}

// Samples from one beep to the next, times kSpacingScale. The sound is what happened in real
// time as a sampling clock that runs audioPpm fast or slow records it: a beep at real time t
// lands at sample t x rate x (1 + ppm / 10^6).
constexpr u128 kSpacingScale = 1000000000000ull;
uint64_t flashSpacing(uint32_t usPerFrame, int64_t num100ns, int64_t den, uint32_t samplesPerSec,
                      int32_t audioPpm) {
    // The units are 10^-7 s and 10^-6 for ppm, so scaling by 10^12 leaves a division by 10. At
    // 40000 us, 48000 Hz and 0 ppm: 25 x 400000 x 48000 x 10^6 / 10 = 48000 x 10^12. The product
    // can pass 64 bits when the frame time is a fraction, hence u128.
    return uint64_t(u128(flashPeriodFrames(usPerFrame)) * uint64_t(num100ns) * samplesPerSec *
                    uint64_t(1000000 + int64_t(audioPpm)) / (10 * u128(den)));
}

// The time of the m-th flash, in 100-ns units.
int64_t flashTime100ns(uint64_t m, const SoundPlan& plan) {
    // Multiplying by m before dividing keeps the rounding below one unit at any m; adding up a
    // rounded period would drift.
    return int64_t(u128(m) * flashPeriodFrames(plan.usPerFrame) * uint64_t(plan.frameNum100ns) /
                   uint64_t(plan.frameDen));
}

// Where the beep of the m-th flash begins. A steady clock is exact integer arithmetic; a
// wandering one follows soundClockSamples.
uint64_t beepAt(uint64_t m, const SoundPlan& plan) {
    if (!plan.clock.wanders())
        return uint64_t(u128(m) * plan.flashSpacing / kSpacingScale);
    return uint64_t(
        std::floor(soundClockSamples(plan.clock, plan.samplesPerSec, flashTime100ns(m, plan))));
}

// The latest flash m whose beep begins at or before sample n, and where that beep begins.
uint64_t beepBefore(uint64_t n, const SoundPlan& plan, uint64_t* start) {
    const uint64_t spacing = plan.flashSpacing;
    const SoundClock& clock = plan.clock;
    // The largest m with floor(m x spacing / scale) <= n. The n + 1 and - 1 account for that
    // floor: with a spacing of 1.5 samples, beep 1 begins at sample 1, and n = 1 gives m = 1 where
    // plain n / 1.5 would give 0. spacing must not be 0.
    uint64_t m = uint64_t((u128(n + 1) * kSpacingScale - 1) / spacing);
    if (clock.wanders()) {
        // The steady estimate is off by at most a beep or two: walk to the right one.
        while (m > 0 && beepAt(m, plan) > n)
            --m;
        while (beepAt(m + 1, plan) <= n)
            ++m;
    }
    *start = beepAt(m, plan);
    return m;
}

}  // namespace

uint32_t flashPeriodFrames(uint32_t usPerFrame) {
    if (usPerFrame == 0)
        return 1;
    // The whole number of frames nearest to one second: 40000 us gives 25 and 33367 us gives 30.
    // Frames longer than two seconds round to 0, which the next line raises to 1 so that
    // isFlashFrame can divide by it.
    uint32_t p = (1000000u + usPerFrame / 2) / usPerFrame;
    return std::max<uint32_t>(p, 1);
}

bool isFlashFrame(uint64_t frameNumber, uint32_t usPerFrame) {
    return frameNumber % flashPeriodFrames(usPerFrame) == 0;
}

// The sound clock's sample count, with fraction, at real time t. beepAt and beepStartSample take
// its floor, and soundClockTime100ns inverts it.
long double soundClockSamples(const SoundClock& clock, uint32_t samplesPerSec, int64_t t100ns) {
    const long double t = (long double)t100ns / 1e7L;
    long double counted = t * (1.0L + clock.ppm / 1e6L);
    if (clock.wanders()) {
        // The integral of wanderPpm x sin(2 pi t / P) over [0, t].
        const long double period = (long double)clock.wanderPeriod100ns / 1e7L;
        const long double w = 2.0L * std::numbers::pi_v<long double> / period;
        // The extra is greatest at half a period and back to zero after a whole one. With W = 100
        // ppm and P = 60 s it reaches about 0.0019 s at t = 30 s, or about 92 samples at 48000 Hz.
        counted += clock.wanderPpm / 1e6L * (1.0L - std::cos(w * t)) / w;
    }
    return counted * samplesPerSec;
}

int64_t soundClockTime100ns(const SoundClock& clock, uint32_t samplesPerSec, uint64_t samples) {
    const long double s = (long double)samples;
    // Exact for a steady clock; for a wandering one it is the starting guess.
    long double t = s / samplesPerSec / (1.0L + clock.ppm / 1e6L);  // seconds
    if (clock.wanders()) {
        // Newton's method: the clock's rate changes by at most a few hundred ppm, so three
        // steps are exact to far below 100 ns.
        const long double period = (long double)clock.wanderPeriod100ns / 1e7L;
        const long double w = 2.0L * std::numbers::pi_v<long double> / period;
        for (int i = 0; i < 3; ++i) {
            // f is how many samples the guess overshoots. Dividing it by the clock's momentary
            // rate, the derivative of soundClockSamples, turns it into the time to take back.
            long double f = soundClockSamples(clock, samplesPerSec, int64_t(t * 1e7L)) - s;
            long double rate =
                samplesPerSec * (1.0L + (clock.ppm + clock.wanderPpm * std::sin(w * t)) / 1e6L);
            t -= f / rate;
        }
    }
    return int64_t(std::floor(t * 1e7L));
}

uint64_t beepStartSample(uint64_t frameNumber, uint32_t usPerFrame, uint32_t samplesPerSec,
                         int32_t audioPpm) {
    // Microseconds and ppm each bring a factor of 10^6, so the divisor is 10^12. Frame 25 at 40000
    // us, 48000 Hz and +100 ppm gives 48004.8, cut to sample 48004.
    return uint64_t(u128(frameNumber) * usPerFrame * samplesPerSec *
                    uint64_t(1000000 + int64_t(audioPpm)) / kSpacingScale);
}

uint64_t beepStartSample(uint64_t frameNumber, uint32_t usPerFrame, uint32_t samplesPerSec,
                         const SoundClock& clock) {
    if (!clock.wanders())
        return beepStartSample(frameNumber, usPerFrame, samplesPerSec, clock.ppm);
    // The factor 10 turns microseconds into the 100-ns units that soundClockSamples takes.
    return uint64_t(std::floor(
        soundClockSamples(clock, samplesPerSec, int64_t(frameNumber * usPerFrame * 10))));
}

uint32_t beepSamples(uint32_t samplesPerSec) {
    // Widened to 64 bits before the multiplication, so a high sample rate cannot overflow it.
    return uint32_t(uint64_t(samplesPerSec) * kBeepDurationMs / 1000);
}

int16_t testSignalSample(uint64_t n, uint32_t usPerFrame, uint32_t samplesPerSec,
                         int32_t audioPpm) {
    return testSignalSample(n, usPerFrame, samplesPerSec, SoundClock{.ppm = audioPpm});
}

int16_t testSignalSample(uint64_t n, uint32_t usPerFrame, uint32_t samplesPerSec,
                         const SoundClock& clock) {
    // Either zero would make the flash spacing zero, and beepBefore divides by it.
    if (usPerFrame == 0 || samplesPerSec == 0)
        return 0;
    // A throwaway plan without the sine tables. The result equals what renderSound writes for the
    // same clock and whole-microsecond frame time, but each call repeats the beep search and a
    // sine.
    SoundPlan plan;
    plan.samplesPerSec = samplesPerSec;
    plan.usPerFrame = usPerFrame;
    plan.frameNum100ns = int64_t(usPerFrame) * 10;
    plan.clock = clock;
    plan.flashSpacing = flashSpacing(usPerFrame, plan.frameNum100ns, 1, samplesPerSec, clock.ppm);
    uint64_t start = 0;
    beepBefore(n, plan, &start);
    uint64_t d = n - start;
    if (d < beepSamples(samplesPerSec)) {
        return sineValue(kBeepAmplitude, d * kBeepHz % samplesPerSec, samplesPerSec);
    }
    // Dropping whole seconds first keeps the product small and does not change the phase, since a
    // second holds a whole number of cycles.
    return sineValue(kToneAmplitude, n % samplesPerSec * kToneHz % samplesPerSec, samplesPerSec);
}

uint32_t frameCodeWord(uint64_t frameNumber) {
    uint32_t v = uint32_t(frameNumber % kFrameCodeModulo);
    // The check byte folds the three bytes of v together. The constant makes a blank strip fail:
    // frame 0 has check 0x5A, so a word of all zeros is refused. v = 0x000102 gives 0x03 ^ 0x5A =
    // 0x59.
    uint32_t check = ((v ^ (v >> 8) ^ (v >> 16)) & 0xFFu) ^ 0x5Au;
    return v << 8 | check;
}

bool frameCodeGeometry(int width, int height, FrameCodeGeometry* out) {
    // Even cells at an even left edge fall on macropixel borders, so fill does not spill one cell
    // into the next. Drawing and reading must pass the same full picture size to find the same
    // cells.
    int cell = (width / kFrameCodeCells) & ~1;
    if (cell < 2 || height < 2)
        return false;
    out->cellWidth = cell;
    out->height = std::max(2, height / 32);
    out->left = ((width - kFrameCodeCells * cell) / 2) & ~1;
    out->top = height / 2 - out->height / 2;
    return true;
}

// luma points at the top-left pixel's luma. The strides are signed and separate, so packed, planar
// and bottom-up pictures can all be read. On failure *frameNumber is left alone; on success it
// holds the number modulo kFrameCodeModulo.
bool readFrameCode(const uint8_t* luma, ptrdiff_t pixelStride, ptrdiff_t rowStride, int width,
                   int height, uint32_t* frameNumber) {
    FrameCodeGeometry g;
    if (!luma || !frameCodeGeometry(width, height, &g))
        return false;
    // Leaves out a quarter of the cell at each edge, where scaling or compression blurs neighbours
    // together. A strip 15 rows high is read over rows 3..11; the max keeps at least one row, so
    // count is not zero.
    int y0 = g.top + g.height / 4;
    int y1 = std::max(y0 + 1, g.top + g.height - g.height / 4);
    uint32_t word = 0;
    for (int i = 0; i < kFrameCodeCells; ++i) {
        int x0 = g.left + i * g.cellWidth + g.cellWidth / 4;
        int x1 = std::max(x0 + 1, g.left + (i + 1) * g.cellWidth - g.cellWidth / 4);
        uint32_t sum = 0, count = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x, ++count)
                sum += luma[y * rowStride + x * pixelStride];
        }
        // Compares the cell's mean with the midpoint of black and white without dividing; a tie
        // counts as 1.
        word = word << 1 | (sum * 2 >= count * (kCodeBlackLuma + kCodeWhiteLuma) ? 1u : 0u);
    }
    uint32_t value = word >> 8;
    if (frameCodeWord(value) != word)
        return false;
    *frameNumber = value;
    return true;
}

bool testSignalFormatValid(const FormatBlock& format) {
    const BITMAPINFOHEADER& h = format.header;
    bool packed =
        (h.biCompression == kFourccYUY2 || h.biCompression == kFourccUYVY) && h.biBitCount == 16;
    bool rgb = h.biCompression == kBiRgb && h.biBitCount == 24;
    // The width must be even because two pixels share chroma. A negative height, which marks a
    // top-down bitmap, is refused.
    return (packed || rgb) && h.biWidth >= 2 && h.biWidth <= kTestSignalMaxSide &&
           h.biWidth % 2 == 0 && h.biHeight >= 1 && h.biHeight <= kTestSignalMaxSide;
}

uint32_t testSignalFrameBytes(const FormatBlock& format) {
    if (!testSignalFormatValid(format))
        return 0;
    uint32_t w = uint32_t(format.header.biWidth), h = uint32_t(format.header.biHeight);
    if (format.header.biCompression == kBiRgb)
        return ((w * 3 + 3) & ~3u) * h;
    return w * h * 2;
}

FormatBlock testSignalFormat(uint32_t compression, int32_t width, int32_t height) {
    FormatBlock f{};
    f.header.biSize = sizeof(BITMAPINFOHEADER);
    f.header.biWidth = width;
    f.header.biHeight = height;
    f.header.biPlanes = 1;
    f.header.biBitCount = compression == kBiRgb ? 24 : 16;
    f.header.biCompression = compression;
    // Set last, because testSignalFrameBytes checks the fields filled in above. An unsupported
    // format still yields a block, with image size 0.
    f.header.biSizeImage = testSignalFrameBytes(f);
    return f;
}

bool preparePicture(PicturePlan* plan, const FormatBlock& format, int input) {
    // Checked before anything is written, so a refused format leaves the plan as it was.
    if (!testSignalFormatValid(format))
        return false;
    plan->width = format.header.biWidth;
    plan->height = format.header.biHeight;
    plan->compression = format.header.biCompression;
    plan->input = input;
    bool uyvy = plan->compression == kFourccUYVY;
    size_t rowBytes = size_t(plan->width) * 2;
    // The bars are stored twice side by side, so a scrolled row is one straight copy from any
    // offset below the width, with no wrap to handle.
    plan->barsRow.assign(rowBytes * 2, 0);
    plan->flashRow.assign(rowBytes, 0);
    for (int x = 0; x < plan->width; x += 2) {
        Yuv c = kBars[size_t(x) * 8 / size_t(plan->width)];
        putPair(&plan->barsRow[size_t(x) * 2], c, uyvy);
        putPair(&plan->barsRow[rowBytes + size_t(x) * 2], c, uyvy);
        putPair(&plan->flashRow[size_t(x) * 2], kWhite, uyvy);
    }
    if (plan->compression == kBiRgb) {
        // RGB pictures are drawn here as YUY2 and then converted. renderPicture writes to this
        // buffer, so two threads must not render RGB through one plan at once.
        plan->scratch.assign(rowBytes * size_t(plan->height), 0);
    } else {
        plan->scratch.clear();
    }
    return true;
}

void renderPicture(PicturePlan& plan, uint64_t frameNumber, uint32_t usPerFrame, uint8_t* out,
                   int topRows, int leftColumns) {
    bool rgb = plan.compression == kBiRgb;
    // Zero or negative topRows or leftColumns mean the whole picture. RGB ignores both, as its
    // conversion works on the full size.
    const int rows = !rgb && topRows > 0 ? std::min(topRows, plan.height) : plan.height;
    const bool cut = !rgb && leftColumns > 0 && leftColumns < plan.width;
    const int columns = cut ? std::min(plan.width, (leftColumns + 1) & ~1) : plan.width;
    size_t rowBytes = size_t(columns) * 2;
    // A cut picture is packed tightly: its rows in out lie columns x 2 bytes apart, not the full
    // width x 2.
    Canvas c{rgb ? plan.scratch.data() : out, plan.width, plan.height,
             plan.compression == kFourccUYVY, rows, columns,
             cut ? rowBytes : size_t(plan.width) * 2};
    if (isFlashFrame(frameNumber, usPerFrame)) {
        for (int y = 0; y < rows; ++y) {
            std::memcpy(c.data + y * c.stride, plan.flashRow.data(), rowBytes);
        }
    } else {
        bool moving = plan.input == kTestSignalInputPattern;
        // Taking the frame number modulo the width first avoids overflow and gives the same
        // offset. At width 720, frame 100 gives 800 % 720 = 80, and the bars move left as the
        // offset grows.
        size_t shift = moving ? size_t(frameNumber % uint64_t(plan.width)) * kScrollPixelsPerFrame %
                                    size_t(plan.width)
                              : 0;
        const uint8_t* src = plan.barsRow.data() + shift * 2;
        for (int y = 0; y < rows; ++y)
            std::memcpy(c.data + y * c.stride, src, rowBytes);
        if (moving) {
            int boxW = std::max(2, (plan.width / 8) & ~1);
            int boxH = std::max(1, plan.height / 8);
            // The range is the picture less the box, so the box stays inside.
            int x = bounce(frameNumber * kBoxStepX, plan.width - boxW) & ~1;
            int y = bounce(frameNumber * kBoxStepY, plan.height - boxH);
            c.fill(x, y, boxW, boxH, kBoxRed);
        }
        FrameCodeGeometry g;
        int codeTop = frameCodeGeometry(plan.width, plan.height, &g) ? g.top : plan.height / 2;
        drawFrameNumber(c, frameNumber, codeTop);
    }
    // Drawn last, on flash frames too, so nothing covers the code.
    drawFrameCode(c, frameNumber);
    if (rgb)
        convertToRgb24(plan.scratch.data(), plan.width, plan.height, out);
}

// packed must hold the whole picture in 4:2:2 with rows of width x 2 bytes, in UYVY order for a
// UYVY plan and YUY2 order otherwise. A flash replaces the picture, so the code strip has to be
// drawn after it.
void markPicture(const PicturePlan& plan, uint64_t frameNumber, uint32_t usPerFrame, bool flash,
                 uint8_t* packed) {
    const size_t rowBytes = size_t(plan.width) * 2;
    Canvas c{packed, plan.width, plan.height, plan.compression == kFourccUYVY, plan.height,
             plan.width, rowBytes};
    if (flash && isFlashFrame(frameNumber, usPerFrame)) {
        for (int y = 0; y < plan.height; ++y)
            std::memcpy(packed + y * rowBytes, plan.flashRow.data(), rowBytes);
    }
    drawFrameCode(c, frameNumber);
}

// Needs a plan prepared for kBiRgb, since scratch is empty for the other formats. Any marking of
// scratch must come before this call.
void scratchToRgb24(const PicturePlan& plan, uint8_t* out) {
    convertToRgb24(plan.scratch.data(), plan.width, plan.height, out);
}

void prepareSound(SoundPlan* plan, uint32_t samplesPerSec, uint32_t channels, uint32_t usPerFrame,
                  int32_t audioPpm) {
    prepareSound(plan, samplesPerSec, channels, usPerFrame, SoundClock{.ppm = audioPpm});
}

void prepareSound(SoundPlan* plan, uint32_t samplesPerSec, uint32_t channels, uint32_t usPerFrame,
                  const SoundClock& clock) {
    prepareSound(plan, samplesPerSec, channels, usPerFrame, clock, int64_t(usPerFrame) * 10, 1);
}

void prepareSound(SoundPlan* plan, uint32_t samplesPerSec, uint32_t channels, uint32_t usPerFrame,
                  const SoundClock& clock, int64_t frameNum100ns, int64_t frameDen) {
    plan->samplesPerSec = samplesPerSec;
    plan->channels = channels;
    plan->usPerFrame = usPerFrame;
    // The fraction carries the exact frame time, while usPerFrame still sets how many frames lie
    // between flashes. At 30000/1001 frames a second, a rounded 33367 us would move the beeps
    // about 36 ms an hour away from the picture.
    plan->frameNum100ns = frameNum100ns > 0 ? frameNum100ns : int64_t(usPerFrame) * 10;
    plan->frameDen = frameNum100ns > 0 && frameDen > 0 ? frameDen : 1;
    plan->clock = clock;
    plan->flashSpacing = flashSpacing(usPerFrame, plan->frameNum100ns, plan->frameDen,
                                      samplesPerSec, clock.ppm);
    plan->beepLength = beepSamples(samplesPerSec);
    // One second of table holds a single sine cycle; renderSound steps through it kToneHz or
    // kBeepHz entries per sample.
    plan->tone.resize(samplesPerSec);
    plan->beep.resize(samplesPerSec);
    for (uint32_t i = 0; i < samplesPerSec; ++i) {
        plan->tone[i] = sineValue(kToneAmplitude, i, samplesPerSec);
        plan->beep[i] = sineValue(kBeepAmplitude, i, samplesPerSec);
    }
}

// Everything is worked out from firstSample and no state is kept, so buffers may be made in any
// order and still join without a jump. out must have room for sampleFrames x channels values.
void renderSound(const SoundPlan& plan, uint64_t firstSample, uint32_t sampleFrames, int16_t* out) {
    const uint32_t rate = plan.samplesPerSec;
    uint64_t beepStart = 0;
    auto beep = [&](uint64_t m) { return beepAt(m, plan); };
    uint64_t m = beepBefore(firstSample, plan, &beepStart);
    uint64_t nextBeep = beep(m + 1);
    uint32_t toneIndex = uint32_t(firstSample % rate * kToneHz % rate);
    for (uint32_t i = 0; i < sampleFrames; ++i) {
        uint64_t n = firstSample + i;
        // Equality is enough: beepBefore puts nextBeep after firstSample, and n grows by one each
        // turn.
        if (n == nextBeep) {
            beepStart = nextBeep;
            ++m;
            nextBeep = beep(m + 1);
        }
        uint64_t d = n - beepStart;
        // A beep's phase counts from its own start, so every beep begins at zero. toneIndex runs
        // on underneath, and the tone comes back in the phase it would have had.
        int16_t v = d < plan.beepLength ? plan.beep[d * kBeepHz % rate] : plan.tone[toneIndex];
        for (uint32_t ch = 0; ch < plan.channels; ++ch)
            *out++ = v;
        toneIndex += kToneHz;
        // One subtraction keeps the index inside the table as long as kToneHz is not above the
        // sample rate.
        if (toneIndex >= rate)
            toneIndex -= rate;
    }
}

}  // namespace lx
