// The recording commands of the main window and its handling of the recorder's reports.
#include "platform/com.h"
#include "recorder/recorder.h"
#include "ui/main_window.h"
#include "ui/skin_layout.h"
#include "ui/skinned_controls.h"
#include "ui/status_panel.h"

namespace lx::ui {

QString StartFailureMessage(int32_t result) {
    switch (result) {
        case -1:
            return QStringLiteral("ERROR - Can't Set Setup");
        case -2:
            return QStringLiteral("ERROR - Can't Enable Video Stream");
        case -3:
            return QStringLiteral("ERROR - Can't Enable Audio Stream");
        case -4:
            return QStringLiteral("ERROR - Can't Enable Status Stream");
        case -5:
            return QStringLiteral("ERROR - Windows Media can't write");
        case kStartStreamingRefused:
            return QStringLiteral("ERROR - Can't Start Capture");
        case E_NOTIMPL:
            return QStringLiteral(
                "Only PAL-BDGHI and NTSC-M are supported - Click Video Source and change "
                "Video Standard");
        case E_FAIL:
            return QStringLiteral("FATAL ERROR - Can't connect to driver");
        case E_INVALIDARG:
            return QStringLiteral(
                "Only 4:2:2 packed (YUY2) input format supported - Click Video Format and "
                "change Color format");
        default:
            return {};
    }
}

void CFramewardenDlg::setIdleButtons() {
    buttons_[kIdStop]->setEnabled(false);
    for (int id : {kIdStart, kIdVideoFormat, kIdVideoSource, kIdSettings}) {
        buttons_[id]->setEnabled(true);
    }
}

void CFramewardenDlg::setRecordingButtons() {
    buttons_[kIdStop]->setEnabled(true);
    for (int id : {kIdStart, kIdVideoFormat, kIdVideoSource, kIdSettings}) {
        buttons_[id]->setEnabled(false);
    }
}

void CFramewardenDlg::onCommand(int id) {
    switch (id) {
        case kIdStart:
            onStart();
            break;
        case kIdStop:
            onStop();
            break;
        case kIdVideoFormat:
            onVideoFormat();
            break;
        case kIdVideoSource:
            onVideoSource();
            break;
        case kIdSettings:
            onSettings();
            break;
        case kIdMinimise:
            showMinimized();
            break;
        case kIdClose:
            accept();
            break;
        default:
            break;
    }
}

void CFramewardenDlg::onStart() {
    COARecorder* r = recorder();
    if (!r)
        return;
    status_->setFileNumber(1);
    r->m_videoCodecName = "Windows Media Video 9";
    r->m_minutesPerFile = int32_t(recording_.minutesPerFile);
    r->m_keyFrameInterval = recording_.keyFrameInterval;
    int32_t result = host_->startRecording();
    if (result < 0) {
        QString message = StartFailureMessage(result);
        if (!message.isEmpty())
            hooks_.message(message);
        return;
    }
    status_->markRecordingStart();
    setRecordingButtons();
    // The status line names the codec the files really carry (it may differ from the one
    // asked for when the platform lacks it).
    status_->setStatusLine(QString::fromStdString(r->videoCodecInUse()));
    status_->startTimer();
}

void CFramewardenDlg::onStop() {
    COARecorder* r = recorder();
    if (!r)
        return;
    int32_t result = r->StopRecording();
    status_->stopTimer();
    if (result >= 0)
        setIdleButtons();
}

void CFramewardenDlg::refreshFormatAndStandard(bool dialogOk) {
    COARecorder* r = recorder();
    if (dialogOk) {
        FormatBlock format;
        host_->getVideoFormat(&format);
        status_->showResolution(format.header.biWidth, format.header.biHeight);
    }
    status_->showVideoSystem(r->QueryVideoStandard());
}

void CFramewardenDlg::onVideoFormat() {
    if (COARecorder* r = recorder())
        refreshFormatAndStandard(r->ShowVideoFormatDialog() >= 0);
}

void CFramewardenDlg::onVideoSource() {
    if (COARecorder* r = recorder())
        refreshFormatAndStandard(r->ShowVideoSourceDialog() >= 0);
}

void CFramewardenDlg::onSettings() {
    // The stored settings replace the copy every time, whatever the dialog does after.
    settings_ = LoadStoredSettings();
    settings_.recording = recording_;
}

void CFramewardenDlg::onRecorderReport(int code) {
    auto stopType = [this] {
        status_->stopTimer();
        setIdleButtons();
    };
    switch (code) {
        case EVT_LOW_DISK:
            stopType();
            status_->setStatusLine(QStringLiteral("Low disk space!"));
            break;
        case EVT_NEW_FILE:
            status_->setFileNumber(status_->fileNumber() + 1);
            break;
        case EVT_RECORDING_STOPPED:
            stopType();
            status_->setStatusLine(QStringLiteral("Stopped"));
            break;
        case EVT_CONNECT_FAILED:
        case EVT_NOT_CONNECTED:
        case EVT_CAPTURE_WINDOW_FAILED:
        case EVT_RECORDING_ABORTED:
            stopType();
            break;
        case EVT_DATETIME_DOES_NOT_FIT:
            status_->setStatusLine(QStringLiteral("Can't render date/time"));
            break;
        default:
            break;  // 3, 5 and codes the recorder does not send
    }
    Q_EMIT reportHandled(code);
}

}  // namespace lx::ui
