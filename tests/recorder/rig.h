// A recorder on the test signal, in a fresh folder, with a host that records notifications.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "recorder/recorder.h"

namespace lx::test {

struct TestHost final : RecorderHostWindow {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<RecorderEvent> events;  // guarded by mutex

    bool stopRequested = false;  // guarded by mutex
    void post(RecorderEvent event) override;
    void postStopRequest() override;
    bool waitForStopRequest(int timeoutSeconds = 120);
    int count(RecorderEvent event);
    // Waits (real time, bounded) until `event` has been posted `times` times.
    bool waitFor(RecorderEvent event, int times = 1, int timeoutSeconds = 120);
};

struct RigOptions {
    double clockSpeed = 1.0;
    std::string signal;
    int fileSeconds = 10;
    int width = 0, height = 0;  // 0: the driver's own format
    bool stamp = true;
    int corner = 3;
    uint8_t weight = 128;
    uint32_t bitrateKbps = 1024;
    Clock::WallSource wall;  // the wall clock the recorder reads; empty: the clock's own
    // The video codec asked for; empty: LX_TEST_VIDEO_CODEC, or else the default (WMV 9).
    std::string videoCodec;
};

// The key frame distance of every rig's recording, in frames.
constexpr uint32_t kRigKeyFrameInterval = 200;

// Small pictures at a low bit rate keep the encoder cheap, so a test's time goes to the
// recorder's own work (threads, switches) and the clock can run fast.
RigOptions SmallRig(double clockSpeed, int fileSeconds, std::string signal = {});

class Rig {
public:
    explicit Rig(const RigOptions& options);
    ~Rig();

    int32_t start() { return recorder->StartRecording(); }
    // Waits until the clock has run `seconds` since the call (the recording's length).
    void runFor(double seconds);
    std::vector<std::string> wmvFiles() const;  // sorted paths in the folder

    Clock clock;
    TestHost host;
    std::string folder;
    std::unique_ptr<COARecorder> recorder;
};

// The fastest clock, up to `most` and at least 1, at which this machine keeps up with a
// recording of width x height: a second of the test signal through the real writer in the
// codec the rigs record (RigVideoCodec), key frames included (its flash makes two a second),
// timed on the wall clock (a busy machine's share of a processor is what counts), with room
// left for the generator, the stamp and the switches, and the worst frame within one frame
// time. Prints what it measured and chose.
// LX_TEST_CLOCK_SPEED, when set, caps the speed (1: real time).
double SustainedClockSpeed(double most, int width = 720, int height = 576);

// Fails, naming the cause, when a recording lost frames: to a full queue (the machine did not
// keep up at this clock speed) or to anything else (always a fault).
void ExpectNoFramesLost(COARecorder& recorder, double clockSpeed);

// The video codec LX_TEST_VIDEO_CODEC names (e.g. "Windows Media Video 8"): the recordings of
// these tests are made with it, as --video-codec takes it. Empty when unset: the recorder's
// default, Windows Media Video 9.
std::string TestVideoCodec();

// The codec a rig's recording of width x height at 25 frames a second carries.
std::string RigVideoCodec(int width, int height);

// FFmpeg's name of a catalogue codec ("wmv3" for "Windows Media Video 9"); empty if unlisted.
std::string FfmpegNameOf(const std::string& catalogueName);

// A fresh empty folder under the test temp dir.
std::string makeTempFolder(const std::string& tag);

}  // namespace lx::test
