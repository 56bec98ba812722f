// The state of one stream of a V4L2Device, shared by its two source files.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "capture/alsa_input.h"
#include "capture/v4l2/v4l2_device.h"
#include "platform/thread.h"

namespace lx {

struct V4l2Device::Session {
    bool capture = false;  // false: live picture only
    CaptureSink* sink = nullptr;
    StreamSettings settings;
    FormatBlock format{};

    struct Buffer {
        void* data = nullptr;
        size_t length = 0;
    };
    std::vector<Buffer> buffers;
    bool buffersRequested = false;
    bool streamOn = false;

    // Sound: from the ALSA device, or silence when the device is "none".
    AlsaInput alsa;
    bool sound = false;
    bool silence = false;
    uint32_t audioBufferBytes = 0;
    WAVEFORMATEX audioFormat{};

    int wakeFd = -1;
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::string failure;  // written by the capture thread before it sets ended
    std::unique_ptr<Thread> thread;
};

}  // namespace lx
