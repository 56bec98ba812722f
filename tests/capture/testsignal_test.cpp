// The test signal's pure parts: the fault option parser, the picture and the sound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "capture/testsignal/testsignal.h"
#include "capture/testsignal/testsignal_options.h"
#include "capture/testsignal/testsignal_pattern.h"

using namespace lx;

namespace {

// --- Fault options --------------------------------------------------------------------------

struct GoodCase {
    // The option string as a user would type it. It also labels a failing row through
    // SCOPED_TRACE.
    const char* text;
    // A plain function pointer is enough because the lambdas in the table capture nothing. Each
    // row can then check just the fields its text sets, without listing a full SignalOptions.
    void (*check)(const SignalOptions&);
};

// Rows for strings the parser must accept. Together they fix the units (durations become counts of
// 100 ns), the signs, the suffixes ms, s, m and h, and how keys depend on one another. A new key
// needs a row here and rows for its malformed forms in the table of bad strings.
const GoodCase kGood[] = {
    {"",
     [](const SignalOptions& o) {
         // An empty string is valid and leaves the defaults. A period of 0 stands for no loss, so
         // code that uses the period must not divide by it without checking.
         EXPECT_EQ(o.lostPeriod, 0u);
         EXPECT_EQ(o.jitter100ns, 0);
         EXPECT_FALSE(o.endAfter100ns);
         EXPECT_FALSE(o.standard);
         EXPECT_EQ(o.pixelFormat, kFourccYUY2);
         EXPECT_FALSE(o.refuseConnect || o.refuseFormat || o.refuseAudioFormat || o.refuseStream ||
                      o.refusePreview);
     }},
    {"lost=1/100,jitter=5ms,audio-ppm=+300,wrap-at=4294960000,end-after=30s,std=6,format=UYVY,"
     "refuse=connect",
     [](const SignalOptions& o) {
         EXPECT_EQ(o.lostCount, 1u);
         EXPECT_EQ(o.lostPeriod, 100u);
         // 5 ms is 5 x 10,000 units of 100 ns, which makes 50,000.
         EXPECT_EQ(o.jitter100ns, 50000);
         EXPECT_EQ(o.audioPpm, 300);
         // This is 7,296 ms short of 2^32, so a 32-bit millisecond counter started here wraps a
         // little over seven seconds later. The value also needs the full unsigned range, as it
         // does not fit a signed 32-bit integer.
         EXPECT_EQ(o.wrapAtMs, 4294960000u);
         EXPECT_EQ(o.endAfter100ns, 30 * 10000000LL);
         EXPECT_EQ(o.standard, 6u);
         EXPECT_EQ(o.pixelFormat, kFourccUYVY);
         EXPECT_TRUE(o.refuseConnect);
     }},
    {"audio-ppm=-250", [](const SignalOptions& o) { EXPECT_EQ(o.audioPpm, -250); }},
    {"audio-ppm=40", [](const SignalOptions& o) { EXPECT_EQ(o.audioPpm, 40); }},
    {"audio-ppm=+300~50/600s",
     [](const SignalOptions& o) {
         // The value splits at '~' and '/': a steady rate of 300 ppm, a wander of 50 ppm and a
         // wander period of 600 s. The wander needs its period; the same text without "/600s" is
         // among the refused strings.
         EXPECT_EQ(o.audioPpm, 300);
         EXPECT_EQ(o.audioWanderPpm, 50);
         EXPECT_EQ(o.audioWanderPeriod100ns, 600 * 10000000LL);
     }},
    {"audio-ppm=-20~-400/2m",
     [](const SignalOptions& o) {
         EXPECT_EQ(o.audioPpm, -20);
         // The wander carries its own sign, separate from that of the steady rate, and may be
         // larger than it.
         EXPECT_EQ(o.audioWanderPpm, -400);
         EXPECT_EQ(o.audioWanderPeriod100ns, 1200000000LL);
     }},
    {"end-after=500ms", [](const SignalOptions& o) { EXPECT_EQ(o.endAfter100ns, 5000000); }},
    {"end-after=2m", [](const SignalOptions& o) { EXPECT_EQ(o.endAfter100ns, 1200000000LL); }},
    {"end-after=1h", [](const SignalOptions& o) { EXPECT_EQ(o.endAfter100ns, 36000000000LL); }},
    {"std=4000000000", [](const SignalOptions& o) { EXPECT_EQ(o.standard, 4000000000u); }},
    {"format=RGB24", [](const SignalOptions& o) { EXPECT_EQ(o.pixelFormat, kBiRgb); }},
    {"lost=0/7", [](const SignalOptions& o) { EXPECT_EQ(o.lostPeriod, 7u); }},
    {"vanish-after=20s,return-after=7s,stall-after=3s",
     [](const SignalOptions& o) {
         EXPECT_EQ(o.vanishAfter100ns, 20 * 10000000LL);
         EXPECT_EQ(o.returnAfter100ns, 7 * 10000000LL);
         EXPECT_EQ(o.stallAfter100ns, 3 * 10000000LL);
     }},
    {"audio-stall-after=10s,audio-return-after=2m,no-signal-after=500ms,signal-return-after=3s,"
     "stamps-restart-after=1h,std-change-after=4s",
     [](const SignalOptions& o) {
         EXPECT_EQ(o.audioStallAfter100ns, 10 * 10000000LL);
         // A return delay counts from the moment of the fault, not from the start. With a stall at
         // 10 s and a return after 120 s, the sound is back at 130 s.
         EXPECT_EQ(o.audioReturnAfter100ns, 120 * 10000000LL);
         EXPECT_EQ(o.noSignalAfter100ns, 5000000LL);
         EXPECT_EQ(o.signalReturnAfter100ns, 3 * 10000000LL);
         EXPECT_EQ(o.stampsRestartAfter100ns, 3600 * 10000000LL);
         EXPECT_EQ(o.standardChangeAfter100ns, 4 * 10000000LL);
         // The stall begins exactly at its mark: one unit of 100 ns before 10 s there is still
         // sound, at 10 s there is none. The return is just as sharp, since at 130 s the sound
         // already counts as running.
         EXPECT_FALSE(isSoundStalled(o, 10 * 10000000LL - 1));
         EXPECT_TRUE(isSoundStalled(o, 10 * 10000000LL));
         EXPECT_FALSE(isSoundStalled(o, 130 * 10000000LL));
         // The signal goes at 0.5 s and returns 3 s later, at 3.5 s. So it is still lost at 3 s,
         // while 35,000,000 units, which is 3.5 s, is the first moment it is back.
         EXPECT_TRUE(isSignalLost(o, 3 * 10000000LL));
         EXPECT_FALSE(isSignalLost(o, 35 * 1000000LL));
     }},
    {"audio-stall-after=1s",
     [](const SignalOptions& o) { EXPECT_TRUE(isSoundStalled(o, 1000 * 10000000LL)); }},
    {"hold-after=6s,hold-for=800ms",
     [](const SignalOptions& o) {
         // The two hold keys come as a pair; either one alone is refused in the table of bad
         // strings.
         EXPECT_EQ(o.holdAfter100ns, 6 * 10000000LL);
         EXPECT_EQ(o.holdFor100ns, 8000000LL);
     }},
    {"refuse=format,refuse=audioformat,refuse=stream,refuse=preview",
     [](const SignalOptions& o) {
         // Repeated refuse items add up, each setting its own flag and leaving the rest alone.
         // That differs from std, where a second value is an error.
         EXPECT_FALSE(o.refuseConnect);
         EXPECT_TRUE(o.refuseFormat && o.refuseAudioFormat && o.refuseStream && o.refusePreview);
     }},
};

TEST(SignalOptions, ParsesGoodStrings) {
    for (const GoodCase& c : kGood) {
        SCOPED_TRACE(c.text);
        SignalOptions o;
        std::string error;
        // ASSERT rather than EXPECT: after a failed parse the fields mean nothing, and the row's
        // check would only add misleading failures.
        ASSERT_TRUE(parseSignalOptions(c.text, &o, &error)) << error;
        c.check(o);
    }
}

TEST(SignalOptions, RefusesBadStringsNamingTheItem) {
    struct Bad {
        const char* text;
        // Matched as a substring, so the wording around it can change as long as the message still
        // quotes the item or gives this reason.
        const char* named;  // must appear in the message
    };
    // Rows for strings that must be refused. They cover missing parts, signs where none may stand,
    // missing or unknown units, wrong letter case, stray commas and spaces, and values out of
    // range. For lost, the count must stay below the period: 5/5 would lose every frame and is
    // refused, while 0/7 is accepted. For wrap-at, 4294967296 is 2^32, the first value that no
    // longer fits 32 bits. The "needs" rows hold keys that have no meaning without their partner.
    const Bad bad[] = {
        {"frobnicate=1", "frobnicate"},
        {"lost", "expected key=value"},
        {"lost=1", "lost=1"},
        {"lost=5/5", "lost=5/5"},
        {"lost=1/0", "lost=1/0"},
        {"lost=-1/5", "lost=-1/5"},
        {"lost=a/b", "lost=a/b"},
        {"audio-ppm=300~50", "audio-ppm=300~50"},
        {"audio-ppm=300~50/0s", "audio-ppm=300~50/0s"},
        {"audio-ppm=300~/60s", "audio-ppm=300~/60s"},
        {"audio-ppm=~5/60s", "audio-ppm=~5/60s"},
        {"jitter=5", "jitter=5"},
        {"jitter=5us", "jitter=5us"},
        {"jitter=11s", "jitter=11s"},
        {"audio-ppm=+", "audio-ppm=+"},
        {"audio-ppm=++3", "audio-ppm=++3"},
        {"audio-ppm=200000", "audio-ppm=200000"},
        {"wrap-at=4294967296", "wrap-at"},
        {"wrap-at=-1", "wrap-at"},
        {"end-after=30", "end-after=30"},
        {"end-after=s", "end-after=s"},
        {"end-after=-3s", "end-after=-3s"},
        {"end-after=1.5s", "end-after=1.5s"},
        {"end-after=99999999h", "end-after"},
        {"std=", "std="},
        {"std=PAL", "std=PAL"},
        {"format=yuy2", "format=yuy2"},
        {"refuse=everything", "refuse=everything"},
        {"std=3,std=1", "given twice"},
        {"lost=1/50,", "empty option"},
        {",lost=1/50", "empty option"},
        {"lost=1/50,,std=3", "empty option"},
        {" lost=1/50", "unknown key"},
        {"vanish-after=0s", "vanish-after=0s"},
        {"stall-after=3", "stall-after=3"},
        {"return-after=7s", "needs vanish-after"},
        {"audio-return-after=7s", "needs audio-stall-after"},
        {"signal-return-after=7s", "needs no-signal-after"},
        {"hold-for=1s", "needs hold-after"},
        {"hold-after=1s", "needs hold-for"},
        {"no-signal-after=0s", "no-signal-after=0s"},
        {"audio-stall-after=3", "audio-stall-after=3"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        SignalOptions o;
        std::string error;
        // EXPECT lets the remaining rows run after a failure, so one run shows each string that
        // was wrongly accepted.
        EXPECT_FALSE(parseSignalOptions(b.text, &o, &error));
        EXPECT_NE(error.find(b.named), std::string::npos) << error;
    }
}

TEST(SignalOptions, LostFramesAreTheLastOfEachPeriodAndNeverFrameZero) {
    SignalOptions o;
    // The error pointer may be null when the caller does not want the message.
    ASSERT_TRUE(parseSignalOptions("lost=2/10", &o, nullptr));
    std::vector<uint64_t> lost;
    for (uint64_t k = 0; k < 30; ++k) {
        if (isFrameLost(o, k))
            lost.push_back(k);
    }
    // With 2 lost in every 10, the positions 8 and 9 of each ten are dropped. Frame 0 survives
    // because the count is smaller than the period, so a stream starts with a real frame.
    EXPECT_EQ(lost, (std::vector<uint64_t>{8, 9, 18, 19, 28, 29}));
    // Default options have a period of 0, so this also checks that the period is tested before it
    // is used as a divisor.
    EXPECT_FALSE(isFrameLost(SignalOptions{}, 0));
}

TEST(SignalOptions, AVanishingDeviceIsGoneAndBackInTurn) {
    constexpr int64_t kSec = 10000000;
    SignalOptions o;
    ASSERT_TRUE(parseSignalOptions("vanish-after=20s,return-after=7s", &o, nullptr));
    struct Case {
        int64_t at;
        bool gone;
        // The next moment the device goes away, seen from the time asked. While it is already
        // gone, the answer is the time asked itself.
        int64_t nextVanish;
    };
    // One cycle lasts 27 s: 20 s present, then 7 s gone. The device goes at 20 s, is back at 27 s,
    // goes again at 27 + 20 = 47 s and is back at 54 s, which puts the next loss at 74 s. The rows
    // sit on both sides of the first two edges, where an off-by-one would show.
    const Case cases[] = {
        {0, false, 20 * kSec},         {20 * kSec - 1, false, 20 * kSec},
        {20 * kSec, true, 20 * kSec},  {27 * kSec - 1, true, 27 * kSec - 1},
        {27 * kSec, false, 47 * kSec}, {46 * kSec, false, 47 * kSec},
        {47 * kSec, true, 47 * kSec},  {54 * kSec, false, 74 * kSec},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(isDeviceGone(o, c.at), c.gone);
        EXPECT_EQ(nextVanishAt(o, c.at), c.nextVanish);
    }
    // Without return-after there is no cycle: the device goes once at 2 s and is still gone at
    // 1,000 s.
    SignalOptions forGood;
    ASSERT_TRUE(parseSignalOptions("vanish-after=2s", &forGood, nullptr));
    EXPECT_FALSE(isDeviceGone(forGood, 2 * kSec - 1));
    EXPECT_TRUE(isDeviceGone(forGood, 1000 * kSec));
    EXPECT_FALSE(isDeviceGone(SignalOptions{}, 1000 * kSec));
    // A device that does not vanish answers with the largest time, so callers can compare or take
    // a minimum without a special case.
    EXPECT_EQ(nextVanishAt(SignalOptions{}, 0), INT64_MAX);
}

TEST(SignalOptions, JitterIsBoundedAndAFunctionOfTheFrameNumber) {
    SignalOptions o;
    ASSERT_TRUE(parseSignalOptions("jitter=5ms", &o, nullptr));
    int64_t smallest = INT64_MAX, largest = 0;
    for (uint64_t k = 0; k < 2000; ++k) {
        int64_t j = frameJitter100ns(o, k);
        // Asking twice for the same frame must give the same delay. A generator with hidden state,
        // advanced by each call, would fail here.
        ASSERT_EQ(j, frameJitter100ns(o, k));
        smallest = std::min(smallest, j);
        largest = std::max(largest, j);
    }
    // The jitter is one-sided: from 0 up to the 50,000 units that 5 ms make, with no negative
    // values.
    EXPECT_GE(smallest, 0);
    EXPECT_LE(largest, 50000);
    EXPECT_GT(largest - smallest, 40000);  // spread over the range, not stuck
    EXPECT_EQ(frameJitter100ns(SignalOptions{}, 17), 0);
}

// --- Picture --------------------------------------------------------------------------------

std::vector<uint8_t> render(const FormatBlock& f, uint64_t frame, uint32_t usPerFrame = 40000,
                            int input = kTestSignalInputPattern) {
    PicturePlan plan;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this helper returns a
    // vector.
    EXPECT_TRUE(preparePicture(&plan, f, input));
    // renderPicture gets a bare pointer without a length, so the buffer must have exactly the size
    // that testSignalFrameBytes gives for the same format.
    std::vector<uint8_t> out(testSignalFrameBytes(f));
    renderPicture(plan, frame, usPerFrame, out.data());
    return out;
}

TEST(SignalPicture, FormatsTheGeneratorMakes) {
    struct Case {
        uint32_t compression;
        uint16_t bits;
        int32_t width, height;
        bool valid;
        // Frame size in bytes, and 0 for a format that is not valid.
        uint32_t bytes;
    };
    // The 4:2:2 formats take two bytes a pixel, so 720 x 576 gives 829,440, and their width must
    // be even because two pixels share their colour samples. An RGB24 row of 722 pixels takes
    // 2,166 bytes and is padded to 2,168. The invalid rows each break one thing: an odd, zero or
    // too large width, a zero or negative height, a bit count that does not match, or an unknown
    // compression.
    const Case cases[] = {
        {kFourccYUY2, 16, 720, 576, true, 829440},
        {kFourccYUY2, 16, 720, 480, true, 691200},
        {kFourccUYVY, 16, 2, 1, true, 4},
        {kBiRgb, 24, 722, 3, true, 2168 * 3},  // rows padded to 4 bytes
        {kFourccYUY2, 16, 721, 576, false, 0},
        {kFourccYUY2, 16, 720, 0, false, 0},
        {kFourccYUY2, 16, 720, -576, false, 0},
        {kFourccYUY2, 16, 0, 576, false, 0},
        {kFourccYUY2, 16, 4098, 576, false, 0},
        {kFourccYUY2, 24, 720, 576, false, 0},
        {kBiRgb, 16, 720, 576, false, 0},
        {makeFourcc('M', 'J', 'P', 'G'), 16, 720, 576, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " bits " << c.bits);
        FormatBlock f = testSignalFormat(c.compression, c.width, c.height);
        // Set after the format is built, so a row can pair a compression with a bit count that
        // does not belong to it.
        f.header.biBitCount = c.bits;
        EXPECT_EQ(testSignalFormatValid(f), c.valid);
        EXPECT_EQ(testSignalFrameBytes(f), c.bytes);
    }
}

TEST(SignalPicture, EveryFrameIsAPureFunctionOfItsNumberAndShowsIt) {
    for (uint32_t compression : {kFourccYUY2, kFourccUYVY}) {
        for (auto [w, h] : {std::pair{720, 576}, {720, 480}, {160, 120}, {64, 4}}) {
            SCOPED_TRACE(testing::Message() << w << "x" << h << " " << compression);
            FormatBlock f = testSignalFormat(compression, w, h);
            // Frame 0 is a flash frame, so the code must be readable on white as well. The last
            // two numbers lie on either side of 2^24, where a code that holds too few bits would
            // show.
            for (uint64_t k :
                 {0ull, 1ull, 2ull, 24ull, 26ull, 12345ull, 16777215ull, 16777217ull}) {
                std::vector<uint8_t> a = render(f, k), b = render(f, k);
                ASSERT_EQ(a, b);
                uint32_t read = 0;
                // Luma is the second byte of each pair in UYVY and the first in YUY2. From there
                // the reader steps 2 bytes a pixel and w * 2 bytes a row.
                const uint8_t* luma = a.data() + (compression == kFourccUYVY ? 1 : 0);
                ASSERT_TRUE(readFrameCode(luma, 2, w * 2, w, h, &read));
                EXPECT_EQ(read, k % kFrameCodeModulo);
            }
            // Neither frame is a flash at the default 40 ms a frame, so the difference comes from
            // the ordinary picture.
            EXPECT_NE(render(f, 1), render(f, 2));  // the picture moves
        }
    }
    // Too small for a frame code: the frame is still made, nothing is read back.
    FormatBlock tiny = testSignalFormat(kFourccYUY2, 2, 2);
    std::vector<uint8_t> t = render(tiny, 7);
    uint32_t read = 0;
    EXPECT_FALSE(readFrameCode(t.data(), 2, 4, 2, 2, &read));
}

TEST(SignalPicture, FrameCodeSurvivesNoiseAndRejectsGarbage) {
    const int w = 720, h = 576;
    FormatBlock f = testSignalFormat(kFourccYUY2, w, h);
    std::vector<uint8_t> frame = render(f, 987654);
    std::vector<uint8_t> luma(size_t(w) * h);
    // A fixed seed gives the same noise on each run with the same C library, so a failure can be
    // repeated.
    srand(1);
    for (size_t i = 0; i < luma.size(); ++i) {
        // Takes the luma out of the YUY2 pairs and adds noise from -30 to +30. The clamp matters:
        // without it, 250 + 20 would wrap to 14 and turn white into black.
        luma[i] = uint8_t(std::clamp(frame[i * 2] + rand() % 61 - 30, 0, 255));
    }
    uint32_t read = 0;
    ASSERT_TRUE(readFrameCode(luma.data(), 1, w, w, h, &read));
    EXPECT_EQ(read, 987654u);
    std::vector<uint8_t> grey(size_t(w) * h, 128);
    // 720 is a multiple of 3, so the bright pixels line up into vertical stripes. The reader has
    // to turn down a regular pattern, not just a flat grey.
    for (size_t i = 0; i < grey.size(); i += 3)
        grey[i] = 200;
    EXPECT_FALSE(readFrameCode(grey.data(), 1, w, w, h, &read));
}

// Luma of every pixel outside the frame code strip equals value (all) or not one does (none).
int countLumaOutsideCode(const std::vector<uint8_t>& yuy2, int w, int h, uint8_t value) {
    // Asks the same geometry function that the test uses for its expected pixel count, so the
    // strip that is skipped and the strip that is subtracted agree.
    FrameCodeGeometry g;
    frameCodeGeometry(w, h, &g);
    int n = 0;
    for (int y = 0; y < h; ++y) {
        if (y >= g.top && y < g.top + g.height)
            continue;
        for (int x = 0; x < w; ++x)
            n += yuy2[(size_t(y) * w + x) * 2] == value;
    }
    return n;
}

TEST(SignalPicture, FlashesOnceASecond) {
    struct Case {
        uint32_t usPerFrame;
        uint32_t period;
    };
    for (Case c :
         {Case{40000, 25}, Case{33366, 30}, Case{33367, 30}, Case{66667, 15}, Case{3000000, 1}}) {
        // The period is one second in whole frames: 1,000,000 / 33,366 is 29.97 and gives 30. At 3
        // s a frame the quotient is below one, and the period stays at 1 so that it can serve as a
        // divisor.
        EXPECT_EQ(flashPeriodFrames(c.usPerFrame), c.period) << c.usPerFrame;
    }
    const int w = 720, h = 576;
    FormatBlock f = testSignalFormat(kFourccYUY2, w, h);
    // Pixels outside the code strip: the whole picture less the strip's full-width rows. The strip
    // is left out because it keeps showing the frame number during a flash.
    const int outside = w * h - w * [&] {
        FrameCodeGeometry g;
        frameCodeGeometry(w, h, &g);
        return g.height;
    }();
    // 61 frames at 40 ms take in the flashes 0, 25 and 50 and the frames on both sides of the last
    // two.
    for (uint64_t k = 0; k <= 60; ++k) {
        bool flash = k % 25 == 0;
        ASSERT_EQ(isFlashFrame(k, 40000), flash) << k;
        std::vector<uint8_t> frame = render(f, k);
        int white = countLumaOutsideCode(frame, w, h, kFlashLuma);
        if (flash) {
            EXPECT_EQ(white, outside) << k;
        } else {
            EXPECT_LT(white, outside / 10) << k;  // the digits and nothing much else
        }
    }
    // NTSC rate: every 30th frame. RGB24 flashes white too.
    EXPECT_TRUE(isFlashFrame(60, 33366));
    // Frame 50 does flash at 40 ms a frame, where the period is 25. Here the period is 30, so the
    // rate and not the number alone decides.
    EXPECT_FALSE(isFlashFrame(50, 33366));
    FormatBlock rgb = testSignalFormat(kBiRgb, 64, 64);
    std::vector<uint8_t> px = render(rgb, 0);
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[1], 255);
    EXPECT_EQ(px[2], 255);
}

TEST(SignalPicture, ColourBarsStandStill) {
    FormatBlock f = testSignalFormat(kFourccYUY2, 320, 240);
    std::vector<uint8_t> a = render(f, 1, 40000, kTestSignalInputBars);
    std::vector<uint8_t> b = render(f, 2, 40000, kTestSignalInputBars);
    // Compares the top 20 rows only, 320 x 2 x 20 = 12,800 bytes. The whole frames cannot be equal
    // because the frame number is drawn in them.
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 320 * 2 * 20),
              std::vector<uint8_t>(b.begin(), b.begin() + 320 * 2 * 20));
    EXPECT_NE(a, b);  // the frame number still changes
}

// --- Sound ----------------------------------------------------------------------------------

TEST(SignalSound, BuffersJoinIntoOneContinuousTimeline) {
    struct Case {
        uint32_t rate, us;
        SoundClock clock;
    };
    const Case cases[] = {
        {44100, 40000, {}},
        {48000, 33366, {}},
        {8000, 40000, {}},
        {44100, 40000, {.ppm = 300, .wanderPpm = 50, .wanderPeriod100ns = 6000000000}},
        {44100, 40000, {.ppm = -2000, .wanderPpm = -900, .wanderPeriod100ns = 70000000}}};
    for (auto [rate, us, clock] : cases) {
        SCOPED_TRACE(testing::Message() << rate << " Hz " << us << " us " << clock.wanderPpm);
        SoundPlan plan;
        prepareSound(&plan, rate, 2, us, clock);
        // At 40 ms a frame with a steady clock, a beep starts exactly at 3,600 s, which is 5,000
        // samples into this range. The large offset also shows up any loss of precision in the
        // sample arithmetic.
        const uint64_t first = uint64_t(rate) * 3600 - 5000;  // an hour in, across a beep
        // A little over two seconds, so that a beep falls inside even where the clock or the frame
        // rate moves it away from the full second.
        const uint32_t total = rate * 2 + 777;
        // Two channels interleaved, hence two values for each sample position.
        std::vector<int16_t> whole(size_t(total) * 2), pieces(whole.size());
        renderSound(plan, first, total, whole.data());
        // Uneven piece sizes between 1 and 4,099 samples: 1, 4, 13, 40, 121, 364, 1093, 3280, 1643
        // and so on. The joins then fall at many phases of the tone. done must advance before step
        // changes, or the pieces would leave gaps.
        for (uint32_t done = 0, step = 1; done < total; done += step, step = step * 3 % 4099 + 1) {
            uint32_t n = std::min(step, total - done);
            renderSound(plan, first + done, n, pieces.data() + size_t(done) * 2);
        }
        ASSERT_EQ(whole, pieces);
        for (uint32_t i = 0; i < total; i += 7) {
            // The buffer renderer and the single-sample function must agree, and both channels
            // carry the same value. Checking every seventh sample keeps the test quick.
            int16_t v = testSignalSample(first + i, us, rate, clock);
            ASSERT_EQ(whole[size_t(i) * 2], v) << i;
            ASSERT_EQ(whole[size_t(i) * 2 + 1], v) << i;
        }
    }
}

TEST(SignalSound, BeepStartsAtTheFlashFramesTime) {
    struct Case {
        uint32_t rate, usPerFrame;
        uint64_t flashFrame, startSample;
    };
    // Start sample = frame x time per frame x rate. Frame 30 at 33,366 us is at 1.00098 s, or
    // 44,143.2 samples at 44,100 Hz; frame 300 is at 10.0098 s, or 480,470.4 at 48,000 Hz. Both
    // come out as the whole sample below.
    const Case cases[] = {
        {44100, 40000, 0, 0},        {44100, 40000, 25, 44100}, {44100, 40000, 90000, 158760000},
        {44100, 33366, 30, 44143},  // 1.00098 s
        {48000, 33366, 300, 480470},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flashFrame);
        ASSERT_TRUE(isFlashFrame(c.flashFrame, c.usPerFrame));
        EXPECT_EQ(beepStartSample(c.flashFrame, c.usPerFrame, c.rate), c.startSample);
        uint64_t s = c.startSample;
        uint32_t len = beepSamples(c.rate);
        // Before: the quiet tone. From s: the loud beep, phase 0, for 40 ms; then the tone.
        int loudest = 0;
        for (uint64_t n = s; n < s + len; ++n) {
            loudest = std::max(loudest, std::abs(int(testSignalSample(n, c.usPerFrame, c.rate))));
        }
        // One step of tolerance, since the sampled sine need not hit its exact peak.
        EXPECT_GE(loudest, kBeepAmplitude - 1);
        // Zero at the start and louder than the tone one sample later: together these pin the beep
        // to this very sample.
        EXPECT_EQ(testSignalSample(s, c.usPerFrame, c.rate), 0);
        EXPECT_GT(std::abs(testSignalSample(s + 1, c.usPerFrame, c.rate)), kToneAmplitude);
        // The position is unsigned, so s - 1 at the start of the sound would wrap to a huge
        // number.
        if (s > 0) {
            EXPECT_LE(std::abs(testSignalSample(s - 1, c.usPerFrame, c.rate)), kToneAmplitude);
        }
        for (uint64_t n = s + len; n < s + len + 200; ++n) {
            ASSERT_LE(std::abs(testSignalSample(n, c.usPerFrame, c.rate)), kToneAmplitude);
        }
    }
    EXPECT_EQ(beepSamples(44100), 1764u);
}

TEST(SignalSound, AWanderingClockPlacesBeepsOnItsIntegral) {
    // 300 ppm fast with 50 ppm of wander over 600 s: at t = 300 s (half a period) the wander has
    // added 50e-6 x 600 / pi = 9.549 ms; at t = 600 s it has come back to none.
    const SoundClock clock{.ppm = 300, .wanderPpm = 50, .wanderPeriod100ns = 6000000000};
    struct Case {
        uint64_t flashFrame;
        double seconds;  // where the beep sits on the sound's own sample count
    };
    // Frame 7500 is at 300 s. The steady part gives 300 x 1.0003 = 300.09 s and the wander adds
    // 0.00955 s. At frame 15000, 600 s, the wander's period is complete and only the steady 0.18 s
    // remains.
    for (Case c : {Case{0, 0.0}, {7500, 300.0 * 1.0003 + 0.05e-3 * 600 / M_PI}, {15000, 600.18}}) {
        SCOPED_TRACE(c.flashFrame);
        uint64_t s = beepStartSample(c.flashFrame, 40000, 44100, clock);
        // One sample of tolerance for rounding the position to a whole sample.
        EXPECT_NEAR(double(s), c.seconds * 44100, 1.0);
        EXPECT_EQ(testSignalSample(s, 40000, 44100, clock), 0);
        EXPECT_GT(std::abs(testSignalSample(s + 1, 40000, 44100, clock)), kToneAmplitude);
        // The buffer that ends at the beep is due when the clock has counted its samples.
        int64_t due = soundClockTime100ns(clock, 44100, s);
        // Time to samples must undo samples to time. One unit of 100 ns is 0.0044 of a sample at
        // 44,100 Hz, so 0.01 leaves room for rounding the time and for little else.
        EXPECT_NEAR(double(soundClockSamples(clock, 44100, due)), double(s), 0.01);
    }
}

}  // namespace
