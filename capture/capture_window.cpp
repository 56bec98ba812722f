// CaptureWindow: the capture messages, answered through the connected backend's CaptureDevice.
#include "capture/capture_window.h"

#include <cstring>

namespace lx {

// Lists the devices afresh on each call. Either output may be null; with an index past the end
// both are left untouched.
bool captureDriverDescription(const CaptureConfig& config, uint32_t index, std::string* name,
                              std::string* version) {
    auto drivers = listCaptureDrivers(config);
    if (index >= drivers.size())
        return false;
    if (name)
        *name = drivers[index].description;
    if (version)
        *version = drivers[index].version;
    return true;
}

namespace {

// In force until setSequenceSetup replaces the whole block. 66667 microseconds a frame is about 15
// frames/s, and key 0x1B is Escape.
CAPTUREPARMS defaultParms() {
    CAPTUREPARMS p{};
    p.dwRequestMicroSecPerFrame = 66667;
    p.wPercentDropForError = 10;
    p.dwIndexSize = 34952;
    p.wChunkGranularity = 0;
    p.wNumVideoRequested = kStreamVideoBuffers;
    p.fCaptureAudio = 1;
    p.wNumAudioRequested = kStreamAudioBuffers;
    p.vKeyAbort = 0x1B;
    p.fAbortLeftMouse = 1;
    p.fAbortRightMouse = 1;
    p.wTimeLimit = 30;
    p.AVStreamMaster = AVSTREAMMASTER_AUDIO;
    return p;
}

}  // namespace

CaptureWindow::CaptureWindow(const CaptureConfig& config)
    : config_(config), parms_(defaultParms()) {}

// Stops a running capture before the members go, since the device calls back into this object.
CaptureWindow::~CaptureWindow() {
    driverDisconnect();
}

// The sink is remembered for the next setPreview(true); if the preview is already on, the device
// gets the new sink at once.
void CaptureWindow::setPreviewSink(PreviewSink* sink) {
    std::lock_guard<std::mutex> g(stateMutex_);
    previewSink_ = sink;
    if (device_ && previewOn_)
        device_->setPreview(true, previewSink_);
}

// Deliveries hold callbackMutex_ while the callback runs, so this waits for one in progress on
// another thread; after it returns, the old callback is not called again. The mutex is recursive
// so that a callback may call the setters itself. The same holds for the two setters below.
int CaptureWindow::setCallbackVideoStream(VideoStreamCallback callback) {
    std::lock_guard<std::recursive_mutex> g(callbackMutex_);
    videoCallback_ = callback;
    return 1;
}

int CaptureWindow::setCallbackWaveStream(WaveStreamCallback callback) {
    std::lock_guard<std::recursive_mutex> g(callbackMutex_);
    waveCallback_ = callback;
    return 1;
}

int CaptureWindow::setCallbackStatus(StatusCallback callback) {
    std::lock_guard<std::recursive_mutex> g(callbackMutex_);
    statusCallback_ = callback;
    return 1;
}

// An index past the end leaves the present connection as it was and only sets lastError_.
// Otherwise the old device goes before the new one is opened, so reconnecting to the same index
// never holds it twice; if that open fails, no device is connected.
int CaptureWindow::driverConnect(uint32_t index) {
    auto drivers = listCaptureDrivers(config_);
    std::lock_guard<std::mutex> g(stateMutex_);
    if (index >= drivers.size()) {
        lastError_ = "no capture driver at index " + std::to_string(index);
        return 0;
    }
    if (device_) {
        if (streaming_)
            device_->stopStreaming();
        device_.reset();
    }
    std::string error;
    const DeviceEntry& entry = drivers[index];
    device_ = entry.backend->open(config_, entry, &error);
    if (!device_) {
        lastError_ = entry.description + ": " + (error.empty() ? "cannot be opened" : error);
        return 0;
    }
    lastError_.clear();
    streaming_ = false;
    previewOn_ = false;
    return 1;
}

// The device is moved out under the lock but stopped after it is released, so a last callback that
// asks for the standard gets 0 instead of blocking the stop. The device is destroyed on return. A
// second call finds nothing and returns 0.
int CaptureWindow::driverDisconnect() {
    std::unique_ptr<CaptureDevice> device;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        device = std::move(device_);
        streaming_ = false;
        previewOn_ = false;
    }
    if (!device)
        return 0;
    device->stopStreaming();
    device->setPreview(false, nullptr);
    return 1;
}

int CaptureWindow::driverGetCaps(CAPDRIVERCAPS* caps, uint32_t size) {
    std::lock_guard<std::mutex> g(stateMutex_);
    if (!device_ || !caps || size < sizeof(CAPDRIVERCAPS))
        return 0;
    // Cleared first, so fields the backend does not fill read as 0.
    std::memset(caps, 0, sizeof *caps);
    device_->getCaps(*caps);
    caps->fCaptureInitialized = 1;
    return 1;
}

// Refused while streaming. audioFormat_ changes only once the device has accepted the format.
int CaptureWindow::setAudioFormat(const WAVEFORMATEX* format, uint32_t size) {
    std::lock_guard<std::mutex> g(stateMutex_);
    if (!device_ || !format || size < sizeof(WAVEFORMATEX) || streaming_)
        return 0;
    if (!device_->setAudioFormat(*format))
        return 0;
    audioFormat_ = *format;
    return 1;
}

// The lock is released before the dialog opens: stateMutex_ is not recursive, and the dialog's
// work may call back into this window. The host gets a plain reference, so the driver must stay
// connected until the dialog returns. dlgVideoSource works the same way.
int CaptureWindow::dlgVideoFormat() {
    CaptureDevice* device;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        if (!device_ || !dialogHost_ || streaming_)
            return 0;
        device = device_.get();
    }
    return dialogHost_->videoFormatDialog(*device) ? 1 : 0;
}

int CaptureWindow::dlgVideoSource() {
    CaptureDevice* device;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        if (!device_ || !dialogHost_ || streaming_)
            return 0;
        device = device_.get();
    }
    return dialogHost_->videoSourceDialog(*device) ? 1 : 0;
}

int CaptureWindow::getVideoFormat(FormatBlock* format, uint32_t size) {
    std::lock_guard<std::mutex> g(stateMutex_);
    if (!device_ || !format || size < sizeof(FormatBlock))
        return 0;
    return device_->getFormat(*format) ? 1 : 0;
}

int CaptureWindow::setVideoFormat(const FormatBlock* format, uint32_t size) {
    std::lock_guard<std::mutex> g(stateMutex_);
    if (!device_ || !format || size < sizeof(FormatBlock) || streaming_)
        return 0;
    return device_->setFormat(*format) ? 1 : 0;
}

int CaptureWindow::setPreview(bool on) {
    std::lock_guard<std::mutex> g(stateMutex_);
    if (!device_)
        return 0;
    // Switching off passes a null sink. previewOn_ follows only when the device agrees, because
    // setPreviewSink relies on it.
    if (!device_->setPreview(on, on ? previewSink_ : nullptr))
        return 0;
    previewOn_ = on;
    return 1;
}

int CaptureWindow::setOverlay(bool on) {
    std::lock_guard<std::mutex> g(stateMutex_);
    if (!device_)
        return 0;
    CAPDRIVERCAPS caps{};
    device_->getCaps(caps);
    return caps.fHasOverlay ? 1 : 0;  // no backend here has a hardware overlay
}

int CaptureWindow::getStatus(CAPSTATUS* status, uint32_t size) {
    std::lock_guard<std::mutex> g(stateMutex_);
    if (!device_ || !status || size < sizeof(CAPSTATUS))
        return 0;
    std::memset(status, 0, sizeof *status);
    FormatBlock f{};
    // 40 is the size of a BITMAPINFOHEADER. If the device cannot give its format, width and height
    // stay 0.
    f.header.biSize = 40;
    if (device_->getFormat(f)) {
        status->uiImageWidth = static_cast<uint32_t>(f.header.biWidth);
        status->uiImageHeight = static_cast<uint32_t>(f.header.biHeight);
    }
    status->fLiveWindow = previewOn_;
    status->fOverlayWindow = 0;
    status->fCapturingNow = streaming_;
    status->fAudioHardware = 1;
    return 1;
}

// Starts the device with the settings kept in parms_ and with this window as the receiver: frames,
// sound and status then arrive through videoFrame, audioBuffer and status. Returns 0 without a
// device, when already streaming, or when the start fails; streaming_ is set only after success.
int CaptureWindow::sequenceNoFile() {
    std::lock_guard<std::mutex> g(stateMutex_);
    if (!device_ || streaming_)
        return 0;
    StreamSettings s;
    s.usPerFrame = parms_.dwRequestMicroSecPerFrame;
    s.captureAudio = parms_.fCaptureAudio != 0;
    s.audioBufferBytes = parms_.dwAudioBufferSize;
    s.videoBuffers = parms_.wNumVideoRequested;
    s.audioBuffers = parms_.wNumAudioRequested;
    if (!device_->startStreaming(s, this))
        return 0;
    streaming_ = true;
    return 1;
}

// Replaces every field, so to change one value, fetch the block with getSequenceSetup, alter it
// and pass it back. Refused while streaming, as the values are read only when a capture starts.
int CaptureWindow::setSequenceSetup(const CAPTUREPARMS* parms, uint32_t size) {
    std::lock_guard<std::mutex> g(stateMutex_);
    if (!device_ || !parms || size < sizeof(CAPTUREPARMS) || streaming_)
        return 0;
    parms_ = *parms;
    return 1;
}

int CaptureWindow::getSequenceSetup(CAPTUREPARMS* parms, uint32_t size) {
    std::lock_guard<std::mutex> g(stateMutex_);
    if (!device_ || !parms || size < sizeof(CAPTUREPARMS))
        return 0;
    *parms = parms_;
    return 1;
}

int CaptureWindow::abort() {
    CaptureDevice* device;
    {
        std::lock_guard<std::mutex> g(stateMutex_);
        if (!device_ || !streaming_)
            return 0;
        device = device_.get();
    }
    // Not under stateMutex_: the capture thread's last callbacks may still ask for the
    // standard while we join it.
    bool wasRunning = device->stopStreaming();
    std::lock_guard<std::mutex> g(stateMutex_);
    // Cleared only after the stop has returned, so format and setup changes stay refused until
    // then. The device stays connected and can be started again.
    streaming_ = false;
    return wasRunning ? 1 : 0;
}

// Takes stateMutex_, so a caller on the capture thread waits while another call holds it. Returns
// 0 with no device.
uint32_t CaptureWindow::queryVideoStandard() {
    std::lock_guard<std::mutex> g(stateMutex_);
    return device_ ? device_->videoStandard() : 0;
}

std::string CaptureWindow::lastError() const {
    std::lock_guard<std::mutex> g(stateMutex_);
    return lastError_;
}

// Called by the device. It takes callbackMutex_ but not stateMutex_, so the callback may query
// this window. One mutex serves video, sound and status, so callbacks from different threads never
// overlap, and a slow one delays the others. Without a callback the frame is dropped.
void CaptureWindow::videoFrame(VIDEOHDR& frame) {
    std::lock_guard<std::recursive_mutex> g(callbackMutex_);
    if (videoCallback_)
        videoCallback_(this, &frame);
}

void CaptureWindow::audioBuffer(WAVEHDR& buffer) {
    std::lock_guard<std::recursive_mutex> g(callbackMutex_);
    if (waveCallback_)
        waveCallback_(this, &buffer);
}

void CaptureWindow::status(int id, const char* text) {
    std::lock_guard<std::recursive_mutex> g(callbackMutex_);
    if (statusCallback_)
        statusCallback_(this, id, text);
}

}  // namespace lx
