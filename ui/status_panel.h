// The status panel: the value labels of the main window, their formats, and the one-second
// timer that refreshes recording time, dropped frames, free disk space and processor load
// while a recording runs. Each tick also runs the host's disk check (the recorder measures the
// free space for the next file and asks its host to stop the recording when it runs out) and
// counts old recordings the recorder deleted in the status line.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <mutex>

#include "platform/clock.h"
#include "platform/cpu_load.h"

namespace lx {
class COARecorder;
}

namespace lx::ui {

class CCustomLabel;

// "%u days %.2u:%.2u:%.2u" of an elapsed time in seconds.
QString FormatRecordingTime(uint32_t elapsedSeconds);
// The elapsed seconds from start to now as the panel counts them: the low 32 bits of each,
// subtracted as unsigned 32-bit numbers (a clock set back wraps).
uint32_t ElapsedSeconds(int64_t nowSeconds, int64_t startSeconds);
// Gigabytes with two decimals of a free space in megabytes ("10.00" for 10240).
QString FormatFreeDisk(uint32_t megabytes);
// "%dx%d".
QString FormatResolution(int32_t width, int32_t height);
// "37%", or "N/A" for a negative (unreadable) load.
QString FormatProcessorLoad(int percent);
// "Deleted 1 old recording", "Deleted 3 old recordings".
QString FormatDeletedRecordings(int32_t count);
// The sound row: "+86 ppm, silence 0, trimmed 0 samples" (the correction to the picture's
// clock now; the samples of silence put in for lost sound and of sound trimmed, this recording).
QString FormatSound(double correctionPpm, uint64_t silenceSamples, uint64_t trimmedSamples);

// Whether a status line reports an error (shown in the error colour) or a normal state.
enum class StatusKind { kNormal, kError };

class StatusPanel : public QObject {
    Q_OBJECT
public:
    // labels: the value labels by control id. recorder: gives the recorder, or null.
    // checkDiskSpace: the host's disk check, run on every tick while a recorder exists.
    StatusPanel(const Clock& clock, std::map<int, CCustomLabel*> labels,
                std::function<COARecorder*()> recorder, std::function<void()> checkDiskSpace,
                QObject* parent);

    void showResolution(int32_t width, int32_t height);
    void showVideoSystem(uint32_t code);
    void showFreeDisk();
    void showBitrate(uint32_t bitsPerSecond);
    void showAudioFormat(const QString& text);
    void setStatusLine(const QString& text, StatusKind kind = StatusKind::kNormal);
    // The recording folder, and the name of the file being written (the last one stays
    // after a recording ends); showCurrentFile also shows its number, as its name has it.
    void showFolder(const QString& folder);
    void showCurrentFile();
    void setFileNumber(uint32_t number);
    uint32_t fileNumber() const { return fileNumber_; }
    // The recording began now (on the clock's own time line, which setting the wall clock
    // does not move).
    void markRecordingStart();
    int64_t recordingStartSeconds() const { return recordingStart_; }

    // Starts the one-second timer; stopTimer ends it and shows "N/A" as the processor load.
    // Both take the window lock, so the recorder's destroy callback may stop it too.
    void startTimer();
    void stopTimer();
    bool timerRunning() const;
    // One refresh, as the timer does it.
    void tick();
    // Where the processor load is read (tests point it at their own file).
    void setProcessorStatPath(const std::string& path) { cpu_ = CpuLoad(path); }
    // When the recorder has deleted old recordings since the last call: the status line says
    // how many it deleted in all ("Deleted 3 old recordings").
    void showDeletedRecordings();
    // The archive's row: text gives the archive's own status line ("archive 2 waiting (5.1 MB,
    // oldest 40 s)", with a failure or "not locked"), or an empty text when nothing archives
    // (shown as "off"). Shown at once and every second from then on, recording or not: what
    // waits is still sent after a Stop.
    void setArchiveText(std::function<std::string()> text);
    void showArchive();

private:
    void set(int id, const QString& text);

    const Clock& clock_;
    std::map<int, CCustomLabel*> labels_;
    std::function<COARecorder*()> recorder_;
    std::function<void()> checkDiskSpace_;
    uint32_t fileNumber_ = 0;
    int64_t recordingStart_ = 0;
    CpuLoad cpu_;
    int32_t deletedShown_ = 0;
    std::function<std::string()> archiveText_;
    QTimer archiveTimer_;

    mutable std::mutex windowLock_;  // guards the timer's running state
    QTimer timer_;
};

}  // namespace lx::ui
