// Reads a recorded file back with libavformat / libavcodec (and GStreamer for a second
// opinion): counts, time stamps, sizes, and the test signal's markers (a flash in the picture,
// a beep in the sound).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace lx::test {

struct ReadBackOptions {
    double flashMeanLuma = 180.0;   // a frame whose mean luma (0..255) is above is a flash
    double beepFrequencyHz = 5000;  // the beep's tone
    double beepLevel = 0.05;        // amplitude (of full scale) of that tone that counts as a beep
    int beepWindowSamples = 128;
    // Called for every decoded video frame with its luma plane (top row first).
    std::function<void(int index, const uint8_t* luma, int stride, int width, int height)>
        onVideoFrame;
    // Called for every decoded block of sound with its first channel and the position of its
    // first sample on the file's time line (in samples).
    std::function<void(int64_t firstSample, const float* samples, int count)> onAudio;
};

// Times are on the recording's time line: the first picture at 0 (every time stamp minus
// pictureStart100ns, where the file puts its first picture).
struct FileReport {
    bool opened = false;
    int64_t pictureStart100ns = 0;  // the first picture's time stamp in the file
    int streamCount = 0;
    // Video (the first video stream).
    int videoStreamNumber = 0;  // ASF stream number
    std::string videoCodec;
    int width = 0, height = 0;
    int videoFrames = 0;                 // decoded
    std::vector<int64_t> videoPts100ns;  // decoded frames' time stamps
    std::vector<bool> videoKeyFrames;    // per packet
    int64_t videoBytes = 0;              // sum of the packet sizes
    double videoSpanSec = 0;             // packet count times frame duration
    std::vector<double> flashTimesSec;   // start of each run of flash frames
    // Audio (the first audio stream).
    int audioStreamNumber = 0;
    std::string audioCodec;
    int audioRate = 0, audioChannels = 0;
    int64_t audioSamples = 0;          // decoded, per channel
    int64_t firstAudioPts100ns = 0;    // time stamp of the first decoded sample
    std::vector<double> beepTimesSec;  // onset of each beep, from the decoded time stamps
    // Container.
    double durationSec = 0;  // the header's: from the file's start to its end
    bool seekable = false;   // seeking to the middle works
};

FileReport readBack(const std::string& path, const ReadBackOptions& options = {});

// The .wmv files of a folder (full paths), sorted: in recording order. None when the folder
// cannot be read.
std::vector<std::string> wmvFilesIn(const std::string& folder);

// Samples per channel GStreamer decodes from the file's audio (asfdemux ! avdec_wmav2), or -1
// when the GStreamer tools or plugins are missing. placed: through audiorate, so that samples
// sit where their time stamps put them.
int64_t gstreamerAudioSamples(const std::string& path, bool placed = false);

}  // namespace lx::test
