// CCustomButton, CCustomLabel and the web link: the main window's skinned controls.
#include "ui/skinned_controls.h"

#include <QDesktopServices>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QThread>
#include <QUrl>
#include <algorithm>

namespace lx::ui {

// ---- CCustomButton ----

CCustomButton::CCustomButton(int id, QWidget* parent) : QWidget(parent), id_(id) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
}

bool CCustomButton::loadFaces(const QString& name) {
    static const char* const kFaces[4] = {"normal", "disabled", "pressed", "hover"};
    std::array<QPixmap, 4> faces;
    for (int i = 0; i < 4; ++i) {
        if (!faces[i].load(QStringLiteral(":/skin/%1_%2.png").arg(name, kFaces[i]))) {
            faces_ = {};
            return false;
        }
    }
    faces_ = faces;
    update();
    return true;
}

void CCustomButton::setState(State s) {
    if (s == state_)
        return;
    state_ = s;
    update();
}

void CCustomButton::track(bool leftHeld, bool movingOrPressing, QPoint pos) {
    if (state_ == kDisabled)
        return;
    if (rect().contains(pos)) {
        captured_ = true;
        if (leftHeld) {
            setState(kPressed);
        } else if (movingOrPressing) {
            setState(kHover);
        } else {
            captured_ = false;
            setState(kNormal);
        }
    } else if (leftHeld) {
        // The grab keeps the moves coming while the pointer is dragged away.
        setState(kPressed);
    } else {
        captured_ = false;
        setState(kNormal);
    }
}

void CCustomButton::mouseMoveEvent(QMouseEvent* e) {
    track(e->buttons() & Qt::LeftButton, true, e->position().toPoint());
}

void CCustomButton::mousePressEvent(QMouseEvent* e) {
    track(e->buttons() & Qt::LeftButton, true, e->position().toPoint());
}

void CCustomButton::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton)
        return;
    QPoint pos = e->position().toPoint();
    track(false, false, pos);
    if (parentWidget() && rect().contains(pos))
        Q_EMIT command(id_);
}

void CCustomButton::leaveEvent(QEvent*) {
    // Without a pointer capture the leave event stands for the move outside.
    if (state_ != kPressed)
        track(false, true, QPoint(-1, -1));
}

void CCustomButton::changeEvent(QEvent* e) {
    if (e->type() == QEvent::EnabledChange) {
        captured_ = false;
        setState(isEnabled() ? kNormal : kDisabled);
    }
    QWidget::changeEvent(e);
}

void CCustomButton::paintEvent(QPaintEvent*) {
    const QPixmap& normal = faces_[kFaceNormal];
    if (normal.isNull())
        return;
    int face = kFaceNormal;
    switch (state_) {
        case kDisabled:
            face = kFaceDisabled;
            break;
        case kHover:
            face = kFaceHover;
            break;
        case kPressed:
            face = kFacePressed;
            break;
        case kNormal:
            break;
    }
    QPainter p(this);
    p.drawPixmap(0, 0, faces_[face], 0, 0, normal.width(), normal.height());
}

// ---- CCustomLabel ----

namespace {
constexpr int kLabelStretchPercent = 84;
}

CCustomLabel::CCustomLabel(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    // Captions and values let presses through, so the window is dragged by them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CCustomLabel::setAppearance(const QColor& colour, int weight, bool underline) {
    faceName_ = QStringLiteral("Arial");
    height_ = 14;
    {
        std::lock_guard<std::mutex> g(textLock_);
        colour_ = colour;
    }
    weight_ = weight;
    underline_ = underline;
}

void CCustomLabel::createFont() {
    QFont f(faceName_.left(30));
    f.setStyleHint(QFont::SansSerif);
    f.setWeight(QFont::Weight(weight_));
    f.setUnderline(underline_);
    f.setStyleStrategy(QFont::PreferAntialias);
    // Arial's Linux stand-ins run wider than the layout's captions allow: set them a little
    // narrower so that every caption fits its label.
    f.setStretch(kLabelStretchPercent);
    // The height is the font's cell (ascent + descent), as the skin's layout assumes.
    for (int px = height_; px > 1; --px) {
        f.setPixelSize(px);
        if (QFontMetrics(f).height() <= height_)
            break;
    }
    font_ = f;
    update();
}

void CCustomLabel::captureBackground(const QImage& background) {
    QRect r = geometry();
    if (background.isNull() || !background.rect().contains(r)) {
        backgroundCopy_ = QImage();
        return;
    }
    backgroundCopy_ = background.copy(r);
}

void CCustomLabel::setText(const QString& text) {
    {
        std::lock_guard<std::mutex> g(textLock_);
        text_ = text;
    }
    if (QThread::currentThread() == thread()) {
        update();
    } else {
        QMetaObject::invokeMethod(
            this, [this] { update(); }, Qt::QueuedConnection);
    }
}

QString CCustomLabel::text() const {
    std::lock_guard<std::mutex> g(textLock_);
    return text_;
}

void CCustomLabel::setColour(const QColor& colour) {
    {
        std::lock_guard<std::mutex> g(textLock_);
        if (colour_ == colour)
            return;
        colour_ = colour;
    }
    if (QThread::currentThread() == thread()) {
        update();
    } else {
        QMetaObject::invokeMethod(
            this, [this] { update(); }, Qt::QueuedConnection);
    }
}

QColor CCustomLabel::colour() const {
    std::lock_guard<std::mutex> g(textLock_);
    return colour_;
}

int CCustomLabel::textFlags() const {
    return Qt::AlignLeft | Qt::AlignTop | (wrap_ ? Qt::TextWordWrap : Qt::TextSingleLine);
}

void CCustomLabel::paintEvent(QPaintEvent*) {
    // Qt paints through the window's back buffer: nothing shows until the label is complete.
    QPainter p(this);
    if (backgroundCopy_.isNull()) {
        p.fillRect(rect(), Qt::black);
    } else {
        p.drawImage(0, 0, backgroundCopy_);
    }
    p.setFont(font_);
    std::lock_guard<std::mutex> g(textLock_);
    p.setPen(colour_);
    QString shown = text_;
    QFontMetrics m(font_);
    if (wrap_) {
        // Word-wrapped; what still does not fit ends with "..." on the last line.
        if (m.boundingRect(rect(), textFlags(), shown).height() > height()) {
            int lines = std::max(1, height() / m.lineSpacing());
            shown = m.elidedText(shown, Qt::ElideRight, width() * lines - m.averageCharWidth() * 4);
        }
    } else if (elide_ != Qt::ElideNone) {
        shown = m.elidedText(shown, elide_, width());
    }
    p.drawText(rect(), textFlags(), shown);
}

// ---- CWebLinkLabel ----

CWebLinkLabel::CWebLinkLabel(const QString& url, QWidget* parent)
    : CCustomLabel(parent), url_(url) {
    // The link takes its own presses: they open the address and never drag the window.
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    setCursor(Qt::PointingHandCursor);
}

void CWebLinkLabel::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
        QDesktopServices::openUrl(QUrl(url_));  // not checked: nothing is shown on failure
        Q_EMIT opened(url_);
    }
    CCustomLabel::mouseReleaseEvent(e);
}

}  // namespace lx::ui
