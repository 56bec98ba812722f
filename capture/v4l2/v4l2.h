// V4L2 capture cards (/dev/video0..9) with their sound from ALSA.
//
// A node is offered when it captures video and streams; its description is the card name
// from VIDIOC_QUERYCAP, then the driver and the path: "vivid (vivid) /dev/video0". The sound
// device is CaptureConfig::audioDevice (ALSA name; "none" records silence). See v4l2_device.h.
#pragma once

#include <string>
#include <vector>

#include "capture/driver.h"
#include "capture/v4l2/v4l2_sys.h"

namespace lx {

extern const CaptureBackend kV4l2Backend;

// Appends root/video0 .. root/video9 that capture and stream, through sys.
void enumerateV4l2Nodes(const V4l2Sys& sys, const std::string& root, std::vector<DeviceEntry>& out);

}  // namespace lx
