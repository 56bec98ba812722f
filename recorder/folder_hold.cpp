// The recording folder as one recorder's own: its lock, the folder's numbering under it, the
// repair of unfinished files, and the reasons a recording or a start failed.
#include <cstdio>
#include <cstring>

#include "media/folder.h"
#include "recorder/recorder.h"
#include "wmoutput/repair.h"
#include "wmoutput/wm_interface.h"
#include "wmoutput/writer.h"

namespace lx {

namespace {

// Why a writer could not make or write its file, in words.
std::string describeResult(HRESULT hr) {
    if (hr == S_OK)
        return "the writer could not be set up";
    if (int error = ErrnoFromHresult(hr))
        return std::strerror(error);
    if (hr == NS_E_INVALID_NAME)
        return "the path is too long";
    if (hr == NS_E_FILE_WRITE)
        return "the file could not be written";
    char text[48];
    std::snprintf(text, sizeof text, "the writer refused (error 0x%08X)", uint32_t(hr));
    return text;
}

}  // namespace

bool COARecorder::TakeFolderLock() {
    const std::string dir = folder();
    if (m_folderHold && m_folderHold->folder() == NormaliseFolder(dir)) {
        std::string gone;
        if (m_folderHold->FolderStillHere(&gone))
            return true;
        m_folderHold.reset();  // the folder was replaced: lock the one that is there now
    }
    m_folderHold.reset();
    m_folderLockStatus = FolderLock::Acquire(dir, &m_folderHold, &m_folderLockMessage);
    if (m_folderLockStatus == FolderLockStatus::Locked)
        m_folderLockMessage.clear();
    const bool usable = m_folderLockStatus == FolderLockStatus::Locked ||
                        m_folderLockStatus == FolderLockStatus::Unsupported;
    // Another recorder may have written here while the folder was not ours.
    if (usable)
        m_nextFileNumber = uint32_t(ScanNextFileNumber());
    return usable;
}

int32_t COARecorder::SetRecordingFolder(const std::string& path) {
    if (m_recording)
        return -1;
    {
        LockGuard g(m_folderLock);
        m_folder = NormaliseFolder(path);
    }
    // The lock comes before the scan: only the folder's one recorder numbers its files.
    // A lock already held on this same folder is kept; the folder is scanned again all the same.
    if (!TakeFolderLock())
        return -2;
    m_nextFileNumber = uint32_t(ScanNextFileNumber());
    return 0;
}

std::vector<RepairResult> COARecorder::RepairUnfinishedRecordings() {
    if (m_recording || !TakeFolderLock() || !m_folderHold)
        return {};
    return RepairFolderWithEvidence(folder(), *m_evidence);
}

void COARecorder::NoteFailure(const std::string& why) {
    MutexGuard g(m_filesLock);
    if (m_failureReason.empty())
        m_failureReason = why;
}

void COARecorder::NoteWriteFailure(int kind, bool refusedByFault) {
    const char* what = kind == kSampleVideo ? "video" : "sound";
    if (!m_currentWriter) {
        NoteFailure(std::string("No file was open for the ") + what);
    } else if (!m_currentWriter->m_writing) {
        // The file did not open at the switch; OpenNumberedFile has said why.
        NoteFailure("Can't open " + m_currentWriter->m_fileName);
    } else if (refusedByFault) {
        NoteFailure("Can't write " + m_currentWriter->m_fileName + ": refused (test fault)");
    } else {
        std::string gone;
        if (m_folderHold && !m_folderHold->FolderStillHere(&gone))
            NoteFailure(gone);
        NoteFailure("Can't write " + m_currentWriter->m_fileName + ": " +
                    describeResult(m_currentWriter->m_lastError));
    }
}

std::string COARecorder::failureReason() {
    MutexGuard g(m_filesLock);
    return m_failureReason;
}

// Opens the writer's file under the next number. A name that is taken already (the numbers
// wrapped, the clock was set back, two files in one second; by a file, a folder or a symbolic
// link, even one that leads nowhere) is never overwritten: the file gets the next number
// instead. Any other failure is the recording's reason, with the path. Called with
// m_currentWriterLock held.
bool COARecorder::OpenNumberedFile(COAWriter* writer) {
    if (!writer)
        return false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (m_nextFileNumber > 99999)
            m_nextFileNumber = 0;
        uint32_t number = m_nextFileNumber++;
        if (writer->OpenNextFile(int32_t(number))) {
            m_currentFileNumber = number;
            m_evidence->fileOpened(writer->m_fileName, number, EvidenceNow());
            return true;
        }
        if (ErrnoFromHresult(writer->m_lastError) == EEXIST)
            continue;
        m_nextFileNumber = number;  // not a taken name: the number stays unused
        std::string gone;
        if (m_folderHold && !m_folderHold->FolderStillHere(&gone))
            NoteFailure(gone);
        NoteFailure("Can't open " + writer->m_fileName + ": " +
                    describeResult(writer->m_lastError));
        return false;
    }
    NoteFailure("Can't open a file in " + folder() + ": 1000 names in a row are taken");
    return false;
}

}  // namespace lx
