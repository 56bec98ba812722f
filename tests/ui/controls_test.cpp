// The skinned controls: pointer tracking and commands of the button, the labels' text.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QWidget>

#include "ui/frame_convert.h"
#include "ui/preview.h"
#include "ui/skinned_controls.h"

namespace lx::ui {
namespace {

// Drives the skinned button with hand-made mouse events and checks its state and the commands it
// sends, then checks the label's painting, the placing of a stamp box and the conversion of raw
// video frames to images. The fixture hands events straight to the widget with sendEvent, which
// returns after they are handled, so a check can follow at once. The frame tests describe their
// input with format and compare pixels with colours worked out by hand or, for generated noise,
// with the conversion of the whole picture. That conversion is therefore the reference for the
// cropped and partial ones.
class ButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        parent_.resize(200, 100);
        // parent_ owns the button and deletes it, so the fixture keeps a plain pointer. 1001 is
        // the id that the command signal must carry back.
        button_ = new CCustomButton(1001, &parent_);
        button_->setGeometry(10, 10, 61, 38);
        ASSERT_TRUE(button_->loadFaces(QStringLiteral("start")));
        parent_.show();
    }

    // pos is relative to the button. held is the set of buttons down after the event, as Qt
    // defines it: a press includes the left button, its release no longer does.
    void send(QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent e(type, QPointF(pos), QPointF(button_->mapToGlobal(pos)), button, held,
                      Qt::NoModifier);
        QCoreApplication::sendEvent(button_, &e);
    }
    // Without held this is plain hovering; a drag passes the left button.
    void move(QPoint p, Qt::MouseButtons held = Qt::NoButton) {
        send(QEvent::MouseMove, p, Qt::NoButton, held);
    }
    void press(QPoint p) { send(QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton); }
    void release(QPoint p) { send(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton); }
    void leave() {
        QEvent e(QEvent::Leave);
        QCoreApplication::sendEvent(button_, &e);
    }

    QWidget parent_;
    CCustomButton* button_ = nullptr;
    // Relative to the button, which is 61 wide and 38 high: x = 90 lies past its right edge, the
    // other two points are within it.
    const QPoint inside_{20, 20}, inside2_{30, 25}, outside_{90, 20};
};

TEST_F(ButtonTest, HoverFollowsThePointer) {
    EXPECT_EQ(button_->state(), CCustomButton::kNormal);
    move(inside_);
    EXPECT_EQ(button_->state(), CCustomButton::kHover);
    move(inside2_);
    EXPECT_EQ(button_->state(), CCustomButton::kHover);
    // No Leave event is sent here: the position alone has to end the hover. The second half of the
    // test does it by Leave.
    move(outside_);
    EXPECT_EQ(button_->state(), CCustomButton::kNormal);
    move(inside_);
    leave();
    EXPECT_EQ(button_->state(), CCustomButton::kNormal);
}

TEST_F(ButtonTest, PressDragOffReleaseSendsNothing) {
    QSignalSpy commands(button_, &CCustomButton::command);
    move(inside_);
    press(inside_);
    EXPECT_EQ(button_->state(), CCustomButton::kPressed);
    move(outside_, Qt::LeftButton);
    EXPECT_EQ(button_->state(), CCustomButton::kPressed);  // the pressed face stays
    leave();
    EXPECT_EQ(button_->state(), CCustomButton::kPressed);
    // Qt delivers the release to the widget that took the press, even when the pointer is
    // elsewhere, so the button has to look at the position before it sends a command.
    release(outside_);
    EXPECT_EQ(button_->state(), CCustomButton::kNormal);
    EXPECT_EQ(commands.count(), 0);
}

TEST_F(ButtonTest, PressReleaseInsideSendsOneCommand) {
    QSignalSpy commands(button_, &CCustomButton::command);
    move(inside_);
    press(inside_);
    move(inside2_, Qt::LeftButton);
    release(inside2_);
    ASSERT_EQ(commands.count(), 1);
    // The first index picks the emission, the second its argument.
    EXPECT_EQ(commands.at(0).at(0).toInt(), 1001);
    EXPECT_EQ(button_->state(), CCustomButton::kNormal);  // hover returns with the next move
    move(inside_);
    EXPECT_EQ(button_->state(), CCustomButton::kHover);

    // Dragging off and back on before the release still counts as a click.
    press(inside_);
    // The press stays live while the pointer is off the button; only the place of the release
    // decides, and the count goes from 1 to 2.
    move(outside_, Qt::LeftButton);
    move(inside_, Qt::LeftButton);
    release(inside_);
    EXPECT_EQ(commands.count(), 2);
}

TEST_F(ButtonTest, DisabledShowsItsFaceWhateverThePointerDoes) {
    move(inside_);
    button_->setEnabled(false);
    EXPECT_EQ(button_->state(), CCustomButton::kDisabled);
    QSignalSpy commands(button_, &CCustomButton::command);
    move(inside2_);
    // The same pair that makes a click on an enabled button must neither send a command nor change
    // the face.
    press(inside_);
    release(inside_);
    EXPECT_EQ(button_->state(), CCustomButton::kDisabled);
    EXPECT_EQ(commands.count(), 0);
    button_->setEnabled(true);  // normal, even with the pointer over it
    EXPECT_EQ(button_->state(), CCustomButton::kNormal);
}

TEST_F(ButtonTest, MissingFacesPaintNothingButStillSendCommands) {
    CCustomButton bare(7, &parent_);
    EXPECT_FALSE(bare.loadFaces(QStringLiteral("no_such_button")));
    EXPECT_FALSE(bare.hasFaces());
    bare.setGeometry(100, 10, 40, 40);
    QSignalSpy commands(&bare, &CCustomButton::command);
    // Built by hand because send always addresses the fixture's own button.
    QMouseEvent p(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                  Qt::LeftButton, Qt::NoModifier);
    QMouseEvent r(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                  Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&bare, &p);
    QCoreApplication::sendEvent(&bare, &r);
    EXPECT_EQ(commands.count(), 1);
    bare.grab();  // paints nothing, does not crash
}

TEST(LabelTest, DrawsTextOverItsBackgroundCopyAndCutsAtTheEdge) {
    QImage background(100, 40, QImage::Format_RGB32);
    // One flat colour, so a pixel of the label that differs from it can only come from drawn text.
    background.fill(QColor(10, 20, 30));
    QWidget parent;
    parent.resize(100, 40);
    CCustomLabel label(&parent);
    label.setGeometry(10, 10, 30, 13);
    label.setAppearance(QColor(255, 255, 255), 400, false);
    label.createFont();
    label.captureBackground(background);
    EXPECT_LE(QFontMetrics(label.labelFont()).height(), 14);

    QImage empty = label.grab().toImage();
    for (int y = 0; y < empty.height(); ++y) {
        for (int x = 0; x < empty.width(); ++x)
            ASSERT_EQ(empty.pixelColor(x, y), QColor(10, 20, 30));
    }
    label.setText(QStringLiteral("A very long text that cannot fit"));
    QImage text = label.grab().toImage();
    EXPECT_EQ(text.size(), QSize(30, 13));
    bool lit = false;
    for (int y = 0; y < text.height(); ++y) {
        // Looks at the last 8 of 30 columns only. The background's red is 10 and the text is
        // white, so a value above 100 there means a glyph reaches the edge and the text was cut,
        // not left out or stopped short.
        for (int x = 22; x < 30; ++x)
            lit |= qRed(text.pixel(x, y)) > 100;
    }
    EXPECT_TRUE(lit) << "text runs to the right edge";
}

TEST(PlaceStampRectTest, CornersWithBorderOne) {
    // A capture area of (100, 100, 420, 340) and a box of 180 x 17.
    struct Case {
        // The box keeps one pixel from the edges. Corner 1 is bottom left: top = 340 - 17 - 1 =
        // 322. Corner 2 is top right: left = 420 - 180 - 1 = 239. Corner 3 takes both, and the
        // unknown corner 7 leaves the area as it was.
        int corner, left, top;
    } cases[] = {{0, 101, 101}, {1, 101, 322}, {2, 239, 101}, {3, 239, 322}, {7, 100, 100}};
    for (const Case& c : cases) {
        StampRect r{100, 100, 420, 340};
        PlaceStampRect(r, c.corner, 180, 17);
        EXPECT_EQ(r.left, c.left) << c.corner;
        EXPECT_EQ(r.top, c.top) << c.corner;
        // Only left and top move. Right and bottom stay those of the capture area, so the result
        // is not itself 180 by 17.
        EXPECT_EQ(r.right, 420);
        EXPECT_EQ(r.bottom, 340);
    }
}

// The braces zero the fields not set here. 40 is the size of the standard bitmap header, and a
// positive height means bottom-up rows for RGB pictures.
FormatBlock format(uint32_t compression, uint16_t bits, int w, int h) {
    FormatBlock f{};
    f.header.biSize = 40;
    f.header.biWidth = w;
    f.header.biHeight = h;
    f.header.biBitCount = bits;
    f.header.biCompression = compression;
    return f;
}

TEST(FrameToImageTest, ConvertsThePackedAndRgbFormats) {
    // Two pixels: white and black (studio range), then the same in UYVY order.
    const uint8_t yuy2[] = {235, 128, 16, 128};
    // YUY2 stores Y0 U Y1 V: luma 235 is white and 16 black in studio range, and chroma 128 adds
    // no colour.
    QImage a = FrameToImage(yuy2, 4, format(kFourccYUY2, 16, 2, 1));
    ASSERT_FALSE(a.isNull());
    EXPECT_EQ(a.pixel(0, 0), qRgb(255, 255, 255));
    EXPECT_EQ(a.pixel(1, 0), qRgb(0, 0, 0));
    // UYVY stores U Y0 V Y1, so these bytes give luma 16 on the left and 235 on the right: black
    // first, then white.
    const uint8_t uyvy[] = {128, 16, 128, 235};
    QImage b = FrameToImage(uyvy, 4, format(kFourccUYVY, 16, 2, 1));
    EXPECT_EQ(b.pixel(0, 0), qRgb(0, 0, 0));
    EXPECT_EQ(b.pixel(1, 0), qRgb(255, 255, 255));
    // Saturated red: Y 81, U 90, V 240.
    const uint8_t red[] = {81, 90, 81, 240};
    // With the usual studio-range factors red is 1.164 * (81 - 16) + 1.596 * (240 - 128), about
    // 254, while green and blue come out near 0. The margins of 5 leave room for rounding.
    QRgb r = FrameToImage(red, 4, format(kFourccYUY2, 16, 2, 1)).pixel(0, 0);
    EXPECT_GE(qRed(r), 250);
    EXPECT_LE(qGreen(r), 5);
    EXPECT_LE(qBlue(r), 5);

    // RGB24, bottom-up B,G,R rows padded to 4 bytes: 1 x 2, red at the bottom.
    const uint8_t rgb[] = {0, 0, 255, 0, 255, 0, 0, 0};
    QImage c = FrameToImage(rgb, 8, format(kBiRgb, 24, 1, 2));
    // The first four bytes are the bottom row, red and one byte of padding, so the blue row stored
    // second appears at the top.
    EXPECT_EQ(c.pixel(0, 0), qRgb(0, 0, 255));
    EXPECT_EQ(c.pixel(0, 1), qRgb(255, 0, 0));
}

TEST(FrameToImageTest, TheShownPartIsTheWholePicturesTopLeft) {
    // Noise in every byte; widths even and odd, cuts inside the picture and past it.
    struct Case {
        uint32_t fourcc;
        int width, height, maxWidth, maxHeight;
    };
    // Width 33 with a limit of 40 checks that a limit beyond the picture is cut back to it: 33 x 5
    // with limits 40 x 3 gives 33 x 3.
    const Case cases[] = {{kFourccYUY2, 720, 576, 440, 330},
                          {kFourccUYVY, 64, 8, 64, 8},
                          {kFourccYUY2, 33, 5, 17, 9},
                          {kFourccYUY2, 33, 5, 40, 3},
                          {kFourccUYVY, 35, 4, 35, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        std::vector<uint8_t> data(size_t(c.width) * c.height * 2);
        // A fixed seed gives the same noise in each run, so a failure can be repeated. The bytes
        // come from bit 16 upwards, as the low bits of such a generator repeat after a few steps.
        uint32_t seed = 7;
        for (uint8_t& b : data)
            b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
        const FormatBlock f = format(c.fourcc, 16, c.width, c.height);
        QImage full = FrameToImage(data.data(), uint32_t(data.size()), f);
        QImage cut = FrameToImage(data.data(), uint32_t(data.size()), f, c.maxWidth, c.maxHeight);
        ASSERT_EQ(cut.size(),
                  QSize(std::min(c.width, c.maxWidth), std::min(c.height, c.maxHeight)));
        EXPECT_EQ(cut, full.copy(0, 0, cut.width(), cut.height()));
        // Into the last picture's storage: the same image again.
        QImage last = cut.copy();
        // constBits, unlike bits, does not detach, so taking the address leaves the storage where
        // it is.
        const uchar* storage = last.constBits();
        QImage again =
            FrameToImage(data.data(), uint32_t(data.size()), f, c.maxWidth, c.maxHeight, &last);
        EXPECT_EQ(again.constBits(), storage);
        EXPECT_EQ(again, cut);
    }
}

TEST(FrameToImageTest, APartConvertsToThePixelsOfTheWholePicture) {
    // Parts that start and end inside a pair, one column wide, the half pair that ends a
    // picture of odd width, a bottom-up RGB24 picture: each the same pixels as the whole
    // picture's at that place, written at dest with its stride and nothing beside it touched.
    struct Case {
        uint32_t fourcc;
        int width, height;
        QRect part;
    };
    // Column 3 is the second pixel of the pair 2 and 3, column 6 the first of its pair. Columns 27
    // to 32 start inside a pair and end on the half pair of a picture 33 wide; column 32 is that
    // half pair alone.
    const Case cases[] = {{kFourccYUY2, 720, 576, QRect(101, 37, 211, 90)},
                          {kFourccUYVY, 64, 8, QRect(3, 1, 1, 6)},
                          {kFourccYUY2, 64, 8, QRect(6, 0, 1, 8)},
                          {kFourccYUY2, 33, 5, QRect(27, 2, 6, 3)},
                          {kFourccUYVY, 33, 5, QRect(32, 0, 1, 5)},
                          {kFourccYUY2, 34, 4, QRect(0, 0, 34, 4)},
                          {kBiRgb, 13, 7, QRect(5, 2, 7, 4)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " part at " +
                     std::to_string(c.part.x()) + "," + std::to_string(c.part.y()));
        const FormatBlock f = format(c.fourcc, c.fourcc == kBiRgb ? 24 : 16, c.width, c.height);
        std::vector<uint8_t> data(FrameBytes(f));
        uint32_t seed = 11;
        for (uint8_t& b : data)
            b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
        QImage whole = FrameToImage(data.data(), uint32_t(data.size()), f);
        ASSERT_FALSE(whole.isNull());
        // Larger than the part by three columns and two rows: a margin of two pixels on the left,
        // one on the right, and one row above and below.
        QImage dest(c.part.width() + 3, c.part.height() + 2, QImage::Format_RGB32);
        dest.fill(Qt::magenta);
        // The target starts in row 1 after two pixels of 4 bytes. The stride is that of dest, not
        // of the part, so each row lands below the one before it.
        ASSERT_TRUE(ConvertFrameRect(data.data(), uint32_t(data.size()), f, c.part,
                                     dest.scanLine(1) + 4 * 2, dest.bytesPerLine()));
        // Magenta with the reference pixels set in the middle: a single comparison then finds both
        // wrong pixels and writes outside the part.
        QImage expected(dest.size(), QImage::Format_RGB32);
        expected.fill(Qt::magenta);
        for (int y = 0; y < c.part.height(); ++y) {
            for (int x = 0; x < c.part.width(); ++x)
                expected.setPixel(x + 2, y + 1, whole.pixel(c.part.x() + x, c.part.y() + y));
        }
        EXPECT_EQ(dest, expected);
    }
    // A part not inside the picture, or empty, writes nothing.
    const FormatBlock f = format(kFourccYUY2, 16, 8, 4);
    std::vector<uint8_t> data(FrameBytes(f), 128);
    QImage dest(16, 8, QImage::Format_RGB32);
    // In a picture of 8 x 4 the first part ends at column 9, the second starts at -1, the third
    // ends at row 5, and the last is empty.
    for (const QRect& part : {QRect(4, 0, 5, 4), QRect(-1, 0, 2, 2), QRect(0, 3, 8, 2), QRect()}) {
        dest.fill(Qt::magenta);
        EXPECT_FALSE(ConvertFrameRect(data.data(), uint32_t(data.size()), f, part, dest.bits(),
                                      dest.bytesPerLine()));
        // dest.bits() is where the first pixel would go, so an unchanged corner shows that the
        // conversion did not begin.
        EXPECT_EQ(dest.pixel(0, 0), QColor(Qt::magenta).rgb());
    }
}

TEST(FrameToImageTest, RefusesShortOrUnknownFrames) {
    const uint8_t data[8] = {};
    // A 2 x 2 picture at 2 bytes a pixel needs 8 bytes, so 7 is one short. The next two calls
    // claim the full 8 and fail for the null pointer and the unknown format.
    EXPECT_TRUE(FrameToImage(data, 7, format(kFourccYUY2, 16, 2, 2)).isNull());
    EXPECT_TRUE(FrameToImage(nullptr, 8, format(kFourccYUY2, 16, 2, 2)).isNull());
    EXPECT_TRUE(FrameToImage(data, 8, format(makeFourcc('M', 'J', 'P', 'G'), 16, 2, 2)).isNull());
    EXPECT_TRUE(FrameToImage(data, 8, format(kFourccYUY2, 16, 0, 2)).isNull());
    // One row of this width would take 200,000 bytes, far more than the 8 given.
    EXPECT_TRUE(FrameToImage(data, 8, format(kFourccYUY2, 16, 100000, 1)).isNull());
    // Three pixels need 3 * 2 = 6 bytes: the last pair is only half there, and that must not count
    // as a short frame.
    EXPECT_FALSE(FrameToImage(data, 6, format(kFourccYUY2, 16, 3, 1)).isNull());  // odd width
}

}  // namespace
}  // namespace lx::ui
