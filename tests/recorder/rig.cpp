// Rig and TestHost: a recorder on the test signal in a fresh folder, and a host that counts events.
#include "tests/recorder/rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "capture/testsignal/testsignal_pattern.h"
#include "media/records.h"
#include "platform/sync.h"
#include "tests/wmoutput/media_readback.h"
#include "wmoutput/codec_choice.h"
#include "wmoutput/sample_buffer.h"
#include "wmoutput/wm_catalogue.h"
#include "wmoutput/wm_interface.h"
#include "wmoutput/writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace lx::test {

void TestHost::post(RecorderEvent event) {
    {
        std::lock_guard<std::mutex> g(mutex);
        events.push_back(event);
    }
    changed.notify_all();
}

void TestHost::postStopRequest() {
    {
        std::lock_guard<std::mutex> g(mutex);
        stopRequested = true;
    }
    changed.notify_all();
}

bool TestHost::waitForStopRequest(int timeoutSeconds) {
    std::unique_lock<std::mutex> lk(mutex);
    return changed.wait_for(lk, std::chrono::seconds(timeoutSeconds),
                            [&] { return stopRequested; });
}

int TestHost::count(RecorderEvent event) {
    std::lock_guard<std::mutex> g(mutex);
    return int(std::count(events.begin(), events.end(), event));
}

bool TestHost::waitFor(RecorderEvent event, int times, int timeoutSeconds) {
    std::unique_lock<std::mutex> lk(mutex);
    return changed.wait_for(lk, std::chrono::seconds(timeoutSeconds), [&] {
        return std::count(events.begin(), events.end(), event) >= times;
    });
}

std::string makeTempFolder(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/lx-" + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    EXPECT_NE(made, nullptr);
    return std::string(made ? made : "/tmp") + "/";
}

std::string TestVideoCodec() {
    const char* named = std::getenv("LX_TEST_VIDEO_CODEC");
    return named ? named : "";
}

namespace {

// What a rig asks for when neither the test nor LX_TEST_VIDEO_CODEC names a codec: the
// recorder's default. Under a sanitizer our own encoder (wmv9/) is instrumented and runs many
// times slower, while FFmpeg's encoders are not: there the rigs record WMV 8, so that their
// fast clocks still suit the machine (with WMV 9 under TSan no switch came in time).
std::string RigDefaultCodec() {
    if (!TestVideoCodec().empty())
        return TestVideoCodec();
#ifdef LX_SANITIZER_BUILD
    return "Windows Media Video 8";
#else
    return "Windows Media Video 9";
#endif
}

}  // namespace

std::string RigVideoCodec(int width, int height) {
    const std::string asked = RigDefaultCodec();
    return ChooseVideoCodec(asked, width, height, 25.0, 1024 * 1024).codec;
}

std::string FfmpegNameOf(const std::string& catalogueName) {
    for (const CatalogueCodec& c : catalogueCodecs(WMMEDIATYPE_Video))
        if (c.name == catalogueName)
            return avcodec_get_name(c.codec);
    return {};
}

RigOptions SmallRig(double clockSpeed, int fileSeconds, std::string signal) {
    RigOptions o;
    o.clockSpeed = clockSpeed;
    o.fileSeconds = fileSeconds;
    o.width = 176;
    o.height = 144;
    o.bitrateKbps = 256;
    o.signal = std::move(signal);
    return o;
}

double SustainedClockSpeed(double most, int width, int height) {
    // One second of the generator's pictures is timed, at the rigs' key frame distance: its
    // flash goes on and off once a second, and Windows Media Video 9 codes each of those cuts
    // as a key frame, which costs many P frames.
    constexpr int kFrames = 25;
    // Of each frame time, for the picture and the writer: the capture thread, the stamp, the
    // copies, the sound and the switches need the rest, and a busy machine's share wanders.
    // Under a sanitizer our own code (locks, copies, the stamp) runs many times slower while
    // the encoders, which are not instrumented, do not: the writer's time says too little.
#ifdef LX_SANITIZER_BUILD
    constexpr double kShare = 0.35 / 4;
#else
    constexpr double kShare = 0.35;
#endif
    Clock clock;
    const std::string folder = makeTempFolder("speed");
    auto writer = std::make_unique<COAWriter>(&clock);
    writer->SetAudioFormatName("VBR Quality 75, 44 kHz, stereo VBR");
    const std::string codec = RigVideoCodec(width, height);
    writer->SetVideoCodecName(codec);
    writer->m_videoFormat.header = {
        40, width, height, 1, 16, kFourccYUY2, uint32_t(width * height * 2), 0, 0, 0, 0};
    writer->m_hasVideoFormat = true;
    writer->m_videoBitrate = 1024 * 1024;
    writer->m_keyFrameSpacing = int64_t(kRigKeyFrameInterval) * 400'000;  // 100 ns, 25 fps
    writer->m_folder = folder;
    writer->ApplyProfile();
    writer->SetWriterFrameRate(25.0f);
    double totalSec = 0, worstSec = 0;
    std::string file;
    if (writer->OpenNextFile(1)) {
        file = writer->m_fileName;
        // The generator's own pictures: what the recording encodes.
        PicturePlan plan;
        preparePicture(&plan, testSignalFormat(kFourccYUY2, width, height), 0);
        std::vector<uint8_t> picture(size_t(width) * height * 2);
        std::vector<uint8_t> sound(7056);
        auto write = [&](const std::vector<uint8_t>& src, int kind) {
            COAINSSBuffer* b = nullptr;
            CreateSampleBuffer(&b);
            b->AddRef();
            AllocateBlock(b, uint32_t(src.size()));
            uint8_t* data = nullptr;
            b->GetBuffer(&data);
            std::copy(src.begin(), src.end(), data);
            writer->WriteMediaSample(b, kind);
            b->Release();
        };
        // Frame 0 (the flash) sets the encoder up and is not timed; frames 1 .. 25 are the
        // next second: the flash off, the pictures between, the flash on again.
        for (int i = 0; i <= kFrames; ++i) {
            const auto begin = std::chrono::steady_clock::now();
            renderPicture(plan, uint64_t(i), 40000, picture.data());
            write(picture, kSampleVideo);
            write(sound, kSampleAudio);
            const double sec =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            if (i > 0) {
                totalSec += sec;
                worstSec = std::max(worstSec, sec);
            }
        }
    }
    writer.reset();
    int keyFrames = 0;  // of the timed frames
    if (!file.empty()) {
        const FileReport r = readBack(file);
        for (size_t k = 1; k < r.videoKeyFrames.size(); ++k)
            keyFrames += r.videoKeyFrames[k] ? 1 : 0;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    const double perFrameSec = totalSec / kFrames;
    // On average a frame within its share of the frame time, and the worst one (a key frame)
    // within kWorstFrames frame times: the flash's two key frames back to back then leave at
    // most about 2 x kWorstFrames frames waiting in the queue's kQueueSlots, even on a machine
    // that slows by half.
    constexpr double kWorstFrames = 4;
    const double sustained =
        perFrameSec > 0 ? std::min(kShare * 0.04 / perFrameSec, kWorstFrames * 0.04 / worstSec)
                        : most;
    // LX_TEST_CLOCK_SPEED caps it (1: real time), for a by-hand run on a busy machine.
    const char* cap = std::getenv("LX_TEST_CLOCK_SPEED");
    if (cap && std::atof(cap) >= 1.0)
        most = std::min(most, std::atof(cap));
    const double speed = std::clamp(sustained, 1.0, most);
    std::printf(
        "clock speed %.2f: this machine writes a %dx%d frame of %s in %.2f ms of wall time on "
        "average over a second of the test signal, %d of its %d frames key frames, the worst "
        "frame in %.2f ms%s\n",
        speed, width, height, codec.c_str(), perFrameSec * 1000, keyFrames, kFrames,
        worstSec * 1000,
        sustained < 1.0 ? " (slower than real time would suit it: frames may be lost)" : "");
    std::fflush(stdout);
    return speed;
}

void ExpectNoFramesLost(COARecorder& recorder, double clockSpeed) {
    const RecordingCounters& c = recorder.counters();
    const uint64_t dropped = uint64_t(recorder.droppedFrames());
    const uint64_t queueFull = c.framesQueueFull.load();
    EXPECT_EQ(queueFull, 0u) << queueFull << " frames lost to a full queue: the machine did not "
                             << "keep up at clock speed " << clockSpeed;
    EXPECT_EQ(dropped - std::min(dropped, queueFull), 0u)
        << dropped - std::min(dropped, queueFull)
        << " frames lost to something other than a full queue: a fault";
}

Rig::Rig(const RigOptions& o) : clock(o.clockSpeed, o.wall), folder(makeTempFolder("rec")) {
    // The recorder signs its manifest with a key in the settings folder: tests keep theirs in
    // a folder of their own, never the user's.
    static const bool keyFolderSet = [] {
        if (!std::getenv("LUMARECTIX_SETTINGS_DIR"))
            setenv("LUMARECTIX_SETTINGS_DIR", makeTempFolder("settings").c_str(), 0);
        return true;
    }();
    (void)keyFolderSet;
    CaptureConfig config;
    config.signalOptions = o.signal;
    recorder = std::make_unique<COARecorder>(clock, config);
    recorder->m_driverMatch = "Test Signal";
    recorder->AttachToWindow(&host);
    EXPECT_EQ(recorder->CreateCaptureWindow(720, 576), 0);
    EXPECT_EQ(recorder->ConnectDriver(), 0) << recorder->connectError();
    FormatBlock f;
    recorder->GetVideoFormat(&f);
    if (o.width) {
        f.header.biWidth = o.width;
        f.header.biHeight = o.height;
        f.header.biSizeImage = uint32_t(o.width * o.height * 2);
    }
    EXPECT_EQ(recorder->SetVideoFormat(f), 0);
    if (o.stamp) {
        EXPECT_EQ(recorder->EnableDateTime(true), 0);
    }
    EXPECT_EQ(recorder->SetRecordingFolder(folder), 0);
    recorder->m_videoBitrate = o.bitrateKbps * 1024;
    recorder->m_audioFormatName = "VBR Quality 75, 44 kHz, stereo VBR";
    recorder->m_videoCodecName = o.videoCodec.empty() ? RigDefaultCodec() : o.videoCodec;
    recorder->m_keyFrameInterval = kRigKeyFrameInterval;
    recorder->m_secondsPerFile = o.fileSeconds;
    recorder->m_overlayCorner = o.corner;
    recorder->m_overlayWeight = o.weight;
}

Rig::~Rig() {
    recorder.reset();
    if (!std::getenv("LX_KEEP_TEST_FILES")) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

void Rig::runFor(double seconds) {
    // The recording's length is what is waited for: wait on the engine clock.
    Event never;
    waitOne(never, uint32_t(seconds * 1000), &clock);
}

std::vector<std::string> Rig::wmvFiles() const {
    return wmvFilesIn(folder);
}

}  // namespace lx::test
