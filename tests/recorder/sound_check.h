// What the decoded sound of a recorded file says about the recorder's sound path: where each
// beep lies against its flash, and whether the steady tone between the beeps runs on without a
// break (no silent gap, no jump in its phase) at a steady pitch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lx::test {

struct SoundCheck {
    bool opened = false;
    int videoFrames = 0;
    int flashes = 0;
    int beeps = 0;
    // Every flash: the nearest beep of the same file. Every beep: the nearest flash (only
    // asked for when no flash frame can be lost).
    double worstFlashToBeepSec = 0;
    double worstBeepToFlashSec = 0;
    std::string worstWhere;
    // The tone, over its stretches between beeps (the first and last 0.15 s of a file left out).
    double toneMinHz = 0, toneMaxHz = 0;
    double worstPhaseStepMs = 0;  // largest step of its zero crossings off the tone's period
    double worstPhaseStepAtSec = 0;
    double longestQuietMs = 0;  // longest stretch without the tone or a beep
    std::vector<double> flashTimesSec, beepTimesSec;
};

// Reads the file back (FFmpeg) and measures it. Flashes and beeps within edgeSec of the start
// or the end of the picture are left out of the pairing.
SoundCheck checkSound(const std::string& path, bool beepsNeedFlashes = true, double edgeSec = 0.05);

// Where the steady tone's upward zero crossings fall in a file's first 0.6 s of sound, modulo
// its period (in samples from the file's first sample; the beeps left out); *period is the
// tone's period in samples.
double tonePhase(const std::string& path, double* period);

// A chain's files, each with the sound samples it holds: how far each file's sound starts from
// where the tone of the files before it says it belongs, in samples (the first file's is 0). A
// recorder that makes or loses no sample between its files starts each one at 0.
std::vector<double> chainStartOffsets(const std::vector<std::string>& paths,
                                      const std::vector<int64_t>& samples);

}  // namespace lx::test
