// Streaming from a V4L2 node: buffers, the capture thread, sound beside the picture.
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "capture/standard.h"
#include "capture/v4l2/v4l2_device.h"
#include "capture/v4l2/v4l2_map.h"
#include "capture/v4l2/v4l2_session.h"
#include "platform/thread.h"

namespace lx {

namespace {

// One frame time of sound, in whole blocks.
uint32_t frameTimeBytes(const WAVEFORMATEX& f, uint32_t usPerFrame) {
    // Rounded up to a byte, then to a block: 192000 bytes/s at 33367 us is 6406.46, so 6407, and
    // with 4-byte blocks 6408. The product needs 64 bits.
    uint64_t bytes = (uint64_t(f.nAvgBytesPerSec) * usPerFrame + 999999) / 1000000;
    uint32_t block = f.nBlockAlign ? f.nBlockAlign : 1;
    bytes = (bytes + block - 1) / block * block;
    // Never zero, even for a frame time of 0: the silence loop in passFrame advances by the buffer
    // size and would not end with an empty buffer.
    return static_cast<uint32_t>(std::max<uint64_t>(bytes, block));
}

// Real milliseconds until the clock reads t100ns, kept within [1, 250] so that every wait is
// short and bounded.
int realMsUntil(const Clock& clock, int64_t t100ns) {
    auto left = clock.realAt(t100ns) - std::chrono::steady_clock::now();
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // The lower bound matters for a deadline already past, since poll takes a negative time-out as
    // "wait for ever". The upper one makes a 2000 ms wait come in slices, between which the
    // capture thread looks at stop and runs watchInput.
    return static_cast<int>(std::clamp<int64_t>(ms, 1, 250));
}

}  // namespace

// A recording that ended by itself still occupies session_, so a new one is refused until
// stopStreaming has cleared it. A live-picture session is simply replaced; it must go first,
// because its buffers hold the node's queue.
bool V4l2Device::startStreaming(const StreamSettings& settings, CaptureSink* sink) {
    if (!sink || (session_ && session_->capture))
        return false;
    stopSession();
    if (startSession(true, settings, sink))
        return true;
    // The live picture comes back after a failed start. When that succeeds it leaves the error
    // text alone, so lastError() still explains the recording's failure.
    restartPreview();
    return false;
}

bool V4l2Device::stopStreaming() {
    if (!session_ || !session_->capture)
        return false;
    // False here means the stream had already ended by itself; its buffers and thread are cleared
    // away all the same.
    bool wasRunning = stopSession();
    restartPreview();
    return wasRunning;
}

bool V4l2Device::setPreview(bool on, PreviewSink* sink) {
    {
        // deliverFrame holds this mutex through the whole previewFrame call. Once the lock is
        // gained here, no call to the old sink is under way and none will follow, so the caller
        // may destroy it. For the same reason previewFrame must not call setPreview, which would
        // deadlock.
        std::lock_guard<std::mutex> g(previewMutex_);
        previewSink_ = on ? sink : nullptr;
    }
    if (!on) {
        previewOn_ = false;
        // A recording goes on without its preview; just a session that exists for the live picture
        // is stopped.
        if (session_ && !session_->capture)
            stopSession();
        return true;
    }
    previewOn_ = true;
    // A running session of either kind reads previewSink_ for each frame, so swapping the pointer
    // above is enough.
    if (session_ && !session_->ended.load())
        return true;
    stopSession();
    if (startSession(false, StreamSettings{}, nullptr))
        return true;
    previewOn_ = false;
    std::lock_guard<std::mutex> g(previewMutex_);
    previewSink_ = nullptr;
    return false;
}

void V4l2Device::restartPreview() {
    // previewOn_ stays set during a recording, which is how the live picture is known to be wanted
    // again afterwards.
    if (previewOn_ && !session_)
        startSession(false, StreamSettings{}, nullptr);
}

bool V4l2Device::startSession(bool capture, const StreamSettings& settings, CaptureSink* sink) {
    auto s = std::make_unique<Session>();
    s->capture = capture;
    s->sink = sink;
    s->settings = settings;
    // May be called at any step below: teardown undoes what the session's flags, buffer list and
    // descriptors say was acquired. session_ is not yet set, so a failed start leaves no session
    // behind.
    auto fail = [&](const std::string& why) {
        setError(config_.path + ": " + why);
        teardown(*s);
        return false;
    };
    if (!getFormat(s->format))
        return fail("cannot read the capture format");

    if (capture && settings.usPerFrame > 0) {  // best effort: many cards fix the rate
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // The interval is a fraction of a second: 33367/1000000 for 29.97 frames per second. The
        // result is not checked, and the stream runs at whatever rate the card keeps.
        parm.parm.capture.timeperframe.numerator = settings.usPerFrame;
        parm.parm.capture.timeperframe.denominator = 1000000;
        xioctl(sys_, fd_, VIDIOC_S_PARM, &parm);
    }

    v4l2_requestbuffers req{};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The driver may change count to what it can give, so the code below goes by req.count and not
    // by the number asked for.
    req.count = std::clamp<uint32_t>(capture ? settings.videoBuffers : 4, 4, 32);
    if (xioctl(sys_, fd_, VIDIOC_REQBUFS, &req) < 0)
        return fail(errno == EBUSY ? "device is busy (another program is using it)"
                                   : std::string("cannot get buffers: ") + std::strerror(errno));
    s->buffersRequested = true;
    if (req.count < 2)
        return fail("the device gave too few buffers");
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(sys_, fd_, VIDIOC_QUERYBUF, &b) < 0)
            return fail(std::string("cannot query a buffer: ") + std::strerror(errno));
        // The offset is a token from VIDIOC_QUERYBUF that names the buffer to mmap. The mapping is
        // writable because the recorder draws into the frame in place.
        void* p = sys_.mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                            static_cast<off_t>(b.m.offset));
        if (p == MAP_FAILED)
            return fail(std::string("cannot map a buffer: ") + std::strerror(errno));
        // Listed before it is queued, so that teardown unmaps it if queuing fails.
        s->buffers.push_back({p, b.length});
        if (xioctl(sys_, fd_, VIDIOC_QBUF, &b) < 0)
            return fail(std::string("cannot queue a buffer: ") + std::strerror(errno));
    }

    if (capture && settings.captureAudio) {
        s->sound = true;
        s->audioFormat = audioFormat_;
        s->audioBufferBytes = settings.audioBufferBytes
                                  ? settings.audioBufferBytes
                                  : frameTimeBytes(audioFormat_, settings.usPerFrame);
        s->silence = config_.audioDevice == "none";
        std::string why;
        if (!s->silence &&
            !s->alsa.open(config_.audioDevice, audioFormat_, s->audioBufferBytes, &why))
            return fail(why);
    }

    s->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wakeFd < 0)
        return fail("cannot create the wake-up descriptor");

    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(sys_, fd_, VIDIOC_STREAMON, &type) < 0)
        return fail(std::string("cannot start streaming: ") + std::strerror(errno));
    s->streamOn = true;
    std::string why;
    if (s->alsa.isOpen() && !s->alsa.start(&why))
        return fail(why);

    // Starting a live picture skips this, so the error text and over-run count of the last
    // recording stay readable.
    if (capture) {
        overruns_ = 0;
        setError("");
    }
    // The thread may run before session_ is set below, so it gets the Session itself and must not
    // go through session_. The move hands over ownership without moving the object, and the
    // pointer stays valid until stopSession has joined the thread.
    Session* raw = s.get();
    Thread::Options options;
    options.name = "v4l2-capture";
    s->thread = Thread::start([this, raw] { return runSession(*raw); }, options);
    if (!s->thread)
        return fail("cannot start the capture thread");
    session_ = std::move(s);
    return true;
}

bool V4l2Device::stopSession() {
    if (!session_)
        return false;
    Session& s = *session_;
    // Read before stop is set: the thread sets ended on its way out whatever the reason, so after
    // the join the answer would be lost.
    bool wasRunning = !s.ended.load();
    // Set before the wake-up is written, so that the woken thread finds it at the loop's test.
    s.stop = true;
    uint64_t one = 1;
    if (s.wakeFd >= 0 && write(s.wakeFd, &one, sizeof one) < 0) {
        // The thread still sees stop at its next bounded wait.
    }
    // The thread uses the mappings, the sound device and the wake-up descriptor, so teardown has
    // to wait for it. The join also makes s.failure readable here.
    if (s.thread)
        s.thread->join();
    teardown(s);
    // A failure has already put its own text in lastError_, which the over-run count must not
    // replace.
    if (s.capture && s.failure.empty() && overruns_.load() > 0)
        setError(std::to_string(overruns_.load()) + " sound over-runs on \"" + config_.audioDevice +
                 "\"");
    session_.reset();
    return wasRunning;
}

// Runs on half-built sessions too, and a second call finds nothing left to release. The order
// counts: streaming stops before the memory is unmapped, and the mappings go before the buffers
// are given back, as a driver may refuse to free mapped ones.
void V4l2Device::teardown(Session& s) {
    if (s.streamOn) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(sys_, fd_, VIDIOC_STREAMOFF, &type);
        s.streamOn = false;
    }
    for (auto& b : s.buffers)
        sys_.munmap(b.data, b.length);
    s.buffers.clear();
    if (s.buffersRequested) {
        v4l2_requestbuffers req{};
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        // A count of zero frees the buffers. While they exist, drivers commonly refuse a change of
        // format with EBUSY.
        xioctl(sys_, fd_, VIDIOC_REQBUFS, &req);
        s.buffersRequested = false;
    }
    s.alsa.close();
    if (s.wakeFd >= 0) {
        ::close(s.wakeFd);
        s.wakeFd = -1;
    }
}

bool V4l2Device::deliverFrame(Session& s, void* data, uint32_t bytesUsed, uint32_t capturedMs) {
    {
        // The live picture gets the frame before the recorder draws into it.
        std::lock_guard<std::mutex> g(previewMutex_);
        if (previewSink_)
            previewSink_->previewFrame(static_cast<const uint8_t*>(data), bytesUsed, s.format);
    }
    if (!s.capture)
        return true;
    // The header points straight into the mapped buffer, with no copy. The sink must be done with
    // it when videoFrame returns, because takeFrames then queues the buffer for the device to
    // overwrite.
    VIDEOHDR h{};
    h.lpData = static_cast<uint8_t*>(data);
    h.dwBufferLength = bytesUsed;
    h.dwBytesUsed = bytesUsed;
    h.dwTimeCaptured = capturedMs;
    s.sink->videoFrame(h);
    return true;
}

// The capture thread's working state: what it polls, the sound buffer it fills, and the time
// line of the frames it has taken.
struct V4l2Device::Pump {
    // Entry 0 is the wake-up descriptor, entry 1 the video node; the sound device's descriptors
    // start at alsaAt and are the part that comes and goes.
    std::vector<pollfd> fds;
    size_t alsaAt = 0;
    unsigned alsaCount = 0;
    std::vector<uint8_t> audio;
    uint32_t audioFill = 0;
    // Bytes of silence delivered since the stream began, held against the total due by passFrame.
    uint64_t silenceSent = 0;
    int64_t lastFrame100ns = 0;
    bool haveFirst = false;
    int64_t firstUs = 0;
    int64_t firstClockMs = 0;
    std::string failure;
    // The analog side: when sound last came, when to try the sound device again, when to read
    // the input's status next and what it said.
    int64_t lastSound100ns = 0;
    // Times ending in 100ns count units of 100 ns: 10'000'000 is one second and 1 ms is 10'000.
    int64_t soundRetryAt100ns = 0;
    // Keeps the loss from being told again while retries fail; cleared when the device works
    // again.
    bool soundLost = false;
    int64_t inputCheckAt100ns = 0;
    bool signalLost = false;
    uint32_t standardSaid = 0;  // the other standard last told, 0 none

    // Hands over the whole buffer, so callers fill it first. The same memory is used for the next
    // sound, so the sink must take what it needs before returning.
    void deliverAudio(CaptureSink* sink) {
        WAVEHDR w{};
        w.lpData = audio.data();
        w.dwBufferLength = static_cast<uint32_t>(audio.size());
        w.dwBytesRecorded = static_cast<uint32_t>(audio.size());
        sink->audioBuffer(w);
    }
};

// Whatever sound is ready, in whole buffers to the sink. False on a failure.
bool V4l2Device::readSound(Session& s, Pump& p) {
    for (;;) {
        // Reads into the rest of the buffer, so a partial read is completed by later ones: 4000
        // bytes and then 2408 fill 6408. A full buffer is delivered and reset at once, so the room
        // asked for is never zero.
        long got = s.alsa.read(p.audio.data() + p.audioFill,
                               static_cast<uint32_t>(p.audio.size() - p.audioFill));
        overruns_ = s.alsa.overruns();
        // A negative result is a negated errno. loseSound leaves p.failure empty, so the method
        // still returns true and the stream goes on.
        if (got < 0) {
            // The picture goes on without it.
            loseSound(s, p,
                      "sound device \"" + s.alsa.device() +
                          "\" failed: " + std::strerror(static_cast<int>(-got)));
            break;
        }
        if (got == 0)
            break;
        p.lastSound100ns = clock_->now100ns();
        p.audioFill += static_cast<uint32_t>(got);
        if (p.audioFill == p.audio.size()) {
            p.deliverAudio(s.sink);
            p.audioFill = 0;
        }
    }
    return p.failure.empty();
}

// The sound device is let go (the frames go on); with reopenSound it is tried again in a second.
void V4l2Device::loseSound(Session& s, Pump& p, const std::string& why) {
    s.alsa.close();
    // The descriptors are dead once the device is closed; left in the list, they would make poll
    // return at once on each pass. The part-filled buffer is dropped as well, so that sound from
    // before and after the gap is never joined in one buffer.
    p.fds.resize(p.alsaAt);
    p.alsaCount = 0;
    p.audioFill = 0;
    p.soundRetryAt100ns = clock_->now100ns() + 10'000'000;
    if (!p.soundLost && s.capture)
        s.sink->status(IDS_CAP_STAT_SOUND_LOST, why.c_str());
    p.soundLost = true;
}

// Once a second: the sound device opened again when it is gone or gives nothing (reopenSound),
// and the input's status read, a change of signal told.
void V4l2Device::watchInput(Session& s, Pump& p) {
    const int64_t now = clock_->now100ns();
    if (s.sound && !s.silence && config_.reopenSound) {
        // A stall is judged only after sound has come at least once or the device was reopened,
        // and only if a frame came within the last second. When the picture has stopped too, the
        // frame time-out in runSession decides.
        if (s.alsa.isOpen() && p.lastSound100ns != 0 &&
            now - p.lastSound100ns > int64_t(config_.soundStallMs) * 10000 &&
            now - p.lastFrame100ns < 10'000'000) {
            loseSound(s, p, "sound device \"" + config_.audioDevice + "\" gives no sound");
            // Overrides the one-second delay loseSound has just set, so the test below reopens the
            // device in this same pass.
            p.soundRetryAt100ns = now;
        }
        if (!s.alsa.isOpen() && now >= p.soundRetryAt100ns) {
            std::string why;
            if (s.alsa.open(config_.audioDevice, s.audioFormat, s.audioBufferBytes, &why) &&
                s.alsa.start(&why)) {
                // Appending puts them at alsaAt, because loseSound cut the list back to there when
                // it closed the device.
                const auto& more = s.alsa.pollDescriptors();
                p.fds.insert(p.fds.end(), more.begin(), more.end());
                p.alsaCount = static_cast<unsigned>(p.fds.size() - p.alsaAt);
                // Gives the reopened device a full soundStallMs to deliver before it is judged
                // again.
                p.lastSound100ns = now;
                p.soundLost = false;
                if (s.capture)
                    s.sink->status(IDS_CAP_STAT_SOUND_BACK, config_.audioDevice.c_str());
            } else {
                // Needed when the device opened but did not start; left open, it would not be
                // tried again.
                s.alsa.close();
                p.soundRetryAt100ns = now + 10'000'000;
            }
        }
    }
    if (!s.capture || now < p.inputCheckAt100ns)
        return;
    // Set before the queries, so that an input which cannot answer is also asked just once a
    // second. The field starts at 0, which makes the first pass read the status straight away.
    p.inputCheckAt100ns = now + 10'000'000;
    int index = 0;
    v4l2_input input{};
    if (xioctl(sys_, fd_, VIDIOC_G_INPUT, &index) < 0)
        return;
    input.index = static_cast<uint32_t>(index);
    if (xioctl(sys_, fd_, VIDIOC_ENUMINPUT, &input) < 0)
        return;
    // The standard the card detects on its input against the one it records: a source that
    // switched standard under a running stream, which the card cannot follow while it streams.
    v4l2_std_id detected = 0, current = 0;
    // Inputs without analog standards fail these calls, and the comparison is then skipped.
    if (xioctl(sys_, fd_, VIDIOC_QUERYSTD, &detected) == 0 &&
        xioctl(sys_, fd_, VIDIOC_G_STD, &current) == 0) {
        const uint32_t seen = v4l2StandardCode(detected), recorded = v4l2StandardCode(current);
        // Unknown counts as no difference, since a weak or missing signal gives no clear standard.
        // It also resets standardSaid, so the same foreign standard is told again if it returns.
        const uint32_t differs = seen != kStdUnknown && seen != recorded ? seen : kStdUnknown;
        if (differs != p.standardSaid) {
            p.standardSaid = differs;
            if (differs != kStdUnknown) {
                const std::string text = std::string("the source is ") + videoStandardName(seen) +
                                         ", the card records " + videoStandardName(recorded) +
                                         " and cannot switch while it streams";
                s.sink->status(IDS_CAP_STAT_STANDARD, text.c_str());
            }
        }
    }
    const uint32_t st = input.status;
    const bool lost = (st & (V4L2_IN_ST_NO_POWER | V4L2_IN_ST_NO_SIGNAL | V4L2_IN_ST_NO_H_LOCK |
                             V4L2_IN_ST_NO_SYNC | V4L2_IN_ST_NO_CARRIER)) != 0;
    // Only the change between lost and present is told, not a change of reason while the signal
    // stays lost. signalLost starts false, so a stream that begins with a good signal says
    // nothing.
    if (lost == p.signalLost)
        return;
    p.signalLost = lost;
    std::string text;
    for (auto [bit, words] :
         {std::pair{V4L2_IN_ST_NO_POWER, "no power"}, std::pair{V4L2_IN_ST_NO_SIGNAL, "no signal"},
          std::pair{V4L2_IN_ST_NO_H_LOCK, "no horizontal sync lock"},
          std::pair{V4L2_IN_ST_NO_SYNC, "no sync"},
          std::pair{V4L2_IN_ST_NO_CARRIER, "no carrier"}}) {
        // Several bits can be set at once and are joined, as in "no signal, no sync".
        if (st & bit)
            text += (text.empty() ? "" : ", ") + std::string(words);
    }
    s.sink->status(lost ? IDS_CAP_STAT_SIGNAL_LOST : IDS_CAP_STAT_SIGNAL_BACK,
                   lost ? text.c_str() : "signal");
}

// One undamaged frame to the sink, stamped on the time line that starts with the first frame,
// and (without a sound device) silence up to its end.
void V4l2Device::passFrame(Session& s, Pump& p, const v4l2_buffer& b) {
    int64_t us = int64_t(b.timestamp.tv_sec) * 1000000 + b.timestamp.tv_usec;
    bool stamped = us != 0 && (b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) !=
                                  V4L2_BUF_FLAG_TIMESTAMP_UNKNOWN;
    if (!p.haveFirst) {
        p.haveFirst = true;
        p.firstUs = us;
        p.firstClockMs = clock_->nowMs();
    }
    // Measured from the first frame, so rounding does not add up: stamps of 5000000 and 5033367 us
    // give 0 and 33 ms. Without a usable stamp the session's clock, read when the frame is taken,
    // stands in.
    int64_t ms = stamped ? (us - p.firstUs) / 1000 : clock_->nowMs() - p.firstClockMs;
    // A stamp earlier than the first frame's becomes 0; cast directly, it would turn into a huge
    // unsigned time.
    uint32_t capturedMs = static_cast<uint32_t>(std::max<int64_t>(ms, 0));
    // Zero bytesused is taken as a full buffer, and the result never exceeds the mapping.
    uint32_t used = std::min<uint32_t>(b.bytesused ? b.bytesused : b.length,
                                       static_cast<uint32_t>(s.buffers[b.index].length));
    deliverFrame(s, s.buffers[b.index].data, used, capturedMs);
    if (s.capture && s.silence) {
        // Silence up to the end of this frame's time, in whole buffers.
        uint64_t endMs = uint64_t(capturedMs) + s.settings.usPerFrame / 1000;
        // The total due is worked out from the frame's time, so missing frames are made up for and
        // shortfalls do not pile up. At 192000 bytes/s, 33367 us and 6408-byte buffers, the frame
        // at 0 ms makes 6336 due and sends nothing; the one at 33 ms makes 12672 due and sends one
        // buffer.
        uint64_t due = endMs * s.audioFormat.nAvgBytesPerSec / 1000;
        // 8-bit PCM is unsigned, so its silence is the midpoint 0x80; wider samples are signed and
        // rest at 0.
        std::fill(p.audio.begin(), p.audio.end(),
                  uint8_t(s.audioFormat.wBitsPerSample == 8 ? 0x80 : 0));
        while (p.silenceSent + p.audio.size() <= due) {
            p.deliverAudio(s.sink);
            p.silenceSent += p.audio.size();
        }
    }
}

// Every filled buffer the device has, each handed on and queued again. False on a failure.
bool V4l2Device::takeFrames(Session& s, Pump& p, short videoEvents) {
    for (bool first = true;; first = false) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (xioctl(sys_, fd_, VIDIOC_DQBUF, &b) < 0) {
            // EAGAIN normally means the queue is drained, which relies on the node being
            // non-blocking. On the first try after poll reported an error it means there is no
            // frame behind the event; going on would have poll return at once again and again.
            if (errno == EAGAIN && !(first && (videoEvents & (POLLERR | POLLHUP))))
                break;
            p.failure = errno == EAGAIN ? std::string("the device reported an error")
                                        : std::string("capture failed: ") + std::strerror(errno);
            break;
        }
        // passFrame uses the index on s.buffers without a check of its own.
        if (b.index >= s.buffers.size()) {
            p.failure = "the device returned an unknown buffer";
            break;
        }
        // Damaged frames count here as well: they show that the device still delivers, so they
        // hold off the stall time-out.
        p.lastFrame100ns = clock_->now100ns();
        if (!(b.flags & V4L2_BUF_FLAG_ERROR))  // a damaged frame is left out
            passFrame(s, p, b);
        // Damaged buffers go back too, or the device would in time have none left to fill.
        if (xioctl(sys_, fd_, VIDIOC_QBUF, &b) < 0) {
            p.failure = std::string("cannot queue a buffer: ") + std::strerror(errno);
            break;
        }
    }
    return p.failure.empty();
}

uint32_t V4l2Device::runSession(Session& s) {
    if (s.capture)
        s.sink->status(IDS_CAP_STAT_CAP_INIT, "Capture start");

    Pump p;
    p.fds = {{s.wakeFd, POLLIN, 0}, {fd_, POLLIN, 0}};
    p.alsaAt = p.fds.size();
    if (s.alsa.isOpen()) {
        const auto& more = s.alsa.pollDescriptors();
        p.fds.insert(p.fds.end(), more.begin(), more.end());
    }
    p.alsaCount = static_cast<unsigned>(p.fds.size() - p.alsaAt);
    // Silence uses this buffer as well; without recorded sound it stays empty and is not touched.
    p.audio.resize(s.sound ? s.audioBufferBytes : 0);

    const int64_t stall100ns = int64_t(config_.stallMs) * 10000;
    // The stall time runs from here until the first frame arrives, so a device that never delivers
    // one is caught too.
    p.lastFrame100ns = clock_->now100ns();
    std::string& failure = p.failure;

    while (!s.stop.load()) {
        watchInput(s, p);
        int64_t deadline = p.lastFrame100ns + stall100ns;
        if (clock_->now100ns() >= deadline) {
            failure = "no frame from the device for " + std::to_string(config_.stallMs) + " ms";
            break;
        }
        for (auto& fd : p.fds)
            fd.revents = 0;
        int n = sys_.poll(p.fds.data(), p.fds.size(), realMsUntil(*clock_, deadline));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failure = std::string("poll failed: ") + std::strerror(errno);
            break;
        }
        // The wake-up count is never read back, which does no harm: it is written after stop is
        // set, so the loop's test ends the thread.
        if (n == 0 || p.fds[0].revents)
            continue;  // a time-out, or stop was asked for

        // alsaCount is tested first because without sound descriptors the list ends at alsaAt and
        // there is no such element.
        if (p.alsaCount && s.alsa.readable(&p.fds[p.alsaAt], p.alsaCount) && !readSound(s, p))
            break;

        const short videoEvents = p.fds[1].revents;
        if (!videoEvents)
            continue;
        if (!takeFrames(s, p, videoEvents))
            break;
    }

    // The text is written before ended is set, and both the error and the flag are in place before
    // the final status, so a sink that asks for lastError() on that status finds the reason.
    s.failure = failure;
    s.ended = true;
    if (!failure.empty())
        setError(config_.path + ": " + failure);
    if (s.capture)
        s.sink->status(IDS_CAP_STAT_CAP_FINI, failure.empty() ? "Capture end" : failure.c_str());
    return failure.empty() ? 0 : 1;
}

}  // namespace lx
