// The settings into the recorder's fields.
#include "host/recorder_settings.h"

#include <algorithm>

#include "recorder/recorder.h"

namespace lx {

// Copies the settings into the recorder's fields, splitting the file length over two of them and
// turning the stamp's transparency into a blend weight.
void ApplySettings(COARecorder& recorder, const Settings& settings) {
    const RecordingSettings& r = settings.recording;
    recorder.m_videoBitrate = settings.videoBitrate;
    recorder.m_audioFormatName = settings.audioFormat;
    recorder.m_videoCodecName = settings.videoCodec;
    recorder.m_keyFrameInterval = r.keyFrameInterval;
    recorder.m_minutesPerFile = std::max(1, r.fileSeconds / 60);
    // 300 s gives 5 minutes and 0 here; 90 s gives 1 minute and 90 here, the whole length and not
    // the remainder.
    recorder.m_secondsPerFile = r.fileSeconds % 60 == 0 ? 0 : r.fileSeconds;
    recorder.m_overlayCorner = r.dateTimeCorner;
    recorder.m_overlayWeight = TransparencyToWeight(r.transparencyPercent);
    recorder.m_keepDays = r.keepDays;
}

}  // namespace lx
