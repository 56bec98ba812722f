// The main window's status panel and the lines under the live picture, measured with the
// labels' own fonts in a real window: every text a label can show fits it whole, captions and
// values each line up in one column, and no two labels overlap. Also: the status line uses the
// error colour only for errors, and the folder and the file being written are shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <QFontMetrics>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <climits>
#include <filesystem>

#include "capture/standard.h"
#include "recorder/events.h"
#include "settings/settings_store.h"
#include "ui/capture_dialogs.h"
#include "ui/main_window.h"
#include "ui/preview.h"
#include "ui/skin_layout.h"
#include "ui/skinned_controls.h"
#include "ui/status_panel.h"
#include "user_settings.h"

namespace lx::ui {
namespace {

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(UseSettings(settingsDir_, recordings_));
        WindowOptions o;
        o.driverMatch = "Test Signal";
        UiHooks hooks;
        hooks.message = [](const QString& t) { ADD_FAILURE() << t.toStdString(); };
        hooks.displayDepthBits = [] { return 32; };
        window_ = std::make_unique<CFramewardenDlg>(clock_, o, hooks);
        ASSERT_TRUE(window_->initialise());
        window_->show();
    }
    void TearDown() override {
        window_.reset();
        qunsetenv("LUMARECTIX_SETTINGS_DIR");
    }

    // Whether the label shows text whole: one line within its width, or for a wrapping label
    // every wrapped line within its rectangle.
    static ::testing::AssertionResult fits(const CCustomLabel* label, const QString& text) {
        QFontMetrics m(label->labelFont());
        QRect room = label->rect();
        QRect needed = m.boundingRect(QRect(0, 0, room.width(), 10000), label->textFlags(), text);
        if (needed.width() <= room.width() && needed.height() <= room.height() &&
            m.horizontalAdvance(text) <=
                (label->textFlags() & Qt::TextWordWrap ? INT_MAX : room.width()))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "\"" << text.toStdString() << "\" needs " << m.horizontalAdvance(text) << " x "
               << needed.height() << " px, the label has " << room.width() << " x "
               << room.height();
    }

    // The stamp's time stands still: the box a read finds is the one renderBox() gives.
    Clock clock_{
        1.0,
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); }};
    QTemporaryDir settingsDir_, recordings_;
    std::unique_ptr<CFramewardenDlg> window_;
};

TEST_F(PanelTest, EveryTextALabelCanShowFitsItWhole) {
    // The longest and the typical texts of every label.
    std::map<int, QStringList> texts;
    for (uint32_t code = 0; code <= 8; ++code)
        texts[kIdVideoSystem] << QString::fromLatin1(videoStandardName(code));
    texts[kIdResolution] << FormatResolution(9999, 9999) << FormatResolution(720, 576);
    texts[kIdBitrate] << "256"
                      << "512"
                      << "1024";
    for (const char* a : kAudioFormats)
        texts[kIdAudioFormat] << QString::fromLatin1(a);
    texts[kIdRecordingTime] << "---- days, --:--:--" << FormatRecordingTime(UINT32_MAX)
                            << FormatRecordingTime(999 * 86400 + 86399);
    texts[kIdFileNumber] << QString::number(UINT32_MAX);
    texts[kIdDroppedFrames] << QString::number(INT32_MIN) << QString::number(INT32_MAX);
    texts[kIdFreeDisk] << FormatFreeDisk(UINT32_MAX) << FormatFreeDisk(0);
    texts[kIdProcessorLoad] << FormatProcessorLoad(-1) << FormatProcessorLoad(100);
    texts[kIdStatusLine] << "Low disk space!"
                         << "Stopped"
                         << "Can't render date/time"
                         << "Windows Media Video 8"
                         << "Windows Media Video 9" << FormatDeletedRecordings(INT32_MAX);
    texts[kIdCurrentFile] << "99999-20261231235959.wmv";
    texts[kIdSound] << FormatSound(-1999.5, 99999999, 99999999);
    // The archive's usual texts fit; a failure's long reason is cut at its end.
    texts[kIdArchive] << "archive 0 waiting"
                      << "archive 12 waiting (512.0 MB, oldest 3600 s)";
    texts[kIdFolder] << "/home/operator/Videos/"
                     << "/media/recordings/camera-2/";
    for (const LabelSpec& l : kLabels) {
        if (l.text[0] != '\0')
            texts[l.id] << QString::fromLatin1(l.text);  // captions and starting texts
    }
    for (const auto& [id, list] : texts) {
        CCustomLabel* label = window_->label(id);
        ASSERT_NE(label, nullptr) << id;
        EXPECT_GE(label->height(), QFontMetrics(label->labelFont()).height()) << "label " << id;
        for (const QString& t : list)
            EXPECT_TRUE(fits(label, t)) << "label " << id;
    }
}

TEST_F(PanelTest, CaptionsAndValuesLineUpAndNothingOverlaps) {
    const int columnValues[] = {kIdVideoSystem, kIdResolution,    kIdBitrate,  kIdRecordingTime,
                                kIdFileNumber,  kIdDroppedFrames, kIdFreeDisk, kIdProcessorLoad};
    for (int id : columnValues) {
        EXPECT_EQ(window_->label(id)->x(), window_->label(kIdVideoSystem)->x()) << id;
        EXPECT_EQ(window_->label(id)->width(), window_->label(kIdVideoSystem)->width()) << id;
    }
    for (int id : {1021, 1022, 1023, 1024, 1025, 1036, 1037, 1046, 1041})
        EXPECT_EQ(window_->label(id)->x(), window_->label(1020)->x()) << id;
    EXPECT_EQ(window_->label(kIdFolder)->x(), window_->label(kIdCurrentFile)->x());

    // Each caption sits on the same row as its value (the audio format has its own row).
    const std::pair<int, int> rows[] = {
        {1020, kIdVideoSystem},        {1021, kIdResolution},           {1022, kIdBitrate},
        {1024, kIdRecordingTime},      {1025, kIdFileNumber},           {1036, kIdDroppedFrames},
        {1037, kIdFreeDisk},           {1046, kIdProcessorLoad},        {1041, kIdStatusLine},
        {kIdFolderCaption, kIdFolder}, {kIdFileCaption, kIdCurrentFile},
        {kIdSoundCaption, kIdSound},   {kIdArchiveCaption, kIdArchive}};
    for (auto [caption, value] : rows)
        EXPECT_EQ(window_->label(caption)->y(), window_->label(value)->y()) << caption;

    std::vector<QRect> taken;
    for (const LabelSpec& l : kLabels) {
        QRect r = window_->label(l.id)->geometry();
        EXPECT_TRUE(window_->rect().contains(r)) << l.id;
        EXPECT_FALSE(r.intersects(PreviewAreaRect())) << l.id;
        for (const QRect& other : taken)
            EXPECT_FALSE(r.intersects(other)) << l.id;
        taken.push_back(r);
    }
    EXPECT_FALSE(
        window_->linkLabel()->geometry().intersects(window_->label(kIdVersion)->geometry()));
    for (const QRect& r : taken)
        EXPECT_FALSE(window_->linkLabel()->geometry().intersects(r));
}

TEST_F(PanelTest, ErrorColourOnlyForErrorsAndTheFolderAndFileShown) {
    CCustomLabel* status = window_->label(kIdStatusLine);
    EXPECT_EQ(window_->label(kIdFolder)->text(), recordings_.path() + "/");
    EXPECT_TRUE(window_->label(kIdCurrentFile)->text().isEmpty());

    QSignalSpy reports(window_.get(), &CFramewardenDlg::reportHandled);
    window_->onCommand(kIdStart);
    ASSERT_FALSE(window_->button(kIdStart)->isEnabled());
    // The codec the files carry is a normal state, and so is a clock not synchronised.
    EXPECT_FALSE(status->text().isEmpty());
    EXPECT_EQ(status->colour(), kValueColour) << status->text().toStdString();
    QString file = window_->label(kIdCurrentFile)->text();
    EXPECT_TRUE(file.startsWith("00000-") && file.endsWith(".wmv")) << file.toStdString();
    EXPECT_TRUE(
        std::filesystem::exists(recordings_.path().toStdString() + "/" + file.toStdString()));

    window_->onRecorderReport(EVT_DATETIME_DOES_NOT_FIT);
    EXPECT_EQ(status->text(), "Can't render date/time");
    EXPECT_EQ(status->colour(), kErrorColour);

    window_->onCommand(kIdStop);
    for (int i = 0; i < 50 && status->text() != "Stopped"; ++i)
        reports.wait(100);
    EXPECT_EQ(status->text(), "Stopped");
    EXPECT_EQ(status->colour(), kValueColour);
    EXPECT_EQ(window_->label(kIdCurrentFile)->text(), file);  // the last file stays shown

    window_->onRecorderReport(EVT_LOW_DISK);
    EXPECT_EQ(status->text(), "Low disk space!");
    EXPECT_EQ(status->colour(), kErrorColour);
}

}  // namespace
}  // namespace lx::ui

namespace lx::ui {
namespace {

// The view as it paints itself, without the stamp window over it.
QImage paintedView(CaptureView* view) {
    QImage img(view->size(), QImage::Format_RGB32);
    img.fill(Qt::magenta);  // whatever the view leaves unpainted shows as magenta
    view->render(&img, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    return img;
}

TEST_F(PanelTest, LivePictureIsRedrawnWholeAfterAStandardChange) {
    CaptureView* view = window_->captureView();
    QSignalSpy frames(view, &CaptureView::frameShown);
    ASSERT_TRUE(frames.wait(5000));
    // The whole PAL frame, scaled into the view.
    ASSERT_EQ(view->frameSize(), QSize(720, 576));

    window_->captureDialogs()->runDialog = [](QDialog& d) {
        auto& s = dynamic_cast<VideoSourceDialog&>(d);
        s.standardBox()->setCurrentIndex(s.standardBox()->findText(QStringLiteral("NTSC-M")));
        return int(QDialog::Accepted);
    };
    window_->onCommand(kIdVideoSource);
    // Nothing of the PAL picture stays: black until the first NTSC frame...
    EXPECT_TRUE(view->picture().isNull());
    QImage black(view->size(), QImage::Format_RGB32);
    black.fill(Qt::black);
    EXPECT_EQ(paintedView(view), black);

    // ...which then takes its own place, scaled, black around it.
    frames.clear();
    ASSERT_TRUE(frames.wait(5000));
    ASSERT_EQ(view->frameSize(), QSize(720, 480));
    QImage picture = view->picture().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(picture.size(), view->pictureRect().size());
    QImage expected = black;
    QPainter(&expected).drawImage(view->pictureRect().topLeft(), picture);
    EXPECT_EQ(paintedView(view), expected);
}

// The view converts each frame straight into the window's backing store, where the paint event
// allows: what reaches the window is the picture around the stamp box, which stays whole, at
// the view's place in the window. Painted into a pixmap (no image to write into) the view
// gives the same picture.
TEST_F(PanelTest, LivePictureReachesTheWindowAroundTheStamp) {
    CaptureView* view = window_->captureView();
    CPreviewTCWnd* stamp = window_->stampWindow();
    QSignalSpy frames(view, &CaptureView::frameShown);
    ASSERT_TRUE(frames.wait(5000));
    ASSERT_TRUE(stamp->isVisible());
    // No events run from the paint to the checks, so no other frame is taken in between.
    const QImage boxBefore = stamp->shownBox();
    view->repaint();
    const QImage screen = window_->screen()
                              ->grabWindow(window_->winId())
                              .toImage()
                              .convertToFormat(QImage::Format_RGB32);
    const QImage boxAfter = stamp->shownBox();
    const QImage picture = view->picture().convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(picture.isNull());
    ASSERT_EQ(picture.size(), view->pictureRect().size());  // the whole frame, scaled

    const QRect inWindow(view->mapTo(window_.get(), QPoint(0, 0)), view->size());
    ASSERT_TRUE(screen.rect().contains(inWindow));
    const QImage shown = screen.copy(inWindow);
    const QRect box = stamp->geometry();  // in the view
    QImage expected = picture.copy(QRect(QPoint(0, 0), view->size()));
    expected.fill(Qt::black);
    QPainter(&expected).drawImage(view->pictureRect().topLeft(), picture);
    QImage outsideBox = shown, expectedOutside = expected;
    QPainter(&outsideBox).fillRect(box, Qt::magenta);
    QPainter(&expectedOutside).fillRect(box, Qt::magenta);
    EXPECT_EQ(outsideBox, expectedOutside);
    const QImage boxShown = shown.copy(box);
    EXPECT_EQ(boxBefore, boxAfter);
    EXPECT_EQ(boxShown, boxBefore.convertToFormat(QImage::Format_RGB32));

    // Through a pixmap (the painter's own drawing): the same picture, stamp box included.
    QImage grabbed = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QPainter(&grabbed).fillRect(box, Qt::magenta);
    EXPECT_EQ(grabbed, expectedOutside);
}

}  // namespace
}  // namespace lx::ui
