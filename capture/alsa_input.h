// Sound capture from an ALSA device, non-blocking, for a thread that polls it together with
// other descriptors. Over-runs are recovered (the stream goes on after a gap) and counted.
#pragma once

#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/records.h"

typedef struct _snd_pcm snd_pcm_t;

namespace lx {

// Opens and closes the device once: true when it can be opened for capture. Otherwise false
// with the device name and ALSA's reason in *error.
bool probeAlsaCapture(const std::string& device, std::string* error);

class AlsaInput {
public:
    AlsaInput() = default;
    ~AlsaInput();
    AlsaInput(const AlsaInput&) = delete;
    AlsaInput& operator=(const AlsaInput&) = delete;

    // Opens the device for capture in format (PCM, 8 or 16 bits, 1 or 2 channels; the rate is
    // converted when the device does not have it), with periods of about periodBytes. On
    // failure: false, error names the device and the reason, nothing stays open.
    bool open(const std::string& device, const WAVEFORMATEX& format, uint32_t periodBytes,
              std::string* error);
    // Starts the capture; false with the reason.
    bool start(std::string* error);
    void close();
    bool isOpen() const { return pcm_ != nullptr; }

    // The descriptors to poll, refreshed by every call.
    const std::vector<pollfd>& pollDescriptors();
    // After a poll of those descriptors (revents filled in, in the same order): sound (or an
    // error) is waiting to be read.
    bool readable(const pollfd* fds, unsigned count);
    // Reads what is there, whole sample frames, at most maxBytes. Returns the bytes read, or
    // -errno when the device failed beyond recovery (unplugged, for one).
    long read(uint8_t* dst, uint32_t maxBytes);
    uint32_t overruns() const { return overruns_; }
    const std::string& device() const { return device_; }

private:
    snd_pcm_t* pcm_ = nullptr;
    std::string device_;
    uint32_t bytesPerFrame_ = 0;
    uint32_t overruns_ = 0;
    std::vector<pollfd> fds_;
};

}  // namespace lx
