// bench_rawsignal: writes the test signal as raw files, for feeding other recorders the same
// picture and sound that the built-in generator gives ours: PAL 720x576 packed YUY2 at 25 frames
// a second (frame codes, flashes) and 16-bit little-endian stereo PCM at 44 100 Hz (tone, beeps),
// frame 0 and sample 0 at the same instant. --signal takes the test signal's picture options
// (noise=N, noise-seed=S, source=FILE), so that the recorder given the same --signal and the other
// recorder fed these files get the same content.
//
//   bench_rawsignal --seconds N --video FILE.yuv --audio FILE.pcm [--signal OPTIONS]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/testsignal/testsignal.h"
#include "capture/testsignal/testsignal_card.h"

namespace {

constexpr int kWidth = 720, kHeight = 576;
constexpr uint32_t kUsPerFrame = 40000;
constexpr uint32_t kSamplesPerSec = 44100, kChannels = 2;

int usage() {
    std::fprintf(stderr,
                 "usage: bench_rawsignal --seconds N --video FILE --audio FILE [--signal OPTIONS]\n");
    return 2;
}

bool writeAll(std::FILE* f, const void* data, size_t bytes) {
    return std::fwrite(data, 1, bytes, f) == bytes;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 0;
    std::string videoPath, audioPath, signal;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (arg == "--video")
            videoPath = argv[i + 1];
        else if (arg == "--audio")
            audioPath = argv[i + 1];
        else if (arg == "--signal")
            signal = argv[i + 1];
        else
            return usage();
    }
    if (argc % 2 == 0 || seconds <= 0 || videoPath.empty() || audioPath.empty())
        return usage();

    const lx::FormatBlock format = lx::testSignalFormat(lx::kFourccYUY2, kWidth, kHeight);
    lx::SignalOptions options;
    std::string error;
    if (!lx::parseSignalOptions(signal, &options, &error)) {
        std::fprintf(stderr, "bench_rawsignal: %s\n", error.c_str());
        return 2;
    }
    lx::CardPicture picture;
    if (!lx::prepareCardPicture(&picture, options, format, lx::kTestSignalInputPattern, &error)) {
        std::fprintf(stderr, "bench_rawsignal: %s\n", error.c_str());
        return 1;
    }
    lx::CardSound sound;
    lx::prepareCardSound(&sound, options, kSamplesPerSec, kChannels, kUsPerFrame, {});

    std::FILE* video = std::fopen(videoPath.c_str(), "wb");
    std::FILE* audio = std::fopen(audioPath.c_str(), "wb");
    if (!video || !audio) {
        std::fprintf(stderr, "bench_rawsignal: cannot create the output files\n");
        return 1;
    }
    const uint64_t frames = uint64_t(seconds * 1e6 / kUsPerFrame + 0.5);
    std::vector<uint8_t> frame(lx::testSignalFrameBytes(format));
    // One frame's worth of sound at a time, on the sample time line of the frames.
    std::vector<int16_t> samples;
    uint64_t sampleDone = 0;
    bool ok = true;
    for (uint64_t k = 0; k < frames && ok; ++k) {
        lx::renderCardPicture(picture, k, kUsPerFrame, frame.data());
        ok = writeAll(video, frame.data(), frame.size());
        const uint64_t sampleEnd = (k + 1) * kUsPerFrame * kSamplesPerSec / 1000000;
        const uint32_t count = uint32_t(sampleEnd - sampleDone);
        samples.resize(size_t(count) * kChannels);
        lx::renderCardSound(sound, sampleDone, count, samples.data());
        ok = ok && writeAll(audio, samples.data(), samples.size() * sizeof(int16_t));
        sampleDone = sampleEnd;
    }
    ok = std::fclose(video) == 0 && ok;
    ok = std::fclose(audio) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "bench_rawsignal: write failed\n");
        return 1;
    }
    std::printf("%llu frames, %llu samples\n", (unsigned long long)frames,
                (unsigned long long)sampleDone);
    return 0;
}
