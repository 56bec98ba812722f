// AlsaInput: opening, starting, polling and reading a non-blocking ALSA capture stream.
#include "capture/alsa_input.h"

#include <alsa/asoundlib.h>

#include <cerrno>

namespace lx {

namespace {
std::string reason(const std::string& device, const char* what, int err) {
    return "sound device \"" + device + "\": " + what + ": " + snd_strerror(err);
}
}  // namespace

// Opens the device and closes it again without setting a format, so true means only that it could
// be opened just now. Non-blocking mode makes a device in use fail at once instead of waiting.
bool probeAlsaCapture(const std::string& device, std::string* error) {
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
        if (error)
            *error = reason(device, "cannot be opened for capture", err);
        return false;
    }
    snd_pcm_close(pcm);
    return true;
}

AlsaInput::~AlsaInput() {
    close();
}

// Drops any earlier stream first, and on failure leaves pcm_ null. On success the stream is
// prepared but not running until start().
bool AlsaInput::open(const std::string& device, const WAVEFORMATEX& f, uint32_t periodBytes,
                     std::string* error) {
    close();
    device_ = device;
    overruns_ = 0;
    if (f.wFormatTag != kWaveFormatPcm || (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) ||
        f.nChannels < 1 || f.nChannels > 2 || f.nSamplesPerSec == 0) {
        if (error)
            *error = "sound device \"" + device + "\": unsupported sound format";
        return false;
    }
    int err = snd_pcm_open(&pcm_, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
        pcm_ = nullptr;
        if (error)
            *error = reason(device, "cannot be opened for capture", err);
        return false;
    }
    // For 16-bit stereo a frame is 4 bytes, so 7056 bytes make a period of 1764 frames. The buffer
    // asked for is 8 periods, 14112 frames or 320 ms at 44100 Hz, which is how late a reader may
    // be.
    bytesPerFrame_ = f.nChannels * (f.wBitsPerSample / 8);
    snd_pcm_uframes_t period = periodBytes / bytesPerFrame_;
    if (period == 0)
        period = 1024;
    snd_pcm_uframes_t buffer = period * 8;
    unsigned rate = f.nSamplesPerSec;

    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    // The chain stops at its first failure, and step names the stage for the message. The comma
    // expression changes it just before the gathered parameters are applied. ALSA may resample,
    // but the rate itself must match exactly; period and buffer take the nearest size the device
    // offers.
    const char* step = "refuses the sound format";
    if ((err = snd_pcm_hw_params_any(pcm_, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(
             pcm_, hw, f.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm_, hw, f.nChannels)) < 0 ||
        (err = snd_pcm_hw_params_set_rate_resample(pcm_, hw, 1)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm_, hw, rate, 0)) < 0 ||
        (err = snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr)) < 0 ||
        (err = snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer)) < 0 ||
        (step = "cannot be set up", err = snd_pcm_hw_params(pcm_, hw)) < 0 ||
        (err = snd_pcm_prepare(pcm_)) < 0) {
        if (error)
            *error = reason(device, step, err);
        close();
        return false;
    }
    return true;
}

bool AlsaInput::start(std::string* error) {
    int err = snd_pcm_start(pcm_);
    if (err < 0) {
        if (error)
            *error = reason(device_, "cannot start", err);
        return false;
    }
    return true;
}

// Sound not yet read is discarded. pcm_ is cleared, so a second call, or the destructor after it,
// does not close the handle twice.
void AlsaInput::close() {
    if (pcm_) {
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
    }
    fds_.clear();
}

// The reference is to fds_, which the next call refills and close() empties.
const std::vector<pollfd>& AlsaInput::pollDescriptors() {
    int n = snd_pcm_poll_descriptors_count(pcm_);
    fds_.assign(n > 0 ? static_cast<size_t>(n) : 0, pollfd{});
    if (n > 0)
        snd_pcm_poll_descriptors(pcm_, fds_.data(), static_cast<unsigned>(n));
    return fds_;
}

// ALSA must translate the raw poll results, as its descriptors need not be those of the sound
// device itself. Errors count as readable, so that the caller goes on to read(), which reports or
// recovers them.
bool AlsaInput::readable(const pollfd* fds, unsigned count) {
    std::vector<pollfd> copy(fds, fds + count);
    unsigned short revents = 0;
    if (snd_pcm_poll_descriptors_revents(pcm_, copy.data(), count, &revents) < 0)
        return true;
    return (revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// Returns bytes read, 0 when there is nothing yet, or a negative ALSA error. Only whole frames are
// read: room for 10 bytes at 4 a frame yields at most 8.
long AlsaInput::read(uint8_t* dst, uint32_t maxBytes) {
    snd_pcm_uframes_t frames = maxBytes / bytesPerFrame_;
    if (frames == 0)
        return 0;
    snd_pcm_sframes_t got = snd_pcm_readi(pcm_, dst, frames);
    if (got >= 0)
        return static_cast<long>(got) * bytesPerFrame_;
    if (got == -EAGAIN)
        return 0;
    // An overrun, a suspended device and an interrupted call can be recovered from; only the
    // overrun is counted.
    if (got == -EPIPE || got == -ESTRPIPE || got == -EINTR) {
        if (got == -EPIPE)
            ++overruns_;
        int err = snd_pcm_recover(pcm_, static_cast<int>(got), 1);
        if (err < 0)
            return err;
        // A recovered capture stream is prepared again but no longer running.
        if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) {
            err = snd_pcm_start(pcm_);
            if (err < 0)
                return err;
        }
        // Recovery yields no sound by itself, so the caller sees an empty read and polls again.
        return 0;
    }
    return static_cast<long>(got);
}

}  // namespace lx
