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

QRect PictureRectIn(int frameWidth, int frameHeight, int viewWidth, int viewHeight, bool scaled) {
    if (frameWidth <= 0 || frameHeight <= 0 || viewWidth <= 0 || viewHeight <= 0)
        return {};
    if (!scaled)
        return QRect(0, 0, std::min(frameWidth, viewWidth), std::min(frameHeight, viewHeight));
    // The larger of the two scales that fit: the width fills the view, or the height does.
    int w = viewWidth, h = int((int64_t(frameHeight) * viewWidth + frameWidth / 2) / frameWidth);
    if (h > viewHeight) {
        h = viewHeight;
        w = int((int64_t(frameWidth) * viewHeight + frameHeight / 2) / frameHeight);
    }
    w = std::max(1, std::min(w, viewWidth));
    h = std::max(1, std::min(h, viewHeight));
    return QRect((viewWidth - w) / 2, (viewHeight - h) / 2, w, h);
}

// ---- CaptureView ----

bool CaptureView::fillPart(const std::vector<uint8_t>& frame, const FormatBlock& format,
                           const QRect& picture, const QRect& part, uint8_t* dest,
                           qsizetype stride) {
    const BITMAPINFOHEADER& h = format.header;
    const int fw = h.biWidth, fh = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    const QRect inside = part & picture;
    if (inside != part || part.isEmpty() || fw <= 0 || fh <= 0)
        return false;
    if (picture.width() == fw && picture.height() == fh)  // 1:1
        return ConvertFrameRect(frame.data(), uint32_t(frame.size()), format,
                                part.translated(-picture.topLeft()), dest, stride);
    // Each row of the part is the nearest frame row, converted once, sampled at the nearest
    // frame pixel of each column.
    thread_local std::vector<uint8_t> row;
    thread_local std::vector<int> columns;
    row.resize(size_t(fw) * 4);
    columns.resize(size_t(part.width()));
    for (int x = 0; x < part.width(); ++x)
        columns[size_t(x)] = int(int64_t(part.x() - picture.x() + x) * fw / picture.width());
    int converted = -1;
    for (int y = 0; y < part.height(); ++y) {
        const int sy = int(int64_t(part.y() - picture.y() + y) * fh / picture.height());
        if (sy != converted) {
            if (!ConvertFrameRect(frame.data(), uint32_t(frame.size()), format,
                                  QRect(0, sy, fw, 1), row.data(), qsizetype(row.size())))
                return false;
            converted = sy;
        }
        auto* out = reinterpret_cast<uint32_t*>(dest + qsizetype(y) * stride);
        const auto* in = reinterpret_cast<const uint32_t*>(row.data());
        for (int x = 0; x < part.width(); ++x)
            out[x] = in[columns[size_t(x)]];
    }
    return true;
}

void CaptureView::setScaled(bool scaled) {
    if (scaled_.exchange(scaled) == scaled)
        return;
    forgetPutRect();
    update();
    Q_EMIT pictureMoved();
}

QSize CaptureView::frameSize() const {
    if (!hasPicture_)
        return {};
    const BITMAPINFOHEADER& h = takenFormat_.header;
    return QSize(h.biWidth, h.biHeight < 0 ? -h.biHeight : h.biHeight);
}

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
    Q_EMIT pictureMoved();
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
    if (packed && need != 0 && bytes >= need && !scaled_) {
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
    const QRect shown = PictureRectIn(h.biWidth, h.biHeight < 0 ? -h.biHeight : h.biHeight,
                                      viewWidth, viewHeight, scaled_);
    std::lock_guard<std::mutex> x(xLock_);
    if (!x11_ || putRect_.isEmpty() || shown != putRect_)
        return false;
    const FormatBlock format = pendingFormat_;
    pendingPut_ = x11_->present(
        QSize(viewWidth, viewHeight), shown,
        [this, &format, &shown](const QRect& part, uint8_t* dest, qsizetype stride) {
            return fillPart(pending_, format, shown, part, dest, stride);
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
    if (now != before)
        Q_EMIT pictureMoved();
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
    const bool put = x11_->present(
        size(), region, [this, &shown](const QRect& part, uint8_t* dest, qsizetype stride) {
            return fillPart(taken_, takenFormat_, shown, part, dest, stride);
        });
    if (!put)
        x11_.reset();  // the backing store from here on
    return put;
}

QRect CaptureView::pictureRect() const {
    const QSize frame = frameSize();
    return PictureRectIn(frame.width(), frame.height(), width(), height(), scaled_);
}

QImage CaptureView::picture() const {
    auto shownImage = [this](const std::vector<uint8_t>& frame, const FormatBlock& format) {
        if (!scaled_)
            return FrameToImage(frame.data(), uint32_t(frame.size()), format, width(), height());
        const BITMAPINFOHEADER& h = format.header;
        const QRect at = PictureRectIn(h.biWidth, h.biHeight < 0 ? -h.biHeight : h.biHeight,
                                       width(), height(), true);
        QImage img(at.size(), QImage::Format_RGB32);
        if (at.isEmpty() || !fillPart(frame, format, at, at, img.bits(), img.bytesPerLine()))
            return QImage();
        return img;
    };
    {
        std::lock_guard<std::mutex> g(frameLock_);
        if (pendingPut_)  // put by the device thread since the UI thread took one
            return shownImage(pending_, pendingFormat_);
    }
    if (!hasPicture_)
        return {};
    return shownImage(taken_, takenFormat_);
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
                fillPart(taken_, takenFormat_, shown, part,
                         target->scanLine(at.y()) + 4 * qsizetype(at.x()), target->bytesPerLine());
            } else {
                QImage tile(part.size(), QImage::Format_RGB32);
                if (fillPart(taken_, takenFormat_, shown, part, tile.bits(), tile.bytesPerLine())) {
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
    // The box follows the picture: where the frame has it, scaled with it.
    if (auto* view = qobject_cast<CaptureView*>(pictureView))
        connect(view, &CaptureView::pictureMoved, this, &CPreviewTCWnd::reposition);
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
    auto* capture = qobject_cast<CaptureView*>(view);
    const QSize frame = capture ? capture->frameSize() : QSize();
    if (capture && capture->scaled() && !frame.isEmpty()) {
        // Where the recorder draws it into the frame (clamped into it as the recorder does),
        // then scaled as the picture is.
        const QRect picture = capture->pictureRect();
        const StampOrigin o =
            StampOriginFor(corner_, frame.width(), frame.height(), boxWidth_, boxHeight_);
        const int row = std::clamp(o.row, 0, std::max(0, frame.height() - boxHeight_));
        const int pixel = std::clamp(o.pixel, 0, std::max(0, frame.width() - boxWidth_)) & ~1;
        auto x = [&](int px) { return picture.x() + int(int64_t(px) * picture.width() / frame.width()); };
        auto y = [&](int py) {
            return picture.y() + int(int64_t(py) * picture.height() / frame.height());
        };
        const QRect box(QPoint(x(pixel), y(row)), QPoint(x(pixel + boxWidth_) - 1, y(row + boxHeight_) - 1));
        if (box.isEmpty() || boxWidth_ > frame.width() || boxHeight_ > frame.height()) {
            hide();
            return;
        }
        setGeometry(box);
        show();
        raise();
        return;
    }
    resize(boxWidth_, boxHeight_);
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

QImage CPreviewTCWnd::shownBox() const {
    QImage box = renderBox();
    if (box.isNull() || box.size() == size())
        return box;
    return box.scaled(size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

void CPreviewTCWnd::paintEvent(QPaintEvent*) {
    if (!running())
        return;
    QImage box = shownBox();
    if (box.isNull())
        return;
    QPainter p(this);
    p.drawImage(0, 0, box);
    paintedText_ = boxText_;
}

}  // namespace lx::ui
