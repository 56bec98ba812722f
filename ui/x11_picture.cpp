// X11Picture: MIT-SHM puts of the live picture from a ring of images, with replies asked for
// ahead of need.
#include "ui/x11_picture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply: a reply taken only when it is there

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>
#include <QWidget>
#include <algorithm>
#include <cstdlib>

namespace lx::ui {

namespace {

template <typename T>
struct Freed {
    T* p;
    explicit Freed(T* reply) : p(reply) {}
    ~Freed() { std::free(p); }
    Freed(const Freed&) = delete;
    Freed& operator=(const Freed&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// Whether pixels of the window's visual and depth are 32-bit words of 0x00RRGGBB in the
// client's byte order, that is B, G, R, x in memory: what an RGB32 QImage holds.
bool rgb32Window(xcb_connection_t* c, uint32_t visual, uint8_t depth) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return false;
    bool bits32 = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
        if (f.data->depth == depth)
            bits32 = f.data->bits_per_pixel == 32;
    }
    if (!bits32)
        return false;
    for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s)) {
        for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d)) {
            if (d.data->depth != depth)
                continue;
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
                if (v.data->visual_id == visual) {
                    return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
                           v.data->red_mask == 0xFF0000u && v.data->green_mask == 0xFF00u &&
                           v.data->blue_mask == 0xFFu;
                }
            }
        }
    }
    return false;
}

}  // namespace

void X11Picture::MakeNative(QWidget* widget) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    widget->setAttribute(Qt::WA_DontCreateNativeAncestors);
    widget->setAttribute(Qt::WA_NativeWindow);
}

std::unique_ptr<X11Picture> X11Picture::create(QWidget* widget) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c)
        return nullptr;
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (!shm || !shm->present)
        return nullptr;

    // The widget's own window (see MakeNative), with the top-level's visual; its pixels are
    // the widget's only at a device pixel ratio of 1.
    const uint32_t window = uint32_t(widget->internalWinId());
    if (window == 0 || widget->devicePixelRatioF() != 1.0)
        return nullptr;
    Freed<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    Freed<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    if (!attributes || !geometry || !rgb32Window(c, attributes->visual, geometry->depth))
        return nullptr;

    std::unique_ptr<X11Picture> p(new X11Picture);
    p->connection_ = c;
    p->window_ = window;
    p->depth_ = geometry->depth;
    p->gc_ = xcb_generate_id(c);
    const uint32_t noExposures = 0;
    xcb_create_gc(c, p->gc_, window, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    if (!p->allocate(widget->size()))
        return nullptr;  // the destructor frees the GC
    return p;
}

X11Picture::~X11Picture() {
    release();
    if (gc_)
        xcb_free_gc(connection_, gc_);
    xcb_flush(connection_);
}

bool X11Picture::allocate(QSize size) {
    size_ = size;
    imageBytes_ = size_t(std::max(size.width(), 0)) * size_t(std::max(size.height(), 0)) * 4;
    for (uint64_t& use : lastUse_)
        use = 0;
    confirmed_ = 0;
    if (imageBytes_ == 0)
        return true;  // nothing to show; a later size allocates
    const int id = shmget(IPC_PRIVATE, imageBytes_ * kImages, IPC_CREAT | 0600);
    if (id == -1)
        return false;
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    const uint32_t segment = xcb_generate_id(connection_);
    // Read-only for the server: it only ever reads the images.
    xcb_generic_error_t* error =
        xcb_request_check(connection_, xcb_shm_attach_checked(connection_, segment, id, 1));
    // Gone once both sides have let go of it, even when this process dies first.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        std::free(error);
        shmdt(at);
        return false;
    }
    segment_ = segment;
    memory_ = static_cast<uint8_t*>(at);
    return true;
}

void X11Picture::release() {
    for (const Fence& f : fences_)
        xcb_discard_reply(connection_, f.sequence);
    fences_.clear();
    if (segment_) {
        // The server reads the segment through its own attachment, in request order: puts sent
        // before the detach are done from it, and this side writes nothing more.
        xcb_shm_detach(connection_, segment_);
        xcb_flush(connection_);
        segment_ = 0;
    }
    if (memory_) {
        shmdt(memory_);
        memory_ = nullptr;
    }
    imageBytes_ = 0;
}

bool X11Picture::waitFor(uint64_t frame, bool mayWait) {
    // Replies come in request order: one for a request sent after the frame's put is enough.
    if (confirmed_ > frame)
        return true;
    while (!fences_.empty() && fences_.front().frame < frame) {
        xcb_discard_reply(connection_, fences_.front().sequence);
        fences_.pop_front();
    }
    if (fences_.empty()) {
        // None yet (cannot happen while every kFenceEvery-th put asks for one): one now.
        fences_.push_back({xcb_get_input_focus(connection_).sequence, frames_ - 1});
        xcb_flush(connection_);
    }
    const Fence fence = fences_.front();
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (mayWait) {
        reply = xcb_wait_for_reply(connection_, fence.sequence, &error);
    } else if (!xcb_poll_for_reply(connection_, fence.sequence, &reply, &error)) {
        return false;  // not there yet
    }
    fences_.pop_front();
    const bool ok = reply != nullptr;
    std::free(reply);
    std::free(error);
    if (ok)
        confirmed_ = fence.frame + 1;
    return ok;  // no reply: the connection is gone
}

bool X11Picture::present(QSize size, const QRegion& region, const Fill& fill, bool mayWait) {
    if (size != size_) {
        release();
        if (!allocate(size))
            return false;
    }
    const QRegion shown = region & QRect(QPoint(0, 0), size_);
    if (shown.isEmpty() || !memory_)
        return true;
    const int image = int(frames_ % kImages);
    if (lastUse_[image] != 0 && !waitFor(lastUse_[image] - 1, mayWait))
        return false;
    uint8_t* base = memory_ + size_t(image) * imageBytes_;
    const qsizetype stride = qsizetype(size_.width()) * 4;
    for (const QRect& r : shown) {
        if (!fill(r, base + r.y() * stride + qsizetype(r.x()) * 4, stride))
            continue;
        xcb_shm_put_image(connection_, window_, gc_, uint16_t(size_.width()),
                          uint16_t(size_.height()), int16_t(r.x()), int16_t(r.y()),
                          uint16_t(r.width()), uint16_t(r.height()), int16_t(r.x()), int16_t(r.y()),
                          depth_, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_,
                          uint32_t(size_t(image) * imageBytes_));
    }
    lastUse_[image] = frames_ + 1;
    if (frames_ % kFenceEvery == kFenceEvery - 1)
        fences_.push_back({xcb_get_input_focus(connection_).sequence, frames_});
    ++frames_;
    put_.store(frames_, std::memory_order_relaxed);
    xcb_flush(connection_);
    return true;
}

}  // namespace lx::ui
