#include "ui/preview.h"

#include <QEvent>
#include <QPainter>

#include "ui/frame_convert.h"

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
    window()->installEventFilter(this);
}

void CaptureView::updateShown() {
    showing_ = isVisible() && !window()->isMinimized();
    shownWidth_ = width();
    shownHeight_ = height();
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
    // Packed 4:2:2 is top row first: the shown rows are the first ones, and only they are
    // copied. Other formats are copied whole.
    FormatBlock shown = format;
    const BITMAPINFOHEADER& h = format.header;
    const int rows = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    const uint32_t need = FrameBytes(format);
    if ((h.biCompression == kFourccYUY2 || h.biCompression == kFourccUYVY) && need != 0 &&
        bytes >= need && rows > shownHeight_ && shownHeight_ > 0) {
        bytes = need / uint32_t(rows) * uint32_t(shownHeight_);
        shown.header.biHeight = shownHeight_;
        shown.header.biSizeImage = bytes;
    }
    {
        std::lock_guard<std::mutex> g(frameLock_);
        pending_.assign(data, data + bytes);
        pendingFormat_ = shown;
        if (takeRequested_)
            return;
        takeRequested_ = true;
    }
    QMetaObject::invokeMethod(this, &CaptureView::takeFrame, Qt::QueuedConnection);
}

void CaptureView::takeFrame() {
    FormatBlock format;
    {
        std::lock_guard<std::mutex> g(frameLock_);
        taken_.swap(pending_);
        format = pendingFormat_;
        takeRequested_ = false;
    }
    if (!showing_)
        return;  // hidden since the frame was copied
    QImage img =
        FrameToImage(taken_.data(), uint32_t(taken_.size()), format, width(), height(), &picture_);
    if (img.isNull())
        return;
    picture_ = std::move(img);
    ++framesShown_;
    update();  // the whole view: a frame of another size leaves nothing of the last one
    Q_EMIT frameShown();
}

void CaptureView::resetPicture() {
    {
        // A frame of the old format already waiting is dropped too.
        std::lock_guard<std::mutex> g(frameLock_);
        pending_.clear();
    }
    picture_ = QImage();
    update();
}

void CaptureView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (picture_.isNull()) {
        p.fillRect(rect(), Qt::black);
        return;
    }
    p.drawImage(0, 0, picture_);
    // A picture smaller than the view leaves a black margin.
    if (picture_.width() < width()) {
        p.fillRect(picture_.width(), 0, width() - picture_.width(), height(), Qt::black);
    }
    if (picture_.height() < height()) {
        p.fillRect(0, picture_.height(), width(), height() - picture_.height(), Qt::black);
    }
}

// ---- CPreviewTCWnd ----

CPreviewTCWnd::CPreviewTCWnd(const Clock& clock, QWidget* pictureView)
    : QWidget(pictureView), clock_(clock) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
    timer_.setInterval(250);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (FormatStampText(clock_.localTime()) != boxText_)
            update();
    });
}

bool CPreviewTCWnd::SetTextStyle(const std::string& face, int height, uint32_t textColor,
                                 uint32_t backColor) {
    textColor_ = textColor;
    backColor_ = backColor;
    box_ = QImage();
    boxText_.clear();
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
}

}  // namespace lx::ui
