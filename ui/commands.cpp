// The recording commands of the main window and its handling of the recorder's reports.
#include "capture/driver.h"
#include "host/start_result.h"
#include "recorder/recorder.h"
#include "ui/main_window.h"
#include "ui/preview.h"
#include "host/recorder_settings.h"
#include "ui/skin_layout.h"
#include "ui/skinned_controls.h"
#include "ui/status_panel.h"

namespace lx::ui {

QString StartFailureMessage(int32_t result) {
    return QString::fromStdString(StartFailureWindowText(StartResultOf(result)));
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
    // No recording starts on a folder being repaired; what the repair did is said first.
    finishHousekeeping(host_->waitForRepair());
    // Settings that name an archive record only into it, as the headless command does.
    if (archiveMissing()) {
        status_->setStatusLine(QStringLiteral("Not recording: the archive did not start"),
                               StatusKind::kError);
        return;
    }
    ApplySettings(*r, applied_);
    int32_t result = host_->startRecording();
    if (result < 0) {
        // What failed, with the path and the system's reason, when the recorder knows more.
        const std::string message = StartFailureWindowMessage(result, r->failureReason());
        if (!message.empty())
            hooks_.message(QString::fromStdString(message));
        return;
    }
    status_->markRecordingStart();
    setRecordingButtons();
    // The status line names the codec the files really carry (it may differ from the one
    // asked for when this build has no encoder for it), and warns when the kernel does not
    // count the clock that stamps and names the files as synchronised.
    // Neither is an error: both show in the colour of the other values.
    QString line = QString::fromStdString(r->videoCodecInUse());
    // A picture above WMV 9's Main level records as WMV 8: the line says why, as the headless
    // recorder does.
    if (const std::string refusal = r->videoCodecRefusal(); !refusal.empty())
        line = QString::fromStdString(refusal);
    if (!SystemClockSynchronised())
        line += QStringLiteral("  Clock not synchronised");
    // Evidence at risk is said in the colour of an error: the recording goes on without it.
    const std::string risk = r->evidence().atRisk();
    if (!risk.empty())
        line += QStringLiteral("  EVIDENCE AT RISK: ") + QString::fromStdString(risk);
    status_->setStatusLine(line, risk.empty() ? StatusKind::kNormal : StatusKind::kError);
    status_->showCurrentFile();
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
    // A new format or standard is drawn whole from its first frame, the stamp in its corner.
    captureView_->resetPicture();
    previewArea_->update();
    stamp_->reposition();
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

    // The dialog offers the copy with the window's recording settings.
    Settings shown = settings_;
    shown.recording = applied_.recording;
    CSettingsDlg dialog(this, hooks_.settingsDialog);
    dialog.fill(shown);
    for (const DeviceEntry& d : listCaptureDrivers(options_.capture))
        dialog.m_drivers << QString::fromStdString(d.description);
    dialog.m_driver = QString::fromStdString(driverMatch());
    if (hooks_.runSettings(dialog) != kDialogOk)
        return;

    // The driver chosen is the one the next start connects to (this one stays connected).
    dialog.takeInto(&shown);
    static_cast<Settings&>(settings_) = shown;
    // A new archive or folder archives from the next start of archiving (after the folder's
    // repair; after the recording when one runs).
    const ArchiveConfig& was = applied_.archive;
    const ArchiveConfig& now = shown.archive;
    archiveStale_ = archiveStale_ || shown.folder != applied_.folder || now.url != was.url ||
                    now.endpoint != was.endpoint || now.credentials != was.credentials ||
                    now.retainDays != was.retainDays || now.mode != was.mode ||
                    now.requireLock != was.requireLock ||
                    now.maxBytesPerSecond != was.maxBytesPerSecond;
    applied_ = shown;

    if (COARecorder* r = recorder()) {
        // The folder changes only once its repair is over.
        finishHousekeeping(host_->waitForRepair());
        ApplySettings(*r, applied_);
        host_->useFolder(settings_.folder);
        status_->showFolder(QString::fromStdString(r->folder()));
        beginHousekeeping();
    }
    // The stamp over the live picture moves to the new corner at once.
    stamp_->setCorner(applied_.recording.dateTimeCorner);
    stamp_->reposition();

    // A store that cannot be written is not reported: the window and the recorder already
    // hold the new values.
    SaveStoredSettings(settings_);

    status_->showBitrate(settings_.videoBitrate);
    status_->showAudioFormat(QString::fromStdString(settings_.audioFormat));
    status_->showFreeDisk();
}

void CFramewardenDlg::onRecorderReport(int code) {
    auto stopType = [this] {
        status_->stopTimer();
        setIdleButtons();
        startArchiving();  // settings changed while recording take effect now
    };
    switch (code) {
        case EVT_LOW_DISK:
            stopType();
            status_->setStatusLine(QStringLiteral("Low disk space!"), StatusKind::kError);
            break;
        case EVT_NEW_FILE:
            status_->showCurrentFile();  // its name and number
            break;
        case EVT_RECORDING_STOPPED:
            stopType();
            status_->setStatusLine(QStringLiteral("Stopped"));
            break;
        case EVT_RECORDING_ABORTED:
            stopType();
            if (COARecorder* r = recorder()) {
                const std::string reason = r->failureReason();
                if (!reason.empty())
                    status_->setStatusLine(QString::fromStdString(reason), StatusKind::kError);
            }
            break;
        case EVT_CONNECT_FAILED:
        case EVT_NOT_CONNECTED:
        case EVT_CAPTURE_WINDOW_FAILED:
            stopType();
            break;
        case EVT_DATETIME_DOES_NOT_FIT:
            status_->setStatusLine(QStringLiteral("Can't render date/time"), StatusKind::kError);
            break;
        case EVT_SOUND_LOST:
        case EVT_SOUND_BACK:
        case EVT_SIGNAL_LOST:
        case EVT_SIGNAL_BACK:
            // The recording goes on; the status line says what is missing now, in red, until
            // nothing is.
            if (COARecorder* r = recorder()) {
                const std::string alerts = r->alerts();
                status_->setStatusLine(
                    QString::fromStdString(alerts.empty() ? r->videoCodecInUse() : alerts),
                    alerts.empty() ? StatusKind::kNormal : StatusKind::kError);
            }
            break;
        default:
            break;  // 3, 5 and codes the recorder does not send
    }
    Q_EMIT reportHandled(code);
}

}  // namespace lx::ui
