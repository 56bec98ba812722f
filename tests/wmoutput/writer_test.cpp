// Writes real files through COAWriter and reads them back with FFmpeg and GStreamer.
#include "wmoutput/writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "tests/wmoutput/media_readback.h"
#include "tests/wmoutput/writer_fixtures.h"
#include "wmoutput/codec_info.h"
#include "wmoutput/sample_buffer.h"
#include "wmoutput/wm_interface.h"

namespace lx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAudio75 = "VBR Quality 75, 44 kHz, stereo VBR";

// The whole preparation the recorder does, up to an open file.
std::unique_ptr<COAWriter> prepare(const Clock& clock, const std::string& folder, int width,
                                   int height, float fps, uint32_t bitrate = 1'048'576) {
    auto w = std::make_unique<COAWriter>(&clock);
    if (fps != 25.0f)
        w->m_frameDuration = 333'667;
    w->m_keyFrameSpacing = 80'000'000;
    w->SetAudioFormatName(kAudio75);
    w->SetVideoCodecName(ResolveVideoCodecName("Windows Media Video 9"));
    w->m_videoFormat = Yuy2Format(width, height);
    w->m_hasVideoFormat = true;
    w->m_profileApplied = false;
    w->m_folder = folder;
    w->m_videoBitrate = bitrate;
    EXPECT_EQ(w->ApplyProfile(), 0);
    EXPECT_EQ(w->SetWriterFrameRate(fps), S_OK);
    return w;
}

COAINSSBuffer* makeSample(const std::vector<uint8_t>& bytes) {
    COAINSSBuffer* b = nullptr;
    CreateSampleBuffer(&b);
    b->AddRef();
    AllocateBlock(b, uint32_t(bytes.size()));
    uint8_t* data = nullptr;
    b->GetBuffer(&data);
    std::copy(bytes.begin(), bytes.end(), data);
    return b;
}

// Moving picture: diagonal bars sliding right, a texture that changes each frame; white when
// flash is set.
void drawFrame(std::vector<uint8_t>& f, int width, int height, int index, bool flash) {
    for (int y = 0; y < height; ++y) {
        uint8_t* row = f.data() + size_t(y) * width * 2;
        for (int x = 0; x < width; ++x) {
            int luma = flash ? 235
                             : 40 + ((x + y + index * 6) / 24 % 2) * 120 +
                                   ((x * 7 + y * 13 + index * 31) % 23);
            row[2 * x] = uint8_t(luma);
            row[2 * x + 1] = uint8_t(x % 2 ? 128 + (y / 32 % 4) * 10 : 128 - (x / 40 % 4) * 10);
        }
    }
}

// A quiet 440 Hz tone; at beepSample a 5 kHz beep of 50 ms.
void fillPcm(std::vector<uint8_t>& pcm, int64_t firstSample, int64_t beepSample) {
    for (size_t k = 0; k < pcm.size() / 4; ++k) {
        int64_t s = firstSample + int64_t(k);
        double v = 0.05 * std::sin(2 * M_PI * 440 * double(s) / 44100);
        if (s >= beepSample && s < beepSample + 2205)
            v += 0.5 * std::sin(2 * M_PI * 5000 * double(s - beepSample) / 44100);
        auto q = int16_t(std::lround(v * 32767));
        for (int c = 0; c < 2; ++c) {
            pcm[4 * k + 2 * c] = uint8_t(q & 0xFF);
            pcm[4 * k + 2 * c + 1] = uint8_t((q >> 8) & 0xFF);
        }
    }
}

struct Recording {
    std::string path;
    int64_t fedSamples = 0;
    double markerSec = 0;
};

// Writes `frames` frames and the matching audio, interleaved, with a marker (flash and beep)
// at frame markerFrame.
Recording record(COAWriter& w, int width, int height, int frames, uint32_t audioBufferBytes,
                 int markerFrame) {
    Recording r;
    EXPECT_TRUE(w.OpenNextFile(7));
    r.path = w.m_fileName;
    const double fps = 1e7 / w.m_frameDuration;
    r.markerSec = markerFrame / fps;
    const auto beepSample = int64_t(std::llround(r.markerSec * 44100));
    std::vector<uint8_t> frame(size_t(width) * height * 2), pcm(audioBufferBytes);
    for (int i = 0; i < frames; ++i) {
        drawFrame(frame, width, height, i, i == markerFrame);
        COAINSSBuffer* v = makeSample(frame);
        EXPECT_EQ(w.WriteMediaSample(v, kSampleVideo), 0);
        v->Release();
        fillPcm(pcm, r.fedSamples, beepSample);
        COAINSSBuffer* a = makeSample(pcm);
        EXPECT_EQ(w.WriteMediaSample(a, kSampleAudio), 0);
        a->Release();
        r.fedSamples += audioBufferBytes / 4;
    }
    return r;
}

struct Standard {
    const char* name;
    int width, height;
    float fps;
    uint32_t audioBufferBytes;
    int frames;
    int64_t frameStep;
};

void PrintTo(const Standard& s, std::ostream* os) {
    *os << s.name;
}

class WriterFile : public ::testing::TestWithParam<Standard> {};

TEST_P(WriterFile, TenSecondsReadBackWithFfmpegAndGstreamer) {
    const Standard s = GetParam();
    Clock clock;
    TempDir dir("lx-wmout");
    auto w = prepare(clock, dir.folder(), s.width, s.height, s.fps);
    Recording r = record(*w, s.width, s.height, s.frames, s.audioBufferBytes, 100);
    ASSERT_EQ(w->m_wmWriter->Flush(), S_OK);
    ASSERT_EQ(w->m_wmWriter->EndWriting(), S_OK);
    w->m_writing = false;

    test::FileReport f = test::readBack(r.path);
    ASSERT_TRUE(f.opened);
    EXPECT_EQ(f.streamCount, 2);
    EXPECT_EQ(f.audioStreamNumber, 1);
    EXPECT_EQ(f.audioCodec, "wmav2");
    EXPECT_EQ(f.audioRate, 44100);
    EXPECT_EQ(f.audioChannels, 2);
    EXPECT_EQ(f.videoStreamNumber, 2);
    EXPECT_EQ(f.videoCodec, "wmv3");  // the default, Windows Media Video 9
    EXPECT_EQ(f.width, s.width);
    EXPECT_EQ(f.height, s.height);

    // The file starts with the sound's priming (93 ms), the first picture after it; every
    // frame stamped as written from there (the file keeps milliseconds).
    EXPECT_EQ(f.pictureStart100ns, 930'000);
    ASSERT_EQ(f.videoFrames, s.frames);
    for (int i = 0; i < s.frames; ++i)
        EXPECT_NEAR(f.videoPts100ns[size_t(i)], i * s.frameStep, 5000) << "frame " << i;
    EXPECT_TRUE(f.videoKeyFrames.front());

    // Every fed sample, the first at time 0.
    EXPECT_GE(f.audioSamples, r.fedSamples);
    EXPECT_EQ(f.firstAudioPts100ns, 0);

    // The marker: flash and beep together, where they were written.
    ASSERT_EQ(f.flashTimesSec.size(), 1u);
    ASSERT_EQ(f.beepTimesSec.size(), 1u);
    EXPECT_NEAR(f.flashTimesSec[0], r.markerSec, 0.001);
    EXPECT_NEAR(f.beepTimesSec[0], r.markerSec, 0.002);
    EXPECT_NEAR(f.beepTimesSec[0], f.flashTimesSec[0], s.frameStep / 1e7);

    // Header and index finalised.
    EXPECT_NEAR(f.durationSec, s.frames * s.frameStep / 1e7, 0.25);
    EXPECT_TRUE(f.seekable);

    // GStreamer decodes every fed sample under the pictures too (it stops at the header's
    // duration, the end of the last picture: NTSC's 1472 samples a frame here run 159 past
    // it). Its decoder also hands out the codec's two start-up frames (time stamps clamped to
    // 0), so the plain count is 4096 higher.
    const int64_t underPictures = std::min<int64_t>(
        r.fedSamples, int64_t(std::llround(s.frames * s.frameStep / 1e7 * 44100)));
    int64_t gst = test::gstreamerAudioSamples(r.path);
    if (gst < 0)
        GTEST_SKIP() << "GStreamer asfdemux / avdec_wmav2 not installed";
    EXPECT_GE(gst, underPictures + 4096);
    EXPECT_GE(test::gstreamerAudioSamples(r.path, true), underPictures);
}

INSTANTIATE_TEST_SUITE_P(Standards, WriterFile,
                         ::testing::Values(Standard{"PAL", 720, 576, 25.0f, 7056, 250, 400'000},
                                           Standard{"NTSC", 720, 480, 29.97f, 5888, 300, 333'667}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lx
