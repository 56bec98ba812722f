// RecorderHost: start-up, Start, and the folder's repair (on its worker), retention and disk check.
#include "host/recorder_host.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <new>

#include "host/archiving.h"
#include "media/folder.h"
#include "recorder/recorder.h"

namespace lx {

// Holds one recorder and its archiver, and keeps folder repair from overlapping the work that
// needs the same recorder. repairInBackground starts a worker only when the folder is locked by
// this recorder and has something unfinished; otherwise it repairs on the spot. Recording,
// retention, the disk check and a change of folder first go through joinRepair, so they wait for
// that worker. Results pass from worker to caller through finished_ and running_, both under the
// mutex. The archiver borrows the recorder's evidence log and must go first.
bool HasUnfinishedRecordings(const std::string& folder) {
    const std::string dir = NormaliseFolder(folder);
    for (const std::string& name : RecordingNames(dir)) {
        if (NeedsRepair(dir + name))
            return true;
    }
    return false;
}

// The text describes the first result only and counts the others: three results end in " (+2
// more)". One file not repaired is enough to set failed.
RepairSummary SummariseRepair(const std::vector<RepairResult>& results) {
    RepairSummary s;
    if (results.empty())
        return s;
    s.text = DescribeRepair(results.front());
    if (results.size() > 1)
        s.text += " (+" + std::to_string(results.size() - 1) + " more)";
    for (const RepairResult& r : results)
        s.failed = s.failed || !r.repaired;
    return s;
}

// The worker uses the recorder, so it is joined first. The retention hook holds a bare pointer to
// the archiver, so it is cleared before the archiver goes.
RecorderHost::~RecorderHost() {
    joinRepair();
    if (recorder)
        recorder->m_retentionMayDelete = nullptr;
    archiver.reset();
    recorder.reset();
}

void RecorderHost::startArchiving(const ArchiveSettings& settings, const std::string& prefix) {
    char host[256] = {};
    // One byte less than the zeroed buffer is offered, so a cut host name still ends in a null.
    if (gethostname(host, sizeof host - 1) != 0)
        std::snprintf(host, sizeof host, "unknown");
    std::string folder = recorder->folder();
    // With its slash left on, "/rec/card1/" would give an empty filename instead of "card1". A
    // bare "/" is left as it is.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::string card = std::filesystem::path(folder).filename().string();
    recorder->m_retentionMayDelete = nullptr;
    archiver.reset();
    // The log must be writing this folder's manifest before the Archiver attaches to it and reads
    // that manifest.
    recorder->evidence().useFolder(recorder->folder());
    archiver = std::make_unique<Archiver>(recorder->evidence(), recorder->folder(), settings,
                                          ArchivePlaceFor(settings.target.bucket, prefix, host,
                                                          card));
    recorder->m_retentionMayDelete = [a = archiver.get()](const std::string& name) {
        return a->mayDelete(name);
    };
}

void RecorderHost::stopArchiving() {
    if (recorder)
        recorder->m_retentionMayDelete = nullptr;
    archiver.reset();
}

// ---- Start-up ----

int32_t RecorderHost::createRecorder(const Clock& clock, const CaptureConfig& config) {
    // A second call keeps the existing recorder and ignores its arguments.
    if (recorder)
        return 0;
    recorder.reset(new (std::nothrow) COARecorder(clock, config));
    return recorder ? 0 : -1;
}

// Needs a recorder made by createRecorder; the same holds for startCapture.
FolderLockStatus RecorderHost::useFolder(const std::string& folder) {
    joinRepair();
    recorder->SetRecordingFolder(folder);
    return recorder->folderLockStatus();
}

StartUpFailure RecorderHost::startCapture(RecorderHostWindow* window, const CaptureStartUp& how,
                                          FormatBlock* format) {
    COARecorder& r = *recorder;
    // The window is attached once; later calls keep the first one, whatever they pass.
    if (!attachedWindow) {
        attachedWindow = window;
        r.AttachToWindow(window);
    }
    if (r.CreateCaptureWindow(how.width, how.height) < 0 || !attachedWindow)
        return StartUpFailure::kCaptureWindow;
    if (r.ConnectDriver() < 0)
        return StartUpFailure::kConnectDriver;
    if (how.preview && r.EnablePreview() < 0)
        return StartUpFailure::kPreview;
    // The driver's own format is read into the caller's block and then set back, so the caller
    // ends up with the format in use.
    if (getVideoFormat(format) < 0)
        return StartUpFailure::kGetVideoFormat;
    if (r.SetVideoFormat(*format) < 0)
        return StartUpFailure::kSetVideoFormat;
    if (r.EnableDateTime(how.trueColourDisplay) < 0)
        return StartUpFailure::kDisplayDepth;
    return StartUpFailure::kNone;
}

// ---- Recording ----

int32_t RecorderHost::startRecording() {
    if (!recorder)
        return -1;
    joinRepair();
    return recorder->StartRecording();
}

int32_t RecorderHost::getVideoFormat(FormatBlock* format) {
    *format = FormatBlock{};
    format->header.biSize = 40;
    if (!recorder || !recorder->captureWindow())
        return -1;
    recorder->captureWindow()->getVideoFormat(format, sizeof *format);
    return 0;
}

// ---- Housekeeping ----

std::vector<RepairResult> RecorderHost::runRepair() {
    return hooks.repair ? hooks.repair(*recorder) : recorder->RepairUnfinishedRecordings();
}

// Must not run on the worker, which cannot join itself: the done callback may therefore not call
// takeRepair, nor the other methods that join.
void RecorderHost::joinRepair() {
    if (!worker_.joinable())
        return;
    if (repairRunning() && hooks.waiting)
        hooks.waiting();
    worker_.join();
}

// True means a worker was started, and done is called only then. After false the results are ready
// for takeRepair, unless there is no recorder.
bool RecorderHost::repairInBackground(std::function<void()> done) {
    joinRepair();
    {
        std::lock_guard<std::mutex> g(mutex_);
        finished_.reset();
    }
    if (!recorder)
        return false;
    // A folder this recorder does not hold, or one with nothing unfinished, is done here: the
    // recorder's repair then touches nothing or only removes what an interrupted repair left.
    if (recorder->folderLockStatus() != FolderLockStatus::Locked ||
        !HasUnfinishedRecordings(recorder->folder())) {
        std::vector<RepairResult> results = runRepair();
        std::lock_guard<std::mutex> g(mutex_);
        finished_ = std::move(results);
        return false;
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Set before the thread starts, or takeRepair could find it false and block in the join.
        running_ = true;
    }
    worker_ = std::thread([this, done = std::move(done)] {
        std::vector<RepairResult> results = runRepair();
        {
            std::lock_guard<std::mutex> g(mutex_);
            // Stored under the same lock that clears running_, so whoever sees the repair ended
            // also sees its results.
            finished_ = std::move(results);
            running_ = false;
        }
        if (done)
            done();
    });
    return true;
}

// The results go straight to the caller; finished_ stays empty, so takeRepair has nothing to give
// afterwards.
std::vector<RepairResult> RecorderHost::repairNow() {
    joinRepair();
    {
        std::lock_guard<std::mutex> g(mutex_);
        finished_.reset();
    }
    return recorder ? runRepair() : std::vector<RepairResult>{};
}

bool RecorderHost::repairRunning() const {
    std::lock_guard<std::mutex> g(mutex_);
    return running_;
}

// Nothing comes back while the repair runs, or once its results are taken; an empty list instead
// means a repair that had nothing to do.
std::optional<std::vector<RepairResult>> RecorderHost::takeRepair() {
    if (repairRunning())
        return std::nullopt;
    joinRepair();  // the worker has ended its work; only its last call is left
    std::lock_guard<std::mutex> g(mutex_);
    return std::exchange(finished_, std::nullopt);
}

std::optional<std::vector<RepairResult>> RecorderHost::waitForRepair() {
    // After the join running_ is false, so takeRepair cannot answer that the repair is still
    // going.
    joinRepair();
    return takeRepair();
}

int32_t RecorderHost::runRetention() {
    if (!recorder)
        return 0;
    joinRepair();
    return recorder->RunRetention();
}

bool RecorderHost::checkDiskSpace() {
    if (!recorder)
        return false;
    joinRepair();
    return recorder->CheckDiskSpace();
}

}  // namespace lx
