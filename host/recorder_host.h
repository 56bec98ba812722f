// RecorderHost: the host side of one recorder, the same for the operator's window and for the
// headless command. It owns the recorder and runs, in one order for both, the capture start-up,
// the Start, and the folder's housekeeping: the repair of recordings a crash left unfinished
// (on a worker thread, so that a window stays responsive), the retention and the disk check.
//
// Threads: every call is made on the host's own thread (the window's UI thread, the headless
// command's main thread). Only the repair runs on the worker; while it runs, the calls that
// touch the folder (Start, a new folder, the retention, the disk check) wait for it first, so
// no recording starts on a folder that is being repaired.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/driver.h"
#include "host/archiving.h"
#include "host/start_result.h"
#include "platform/clock.h"
#include "recorder/events.h"
#include "recorder/folder_lock.h"
#include "wmoutput/repair.h"

namespace lx {

class COARecorder;
struct FormatBlock;

// How the capture is started.
struct CaptureStartUp {
    int32_t width = 720;  // the capture window's size
    int32_t height = 576;
    bool preview = false;            // the live picture is switched on (EnablePreview)
    bool trueColourDisplay = true;   // the display shows 24 bits per pixel or more
};

// The replaceable parts of the housekeeping (tests).
struct HousekeepingHooks {
    // The repair of the recorder's folder; empty: the recorder's RepairUnfinishedRecordings.
    std::function<std::vector<RepairResult>(COARecorder&)> repair;
    // Called on the host's thread when a call has to wait for a running repair, before it waits.
    std::function<void()> waiting;
};

// True when the folder holds a recording that needs repair (NeedsRepair): only each
// recording's header and the objects after its data are read.
bool HasUnfinishedRecordings(const std::string& folder);

// The status line of a repair: the first file's line, "(+N more)" for the others; failed when
// any of them could not be repaired. Empty text for no results.
struct RepairSummary {
    std::string text;
    bool failed = false;
};
RepairSummary SummariseRepair(const std::vector<RepairResult>& results);

class RecorderHost {
public:
    RecorderHost() = default;
    // Waits for a running repair, then the recorder goes.
    ~RecorderHost();
    RecorderHost(const RecorderHost&) = delete;
    RecorderHost& operator=(const RecorderHost&) = delete;

    RecorderHostWindow* attachedWindow = nullptr;  // the window the recorder attached itself to
    std::unique_ptr<COARecorder> recorder;
    HousekeepingHooks hooks;
    // The folder's archive (host/archiving.h) once startArchiving made it; it goes before the
    // recorder whose manifest it writes.
    std::unique_ptr<Archiver> archiver;

    // ---- Start-up, in this order ----
    // 0 at once when a recorder exists; negative when it cannot be made.
    int32_t createRecorder(const Clock& clock, const CaptureConfig& config);
    // Sets the recorder's folder and takes its lock; the folder's state after it.
    FolderLockStatus useFolder(const std::string& folder);
    // Attaches the recorder to window (once), creates the capture window, connects the driver,
    // switches the live picture on when asked, reads the capture format into format and applies
    // it, and switches the stamp on. The first step that fails ends it.
    StartUpFailure startCapture(RecorderHostWindow* window, const CaptureStartUp& how,
                                FormatBlock* format);

    // ---- Recording ----
    // StartRecording, once the folder's repair is over.
    int32_t startRecording();
    // The capture window's format: zeroed, header size 40, then filled. Negative without a
    // capture window.
    int32_t getVideoFormat(FormatBlock* format);

    // ---- Housekeeping ----
    // Repairs the folder's unfinished recordings when this recorder holds the folder: on the
    // worker when there is something to repair (then done is called on the worker when it
    // ends, and true returned), otherwise at once on this thread (false; takeRepair() then
    // gives what little was done). A repair already running is waited for first.
    bool repairInBackground(std::function<void()> done);
    // The same, always on this thread: the repair's results (takeRepair() gives nothing).
    std::vector<RepairResult> repairNow();
    bool repairRunning() const;
    // The results of the last repair, once; nothing while it runs or once they were taken.
    std::optional<std::vector<RepairResult>> takeRepair();
    // Waits for a running repair; then as takeRepair.
    std::optional<std::vector<RepairResult>> waitForRepair();
    // Deletes the recordings older than the recorder's keep-days (once a repair is over); how
    // many went.
    int32_t runRetention();
    // The recorder's disk check (once a second while recording): true when it asked for a stop.
    bool checkDiskSpace();
    // Archives the recorder's folder into the bucket (after the repair, before the retention,
    // which from then on deletes only what is archived). HOST in the objects' keys is this
    // machine's name, CARD the folder's last part.
    void startArchiving(const ArchiveSettings& settings, const std::string& prefix);
    // The archive ends (what waits is sent at its next start); the retention deletes as it did
    // without one.
    void stopArchiving();

private:
    std::vector<RepairResult> runRepair();
    void joinRepair();

    std::thread worker_;
    mutable std::mutex mutex_;
    bool running_ = false;                                // guarded by mutex_
    std::optional<std::vector<RepairResult>> finished_;  // guarded by mutex_
};

}  // namespace lx
