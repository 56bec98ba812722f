// StatusPanel: the main window's value labels, their text formats, and the one-second refresh.
#include "ui/status_panel.h"

#include <filesystem>

#include "capture/standard.h"
#include "recorder/recorder.h"
#include "ui/skin_layout.h"
#include "ui/skinned_controls.h"

namespace lx::ui {

// Each smaller unit is taken from what the larger ones leave, so the 32-bit products never exceed
// elapsed and cannot overflow. 93784 gives 1 day, 2 hours, 184 / 60 = 3 minutes and 4 seconds: "1
// days 02:03:04".
QString FormatRecordingTime(uint32_t elapsed) {
    uint32_t days = elapsed / 86400;
    uint32_t hours = (elapsed % 86400) / 3600;
    uint32_t minutes = (elapsed - (days * 24 + hours) * 3600) / 60;
    uint32_t seconds = elapsed - ((days * 24 + hours) * 60 + minutes) * 60;
    return QString::asprintf("%u days %.2u:%.2u:%.2u", days, hours, minutes, seconds);
}

// Unsigned subtraction keeps the result defined when now lies before start: 5 minus 7 gives
// 4294967294, which FormatRecordingTime shows as "49710 days 06:28:14".
uint32_t ElapsedSeconds(int64_t nowSeconds, int64_t startSeconds) {
    return uint32_t(uint64_t(nowSeconds)) - uint32_t(uint64_t(startSeconds));
}

QString FormatFreeDisk(uint32_t megabytes) {
    return QString::asprintf("%.2f", double(megabytes) / 1024.0);
}

QString FormatResolution(int32_t width, int32_t height) {
    return QString::asprintf("%dx%d", width, height);
}

// Zero is a real reading and shows as "0%"; only negative values become "N/A".
QString FormatProcessorLoad(int percent) {
    return percent < 0 ? QStringLiteral("N/A") : QStringLiteral("%1%").arg(percent);
}

// The casts make the arguments match %llu on platforms where uint64_t is unsigned long. The plus
// flag prints a sign for positive corrections too.
QString FormatSound(double correctionPpm, uint64_t silenceSamples, uint64_t trimmedSamples) {
    return QString::asprintf("%+.0f ppm, silence %llu, trimmed %llu samples", correctionPpm,
                             (unsigned long long)silenceSamples,
                             (unsigned long long)trimmedSamples);
}

QString FormatDeletedRecordings(int32_t count) {
    return count == 1 ? QStringLiteral("Deleted 1 old recording")
                      : QStringLiteral("Deleted %1 old recordings").arg(count);
}

// The clock is held by reference and must outlive the panel. The labels are not owned here, and
// the timer stays idle until startTimer.
StatusPanel::StatusPanel(const Clock& clock, std::map<int, CCustomLabel*> labels,
                         std::function<COARecorder*()> recorder,
                         std::function<void()> checkDiskSpace, QObject* parent)
    : QObject(parent),
      clock_(clock),
      labels_(std::move(labels)),
      recorder_(std::move(recorder)),
      checkDiskSpace_(std::move(checkDiskSpace)) {
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &StatusPanel::tick);
}

// An id with no label, or with a null one, is skipped, so callers need not check which rows exist.
void StatusPanel::set(int id, const QString& text) {
    auto it = labels_.find(id);
    if (it != labels_.end() && it->second)
        it->second->setText(text);
}

void StatusPanel::showResolution(int32_t width, int32_t height) {
    set(kIdResolution, FormatResolution(width, height));
}

void StatusPanel::showVideoSystem(uint32_t code) {
    set(kIdVideoSystem, QString::fromLatin1(videoStandardName(code)));
}

void StatusPanel::showFreeDisk() {
    COARecorder* r = recorder_();
    set(kIdFreeDisk, FormatFreeDisk(r ? r->GetFreeDiskMegabytes() : 0));
}

void StatusPanel::showBitrate(uint32_t bitsPerSecond) {
    set(kIdBitrate, QString::number(bitsPerSecond / 1024));
}

void StatusPanel::showAudioFormat(const QString& text) {
    set(kIdAudioFormat, text);
}

// The colour is set on every call, so a normal message after an error also turns the line back to
// the normal colour.
void StatusPanel::setStatusLine(const QString& text, StatusKind kind) {
    auto it = labels_.find(kIdStatusLine);
    if (it != labels_.end() && it->second)
        it->second->setColour(kind == StatusKind::kError ? kErrorColour : kValueColour);
    set(kIdStatusLine, text);
}

void StatusPanel::showFolder(const QString& folder) {
    set(kIdFolder, folder);
}

void StatusPanel::showCurrentFile() {
    COARecorder* r = recorder_();
    std::string path = r ? r->currentFileName() : std::string();
    if (path.empty())
        return;
    // A name of digits alone passes the check below too, because npos is above 5. Five digits
    // reach at most 99999, so stoul cannot overflow: "00012-a.wmv" gives 12.
    const std::string name = std::filesystem::path(path).filename().string();
    set(kIdCurrentFile, QString::fromStdString(name));
    // "Capturing File No." is the number the file's name starts with: 0 for 00000-....wmv.
    if (name.size() >= 5 && name.find_first_not_of("0123456789") >= 5)
        setFileNumber(uint32_t(std::stoul(name.substr(0, 5))));
}

void StatusPanel::setFileNumber(uint32_t number) {
    fileNumber_ = number;
    set(kIdFileNumber, QString::number(number));
}

void StatusPanel::showDeletedRecordings() {
    COARecorder* r = recorder_();
    int32_t deleted = r ? r->filesDeleted() : 0;
    // Only a total above the highest one shown is reported, so ticks without new deletions leave
    // other status messages standing.
    if (deleted <= deletedShown_)
        return;
    deletedShown_ = deleted;
    setStatusLine(FormatDeletedRecordings(deleted));
}

void StatusPanel::setArchiveText(std::function<std::string()> text) {
    archiveText_ = std::move(text);
    // The connection is made only while the timer is idle; a second one would run showArchive
    // twice per timeout.
    if (!archiveTimer_.isActive()) {
        archiveTimer_.setInterval(1000);
        connect(&archiveTimer_, &QTimer::timeout, this, &StatusPanel::showArchive);
        archiveTimer_.start();
    }
    showArchive();
}

void StatusPanel::showArchive() {
    // Calling an empty std::function would throw, so an unset source counts as empty text.
    const std::string text = archiveText_ ? archiveText_() : std::string();
    set(kIdArchive, text.empty() ? QStringLiteral("off") : QString::fromStdString(text));
}

void StatusPanel::markRecordingStart() {
    // Units of 100 ns become whole seconds, cut down as in tick: a start at 12.9 s and a tick at
    // 13.1 s already show one second.
    recordingStart_ = clock_.now100ns() / 10'000'000;
}

void StatusPanel::startTimer() {
    std::lock_guard<std::mutex> g(windowLock_);
    cpu_.sample();  // the first tick then shows the load over its own second
    timer_.start();
}

void StatusPanel::stopTimer() {
    std::lock_guard<std::mutex> g(windowLock_);
    // A repeated stop changes nothing. The mutex is not recursive, so code run under it must not
    // call startTimer, stopTimer or timerRunning.
    if (!timer_.isActive())
        return;
    timer_.stop();
    set(kIdProcessorLoad, QStringLiteral("N/A"));
}

bool StatusPanel::timerRunning() const {
    std::lock_guard<std::mutex> g(windowLock_);
    return timer_.isActive();
}

// Runs without windowLock_, so the disk check may lead to stopTimer without a deadlock.
void StatusPanel::tick() {
    set(kIdRecordingTime,
        FormatRecordingTime(ElapsedSeconds(clock_.now100ns() / 10'000'000, recordingStart_)));
    COARecorder* r = recorder_();
    set(kIdDroppedFrames, QString::number(r ? r->droppedFrames() : 0));
    uint32_t freeMb = r ? r->GetFreeDiskMegabytes() : 0;
    set(kIdFreeDisk, FormatFreeDisk(freeMb));
    set(kIdProcessorLoad, FormatProcessorLoad(cpu_.sample()));
    // Without a recorder the sound row keeps its last text, while dropped frames and free space
    // show zero.
    if (r) {
        const RecordingCounters& c = r->counters();
        set(kIdSound, FormatSound(c.soundCorrectionPpm.load(), c.audioSamplesSilenced.load(),
                                  c.audioSamplesTrimmed.load()));
    }

    // Stop before the disk is full, so the last file is closed cleanly: the recorder decides
    // and posts its stop request to the window.
    if (r) {
        checkDiskSpace_();
        // Asks for the recorder again instead of using r, and coming after the disk check it
        // includes deletions counted by then.
        showDeletedRecordings();
    }
}

}  // namespace lx::ui
