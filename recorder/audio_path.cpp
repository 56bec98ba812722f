// The audio path: the wave callback that keeps the sound in step with the frames queued (by
// resampling it a little faster or slower, see sound_lock.h) and queues it, and AudioWorker,
// which writes it into the current file and supplies the exact number of bytes a file switch
// asks for.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "recorder/recorder.h"
#include "recorder/resampler.h"
#include "wmoutput/sample_buffer.h"
#include "wmoutput/writer.h"

namespace lx {

namespace {

// Sound held aside while the queue is full is kept up to this long; older sound beyond it is
// lost and silence of its length takes its place.
constexpr uint32_t kMaxPendingSeconds = 30;

}  // namespace

int COARecorder::WaveStreamCallback(CaptureWindow* window, WAVEHDR* buffer) {
    static_cast<COARecorder*>(window->userData())->OnAudioBuffer(buffer);
    return 0;
}

int32_t COARecorder::SetWaveStreamCallback() {
    if (m_recording)
        return 1;
    return m_captureWnd ? m_captureWnd->setCallbackWaveStream(WaveStreamCallback) : 0;
}

// Called by StartRecording once the audio format is known, before the capture begins.
void COARecorder::StartSoundPath() {
    LockGuard wave(m_waveLock);
    m_audioStarted = false;
    m_audioBytesQueued = 0;
    if (!m_resampler)
        m_resampler = std::make_unique<SoundResampler>();
    const uint32_t channels = m_audioFormat.nBlockAlign / 2;
    if (m_audioFormat.nSamplesPerSec == 0 || channels == 0 ||
        !m_resampler->open(m_audioFormat.nSamplesPerSec, channels)) {
        m_resampler->close();  // the sound goes through unchanged
    }
    m_soundLock = SoundLock{};
    m_soundTimeline = 0;
    m_soundPending.clear();
    m_soundPendingSilence = 0;
    m_soundTrimOwed = 0;
    m_soundArrival100ns = 0;
}

// Puts the pending sound (silence owed first) into the audio queue as one buffer. false when
// the queue is full; the sound stays pending. Called with m_waveLock held.
bool COARecorder::QueueSoundPending() {
    const uint32_t align = m_audioFormat.nBlockAlign ? m_audioFormat.nBlockAlign : 1;
    const uint32_t channels = std::max<uint32_t>(align / 2, 1);
    const uint64_t samples = m_soundPendingSilence + m_soundPending.size() / channels;
    if (samples == 0)
        return true;
    // Only this callback pushes: a slot free now is still free at the push.
    if (m_audioQueue.full())
        return false;
    COAINSSBuffer* buffer = nullptr;
    if (failed(CreateSampleBuffer(&buffer)))
        return false;
    buffer->AddRef();
    const uint32_t length = uint32_t(samples * align);
    AllocateBlock(buffer, length);
    uint8_t* data = nullptr;
    buffer->GetBuffer(&data);
    if (!data) {
        buffer->Release();
        return false;
    }
    const size_t silenceBytes = size_t(m_soundPendingSilence) * align;
    std::memset(data, 0, silenceBytes);
    std::memcpy(data + silenceBytes, m_soundPending.data(), m_soundPending.size() * 2);
    buffer->SetLength(length);
    m_audioQueue.push(buffer);
    m_audioBytesQueued += length;
    m_soundPending.clear();
    m_soundPendingSilence = 0;
    return true;
}

// Each buffer is resampled at the ratio the sound lock asks for and measured against the frames
// queued: the newest sample of the buffer belongs where the picture's time line is now.
void COARecorder::OnAudioBuffer(WAVEHDR* hdr) {
    const uint32_t rate = m_audioFormat.nSamplesPerSec;
    const uint32_t align = m_audioFormat.nBlockAlign ? m_audioFormat.nBlockAlign : 1;
    const uint32_t channels = std::max<uint32_t>(align / 2, 1);
    if (!hdr->lpData || rate == 0 || m_audioFormat.nAvgBytesPerSec == 0)
        return;
    // Only whole sample frames: a trailing partial one would shift every later sample.
    const uint32_t frames = hdr->dwBytesRecorded / align;
    const int64_t now = m_clockSource.now100ns();

    LockGuard wave(m_waveLock);
    if (!m_resampler)
        return;
    if (!m_audioStarted) {
        m_audioStarted = true;
        m_audioStartFrame = m_framesQueued;
    }
    m_soundScratch.clear();
    const uint32_t made = m_resampler->convert(reinterpret_cast<const int16_t*>(hdr->lpData),
                                               frames, &m_soundScratch);
    SoundReturned(made, now);  // after a time without sound
    m_soundTimeline += made;

    // Where the picture is at the sound's newest sample: the frames queued, and the time from
    // the last of them to that sample. A driver that stamps its sound says when that sample
    // was captured, on the counter its frames are stamped by; otherwise it was captured about
    // when this callback runs, less the lateness the frames show (the last frame captured at
    // m_lastFrameAt100ns on the clock).
    const uint32_t onTimeline = m_framesQueued + m_repeatsOwed;
    const bool stamped = (hdr->dwFlags & kWaveTimeCaptured) != 0;
    // Unstamped, only a buffer that came about one buffer's time after the one before is
    // measured: the first one after a stall comes late, and those that follow it in a burst
    // come early.
    const int64_t spacing = now - m_soundArrival100ns;
    const int64_t bufferTime = int64_t(frames) * 10'000'000 / rate;
    const bool steady = stamped || (m_soundArrival100ns != 0 && spacing * 2 >= bufferTime &&
                                    spacing * 2 <= bufferTime * 3);
    m_soundArrival100ns = now;
    // The first half second only teaches the video path the driver's delay.
    const bool warm = onTimeline > 0 && m_soundTimeline >= rate / 2;
    if (warm && frames > 0 && steady) {
        const double samplesPerFrame =
            m_ntscRate ? rate * 1001.0 / 30000.0 : rate * double(m_usPerFrame) / 1e6;
        // The stamps' milliseconds wrap with the frames': their difference does not.
        const double sinceFrame =
            stamped ? (double(int32_t(hdr->dwTimeCaptured - m_lastFrameStampMs.load())) * 1e4 +
                       hdr->dwTimeCaptured100ns) /
                          1e7
                    : double(now - m_frameLag100ns.load() - m_lastFrameAt100ns.load()) / 1e7;
        const double picture = (onTimeline - 1) * samplesPerFrame + sinceFrame * rate;
        const double sound = double(m_soundTimeline) + m_resampler->delaySamples();
        const double offset = sound - picture;
        m_counters.soundOffsetMs = offset * 1000.0 / rate;
        SoundLockStep step =
            StepSoundLock(&m_soundLock, m_soundLaw, offset, double(frames) / rate, now / 1e7, rate);
        m_resampler->setCorrectionPpm(step.correctionPpm);
        m_counters.soundCorrectionPpm = step.correctionPpm;
        if (step.jumpSamples > 0) {
            // Sound missing beyond the correction's reach: silence where it belongs, now.
            m_soundPending.insert(m_soundPending.end(), size_t(step.jumpSamples) * channels, 0);
            m_soundTimeline += uint64_t(step.jumpSamples);
            m_counters.audioSamplesSilenced += uint64_t(step.jumpSamples);
        } else if (step.jumpSamples < 0) {
            const uint64_t trim = std::min<uint64_t>(uint64_t(-step.jumpSamples), m_soundTimeline);
            m_soundTrimOwed += trim;
            m_soundTimeline -= trim;
            m_counters.audioSamplesTrimmed += trim;
        }
    }

    // What is still to trim comes off the front of this buffer's sound.
    size_t from = 0;
    if (m_soundTrimOwed > 0) {
        from = size_t(std::min<uint64_t>(m_soundTrimOwed, made));
        m_soundTrimOwed -= from;
    }
    const bool lose = m_faults.loseSoundBuffer && m_faults.loseSoundBuffer();
    if (lose) {
        // A lost buffer's place holds silence of exactly its length.
        m_soundPending.insert(m_soundPending.end(), (made - from) * channels, 0);
        m_counters.audioBuffersLost++;
        m_counters.audioSamplesSilenced += made - from;
    } else {
        m_soundPending.insert(m_soundPending.end(), m_soundScratch.begin() + from * channels,
                              m_soundScratch.end());
    }
    if (QueueSoundPending())
        return;
    // The queue is full: the sound waits here for the next buffer. Beyond the bound the oldest
    // is lost, and silence of its length stands in for it.
    const size_t limit = size_t(rate) * kMaxPendingSeconds * channels;
    if (m_soundPending.size() > limit) {
        const size_t excess = m_soundPending.size() - limit;
        m_soundPending.erase(m_soundPending.begin(), m_soundPending.begin() + excess);
        m_soundPendingSilence += excess / channels;
        m_counters.audioBuffersLost++;
        m_counters.audioSamplesSilenced += excess / channels;
    }
}

// After the capture has ended and AudioWorker has written what was queued: the sound still
// held aside goes into the current file.
void COARecorder::FlushSoundPending() {
    COAINSSBuffer* buffer = nullptr;
    {
        // Taken out under m_waveLock, written without it (the writer's lock is never taken
        // inside the wave lock).
        LockGuard wave(m_waveLock);
        const uint32_t align = m_audioFormat.nBlockAlign ? m_audioFormat.nBlockAlign : 1;
        const uint32_t channels = std::max<uint32_t>(align / 2, 1);
        const uint64_t samples = m_soundPendingSilence + m_soundPending.size() / channels;
        if (samples == 0)
            return;
        if (m_fileVideoFrames == 0) {
            // The last file has no picture yet (the stop came with a switch): this sound lies
            // past the recording's last frame and makes no file of its own. Counted.
            m_counters.audioBuffersLost++;
            m_soundPending.clear();
            m_soundPendingSilence = 0;
            return;
        }
        if (failed(CreateSampleBuffer(&buffer)))
            return;
        buffer->AddRef();
        const uint32_t length = uint32_t(samples * align);
        AllocateBlock(buffer, length);
        uint8_t* data = nullptr;
        buffer->GetBuffer(&data);
        if (data) {
            const size_t silenceBytes = size_t(m_soundPendingSilence) * align;
            std::memset(data, 0, silenceBytes);
            std::memcpy(data + silenceBytes, m_soundPending.data(), m_soundPending.size() * 2);
            buffer->SetLength(length);
        } else {
            safeRelease(buffer);
        }
        m_soundPending.clear();
        m_soundPendingSilence = 0;
    }
    if (!buffer)
        return;
    uint32_t length = 0;
    buffer->GetLength(&length);
    if (WriteSample(buffer, kSampleAudio))
        m_fileAudioBytes += length;
    buffer->Release();
}

// Cuts buffer (len bytes) to its first `keep` bytes and returns the rest as a new buffer with
// one reference. Null when the rest cannot be kept: it is lost, and the sound lock sees the
// sound behind and makes up for it. AudioWorker.
COAINSSBuffer* COARecorder::SplitAudioBuffer(COAINSSBuffer* buffer, uint32_t keep) {
    uint32_t len = 0;
    buffer->GetLength(&len);
    COAINSSBuffer* rest = nullptr;
    uint8_t* src = nullptr;
    buffer->GetBuffer(&src);
    if (succeeded(CreateSampleBuffer(&rest))) {
        rest->AddRef();
        AllocateBlock(rest, len - keep);
        uint8_t* dst = nullptr;
        rest->GetBuffer(&dst);
        if (dst) {
            std::memcpy(dst, src + keep, len - keep);
        } else {
            safeRelease(rest);
        }
    }
    if (!rest) {
        LockGuard g(m_waveLock);
        m_audioBytesQueued -= len - keep;
        m_soundTimeline -= (len - keep) / std::max<uint32_t>(m_audioFormat.nBlockAlign, 1);
        m_counters.audioBuffersLost++;
    }
    buffer->SetLength(keep);
    return rest;
}

uint32_t COARecorder::AudioWorker() {
    AssertOnThread("audioworker");
    m_audioTopUp = -1;
    m_fileAudioBytes = m_faults.firstFileSoundBytes;
    ThreadMessage msg;
    peekMessage(&msg, WM_AUDIO_PAUSE - 1, WM_AUDIO_PAUSE, false);  // makes the message queue
    SampleQueue& q = m_audioQueue;

    // The next buffer to write: a split remainder first, then the queue. Null when none.
    auto next = [&](bool* fromCarry) -> COAINSSBuffer* {
        *fromCarry = m_audioCarry != nullptr;
        return *fromCarry ? m_audioCarry : q.front();
    };
    auto consume = [&](bool fromCarry) {
        if (fromCarry) {
            safeRelease(m_audioCarry);
            return;
        }
        COAINSSBuffer* written = q.pop();
        safeRelease(written);
    };

    bool failedWrite = false;
    for (;;) {
        if (peekMessage(&msg, WM_AUDIO_PAUSE - 1, WM_AUDIO_PAUSE, true) &&
            msg.message == WM_AUDIO_PAUSE) {
            // The sound a burst still held when the pause was asked ends the old file.
            while (q.queuedBeforePause() > 0 && !failedWrite) {
                bool fromCarry;
                COAINSSBuffer* buffer = next(&fromCarry);
                uint32_t len = 0;
                buffer->GetLength(&len);
                if (!WriteSample(buffer, kSampleAudio)) {
                    failedWrite = true;
                    break;
                }
                m_fileAudioBytes += len;
                consume(fromCarry);
            }
            if (failedWrite)
                break;
            if (!WorkerHandshake(*reinterpret_cast<Event*>(msg.wParam),
                                 *reinterpret_cast<Event*>(msg.lParam), m_audioWorkerStop))
                break;
        }
        // A buffer, or the stop: on an empty queue the worker sleeps until a burst of sound is
        // queued (a top-up takes each buffer as it comes).
        if (!m_audioCarry && q.wait(m_audioTopUp != -1 ? 1 : kAudioBurst, &m_audioWorkerStop) ==
                                 SampleQueue::Woken::Stop)
            break;
        bool fromCarry;
        COAINSSBuffer* buffer = next(&fromCarry);
        if (buffer) {
            uint32_t len = 0;
            buffer->GetLength(&len);
            int32_t owed = m_audioTopUp;
            uint32_t written = len;
            if (owed >= 0 && uint32_t(owed) < len) {
                // The switch needs only the first `owed` bytes: the rest is kept aside and
                // becomes the first audio of the new file.
                COAINSSBuffer* rest = SplitAudioBuffer(buffer, uint32_t(owed));
                written = uint32_t(owed);
                if (!WriteSample(buffer, kSampleAudio)) {
                    safeRelease(rest);
                    failedWrite = true;
                    break;
                }
                consume(fromCarry);
                m_audioCarry = rest;
            } else {
                if (!WriteSample(buffer, kSampleAudio)) {
                    failedWrite = true;
                    break;
                }
                consume(fromCarry);
            }
            m_fileAudioBytes += written;
            if (owed >= 0) {
                m_audioTopUp = owed - int32_t(written);
                if (m_audioTopUp == 0) {
                    const bool resumed =
                        WorkerHandshake(m_workerDone, m_audioResume, m_audioWorkerStop);
                    m_audioTopUp = -1;
                    if (!resumed)
                        break;
                }
            }
        }
        if (m_audioWorkerStop.test())
            break;
    }
    if (failedWrite) {
        if (m_audioTopUp != -1)
            m_workerDone.set();
        RequestTeardown();
        return 0;
    }
    // Stopped after the capture ended: the remainder and the queue go into the current file.
    for (;;) {
        bool fromCarry;
        COAINSSBuffer* buffer = next(&fromCarry);
        if (!buffer)
            break;
        uint32_t len = 0;
        buffer->GetLength(&len);
        if (!WriteSample(buffer, kSampleAudio))
            break;
        m_fileAudioBytes += len;
        consume(fromCarry);
    }
    return 0;
}

}  // namespace lx
