// One open V4L2 capture node with its sound from ALSA: the CaptureDevice of the V4L2 backend.
//
// Streaming is memory-mapped. One capture thread per stream ("v4l2-capture") polls the video
// node, the sound device and a wake-up descriptor, and makes every CaptureSink call, so the
// three callbacks never run at once. The same thread runs while only the live picture is on;
// starting or ending a recording, a format change and a source change restart it.
//
// A stream ends by itself when the node fails (unplugged: ENODEV, EIO) or when no frame arrives
// for stallMs of clock time; status 301 follows and lastError() says why. A sound device that
// fails beyond recovery does not end it: status 310 says so, the frames go on, and with
// reopenSound the device is opened again (status 311). Once a second the input's status is
// read: a loss of signal or of sync lock is status 312, its end 313. Sound over-runs are recovered,
// counted (audioOverruns) and reported in lastError() once the stream is over.
//
// Sound: audioDevice names an ALSA capture device ("default", "hw:1,0", "plughw:Loopback,1").
// "none" records silence: one frame time of zeros per frame time of picture.
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/driver.h"
#include "capture/v4l2/v4l2_sys.h"
#include "platform/clock.h"

namespace lx {

struct V4l2DeviceConfig {
    const Clock* clock = nullptr;  // null: a real-time clock of the device's own
    const V4l2Sys* sys = nullptr;  // null: the real system calls
    std::string path;              // "/dev/video0"
    std::string audioDevice = "default";
    uint32_t stallMs = 2000;  // clock time without a frame after which a stream has failed
    // A sound device that failed, or gave nothing for soundStallMs while frames came, is opened
    // again once a second until it works; without it silence stands in for it.
    bool reopenSound = false;
    uint32_t soundStallMs = 2000;
};

class V4l2Device;

// Opens and checks the node (a capture node that streams, not busy) and, unless audioDevice
// is "none", that the sound device opens for capture. Null on failure, with the device and
// the reason in *error.
std::unique_ptr<V4l2Device> openV4l2Device(const V4l2DeviceConfig& config, std::string* error);

class V4l2Device final : public CaptureDevice {
public:
    ~V4l2Device() override;

    void getCaps(CAPDRIVERCAPS& caps) override;
    bool getFormat(FormatBlock& format) override;
    bool setFormat(const FormatBlock& format) override;
    bool setAudioFormat(const WAVEFORMATEX& format) override;
    bool startStreaming(const StreamSettings& settings, CaptureSink* sink) override;
    bool stopStreaming() override;
    uint32_t videoStandard() override;
    std::string lastError() override;
    std::string cardName() override { return cardName_; }
    std::string soundSource() override { return config_.audioDevice; }
    std::string identity() override { return busInfo_; }
    bool setPreview(bool on, PreviewSink* sink) override;
    bool formatOptions(std::vector<FormatOption>& out) override;
    bool sourceOptions(SourceOptions& out) override;
    bool applySource(int input, uint32_t standard) override;

    // Sound over-runs of the running or the last stream.
    uint32_t audioOverruns() const { return overruns_.load(); }

private:
    friend std::unique_ptr<V4l2Device> openV4l2Device(const V4l2DeviceConfig&, std::string*);
    struct Session;
    struct Pump;

    V4l2Device(const V4l2DeviceConfig& config, int fd, std::vector<uint32_t> pixelFormats);
    bool startSession(bool capture, const StreamSettings& settings, CaptureSink* sink);
    // Ends the session (if any) and frees its buffers; true when it was still running.
    bool stopSession();
    void teardown(Session& s);
    uint32_t runSession(Session& s);  // the capture thread
    // The capture thread's steps (v4l2_stream.cpp).
    bool readSound(Session& s, Pump& p);
    void loseSound(Session& s, Pump& p, const std::string& why);
    void watchInput(Session& s, Pump& p);
    bool takeFrames(Session& s, Pump& p, short videoEvents);
    void passFrame(Session& s, Pump& p, const v4l2_buffer& b);
    bool deliverFrame(Session& s, void* data, uint32_t bytesUsed, uint32_t capturedMs);
    void restartPreview();
    void setError(const std::string& text);
    v4l2_std_id supportedStandards();

    const V4l2DeviceConfig config_;
    const V4l2Sys& sys_;
    const int fd_;
    const std::vector<uint32_t> pixelFormats_;  // VIDIOC_ENUM_FMT, in the device's order
    Clock ownClock_;
    const Clock* clock_;

    // Owner thread only (the thread that owns the capture window).
    std::unique_ptr<Session> session_;
    bool previewOn_ = false;
    WAVEFORMATEX audioFormat_{};

    // Guarded by previewMutex_; held while a preview frame is handed over.
    std::mutex previewMutex_;
    PreviewSink* previewSink_ = nullptr;

    // Guarded by errorMutex_.
    std::mutex errorMutex_;
    std::string lastError_;

    std::atomic<uint32_t> overruns_{0};
    // The card's name and where it sits ("vivid (platform:vivid-000) at /dev/video0"); set
    // once at open.
    std::string cardName_;
    std::string busInfo_;
};

}  // namespace lx
