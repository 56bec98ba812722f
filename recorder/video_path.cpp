// The video path: the frame callback that stamps, paces and queues every captured frame, and
// VideoWorker, which writes the queued frames into the current file.
#include <algorithm>
#include <cmath>

#include "recorder/recorder.h"
#include "wmoutput/sample_buffer.h"
#include "wmoutput/writer.h"

namespace lx {

namespace {

// A gap in the capture times is filled with repeats of the last frame up to this many frames.
constexpr uint32_t kMaxRepeatsPerGap = 25 * 60;

}  // namespace

int COARecorder::VideoStreamCallback(CaptureWindow* window, VIDEOHDR* frame) {
    static_cast<COARecorder*>(window->userData())->OnVideoFrame(frame);
    return 0;
}

int32_t COARecorder::SetVideoStreamCallback() {
    if (m_recording)
        return 1;
    return m_captureWnd ? m_captureWnd->setCallbackVideoStream(VideoStreamCallback) : 0;
}

// The capture time on 64 bits, on the recording's time line: the driver's 32-bit millisecond
// counter wraps, which is a small step forward from the last frame. A step back, or one forward
// that the clock did not see pass (a card whose counter restarts or jumps), is a break in the
// card's time line: counted, and the frame is taken as the one after the last, so the frames
// after it are measured from there.
int64_t COARecorder::ExtendCaptureTime(uint32_t timeCapturedMs, int64_t now100ns) {
    const int32_t stepMs = int32_t(timeCapturedMs - m_lastRawCaptureTime);
    m_lastRawCaptureTime = timeCapturedMs;
    const int64_t sawMs = (now100ns - m_lastFrameArrival100ns) / 10000;
    m_lastFrameArrival100ns = now100ns;
    if (stepMs >= 0 && stepMs <= sawMs + kCaptureTimeSlackMs)
        return m_lastFrameTime + stepMs;
    m_counters.timeDiscontinuities++;
    ManifestLine line;
    line.set("ev", "timebreak");
    line.set("step_ms", int64_t(stepMs));
    line.set("after_ms", sawMs);
    m_evidence->appendLine(std::move(line));
    return m_lastFrameTime + int64_t(std::lround(m_msPerFrame));
}

// Counts the frames lost between the last frame on the time line and one captured at time: a
// gap of n frame times holds n - 1 lost frames. Capture times are whole milliseconds, cut
// down, and an NTSC frame time is not (two frames are 66 ms, not 66.7): the gap is measured
// with the millisecond the stamps may have lost, so a lost frame is never taken for a late
// one, and a frame late by less than a frame time is not taken for a lost one.
void COARecorder::CountFramesLostBefore(int64_t time) {
    const int64_t gapMs = time - m_lastFrameTime;
    const int64_t gap = int64_t(double(gapMs + 1) / double(m_msPerFrame));
    if (gap <= 1)
        return;
    // Up to a minute of them; the rest leave a gap the sound lock closes.
    LockGuard g(m_droppedLock);
    m_droppedFrames += int32_t(gap - 1);
    const uint32_t fill = uint32_t(std::min<int64_t>(gap - 1, kMaxRepeatsPerGap));
    m_repeatsOwed += fill;
    m_framesUnfilled += uint32_t(gap - 1) - fill;
}

void COARecorder::OnVideoFrame(VIDEOHDR* frame) {
    m_counters.framesDelivered++;
    CheckWallClock();
    const float frameTimeMs = float(m_usPerFrame) / 1000.0f;
    const int64_t now = m_clockSource.now100ns();
    // A frame whose size is not the format's is not a frame of this recording.
    const uint32_t expected =
        uint32_t(m_videoFormat.header.biWidth) * uint32_t(m_videoFormat.header.biHeight) * 2;
    if (!frame->lpData || frame->dwBytesUsed != expected || expected == 0) {
        // Counted once as dropped, and its place holds the last frame again; its capture time
        // moves the time line on, so the next frame does not count it again as a gap.
        m_counters.framesBadSize++;
        m_badSizeRun = frame->dwBytesUsed == m_badSizeBytes ? m_badSizeRun + 1 : 1;
        m_badSizeBytes = frame->dwBytesUsed;
        if (m_badSizeRun == kFormatChangeFrames && m_badSizeBytes != 0)
            OnFormatChanged(m_badSizeBytes);
        {
            LockGuard g(m_droppedLock);
            m_droppedFrames++;
        }
        if (m_framesQueued != 0) {
            const int64_t time = ExtendCaptureTime(frame->dwTimeCaptured, now);
            CountFramesLostBefore(time);
            m_lastFrameTime = time;
            m_repeatsOwed++;
            NoteFrameOnTimeline(m_lastFrameTime, now);
        }
        WatchSound(now);
        return;
    }
    m_badSizeRun = 0;
    if (m_dateTimeEnabled)
        DrawDateTime(frame);

    int copies = 1;
    if (m_framesQueued != 0) {
        const int64_t time = ExtendCaptureTime(frame->dwTimeCaptured, now);
        CountFramesLostBefore(time);
        m_lastFrameTime = time;
        int64_t n = int64_t(m_framesQueued) + m_repeatsOwed + m_framesUnfilled;
        // NTSC frames come at the standard's 1001/30 ms (33367 us, the driver's whole
        // microseconds, is 10 ppm longer: measured against it, one frame in 100 000, one an
        // hour, would look early and be skipped).
        int64_t expectedMs = m_ntscRate ? n * 1001 / 30 : n * int64_t(m_usPerFrame) / 1000;
        int32_t drift = int32_t(uint32_t(time - m_timeBase - expectedMs));
        if (float(drift) >= frameTimeMs) {
            copies = 2;
            m_counters.framesDuplicated++;
        } else if (float(drift) <= -frameTimeMs) {
            copies = 0;
            m_counters.framesSkipped++;
        }
    } else {
        // The first frame sets the time line the later ones are measured against, so a
        // driver counter that does not start at 0 (or is about to wrap) counts no drop.
        m_lastFrameTime = frame->dwTimeCaptured;
        m_timeBase = frame->dwTimeCaptured;
        m_lastRawCaptureTime = frame->dwTimeCaptured;
        m_lastFrameArrival100ns = now;
        m_firstFrameArrival100ns = now;
    }

    // The frame is converted once, straight from the driver's buffer into a picture in the
    // encoder's layout; a second copy on the time line is the same picture again.
    COAINSSBuffer* picture = nullptr;
    for (int i = 0; i < copies; ++i) {
        if (!picture &&
            failed(ConvertIntoPictureSample(m_pictures, frame->lpData,
                                            int(m_videoFormat.header.biWidth) * 2, &picture))) {
            m_repeatsOwed++;
            LockGuard g(m_droppedLock);
            m_droppedFrames++;
            continue;
        }
        picture->AddRef();  // the queue's reference
        // The frames lost since the last one queued go in first, as repeats.
        if (m_videoQueue.push(picture, m_repeatsOwed)) {
            m_framesQueued += m_repeatsOwed + 1;
            m_repeatsOwed = 0;
        } else {
            picture->Release();
            m_counters.framesQueueFull++;
            m_repeatsOwed++;
            LockGuard g(m_droppedLock);
            m_droppedFrames++;
        }
    }
    safeRelease(picture);
    if (copies > 0)
        NoteFrameOnTimeline(m_lastFrameTime, now);
    WatchSound(now);
}

// The newest frame on the time line was captured at captureMs (driver time, extended): where
// that is on the clock tells the sound path where the picture is.
void COARecorder::NoteFrameOnTimeline(int64_t captureMs, int64_t now100ns) {
    const int64_t captured = (captureMs - m_timeBase) * 10000;
    const int64_t delay = now100ns - captured;
    if (m_frameDelayNoted100ns == 0 || delay < m_frameDelay100ns) {
        m_frameDelay100ns = delay;
    } else {
        m_frameDelay100ns =
            std::min(delay, m_frameDelay100ns + (now100ns - m_frameDelayNoted100ns) / 1000);
    }
    m_frameDelayNoted100ns = std::max<int64_t>(now100ns, 1);
    const int64_t at = captured + m_frameDelay100ns;
    m_lastFrameAt100ns = at;
    m_lastFrameStampMs = m_lastRawCaptureTime;
    constexpr uint32_t kRecent = sizeof m_recentLateness100ns / sizeof m_recentLateness100ns[0];
    m_recentLateness100ns[m_recentLatenessNext++ % kRecent] = now100ns - at;
    const uint32_t seen = std::min(m_recentLatenessNext, kRecent);
    m_frameLag100ns = *std::min_element(m_recentLateness100ns, m_recentLateness100ns + seen);
}

// After the capture has ended: frames its clock had made due by the stop but that never came
// (a source too slow for its own clock) are counted as dropped.
void COARecorder::CountFramesNeverDelivered() {
    if (m_framesQueued == 0 || m_stopAt100ns <= m_firstFrameArrival100ns)
        return;
    const double periodMs = m_ntscRate ? 1001.0 / 30.0 : m_usPerFrame / 1000.0;
    const int64_t due = int64_t(double(m_stopAt100ns - m_firstFrameArrival100ns) / 1e4 / periodMs);
    const int64_t last = std::llround(double(m_lastFrameTime - m_timeBase) / periodMs);
    // One frame of slack: a real driver may still hold the frame due at the stop.
    const int64_t never = due - last - 1;
    if (never <= 0)
        return;
    m_counters.framesNeverDelivered += uint64_t(never);
    LockGuard g(m_droppedLock);
    m_droppedFrames += int32_t(never);
}

// One sample into the current file, under m_currentWriterLock. false when it was refused.
bool COARecorder::WriteSample(COAINSSBuffer* buffer, int kind) {
    LockGuard w(m_currentWriterLock);
    uint32_t len = 0;
    buffer->GetLength(&len);
    const bool refused = m_faults.refuseWrite && m_currentWriter && m_faults.refuseWrite(kind);
    if (kind == kSampleVideo && m_faults.loseFrame && m_faults.loseFrame())
        return true;  // a fault that loses a frame without a trace: the chain check must see it
    if (!m_currentWriter || refused || m_currentWriter->WriteMediaSample(buffer, kind) != 0) {
        m_counters.writeFailures++;
        NoteWriteFailure(kind, refused);
        return false;
    }
    if (kind == kSampleVideo) {
        m_counters.framesWritten++;
    } else {
        m_counters.audioBytesWritten += len;
    }
    return true;
}

uint32_t COARecorder::VideoWorker() {
    AssertOnThread("videoworker");
    m_videoTopUp = -1;
    m_fileVideoFrames = m_faults.firstFileFrames;
    ThreadMessage msg;
    peekMessage(&msg, WM_AUDIO_PAUSE - 1, WM_VIDEO_PAUSE, false);  // makes the message queue
    SampleQueue& q = m_videoQueue;

    // Writes the oldest queued frame, if any: 1, or 2 when it wrote a repeat standing in for a
    // lost frame and the frame itself is still to come; -1 when the write failed.
    auto writeNext = [&]() -> int {
        uint32_t repeats = 0;
        COAINSSBuffer* buffer = q.front(&repeats);
        if (!buffer)
            return 0;
        if (repeats > 0) {
            // A lost frame's place: the last frame written again (this one if there is none).
            if (!WriteSample(m_lastVideoFrame ? m_lastVideoFrame : buffer, kSampleVideo))
                return -1;
            m_fileVideoFrames++;
            m_counters.framesRepeated++;
            q.takeRepeat();
            return 2;
        }
        if (!WriteSample(buffer, kSampleVideo))
            return -1;
        m_fileVideoFrames++;
        // The queue's reference moves to m_lastVideoFrame: the end of the recording may need
        // the last frame once more.
        COAINSSBuffer* written = q.pop();
        safeRelease(m_lastVideoFrame);
        m_lastVideoFrame = written;
        return 1;
    };

    bool failedWrite = false;
    for (;;) {
        if (peekMessage(&msg, WM_AUDIO_PAUSE - 1, WM_VIDEO_PAUSE, true) &&
            msg.message == WM_VIDEO_PAUSE) {
            // The frames a burst still held when the pause was asked end the old file.
            int wrote = 1;
            while (q.queuedBeforePause() > 0 && (wrote = writeNext()) > 0) {
            }
            if (wrote < 0) {
                failedWrite = true;
                break;
            }
            if (!WorkerHandshake(*reinterpret_cast<Event*>(msg.wParam),
                                 *reinterpret_cast<Event*>(msg.lParam), m_videoWorkerStop))
                break;
        }
        // Everything queued is written before the worker sleeps again: on an empty queue it
        // sleeps until a burst of frames is queued (a top-up takes each frame as it comes), or
        // until the stop's wake-up.
        q.wait(m_videoTopUp != -1 ? 1 : kVideoBurst);
        int wrote = writeNext();
        if (wrote < 0) {
            failedWrite = true;
            break;
        }
        if (wrote > 0 && m_videoTopUp != -1) {
            if (--m_videoTopUp == 0) {
                const bool resumed =
                    WorkerHandshake(m_workerDone, m_videoResume, m_videoWorkerStop);
                m_videoTopUp = -1;
                if (!resumed)
                    break;
            }
        }
        if (m_videoWorkerStop.test())
            break;
    }
    if (failedWrite) {
        if (m_videoTopUp != -1)
            m_workerDone.set();  // a waiting switch is not left waiting
        RequestTeardown();
        return 0;
    }
    // Stopped: the capture has ended, so what is queued is all there is; it belongs in the
    // current file.
    while (writeNext() > 0) {
    }
    return 0;
}

}  // namespace lx
