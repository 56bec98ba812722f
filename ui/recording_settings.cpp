// Handing the recording settings to the recorder: stamp and retention now, file settings at Start.
#include "ui/recording_settings.h"

#include "recorder/recorder.h"

namespace lx::ui {

uint8_t OverlayWeightForTransparency(uint32_t percent) {
    if (percent > 100)
        percent = 100;
    return uint8_t((255 * (100 - percent) + 50) / 100);
}

void ApplyStampAndRetention(COARecorder& recorder, const RecordingSettings& settings) {
    recorder.m_overlayCorner = settings.dateTimeCorner;
    recorder.m_overlayWeight = OverlayWeightForTransparency(settings.transparencyPercent);
    recorder.m_keepDays = settings.keepDays;
}

void ApplyFileSettings(COARecorder& recorder, const RecordingSettings& settings) {
    recorder.m_minutesPerFile = int32_t(settings.minutesPerFile);
    recorder.m_keyFrameInterval = settings.keyFrameInterval;
}

}  // namespace lx::ui
