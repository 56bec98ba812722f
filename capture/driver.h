// The capture driver interface: what a capture backend implements.
//
// A backend offers devices (enumerate) and opens one (open). An open device is a CaptureDevice.
// The capture window (capture_window.h) turns the recorder's capture messages into these calls;
// nothing above the window knows which backend it talks to.
//
// Threads: every CaptureDevice method is called on the thread that owns the capture window
// (the UI thread, or a teardown thread), except videoStandard(), which any thread may call.
// While streaming, the device calls CaptureSink's three methods from ONE capture thread of its
// own, never two at once; status(300) comes before the first frame and status(301) after the
// last, also when the stream ends by itself (device gone, end of a test signal).
//
// Required: getCaps, getFormat, setFormat, setAudioFormat, startStreaming, stopStreaming,
// videoStandard. Optional (the defaults refuse): setPreview, formatOptions, sourceOptions,
// applySource.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "media/records.h"

namespace lx {

class Clock;

// What the host hands to every backend.
struct CaptureConfig {
    const Clock* clock = nullptr;         // required: the engine's time base
    std::string signalOptions;            // the test signal generator's fault options
    std::string audioDevice = "default";  // ALSA capture device for V4L2 cards
    std::string deviceRoot = "/dev";      // where V4L2 looks for video0..video9
    // A sound device that failed or stopped delivering is opened again while the picture goes
    // on (otherwise silence stands in for it to the end of the stream).
    bool reopenSound = false;
};

// Receives what a streaming device delivers. Implementations copy and return; they never wait
// on an encoder, a file or the UI.
struct CaptureSink {
    virtual void videoFrame(VIDEOHDR& frame) = 0;
    virtual void audioBuffer(WAVEHDR& buffer) = 0;
    virtual void status(int id, const char* text) = 0;

protected:
    ~CaptureSink() = default;
};

// Receives live-picture frames while the preview is on, from a device thread. Copies and
// returns. Frames come in the capture format (format), unstamped.
struct PreviewSink {
    virtual void previewFrame(const uint8_t* data, uint32_t bytes, const FormatBlock& format) = 0;
    // The rows from the top and the columns from the left that the sink shows, 0 for all. A
    // source that makes its pictures (the test signal) may then, while only the live picture
    // runs, make and send just that part: a frame of that many rows and columns (a packed 4:2:2
    // width rounded up to a whole pair), its format's height and width saying so.
    virtual int previewRows() const { return 0; }
    virtual int previewColumns() const { return 0; }
    // Such a source may also draw its frame straight into the sink: previewBuffer gives room
    // for one frame of the format (null: the sink has none, and takes previewFrame), and
    // previewDrawn hands over what was drawn there, in that format. Both on the device thread.
    virtual uint8_t* previewBuffer(const FormatBlock& format) { return nullptr; }
    virtual void previewDrawn(const FormatBlock& format) {}

protected:
    ~PreviewSink() = default;
};

// The buffers a recording asks the driver for: a second of PAL frames, so that a stall of the
// capture callbacks (the stamp, the conversion, a full queue's wait) costs no frame the card
// could keep. The capture window starts with these too, so that whatever streams it without the
// recorder's set-up (the probes, the tests) streams as a recording does.
inline constexpr uint32_t kStreamVideoBuffers = 25;
inline constexpr uint32_t kStreamAudioBuffers = 10;

// What streaming is asked for, taken from the capture parameters and the formats last set.
struct StreamSettings {
    uint32_t usPerFrame = 40000;
    bool captureAudio = true;
    uint32_t audioBufferBytes = 0;  // bytes per audio buffer; 0 = one frame time of sound
    uint32_t videoBuffers = kStreamVideoBuffers;
    uint32_t audioBuffers = kStreamAudioBuffers;
};

// The choices behind the driver's Video Format dialog: one entry per pixel format.
struct FormatOption {
    uint32_t compression = 0;  // fourcc, or kBiRgb
    uint16_t bitCount = 0;
    std::string name;  // "YUY2", "UYVY", "RGB24", ...
    std::vector<std::pair<int32_t, int32_t>> sizes;
};

// The choices behind the driver's Video Source dialog.
struct SourceOptions {
    std::vector<std::string> inputs;
    int currentInput = 0;
    std::vector<std::pair<uint32_t, std::string>> standards;  // standard code, name
    uint32_t currentStandard = 0;
};

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;

    // Fills fHasOverlay, fHasDlgVideoFormat and fHasDlgVideoSource (the rest may stay 0).
    virtual void getCaps(CAPDRIVERCAPS& caps) = 0;
    virtual bool getFormat(FormatBlock& format) = 0;
    // false: refused, the format is unchanged. Formats the device cannot deliver are refused.
    virtual bool setFormat(const FormatBlock& format) = 0;
    virtual bool setAudioFormat(const WAVEFORMATEX& format) = 0;
    // Starts the capture thread; returns true once it runs. false: nothing started.
    virtual bool startStreaming(const StreamSettings& settings, CaptureSink* sink) = 0;
    // Ends streaming and joins the capture thread (status 301 has been delivered when it
    // returns). Returns whether streaming was running when called; false also after a stream
    // that ended by itself (its thread is joined all the same).
    virtual bool stopStreaming() = 0;
    // The current video standard code 0..7 (0 = unknown or the query failed). Any thread.
    virtual uint32_t videoStandard() = 0;
    // A text for the last failure, for messages; may be empty.
    virtual std::string lastError() { return {}; }
    // Who delivers: the card (its name and where it sits) and the sound device beside it, as
    // messages name them.
    virtual std::string cardName() { return {}; }
    virtual std::string soundSource() { return {}; }
    // What names this very card in its description whatever node it comes back as (a V4L2
    // card's bus); empty when the description alone does.
    virtual std::string identity() { return {}; }

    virtual bool setPreview(bool on, PreviewSink* sink) { return false; }
    virtual bool formatOptions(std::vector<FormatOption>& out) { return false; }
    virtual bool sourceOptions(SourceOptions& out) { return false; }
    virtual bool applySource(int input, uint32_t standard) { return false; }
};

struct CaptureBackend;

// One device a backend offers.
struct DeviceEntry {
    std::string description;  // what capGetDriverDescription reports
    std::string version;
    const CaptureBackend* backend = nullptr;
    std::string locator;  // backend's own address of the device (a path, a name)
};

struct CaptureBackend {
    const char* name;
    // Appends the devices the backend offers now.
    void (*enumerate)(const CaptureConfig& config, std::vector<DeviceEntry>& out);
    // Opens one of them; null on failure, with the reason in *error.
    std::unique_ptr<CaptureDevice> (*open)(const CaptureConfig& config, const DeviceEntry& entry,
                                           std::string* error);
};

// The backends, in the order their devices get driver indexes (see capture_backends.cpp).
std::span<const CaptureBackend* const> captureBackends();

constexpr uint32_t kMaxDrivers = 10;

// Driver indexes 0..9 over the devices of all backends, in table order.
std::vector<DeviceEntry> listCaptureDrivers(const CaptureConfig& config);

}  // namespace lx
