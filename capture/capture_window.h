// The capture window: one object per capture window, whose methods are the capture messages.
// Each returns nonzero when the driver accepted the message, 0 otherwise.
// It owns the connected CaptureDevice and forwards the device's deliveries to the three
// installed callbacks. Once a set*Callback call that removes a callback has returned, that
// callback is not running and is not called again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "capture/driver.h"

namespace lx {

class CaptureWindow;

using VideoStreamCallback = int (*)(CaptureWindow* window, VIDEOHDR* frame);
using WaveStreamCallback = int (*)(CaptureWindow* window, WAVEHDR* buffer);
using StatusCallback = int (*)(CaptureWindow* window, int id, const char* text);

// Shows the driver's own dialogs; supplied by the UI. Without one the dialog messages fail.
struct CaptureDialogHost {
    virtual bool videoFormatDialog(CaptureDevice& device) = 0;
    virtual bool videoSourceDialog(CaptureDevice& device) = 0;

protected:
    ~CaptureDialogHost() = default;
};

// capGetDriverDescription: true when index names a driver.
bool captureDriverDescription(const CaptureConfig& config, uint32_t index, std::string* name,
                              std::string* version);

class CaptureWindow final : private CaptureSink {
public:
    explicit CaptureWindow(const CaptureConfig& config);
    ~CaptureWindow();
    CaptureWindow(const CaptureWindow&) = delete;
    CaptureWindow& operator=(const CaptureWindow&) = delete;

    // The owner's link, found by the callbacks (a window property on other systems).
    void setUserData(void* data) { userData_ = data; }
    void* userData() const { return userData_; }
    void setDialogHost(CaptureDialogHost* host) { dialogHost_ = host; }
    // Where live-picture frames go while the preview is on. May be null.
    void setPreviewSink(PreviewSink* sink);

    int setCallbackVideoStream(VideoStreamCallback callback);  // WM_CAP_SET_CALLBACK_VIDEOSTREAM
    int setCallbackWaveStream(WaveStreamCallback callback);    // WM_CAP_SET_CALLBACK_WAVESTREAM
    int setCallbackStatus(StatusCallback callback);            // WM_CAP_SET_CALLBACK_STATUSW
    int driverConnect(uint32_t index);                         // WM_CAP_DRIVER_CONNECT
    int driverDisconnect();                                    // WM_CAP_DRIVER_DISCONNECT
    int driverGetCaps(CAPDRIVERCAPS* caps, uint32_t size);     // WM_CAP_DRIVER_GET_CAPS
    int setAudioFormat(const WAVEFORMATEX* format, uint32_t size);   // WM_CAP_SET_AUDIOFORMAT
    int dlgVideoFormat();                                            // WM_CAP_DLG_VIDEOFORMAT
    int dlgVideoSource();                                            // WM_CAP_DLG_VIDEOSOURCE
    int getVideoFormat(FormatBlock* format, uint32_t size);          // WM_CAP_GET_VIDEOFORMAT
    int setVideoFormat(const FormatBlock* format, uint32_t size);    // WM_CAP_SET_VIDEOFORMAT
    int setPreview(bool on);                                         // WM_CAP_SET_PREVIEW
    int setOverlay(bool on);                                         // WM_CAP_SET_OVERLAY
    int getStatus(CAPSTATUS* status, uint32_t size);                 // WM_CAP_GET_STATUS
    int sequenceNoFile();                                            // WM_CAP_SEQUENCE_NOFILE
    int setSequenceSetup(const CAPTUREPARMS* parms, uint32_t size);  // WM_CAP_SET_SEQUENCE_SETUP
    int getSequenceSetup(CAPTUREPARMS* parms, uint32_t size);        // WM_CAP_GET_SEQUENCE_SETUP
    int abort();                                                     // WM_CAP_ABORT

    // The standard query, served by the connected device: code 0..7, 0 when not connected.
    // Any thread.
    uint32_t queryVideoStandard();
    // The connected device, for the UI's dialogs; null when not connected.
    CaptureDevice* device() { return device_.get(); }
    // Why the last connect failed (names the device and the reason).
    std::string lastError() const;

private:
    void videoFrame(VIDEOHDR& frame) override;
    void audioBuffer(WAVEHDR& buffer) override;
    void status(int id, const char* text) override;

    const CaptureConfig config_;
    void* userData_ = nullptr;
    CaptureDialogHost* dialogHost_ = nullptr;

    // Guarded by stateMutex_: the device and what was set on it.
    mutable std::mutex stateMutex_;
    std::unique_ptr<CaptureDevice> device_;
    CAPTUREPARMS parms_{};
    WAVEFORMATEX audioFormat_{};
    bool previewOn_ = false;
    bool streaming_ = false;
    PreviewSink* previewSink_ = nullptr;
    std::string lastError_;

    // Guarded by callbackMutex_: the installed callbacks. Held while one runs.
    std::recursive_mutex callbackMutex_;
    VideoStreamCallback videoCallback_ = nullptr;
    WaveStreamCallback waveCallback_ = nullptr;
    StatusCallback statusCallback_ = nullptr;
};

}  // namespace lx
