// What the analog side does wrong while pictures still come: a sound input that stops
// delivering (with or without an error) and a card that says its input has no signal. The
// picture goes on being written; the missing sound becomes silence of exactly its length; each
// loss and its end is a notification, a manifest line and an alert text for the host.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "recorder/recorder.h"
#include "recorder/resampler.h"

namespace lx {

namespace {

// Wall time as "HH:MM:SS", local.
std::string localClockText(std::chrono::system_clock::time_point t) {
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&s, &tm);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

int64_t wallMs(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string COARecorder::alerts() {
    MutexGuard g(m_filesLock);
    if (m_soundAlert.empty() || m_signalAlert.empty())
        return m_soundAlert + m_signalAlert;
    return m_signalAlert + "; " + m_soundAlert;
}

// Where the picture is now on the sound's time line, in samples: the frames on the time line,
// the last of them captured at m_lastFrameAt100ns, and the time since. With m_waveLock held.
double COARecorder::PictureAtSamples(int64_t now100ns) const {
    const uint32_t rate = m_audioFormat.nSamplesPerSec;
    const uint32_t onTimeline = m_framesQueued + m_repeatsOwed;
    if (onTimeline == 0)
        return 0;
    const double samplesPerFrame =
        m_ntscRate ? rate * 1001.0 / 30000.0 : rate * double(m_usPerFrame) / 1e6;
    const double sinceFrame =
        double(now100ns - m_frameLag100ns.load() - m_lastFrameAt100ns.load()) / 1e7;
    return (onTimeline - 1) * samplesPerFrame + std::max(sinceFrame, 0.0) * rate;
}

// Silence from the sound's end up to `upTo` samples on its time line, counted. m_waveLock held.
void COARecorder::FillSilenceTo(double upTo) {
    const uint32_t align = m_audioFormat.nBlockAlign ? m_audioFormat.nBlockAlign : 1;
    const uint32_t channels = std::max<uint32_t>(align / 2, 1);
    const double sound = double(m_soundTimeline) + m_resampler->delaySamples();
    if (upTo <= sound)
        return;
    const uint64_t n = uint64_t(std::llround(upTo - sound));
    m_soundPending.insert(m_soundPending.end(), size_t(n) * channels, 0);
    m_soundTimeline += n;
    m_counters.audioSamplesSilenced += n;
    m_counters.soundMissingSamples += n;
    m_soundMissingThisLoss += n;
    QueueSoundPending();
}

// On the capture thread after each frame: sound that has not come for kSoundStall100ns while
// pictures do is missing; silence takes its place up to the picture, so the picture is never
// held back waiting for sound and a file switch gets the sound it needs on time.
//
// The picture's side is where the newest frame was captured, not the time now: a capture
// thread that was held up (a loaded machine) delivers its late frames and the sound due with
// them in a burst, and its first late frame, though it comes long after the last sound, was
// captured just after it. Only frames captured beyond the last sound by the stall's length
// say that the sound is missing.
void COARecorder::WatchSound(int64_t now100ns) {
    LockGuard wave(m_waveLock);
    if (!m_resampler || m_audioFormat.nSamplesPerSec == 0 || m_framesQueued == 0)
        return;
    const int64_t last = m_soundArrival100ns ? m_soundArrival100ns : m_firstFrameArrival100ns;
    if (!m_soundMissing && m_lastFrameAt100ns.load() - last < kSoundStall100ns)
        return;
    if (!m_soundMissing)
        NoteSoundMissing(last, m_soundFailure.empty() ? std::string() : m_soundFailure);
    m_audioStarted = true;
    FillSilenceTo(PictureAtSamples(now100ns));
}

// The sound went missing at clock time `since` (why: the device's error, empty for a stall).
void COARecorder::NoteSoundMissing(int64_t since100ns, const std::string& why) {
    m_soundMissing = true;
    m_soundPresent = false;
    m_soundMissingThisLoss = 0;
    m_counters.soundLosses++;
    const auto since = m_clockSource.wallNow() -
                       std::chrono::microseconds((m_clockSource.now100ns() - since100ns) / 10);
    std::string alert = "no sound from \"" + m_soundDevice + "\" since " + localClockText(since);
    if (!why.empty())
        alert += " (" + why + ")";
    {
        MutexGuard g(m_filesLock);
        m_soundAlert = alert;
    }
    ManifestLine line;
    line.set("ev", "soundlost");
    line.set("device", m_soundDevice);
    line.set("since_utc", FormatUtc(wallMs(since)));
    if (!why.empty())
        line.set("cause", why);
    m_evidence->appendLine(std::move(line));
    Post(EVT_SOUND_LOST);
}

// A buffer of `made` samples came while the sound was missing: the silence is made to end where
// this buffer begins, so its newest sample is where the picture is now. m_waveLock held, before
// the buffer goes on the time line.
void COARecorder::SoundReturned(uint32_t made, int64_t now100ns) {
    if (!m_soundMissing)
        return;
    const double target = PictureAtSamples(now100ns) - made;
    const double sound = double(m_soundTimeline) + m_resampler->delaySamples();
    if (target > sound) {
        FillSilenceTo(target);
    } else {
        // More silence was given than went missing (the sound came back late): the surplus
        // comes off the front of what follows.
        const uint64_t surplus =
            std::min<uint64_t>(uint64_t(std::llround(sound - target)), m_soundMissingThisLoss);
        m_soundTrimOwed += surplus;
        m_soundTimeline -= surplus;
        m_counters.audioSamplesSilenced -= surplus;
        m_counters.soundMissingSamples -= surplus;
        m_soundMissingThisLoss -= surplus;
    }
    m_soundMissing = false;
    m_soundPresent = true;
    m_soundFailure.clear();
    {
        MutexGuard g(m_filesLock);
        m_soundAlert.clear();
    }
    ManifestLine line;
    line.set("ev", "soundback");
    line.set("device", m_soundDevice);
    line.set("silence_samples", int64_t(m_soundMissingThisLoss));
    m_evidence->appendLine(std::move(line));
    Post(EVT_SOUND_BACK);
}

// The backend says its sound device failed (text: its words) or has been opened again. On the
// capture thread.
void COARecorder::OnSoundStatus(bool lost, const std::string& text) {
    LockGuard wave(m_waveLock);
    if (lost) {
        m_soundFailure = text;
        if (!m_soundMissing && m_framesQueued != 0) {
            NoteSoundMissing(m_soundArrival100ns ? m_soundArrival100ns : m_clockSource.now100ns(),
                             text);
        }
    }
}

// The card says its input lost its signal (or sync lock), or has it again. On the capture
// thread; the recording goes on with what the card delivers.
void COARecorder::OnSignalStatus(bool lost, const std::string& text) {
    if (lost == m_signalLost)
        return;
    m_signalLost = lost;
    const auto now = m_clockSource.wallNow();
    ManifestLine line;
    line.set("ev", lost ? "signallost" : "signalback");
    line.set("device", m_cardName);
    if (!text.empty())
        line.set("status", text);
    m_evidence->appendLine(std::move(line));
    {
        MutexGuard g(m_filesLock);
        m_signalAlert = lost
                            ? "NO SIGNAL from \"" + m_cardName + "\" since " + localClockText(now) +
                                  (text.empty() ? std::string() : " (" + text + ")")
                            : std::string();
    }
    if (lost)
        m_counters.signalLosses++;
    m_signalPresent = !lost;
    Post(lost ? EVT_SIGNAL_LOST : EVT_SIGNAL_BACK);
}

// A second of frames all of one other size: the card streams another format now (its source
// changed standard, or someone changed the card). This recording's files cannot take it; the
// recording ends saying so, and a new one (a reconnect, or the operator's Start) takes the
// card's new format into new files.
void COARecorder::OnFormatChanged(uint32_t frameBytes) {
    if (m_stopping)
        return;
    const std::string was = std::to_string(m_videoFormat.header.biWidth) + "x" +
                            std::to_string(m_videoFormat.header.biHeight);
    std::string now = std::to_string(frameBytes) + "-byte frames";
    if (m_videoFormat.header.biWidth > 0 && frameBytes % (m_videoFormat.header.biWidth * 2) == 0)
        now = std::to_string(m_videoFormat.header.biWidth) + "x" +
              std::to_string(frameBytes / (m_videoFormat.header.biWidth * 2));
    const uint32_t standard = m_captureWnd ? m_captureWnd->queryVideoStandard() : 0;
    const std::string cause = "the card's format changed under the recording: it streams " + now +
                              (standard ? " (standard " + std::to_string(standard) + ")" : "") +
                              ", the recording is " + was;
    m_evidence->deviceLost(cause);
    NoteFailure("The recording stopped: " + cause);
    RequestTeardown();
}

}  // namespace lx
