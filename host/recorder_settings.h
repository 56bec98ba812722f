// Handing the settings to the recorder: the one place that sets the recorder's setting fields.
#pragma once

#include "settings/core/settings.h"

namespace lx {

class COARecorder;

// Sets the recorder's bit rate, audio format, codec asked for, file length (m_minutesPerFile, and
// m_secondsPerFile when it is not whole minutes), key frame interval, the stamp's corner and
// blend weight and the days kept. Only while no recording runs: the capture thread and the
// workers read them during one. The folder (RecorderHost::useFolder) and the driver to connect
// (m_driverMatch) are set by the start-up instead.
void ApplySettings(COARecorder& recorder, const Settings& settings);

}  // namespace lx
