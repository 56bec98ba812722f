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
};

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
// recording of width x height: a few frames through the real writer, timed on the wall clock
// (a busy machine's share of a processor is what counts), with room left for the generator,
// the stamp and the switches. Prints what it measured and chose.
// LX_TEST_CLOCK_SPEED, when set, caps the speed (1: real time).
double SustainedClockSpeed(double most, int width = 720, int height = 576);

// Fails, naming the cause, when a recording lost frames: to a full queue (the machine did not
// keep up at this clock speed) or to anything else (always a fault).
void ExpectNoFramesLost(COARecorder& recorder, double clockSpeed);

// The video codec LX_TEST_VIDEO_CODEC names (e.g. "Windows Media Video 9"): the recordings of
// these tests are made with it, taken as named, as --video-codec takes it. Empty when unset:
// the recorder's own choice.
std::string TestVideoCodec();

// A fresh empty folder under the test temp dir.
std::string makeTempFolder(const std::string& tag);

}  // namespace lx::test
