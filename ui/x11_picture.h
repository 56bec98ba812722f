// The live picture put on its X window straight from shared memory, past Qt's backing store.
//
// Qt's xcb backing store has one shared-memory image per window: before it paints into a part
// it has just put on the screen, it waits for an X round trip, so that the server is done
// reading it. At 25 frames a second that is a blocking wait and two more thread wake-ups a
// frame. Here the picture has a ring of images of its own instead (kImages of them in one
// segment), one per frame in turn, and asks the server for a reply only every kFenceEvery
// frames, without waiting for it: by the time an image comes round again (kImages frames
// later), a reply sent after its last put has long arrived, and taking it costs no wait. When
// it has not (a server far behind), the UI thread waits for it, and the device thread leaves
// the frame to the UI thread: an image is never written while the server may still read it.
#pragma once

#include <QRegion>
#include <QSize>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

class QWidget;
struct xcb_connection_t;

namespace lx::ui {

class X11Picture {
public:
    static constexpr int kFenceEvery = 4;
    static constexpr int kImages = 2 * kFenceEvery;

    // On X, gives the widget an X window of its own (its ancestors left as they are), which
    // create needs; call it before the widget is first shown, so that Qt places the window.
    static void MakeNative(QWidget* widget);
    // A picture for the widget's own X window. Null when the widget has none (not on X) or is
    // scaled (a device pixel ratio other than 1), when the server has no MIT-SHM or cannot
    // attach a segment of this process (a server on another machine), or when the window's
    // pixels are not 32 bits of B, G, R in memory order.
    static std::unique_ptr<X11Picture> create(QWidget* widget);
    ~X11Picture();
    X11Picture(const X11Picture&) = delete;
    X11Picture& operator=(const X11Picture&) = delete;

    // Fills one RGB32 rectangle (widget pixels) at dest, stride bytes a row: false leaves it.
    using Fill = std::function<bool(const QRect& part, uint8_t* dest, qsizetype stride)>;
    // Fills the region's rectangles in the next image (size: the widget's) and puts them on the
    // window. false when no image could be had (the caller then paints through Qt): with
    // mayWait false, also when the server is not yet done with the next image, rather than
    // wait for it (a capture thread must not wait for the X server). One thread at a time (the
    // caller's lock); any thread.
    bool present(QSize size, const QRegion& region, const Fill& fill, bool mayWait = true);

    uint64_t framesPut() const { return put_.load(std::memory_order_relaxed); }

private:
    X11Picture() = default;
    bool allocate(QSize size);  // a segment of kImages images of that size
    void release();             // waits until the server is done with the segment, then frees it
    // The server is done with frame's put (a reply came after it); mayWait false: only when
    // that reply is there already.
    bool waitFor(uint64_t frame, bool mayWait);

    struct Fence {
        unsigned int sequence;
        uint64_t frame;
    };

    xcb_connection_t* connection_ = nullptr;
    uint32_t window_ = 0;
    uint32_t gc_ = 0;
    uint8_t depth_ = 0;
    QSize size_;
    size_t imageBytes_ = 0;
    uint32_t segment_ = 0;  // the server's id of the segment, 0 when none
    uint8_t* memory_ = nullptr;
    uint64_t frames_ = 0;             // frames put; frame n used image n % kImages
    uint64_t lastUse_[kImages] = {};  // 1 + the frame that last used each image, 0 never
    std::deque<Fence> fences_;        // replies asked for and not yet taken, oldest first
    std::atomic<uint64_t> put_{0};    // frames_, for any thread
    uint64_t confirmed_ = 0;          // the server is done with the puts of the frames before this
};

}  // namespace lx::ui
