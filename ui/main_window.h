// CFramewardenDlg: the operator's window. A frameless 700 x 380 skinned dialog with the status
// panel, the seven buttons and the live picture; it owns the recorder through RecorderHost
// (host/recorder_host.h), runs the capture start-up when it opens and routes commands and the
// recorder's reports. The repair of unfinished recordings runs on the host's worker: the window
// takes events meanwhile, says what was repaired when it is done, and a Start or a new folder
// waits for it.
//
// Files: main_window.cpp (construction, start-up, painting, dragging, closing),
// commands.cpp (Start, Stop, the driver's dialogs, Settings, and the recorder's reports).
//
// The five recording settings come from the store at start-up and go back to it with the
// others after the settings dialog's OK; a store that cannot be written leaves the window and
// the recorder with the new values, silently.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPoint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/driver.h"
#include "host/recorder_host.h"
#include "platform/clock.h"
#include "recorder/events.h"
#include "settings/settings_dialog.h"
#include "settings/settings_store.h"

namespace lx {
class COARecorder;
struct FormatBlock;
}  // namespace lx

namespace lx::ui {

class CCustomButton;
class CCustomLabel;
class CWebLinkLabel;
class CaptureView;
class CPreviewTCWnd;
class CaptureDialogs;
class RetentionSchedule;
class StatusPanel;

// What the window shows the operator through, replaceable so tests never block.
struct UiHooks {
    // A message box with the text, an OK button and the program's name as caption.
    std::function<void(const QString& text)> message;
    // Bits per pixel of the display; the stamp needs 24 or more.
    std::function<int()> displayDepthBits;
    // Runs the filled settings dialog modally: kDialogOk or kDialogCancel.
    std::function<int(CSettingsDlg& dialog)> runSettings;
    // The settings dialog's message box and folder picker (empty: QMessageBox, QFileDialog).
    SettingsDialogHooks settingsDialog;
};
UiHooks DefaultUiHooks();

// How the window was started.
struct WindowOptions {
    // Part of the capture driver's description; empty: the one stored by Settings, else
    // kDefaultDriverMatch.
    std::string driverMatch;
    CaptureConfig capture;
    HousekeepingHooks housekeeping;  // tests: a repair that takes its time
};

class CFramewardenDlg : public QDialog, private RecorderHostWindow {
    Q_OBJECT
public:
    CFramewardenDlg(const Clock& clock, WindowOptions options, UiHooks hooks,
                    QWidget* parent = nullptr);
    ~CFramewardenDlg() override;

    // The start-up sequence. false: a failure was shown and the program should end.
    bool initialise();

    // The commands, as the buttons send them.
    void onCommand(int id);
    // A recorder report, on the UI thread (the recorder posts them; see post()).
    void onRecorderReport(int code);

    // ---- For the program's main and for tests ----
    CCustomButton* button(int id) const;
    CCustomLabel* label(int id) const;
    CWebLinkLabel* linkLabel() const { return link_; }
    COARecorder* recorder() const;
    CaptureView* captureView() const { return captureView_; }
    CPreviewTCWnd* stampWindow() const { return stamp_; }
    CaptureDialogs* captureDialogs() const { return dialogs_.get(); }
    StatusPanel* statusPanel() const { return status_; }
    RetentionSchedule* retention() const { return retention_; }
    QWidget* previewArea() const { return previewArea_; }
    const StoredSettings& settingsCopy() const { return settings_; }
    const RecordingSettings& recordingSettings() const { return applied_.recording; }
    // Brings the window back from minimised and to the front (a second start asks for this).
    void activateFromOutside();

Q_SIGNALS:
    // The recorder's report was handled (tests wait on it).
    void reportHandled(int code);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void moveEvent(QMoveEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void done(int result) override;

private:
    // The start-up sequence's steps, in their order.
    void loadSettings();
    // The capture driver to connect to: --driver, else the one Settings stored, else the default.
    std::string driverMatch() const;
    void loadSkin();
    void setUpLabels();
    bool createRecorder();
    void handRecorderItsSettings();
    bool startCapture(FormatBlock* format);
    void placeStamp();
    void showStartUpState(const FormatBlock& format);
    void centreWithTitle();

    // The folder's housekeeping: a folder another recorder holds is named in the status line;
    // otherwise its unfinished recordings are repaired on the host's worker and the status line
    // says so when it is done (finishHousekeeping).
    void beginHousekeeping();
    // Shows a finished repair's results, then runs a retention the repair held back.
    void finishHousekeeping(std::optional<std::vector<RepairResult>> repaired);
    // The retention's run: held back while a repair runs.
    void runRetention();
    // The folder's archive as the settings name it, once the folder's repair is over and while
    // no recording runs: started (again, when the settings or the folder changed since), or
    // ended when the settings name none. An archive that cannot start is said in the status
    // line, keeps every file from the retention and refuses a Start.
    void startArchiving();
    // True when the settings name an archive that did not start.
    bool archiveMissing() const;

    // RecorderHostWindow: called by the recorder.
    void post(RecorderEvent event) override;
    void placePreview(int x, int y, int width, int height) override;
    void repositionStamp() override;
    void postStopRequest() override;

    void buildSkin();
    bool fail(const char* text);
    void setIdleButtons();
    void setRecordingButtons();
    static void destroyCallback(void* context);

    // commands.cpp
    void onStart();
    void onStop();
    void onVideoFormat();
    void onVideoSource();
    void onSettings();
    void refreshFormatAndStandard(bool dialogOk);

    const Clock& clock_;
    WindowOptions options_;
    UiHooks hooks_;
    QImage background_;
    std::map<int, CCustomButton*> buttons_;
    std::map<int, CCustomLabel*> labels_;
    CWebLinkLabel* link_ = nullptr;
    QWidget* previewArea_ = nullptr;
    CaptureView* captureView_ = nullptr;
    CPreviewTCWnd* stamp_ = nullptr;
    StatusPanel* status_ = nullptr;
    RetentionSchedule* retention_ = nullptr;
    std::unique_ptr<CaptureDialogs> dialogs_;
    StoredSettings settings_;  // the settings copy, loaded again by every Settings command
    // What the recorder has (ApplySettings): the copy and its recording settings as loaded at
    // start-up, then as the last Settings command ended with OK. The window's recording
    // settings are its recording.
    Settings applied_;
    std::unique_ptr<RecorderHost> host_;
    bool retentionHeld_ = false;  // a retention run waits for the repair to end
    bool archiveStale_ = false;   // the archive's settings or the folder changed since its start
    bool closing_ = false;
    bool dragging_ = false;
    QPoint dragOffset_;
};

// The message of a failed Start by StartRecording's result; empty for results that have none.
QString StartFailureMessage(int32_t result);

}  // namespace lx::ui
