// The live picture on a real X server (run under xvfb-run): the frames are put on the view's
// own window from shared memory, what the server shows is the picture the view holds (read back
// from the server), the stamp box over it is left as it was painted, and nothing is put while
// the window is hidden or minimised.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "hidden_window.h"
#include "user_settings.h"
#include "ui/main_window.h"
#include "ui/preview.h"
#include "ui/skin_layout.h"
#include "wait_until.h"

namespace lx::ui {
namespace {

// The window's pixels as the server has them, RGB32; null when they cannot be read.
QImage serverPixels(WId window, QSize size) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return {};
    xcb_connection_t* c = x11->connection();
    xcb_get_image_reply_t* reply =
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, xcb_window_t(window), 0, 0,
                                          uint16_t(size.width()), uint16_t(size.height()), ~0u),
                            nullptr);
    if (!reply)
        return {};
    QImage out;
    if (xcb_get_image_data_length(reply) == size.width() * size.height() * 4) {
        out = QImage(xcb_get_image_data(reply), size.width(), size.height(), size.width() * 4,
                     QImage::Format_RGB32)
                  .copy();
    }
    std::free(reply);
    return out;
}

// Pixels of a and b (RGB, alpha left out) that differ inside r.
int differences(const QImage& a, const QImage& b, const QRect& r) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x)
            n += (a.pixel(x, y) & 0xFFFFFFu) != (b.pixel(x, y) & 0xFFFFFFu);
    }
    return n;
}

class X11PictureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(UseSettings(settingsDir_, recordings_));
        WindowOptions o;
        o.driverMatch = "Test Signal";
        UiHooks hooks;
        hooks.message = [](const QString& t) { ADD_FAILURE() << t.toStdString(); };
        window_ = std::make_unique<CFramewardenDlg>(clock_, o, hooks);
        ASSERT_TRUE(window_->initialise());
        window_->show();
        view_ = window_->captureView();
    }
    void TearDown() override {
        window_.reset();
        qunsetenv("LUMARECTIX_SETTINGS_DIR");
    }

    // The stamp's time stands still unless the test moves it: the box the server shows is then
    // the one renderBox() gives, whenever it is read.
    std::atomic<std::chrono::system_clock::time_point> wall_{
        std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
    Clock clock_{1.0, [this] { return wall_.load(); }};
    QTemporaryDir settingsDir_, recordings_;
    std::unique_ptr<CFramewardenDlg> window_;
    CaptureView* view_ = nullptr;
};

TEST_F(X11PictureTest, TheServerShowsEachFrameAndTheStampBoxOverIt) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    LX_WAIT_UNTIL(view_->framesPut() >= 12, 10000);
    // Every frame after the first (painted through Qt, a picture where there was none) is put.
    EXPECT_GE(view_->framesPut() + 2, view_->framesShown());

    // The device thread puts frames while the test reads: a picture taken between two reads of
    // the server that agree (no frame came in between) is the one the server shows. A frame is
    // put before the view holds it, and the server handles requests in order.
    CPreviewTCWnd* stamp = window_->stampWindow();
    ASSERT_TRUE(stamp->isVisible());
    QImage picture, shown;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const QImage first = serverPixels(view_->winId(), view_->size());
        picture = view_->picture();
        shown = serverPixels(view_->winId(), view_->size());
        ASSERT_FALSE(shown.isNull());
        if (shown == first)
            break;
    }
    // The whole frame scaled into its place, black around it.
    ASSERT_EQ(picture.size(), view_->pictureRect().size());
    QImage expectedView(view_->size(), QImage::Format_RGB32);
    expectedView.fill(Qt::black);
    QPainter(&expectedView).drawImage(view_->pictureRect().topLeft(), picture);
    const QRect box = stamp->geometry();
    QRegion outside(view_->rect());
    outside -= box;
    for (const QRect& r : outside)
        EXPECT_EQ(differences(shown, expectedView, r), 0) << "in " << r.x() << "," << r.y();
    // The box over it is the one painted for the time, which stands still here.
    const auto boxDifferences = [&] {
        const QImage server = serverPixels(view_->winId(), view_->size());
        return server.isNull() ? -1
                               : differences(server.copy(box), stamp->shownBox(),
                                             QRect(QPoint(0, 0), box.size()));
    };
    EXPECT_EQ(boxDifferences(), 0);
    // The next second: the box is painted again with its text within the refresh's quarter of a
    // second, also when renderBox() was asked for the new text before the paint.
    const QImage oldBox = stamp->renderBox();
    wall_.store(wall_.load() + std::chrono::seconds(1));
    ASSERT_NE(stamp->renderBox(), oldBox);
    LX_WAIT_UNTIL(boxDifferences() == 0, 5000) << "pixels off: " << boxDifferences();
}

TEST_F(X11PictureTest, NothingIsPutWhileTheWindowIsHiddenOrMinimised) {
    ASSERT_NO_FATAL_FAILURE(
        ExpectNothingDrawnWhileHiddenOrMinimised(*window_, [this] { return view_->framesPut(); }));
}

}  // namespace
}  // namespace lx::ui

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lumarectix Recorder"));
    lx::ui::InitSkinResources();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
