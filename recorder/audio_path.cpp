// The audio path: the wave callback that keeps the sound in step with the frames queued and
// queues it, and AudioWorker, which writes it into the current file and supplies the exact
// number of bytes a file switch asks for.
#include <cmath>
#include <cstring>

#include "recorder/recorder.h"
#include "wmoutput/sample_buffer.h"
#include "wmoutput/writer.h"

namespace lx {

namespace {

int waveStreamCallback(CaptureWindow* window, WAVEHDR* buffer) {
    static_cast<COARecorder*>(window->userData())->OnAudioBuffer(buffer);
    return 0;
}

uint32_t roundUpTo(uint32_t value, uint32_t align) {
    if (align <= 1)
        return value;
    return (value + align - 1) / align * align;
}

}  // namespace

int32_t COARecorder::SetWaveStreamCallback() {
    if (m_recording)
        return 1;
    return m_captureWnd ? m_captureWnd->setCallbackWaveStream(waveStreamCallback) : 0;
}

void COARecorder::OnAudioBuffer(WAVEHDR* hdr) {
    if (!m_audioStarted) {
        m_audioStarted = true;
        m_audioStartFrame = m_framesQueued;
    }
    const uint32_t avg = m_audioFormat.nAvgBytesPerSec;
    const uint32_t align = m_audioFormat.nBlockAlign ? m_audioFormat.nBlockAlign : 1;
    if (!hdr->lpData || avg == 0)
        return;
    // Only whole sample frames: a trailing partial one would shift every later sample.
    const uint32_t recorded = hdr->dwBytesRecorded / align * align;

    LockGuard wave(m_waveLock);
    if (m_audioQueue.writeIndex >= kQueueSlots)
        m_audioQueue.writeIndex = 0;
    int64_t covered;
    if (m_ntscRate) {
        covered = int64_t(double(m_audioBytesQueued) * 30000.0 / (double(avg) * 1001.0) +
                          m_audioStartFrame);
    } else {
        covered = int64_t(m_audioBytesQueued * 1'000'000 / (uint64_t(avg) * m_usPerFrame)) +
                  m_audioStartFrame;
    }
    int32_t diff = int32_t(uint32_t(m_framesQueued) - uint32_t(covered));
    uint32_t pad = 0, cut = 0;
    if (diff > 1) {
        pad = roundUpTo(uint32_t(double(diff - 1) * avg / m_framesPerSecond), align);
    } else if (diff < -1) {
        cut = roundUpTo(uint32_t(double(-diff - 1) * avg / m_framesPerSecond), align);
    }
    if (recorded + pad <= cut) {
        m_counters.audioBytesCut += recorded;
        return;
    }
    uint32_t keep = recorded > cut ? recorded - cut : 0;
    uint32_t length = keep + pad;

    COAINSSBuffer* buffer = nullptr;
    if (failed(CreateSampleBuffer(&buffer)))
        return;
    buffer->AddRef();
    AllocateBlock(buffer, length);
    uint8_t* data = nullptr;
    buffer->GetBuffer(&data);
    if (!data) {
        buffer->Release();
        return;
    }
    std::memcpy(data, hdr->lpData, keep);
    if (pad)
        std::memset(data + keep, 0, pad);  // silence goes at the end of the buffer
    buffer->SetLength(length);
    m_counters.audioBytesCut += recorded - keep;

    LockGuard q(m_audioQueue.lock);
    COAINSSBuffer*& slot = m_audioQueue.entries[m_audioQueue.writeIndex];
    if (slot) {
        buffer->Release();  // the next buffers make up for it with silence
        m_counters.audioBuffersLost++;
    } else {
        slot = buffer;
        m_audioQueue.writeIndex++;
        m_audioQueue.queued->release(1);
        m_audioBytesQueued += length;
        m_counters.audioBytesPadded += pad;  // counted only when it reaches the queue
    }
}

uint32_t COARecorder::AudioWorker() {
    m_audioTopUp = -1;
    m_fileAudioBytes = 0;
    ThreadMessage msg;
    peekMessage(&msg, WM_AUDIO_PAUSE - 1, WM_AUDIO_PAUSE, false);  // makes the message queue
    Queue& q = m_audioQueue;

    // The next buffer to write: a split remainder first, then the queue. Null when none.
    auto next = [&](bool* fromCarry) -> COAINSSBuffer* {
        *fromCarry = m_audioCarry != nullptr;
        if (*fromCarry)
            return m_audioCarry;
        if (q.readIndex >= kQueueSlots)
            q.readIndex = 0;
        LockGuard g(q.lock);
        return q.entries[q.readIndex];
    };
    auto consume = [&](bool fromCarry) {
        if (fromCarry) {
            safeRelease(m_audioCarry);
            return;
        }
        LockGuard g(q.lock);
        safeRelease(q.entries[q.readIndex]);
        q.readIndex++;
    };

    bool failedWrite = false;
    for (;;) {
        if (peekMessage(&msg, WM_AUDIO_PAUSE - 1, WM_AUDIO_PAUSE, true) &&
            msg.message == WM_AUDIO_PAUSE) {
            reinterpret_cast<Event*>(msg.wParam)->set();
            if (waitAny({reinterpret_cast<Event*>(msg.lParam), &m_audioWorkerStop}) == 1)
                break;
        }
        if (!m_audioCarry && waitAny({q.queued.get(), &m_audioWorkerStop}) == 1)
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
                COAINSSBuffer* rest = nullptr;
                uint8_t* src = nullptr;
                buffer->GetBuffer(&src);
                if (succeeded(CreateSampleBuffer(&rest))) {
                    rest->AddRef();
                    AllocateBlock(rest, len - owed);
                    uint8_t* dst = nullptr;
                    rest->GetBuffer(&dst);
                    if (dst) {
                        std::memcpy(dst, src + owed, len - owed);
                    } else {
                        safeRelease(rest);
                    }
                }
                if (!rest) {
                    LockGuard g(m_waveLock);
                    m_audioBytesQueued -= len - owed;  // lost; the sync logic makes up for it
                }
                buffer->SetLength(uint32_t(owed));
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
                    m_workerDone.set();
                    int r = waitAny({&m_audioResume, &m_audioWorkerStop});
                    m_audioTopUp = -1;
                    if (r == 1)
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
