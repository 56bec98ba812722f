// The recorder's hooks into its evidence log that need the recorder's own state: the running
// counters a file's line is measured against, and the watch on the wall clock.
#include <algorithm>
#include <ctime>

#include "evidence/evidence.h"
#include "recorder/recorder.h"

namespace lx {

namespace {

// A step of the wall clock larger than this, against the recording's own time line, is a
// setting of the clock (by hand, or an NTP step), not the clock's normal slewing.
constexpr int64_t kWallStepLimit100ns = 10'000'000;

int utcOffsetAt(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return int(tm.tm_gmtoff);
}

}  // namespace

EvidenceCounters COARecorder::EvidenceNow() {
    EvidenceCounters c;
    {
        LockGuard g(m_droppedLock);
        c.dropped = m_droppedFrames;
    }
    c.duplicated = int64_t(m_counters.framesDuplicated.load());
    c.silenceBytes =
        int64_t(m_counters.audioSamplesSilenced.load() + m_counters.audioSamplesEndPadding.load()) *
        std::max<int64_t>(m_audioFormat.nBlockAlign, 1);
    const int64_t waiting =
        int64_t(m_framesQueued.load()) - int64_t(m_counters.framesWritten.load());
    c.framesWaiting = waiting > 0 ? waiting : 0;
    return c;
}

void COARecorder::StartWallClockWatch() {
    m_wallOffset100ns = m_clockSource.wallOffset100ns();
    m_utcOffsetSec = utcOffsetAt(m_clockSource.wallSeconds());
}

// Capture thread, once a frame. A set clock or a change of the zone's offset (daylight saving)
// is written to the manifest and starts a new file, so that no file spans a jump of its time
// line and every file's name is the local time at which it started.
void COARecorder::CheckWallClock() {
    const int64_t offset = m_clockSource.wallOffset100ns();
    const int64_t step = offset - m_wallOffset100ns;
    bool newFile = false;
    if (step > kWallStepLimit100ns || step < -kWallStepLimit100ns) {
        m_wallOffset100ns = offset;
        m_evidence->clockStep(step);
        newFile = true;
    }
    const int utc = utcOffsetAt(m_clockSource.wallSeconds());
    if (utc != m_utcOffsetSec) {
        m_evidence->zoneChange(m_utcOffsetSec, utc);
        m_utcOffsetSec = utc;
        newFile = true;
    }
    if (newFile && m_rotationDue) {
        m_switchAsked = true;  // however short the file is
        m_rotationDue->release(1);
    }
}

}  // namespace lx
