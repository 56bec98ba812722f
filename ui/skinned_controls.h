// The skinned controls of the main window: a push button with four pictures, a one-line label
// drawn over its own copy of the window's background, and the maker's web link.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <array>
#include <mutex>

namespace lx::ui {

// A push button shown as one of four faces. It tracks the pointer itself and sends exactly one
// command(id) per click: press and release inside. Press, drag off and release sends nothing.
// A disabled button shows its disabled face and ignores the pointer.
class CCustomButton : public QWidget {
    Q_OBJECT
public:
    enum State : int { kNormal = 0, kDisabled = 2, kHover = 3, kPressed = 4 };
    enum FaceIndex : int { kFaceNormal, kFaceDisabled, kFacePressed, kFaceHover };

    CCustomButton(int id, QWidget* parent);
    int id() const { return id_; }
    State state() const { return state_; }
    // Loads the four faces (normal, disabled, pressed, hover) from :/skin/<name>_<face>.png.
    // When any is missing all are dropped: the button then paints nothing but still works.
    bool loadFaces(const QString& name);
    bool hasFaces() const { return !faces_[kFaceNormal].isNull(); }

Q_SIGNALS:
    void command(int id);

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void changeEvent(QEvent* e) override;

private:
    void track(bool leftHeld, bool movingOrPressing, QPoint pos);
    void setState(State s);

    const int id_;
    bool captured_ = false;
    std::array<QPixmap, 4> faces_;
    State state_ = kNormal;
};

// One line of text over a copy of the background under the label. Never erases, never asks
// its parent to repaint. setText may be called from any thread.
class CCustomLabel : public QWidget {
    Q_OBJECT
public:
    explicit CCustomLabel(QWidget* parent);
    // Face "Arial", cell height 14 pixels, and the given colour, weight and underline.
    void setAppearance(const QColor& colour, int weight, bool underline);
    // Builds the font: the face at the largest size whose cell fits the height.
    void createFont();
    // Copies the part of background under the label (its geometry in the parent). Call after
    // placing the label. A label outside the background keeps an empty copy.
    void captureBackground(const QImage& background);
    void setText(const QString& text);
    QString text() const;
    const QFont& labelFont() const { return font_; }
    // The text colour alone (the status line tells errors apart by it).
    void setColour(const QColor& colour);
    QColor colour() const;
    // A label taller than one line wraps its text at word boundaries; a text that still does
    // not fit, and any text too wide for a one-line label with an elide mode, is shortened
    // with "..." where the mode says instead of being cut at the edge.
    void setWordWrap(bool wrap) { wrap_ = wrap; }
    void setElideMode(Qt::TextElideMode mode) { elide_ = mode; }
    // The flags the text is drawn with.
    int textFlags() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    mutable std::mutex textLock_;
    QString text_;   // guarded by textLock_
    QColor colour_;  // guarded by textLock_
    QString faceName_ = QStringLiteral("Arial");
    int height_ = 14;
    bool underline_ = false;
    bool wrap_ = false;
    Qt::TextElideMode elide_ = Qt::ElideNone;
    int weight_ = 400;
    QFont font_;
    QImage backgroundCopy_;
};

// The maker's web address; a click opens it in the default browser.
class CWebLinkLabel : public CCustomLabel {
    Q_OBJECT
public:
    CWebLinkLabel(const QString& url, QWidget* parent);

Q_SIGNALS:
    void opened(const QString& url);

protected:
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    QString url_;
};

}  // namespace lx::ui
