// CFramewardenDlg: the main window, its live picture and status panel, over its RecorderHost.
#include "ui/main_window.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <cstdio>
#include <new>

#include "archive/archive_config.h"
#include "host/recorder_settings.h"
#include "host/start_result.h"
#include "recorder/recorder.h"
#include "ui/capture_dialogs.h"
#include "ui/connect_message.h"
#include "ui/preview.h"
#include "ui/retention_schedule.h"
#include "ui/skin_layout.h"
#include "ui/skinned_controls.h"
#include "ui/status_panel.h"

namespace lx::ui {

UiHooks DefaultUiHooks() {
    UiHooks h;
    h.message = [](const QString& text) {
        QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kWindowTitle), text,
                        QMessageBox::Ok);
        box.exec();
    };
    h.displayDepthBits = [] {
        QScreen* s = QGuiApplication::primaryScreen();
        return s ? s->depth() : 0;
    };
    h.runSettings = [](CSettingsDlg& dialog) { return dialog.run(); };
    return h;
}

// ---- CFramewardenDlg ----

CFramewardenDlg::CFramewardenDlg(const Clock& clock, WindowOptions options, UiHooks hooks,
                                 QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::FramelessWindowHint),
      clock_(clock),
      options_(std::move(options)),
      hooks_(std::move(hooks)) {
    UiHooks defaults = DefaultUiHooks();
    if (!hooks_.message)
        hooks_.message = defaults.message;
    if (!hooks_.displayDepthBits)
        hooks_.displayDepthBits = defaults.displayDepthBits;
    if (!hooks_.runSettings)
        hooks_.runSettings = defaults.runSettings;
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setFixedSize(kWindowWidth, kWindowHeight);
    buildSkin();
}

CFramewardenDlg::~CFramewardenDlg() {
    // The recorder goes first: its teardown still reaches the picture and the labels.
    host_.reset();
}

void CFramewardenDlg::buildSkin() {
    for (const ButtonSpec& b : kButtons) {
        auto* button = new CCustomButton(b.id, this);
        button->setGeometry(b.rect);
        button->hide();  // placed and shown at the end of the start-up
        connect(button, &CCustomButton::command, this, &CFramewardenDlg::onCommand);
        buttons_[b.id] = button;
    }
    buttons_[kIdStop]->setEnabled(false);
    for (const LabelSpec& l : kLabels) {
        auto* label = new CCustomLabel(this);
        label->setGeometry(l.rect);
        labels_[l.id] = label;
    }
    link_ = new CWebLinkLabel(QString::fromLatin1(kMakerUrl), this);
    link_->setGeometry(kLinkRect);

    previewArea_ = new QWidget(this);
    previewArea_->setObjectName(QStringLiteral("previewArea"));
    previewArea_->setGeometry(PreviewAreaRect());
    previewArea_->setAutoFillBackground(true);
    QPalette black = previewArea_->palette();
    black.setColor(QPalette::Window, Qt::black);
    previewArea_->setPalette(black);
    captureView_ = new CaptureView(previewArea_);
    captureView_->setGeometry(previewArea_->rect());
    stamp_ = new CPreviewTCWnd(clock_, captureView_);
    dialogs_ = std::make_unique<CaptureDialogs>(this);

    std::map<int, CCustomLabel*> values;
    labels_[kIdStatusLine]->setWordWrap(true);
    labels_[kIdFolder]->setElideMode(Qt::ElideMiddle);  // a deep folder keeps both its ends
    labels_[kIdCurrentFile]->setElideMode(Qt::ElideMiddle);
    for (int id : {kIdVideoSystem, kIdResolution, kIdBitrate, kIdAudioFormat, kIdRecordingTime,
                   kIdFileNumber, kIdDroppedFrames, kIdFreeDisk, kIdProcessorLoad, kIdStatusLine,
                   kIdFolder, kIdCurrentFile, kIdSound, kIdArchive}) {
        values[id] = labels_[id];
    }
    status_ = new StatusPanel(
        clock_, std::move(values), [this] { return recorder(); },
        [this] { host_->checkDiskSpace(); }, this);
    retention_ = new RetentionSchedule(
        clock_, [this] { runRetention(); }, status_, this);
    labels_[kIdArchive]->setElideMode(Qt::ElideRight);
    // The archive's own status text, as the headless status line has it.
    status_->setArchiveText([this] {
        return host_ && host_->archiver ? host_->archiver->statusText() : std::string();
    });
}

bool CFramewardenDlg::fail(const char* text) {
    hooks_.message(QString::fromLatin1(text));
    return false;
}

bool CFramewardenDlg::initialise() {
    loadSettings();
    loadSkin();
    setUpLabels();
    setWindowIcon(QIcon(QStringLiteral(":/skin/icon.png")));
    if (!createRecorder())
        return false;
    handRecorderItsSettings();
    FormatBlock format;
    if (!startCapture(&format))
        return false;
    placeStamp();
    showStartUpState(format);
    beginHousekeeping();
    // Old recordings in the folder go now (once a repair is over) and once an hour.
    retention_->start();
    centreWithTitle();
    return true;
}

// The stored settings, the five recording settings with them. What the store did not take is
// said once, on standard error here and in the status line at the end of the start-up.
void CFramewardenDlg::loadSettings() {
    settings_ = LoadStoredSettings();
    applied_ = settings_;
    for (const std::string& problem : settings_.problems)
        std::fprintf(stderr, "lumarectix: settings: %s\n", problem.c_str());
    captureView_->setScaled(!settings_.previewActualSize);
}

// The background and the button faces. Missing pictures leave blanks.
void CFramewardenDlg::loadSkin() {
    background_ =
        QImage(QStringLiteral(":/skin/background.png")).convertToFormat(QImage::Format_RGB32);
    for (const ButtonSpec& b : kButtons)
        buttons_[b.id]->loadFaces(QString::fromLatin1(b.name));
}

// The labels over their copies of the background, then the link.
void CFramewardenDlg::setUpLabels() {
    for (const LabelSpec& l : kLabels) {
        CCustomLabel* label = labels_[l.id];
        label->setAppearance(l.colour, l.weight, false);
        label->createFont();
        label->captureBackground(background_);
        label->setText(QString::fromLatin1(l.text));
    }
    status_->showBitrate(settings_.videoBitrate);
    status_->showAudioFormat(QString::fromStdString(settings_.audioFormat));
    link_->setAppearance(QColor(127, 127, 127), 700, true);
    link_->createFont();
    link_->captureBackground(background_);
    link_->setText(QString::fromLatin1(kMakerAddress));
}

bool CFramewardenDlg::createRecorder() {
    host_.reset(new (std::nothrow) RecorderHost);
    if (!host_)
        return fail(StartUpFailureText(StartUpFailure::kOutOfMemory));
    host_->hooks = options_.housekeeping;
    if (host_->createRecorder(clock_, options_.capture) < 0)
        return fail(StartUpFailureText(StartUpFailure::kRecorder));
    return true;
}

std::string CFramewardenDlg::driverMatch() const {
    if (!options_.driverMatch.empty())
        return options_.driverMatch;
    return settings_.driver.empty() ? kDefaultDriverMatch : settings_.driver;
}

// The recorder's settings, its folder, and its links to this window.
void CFramewardenDlg::handRecorderItsSettings() {
    COARecorder* r = recorder();
    ApplySettings(*r, applied_);
    r->m_driverMatch = driverMatch();
    host_->useFolder(settings_.folder);
    status_->showFolder(QString::fromStdString(r->folder()));
    r->m_destroyCallback = &CFramewardenDlg::destroyCallback;
    r->m_destroyContext = this;
    r->m_previewSink = captureView_;
    r->m_dialogHost = dialogs_.get();
}

// The capture in the preview area, on this window (which also takes the reports). A driver
// that cannot be connected is explained: what was looked for, what is there, and why.
bool CFramewardenDlg::startCapture(FormatBlock* format) {
    CaptureStartUp how;
    how.width = previewArea_->rect().width();
    how.height = previewArea_->rect().height();
    how.preview = true;
    how.trueColourDisplay = hooks_.displayDepthBits() >= 24;
    const StartUpFailure failure = host_->startCapture(this, how, format);
    if (failure == StartUpFailure::kNone)
        return true;
    if (failure != StartUpFailure::kConnectDriver)
        return fail(StartUpFailureText(failure));
    std::vector<std::string> found;
    for (const DeviceEntry& d : listCaptureDrivers(options_.capture))
        found.push_back(d.description);
    hooks_.message(ConnectFailureMessage(StartUpFailureText(failure), driverMatch(), found,
                                         recorder()->connectError()));
    return false;
}

// The stamp in the recorder's style and in its corner, over the picture.
void CFramewardenDlg::placeStamp() {
    COARecorder* r = recorder();
    stamp_->SetTextStyle(r->m_overlayFontFace, r->m_overlayFontHeight, r->m_overlayTextColor,
                         r->m_overlayBackColor);
    r->m_overlayCorner = applied_.recording.dateTimeCorner;
    stamp_->setCorner(applied_.recording.dateTimeCorner);
    stamp_->start();
    repositionStamp();
}

// What the panel shows, the buttons, and a stored value the store did not take.
void CFramewardenDlg::showStartUpState(const FormatBlock& format) {
    status_->showResolution(format.header.biWidth, format.header.biHeight);
    status_->showVideoSystem(recorder()->QueryVideoStandard());
    resize(kWindowWidth, kWindowHeight);
    for (const ButtonSpec& b : kButtons) {
        buttons_[b.id]->setGeometry(b.rect);
        buttons_[b.id]->show();
    }
    status_->showFreeDisk();
    if (!settings_.problems.empty())
        status_->setStatusLine(QString::fromStdString(settings_.problems.front()),
                               StatusKind::kError);
}

// Centred, with the title a second start looks for.
void CFramewardenDlg::centreWithTitle() {
    if (QScreen* s = screen()) {
        QRect avail = s->availableGeometry();
        move(avail.center() - QPoint(kWindowWidth / 2, kWindowHeight / 2));
    }
    setWindowTitle(QString::fromLatin1(kWindowTitle));
}

void CFramewardenDlg::beginHousekeeping() {
    COARecorder* r = recorder();
    if (!r)
        return;
    // A folder another recorder holds is not touched; the status line says who holds it.
    if (r->folderLockStatus() != FolderLockStatus::Locked) {
        status_->setStatusLine(QString::fromStdString(r->folderLockMessage()), StatusKind::kError);
        return;
    }
    // The worker's end comes back to this thread; a window gone by then drops it.
    const bool background = host_->repairInBackground([this] {
        QMetaObject::invokeMethod(
            this, [this] { finishHousekeeping(host_->takeRepair()); }, Qt::QueuedConnection);
    });
    if (!background)
        finishHousekeeping(host_->takeRepair());
}

void CFramewardenDlg::finishHousekeeping(std::optional<std::vector<RepairResult>> repaired) {
    if (repaired) {
        const RepairSummary summary = SummariseRepair(*repaired);
        if (!summary.text.empty())
            status_->setStatusLine(QString::fromStdString(summary.text),
                                   summary.failed ? StatusKind::kError : StatusKind::kNormal);
    }
    startArchiving();
    if (retentionHeld_ && !host_->repairRunning()) {
        retentionHeld_ = false;
        retention_->runNow();
    }
}

bool CFramewardenDlg::archiveMissing() const {
    return applied_.archive.enabled() && !host_->archiver;
}

void CFramewardenDlg::startArchiving() {
    COARecorder* r = recorder();
    if (!r || host_->repairRunning() || r->isRecording())
        return;
    if (host_->archiver && !archiveStale_)
        return;
    archiveStale_ = false;
    host_->stopArchiving();
    if (!applied_.archive.enabled() || r->folderLockStatus() != FolderLockStatus::Locked) {
        status_->showArchive();
        return;
    }
    ArchiveSettings settings;
    std::string prefix, error;
    if (!ResolveArchiveSettings(applied_.archive, &settings, &prefix, &error)) {
        // Nothing is deleted that may never have been archived.
        r->m_retentionMayDelete = [](const std::string&) { return false; };
        status_->setStatusLine(QStringLiteral("Archive not started: ") +
                                   QString::fromStdString(error),
                               StatusKind::kError);
        status_->showArchive();
        return;
    }
    host_->startArchiving(settings, prefix);
    status_->showArchive();
}

void CFramewardenDlg::runRetention() {
    if (!host_)
        return;
    if (host_->repairRunning()) {
        retentionHeld_ = true;
        return;
    }
    host_->runRetention();
}

void CFramewardenDlg::destroyCallback(void* context) {
    static_cast<CFramewardenDlg*>(context)->status_->stopTimer();
}

CCustomButton* CFramewardenDlg::button(int id) const {
    auto it = buttons_.find(id);
    return it == buttons_.end() ? nullptr : it->second;
}

CCustomLabel* CFramewardenDlg::label(int id) const {
    auto it = labels_.find(id);
    return it == labels_.end() ? nullptr : it->second;
}

COARecorder* CFramewardenDlg::recorder() const {
    return host_ ? host_->recorder.get() : nullptr;
}

void CFramewardenDlg::activateFromOutside() {
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
}

// ---- What the recorder calls ----

void CFramewardenDlg::post(RecorderEvent event) {
    // Any thread: queued to the UI thread, dropped if the window is gone by then.
    QMetaObject::invokeMethod(
        this, [this, event] { onRecorderReport(int(event)); }, Qt::QueuedConnection);
}

void CFramewardenDlg::postStopRequest() {
    // Any thread (the recorder's rotation thread, or the status tick): the stop itself runs on
    // the UI thread, and only while a recording still runs.
    QMetaObject::invokeMethod(
        this,
        [this] {
            COARecorder* r = recorder();
            if (r && r->isRecording())
                r->OnStopRequest();
        },
        Qt::QueuedConnection);
}

void CFramewardenDlg::placePreview(int x, int y, int width, int height) {
    captureView_->setGeometry(x, y, width, height);
    captureView_->resetPicture();
    previewArea_->update();  // the margins a smaller picture leaves
}

void CFramewardenDlg::repositionStamp() {
    stamp_->reposition();
}

// ---- Painting, dragging, closing ----

void CFramewardenDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (background_.isNull()) {
        p.fillRect(rect(), QColor(30, 32, 36));
    } else {
        p.drawImage(0, 0, background_);
    }
}

void CFramewardenDlg::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && !kLinkRect.contains(e->position().toPoint())) {
        // The window has no caption: the background and the labels drag it.
        QWindow* w = windowHandle();
        if (!w || !w->startSystemMove()) {
            dragging_ = true;
            dragOffset_ = e->globalPosition().toPoint() - frameGeometry().topLeft();
        }
    }
    QDialog::mousePressEvent(e);
}

void CFramewardenDlg::mouseMoveEvent(QMouseEvent* e) {
    if (dragging_ && (e->buttons() & Qt::LeftButton)) {
        move(e->globalPosition().toPoint() - dragOffset_);
    }
    QDialog::mouseMoveEvent(e);
}

void CFramewardenDlg::mouseReleaseEvent(QMouseEvent* e) {
    dragging_ = false;
    QDialog::mouseReleaseEvent(e);
}

void CFramewardenDlg::moveEvent(QMoveEvent* e) {
    if (COARecorder* r = recorder())
        r->OnWindowMoved();
    QDialog::moveEvent(e);
}

void CFramewardenDlg::resizeEvent(QResizeEvent* e) {
    if (COARecorder* r = recorder())
        r->OnWindowMoved();
    QDialog::resizeEvent(e);
}

void CFramewardenDlg::done(int result) {
    // Closing (Close, Esc, the window manager) ends any recording: every file is closed, the
    // picture goes off and the driver is disconnected before the window goes.
    if (!closing_) {
        closing_ = true;
        if (COARecorder* r = recorder())
            r->OnWindowDestroyed();
        stamp_->stop();
        retention_->stop();
    }
    QDialog::done(result);
}

}  // namespace lx::ui
