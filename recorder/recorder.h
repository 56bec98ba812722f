// COARecorder: the recording engine. It drives one capture window, stamps and queues every
// captured frame and audio buffer, and writes them through prepared writers into a chain of
// numbered .wmv files, each ending with audio and video of the same length.
//
// Threads during a recording: the host's thread (StartRecording, StopRecording, the window
// hook and the device operations), the capture thread of the backend (the three capture
// callbacks and the stamp drawing), WriterPrepThread (lowest priority), VideoWorker,
// AudioWorker and RotationThread, and, after a capture that ended by itself or a refused
// write, one teardown thread that stops the recording from the recorder's side.
//
// The private part groups the fields by the thread or lock that owns them, and names for each
// lock what it guards and where it sits in the lock order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture_window.h"
#include "media/records.h"
#include "platform/clock.h"
#include "platform/refclock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "recorder/events.h"
#include "evidence/evidence.h"
#include "recorder/folder_lock.h"
#include "recorder/sample_queue.h"
#include "recorder/sound_lock.h"
#include "stamp/overlay.h"
#include "wmoutput/encoder_frames.h"

namespace lx {

class COAINSSBuffer;
class COAWriter;
struct RepairResult;
struct VideoCodecChoice;
class SoundResampler;

constexpr uint32_t WM_AUDIO_PAUSE = 0x0401;
constexpr uint32_t WM_VIDEO_PAUSE = 0x0402;

// Extra results of StartRecording: the driver refused to start streaming; another recorder
// holds the folder, or it cannot be used or locked; the driver refused the writer's audio format.
// failureReason() says more.
constexpr int32_t kStartStreamingRefused = -6;
constexpr int32_t kStartFolderUnavailable = -7;
constexpr int32_t kStartAudioFormatRefused = -8;

// One file the recording closed, for summaries and tests.
struct ClosedFile {
    std::string path;
    uint32_t number = 0;
    uint32_t videoFrames = 0;
    uint64_t audioBytes = 0;
    bool finalised = false;              // the writer ended the file cleanly
    uint32_t videoBitsPerSecond = 0;     // what the video stream carried on average
    uint32_t videoBitsPerSecondSet = 0;  // what it was set to
};

// A video stream carrying more than this much above its set rate has "exceeded" it: the
// picture needed more at the encoder's coarsest quantiser.
constexpr double kRateExceededFactor = 1.1;

class COAWriter;
// The average video rate writer w's open file carried and the rate it was set to (bits per
// second); false when no file is open or it holds less than minSpan100ns of video.
bool VideoRateOf(COAWriter* w, uint32_t* carried, uint32_t* set, int64_t minSpan100ns = 0);

// Counters of one recording beyond the dropped-frames figure (all read without a lock).
// Every frame lost (a gap in the capture times, a frame of the wrong size, a full queue) counts
// in the dropped-frames figure and its place in the file holds the last frame again, so the
// picture keeps the capture's time line and the sound is never cut to match it.
struct RecordingCounters {
    std::atomic<uint64_t> framesDelivered{0};       // frames the driver handed over
    std::atomic<uint64_t> framesDuplicated{0};      // extra copies queued to keep pace
    std::atomic<uint64_t> framesSkipped{0};         // early frames left out
    std::atomic<uint64_t> framesQueueFull{0};       // lost to a full video queue
    std::atomic<uint64_t> framesBadSize{0};         // refused: size differs from the format
    std::atomic<uint64_t> framesRepeated{0};        // written in the place of lost frames
    std::atomic<uint64_t> framesNeverDelivered{0};  // due by the capture's clock, never came
    std::atomic<uint64_t> timeDiscontinuities{0};   // breaks in the card's capture times
    std::atomic<uint64_t> soundLosses{0};           // times the sound stopped coming
    std::atomic<uint64_t> soundMissingSamples{0};   // silence where sound did not come
    std::atomic<uint64_t> signalLosses{0};          // times the card's input lost its signal
    std::atomic<uint64_t> audioBuffersLost{0};      // sound that could not be kept
    // Silence in the place of lost sound, or of sound missing beyond the correction's reach.
    std::atomic<uint64_t> audioSamplesSilenced{0};
    // Sound trimmed because it ran ahead beyond the correction's reach (0 in normal operation).
    std::atomic<uint64_t> audioSamplesTrimmed{0};
    std::atomic<uint64_t> audioSamplesEndPadding{
        0};                                     // silence ending the last file with its frames
    std::atomic<double> soundCorrectionPpm{0};  // the resampling correction now
    std::atomic<double> soundOffsetMs{0};       // sound ahead (+) of the picture, as measured
    std::atomic<uint64_t> framesWritten{0};
    std::atomic<uint64_t> audioBytesWritten{0};
    std::atomic<uint64_t> writeFailures{0};
    // Frames delivered before the switch clock started (streaming starts first): the first
    // file holds these on top of one file period.
    std::atomic<uint64_t> framesBeforeSwitchClock{0};
    void reset();
};

// Faults a test injects through its test-only friend (RecorderSeam,
// tests/recorder/recorder_seam.h); every hook is empty in normal use. Set before StartRecording.
struct RecorderFaults {
    std::function<void()> afterWriterPrepared;  // runs after each writer is prepared
    std::function<bool(int kind)> refuseWrite;  // true: this write fails
    std::function<bool()> loseFrame;        // true: this video frame is let go unwritten, unseen
    std::function<bool()> loseSoundBuffer;  // true: this sound buffer is lost
    // The first file's counts start from these instead of from nothing, as if it had been
    // recording for hours: frames of video and bytes of sound (the frames' worth).
    uint32_t firstFileFrames = 0;
    uint64_t firstFileSoundBytes = 0;
    std::function<void()> stopping;  // runs as a teardown begins, before the capture is stopped
};

class COARecorder {
public:
    // clock: the engine's time base; config: what the capture backends get (its clock is set
    // to &clock). Both are kept; clock must outlive the recorder.
    COARecorder(const Clock& clock, CaptureConfig config);
    virtual ~COARecorder();
    COARecorder(const COARecorder&) = delete;
    COARecorder& operator=(const COARecorder&) = delete;

    // ---- Recording ----
    // 0, E_FAIL (not connected), E_INVALIDARG (not YUY2), E_NOTIMPL (standard), -1 (capture
    // parameters), -2/-3/-4 (callbacks), -5 (first file), kStartStreamingRefused,
    // kStartFolderUnavailable, kStartAudioFormatRefused. A failed start leaves nothing behind: no
    // thread, no semaphore, no writer, no callback, no overlay; failureReason() says why when
    // there is more to say than the code. Takes the folder's lock first when it is not held
    // yet, and numbers the first file after every number already used in the folder.
    int32_t StartRecording();
    // Ends the recording: capture stopped, queued samples written into the last file, every
    // file closed. Does nothing (returns 0) when idle.
    int32_t StopRecording();
    bool isRecording() const { return m_recording; }

    // ---- Window hook (the host forwards its window's events) ----
    void AttachToWindow(RecorderHostWindow* window);
    void DetachFromWindow();
    void OnWindowMoved();      // move or resize
    void OnWindowDestroyed();  // teardown, then the destroy callback
    void OnStopRequest();      // stop at once; reported as low disk space

    // ---- Capture device ----
    int32_t CreateCaptureWindow(int32_t width, int32_t height);
    int32_t ConnectDriver();
    int32_t EnablePreview();
    int32_t DisablePreview();
    int32_t GetVideoFormat(FormatBlock* format);
    int32_t SetVideoFormat(const FormatBlock& format);
    int32_t ShowVideoFormatDialog();
    int32_t ShowVideoSourceDialog();
    int32_t SetupSequence();
    int32_t SetFrameRate(float framesPerSecond);
    // 0; -1 while recording; E_FAIL when the driver refuses the format (nothing changed).
    int32_t SetAudioFormat(const WAVEFORMATEX& format);
    int32_t SetAudioBufferSize(uint32_t bytes);
    int32_t SetVideoStreamCallback();
    int32_t SetWaveStreamCallback();
    int32_t SetStatusCallback();
    bool FindCaptureDriver(uint16_t* index);
    // The standard of the connected driver (0..7).
    uint32_t QueryVideoStandard();
    CaptureWindow* captureWindow() { return m_captureWnd.get(); }
    // Why the last connect failed, naming the device.
    std::string connectError() const { return m_connectError; }
    // What the capture backends are given, the clock set to the recorder's.
    const CaptureConfig& captureConfig() const { return m_config; }
    // The sound format the driver delivers (SetAudioFormat) and the frame period set
    // (SetFrameRate); read-only while recording.
    const WAVEFORMATEX& audioFormat() const { return m_audioFormat; }
    uint32_t microsecondsPerFrame() const { return m_usPerFrame; }

    // ---- Stamp ----
    // trueColourDisplay: the display shows 24 or 32 bits per pixel (the host checks).
    // E_FAIL when it does not; 0 otherwise (the stamp is on from here).
    int32_t EnableDateTime(bool trueColourDisplay = true);
    void PrepareOverlay();
    void ReleaseOverlay();
    void DrawDateTime(VIDEOHDR* frame);

    // ---- Folder ----
    // Sets the folder and takes its lock (releasing the previous folder's) before scanning it
    // for the next number. 0; -1 while recording (nothing changed); -2 when the folder's lock
    // could not be taken (folderLockMessage() says why; no scan; StartRecording tries again).
    int32_t SetRecordingFolder(const std::string& path);
    // Whether this recorder holds its folder, and the operator's line when it does not (or when
    // the filesystem refuses locks, FolderLockStatus::Unsupported: recording works, unguarded).
    FolderLockStatus folderLockStatus() const { return m_folderLockStatus; }
    std::string folderLockMessage() const { return m_folderLockMessage; }
    // Repairs the folder's unfinished recordings (RepairFolder), only while this recorder holds
    // the folder's lock and is not recording: a file another live recorder may still be
    // writing is never touched. Nothing otherwise.
    std::vector<RepairResult> RepairUnfinishedRecordings();
    int32_t ScanNextFileNumber();
    uint32_t GetFreeDiskMegabytes();
    std::string folder();
    // The path of the file being written; empty when none is open.
    std::string currentFileName();

    // ---- Housekeeping ----
    // Deletes recordings older than m_keepDays in the folder (never the open file); returns
    // how many went. Nothing in a folder another recorder holds: idle, it takes the folder's
    // lock first. Hosts call it at start-up and once an hour; a recording calls it at every
    // new file.
    int32_t RunRetention();
    // While recording: when the folder's free space is below what the next file needs, runs
    // the retention and measures again; still too little posts the stop request to the host
    // (once per recording) and returns true. Hosts call it once a second.
    bool CheckDiskSpace();
    // The free space CheckDiskSpace asks for: the next file at the set video rate and the audio
    // format's rate (the catalogue's), at least kLowDiskFloorBytes.
    uint64_t DiskNeededForNextFile() const;
    int32_t filesDeleted() const { return m_filesDeleted; }

    // ---- Reading the recording ----
    // Why the current or last recording or start failed, one line with the path and the
    // system's reason where there are any; empty when nothing failed.
    std::string failureReason();
    // What is wrong now while the recording goes on ("no sound from \"hw:1\" since 22:40:06",
    // "NO SIGNAL from ..."); empty when nothing is. Any thread.
    std::string alerts();
    // Whether the card's input has its signal (true when the card does not say). Any thread.
    bool signalPresent() const { return m_signalPresent; }
    // Whether sound comes from the sound device (false while silence stands in). Any thread.
    bool soundPresent() const { return m_soundPresent; }
    // What names the card of the last recording across a replug (CaptureDevice::identity);
    // empty when its description does. Host's thread.
    const std::string& cardIdentity() const { return m_cardIdentity; }
    int32_t droppedFrames();
    std::vector<ClosedFile> closedFiles();  // of the current or last recording
    // The largest average video rate (bits per second) a file of the current or last recording
    // carried, the open file included once it holds six seconds (twice the rate control's
    // buffer, so that the buffer's first filling does not count); and whether that exceeded the
    // set rate (kRateExceededFactor).
    uint32_t videoRateCarried(bool* exceeded);
    const RecordingCounters& counters() const { return m_counters; }
    // The video codec the files carry (the one asked for, or what stands in for it).
    std::string videoCodecInUse();
    // Why the codec asked for was not taken (its encoder cannot code the picture), else empty.
    std::string videoCodecRefusal();
    VideoCodecChoice chooseVideoCodec() const;  // from the settings and the capture format
    // The folder's signed manifest (evidence/evidence.h): RepairUnfinishedRecordings, the
    // retention and every recording write to it.
    EvidenceLog& evidence() { return *m_evidence; }

    // ---- Settings the host sets before StartRecording ----
    uint32_t m_videoBitrate = 0;               // bits per second (kbps x 1024)
    uint32_t m_keyFrameInterval = 0xFFFFFFFF;  // frames
    std::string m_audioFormatName;
    // The codec asked for ("Windows Media Video 9" by default): the files carry it when the
    // catalogue lists it and its encoder can code the picture (ChooseVideoCodec).
    std::string m_videoCodecName;
    int32_t m_minutesPerFile = 1;
    int32_t m_secondsPerFile = 0;  // when > 0, files are this many seconds long instead
    // The length at which the host will stop the recording (lumarectix-record --for), on the
    // clock of the file periods; 0: none planned. A period that ends at or after it starts no
    // new file: the stop that follows ends the last file, the frames before it included.
    int64_t m_plannedLength100ns = 0;
    std::string m_driverMatch = "Osprey";  // substring of the driver description
    uint8_t m_overlayWeight = 128;
    int32_t m_overlayCorner = 3;
    std::string m_overlayFontFace = "Tahoma";
    int32_t m_overlayFontHeight = 15;
    uint32_t m_overlayTextColor = 0xC2C2C2;
    uint32_t m_overlayBackColor = 0x111111;
    void (*m_destroyCallback)(void*) = nullptr;
    void* m_destroyContext = nullptr;
    PreviewSink* m_previewSink = nullptr;  // live picture frames, set before CreateCaptureWindow
    CaptureDialogHost* m_dialogHost = nullptr;
    int32_t m_keepDays = -1;  // -1 keeps every recording
    // When set, the retention deletes only the recordings for which it says true (those
    // archived, when archiving is on). Called on the rotation and the host's threads.
    std::function<bool(const std::string& name)> m_retentionMayDelete;

private:
    friend struct RecorderSeam;  // tests only

    // ---- The recording's threads and callbacks ----
    uint32_t VideoWorker();
    uint32_t AudioWorker();
    uint32_t RotationThread();
    uint32_t WriterPrepThread();
    // The capture callbacks (capture thread): the window's user data is the recorder.
    static int VideoStreamCallback(CaptureWindow* window, VIDEOHDR* frame);
    static int WaveStreamCallback(CaptureWindow* window, WAVEHDR* buffer);
    static int StatusCallback(CaptureWindow* window, int id, const char* text);
    void OnVideoFrame(VIDEOHDR* frame);
    void OnAudioBuffer(WAVEHDR* buffer);
    void OnStatus(int id, const char* text);
    // The analog side (analog_watch.cpp), on the capture thread.
    void WatchSound(int64_t now100ns);
    void WatchPicture();
    double FramePeriod100ns() const;
    int64_t FramesOwed(int64_t now100ns) const;
    void NoteSoundMissing(int64_t since100ns, const std::string& why) LX_REQUIRES(m_waveLock);
    void SoundReturned(uint32_t made, int64_t now100ns) LX_REQUIRES(m_waveLock);
    double PictureAtSamples(int64_t now100ns) const LX_REQUIRES(m_waveLock);
    void FillSilenceTo(double upTo) LX_REQUIRES(m_waveLock);
    void OnSoundStatus(bool lost, const std::string& text);
    void OnSignalStatus(bool lost, const std::string& text);
    void OnFormatChanged(uint32_t frameBytes);

    // The worker's side of the switch handshake (RotationThread has the other): sets `told`,
    // then waits for `answer`; false when the worker's stop came first. A pause message carries
    // its two events (paused, go); a top-up ends with m_workerDone, then the resume.
    static bool WorkerHandshake(Event& told, Event& answer, Event& stop);

    // ---- Parts of the start, the switch and the teardown ----
    void Post(RecorderEvent event);
    void ResetSignals();   // host's thread, at the start
    void ResetTimeline();  // host's thread, before the callbacks go in
    // The steps of StartRecording, in the order it takes them (host's thread).
    int32_t CheckStartable();
    bool PrepareStart();
    bool StartWriterPrep();
    COAWriter* TakeFirstWriter(bool* audioAccepted);
    int32_t UnwindStart(int32_t result);
    void FitOverlay();
    int32_t InstallCallbacks();
    void DropStartSemaphores();
    bool OpenFirstFile();
    void StartWorkers();
    std::unique_ptr<COAWriter> TakePreparedWriter();
    void ClearQueues();
    void CloseCurrentFile();
    void StopRotationThread();
    void StopVideoWorker();
    void StopAudioWorker();
    void StopWriterPrepThread();
    void RequestTeardown();  // from the capture thread or a failing worker
    void TeardownLocked(bool aborted);
    void JoinTeardown();
    void StartSoundPath();
    bool QueueSoundPending() LX_REQUIRES(m_waveLock);
    void FlushSoundPending();
    COAINSSBuffer* SplitAudioBuffer(COAINSSBuffer* buffer, uint32_t keep);
    void CountFramesNeverDelivered();
    bool WriteSample(COAINSSBuffer* buffer, int kind);
    int64_t FilePeriod100ns() const;
    void AlignLastFile();
    int64_t ExtendCaptureTime(uint32_t timeCapturedMs, int64_t now100ns);
    void CountFramesLostBefore(int64_t time);
    void NoteFrameOnTimeline(int64_t captureMs, int64_t now100ns);
    bool OpenNumberedFile(COAWriter* writer) LX_REQUIRES(m_currentWriterLock);
    void NoteFailure(const std::string& why);              // keeps the first reason of a recording
    void NoteWriteFailure(int kind, bool refusedByFault) LX_REQUIRES(m_currentWriterLock);
    bool TakeFolderLock();  // host's thread; true when held or unsupported
    // Evidence (evidence_hooks.cpp).
    EvidenceCounters EvidenceNow();
    void StartWallClockWatch();
    void CheckWallClock();

    // ---- Locks, and what each guards ----
    // Lock order (a lock is taken only under the ones before it): m_recordingLock >
    // m_threadStopLock > m_waveLock > a sample queue's lock; m_threadStopLock >
    // m_currentWriterLock > m_droppedLock and m_folderLock; m_writerSlotsLock > m_folderLock.
    // m_filesLock, m_teardownLock and the sample queues' locks are taken last, under any of
    // them, and nothing is taken under them. No lock is held across a wait for another thread
    // except m_recordingLock and m_threadStopLock while threads are joined.
    // Whether a recording runs and its whole life: StartRecording, StopRecording, the teardown
    // thread and DetachFromWindow hold it from start to end, so that a start and a stop never
    // overlap; it guards the recording's threads, events and semaphores below.
    // The fields below name their lock (LX_GUARDED_BY), and the locks their order
    // (LX_ACQUIRED_AFTER): clang -Wthread-safety checks both (platform/thread_annotations.h).
    Lock m_recordingLock;
    // the stopping of the recording's threads, one stopper at a time
    Lock m_threadStopLock LX_ACQUIRED_AFTER(m_recordingLock);
    Lock m_folderLock LX_ACQUIRED_AFTER(m_currentWriterLock, m_writerSlotsLock);  // m_folder
    Lock m_droppedLock LX_ACQUIRED_AFTER(m_currentWriterLock);                    // m_droppedFrames
    // the sound's side of the time line (below); held through each wave callback
    Lock m_waveLock LX_ACQUIRED_AFTER(m_threadStopLock);
    Lock m_writerSlotsLock;  // m_writerSlots
    // m_currentWriter, m_currentFileNumber and every write into the file
    Lock m_currentWriterLock LX_ACQUIRED_AFTER(m_threadStopLock);
    // m_closedFiles, m_codecInUse, m_failureReason, m_codecRefusal
    Mutex m_filesLock LX_ACQUIRED_AFTER(m_recordingLock, m_threadStopLock, m_waveLock,
                                        m_currentWriterLock, m_droppedLock, m_folderLock,
                                        m_writerSlotsLock);
    // m_teardownRequested, m_teardownThread
    Mutex m_teardownLock LX_ACQUIRED_AFTER(m_recordingLock, m_threadStopLock, m_waveLock,
                                           m_currentWriterLock, m_droppedLock, m_folderLock,
                                           m_writerSlotsLock);

    // ---- Set at construction, never changed ----
    const Clock& m_clockSource;
    CaptureConfig m_config;
    std::unique_ptr<ReferenceClock> m_clock;
    std::unique_ptr<EvidenceLog> m_evidence;  // its own lock; any thread

    // ---- Host's thread: the device, the window, the folder's lock (idle or recording) ----
    RecorderHostWindow* m_notifyWnd = nullptr;  // Post reads it on the recording's threads
    RecorderHostWindow* m_mainWnd = nullptr;
    bool m_attached = false;
    std::unique_ptr<CaptureWindow> m_captureWnd;
    bool m_connected = false;
    bool m_previewOn = false;
    int32_t m_previewMaxWidth = 0, m_previewMaxHeight = 0;
    std::string m_connectError;
    // The folder's lock: set and read on the host's thread only (SetRecordingFolder,
    // StartRecording); the folder check of CheckDiskSpace reads it while it cannot change.
    std::unique_ptr<FolderLock> m_folderHold;
    FolderLockStatus m_folderLockStatus = FolderLockStatus::Failed;
    std::string m_folderLockMessage = "No recording folder is set";
    RecorderFaults m_faults;
    // Free bytes of the folder's volume; empty measures the volume (tests inject a small disk).
    std::function<uint64_t(const std::string& folder)> m_freeBytesSource;

    // ---- Set before StartRecording starts the threads, read-only while recording ----
    FormatBlock m_videoFormat{};
    WAVEFORMATEX m_audioFormat{};
    uint32_t m_audioBufferSize = 0;
    uint32_t m_usPerFrame = 40000;
    bool m_ntscRate = false;
    float m_framesPerSecond = 25.0f;
    float m_msPerFrame = 40.0f;
    float m_writerFrameRate = 25.0f;
    OverlayState m_overlay;  // drawn on the capture thread
    // The pictures the frame callback converts each frame into, in the encoder's own layout:
    // opened before the callbacks go in, closed after the recording (the pool itself is
    // thread-safe; a picture goes back to it when its last holder lets it go).
    EncoderFrames m_pictures;
    std::atomic<int32_t> m_dateTimeEnabled{0};  // the host turns the stamp on; the start off
    // Who the alerts name: the sound device and the card, as the connected device says.
    std::string m_soundDevice, m_cardName;
    std::string m_cardIdentity;  // host's thread; kept after the recording, for a reconnect

    // ---- The recording's threads and their signals (made by StartRecording, ended by the
    // teardown, both under m_recordingLock) ----
    std::unique_ptr<Thread> m_writerThread, m_rotationThread, m_videoWorker, m_audioWorker;
    uint32_t m_audioWorkerId = 0, m_videoWorkerId = 0;
    Event m_writerThreadStop, m_writerRefill;
    std::unique_ptr<Semaphore> m_writersReady;  // one count per prepared writer
    Event m_videoWorkerStop, m_audioWorkerStop, m_rotationStop;
    Event m_captureStarted, m_captureEnded;  // set by the status callback
    // The switch handshake between RotationThread and the workers: a pause message carries
    // the worker's paused and go events; m_workerDone ends a top-up, the resume events end the
    // wait after one.
    Event m_videoPaused, m_videoGo, m_audioPaused, m_audioGo;
    Event m_workerDone, m_audioResume, m_videoResume;
    std::unique_ptr<Semaphore> m_rotationDue;  // one count per file period; a clock step adds one
    uintptr_t m_rotationCookie = 0;            // the clock's periodic advice
    std::atomic<bool> m_recording{false};
    std::atomic<bool> m_stopping{false};       // the teardown is under way
    std::atomic<bool> m_stopRequested{false};  // the low-disk stop was posted this recording
    int64_t m_stopAt100ns = 0;                 // clock time the capture was asked to stop

    // ---- Capture thread only (the three callbacks) ----
    int64_t m_lastFrameTime = 0;  // capture time (ms, extended) of the last frame on the time line
    int64_t m_timeBase = 0;       // capture time of the recording's first frame
    uint32_t m_lastRawCaptureTime = 0;    // the driver's capture time of the last frame, as given
    int64_t m_lastFrameArrival100ns = 0;  // clock time the last frame came
    // A capture time further ahead of the last than the clock saw pass, by more than this, is
    // a break in the card's time line.
    static constexpr int64_t kCaptureTimeSlackMs = 2000;
    uint32_t m_repeatsOwed = 0;     // lost frames not yet queued
    uint32_t m_framesUnfilled = 0;  // lost frames beyond what a gap fills
    // The newest picture queued (one reference held): a gap in the picture while sound comes is
    // filled with it as the gap goes on, and the frame that ends the gap counts only the rest.
    COAINSSBuffer* m_lastPicture = nullptr;
    uint32_t m_gapFilled = 0;  // frames of the present gap already on the time line
    // The sound this far ahead of the picture: the picture's frames are lost, not late (a burst
    // of sound the device held, or sound that runs ahead of the card's frames, stays below it).
    static constexpr int64_t kPictureStall100ns = 10'000'000;
    int64_t m_frameDelay100ns = 0;
    int64_t m_frameDelayNoted100ns = 0;  // when the delay was last looked at; 0 none
    int64_t m_recentLateness100ns[25] = {};
    uint32_t m_recentLatenessNext = 0;
    int64_t m_firstFrameArrival100ns = 0;
    bool m_signalLost = false;  // the card said its input has no signal
    // Frames of one wrong size in a row: this many are another format, not damaged frames.
    static constexpr uint32_t kFormatChangeFrames = 25;
    uint32_t m_badSizeRun = 0, m_badSizeBytes = 0;
    int64_t m_wallOffset100ns = 0;  // set before streaming
    int m_utcOffsetSec = 0;         // set before streaming
    // Written by the capture thread, read by the others:
    // Frames on the time line put into the video queue: duplicates and the repeats standing in
    // for lost frames included.
    std::atomic<uint32_t> m_framesQueued{0};
    // Clock time the last frame on the time line was captured: its capture time plus the
    // driver's delay, the least (arrival - capture time) seen, allowed to grow 1 ms a second.
    std::atomic<int64_t> m_lastFrameAt100ns{0};
    // The driver's own stamp of that frame (its dwTimeCaptured, as given), which the sound's
    // stamps are measured against when the driver gives them.
    std::atomic<uint32_t> m_lastFrameStampMs{0};
    // How late the source delivers, as the least lateness of the last frames: a source that
    // runs behind its own clock (a stall it catches up from, a clock too fast for it) delivers
    // its sound as late as its frames.
    std::atomic<int64_t> m_frameLag100ns{0};
    std::atomic<bool> m_switchAsked{false};       // the next release of m_rotationDue must switch
    std::atomic<int64_t> m_periodsStart100ns{0};  // clock time the file periods count from

    // ---- Guarded by m_waveLock: the sound's side of the time line ----
    bool m_audioStarted LX_GUARDED_BY(m_waveLock) = false;
    uint32_t m_audioStartFrame LX_GUARDED_BY(m_waveLock) = 0;
    uint64_t m_audioBytesQueued LX_GUARDED_BY(m_waveLock) = 0;
    std::unique_ptr<SoundResampler> m_resampler LX_GUARDED_BY(m_waveLock);
    SoundLock m_soundLock LX_GUARDED_BY(m_waveLock);
    SoundLockLaw m_soundLaw LX_GUARDED_BY(m_waveLock);
    // output samples given to the time line so far
    uint64_t m_soundTimeline LX_GUARDED_BY(m_waveLock) = 0;
    // sound not yet queued (the queue was full)
    std::vector<int16_t> m_soundPending LX_GUARDED_BY(m_waveLock);
    // silence owed before m_soundPending, in samples
    uint64_t m_soundPendingSilence LX_GUARDED_BY(m_waveLock) = 0;
    // samples still to trim from the sound to come
    uint64_t m_soundTrimOwed LX_GUARDED_BY(m_waveLock) = 0;
    int64_t m_soundArrival100ns LX_GUARDED_BY(m_waveLock) = 0;  // clock time of the last buffer
    std::vector<int16_t> m_soundScratch LX_GUARDED_BY(m_waveLock);
    // Sound that has not come for this long while frames do is missing (silence stands in).
    static constexpr int64_t kSoundStall100ns = 5'000'000;
    bool m_soundMissing LX_GUARDED_BY(m_waveLock) = false;  // no sound now: silence is filled
    uint64_t m_soundMissingThisLoss LX_GUARDED_BY(m_waveLock) = 0;  // silence since it went
    std::string m_soundFailure LX_GUARDED_BY(m_waveLock);  // the sound device's error, if any

    // ---- The sample queues: the capture thread pushes, one worker pops (sample_queue.h) ----
    // A worker that has written everything queued sleeps until this many buffers are queued
    // again (or a stop wakes it): one wake-up a burst instead of one a frame. A kill loses up
    // to a burst less one of each more than the file's unfinished end.
    static constexpr uint32_t kVideoBurst = 8;
    static constexpr uint32_t kAudioBurst = 8;
    SampleQueue m_videoQueue, m_audioQueue;

    // ---- VideoWorker only (RotationThread reads m_fileVideoFrames while it is paused) ----
    uint32_t m_fileVideoFrames = 0;
    COAINSSBuffer* m_lastVideoFrame = nullptr;  // the last frame written, one reference
    std::atomic<int32_t> m_videoTopUp{-1};      // frames still owed to the old file; -1 none

    // ---- RotationThread while both workers are paused, then the teardown ----
    // What the file's frames' worth of sound starts with: the fraction of a sample the files
    // before left over (file_switch.h); 0 for a recording's first file.
    int64_t m_soundCarry = 0;

    // ---- AudioWorker only (RotationThread reads m_fileAudioBytes while it is paused) ----
    uint64_t m_fileAudioBytes = 0;          // a day-long file holds over 4 GiB of capture PCM
    COAINSSBuffer* m_audioCarry = nullptr;  // split remainder, first audio of the new file
    std::atomic<int32_t> m_audioTopUp{-1};  // bytes still owed to the old file; -1 none

    // ---- Guarded by the lock named ----
    std::string m_folder LX_GUARDED_BY(m_folderLock);
    int32_t m_droppedFrames LX_GUARDED_BY(m_droppedLock) = 0;
    // The wall time (ms) at which the newest frame went on the time line, and how many frames
    // were on it then: where a new file's first frame sits on the wall clock.
    int64_t m_newestFrameWallMs LX_GUARDED_BY(m_droppedLock) = -1;
    uint32_t m_framesQueuedAtNewest LX_GUARDED_BY(m_droppedLock) = 0;
    std::unique_ptr<COAWriter> m_writerSlots[2] LX_GUARDED_BY(m_writerSlotsLock);
    std::unique_ptr<COAWriter> m_currentWriter LX_GUARDED_BY(m_currentWriterLock);
    uint32_t m_currentFileNumber LX_GUARDED_BY(m_currentWriterLock) = 0;
    // The next file's number: the host's thread while idle, under m_currentWriterLock while
    // recording.
    uint32_t m_nextFileNumber = 0xFFFFFFFF;
    std::vector<ClosedFile> m_closedFiles LX_GUARDED_BY(m_filesLock);
    std::string m_codecInUse LX_GUARDED_BY(m_filesLock);
    std::string m_failureReason LX_GUARDED_BY(m_filesLock);
    std::string m_codecRefusal LX_GUARDED_BY(m_filesLock);
    // empty when all is well
    std::string m_soundAlert LX_GUARDED_BY(m_filesLock), m_signalAlert LX_GUARDED_BY(m_filesLock);
    bool m_teardownRequested LX_GUARDED_BY(m_teardownLock) = false;
    // Made on a recorder or capture thread, joined by the host's thread, never under
    // m_recordingLock.
    std::unique_ptr<Thread> m_teardownThread LX_GUARDED_BY(m_teardownLock);

    // ---- Any thread, without a lock ----
    RecordingCounters m_counters;
    std::atomic<bool> m_signalPresent{true};  // written by the capture thread
    std::atomic<bool> m_soundPresent{true};   // written by the capture thread
    std::atomic<int32_t> m_filesDeleted{0};
};

}  // namespace lx
