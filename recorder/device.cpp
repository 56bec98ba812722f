// Capture device control: the capture window inside the host's preview area, the driver
// connection, the live picture, the video format, the streaming parameters, the frame rate and
// the audio format.
#include <cstring>

#include "capture/standard.h"
#include "recorder/recorder.h"

namespace lx {

// Returns 0 both for a new window and when one already exists; in the second case the given size
// is ignored. Otherwise -1 means recording, -2 not attached, -3 a zero size and -4 no window.
// Width and height become the bounds in which SetVideoFormat fits and centres the live picture.
int32_t COARecorder::CreateCaptureWindow(int32_t width, int32_t height) {
    if (m_recording)
        return -1;
    if (m_captureWnd)
        return 0;
    if (!m_attached)
        return -2;
    m_previewMaxWidth = width;
    m_previewMaxHeight = height;
    if (width == 0 || height == 0)
        return -3;
    m_captureWnd = std::make_unique<CaptureWindow>(m_config);
    if (!m_captureWnd) {
        Post(EVT_CAPTURE_WINDOW_FAILED);
        return -4;
    }
    // WaveStreamCallback casts this pointer back to COARecorder, so it has to be in place before
    // SetWaveStreamCallback hooks up the sound.
    m_captureWnd->setUserData(this);
    m_captureWnd->setPreviewSink(m_previewSink);
    m_captureWnd->setDialogHost(m_dialogHost);
    Post(EVT_CAPTURE_WINDOW_CREATED);
    return 0;
}

// Takes the lowest index whose name contains m_driverMatch, compared case by case. An empty
// m_driverMatch is found in any name, so the first driver with a description wins. *index is
// written only on success.
bool COARecorder::FindCaptureDriver(uint16_t* index) {
    for (uint32_t i = 0; i < kMaxDrivers; ++i) {
        std::string name, version;
        // An index without a description is skipped and does not end the search, so gaps in the
        // numbering are allowed.
        if (!captureDriverDescription(m_config, i, &name, &version))
            continue;
        if (name.find(m_driverMatch) != std::string::npos) {
            *index = uint16_t(i);
            return true;
        }
    }
    return false;
}

// Apart from the refusal while recording, each failure leaves its text in m_connectError and posts
// EVT_CONNECT_FAILED. Both "no match" and "connection refused" return -2; only the text tells them
// apart.
int32_t COARecorder::ConnectDriver() {
    if (m_recording)
        return -1;
    if (!m_captureWnd) {
        m_connectError = "no capture window";
        Post(EVT_CONNECT_FAILED);
        return -3;
    }
    uint16_t index = 0;
    if (!FindCaptureDriver(&index)) {
        m_connectError = "no capture driver whose description contains \"" + m_driverMatch + "\"";
        Post(EVT_CONNECT_FAILED);
        return -2;
    }
    if (!m_captureWnd->driverConnect(index)) {
        m_connectError = m_captureWnd->lastError();
        Post(EVT_CONNECT_FAILED);
        return -2;
    }
    m_connectError.clear();
    m_connected = true;
    return 0;
}

int32_t COARecorder::EnablePreview() {
    if (m_recording)
        return -1;
    if (!m_captureWnd)
        return -2;
    // Zeroed first: if the query fills nothing in, fHasOverlay reads as 0 and the plain preview is
    // used.
    CAPDRIVERCAPS caps{};
    m_captureWnd->driverGetCaps(&caps, sizeof caps);
    int ok = caps.fHasOverlay ? m_captureWnd->setOverlay(true) : m_captureWnd->setPreview(true);
    if (!ok)
        return E_FAIL;
    m_previewOn = true;
    return 0;
}

// Asks the status which mode is running, not the caps which mode is possible, and switches off
// that one. Unlike EnablePreview it is also allowed while recording.
int32_t COARecorder::DisablePreview() {
    if (!m_captureWnd)
        return 0;
    CAPSTATUS status{};
    m_captureWnd->getStatus(&status, sizeof status);
    if (status.fOverlayWindow) {
        if (!m_captureWnd->setOverlay(false))
            return E_FAIL;
        m_previewOn = false;
        return 0;
    }
    if (m_captureWnd->setPreview(false))
        m_previewOn = false;
    return 0;
}

// Without a window the caller still gets 0, with a block that is all zero except biSize, so the
// return value does not tell whether a format was read.
int32_t COARecorder::GetVideoFormat(FormatBlock* format) {
    std::memset(format, 0, sizeof *format);
    format->header.biSize = 40;
    if (m_captureWnd)
        m_captureWnd->getVideoFormat(format, sizeof *format);
    return 0;
}

// 0 does not prove that the format was taken: it is also returned without a window and when the
// driver refuses. m_videoFormat and the picture's place change only after the driver has accepted.
int32_t COARecorder::SetVideoFormat(const FormatBlock& format) {
    if (m_recording)
        return E_FAIL;
    if (!m_captureWnd)
        return 0;
    if (!m_captureWnd->setVideoFormat(&format, sizeof format))
        return 0;
    // As unsigned values, a negative height (a top-down picture) becomes huge and is cut to the
    // preview's maximum below.
    uint32_t cx = uint32_t(format.header.biWidth), cy = uint32_t(format.header.biHeight);
    if (cx > uint32_t(m_previewMaxWidth))
        cx = uint32_t(m_previewMaxWidth);
    if (cy > uint32_t(m_previewMaxHeight))
        cy = uint32_t(m_previewMaxHeight);
    // Centres the picture: 640x480 in a 720x576 area lands at x 40, y 48. A picture as large as
    // the area or larger has been cut to it and lands at 0, 0.
    int x = (m_previewMaxWidth - int(cx)) / 2, y = (m_previewMaxHeight - int(cy)) / 2;
    if (m_mainWnd) {
        m_mainWnd->placePreview(x, y, int(cx), int(cy));
        m_mainWnd->repositionStamp();
    }
    m_videoFormat = format;
    return 0;
}

int32_t COARecorder::ShowVideoFormatDialog() {
    if (m_recording || !m_captureWnd)
        return E_FAIL;
    CAPDRIVERCAPS caps{};
    if (!m_captureWnd->driverGetCaps(&caps, sizeof caps))
        return E_FAIL;
    // A driver without this dialog is no error: nothing is shown and the format stays.
    if (!caps.fHasDlgVideoFormat)
        return 0;
    if (!m_captureWnd->dlgVideoFormat())
        return E_FAIL;
    CAPSTATUS status{};
    if (!m_captureWnd->getStatus(&status, sizeof status))
        return E_FAIL;
    FormatBlock block;
    GetVideoFormat(&block);
    block.header.biWidth = int32_t(status.uiImageWidth);
    block.header.biHeight = int32_t(status.uiImageHeight);
    // The image size has to follow the new dimensions: 720x576 at 16 bits gives 720 * 576 * 2 =
    // 829440 bytes.
    block.header.biSizeImage =
        status.uiImageWidth * status.uiImageHeight * (block.header.biBitCount / 8);
    SetVideoFormat(block);
    m_videoFormat = block;
    return 0;
}

int32_t COARecorder::ShowVideoSourceDialog() {
    if (m_recording || !m_captureWnd)
        return E_FAIL;
    CAPDRIVERCAPS caps{};
    if (!m_captureWnd->driverGetCaps(&caps, sizeof caps))
        return E_FAIL;
    if (!caps.fHasDlgVideoSource)
        return 0;
    return m_captureWnd->dlgVideoSource() ? 0 : E_FAIL;
}

// Reads the current parameters and changes only some, so the frame rate and audio buffer size set
// elsewhere survive. Unlike its neighbours it hands back the window's own result: nonzero is
// success, 0 is failure or no window.
int32_t COARecorder::SetupSequence() {
    if (!m_captureWnd)
        return 0;
    CAPTUREPARMS p{};
    if (!m_captureWnd->getSequenceSetup(&p, sizeof p))
        return 0;
    p.fYield = 1;
    p.wPercentDropForError = 0;
    p.wNumVideoRequested = kStreamVideoBuffers;
    p.wNumAudioRequested = kStreamAudioBuffers;
    // With no abort key and no abort buttons, a key press or click cannot end the capture.
    p.vKeyAbort = 0;
    p.fAbortLeftMouse = 0;
    p.fAbortRightMouse = 0;
    // Neither stream is master of the other; OnAudioBuffer keeps the sound in step with the frames
    // instead.
    p.AVStreamMaster = AVSTREAMMASTER_NONE;
    return m_captureWnd->setSequenceSetup(&p, sizeof p);
}

int32_t COARecorder::SetFrameRate(float framesPerSecond) {
    // Called by StartRecording before m_recording is set.
    if (!m_captureWnd || framesPerSecond <= 0)
        return -1;
    CAPTUREPARMS p{};
    if (!m_captureWnd->getSequenceSetup(&p, sizeof p))
        return -1;
    // The fraction is cut off: 25 gives 40000, and both 29.97 and 30000/1001 give 33366, the value
    // tested below. OnAudioBuffer then counts with the exact 1001/30000 s per frame: at 48000 Hz
    // 1601.6 samples, where 33366 microseconds would give 1601.568 and drift.
    uint32_t us = uint32_t(1'000'000.0 / double(framesPerSecond));
    m_usPerFrame = us;
    p.dwRequestMicroSecPerFrame = us;
    m_ntscRate = us == 33366;
    if (!m_captureWnd->setSequenceSetup(&p, sizeof p))
        return -2;
    m_framesPerSecond = framesPerSecond;
    m_msPerFrame = 1000.0f / framesPerSecond;
    return 0;
}

// The buffer size depends on m_framesPerSecond, so the frame rate has to be set first.
int32_t COARecorder::SetAudioFormat(const WAVEFORMATEX& format) {
    if (m_recording)
        return -1;
    if (!m_captureWnd || !m_captureWnd->setAudioFormat(&format, sizeof format))
        return E_FAIL;
    // One frame time of sound, rounded up to whole sample frames: 192000 bytes/s at 29.97 gives
    // 6406, and with 4-byte alignment 6408.
    uint32_t b = uint32_t(double(format.nAvgBytesPerSec) / double(m_framesPerSecond));
    uint32_t align = format.nBlockAlign;
    if (align > 1 && b % align)
        b += align - b % align;
    SetAudioBufferSize(b);
    m_audioFormat = format;
    return 0;
}

int32_t COARecorder::SetAudioBufferSize(uint32_t bytes) {
    if (!m_captureWnd)
        return E_FAIL;
    CAPTUREPARMS p{};
    if (!m_captureWnd->getSequenceSetup(&p, sizeof p))
        return E_FAIL;
    p.dwAudioBufferSize = bytes;
    int ok = m_captureWnd->setSequenceSetup(&p, sizeof p);
    m_audioBufferSize = bytes;
    return ok ? 0 : E_FAIL;
}

uint32_t COARecorder::QueryVideoStandard() {
    // The lx:: is needed: unqualified, the name would find this member, which takes no argument.
    return lx::QueryVideoStandard(m_captureWnd.get());
}

}  // namespace lx
