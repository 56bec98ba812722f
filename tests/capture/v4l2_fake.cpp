// The fake V4L2 card: system calls answered from a FakeCard, frames signalled on an eventfd.
#include "v4l2_fake.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace lx::test {

namespace {

// Answers the open, close, ioctl, mmap and poll calls of a V4L2 backend from one in-memory card,
// so tests need no hardware. The table kFake routes the calls to functions here, which lock the
// card's mutex before they touch its state; poll alone goes to the real system call. A buffer
// travels by index: VIDIOC_QBUF puts it in queued, produce() fills it and moves it to done, and
// VIDIOC_DQBUF hands it back. The eventfd behind the card's descriptor is readable while done
// holds a frame.
constexpr uint32_t kOffsetStep = 1u << 24;

// Created by the first fakeCard() call and replaced by resetFakeCard(), so a reference obtained
// before a reset dangles after it.
std::unique_ptr<FakeCard> g_card;
std::map<int, std::string> g_otherFds;  // guarded by the card's mutex

// Lines and images are sized at two bytes a pixel whatever pf is: 720 x 576 gives 1440 bytes a
// line and 829440 an image.
void setSize(FakeCard& c, uint32_t w, uint32_t h, uint32_t pf) {
    c.fmt.width = w;
    c.fmt.height = h;
    c.fmt.pixelformat = pf;
    c.fmt.field = V4L2_FIELD_INTERLACED;
    c.fmt.bytesperline = w * 2;
    c.fmt.sizeimage = w * h * 2;
}

void wake(FakeCard& c) {
    uint64_t one = 1;
    // Each write adds one to the eventfd's counter, which makes poll report it readable. The
    // result is ignored, so a wake before the card is opened, with fd at -1, does nothing.
    if (write(c.fd, &one, sizeof one) < 0) {
    }
}

// Cuts s to the field and pads with zeros. A name that fills the field gets no terminating NUL, so
// readers must stop at the field's end.
void copyName(uint8_t* dst, size_t size, const std::string& s) {
    std::memset(dst, 0, size);
    std::memcpy(dst, s.data(), std::min(size, s.size()));
}

int err(int e) {
    errno = e;
    return -1;
}

int fakeOpen(const char* path, int) {
    FakeCard& c = fakeCard();
    std::lock_guard<std::mutex> g(c.mutex);
    if (path == c.path) {
        if (c.openErrno)
            return err(c.openErrno);
        // Non-blocking, so the read in VIDIOC_DQBUF can't hang while the card's mutex is held.
        c.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        c.opens++;
        return c.fd;
    }
    if (!c.others.count(path))
        return err(ENOENT);
    // A real descriptor gives a number nothing else in the process has open, and lets fakeClose()
    // close it like the card's.
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    g_otherFds[fd] = path;
    return fd;
}

int fakeClose(int fd) {
    FakeCard& c = fakeCard();
    std::lock_guard<std::mutex> g(c.mutex);
    if (fd == c.fd) {
        c.closes++;
        c.fd = -1;
    }
    // Erasing a number that isn't in the map does nothing, so the card's descriptor can take this
    // path too.
    g_otherFds.erase(fd);
    return ::close(fd);
}

bool fits(FakeCard& c, uint32_t w, uint32_t h) {
    return std::find(c.sizes.begin(), c.sizes.end(), std::make_pair(w, h)) != c.sizes.end();
}

int cardIoctl(FakeCard& c, unsigned long request, void* arg) {
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            std::memset(cap, 0, sizeof *cap);
            copyName(cap->card, sizeof cap->card, c.node.card);
            copyName(cap->driver, sizeof cap->driver, c.node.driver);
            cap->version = (6 << 16) | (1 << 8) | 7;
            cap->capabilities = c.node.caps | V4L2_CAP_DEVICE_CAPS;
            cap->device_caps = c.node.caps;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            if (d->index >= c.formats.size())
                return err(EINVAL);
            d->pixelformat = c.formats[d->index];
            return 0;
        }
        case VIDIOC_G_FMT:
            static_cast<v4l2_format*>(arg)->fmt.pix = c.fmt;
            return 0;
        case VIDIOC_TRY_FMT:
        case VIDIOC_S_FMT: {
            auto& p = static_cast<v4l2_format*>(arg)->fmt.pix;
            // Buffers were sized from the current format, so it must not change while they exist.
            // VIDIOC_TRY_FMT changes nothing and is still answered.
            if (request == VIDIOC_S_FMT && !c.buffers.empty())
                return err(EBUSY);
            // An unknown format is replaced, not refused, so the caller has to read back what it
            // got.
            if (std::find(c.formats.begin(), c.formats.end(), p.pixelformat) == c.formats.end())
                p.pixelformat = c.formats[0];
            if (!fits(c, p.width, p.height)) {  // the nearest size the card has: its first
                p.width = c.sizes[0].first;
                p.height = c.sizes[0].second;
            }
            if (request == VIDIOC_S_FMT)
                setSize(c, p.width, p.height, p.pixelformat);
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* s = static_cast<v4l2_frmsizeenum*>(arg);
            // One range at index 0 takes the place of the list. Setting a format still accepts
            // only the entries of sizes.
            if (c.stepwiseSizes) {
                if (s->index > 0)
                    return err(EINVAL);
                s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
                s->stepwise = {16, 720, 16, 16, 576, 16};
                return 0;
            }
            if (s->index >= c.sizes.size())
                return err(EINVAL);
            s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            s->discrete = {c.sizes[s->index].first, c.sizes[s->index].second};
            return 0;
        }
        case VIDIOC_QUERYSTD:
            if (c.detectedStd == 0)
                return err(ENODATA);
            *static_cast<v4l2_std_id*>(arg) = c.detectedStd;
            return 0;
        case VIDIOC_G_STD:
            if (c.stdFails)
                return err(ENODATA);
            *static_cast<v4l2_std_id*>(arg) = c.std;
            return 0;
        case VIDIOC_S_STD:
            if (!c.buffers.empty())
                return err(EBUSY);
            c.std = *static_cast<v4l2_std_id*>(arg);
            return 0;
        case VIDIOC_ENUMSTD: {
            auto* s = static_cast<v4l2_standard*>(arg);
            if (s->index >= c.standards.size())
                return err(EINVAL);
            s->id = c.standards[s->index];
            return 0;
        }
        case VIDIOC_ENUMINPUT: {
            auto* in = static_cast<v4l2_input*>(arg);
            if (in->index >= c.inputs.size())
                return err(EINVAL);
            copyName(in->name, sizeof in->name, c.inputs[in->index]);
            in->status = c.inputStatus;
            return 0;
        }
        case VIDIOC_G_INPUT:
            *static_cast<int*>(arg) = c.input;
            return 0;
        case VIDIOC_S_INPUT: {
            int i = *static_cast<int*>(arg);
            if (i < 0 || size_t(i) >= c.inputs.size())
                return err(EINVAL);
            if (!c.buffers.empty())
                return err(EBUSY);
            c.input = i;
            return 0;
        }
        case VIDIOC_S_PARM:
            c.timePerFrame = static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe;
            return 0;
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            if (c.reqbufsBusy)
                return err(EBUSY);
            if (c.streaming)
                return err(EBUSY);
            if (r->count == 0) {
                // Counts only releases that had buffers to give up; a repeated count of 0 leaves
                // freed alone.
                if (!c.buffers.empty())
                    c.freed++;
                c.buffers.clear();
                c.queued.clear();
                c.done.clear();
                return 0;
            }
            // The granted count goes back to the caller: asking for 16 yields 8.
            r->count = std::min<uint32_t>(r->count, 8);
            c.buffers.assign(r->count, std::vector<uint8_t>(c.fmt.sizeimage));
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= c.buffers.size())
                return err(EINVAL);
            b->length = static_cast<uint32_t>(c.buffers[b->index].size());
            // The offset encodes the index for fakeMmap() to decode: buffer 2 gets 2 * 16777216 =
            // 33554432.
            b->m.offset = b->index * kOffsetStep;
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= c.buffers.size())
                return err(EINVAL);
            c.queued.push_back(b->index);
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            // Checked before done, so a failure hides frames still waiting, and it repeats on
            // later calls because nothing here clears it.
            if (c.failErrno)
                return err(c.failErrno);
            if (c.done.empty())
                return err(EAGAIN);
            uint32_t i = c.done.front();
            c.done.pop_front();
            // One read resets the whole counter however many frames were signalled, so it must
            // wait until the last frame is taken. Reading earlier would leave poll blind to the
            // rest.
            if (c.done.empty()) {
                uint64_t v;
                if (read(c.fd, &v, sizeof v) < 0) {
                }
            }
            b->index = i;
            b->bytesused = c.fmt.sizeimage;
            b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
            // Splits microseconds: 1500000 becomes 1 s and 500000 us.
            b->timestamp.tv_sec = c.doneUs[i] / 1000000;
            b->timestamp.tv_usec = c.doneUs[i] % 1000000;
            return 0;
        }
        case VIDIOC_STREAMON:
            c.streaming = true;
            c.streamOns++;
            return 0;
        case VIDIOC_STREAMOFF:
            c.streaming = false;
            // Frames nobody fetched rejoin the queue behind the waiting buffers, so they can be
            // filled again after the next VIDIOC_STREAMON.
            for (uint32_t i : c.done)
                c.queued.push_back(i);
            c.done.clear();
            return 0;
        default:
            return err(ENOTTY);
    }
}

int fakeIoctl(int fd, unsigned long request, void* arg) {
    FakeCard& c = fakeCard();
    std::lock_guard<std::mutex> g(c.mutex);
    if (fd == c.fd)
        return cardIoctl(c, request, arg);
    auto it = g_otherFds.find(fd);
    if (it == g_otherFds.end())
        return err(EBADF);
    if (request != VIDIOC_QUERYCAP)
        return err(ENOTTY);
    const FakeNode& n = c.others[it->second];
    auto* cap = static_cast<v4l2_capability*>(arg);
    std::memset(cap, 0, sizeof *cap);
    copyName(cap->card, sizeof cap->card, n.card);
    copyName(cap->driver, sizeof cap->driver, n.driver);
    cap->capabilities = n.caps;
    return 0;
}

void* fakeMmap(void*, size_t length, int, int, int fd, off_t offset) {
    FakeCard& c = fakeCard();
    std::lock_guard<std::mutex> g(c.mutex);
    // Whole division undoes the step: 33554432 gives buffer 2.
    size_t i = static_cast<size_t>(offset) / kOffsetStep;
    if (fd != c.fd || i >= c.buffers.size() || length > c.buffers[i].size()) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    c.mapped++;
    // The caller writes and reads the vector's own memory, so the pointer lasts only until
    // VIDIOC_REQBUFS replaces or clears the buffers. fakeMunmap() therefore has nothing to unmap
    // and just counts.
    return c.buffers[i].data();
}

int fakeMunmap(void*, size_t) {
    FakeCard& c = fakeCard();
    std::lock_guard<std::mutex> g(c.mutex);
    c.unmapped++;
    return 0;
}

// Takes no lock: holding the mutex while waiting would keep produce() and fail() from ever waking
// the poll.
int realPoll(pollfd* fds, nfds_t n, int timeoutMs) {
    return ::poll(fds, n, timeoutMs);
}

const V4l2Sys kFake = {fakeOpen, fakeClose, fakeIoctl, fakeMmap, fakeMunmap, realPoll};

}  // namespace

bool FakeCard::produce(int64_t timestampUs, uint8_t fill) {
    std::lock_guard<std::mutex> g(mutex);
    // Nothing is changed on this path, so a test can queue or start the stream and call again.
    if (!streaming || queued.empty())
        return false;
    uint32_t i = queued.front();
    queued.pop_front();
    std::fill(buffers[i].begin(), buffers[i].end(), fill);
    doneUs[i] = timestampUs;
    done.push_back(i);
    wake(*this);
    return true;
}

void FakeCard::fail(int e) {
    std::lock_guard<std::mutex> g(mutex);
    failErrno = e;
    // Without a frame in done, only this wake brings a waiting poll back to meet the error.
    wake(*this);
}

FakeCard& fakeCard() {
    if (!g_card)
        resetFakeCard();
    return *g_card;
}

void resetFakeCard() {
    // The descriptors are forgotten, not closed. The old card is destroyed with its mutex, so no
    // other thread may be inside a call here.
    g_otherFds.clear();
    g_card = std::make_unique<FakeCard>();
    // Gives a valid image size from the start, so buffers requested before any VIDIOC_S_FMT aren't
    // empty.
    setSize(*g_card, 720, 576, V4L2_PIX_FMT_YUYV);
}

const V4l2Sys& fakeV4l2Sys() {
    return kFake;
}

}  // namespace lx::test
