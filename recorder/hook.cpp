// Status callback, the window hook, the stamp and the recording folder.
#include "media/folder.h"
#include "recorder/housekeeping.h"
#include "recorder/recorder.h"
#include "wmoutput/wm_catalogue.h"
#include "wmoutput/writer.h"

namespace lx {

int COARecorder::StatusCallback(CaptureWindow* window, int id, const char* text) {
    static_cast<COARecorder*>(window->userData())->OnStatus(id, text);
    return 0;
}

int32_t COARecorder::SetStatusCallback() {
    if (m_recording)
        return 1;
    return m_captureWnd ? m_captureWnd->setCallbackStatus(StatusCallback) : 0;
}

void COARecorder::OnStatus(int id, const char* text) {
    if (id == IDS_CAP_STAT_CAP_INIT) {
        m_captureStarted.set();
    } else if (id == IDS_CAP_STAT_CAP_FINI) {
        // The capture ended without a stop request: the teardown runs on a thread of its own,
        // since it must stop this capture thread too. The driver's own words say why.
        if (!m_stopping) {
            const std::string cause = text ? text : "";
            m_evidence->deviceLost(cause);
            NoteFailure(cause.empty()
                            ? std::string("The capture ended by itself (the card or its driver "
                                          "stopped)")
                            : "The capture ended by itself: " + cause);
            RequestTeardown();
        }
        m_captureEnded.set();
    } else if (id == IDS_CAP_STAT_SOUND_LOST || id == IDS_CAP_STAT_SOUND_BACK) {
        OnSoundStatus(id == IDS_CAP_STAT_SOUND_LOST, text ? text : "");
    } else if (id == IDS_CAP_STAT_SIGNAL_LOST || id == IDS_CAP_STAT_SIGNAL_BACK) {
        OnSignalStatus(id == IDS_CAP_STAT_SIGNAL_LOST, text ? text : "");
    } else if (id == IDS_CAP_STAT_STANDARD && text) {
        // Said, listed and recorded through: what the card gives is what there is.
        ManifestLine line;
        line.set("ev", "standard");
        line.set("device", m_cardName);
        line.set("status", text);
        m_evidence->appendLine(std::move(line));
        {
            MutexGuard g(m_filesLock);
            if (m_signalAlert.empty())
                m_signalAlert = text;
        }
        Post(EVT_SIGNAL_LOST);
    }
}

void COARecorder::AttachToWindow(RecorderHostWindow* window) {
    m_mainWnd = window;
    m_notifyWnd = window;
    m_attached = true;
}

void COARecorder::DetachFromWindow() {
    {
        LockGuard g(m_recordingLock);
        if (!m_attached)
            return;
        StopRecording();
        DisablePreview();
        if (m_captureWnd && m_captureWnd->driverDisconnect())
            m_connected = false;
        m_attached = false;
        m_mainWnd = nullptr;
    }
    JoinTeardown();
}

void COARecorder::OnWindowMoved() {
    if (m_mainWnd)
        m_mainWnd->repositionStamp();
}

void COARecorder::OnWindowDestroyed() {
    DetachFromWindow();
    if (m_destroyCallback)
        m_destroyCallback(m_destroyContext);
}

void COARecorder::OnStopRequest() {
    StopRecording();
    Post(EVT_LOW_DISK);
}

int32_t COARecorder::EnableDateTime(bool trueColourDisplay) {
    if (!trueColourDisplay)
        return E_FAIL;
    m_dateTimeEnabled = 1;
    if (m_mainWnd)
        m_mainWnd->repositionStamp();
    return 0;
}

void COARecorder::PrepareOverlay() {
    if (m_overlay.prepared)
        return;
    PrepareOverlayState(m_overlay, m_overlayFontFace, m_overlayFontHeight,
                        m_clockSource.localTime());
}

void COARecorder::ReleaseOverlay() {
    if (m_overlay.prepared)
        ReleaseOverlayState(m_overlay);
}

void COARecorder::DrawDateTime(VIDEOHDR* frame) {
    if (!m_overlay.prepared)
        return;
    DrawDateTimeInto(m_overlay, frame->lpData, frame->dwBytesUsed, m_videoFormat.header.biWidth,
                     m_videoFormat.header.biHeight, m_overlayCorner, m_overlayWeight,
                     m_overlayTextColor, m_overlayBackColor, m_clockSource.localTime());
}

int32_t COARecorder::ScanNextFileNumber() {
    return lx::ScanNextFileNumber(folder());
}

uint32_t COARecorder::GetFreeDiskMegabytes() {
    return FreeDiskMegabytes(folder());
}

int32_t COARecorder::RunRetention() {
    std::string current;
    {
        LockGuard g(m_currentWriterLock);
        if (m_currentWriter)
            current = m_currentWriter->m_fileName;
    }
    if (m_keepDays < 0)
        return 0;
    // Only the folder's own recorder deletes in it. Recording, it holds the folder; idle, the
    // lock is taken first as for the repair, and a folder another recorder holds is left alone.
    // (Where the filesystem has no locks, as with the repair's scan, there is nobody to ask.)
    if (!m_recording && !TakeFolderLock())
        return 0;
    m_evidence->useFolder(folder());
    // Each deletion is in the manifest before the file goes, so that a verifier tells expiry
    // from removal; a deletion that could not be recorded does not happen.
    // A file's age is the wall clock's only as far as the monotonic time since its last frame
    // bears it out: a wall clock set forward deletes nothing recorded within the keep-days.
    const std::time_t now = m_clockSource.wallSeconds();
    int held = 0;
    int64_t ahead = 0;
    RetentionResult r =
        DeleteExpiredRecordings(folder(), m_keepDays, now, current, [&](const std::string& name) {
            const int64_t real = m_evidence->monotonicAgeMs(name);
            if (real >= 0 && real <= int64_t(m_keepDays) * 86'400'000) {
                held++;
                ahead = std::max<int64_t>(ahead,
                                          (int64_t(now) - RecordingOpenTime(name)) * 1000 - real);
                return false;
            }
            if (m_retentionMayDelete && !m_retentionMayDelete(name))
                return false;
            return m_evidence->expiring(name);
        });
    m_evidence->retentionHeld(held, ahead);
    m_filesDeleted += r.deleted;
    return r.deleted;
}

bool COARecorder::CheckDiskSpace() {
    if (!m_recording)
        return false;
    const std::string dir = folder();
    // A folder that went away is not a full disk: the recording ends with what happened.
    std::string gone;
    if (m_folderHold && !m_folderHold->FolderStillHere(&gone)) {
        NoteFailure(gone);
        RequestTeardown();
        return false;
    }
    bool measured = true;
    auto freeBytes = [&] {
        return m_freeBytesSource ? m_freeBytesSource(dir) : FreeDiskBytes(dir, &measured);
    };
    const uint64_t needed = DiskNeededForNextFile();
    if (freeBytes() >= needed || !measured)
        return false;
    RunRetention();
    if (freeBytes() >= needed || !measured)
        return false;
    if (!m_stopRequested.exchange(true)) {
        m_evidence->lowDisk(freeBytes(), needed);
        if (m_mainWnd)
            m_mainWnd->postStopRequest();
    }
    return true;
}

uint64_t COARecorder::DiskNeededForNextFile() const {
    return BytesNeededForNextFile(m_videoBitrate, AudioFormatBitsPerSecond(m_audioFormatName),
                                  FilePeriod100ns() / 10'000'000);
}

std::string COARecorder::folder() {
    LockGuard g(m_folderLock);
    return m_folder;
}

std::string COARecorder::currentFileName() {
    LockGuard g(m_currentWriterLock);
    return m_currentWriter ? m_currentWriter->m_fileName : std::string();
}

}  // namespace lx
