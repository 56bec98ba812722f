// Opening a V4L2 node and its controls: formats, standards, inputs. Streaming is in
// v4l2_stream.cpp.
#include "capture/v4l2/v4l2_device.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "capture/alsa_input.h"
#include "capture/standard.h"
#include "capture/v4l2/v4l2_map.h"
#include "capture/v4l2/v4l2_session.h"

namespace lx {

namespace {

// Turns a V4L2 node into a device whose picture format, input and standard can be read and
// changed. openV4l2Device checks the node on a bare descriptor and only then builds the
// V4l2Device, which closes that descriptor in its destructor. The pixel formats are listed once at
// opening, while the current format, input and standard are asked of the driver each time.
// setFormat and applySource refuse during a capture; otherwise they stop the session, change the
// driver and restart the preview.
std::string openFailure(int err) {
    switch (err) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return "no such device";
        case EBUSY:
            return "device is busy (another program is using it)";
        case EACCES:
        case EPERM:
            return "permission denied (is the user in the \"video\" group?)";
        default:
            return std::strerror(err);
    }
}

}  // namespace

std::unique_ptr<V4l2Device> openV4l2Device(const V4l2DeviceConfig& config, std::string* error) {
    const V4l2Sys& sys = config.sys ? *config.sys : realV4l2Sys();
    auto fail = [&](const std::string& why) -> std::unique_ptr<V4l2Device> {
        if (error)
            *error = config.path + ": " + why;
        return nullptr;
    };
    int fd = sys.open(config.path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return fail(openFailure(errno));
    // From here on the descriptor is open, so each refusal has to close it. The reason is already
    // a finished string, so a close that changes errno cannot spoil it.
    auto failClose = [&](const std::string& why) {
        sys.close(fd);
        return fail(why);
    };

    v4l2_capability cap{};
    if (xioctl(sys, fd, VIDIOC_QUERYCAP, &cap) < 0)
        return failClose("not a V4L2 device");
    if (!v4l2CanCapture(cap))
        return failClose("not a video capture device");
    if (!v4l2CanStream(cap))
        return failClose("does not support streaming");

    // Asking for no buffers changes nothing, but fails when another program holds the queue.
    v4l2_requestbuffers req{};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(sys, fd, VIDIOC_REQBUFS, &req) < 0) {
        // EBUSY means another user holds the queue and gets the same text as a busy open; other
        // errors are reported as missing support for mapped buffers.
        if (errno == EBUSY)
            return failClose(openFailure(EBUSY));
        return failClose("does not support memory-mapped streaming");
    }

    std::vector<uint32_t> formats;
    // The driver numbers its formats from 0, and the first index it refuses ends the list. The
    // driver's order is kept, and setFormat relies on it when several formats match.
    for (uint32_t i = 0;; ++i) {
        v4l2_fmtdesc d{};
        d.index = i;
        d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(sys, fd, VIDIOC_ENUM_FMT, &d) < 0)
            break;
        formats.push_back(d.pixelformat);
    }
    if (formats.empty())
        return failClose("offers no pixel formats");

    // Sound is probed before the device exists, so a sound device that fails refuses the whole
    // opening, not just the sound. "none" skips the probe.
    if (config.audioDevice != "none") {
        std::string why;
        if (!probeAlsaCapture(config.audioDevice, &why))
            return failClose(why);
    }
    // The device owns fd from this point; failClose must not be used after it, or the descriptor
    // would be closed twice.
    auto device = std::unique_ptr<V4l2Device>(new V4l2Device(config, fd, std::move(formats)));
    device->busInfo_ =
        std::string(reinterpret_cast<const char*>(cap.bus_info),
                    strnlen(reinterpret_cast<const char*>(cap.bus_info), sizeof cap.bus_info));
    // The lengths are bounded because the driver's fields are fixed arrays. A card "Cam" on bus
    // "usb-1" gives "Cam (usb-1) at /dev/video0"; an empty bus name drops the brackets.
    device->cardName_ =
        std::string(reinterpret_cast<const char*>(cap.card),
                    strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card)) +
        (device->busInfo_.empty() ? "" : " (" + device->busInfo_ + ")") + " at " + config.path;
    return device;
}

// Picks the same system calls as openV4l2Device did, so fd is used and closed through the
// interface that opened it. Without a clock in the config the device's own is used. Sound starts
// as 16-bit stereo at 44100 Hz: 4 bytes per sample frame, 176400 per second.
V4l2Device::V4l2Device(const V4l2DeviceConfig& config, int fd, std::vector<uint32_t> formats)
    : config_(config),
      sys_(config.sys ? *config.sys : realV4l2Sys()),
      fd_(fd),
      pixelFormats_(std::move(formats)),
      clock_(config.clock ? config.clock : &ownClock_) {
    audioFormat_.wFormatTag = kWaveFormatPcm;
    audioFormat_.nChannels = 2;
    audioFormat_.nSamplesPerSec = 44100;
    audioFormat_.wBitsPerSample = 16;
    audioFormat_.nBlockAlign = 4;
    audioFormat_.nAvgBytesPerSec = 44100 * 4;
}

V4l2Device::~V4l2Device() {
    // The session has to end while its descriptor is still open.
    stopSession();
    sys_.close(fd_);
}

void V4l2Device::setError(const std::string& text) {
    std::lock_guard<std::mutex> g(errorMutex_);
    lastError_ = text;
}

// Returns a copy made under the lock, so a setError on another thread cannot change the text while
// the caller reads it.
std::string V4l2Device::lastError() {
    std::lock_guard<std::mutex> g(errorMutex_);
    return lastError_;
}

void V4l2Device::getCaps(CAPDRIVERCAPS& caps) {
    caps.fHasOverlay = 0;
    caps.fHasDlgVideoFormat = 1;
    caps.fHasDlgVideoSource = 1;
}

bool V4l2Device::getFormat(FormatBlock& out) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(sys_, fd_, VIDIOC_G_FMT, &f) < 0)
        return false;
    PixelMapping m = mapPixelFormat(f.fmt.pix.pixelformat);
    std::memset(&out, 0, sizeof out);
    BITMAPINFOHEADER& h = out.header;
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biWidth = static_cast<int32_t>(f.fmt.pix.width);
    h.biHeight = static_cast<int32_t>(f.fmt.pix.height);
    h.biPlanes = 1;
    h.biBitCount = m.bitCount;
    h.biCompression = m.compression;
    // A driver that reports no image size gets one worked out from the bit count: 640 x 480 at 16
    // bits is 640 * 480 * 16 / 8 = 614400 bytes.
    h.biSizeImage = f.fmt.pix.sizeimage ? f.fmt.pix.sizeimage
                                        : f.fmt.pix.width * f.fmt.pix.height * m.bitCount / 8;
    return true;
}

bool V4l2Device::setFormat(const FormatBlock& block) {
    if (session_ && session_->capture)
        return false;
    const BITMAPINFOHEADER& h = block.header;
    uint32_t pixelFormat = 0;
    bool found = false;
    for (uint32_t pf : pixelFormats_) {
        PixelMapping m = mapPixelFormat(pf);
        // RGB formats of different depths share one compression value, so only there must the bit
        // count match too. The first match in the driver's order wins.
        if (m.compression == h.biCompression &&
            (m.compression != kBiRgb || m.bitCount == h.biBitCount)) {
            pixelFormat = pf;
            found = true;
            break;
        }
    }
    if (!found || h.biWidth <= 0 || h.biHeight == 0) {
        setError(config_.path + ": the format is not offered by the device");
        return false;
    }
    v4l2_format want{};
    want.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    want.fmt.pix.width = static_cast<uint32_t>(h.biWidth);
    // A negative height marks a top-down picture in a bitmap header; V4L2 gets the plain number of
    // rows, so -480 asks for 480.
    want.fmt.pix.height = static_cast<uint32_t>(std::abs(h.biHeight));
    want.fmt.pix.pixelformat = pixelFormat;
    want.fmt.pix.field = V4L2_FIELD_ANY;
    // TRY_FMT writes its answer into the struct, so it works on a copy and want keeps the request
    // for comparison. It leaves the driver's state alone, so a format refused here does not
    // disturb a running preview.
    v4l2_format tried = want;
    // A device adjusts what it cannot deliver; such a format is refused, not altered.
    if (xioctl(sys_, fd_, VIDIOC_TRY_FMT, &tried) < 0 || tried.fmt.pix.pixelformat != pixelFormat ||
        tried.fmt.pix.width != want.fmt.pix.width || tried.fmt.pix.height != want.fmt.pix.height) {
        setError(config_.path + ": the device cannot deliver that format");
        return false;
    }
    stopSession();  // the format is fixed while buffers exist
    // S_FMT may also adjust the request and still succeed, so what it wrote back into want is
    // compared with the format that was tried.
    bool ok =
        xioctl(sys_, fd_, VIDIOC_S_FMT, &want) == 0 && want.fmt.pix.pixelformat == pixelFormat &&
        want.fmt.pix.width == tried.fmt.pix.width && want.fmt.pix.height == tried.fmt.pix.height;
    if (!ok)
        setError(config_.path + ": the format was refused: " + std::strerror(errno));
    // Runs after a refusal as well, because the session was already stopped above.
    restartPreview();
    return ok;
}

// Accepts PCM with 8 or 16 bits and one or two channels. The block size must agree with them:
// 16-bit stereo needs 2 * 16 / 8 = 4. A refused format leaves the current one in place.
bool V4l2Device::setAudioFormat(const WAVEFORMATEX& f) {
    if (f.wFormatTag != kWaveFormatPcm || (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) ||
        f.nChannels < 1 || f.nChannels > 2 || f.nSamplesPerSec == 0 ||
        f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8)
        return false;
    audioFormat_ = f;
    return true;
}

uint32_t V4l2Device::videoStandard() {
    v4l2_std_id id = 0;
    if (xioctl(sys_, fd_, VIDIOC_G_STD, &id) < 0)
        return kStdUnknown;
    return v4l2StandardCode(id);
}

bool V4l2Device::formatOptions(std::vector<FormatOption>& out) {
    out.clear();
    FormatBlock current{};
    bool haveCurrent = getFormat(current);
    for (uint32_t pf : pixelFormats_) {
        PixelMapping m = mapPixelFormat(pf);
        FormatOption o;
        o.compression = m.compression;
        o.bitCount = m.bitCount;
        o.name = m.name;
        // Discrete sizes come one per index. A stepwise or continuous answer describes the whole
        // range at once, so the standard sizes inside it are taken and the loop ends.
        for (uint32_t i = 0;; ++i) {
            v4l2_frmsizeenum s{};
            s.index = i;
            s.pixel_format = pf;
            if (xioctl(sys_, fd_, VIDIOC_ENUM_FRAMESIZES, &s) < 0)
                break;
            if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                o.sizes.emplace_back(static_cast<int32_t>(s.discrete.width),
                                     static_cast<int32_t>(s.discrete.height));
            } else {
                o.sizes = standardSizesWithin(s.stepwise);
                break;
            }
        }
        // A driver that lists no sizes still gets one choice, the size it is set to now.
        if (o.sizes.empty() && haveCurrent)
            o.sizes.emplace_back(current.header.biWidth, current.header.biHeight);
        out.push_back(std::move(o));
    }
    return !out.empty();
}

// Joins the standards the driver lists for the current input into one mask. The limit of 64 ends
// the loop even if the driver never refuses an index.
v4l2_std_id V4l2Device::supportedStandards() {
    v4l2_std_id all = 0;
    for (uint32_t i = 0; i < 64; ++i) {
        v4l2_standard s{};
        s.index = i;
        if (xioctl(sys_, fd_, VIDIOC_ENUMSTD, &s) < 0)
            break;
        all |= s.id;
    }
    return all;
}

bool V4l2Device::sourceOptions(SourceOptions& out) {
    out = SourceOptions{};
    for (uint32_t i = 0; i < 64; ++i) {
        v4l2_input in{};
        in.index = i;
        if (xioctl(sys_, fd_, VIDIOC_ENUMINPUT, &in) < 0)
            break;
        const char* name = reinterpret_cast<const char*>(in.name);
        // Inputs are added in index order from 0, so a position in this list is the number that
        // currentInput and applySource use.
        out.inputs.emplace_back(name, strnlen(name, sizeof in.name));
    }
    int current = 0;
    if (xioctl(sys_, fd_, VIDIOC_G_INPUT, &current) == 0)
        out.currentInput = current;
    v4l2_std_id all = supportedStandards();
    for (uint32_t code = kStdNtscM; code <= kStdPalNc; ++code) {
        // One shared bit is enough to offer a code, as a code may stand for several V4L2
        // standards.
        if (v4l2StdForCode(code) & all)
            out.standards.emplace_back(code, videoStandardName(code));
    }
    out.currentStandard = videoStandard();
    return !out.inputs.empty() || !out.standards.empty();
}

// A negative input or kStdUnknown leaves that setting as it is. The input is set first because the
// supported standards belong to the selected input; if it is refused, the standard is not tried.
bool V4l2Device::applySource(int input, uint32_t standard) {
    if (session_ && session_->capture)
        return false;
    stopSession();  // inputs and standards are fixed while buffers exist
    bool ok = true;
    // Stays -1 when the driver cannot name its input, so a requested input is then set without
    // being taken for the current one.
    int current = -1;
    xioctl(sys_, fd_, VIDIOC_G_INPUT, &current);
    if (input >= 0 && input != current) {
        int want = input;
        if (xioctl(sys_, fd_, VIDIOC_S_INPUT, &want) < 0) {
            setError(config_.path + ": input " + std::to_string(input) +
                     " refused: " + std::strerror(errno));
            ok = false;
        }
    }
    if (ok && standard != kStdUnknown) {
        v4l2_std_id id = v4l2StdForCode(standard);
        v4l2_std_id all = supportedStandards();
        // Narrows the request to the bits the driver lists. With no overlap the full mask is still
        // sent and the driver decides; a code with no V4L2 standard gives 0 and is refused without
        // a call.
        if (all & id)
            id &= all;
        if (id == 0 || xioctl(sys_, fd_, VIDIOC_S_STD, &id) < 0) {
            setError(config_.path + ": standard " + videoStandardName(standard) + " refused");
            ok = false;
        }
    }
    restartPreview();
    return ok;
}

}  // namespace lx
