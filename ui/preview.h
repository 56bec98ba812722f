// The live picture inside the preview area, and the date/time stamp over it.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/driver.h"
#include "platform/clock.h"
#include "stamp/overlay.h"

namespace lx::ui {

class X11Picture;

// Moves a rect's left and top so that a box of boxWidth x boxHeight sits in the corner of r
// (0 upper left, 1 lower left, 2 upper right, 3 lower right), border pixels from its edges;
// right and bottom stay. Any other corner leaves r unchanged.
struct StampRect {
    int left, top, right, bottom;
};
void PlaceStampRect(StampRect& r, int corner, int boxWidth, int boxHeight, int border = 1);

// Where a frameWidth x frameHeight picture goes in a viewWidth x viewHeight view: scaled, the
// whole frame as large as fits with its aspect kept, centred; not scaled, the frame's top-left
// part at the view's top-left, cut at its edges.
QRect PictureRectIn(int frameWidth, int frameHeight, int viewWidth, int viewHeight, bool scaled);

// Shows the driver's preview frames. previewFrame runs on a device thread: it copies the part
// the view shows into a buffer guarded by frameLock_, then either puts it on the screen itself
// (on X, below) or asks the UI thread to take it (at most one request waits at a time; a frame
// not yet taken is replaced by the next). A source that draws its frames (previewBuffer) draws
// them into a buffer of the device thread's, which then changes places with the waiting one:
// no copy. The UI thread converts the frame while it paints, only where the paint event asks,
// and when the painter draws into an RGB32 image (a window's backing store) straight into it.
// The whole picture is scaled into the view, its aspect kept (each view pixel the nearest frame
// pixel); setScaled(false) shows it 1:1 from the view's top-left corner, cut at its edges, and
// then only that part is copied. While the view is
// hidden or its window minimised, frames are let go at once: nothing is copied, converted or
// drawn.
// On X, each frame of the size last shown is put on the view's own window from shared memory
// (X11Picture) by the device thread itself, as soon as it is there, without waking the UI
// thread; the stamp box has a window of its own over it, which the server leaves out. A frame
// of another size, the first one, and paint events (exposes, resizes) go through the UI thread
// and Qt, which then paints the latest frame.
class CaptureView : public QWidget, public PreviewSink {
    Q_OBJECT
public:
    explicit CaptureView(QWidget* parent);
    ~CaptureView() override;
    void previewFrame(const uint8_t* data, uint32_t bytes, const FormatBlock& format) override;
    // Scaled, the whole frame is shown; 1:1, only the view's top-left part.
    int previewRows() const override { return scaled_ ? 0 : shownHeight_.load(); }
    int previewColumns() const override { return scaled_ ? 0 : shownWidth_.load(); }
    uint8_t* previewBuffer(const FormatBlock& format) override;
    void previewDrawn(const FormatBlock& format) override;
    // The shown part of the last frame taken (the picture cut to the view), converted now; null
    // before the first frame and after resetPicture.
    QImage picture() const;
    // Forgets the picture shown (the format or the standard changed): the view is black until
    // the next frame, which is then drawn over the whole view.
    void resetPicture();
    // Scaled (the default) or 1:1; UI thread.
    void setScaled(bool scaled);
    bool scaled() const { return scaled_.load(); }
    // Where the picture taken is shown, in view pixels, and the size of its frame (empty before
    // the first frame).
    QRect pictureRect() const;
    QSize frameSize() const;
    // Frames shown, either way; framesPut: of them, put on the X window (0 when not on X).
    uint64_t framesShown() const { return framesShown_.load(); }
    uint64_t framesPut() const;

Q_SIGNALS:
    void frameShown();  // a frame shown by the UI thread (not the ones the device thread puts)
    void pictureMoved();  // pictureRect changed (the first frame, another size, a resize)

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;  // the window's state
    bool event(QEvent* event) override;

private:
    void takeFrame();
    void handOver();  // with frameLock_ held: asks the UI thread to take pending_, if not asked
    bool putHere();   // with frameLock_ held, device thread: pending_ put on X; false: hand over
    void adoptPut();  // UI thread: a frame the device thread put becomes the one taken
    void forgetPutRect();       // the next frame goes through the UI thread
    void updateShown();         // UI thread: publishes whether and how much of the picture is seen
    bool putOnX(const QRect& shown);  // the frame on the X window; false: paint through Qt

    // Converts the part (view pixels) of a frame shown at picture (view pixels) into RGB32 at
    // dest: 1:1 straight, scaled through the nearest frame pixel of each view pixel.
    static bool fillPart(const std::vector<uint8_t>& frame, const FormatBlock& format,
                         const QRect& picture, const QRect& part, uint8_t* dest,
                         qsizetype stride);

    // Read by the device thread without frameLock_.
    std::atomic<bool> showing_{false};
    std::atomic<bool> scaled_{true};
    std::atomic<int> shownWidth_{0}, shownHeight_{0};

    mutable std::mutex frameLock_;  // guards the four below
    std::vector<uint8_t> pending_;
    FormatBlock pendingFormat_{};
    bool takeRequested_ = false;
    bool pendingPut_ = false;  // pending_ was put on X by the device thread

    std::vector<uint8_t> drawing_;  // the device thread's, between previewBuffer and previewDrawn

    // UI thread only: the frame taken, as it came (the shown rows), and its format.
    std::vector<uint8_t> taken_;
    FormatBlock takenFormat_{};
    bool hasPicture_ = false;
    std::atomic<uint64_t> framesShown_{0};
    bool x11Tried_ = false;

    // Taken after frameLock_ when both are: the X picture and the picture rectangle the UI
    // thread last showed (margins painted), empty when the next frame must go through it.
    mutable std::mutex xLock_;
    std::unique_ptr<X11Picture> x11_;
    QRect putRect_;
};

// The date/time box over the live picture: the recorded stamp's text, font and colours, drawn
// opaque in the configured corner and refreshed four times a second. It uses the renderer that
// stamps the recorded frames, so the operator sees exactly what the files will carry.
class CPreviewTCWnd : public QWidget {
    Q_OBJECT
public:
    CPreviewTCWnd(const Clock& clock, QWidget* pictureView);
    // Opens the font and measures the box from the numeric form of the text. false when the
    // font cannot be opened (the box then keeps its previous size and paints nothing).
    bool SetTextStyle(const std::string& face, int height, uint32_t textColor, uint32_t backColor);
    void setCorner(int corner) { corner_ = corner; }
    // Starts the 250 ms refresh and shows the box; stop() hides it and ends the refresh.
    void start();
    void stop();
    bool running() const { return timer_.isActive(); }
    // Places the box in its corner of the picture; hidden when the picture cannot hold it.
    void reposition();
    // The box as it is painted now (for tests and the screenshot), at the stamp's own size;
    // shownBox: as the window shows it, scaled with the picture.
    QImage renderBox() const;
    QImage shownBox() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    const Clock& clock_;
    StampRenderer renderer_;
    uint32_t textColor_ = 0, backColor_ = 0;
    int boxWidth_ = 0, boxHeight_ = 0;
    int corner_ = 3;
    QTimer timer_;
    mutable std::vector<uint8_t> raster_;
    // The box last rendered and its text: the live picture under the box repaints it every
    // frame, and the text changes once a second.
    mutable QImage box_;
    mutable std::string boxText_;
    // The text last painted, which the refresh compares with the time's: a renderBox() of the
    // new text before the paint leaves the paint still to come.
    std::string paintedText_;
};

}  // namespace lx::ui
