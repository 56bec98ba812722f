// The arithmetic of a file switch: a frame's worth of sound at 25 and 29.97 frames a second,
// the top-up that makes an old file's sound and picture end together, and the files too short
// to close; checked against values worked out by hand, against the arithmetic as the file
// switch wrote it inline before (kept here as the reference, applied to the recording as a
// whole where a file carries what the files before it left), and over long chains.
#include "recorder/file_switch.h"
#include "tests/test_seed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace lx::test {
namespace {

// ---- The reference: the switch's arithmetic as it was written inline, unchanged ----
int64_t referenceExpected(uint32_t frames, bool ntsc, uint32_t sampleRate, uint32_t bufferSize) {
    if (!ntsc)
        return int64_t(bufferSize) * frames;
    if (sampleRate == 48000)
        return (int64_t(frames) * 8008 / 5) * 4;
    return (int64_t(frames) * 147147 / 100) * 4;
}

struct ReferencePlan {
    int32_t d = 0, n = 0, e = 0;
};

ReferencePlan referencePlan(uint32_t frames, uint32_t bytes, bool ntsc, uint32_t sampleRate,
                            uint32_t bufferSize) {
    ReferencePlan p;
    int64_t expected = referenceExpected(frames, ntsc, sampleRate, bufferSize);
    p.d = int32_t(int64_t(bytes) - expected);
    if (p.d > 0 && bufferSize > 0) {
        if (!ntsc) {
            int32_t r = p.d % int32_t(bufferSize);
            p.n = p.d / int32_t(bufferSize) + (r != 0 ? 1 : 0);
            p.e = r != 0 ? int32_t(bufferSize) - r : 0;
        } else {
            int32_t s = p.d / 4;
            if (sampleRate == 48000) {
                p.n = int32_t(int64_t(s) * 5 / 8008 + 1);
            } else {
                p.n = int32_t(int64_t(s) * 100 / 147147 + 1);
            }
            p.e = int32_t(referenceExpected(frames + p.n, true, sampleRate, bufferSize) - bytes);
        }
    }
    return p;
}

bool referenceTooShort(uint32_t frames, int64_t period100ns, uint32_t usPerFrame) {
    const double periodFrames = double(period100ns) / (usPerFrame * 10.0);
    return frames > 0 && frames < periodFrames / 2;
}

// The sound bytes the old file got from the reference: more sound when it was short, else e.
int32_t referenceSoundTopUp(const ReferencePlan& p) {
    return p.d < 0 ? -p.d : p.e;
}

// With nothing carried in (every PAL file, the first NTSC file) a frame's worth is the
// reference's; a carry adds the fraction of a sample the earlier files left over.
TEST(FileSwitch, AFramesWorthOfSoundAtEachStandardAndRate) {
    struct Case {
        const char* name;
        bool ntsc;
        uint32_t rate, buffer, frames;
        int64_t carry;
        int64_t bytes, carryAfter;
    };
    const Case cases[] = {
        {"PAL, one buffer a frame", false, 44100, 7056, 1, 0, 7056, 0},
        {"PAL, a minute", false, 44100, 7056, 1500, 0, 10'584'000, 0},
        {"PAL at 48 kHz, a minute", false, 48000, 7680, 1500, 0, 11'520'000, 0},
        {"NTSC 44.1 kHz, one frame: 1471.47 samples, floored", true, 44100, 5880, 1, 0, 1471 * 4,
         47},
        {"NTSC 44.1 kHz, 100 frames: exactly 147147 samples", true, 44100, 5880, 100, 0, 588'588,
         0},
        {"NTSC 44.1 kHz, a minute's 1798 frames", true, 44100, 5880, 1798, 0, 10'582'812, 6},
        {"NTSC 48 kHz, one frame: 1601.6 samples, floored", true, 48000, 6408, 1, 0, 1601 * 4, 3},
        {"NTSC 48 kHz, five frames: exactly 8008 samples", true, 48000, 6408, 5, 0, 32'032, 0},
        {"NTSC 48 kHz, a minute's 1798 frames", true, 48000, 6408, 1798, 0, 11'518'704, 4},
        // A day's frames in one count: exact in 64 bits, where a floating-point product of
        // 1471.47 would already be off.
        {"NTSC 44.1 kHz, 24 hours of frames", true, 44100, 5880, 2'589'410, 0, 15'240'956'528, 70},
        {"NTSC 48 kHz, 24 hours of frames", true, 48000, 6408, 2'589'410, 0, 16'588'796'224, 0},
        // Carried in: 1601.6 + 0.8 samples make 1602 whole ones and 0.4 over.
        {"NTSC 48 kHz, one frame, 4/5 carried", true, 48000, 6408, 1, 4, 1602 * 4, 2},
        {"NTSC 48 kHz, a minute, 4/5 carried", true, 48000, 6408, 1798, 4, 11'518'708, 3},
        {"NTSC 44.1 kHz, one frame, 0.99 carried", true, 44100, 5880, 1, 99, 1472 * 4, 46},
        {"NTSC 44.1 kHz, a minute, 0.94 carried: even", true, 44100, 5880, 1798, 94, 10'582'816, 0},
        {"NTSC 44.1 kHz, no frames: the carry stays", true, 44100, 5880, 0, 53, 0, 53},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SoundPerFrame perFrame = SoundPerFrameOf(c.ntsc, c.rate, c.buffer);
        EXPECT_EQ(SoundBytesForFrames(c.frames, perFrame, c.carry), c.bytes);
        EXPECT_EQ(SoundCarryAfter(c.frames, perFrame, c.carry), c.carryAfter);
        if (c.carry == 0) {
            EXPECT_EQ(SoundBytesForFrames(c.frames, perFrame, 0),
                      referenceExpected(c.frames, c.ntsc, c.rate, c.buffer));
        }
    }
}

TEST(FileSwitch, TheTopUpOfAnOldFileWorkedOutByHand) {
    struct Case {
        const char* name;
        bool ntsc;
        uint32_t rate, buffer, frames;
        uint64_t bytes;
        FileTopUp expected;  // sound ahead, sound to write, frames to write
        int64_t carry = 0;   // what the file started with
    };
    constexpr uint32_t kPal = 1500 * 7056;    // a PAL minute's sound at 44.1 kHz
    constexpr uint32_t kNtsc = 10'582'812;    // 1798 NTSC frames' sound at 44.1 kHz
    constexpr uint32_t kNtsc48 = 11'518'704;  // the same at 48 kHz
    // Files as long as a file may be set (a day): their sound passes 2^32 bytes.
    constexpr uint32_t kNtsc7h = 755'244;             // 7 hours of NTSC frames
    constexpr uint64_t kNtsc7hBytes = 4'838'395'160;  // their sound at 48 kHz
    constexpr uint32_t kPalDay = 2'160'000;           // 24 hours of PAL frames
    constexpr uint64_t kPalDay48Bytes = 16'588'800'000;
    const Case cases[] = {
        {"PAL, even", false, 44100, 7056, 1500, kPal, {0, 0, 0}},
        {"PAL, sound short", false, 44100, 7056, 1500, kPal - 500, {-500, 500, 0}},
        {"PAL, 100 bytes ahead: a frame, and the rest of its buffer",
         false,
         44100,
         7056,
         1500,
         kPal + 100,
         {100, 6956, 1}},
        {"PAL, two whole buffers ahead: two frames, no sound",
         false,
         44100,
         7056,
         1500,
         kPal + 2 * 7056,
         {14112, 0, 2}},
        {"PAL, an odd buffer size", false, 44100, 7057, 3, 3 * 7057 + 7058, {7058, 7056, 2}},
        {"PAL, no buffer size: no top-up for sound ahead", false, 44100, 0, 10, 400, {400, 0, 0}},
        {"NTSC, even", true, 44100, 5880, 1798, kNtsc, {0, 0, 0}},
        {"NTSC, three samples short", true, 44100, 5880, 1798, kNtsc - 12, {-12, 12, 0}},
        {"NTSC, ten samples ahead", true, 44100, 5880, 1798, kNtsc + 40, {40, 5844, 1}},
        // 1471 samples ahead fill the next frame's 1471 (1799 frames hold 2647174 samples):
        // still one frame, no sound.
        {"NTSC, a frame's whole samples ahead",
         true,
         44100,
         5880,
         1798,
         kNtsc + 5884,
         {5884, 0, 1}},
        {"NTSC, one sample more than a frame",
         true,
         44100,
         5880,
         1798,
         kNtsc + 5888,
         {5888, 5884, 2}},
        {"NTSC 48 kHz, 1601 samples ahead", true, 48000, 6408, 1798, kNtsc48 + 6404, {6404, 4, 1}},
        {"NTSC 48 kHz, 1602 samples ahead",
         true,
         48000,
         6408,
         1798,
         kNtsc48 + 6408,
         {6408, 6408, 2}},
        {"NTSC 48 kHz, 7 hours, three samples short",
         true,
         48000,
         6408,
         kNtsc7h,
         kNtsc7hBytes - 12,
         {-12, 12, 0}},
        {"PAL 48 kHz, 24 hours, 100 bytes ahead",
         false,
         48000,
         7680,
         kPalDay,
         kPalDay48Bytes + 100,
         {100, 7580, 1}},
        // Carried in, the frames' worth is a sample more here: the file holds one more.
        {"NTSC 48 kHz, 4/5 carried: one sample more owed",
         true,
         48000,
         6408,
         1798,
         kNtsc48,
         {-4, 4, 0},
         4},
        {"NTSC 48 kHz, 4/5 carried, 1601 samples ahead",
         true,
         48000,
         6408,
         1798,
         kNtsc48 + 4 + 6404,
         {6404, 4, 1},
         4},
        {"NTSC 44.1 kHz, 0.94 carried, 1472 samples ahead: the next frame holds them",
         true,
         44100,
         5880,
         1798,
         kNtsc + 4 + 5884,
         {5884, 0, 1},
         94},
        {"an empty file", true, 44100, 5880, 0, 0, {0, 0, 0}},
        {"a file of sound only", false, 44100, 7056, 0, 7056 + 1, {7057, 7055, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileTopUp p = PlanFileTopUp(c.frames, c.bytes, c.carry, c.ntsc, c.rate, c.buffer);
        EXPECT_EQ(p.soundAheadBytes, c.expected.soundAheadBytes);
        EXPECT_EQ(p.soundBytes, c.expected.soundBytes);
        EXPECT_EQ(p.videoFrames, c.expected.videoFrames);
        if (c.buffer > 0) {
            // Topped up, the file ends with exactly its frames' worth of sound.
            const SoundPerFrame perFrame = SoundPerFrameOf(c.ntsc, c.rate, c.buffer);
            EXPECT_EQ(int64_t(c.bytes) + p.soundBytes,
                      SoundBytesForFrames(c.frames + uint32_t(p.videoFrames), perFrame, c.carry));
        }
    }
}

// Every combination of standard, rate, buffer size, file length and surplus the reference
// handled gives the same plan, bit for bit: counts near zero, around a frame, around the
// 32-bit limits, and a seeded spread of the rest.
//
// What differs from the reference on purpose: the reference planned every file as if it were
// the recording's first, flooring each file's frames' worth on its own, so that at 29.97 fps
// each file dropped the fraction of a sample left over and the sound fell further behind the
// picture with every file. A file now starts with the carry the files before it left. The
// first file (no files before) and every PAL file (nothing is ever carried) plan exactly as the
// reference did. A file after files of P frames in all plans as the reference planned one
// file holding all P + F frames and all their sound: the recording's frames' worth, counted
// from its start, less what the earlier files already hold.
TEST(FileSwitch, PlansAreTheSameAsTheReferenceEverywhere) {
    struct Format {
        bool ntsc;
        uint32_t rate, buffer;
    };
    const Format formats[] = {
        {false, 44100, 7056}, {false, 48000, 7680}, {false, 44100, 7057},
        {false, 44100, 0},    {false, 44100, 1},    {true, 44100, 5880},
        {true, 48000, 6408},  {true, 32000, 4272},  {true, 44100, 0},
    };
    std::vector<uint32_t> frameCounts = {
        0,    1,    2,    4,    5,    99,    100,    101,         749,         750,
        1499, 1500, 1797, 1798, 1799, 35964, 107892, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu};
    LX_TEST_SEED(seed, 15);
    std::mt19937 random(seed);
    for (int i = 0; i < 200; ++i)
        frameCounts.push_back(uint32_t(random() % 200000));
    // The frames of the files before this one.
    const uint32_t framesBefore[] = {0, 1, 2, 3, 4, 99, 1798, 1799, 35'964, 1'000'003};
    uint64_t compared = 0;
    for (const Format& f : formats) {
        const SoundPerFrame perFrame = SoundPerFrameOf(f.ntsc, f.rate, f.buffer);
        for (uint32_t before : framesBefore) {
            const int64_t carry = SoundCarryAfter(before, perFrame, 0);
            const int64_t heldBefore = referenceExpected(before, f.ntsc, f.rate, f.buffer);
            for (uint32_t frames : frameCounts) {
                if (uint64_t(before) + frames > UINT32_MAX)
                    continue;
                const uint32_t all = before + frames;
                const int64_t worth = referenceExpected(all, f.ntsc, f.rate, f.buffer) - heldBefore;
                std::vector<int64_t> offsets = {0,
                                                1,
                                                3,
                                                4,
                                                5,
                                                -1,
                                                -4,
                                                1471,
                                                5884,
                                                5888,
                                                6404,
                                                6408,
                                                7055,
                                                7056,
                                                7057,
                                                14112,
                                                -7056,
                                                -1'000'000,
                                                1'000'000,
                                                1'000'000'000,
                                                -1'000'000'000};
                for (int k = 0; k < 60; ++k)
                    offsets.push_back(int64_t(random() % 40000) - 20000);
                for (int64_t offset : offsets) {
                    const int64_t b = worth + offset;
                    if (b < 0 || heldBefore + b > int64_t(UINT32_MAX))
                        continue;
                    const uint64_t bytes = uint64_t(b);
                    const ReferencePlan ref =
                        referencePlan(all, uint32_t(heldBefore + b), f.ntsc, f.rate, f.buffer);
                    const FileTopUp p =
                        PlanFileTopUp(frames, bytes, carry, f.ntsc, f.rate, f.buffer);
                    const auto where = [&] {
                        return std::to_string(before) + " frames before, " +
                               std::to_string(frames) + " frames, " + std::to_string(bytes) +
                               " bytes";
                    };
                    ASSERT_EQ(p.soundAheadBytes, ref.d) << where();
                    ASSERT_EQ(p.videoFrames, ref.n) << where();
                    ASSERT_EQ(p.soundBytes, referenceSoundTopUp(ref)) << where();
                    ++compared;
                }
            }
        }
    }
    EXPECT_GT(compared, 1'000'000u);
}

TEST(FileSwitch, AFileUnderHalfAPeriodIsNotClosed) {
    struct Case {
        const char* name;
        uint32_t frames;
        int64_t period100ns;
        uint32_t usPerFrame;
        bool tooShort;
    };
    constexpr int64_t kMinute = 600'000'000;
    const Case cases[] = {
        {"PAL minute, 749 frames", 749, kMinute, 40000, true},
        {"PAL minute, 750 frames: half", 750, kMinute, 40000, false},
        {"PAL minute, empty: nothing written yet", 0, kMinute, 40000, false},
        // 1798.24 frames of 33366 us a minute: half is 899.12.
        {"NTSC minute, 899 frames", 899, kMinute, 33366, true},
        {"NTSC minute, 900 frames", 900, kMinute, 33366, false},
        {"NTSC 7 s, 104 frames (half is 104.9)", 104, 70'000'000, 33366, true},
        {"NTSC 7 s, 105 frames", 105, 70'000'000, 33366, false},
        {"PAL 10 hours, 449999 frames", 449'999, 360'000'000'000, 40000, true},
        {"PAL 10 hours, 450000 frames", 450'000, 360'000'000'000, 40000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FileTooShortToClose(c.frames, c.period100ns, c.usPerFrame), c.tooShort);
    }
    LX_TEST_SEED(seed, 16);
    std::mt19937 random(seed);
    for (int i = 0; i < 100000; ++i) {
        const uint32_t us = random() % 2 ? 40000 : 33366;
        const int64_t period = int64_t(1 + random() % 86400) * 10'000'000;
        const uint32_t frames = uint32_t(random() % 1'400'000);
        ASSERT_EQ(FileTooShortToClose(frames, period, us), referenceTooShort(frames, period, us))
            << frames << " frames, " << period << ", " << us;
    }
}

// A chain of files at the standards' exact rates, the capture delivering exactly its rate:
// each switch tops its file up from the frames and sound that come next, and the next file
// starts with what is left and the carry. Every file closes with its frames' worth of sound,
// within one sample frame of its picture's length; and where the next file's sound starts
// against its picture, over the whole chain, stays within one sample frame: the sound starts
// no later in the capture than the picture, and less than one sample frame earlier. At 25
// frames a second a frame's worth is whole buffers and the two start together. (Flooring each
// file on its own, the sound fell a little further behind with every file: 1.05 frames after
// ten thousand one-minute files at 44.1 kHz, 4.49 at 48 kHz.)
TEST(FileSwitch, AlongAChainOfFilesTheSoundStaysWithinASampleOfThePicture) {
    struct Case {
        const char* name;
        bool ntsc;
        uint32_t rate, buffer;
        int64_t fileSeconds, files;
    };
    const Case cases[] = {
        {"PAL, one-minute files", false, 44100, 7056, 60, 10'000},
        {"NTSC 44.1 kHz, one-minute files", true, 44100, 5880, 60, 10'000},
        {"NTSC 48 kHz, one-minute files", true, 48000, 6408, 60, 10'000},
        {"NTSC 44.1 kHz, seven-second files", true, 44100, 5880, 7, 100'000},
        {"NTSC 48 kHz, a day's files", true, 48000, 6408, 86'400, 1'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SoundPerFrame perFrame = SoundPerFrameOf(c.ntsc, c.rate, c.buffer);
        // Frames and sound bytes captured by t seconds.
        auto framesBy = [&](int64_t t) { return c.ntsc ? t * 30000 / 1001 : t * 25; };
        auto bytesBy = [&](int64_t t) {
            return c.ntsc ? t * c.rate * 4 : framesBy(t) * int64_t(c.buffer);
        };
        int64_t fileFirstFrame = 0, fileFirstByte = 0, carry = 0;
        // The next file's first sound unit minus its first frame's worth, times unitsDen (so
        // that it stays a whole number).
        int64_t lead = 0, mostBehind = 0;
        for (int64_t file = 1; file <= c.files; ++file) {
            const int64_t t = file * c.fileSeconds;
            const uint32_t frames = uint32_t(framesBy(t) - fileFirstFrame);
            const uint64_t bytes = uint64_t(bytesBy(t) - fileFirstByte);
            const FileTopUp p = PlanFileTopUp(frames, bytes, carry, c.ntsc, c.rate, c.buffer);
            ASSERT_GE(p.soundBytes, 0) << "file " << file;
            ASSERT_GE(p.videoFrames, 0) << "file " << file;
            const uint32_t closedFrames = frames + uint32_t(p.videoFrames);
            const int64_t closedBytes = int64_t(bytes) + p.soundBytes;
            ASSERT_EQ(closedBytes, SoundBytesForFrames(closedFrames, perFrame, carry))
                << "file " << file;
            // The file's own sound and picture: the same length to within one sample frame.
            const int64_t fileLead = closedBytes / perFrame.unitBytes * perFrame.unitsDen -
                                     int64_t(closedFrames) * perFrame.unitsNum;
            ASSERT_LT(std::abs(fileLead), perFrame.unitsDen) << "file " << file;
            carry = SoundCarryAfter(closedFrames, perFrame, carry);
            fileFirstFrame += closedFrames;
            fileFirstByte += closedBytes;
            lead = fileFirstByte / perFrame.unitBytes * perFrame.unitsDen -
                   fileFirstFrame * perFrame.unitsNum;
            ASSERT_LE(lead, 0) << "file " << file;
            ASSERT_GT(lead, -perFrame.unitsDen) << "file " << file;
            ASSERT_EQ(-lead, carry) << "file " << file;
            mostBehind = std::min(mostBehind, lead);
        }
        std::printf(
            "%s: over %lld files the next file's sound starts at most %.2f of a sample "
            "frame before its picture in the capture\n",
            c.name, static_cast<long long>(c.files),
            double(-mostBehind) / double(perFrame.unitsDen));
    }
}

}  // namespace
}  // namespace lx::test
