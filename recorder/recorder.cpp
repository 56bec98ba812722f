// The recorder's life: construction, StartRecording, StopRecording and the teardown that ends
// a recording from the recorder's own side.
#include "recorder/recorder.h"

#include <algorithm>
#include <cstdio>

#include "capture/standard.h"
#include "media/folder.h"
#include "recorder/resampler.h"
#include "wmoutput/codec_choice.h"
#include "wmoutput/sample_buffer.h"
#include "wmoutput/wm_interface.h"
#include "wmoutput/writer.h"

namespace lx {

namespace {
constexpr size_t kRecorderStack = 0x20000;  // 128 KiB for every recording thread
// Bound on the wait for the capture to report that it began: a driver that says it streams
// but never delivers must not hang the host. Real time, whatever the clock's speed.
constexpr uint32_t kCaptureStartTimeoutMs = 10000;
}  // namespace

void RecordingCounters::reset() {
    for (auto* c : {&framesDelivered, &framesDuplicated, &framesSkipped, &framesQueueFull,
                    &framesBadSize, &framesRepeated, &framesNeverDelivered, &timeDiscontinuities,
                    &soundLosses, &soundMissingSamples, &signalLosses, &audioBuffersLost,
                    &audioSamplesSilenced, &audioSamplesTrimmed, &audioSamplesEndPadding,
                    &framesWritten, &audioBytesWritten, &writeFailures, &framesBeforeSwitchClock}) {
        c->store(0);
    }
    soundCorrectionPpm = 0;
    soundOffsetMs = 0;
}

const char* recorderEventName(int code) {
    switch (code) {
        case EVT_LOW_DISK:
            return "EVT_LOW_DISK";
        case EVT_NEW_FILE:
            return "EVT_NEW_FILE";
        case EVT_CAPTURE_WINDOW_CREATED:
            return "EVT_CAPTURE_WINDOW_CREATED";
        case EVT_RECORDING_STARTED:
            return "EVT_RECORDING_STARTED";
        case EVT_RECORDING_STOPPED:
            return "EVT_RECORDING_STOPPED";
        case EVT_CONNECT_FAILED:
            return "EVT_CONNECT_FAILED";
        case EVT_NOT_CONNECTED:
            return "EVT_NOT_CONNECTED";
        case EVT_DATETIME_DOES_NOT_FIT:
            return "EVT_DATETIME_DOES_NOT_FIT";
        case EVT_CAPTURE_WINDOW_FAILED:
            return "EVT_CAPTURE_WINDOW_FAILED";
        case EVT_RECORDING_ABORTED:
            return "EVT_RECORDING_ABORTED";
        case EVT_SOUND_LOST:
            return "EVT_SOUND_LOST";
        case EVT_SOUND_BACK:
            return "EVT_SOUND_BACK";
        case EVT_SIGNAL_LOST:
            return "EVT_SIGNAL_LOST";
        case EVT_SIGNAL_BACK:
            return "EVT_SIGNAL_BACK";
        default:
            return "EVT_UNKNOWN";
    }
}

COARecorder::COARecorder(const Clock& clock, CaptureConfig config)
    : m_clockSource(clock), m_config(std::move(config)) {
    m_config.clock = &m_clockSource;
    m_clock = std::make_unique<ReferenceClock>(m_clockSource);
    m_videoFormat.header.biSize = 40;
    m_folder = "./";
    m_evidence = std::make_unique<EvidenceLog>(m_clockSource, DefaultKeyPath());
}

COARecorder::~COARecorder() {
    if (m_attached)
        DetachFromWindow();
    StopRecording();
    JoinTeardown();
    {
        LockGuard g(m_currentWriterLock);
        m_currentWriter.reset();
    }
    if (m_captureWnd)
        m_captureWnd->driverDisconnect();
    m_captureWnd.reset();
    ReleaseOverlay();
}

void COARecorder::Post(RecorderEvent event) {
    if (m_notifyWnd)
        m_notifyWnd->post(event);
}

int64_t COARecorder::FilePeriod100ns() const {
    int64_t seconds = m_secondsPerFile > 0 ? m_secondsPerFile : int64_t(m_minutesPerFile) * 60;
    if (seconds <= 0)
        seconds = 60;
    return seconds * 10'000'000;
}

std::unique_ptr<COAWriter> COARecorder::TakePreparedWriter() {
    waitOne(*m_writersReady);
    std::unique_ptr<COAWriter> writer;
    {
        LockGuard g(m_writerSlotsLock);
        writer = std::move(m_writerSlots[0]);
        m_writerSlots[0] = std::move(m_writerSlots[1]);
    }
    m_writerRefill.set();
    return writer;
}

void COARecorder::ClearQueues() {
    m_videoQueue.clear();
    m_audioQueue.clear();
    safeRelease(m_audioCarry);
    safeRelease(m_lastVideoFrame);
}

namespace {

// Stops one recording thread: set its stop event, wake it from the wait it may be in, wait
// for it, forget it.
template <typename Wake>
void stopThread(std::unique_ptr<Thread>& thread, Event& stop, Wake wake) {
    if (!thread)
        return;
    if (thread->exitCode() == kStillActive) {
        stop.set();
        wake();
        waitOne(*thread);
    }
    thread.reset();
}

}  // namespace

void COARecorder::StopRotationThread() {
    stopThread(m_rotationThread, m_rotationStop, [this] {
        if (m_rotationDue)
            m_rotationDue->release(1);
    });
}
void COARecorder::StopVideoWorker() {
    stopThread(m_videoWorker, m_videoWorkerStop, [this] { m_videoQueue.wake(); });
}
void COARecorder::StopAudioWorker() {
    stopThread(m_audioWorker, m_audioWorkerStop, [this] { m_audioQueue.wake(); });
}

void COARecorder::StopWriterPrepThread() {
    if (!m_writerThread)
        return;
    if (m_writerThread->exitCode() == kStillActive)
        signalAndWait(m_writerThreadStop, *m_writerThread);
    m_writerThread.reset();
}

void COARecorder::JoinTeardown() {
    std::unique_ptr<Thread> thread;
    {
        MutexGuard g(m_teardownLock);
        thread = std::move(m_teardownThread);
        m_teardownRequested = false;
    }
    if (thread)
        thread->join();
}

// No signal of the last recording is left over for this one.
void COARecorder::ResetSignals() {
    m_captureStarted.reset();
    m_captureEnded.reset();
    m_rotationStop.reset();
    m_videoWorkerStop.reset();
    m_audioWorkerStop.reset();
    m_writerThreadStop.reset();
    m_workerDone.reset();
    for (Event* e :
         {&m_videoPaused, &m_videoGo, &m_audioPaused, &m_audioGo, &m_videoResume, &m_audioResume})
        e->reset();
}

// The time line starts again: no frame seen, nothing dropped, no sound yet, the sound path
// opened for the audio format now set. Before the callbacks go in.
void COARecorder::ResetTimeline() {
    {
        LockGuard wave(m_waveLock);
        m_soundMissing = false;
        m_soundMissingThisLoss = 0;
        m_soundFailure.clear();
    }
    {
        MutexGuard g(m_filesLock);
        m_soundAlert.clear();
        m_signalAlert.clear();
    }
    m_signalLost = false;
    m_badSizeRun = m_badSizeBytes = 0;
    m_signalPresent = true;
    m_soundPresent = true;
    if (CaptureDevice* device = m_captureWnd ? m_captureWnd->device() : nullptr) {
        m_cardName = device->cardName();
        m_soundDevice = device->soundSource();
        m_cardIdentity = device->identity();
    }
    m_lastFrameTime = 0;
    {
        LockGuard g(m_droppedLock);
        m_droppedFrames = 0;
    }
    m_lastRawCaptureTime = 0;
    m_lastFrameArrival100ns = 0;
    m_framesQueued = 0;
    m_repeatsOwed = 0;
    m_switchAsked = false;
    m_framesUnfilled = 0;
    m_lastFrameAt100ns = 0;
    m_lastFrameStampMs = 0;
    m_frameDelay100ns = 0;
    m_frameDelayNoted100ns = 0;
    m_frameLag100ns = 0;
    m_recentLatenessNext = 0;
    m_firstFrameArrival100ns = 0;
    m_stopAt100ns = 0;
    StartSoundPath();
}

// The device must be connected and deliver YUY2 in a standard the writer takes; the frame rate
// follows the standard. 0, or why the start is refused.
int32_t COARecorder::CheckStartable() {
    if (!m_connected) {
        Post(EVT_NOT_CONNECTED);
        return E_FAIL;
    }
    if (m_videoFormat.header.biCompression != kFourccYUY2)
        return E_INVALIDARG;
    uint32_t standard = QueryVideoStandard();
    if (standard == kStdPalBdghi) {
        SetFrameRate(25.0f);
    } else if (standard == kStdNtscM) {
        SetFrameRate(29.97f);
    } else {
        return E_NOTIMPL;
    }
    m_writerFrameRate = standard == kStdNtscM ? 29.97f : 25.0f;
    return 0;
}

// The codec chosen, the folder held and the numbering, counters and signals started afresh.
// False when the folder is held by another recorder.
bool COARecorder::PrepareStart() {
    {
        MutexGuard g(m_filesLock);
        m_closedFiles.clear();
        const VideoCodecChoice choice = chooseVideoCodec();
        m_codecInUse = choice.codec;
        m_codecRefusal = choice.refusal;
        m_failureReason.clear();
    }
    // One folder, one recorder: the files are numbered only under the folder's lock, after
    // every number already used there.
    if (!TakeFolderLock()) {
        NoteFailure(m_folderLockMessage);
        return false;
    }
    m_nextFileNumber = NextUnusedFileNumber(folder(), m_nextFileNumber);
    m_counters.reset();
    m_stopRequested = false;
    ResetSignals();
    return true;
}

bool COARecorder::StartWriterPrep() {
    m_writersReady = std::make_unique<Semaphore>(0, kSemaphoreMax);
    m_writerThread =
        Thread::start([this] { return WriterPrepThread(); },
                      {.stackBytes = kRecorderStack, .suspended = true, .name = "writerprep"});
    if (!m_writerThread) {
        m_writersReady.reset();
        return false;
    }
    m_writerThread->setPriority(ThreadPriority::Lowest);
    m_writerThread->resume();
    return true;
}

// The first prepared writer becomes the current one. The driver must deliver the sound the
// writer takes; a refusal would leave every file without sound, so the start fails instead.
COAWriter* COARecorder::TakeFirstWriter(bool* audioAccepted) {
    std::unique_ptr<COAWriter> taken = TakePreparedWriter();
    COAWriter* first = taken.get();
    {
        LockGuard g(m_currentWriterLock);
        m_currentWriter = std::move(taken);
    }
    *audioAccepted = first && SetAudioFormat(first->m_audioFormat) == 0;
    if (first && !*audioAccepted) {
        const WAVEFORMATEX& f = first->m_audioFormat;
        std::string why = m_captureWnd && m_captureWnd->device()
                              ? m_captureWnd->device()->lastError()
                              : std::string();
        NoteFailure("The capture driver refused the sound format " +
                    std::to_string(f.nSamplesPerSec) + " Hz, " + std::to_string(f.wBitsPerSample) +
                    "-bit, " + std::to_string(f.nChannels) + " channels" +
                    (why.empty() ? "" : ": " + why));
    }
    return first;
}

// A start that fails after the writer thread began unwinds everything made so far.
int32_t COARecorder::UnwindStart(int32_t result) {
    if (m_captureWnd) {
        m_captureWnd->setCallbackWaveStream(nullptr);
        m_captureWnd->setCallbackVideoStream(nullptr);
        m_captureWnd->setCallbackStatus(nullptr);
    }
    ReleaseOverlay();
    StopWriterPrepThread();
    {
        LockGuard g(m_currentWriterLock);
        m_currentWriter.reset();
    }
    m_writersReady.reset();
    m_evidence->recordingStopped("failed-start");
    return result;
}

// The date and time stamp is left out when it does not fit the picture.
void COARecorder::FitOverlay() {
    PrepareOverlay();
    if (m_overlay.prepared && (m_overlay.width > m_videoFormat.header.biWidth ||
                               m_overlay.height > m_videoFormat.header.biHeight)) {
        ReleaseOverlay();
        m_dateTimeEnabled = 0;
        Post(EVT_DATETIME_DOES_NOT_FIT);
    }
}

// The callbacks go in only now that the queues' semaphores exist for them. 0, or which
// callback the window refused (the semaphores are then still open).
int32_t COARecorder::InstallCallbacks() {
    m_audioQueue.open();
    m_videoQueue.open();
    m_rotationDue = std::make_unique<Semaphore>(0, kSemaphoreMax);
    if (!OpenEncoderFrames(&m_pictures, m_videoFormat.header.biWidth,
                           m_videoFormat.header.biHeight))
        return -2;
    if (!SetVideoStreamCallback())
        return -2;
    if (!SetWaveStreamCallback())
        return -3;
    if (!SetStatusCallback())
        return -4;
    return 0;
}

void COARecorder::DropStartSemaphores() {
    m_audioQueue.close();
    m_videoQueue.close();
    m_rotationDue.reset();
    CloseEncoderFrames(&m_pictures);
}

// The evidence hears of the recording, and the first numbered file opens.
bool COARecorder::OpenFirstFile() {
    m_soundCarry = 0;
    m_evidence->useFolder(folder());
    m_evidence->recordingStarted(videoCodecInUse(), m_writerFrameRate, m_videoFormat.header.biWidth,
                                 m_videoFormat.header.biHeight);
    // Which card and sound device this recording (or this reconnect) takes its picture from.
    ManifestLine device;
    device.set("ev", "device");
    device.set("card", m_cardName);
    device.set("sound", m_soundDevice);
    m_evidence->appendLine(std::move(device));
    StartWallClockWatch();
    bool opened;
    {
        LockGuard g(m_currentWriterLock);
        opened = OpenNumberedFile(m_currentWriter.get());
    }
    return opened;
}

void COARecorder::StartWorkers() {
    m_videoWorker = Thread::start([this] { return VideoWorker(); },
                                  {.stackBytes = kRecorderStack, .name = "videoworker"});
    m_audioWorker = Thread::start([this] { return AudioWorker(); },
                                  {.stackBytes = kRecorderStack, .name = "audioworker"});
    m_rotationThread = Thread::start([this] { return RotationThread(); },
                                     {.stackBytes = kRecorderStack, .name = "rotation"});
    if (m_videoWorker)
        m_videoWorkerId = m_videoWorker->id();
    if (m_audioWorker)
        m_audioWorkerId = m_audioWorker->id();
}

int32_t COARecorder::StartRecording() {
    // A teardown started by the recorder itself must be complete before anything else.
    JoinTeardown();
    LockGuard recording(m_recordingLock);
    if (m_recording)
        return 0;
    if (const int32_t refused = CheckStartable())
        return refused;
    if (!PrepareStart())
        return kStartFolderUnavailable;
    if (!StartWriterPrep())
        return -5;
    bool audioAccepted = false;
    COAWriter* first = TakeFirstWriter(&audioAccepted);

    ResetTimeline();

    // From here a failure unwinds everything made so far.
    if (!first) {
        NoteFailure("Can't prepare the writer for the first file");
        return UnwindStart(-5);
    }
    if (!audioAccepted)
        return UnwindStart(kStartAudioFormatRefused);
    if (!SetupSequence())
        return UnwindStart(-1);
    if (m_dateTimeEnabled)
        FitOverlay();
    if (const int32_t refused = InstallCallbacks())
        return DropStartSemaphores(), UnwindStart(refused);
    if (!OpenFirstFile())
        return DropStartSemaphores(), UnwindStart(-5);
    StartWorkers();

    // The recording counts as running from here: a capture that ends at once is torn down.
    m_recording = true;
    bool streaming = m_captureWnd && m_captureWnd->sequenceNoFile();
    if (streaming)
        streaming = waitOne(m_captureStarted, kCaptureStartTimeoutMs, nullptr);
    if (!streaming) {
        TeardownLocked(/*aborted=*/true);  // removes the empty first file too
        return kStartStreamingRefused;
    }
    // What the card streams now is what the files were set up for, or nothing is recorded:
    // its format may have changed since it was read (its source, another program).
    FormatBlock streamed{};
    if (m_captureWnd->getVideoFormat(&streamed, sizeof streamed) &&
        (streamed.header.biWidth != m_videoFormat.header.biWidth ||
         streamed.header.biHeight != m_videoFormat.header.biHeight ||
         streamed.header.biCompression != m_videoFormat.header.biCompression)) {
        const uint32_t standard = m_captureWnd->queryVideoStandard();
        NoteFailure("The card's format changed as the stream started: it streams " +
                    std::to_string(streamed.header.biWidth) + "x" +
                    std::to_string(streamed.header.biHeight) +
                    (standard ? " (standard " + std::to_string(standard) + ")" : "") +
                    ", the recording was set up for " +
                    std::to_string(m_videoFormat.header.biWidth) + "x" +
                    std::to_string(m_videoFormat.header.biHeight));
        TeardownLocked(/*aborted=*/true);
        return kStartStreamingRefused;
    }

    int64_t period = FilePeriod100ns();
    m_counters.framesBeforeSwitchClock = m_counters.framesDelivered.load();
    m_periodsStart100ns = m_clock->GetTime();
    m_clock->AdvisePeriodic(m_periodsStart100ns + period, period, m_rotationDue.get(),
                            &m_rotationCookie);
    Post(EVT_RECORDING_STARTED);
    return 0;
}

int32_t COARecorder::StopRecording() {
    LockGuard recording(m_recordingLock);
    if (!m_recording)
        return 0;
    TeardownLocked(/*aborted=*/false);
    return 0;
}

// The teardown of StopRecording, also run by the teardown thread after a capture that ended
// by itself or a refused write (aborted: nothing is posted but EVT_RECORDING_ABORTED by the
// caller). Order: no more input; the rotation ends without closing; the workers write what is
// queued into the current file; the file is closed; then the writer preparation ends.
void COARecorder::TeardownLocked(bool aborted) {
    m_stopping = true;
    if (m_faults.stopping)
        m_faults.stopping();
    m_stopAt100ns = m_clockSource.now100ns();
    if (m_captureWnd && m_captureWnd->abort())
        waitOne(m_captureEnded, kCaptureStartTimeoutMs, nullptr);
    if (m_captureWnd) {
        m_captureWnd->setCallbackWaveStream(nullptr);
        m_captureWnd->setCallbackVideoStream(nullptr);
        m_captureWnd->setCallbackStatus(nullptr);
    }
    {
        LockGuard g(m_threadStopLock);
        StopRotationThread();
        if (m_rotationCookie) {
            m_clock->Unadvise(m_rotationCookie);
            m_rotationCookie = 0;
        }
        StopVideoWorker();
        StopAudioWorker();
        FlushSoundPending();
        CountFramesNeverDelivered();
        AlignLastFile();
        CloseCurrentFile();
        StopWriterPrepThread();
    }
    // A last file that received nothing (a switch just before the stop, a start that never
    // streamed) holds no evidence: it is not left behind.
    {
        MutexGuard g(m_filesLock);
        if (!m_closedFiles.empty() && m_closedFiles.back().videoFrames == 0 &&
            m_closedFiles.back().audioBytes == 0) {
            std::remove(m_closedFiles.back().path.c_str());
            m_evidence->fileRemoved(m_closedFiles.back().path, "empty");
            m_closedFiles.pop_back();
        }
    }
    m_evidence->recordingStopped(aborted ? "aborted" : "stop");
    m_videoQueue.close();
    m_audioQueue.close();
    m_rotationDue.reset();
    m_writersReady.reset();
    m_writerRefill.reset();
    ClearQueues();
    CloseEncoderFrames(&m_pictures);
    m_lastFrameTime = 0;
    m_recording = false;
    m_stopping = false;
    ReleaseOverlay();
    if (!aborted)
        Post(EVT_RECORDING_STOPPED);
}

void COARecorder::RequestTeardown() {
    MutexGuard g(m_teardownLock);
    if (m_teardownRequested)
        return;
    m_teardownRequested = true;
    // The thread object is made here, on a recorder or capture thread, and joined by the
    // host's thread (StartRecording, the destructor) outside m_recordingLock.
    m_teardownThread = Thread::start(
        [this] {
            LockGuard recording(m_recordingLock);
            if (!m_recording || m_stopping)
                return 0u;
            if (m_counters.writeFailures)
                m_evidence->writeFailed(failureReason());
            TeardownLocked(/*aborted=*/true);
            Post(EVT_RECORDING_ABORTED);
            return 0u;
        },
        {.stackBytes = kRecorderStack, .name = "teardown"});
}

int32_t COARecorder::droppedFrames() {
    LockGuard g(m_droppedLock);
    return m_droppedFrames;
}

std::vector<ClosedFile> COARecorder::closedFiles() {
    MutexGuard g(m_filesLock);
    return m_closedFiles;
}

bool VideoRateOf(COAWriter* w, uint32_t* carried, uint32_t* set, int64_t minSpan100ns) {
    IWMWriterAdvanced* advanced = nullptr;
    if (!w || !w->m_wmWriter ||
        failed(w->m_wmWriter->QueryInterface(IID_IWMWriterAdvanced,
                                             reinterpret_cast<void**>(&advanced))))
        return false;
    WM_WRITER_STATISTICS stats;
    const bool ok = succeeded(advanced->GetStatistics(2, &stats)) && stats.qwSampleCount > 0 &&
                    int64_t(stats.qwSampleCount) * w->m_frameDuration >= minSpan100ns;
    advanced->Release();
    if (ok) {
        *carried = stats.dwAverageBitrate;
        *set = stats.dwExpectedBitrate;
    }
    return ok;
}

uint32_t COARecorder::videoRateCarried(bool* exceeded) {
    uint32_t most = 0;
    bool over = false;
    auto take = [&](uint32_t carried, uint32_t set) {
        most = std::max(most, carried);
        over = over || (set > 0 && carried > set * kRateExceededFactor);
    };
    {
        LockGuard g(m_currentWriterLock);
        uint32_t carried = 0, set = 0;
        if (m_currentWriter && m_currentWriter->m_writing &&
            VideoRateOf(m_currentWriter.get(), &carried, &set, 60'000'000))
            take(carried, set);
    }
    for (const ClosedFile& f : closedFiles())
        take(f.videoBitsPerSecond, f.videoBitsPerSecondSet);
    if (exceeded)
        *exceeded = over;
    return most;
}

std::string COARecorder::videoCodecInUse() {
    MutexGuard g(m_filesLock);
    return m_codecInUse.empty() ? chooseVideoCodec().codec : m_codecInUse;
}

std::string COARecorder::videoCodecRefusal() {
    MutexGuard g(m_filesLock);
    return m_codecInUse.empty() ? chooseVideoCodec().refusal : m_codecRefusal;
}

VideoCodecChoice COARecorder::chooseVideoCodec() const {
    return ChooseVideoCodec(m_videoCodecName, m_videoFormat.header.biWidth,
                            m_videoFormat.header.biHeight, m_writerFrameRate, m_videoBitrate);
}

}  // namespace lx
