// Writer preparation and file rotation: WriterPrepThread keeps two writers ready; every file
// period RotationThread pauses both workers, tops the old file up so its audio and video end
// together, closes it, opens the next prepared writer and lets the workers go on.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "capture/standard.h"
#include "recorder/file_switch.h"
#include "recorder/recorder.h"
#include "wmoutput/sample_buffer.h"
#include "wmoutput/wm_interface.h"
#include "wmoutput/writer.h"

namespace lx {

uint32_t COARecorder::WriterPrepThread() {
    AssertOnThread("writerprep");
    {
        LockGuard g(m_writerSlotsLock);
        m_writerSlots[0].reset();
        m_writerSlots[1].reset();
    }
    uint32_t standard = QueryVideoStandard();
    float fps = standard == kStdNtscM ? 29.97f : 25.0f;
    std::string codec = videoCodecInUse();
    for (;;) {
        {
            LockGuard g(m_writerSlotsLock);
            for (std::unique_ptr<COAWriter>& slot : m_writerSlots) {
                if (slot)
                    continue;
                std::unique_ptr<COAWriter> w(new (std::nothrow) COAWriter(&m_clockSource));
                if (!w)
                    continue;
                if (standard == kStdNtscM)
                    w->m_frameDuration = 333667;
                if (!w->m_writing) {
                    w->m_keyFrameSpacing =
                        int64_t(10'000'000.0 / w->m_framesPerSecond * m_keyFrameInterval);
                }
                w->SetAudioFormatName(m_audioFormatName);
                w->SetVideoCodecName(codec);
                w->m_videoFormat = m_videoFormat;
                w->m_hasVideoFormat = true;
                w->m_profileApplied = false;
                {
                    LockGuard f(m_folderLock);
                    if (!w->m_writing)
                        w->m_folder = m_folder;
                }
                if (!w->m_writing && w->m_videoBitrate != m_videoBitrate) {
                    w->m_videoBitrate = m_videoBitrate;
                    w->m_profileApplied = false;
                }
                if (!w->m_profileApplied)
                    w->ApplyProfile();
                w->SetWriterFrameRate(fps);
                if (m_faults.afterWriterPrepared)
                    m_faults.afterWriterPrepared();
                slot = std::move(w);
                m_writersReady->release(1);
            }
        }
        if (waitAny({&m_writerRefill, &m_writerThreadStop}) == 1)
            break;
    }
    LockGuard g(m_writerSlotsLock);
    for (std::unique_ptr<COAWriter>& slot : m_writerSlots)
        slot.reset();
    return 0;
}

void COARecorder::CloseCurrentFile() {
    LockGuard g(m_currentWriterLock);
    COAWriter* w = m_currentWriter.get();
    if (!w)
        return;
    ClosedFile record;
    if (w->m_writing) {
        VideoRateOf(w, &record.videoBitsPerSecond, &record.videoBitsPerSecondSet);
        w->m_wmWriter->Flush();
        if (succeeded(w->m_wmWriter->EndWriting())) {
            w->m_writing = false;
            record.finalised = true;
        }
        // The file as written, for its hash: whatever its path names by the time it is taken.
        int written = -1;
        IWMWriterAdvanced2* advanced = nullptr;
        if (succeeded(w->m_wmWriter->QueryInterface(IID_IWMWriterAdvanced2,
                                                    reinterpret_cast<void**>(&advanced)))) {
            written = advanced->TakeWrittenFile();
            advanced->Release();
        }
        record.path = w->m_fileName;
        record.number = m_currentFileNumber;
        record.videoFrames = m_fileVideoFrames;
        record.audioBytes = m_fileAudioBytes;
        m_evidence->fileClosed(record.path, record.number, record.videoFrames,
                               record.audioBytes / 4, EvidenceNow(), record.finalised, written);
        MutexGuard f(m_filesLock);
        m_closedFiles.push_back(record);
    }
    m_currentWriter.reset();
}

// At the end of a recording the last file is made to end like every other: audio and video
// of the same length. Video short of the audio gets the last frame again (as a late frame
// would), then the audio gets silence up to the video's length. Called after both workers
// have ended.
void COARecorder::AlignLastFile() {
    LockGuard g(m_currentWriterLock);
    if (!m_currentWriter || !m_currentWriter->m_writing)
        return;
    const SoundPerFrame perFrame =
        SoundPerFrameOf(m_ntscRate, m_audioFormat.nSamplesPerSec, m_audioBufferSize);
    auto expected = [&](uint32_t frames) {
        return SoundBytesForFrames(frames, perFrame, m_soundCarry);
    };
    while (m_lastVideoFrame && m_fileVideoFrames > 0 &&
           int64_t(m_fileAudioBytes) > expected(m_fileVideoFrames)) {
        if (!WriteSample(m_lastVideoFrame, kSampleVideo))
            break;
        m_fileVideoFrames++;
        m_counters.framesDuplicated++;
    }
    int64_t owed = expected(m_fileVideoFrames) - int64_t(m_fileAudioBytes);
    if (owed <= 0)
        return;
    COAINSSBuffer* silence = nullptr;
    if (failed(CreateSampleBuffer(&silence)))
        return;
    silence->AddRef();
    AllocateBlock(silence, uint32_t(owed));
    uint8_t* data = nullptr;
    silence->GetBuffer(&data);
    if (data) {
        std::memset(data, 0, size_t(owed));
        if (WriteSample(silence, kSampleAudio)) {
            m_fileAudioBytes += uint64_t(owed);
            m_counters.audioSamplesEndPadding +=
                uint64_t(owed) / std::max<uint16_t>(m_audioFormat.nBlockAlign, 1);
        }
    }
    silence->Release();
}

bool COARecorder::WorkerHandshake(Event& told, Event& answer, Event& stop) {
    told.set();
    return waitAny({&answer, &stop}) == 0;
}

uint32_t COARecorder::RotationThread() {
    AssertOnThread("rotation");
    // Posts a pause to a worker; its message queue exists only once it runs, so retry. The
    // worker sees the request when its next buffer comes (or when it has written the one it is
    // on; asleep until a burst, it is woken by that buffer). False when the recording is
    // stopping (or the worker has gone) instead.
    auto askPause = [this](uint32_t workerId, uint32_t message, Event& paused, Event& go,
                           std::unique_ptr<Thread>& worker, SampleQueue& queue) {
        while (!postThreadMessage(workerId, message, reinterpret_cast<uintptr_t>(&paused),
                                  reinterpret_cast<intptr_t>(&go))) {
            if (waitOne(m_rotationStop, 0))
                return false;
            if (!worker || worker->exitCode() != kStillActive)
                return false;
            sleepMs(10);
        }
        queue.wakeAtNextPush();
        return true;
    };
    // Lets a worker write the top-up it is given and waits until it has: false when the
    // recording is stopping.
    auto topUp = [this](std::atomic<int32_t>& owed, int32_t amount, Event& go) {
        owed = amount;
        go.set();
        return waitAny({&m_workerDone, &m_rotationStop}) == 0;
    };

    for (;;) {
        if (waitAny({m_rotationDue.get(), &m_rotationStop}) == 1)
            break;
        // Periods that ended while the process was stopped (a stall, a suspended machine) are
        // released all at once when it goes on: they make one switch, not a file per period.
        while (waitOne(*m_rotationDue, 0)) {
        }
        // The recording's planned end: the stop is on its way and ends this file.
        if (m_plannedLength100ns > 0 && !m_switchAsked) {
            const int64_t period = FilePeriod100ns();
            const int64_t ended = (m_clock->GetTime() - m_periodsStart100ns + period / 2) / period;
            if (ended * period >= m_plannedLength100ns)
                continue;
        }
        // Both workers are asked at once: the sound worker pauses within a buffer of the
        // period's end even while the picture worker is still coding a costly frame (a key
        // frame may take longer than a frame time), so the top-up below ends the old file at
        // the period's end, not wherever the picture worker had got to when it paused. What a
        // worker's burst holds back in its queue at this point still goes into the old file
        // before it pauses.
        m_videoQueue.markPause();
        m_audioQueue.markPause();
        if (!askPause(m_videoWorkerId, WM_VIDEO_PAUSE, m_videoPaused, m_videoGo, m_videoWorker,
                      m_videoQueue))
            break;
        if (!askPause(m_audioWorkerId, WM_AUDIO_PAUSE, m_audioPaused, m_audioGo, m_audioWorker,
                      m_audioQueue)) {
            m_videoGo.set();
            break;
        }
        if (waitAny({&m_audioPaused, &m_rotationStop}) != 0 ||
            waitAny({&m_videoPaused, &m_rotationStop}) != 0) {
            m_videoGo.set();
            m_audioGo.set();
            break;
        }

        // Both workers are paused; the callbacks keep filling the queues.
        const bool asked = m_switchAsked.exchange(false);  // a new file now (the clock was set)
        if (!asked && FileTooShortToClose(m_fileVideoFrames, FilePeriod100ns(), m_usPerFrame)) {
            m_videoGo.set();
            m_audioGo.set();
            continue;
        }
        // The old file's sound and picture are made to end together: sound short of the
        // frames' worth gets more sound; sound beyond it gets frames (and the sound they need).
        const FileTopUp plan =
            PlanFileTopUp(m_fileVideoFrames, m_fileAudioBytes, m_soundCarry, m_ntscRate,
                          m_audioFormat.nSamplesPerSec, m_audioBufferSize);
        bool stop = false;
        if (plan.soundBytes != 0)
            stop = !topUp(m_audioTopUp, plan.soundBytes, m_audioGo);
        if (!stop && plan.videoFrames != 0)
            stop = !topUp(m_videoTopUp, plan.videoFrames, m_videoGo);
        if (stop) {
            // The workers finish their share and then wait; the teardown's stop releases them
            // and they write what is queued into this same file.
            if (plan.soundBytes == 0)
                m_audioGo.set();
            if (plan.videoFrames == 0)
                m_videoGo.set();
            break;
        }

        // Switch files while no write can happen. The fraction of a sample the old file's
        // frames' worth left over goes into the next file's.
        m_soundCarry = SoundCarryAfter(
            m_fileVideoFrames,
            SoundPerFrameOf(m_ntscRate, m_audioFormat.nSamplesPerSec, m_audioBufferSize),
            m_soundCarry);
        CloseCurrentFile();
        std::unique_ptr<COAWriter> next = TakePreparedWriter();
        {
            LockGuard g(m_currentWriterLock);
            m_currentWriter = std::move(next);
            // A file that did not open fails its first write, which ends the recording.
            OpenNumberedFile(m_currentWriter.get());
            m_fileVideoFrames = 0;
            m_fileAudioBytes = 0;
        }
        // A worker that wrote a top-up waits for its resume; the other for its go.
        (plan.videoFrames != 0 ? m_videoResume : m_videoGo).set();
        (plan.soundBytes != 0 ? m_audioResume : m_audioGo).set();
        Post(EVT_NEW_FILE);
        RunRetention();
        CheckDiskSpace();
        if (waitOne(m_rotationStop, 0))
            break;
    }
    return 0;
}

}  // namespace lx
