// The test signal's fault options: one comma-separated string of key=value items that make the
// generator misbehave on purpose.
//
//   lost=A/B        the last A of every B frames are not delivered: frame k is lost when
//                   k mod B >= B - A (0 <= A < B, so frame 0 always comes); later time stamps
//                   show the gap
//   jitter=D        each frame comes up to D late, by a pseudo-random amount that depends only
//                   on its frame number (D at most 10 s)
//   audio-ppm=N     the sound's sample clock runs N parts per million fast (+N) or slow (-N)
//                   against the picture's clock (|N| <= 100000)
//   audio-ppm=N~W/P the same with a slow wander: at time t the clock runs
//                   N + W x sin(2 pi t / P) ppm fast (|W| <= 100000, P a duration), as a card's
//                   crystal does while it warms up
//   wrap-at=V       the capture time stamp starts at V ms instead of 0 (0..4294967295)
//   end-after=D     the stream ends by itself after D of clock time
//   std=N           the generator starts in video standard N (any 32-bit number; the known
//                   codes 1..7 also set picture size and rate)
//   format=F        the starting pixel format: YUY2, UYVY or RGB24
//   refuse=OP       OP fails: connect, format, audioformat, stream or preview (may be repeated)
//   bad-frames=N    every Nth frame (N >= 2) comes with a wrong size, in turn half the frame,
//                   no bytes at all, and one byte more than the frame
//   odd-audio=N     every Nth audio buffer (N >= 1) comes one byte short of a whole sample
//                   frame
//   vanish-after=D  the device is unplugged D after the clock's start: a stream ends by itself
//                   and the device is not listed and cannot be opened or stream while gone
//   return-after=D  with vanish-after: the device comes back D after it went, and goes again
//                   vanish-after D later, in turn (without it the device never comes back)
//   stall-after=D   a stream stops delivering D after it began: no frame, no sound and no end
//                   of stream until it is stopped
//
// What the card's picture looks like (the test pattern by default):
//   noise=N         temporal noise of standard deviation N (1..64) is added to every byte of
//                   every frame, luma and chroma, as a tuner or a tape gives; the same frame
//                   number always gets the same noise
//   noise-seed=S    another noise for the same frames (any 64-bit number; default 1)
//   source=FILE     the picture is FILE, any file FFmpeg reads, looped and scaled to the
//                   format's size, with its sound when it has any and the test tone otherwise.
//                   The frame code strip is drawn over it, but no flash (the test tone's beeps
//                   still come when it plays). FILE cannot hold a comma.
// The analog world's faults (durations after the stream began, except std-change-after):
//   stamps-restart-after=D  the frames' capture times count from 0 again after D, as a card
//                   whose counter restarts
//   audio-stall-after=D     the sound stops after D without an error: the device stays open and
//                   delivers nothing, while the frames go on
//   audio-return-after=D    with audio-stall-after: the sound comes back D after it stopped
//                   (the sound of the stall is never delivered)
//   no-signal-after=D       the input loses its signal after D: the input status says no signal
//                   and no sync lock, and the frames are the card's noise
//   signal-return-after=D   with no-signal-after: the signal comes back D after it went
//   std-change-after=D      the source changes standard D after the clock's start, for good
//                   (PAL to NTSC or back): a running stream goes on at the other standard's
//                   picture height, as a card that follows its source does, and a device
//                   opened later starts in the other standard
//
// Durations are a whole number with a unit: 500ms, 30s, 2m, 1h (at most 1000 days). Every other
// key may be given once. An empty string means no faults.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lx {

struct SignalOptions {
    uint32_t lostCount = 0;   // A of lost=A/B
    uint32_t lostPeriod = 0;  // B of lost=A/B; 0 = no frames lost
    int64_t jitter100ns = 0;
    int32_t audioPpm = 0;
    int32_t audioWanderPpm = 0;          // W of audio-ppm=N~W/P
    int64_t audioWanderPeriod100ns = 0;  // P of audio-ppm=N~W/P; 0 = no wander
    uint32_t wrapAtMs = 0;
    std::optional<int64_t> endAfter100ns;
    std::optional<uint32_t> standard;
    uint32_t pixelFormat = 0;  // fourcc or kBiRgb; 0 = YUY2
    bool refuseConnect = false;
    bool refuseFormat = false;
    bool refuseAudioFormat = false;
    bool refuseStream = false;
    bool refusePreview = false;
    uint32_t badFramesEvery = 0;  // 0 = every frame has the format's size
    uint32_t oddAudioEvery = 0;   // 0 = every buffer holds whole sample frames
    std::optional<int64_t> vanishAfter100ns;
    std::optional<int64_t> returnAfter100ns;
    std::optional<int64_t> stallAfter100ns;

    // The card's picture.
    uint32_t noiseStdDev = 0;  // 0 = no noise
    uint64_t noiseSeed = 1;
    std::string sourcePath;  // empty = the test pattern
    // The analog world's faults.
    std::optional<int64_t> stampsRestartAfter100ns;
    std::optional<int64_t> audioStallAfter100ns;
    std::optional<int64_t> audioReturnAfter100ns;
    std::optional<int64_t> noSignalAfter100ns;
    std::optional<int64_t> signalReturnAfter100ns;
    std::optional<int64_t> standardChangeAfter100ns;
    // A machine that holds the capture thread up once (hold-after=D,hold-for=D): nothing is
    // delivered for hold-for, then everything due comes at once, with its own capture times.
    std::optional<int64_t> holdAfter100ns;
    std::optional<int64_t> holdFor100ns;
};

// Whether the sound delivers nothing at stream100ns after the stream began (audio-stall-after).
bool isSoundStalled(const SignalOptions& options, int64_t stream100ns);
// Whether the input has no signal at stream100ns after the stream began (no-signal-after).
bool isSignalLost(const SignalOptions& options, int64_t stream100ns);

// Whether the device is unplugged at clock time clock100ns under vanish-after/return-after.
bool isDeviceGone(const SignalOptions& options, int64_t clock100ns);
// The first clock time at or after clock100ns at which the device goes; INT64_MAX when never.
int64_t nextVanishAt(const SignalOptions& options, int64_t clock100ns);

// The size frame frameNumber is delivered with under bad-frames=N (frameBytes when it is a good
// one).
uint32_t deliveredFrameBytes(const SignalOptions& options, uint64_t frameNumber,
                             uint32_t frameBytes);

// Parses text into *out (which starts from the defaults). On failure returns false, leaves *out
// in an unspecified state and puts a message naming the offending item into *error.
bool parseSignalOptions(std::string_view text, SignalOptions* out, std::string* error);

// Whether frame frameNumber is dropped by lost=A/B.
bool isFrameLost(const SignalOptions& options, uint64_t frameNumber);
// How late frame frameNumber comes under jitter=D, in 100-ns units (0..D).
int64_t frameJitter100ns(const SignalOptions& options, uint64_t frameNumber);

}  // namespace lx
