// Plays a recorded file through GStreamer the way a GStreamer player does (uridecodebin, its
// pads into appsinks) and reports where the pictures and the sound land on the playback time
// line (the running time both sinks synchronise on).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lx::test {

struct GstPlayReport {
    bool ok = false;
    std::string error;
    int videoFrames = 0;
    double firstVideoSec = -1;         // running time of the first picture
    std::vector<double> flashSec;      // running time of each flash picture (onsets)
    std::vector<uint32_t> frameCodes;  // the test signal's frame code of each picture
    int64_t audioSamples = 0;          // per channel
    double firstAudioSec = -1;         // running time of the first sample
    std::vector<double> beepSec;       // where a sink plays each beep onset
    double worstStampSec = 0;  // largest gap between a buffer's stamp and where it is played
    int pixelAspectX = 0, pixelAspectY = 0;  // the pictures' pixel-aspect-ratio
};

// Decodes the whole file as fast as it goes (no clock), as the player would schedule it.
GstPlayReport gstPlay(const std::string& path);

struct GstSeekResult {
    double requestedSec = 0;
    bool ok = false;
    double landedSec = -1;   // time stamp of the first picture after the seek
    int64_t frameCode = -1;  // its frame code, -1 when unreadable
};

// Prerolls the file, then for each time an accurate flushing seek; reports the first picture.
std::vector<GstSeekResult> gstSeek(const std::string& path, const std::vector<double>& times);

// True when the GStreamer elements a player needs for these files are there.
bool gstAvailable(std::string* why);

}  // namespace lx::test
