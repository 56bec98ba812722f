// CPreviewTCWnd and its CaptureView: the live picture in the preview area with the stamp over it.
#include "ui/preview.h"

#include <QEvent>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cstring>

#include "ui/frame_convert.h"
#include "ui/x11_picture.h"

namespace lx::ui {

void PlaceStampRect(StampRect& r, int corner, int boxWidth, int boxHeight, int border) {
    switch (corner) {
        case 0:
            r.left += border, r.top += border;
            break;
        case 1:
            r.left += border, r.top = r.bottom - boxHeight - border;
            break;
        case 2:
            r.left = r.right - boxWidth - border, r.top += border;
            break;
        case 3:
            r.left = r.right - boxWidth - border, r.top = r.bottom - boxHeight - border;
            break;
        default:
            break;
    }
}

// ---- CaptureView ----

CaptureView::CaptureView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    X11Picture::MakeNative(this);
    window()->installEventFilter(this);
}

CaptureView::~CaptureView() {
    std::lock_guard<std::mutex> x(xLock_);
    x11_.reset();
}

uint64_t CaptureView::framesPut() const {
    std::lock_guard<std::mutex> x(xLock_);
    return x11_ ? x11_->framesPut() : 0;
}

bool CaptureView::event(QEvent* event) {
    if (event->type() == QEvent::WinIdChange) {
        std::lock_guard<std::mutex> x(xLock_);
        if (x11_) {
            x11_.reset();  // made for the window that was
            putRect_ = QRect();
            x11Tried_ = false;
        }
    }
    return QWidget::event(event);
}

void CaptureView::forgetPutRect() {
    std::lock_guard<std::mutex> x(xLock_);
    putRect_ = QRect();
}

void CaptureView::updateShown() {
    showing_ = isVisible() && !window()->isMinimized();
    shownWidth_ = width();
    shownHeight_ = height();
    forgetPutRect();
}

void CaptureView::showEvent(QShowEvent*) {
    updateShown();
}

void CaptureView::hideEvent(QHideEvent*) {
    updateShown();
}

void CaptureView::resizeEvent(QResizeEvent*) {
    updateShown();
}

bool CaptureView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window() && (event->type() == QEvent::WindowStateChange ||
                                event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        updateShown();
    }
    return false;
}

void CaptureView::previewFrame(const uint8_t* data, uint32_t bytes, const FormatBlock& format) {
    if (!showing_)
        return;
    // Packed 4:2:2 is top row first: the shown part is the first rows' first pixels, and only
    // it is copied (to a whole pair at its right edge). Other formats are copied whole.
    FormatBlock shown = format;
    const BITMAPINFOHEADER& h = format.header;
    const int rows = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    const uint32_t need = FrameBytes(format);
    const bool packed = h.biCompression == kFourccYUY2 || h.biCompression == kFourccUYVY;
    int keepRows = rows, keepWidth = h.biWidth;
    if (packed && need != 0 && bytes >= need) {
        const int viewHeight = shownHeight_, viewWidth = shownWidth_;
        if (viewHeight > 0 && viewHeight < rows)
            keepRows = viewHeight;
        if (viewWidth > 0 && viewWidth < h.biWidth)
            keepWidth = std::min<int>(h.biWidth, (viewWidth + 1) & ~1);
        shown.header.biWidth = keepWidth;
        shown.header.biHeight = keepRows;
        shown.header.biSizeImage = uint32_t(keepWidth) * 2 * uint32_t(keepRows);
    }
    {
        std::lock_guard<std::mutex> g(frameLock_);
        if (keepWidth == h.biWidth) {
            const uint32_t keep = keepRows == rows ? bytes : need / uint32_t(rows) * keepRows;
            pending_.assign(data, data + keep);
        } else {
            const size_t rowBytes = size_t(keepWidth) * 2, srcStride = size_t(h.biWidth) * 2;
            pending_.resize(rowBytes * size_t(keepRows));
            for (int y = 0; y < keepRows; ++y)
                std::memcpy(pending_.data() + size_t(y) * rowBytes, data + size_t(y) * srcStride,
                            rowBytes);
        }
        pendingFormat_ = shown;
        if (!putHere())
            handOver();
    }
}

uint8_t* CaptureView::previewBuffer(const FormatBlock& format) {
    const uint32_t bytes = FrameBytes(format);
    if (!showing_ || bytes == 0)
        return nullptr;  // previewFrame lets it go, or copies what it can show
    drawing_.resize(bytes);
    return drawing_.data();
}

void CaptureView::previewDrawn(const FormatBlock& format) {
    std::lock_guard<std::mutex> g(frameLock_);
    pending_.swap(drawing_);
    pendingFormat_ = format;
    if (!putHere())
        handOver();
}

bool CaptureView::putHere() {
    pendingPut_ = false;
    const BITMAPINFOHEADER& h = pendingFormat_.header;
    const uint32_t need = FrameBytes(pendingFormat_);
    if (!showing_ || need == 0 || pending_.size() < need)
        return false;
    const int viewWidth = shownWidth_, viewHeight = shownHeight_;
    const QRect shown(0, 0, std::min<int>(h.biWidth, viewWidth),
                      std::min(h.biHeight < 0 ? -h.biHeight : h.biHeight, viewHeight));
    std::lock_guard<std::mutex> x(xLock_);
    if (!x11_ || putRect_.isEmpty() || shown != putRect_)
        return false;
    const FormatBlock format = pendingFormat_;
    pendingPut_ = x11_->present(
        QSize(viewWidth, viewHeight), shown,
        [this, &format](const QRect& part, uint8_t* dest, qsizetype stride) {
            return ConvertFrameRect(pending_.data(), uint32_t(pending_.size()), format, part, dest,
                                    stride);
        },
        false);  // a server behind: the UI thread takes this frame, the device thread goes on
    if (pendingPut_)
        ++framesShown_;
    return pendingPut_;
}

void CaptureView::adoptPut() {
    std::lock_guard<std::mutex> g(frameLock_);
    if (!pendingPut_)
        return;
    taken_.swap(pending_);
    takenFormat_ = pendingFormat_;
    hasPicture_ = true;
    pendingPut_ = false;
    pending_.clear();  // a take still asked for finds nothing new
}

void CaptureView::handOver() {
    if (takeRequested_)
        return;
    takeRequested_ = true;
    QMetaObject::invokeMethod(this, &CaptureView::takeFrame, Qt::QueuedConnection);
}

void CaptureView::takeFrame() {
    FormatBlock format;
    {
        std::lock_guard<std::mutex> g(frameLock_);
        if (pending_.empty()) {  // dropped by resetPicture
            takeRequested_ = false;
            return;
        }
        taken_.swap(pending_);
        format = pendingFormat_;
        takeRequested_ = false;
        if (pendingPut_) {  // shown already: the device thread put it
            pendingPut_ = false;
            takenFormat_ = format;
            hasPicture_ = true;
            return;
        }
    }
    if (!showing_)
        return;  // hidden since the frame was copied
    const uint32_t need = FrameBytes(format);
    if (need == 0 || taken_.size() < need) {
        hasPicture_ = false;  // not a format the view can show: black
        update();
        return;
    }
    const QRect before = pictureRect();
    takenFormat_ = format;
    hasPicture_ = true;
    ++framesShown_;
    // The picture's part, or the whole view when the frame is of another size and the old one
    // would leave something behind.
    const QRect now = pictureRect();
    if (now != before || !putOnX(now))
        repaint(now == before ? now : rect());
    {
        // Frames of this size can now be put by the device thread.
        std::lock_guard<std::mutex> x(xLock_);
        putRect_ = x11_ ? now : QRect();
    }
    Q_EMIT frameShown();
}

bool CaptureView::putOnX(const QRect& shown) {
    if (!x11Tried_) {
        std::unique_ptr<X11Picture> made = X11Picture::create(this);  // may send WinIdChange
        std::lock_guard<std::mutex> x(xLock_);
        x11_ = std::move(made);
        x11Tried_ = true;
    }
    std::lock_guard<std::mutex> x(xLock_);
    if (!x11_)
        return false;
    QRegion region(shown);
    for (QObject* o : children()) {
        auto* child = qobject_cast<QWidget*>(o);
        if (child && child->isVisible())
            region -= child->geometry();
    }
    const bool put =
        x11_->present(size(), region, [this](const QRect& part, uint8_t* dest, qsizetype stride) {
            return ConvertFrameRect(taken_.data(), uint32_t(taken_.size()), takenFormat_, part,
                                    dest, stride);
        });
    if (!put)
        x11_.reset();  // the backing store from here on
    return put;
}

QRect CaptureView::pictureRect() const {
    if (!hasPicture_)
        return {};
    const BITMAPINFOHEADER& h = takenFormat_.header;
    const int rows = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    return QRect(0, 0, std::min<int>(h.biWidth, width()), std::min(rows, height()));
}

QImage CaptureView::picture() const {
    {
        std::lock_guard<std::mutex> g(frameLock_);
        if (pendingPut_) {  // put by the device thread since the UI thread took one
            return FrameToImage(pending_.data(), uint32_t(pending_.size()), pendingFormat_, width(),
                                height());
        }
    }
    if (!hasPicture_)
        return {};
    return FrameToImage(taken_.data(), uint32_t(taken_.size()), takenFormat_, width(), height());
}

void CaptureView::resetPicture() {
    {
        // A frame of the old format already waiting is dropped too.
        std::lock_guard<std::mutex> g(frameLock_);
        pending_.clear();
        pendingPut_ = false;
    }
    forgetPutRect();
    hasPicture_ = false;
    update();
}

namespace {

// The RGB32 image the painter draws into and where the view's (0, 0) is in it, when pixels
// can be written there directly: an image device, one device pixel per view pixel, moved but
// not scaled or turned. Null otherwise (a pixmap, a printer, a scaled screen).
QImage* directTarget(QPainter& p, QPoint* origin) {
    QPaintEngine* engine = p.paintEngine();
    QPaintDevice* device = engine ? engine->paintDevice() : nullptr;
    if (!device || device->devType() != QInternal::Image)
        return nullptr;
    auto* img = static_cast<QImage*>(device);
    const QImage::Format f = img->format();
    if (f != QImage::Format_RGB32 && f != QImage::Format_ARGB32 &&
        f != QImage::Format_ARGB32_Premultiplied) {
        return nullptr;
    }
    const QTransform t = p.deviceTransform();
    if (t.type() > QTransform::TxTranslate || img->devicePixelRatio() != 1.0 ||
        t.dx() != qRound(t.dx()) || t.dy() != qRound(t.dy())) {
        return nullptr;
    }
    *origin = QPoint(qRound(t.dx()), qRound(t.dy()));
    return img;
}

}  // namespace

void CaptureView::paintEvent(QPaintEvent* event) {
    adoptPut();
    QPainter p(this);
    const QRect shown = pictureRect();
    QPoint origin;
    QImage* target = shown.isEmpty() ? nullptr : directTarget(p, &origin);
    // The event's region leaves out the opaque stamp box over the picture: only its rectangles
    // are painted, so that writing past the painter leaves the box alone.
    for (const QRect& r : event->region()) {
        const QRect part = r & shown;
        if (!part.isEmpty()) {
            const QRect at = part.translated(origin);
            if (target && target->rect().contains(at)) {
                ConvertFrameRect(taken_.data(), uint32_t(taken_.size()), takenFormat_, part,
                                 target->scanLine(at.y()) + 4 * qsizetype(at.x()),
                                 target->bytesPerLine());
            } else {
                QImage tile(part.size(), QImage::Format_RGB32);
                if (ConvertFrameRect(taken_.data(), uint32_t(taken_.size()), takenFormat_, part,
                                     tile.bits(), tile.bytesPerLine())) {
                    p.drawImage(part.topLeft(), tile);
                }
            }
        }
        // What the picture does not cover (all of it before the first frame) is black.
        for (const QRect& margin : QRegion(r).subtracted(part))
            p.fillRect(margin, Qt::black);
    }
}

// ---- CPreviewTCWnd ----

CPreviewTCWnd::CPreviewTCWnd(const Clock& clock, QWidget* pictureView)
    : QWidget(pictureView), clock_(clock) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // On X a window of its own, which the live picture's puts on the view's window leave out.
    X11Picture::MakeNative(this);
    hide();
    timer_.setInterval(250);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (FormatStampText(clock_.localTime()) != paintedText_)
            update();
    });
}

bool CPreviewTCWnd::SetTextStyle(const std::string& face, int height, uint32_t textColor,
                                 uint32_t backColor) {
    textColor_ = textColor;
    backColor_ = backColor;
    box_ = QImage();
    boxText_.clear();
    paintedText_.clear();
    if (!renderer_.open(face, height))
        return false;
    int w = 0, h = 0;
    if (renderer_.measure(FormatMeasureText(clock_.localTime()), &w, &h) && w > 0 && h > 0) {
        boxWidth_ = w;
        boxHeight_ = h;
        resize(w, h);
        raster_.assign(size_t(w) * size_t(h) * 4, 0);
    }
    return true;
}

void CPreviewTCWnd::start() {
    timer_.start();
    reposition();
}

void CPreviewTCWnd::stop() {
    timer_.stop();
    hide();
}

void CPreviewTCWnd::reposition() {
    if (!running() || boxWidth_ == 0)
        return;
    QWidget* view = parentWidget();
    StampRect r{0, 0, view->width(), view->height()};
    PlaceStampRect(r, corner_, boxWidth_, boxHeight_);
    if (r.left < 0 || r.top < 0 || r.left + boxWidth_ > r.right || r.top + boxHeight_ > r.bottom) {
        hide();
        return;
    }
    move(r.left, r.top);
    show();
    raise();
}

QImage CPreviewTCWnd::renderBox() const {
    if (boxWidth_ == 0 || !renderer_.isOpen())
        return {};
    std::string text = FormatStampText(clock_.localTime());
    if (text == boxText_ && !box_.isNull())
        return box_;
    if (!renderer_.render(text, boxWidth_, boxHeight_, textColor_, backColor_, raster_.data())) {
        return {};
    }
    // The raster is B,G,R,x bottom row first: RGB32 in memory order, upside down.
    QImage img(raster_.data(), boxWidth_, boxHeight_, boxWidth_ * 4, QImage::Format_RGB32);
    box_ = img.mirrored(false, true);
    boxText_ = std::move(text);
    return box_;
}

void CPreviewTCWnd::paintEvent(QPaintEvent*) {
    if (!running())
        return;
    QImage box = renderBox();
    if (box.isNull())
        return;
    QPainter p(this);
    p.drawImage(0, 0, box);
    paintedText_ = boxText_;
}

}  // namespace lx::ui
