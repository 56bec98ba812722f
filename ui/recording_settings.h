// The five recording settings as the recorder takes them: the stamp's corner and blend weight
// and the retention period now, the file length and key frame interval at every Start.
#pragma once

#include <cstdint>

#include "settings/settings_store.h"

namespace lx {
class COARecorder;
}

namespace lx::ui {

// The stamp's blend weight for a transparency in percent: round(255 x (100 - percent) / 100),
// so 0 % is an opaque box (255), 50 % gives 128 and 100 % an invisible one (0). Percentages
// above 100 count as 100.
uint8_t OverlayWeightForTransparency(uint32_t percent);

// Sets the recorder's corner, blend weight and keep-days from the settings. Only while idle:
// the capture thread reads the first two during a recording.
void ApplyStampAndRetention(COARecorder& recorder, const RecordingSettings& settings);

// Sets the file length and key frame interval, as Start does before StartRecording.
void ApplyFileSettings(COARecorder& recorder, const RecordingSettings& settings);

}  // namespace lx::ui
