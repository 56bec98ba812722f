// The arithmetic of a file switch (file_switch.h).
#include "recorder/file_switch.h"

namespace lx {

namespace {
constexpr int64_t kStereo16Bytes = 4;  // one sample frame of 16-bit stereo
}  // namespace

SoundPerFrame SoundPerFrameOf(bool ntsc, uint32_t sampleRate, uint32_t bufferBytes) {
    if (!ntsc)
        return {int64_t(bufferBytes), 1, 1};
    // rate * 1001 / 30000, reduced: 48000 -> 8008/5, 44100 -> 147147/100.
    if (sampleRate == 48000)
        return {8008, 5, kStereo16Bytes};
    return {147147, 100, kStereo16Bytes};
}

int64_t SoundBytesForFrames(uint32_t frames, const SoundPerFrame& perFrame, int64_t carry) {
    return ((int64_t(frames) * perFrame.unitsNum + carry) / perFrame.unitsDen) * perFrame.unitBytes;
}

int64_t SoundCarryAfter(uint32_t frames, const SoundPerFrame& perFrame, int64_t carry) {
    return (int64_t(frames) * perFrame.unitsNum + carry) % perFrame.unitsDen;
}

FileTopUp PlanFileTopUp(uint32_t frames, uint64_t soundBytes, int64_t carry, bool ntsc,
                        uint32_t sampleRate, uint32_t bufferBytes) {
    const SoundPerFrame perFrame = SoundPerFrameOf(ntsc, sampleRate, bufferBytes);
    FileTopUp plan;
    // Counted in 64 bits: a long file's sound passes 4 GiB; what it is ahead or short is small.
    plan.soundAheadBytes = int64_t(soundBytes) - SoundBytesForFrames(frames, perFrame, carry);
    const int32_t ahead = int32_t(plan.soundAheadBytes);
    if (ahead < 0) {
        plan.soundBytes = -ahead;
        return plan;
    }
    if (ahead == 0 || bufferBytes == 0)
        return plan;
    if (!ntsc) {
        // Whole buffers a frame: the frames that hold the surplus, and the rest of the last
        // frame's buffer.
        const int32_t buffer = int32_t(bufferBytes);
        const int32_t partial = ahead % buffer;
        plan.videoFrames = ahead / buffer + (partial != 0 ? 1 : 0);
        plan.soundBytes = partial != 0 ? buffer - partial : 0;
        return plan;
    }
    // n x unitsNum > aheadUnits x unitsDen: whatever the carry, n more frames' worth covers
    // the surplus.
    const int32_t aheadUnits = ahead / int32_t(perFrame.unitBytes);
    plan.videoFrames = int32_t(int64_t(aheadUnits) * perFrame.unitsDen / perFrame.unitsNum + 1);
    plan.soundBytes =
        int32_t(SoundBytesForFrames(frames + uint32_t(plan.videoFrames), perFrame, carry) -
                int64_t(soundBytes));
    return plan;
}

bool FileTooShortToClose(uint32_t frames, int64_t period100ns, uint32_t usPerFrame) {
    const double periodFrames = double(period100ns) / (usPerFrame * 10.0);
    return frames > 0 && frames < periodFrames / 2;
}

}  // namespace lx
