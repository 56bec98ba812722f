// The main window on the built-in test signal: start-up failures, the button states, the
// failed-Start messages, the recorder's reports, the driver's dialogs, and closing while
// recording. Recordings are real files, read back with libavformat.
#include <gtest/gtest.h>
#include <sys/stat.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "capture/standard.h"
#include "hidden_window.h"
#include "user_settings.h"
#include "recorder/folder_lock.h"
#include "evidence/manifest.h"
#include "recorder/recorder.h"
#include "stamp/overlay.h"
#include "tests/recorder/recorder_seam.h"
#include "ui/capture_dialogs.h"
#include "ui/main_window.h"
#include "ui/preview.h"
#include "ui/skin_layout.h"
#include "ui/skinned_controls.h"
#include "ui/status_panel.h"
#include "wait_until.h"
#include "wmoutput/repair.h"

namespace lx::ui {
namespace {

// Video packets of a file, or -1 when libavformat cannot read it.
int videoPackets(const std::string& path) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    int count = -1;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (video >= 0) {
            count = 0;
            AVPacket* pkt = av_packet_alloc();
            while (av_read_frame(ctx, pkt) >= 0) {
                if (pkt->stream_index == video)
                    ++count;
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
        }
    }
    avformat_close_input(&ctx);
    return count;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(UseSettings(settingsDir_, recordings_, "VideoBitrate=262144\n"));
    }
    void TearDown() override {
        window_.reset();
        qunsetenv("LUMARECTIX_SETTINGS_DIR");
    }

    // Opens the window; the start-up's messages go to messages_.
    bool open(const std::string& driver = "Test Signal", const std::string& signal = "",
              int depthBits = 32) {
        WindowOptions o;
        o.driverMatch = driver;
        o.capture.signalOptions = signal;
        o.housekeeping = housekeeping_;
        UiHooks hooks;
        hooks.message = [this](const QString& t) { messages_.push_back(t); };
        hooks.displayDepthBits = [depthBits] { return depthBits; };
        window_ = std::make_unique<CFramewardenDlg>(clock_, o, hooks);
        bool ok = window_->initialise();
        if (ok)
            window_->show();
        return ok;
    }

    QString text(int id) const { return window_->label(id)->text(); }
    bool enabled(int id) const { return window_->button(id)->isEnabled(); }
    void expectButtons(bool recording) {
        EXPECT_EQ(enabled(kIdStart), !recording);
        EXPECT_EQ(enabled(kIdStop), recording);
        EXPECT_EQ(enabled(kIdVideoFormat), !recording);
        EXPECT_EQ(enabled(kIdVideoSource), !recording);
        EXPECT_EQ(enabled(kIdSettings), !recording);
        EXPECT_TRUE(enabled(kIdClose));
        EXPECT_TRUE(enabled(kIdMinimise));
    }
    std::vector<std::string> recordedFiles() const {
        std::vector<std::string> out;
        for (const auto& e :
             std::filesystem::directory_iterator(recordings_.path().toStdString())) {
            if (e.path().extension() == ".wmv")
                out.push_back(e.path().string());
        }
        return out;
    }
    // Waits until the window has handled a report with this code.
    bool waitReport(QSignalSpy& spy, int code) {
        for (int round = 0; round < 100; ++round) {
            for (const auto& args : spy) {
                if (args.at(0).toInt() == code)
                    return true;
            }
            if (!spy.wait(200))
                continue;
        }
        return false;
    }

    // Records a second of the test signal through the window, then cuts the file in half as a
    // crash leaves it: its path.
    std::string unfinishedRecording() {
        EXPECT_TRUE(open());
        window_->onCommand(kIdStart);
        EXPECT_TRUE(messages_.empty());
        COARecorder* r = window_->recorder();
        EXPECT_TRUE(
            QTest::qWaitFor([r] { return r->counters().framesWritten.load() >= 25; }, 10000));
        window_->onCommand(kIdStop);
        window_.reset();
        const std::vector<std::string> files = recordedFiles();
        EXPECT_EQ(files.size(), 1u);
        if (files.empty())
            return {};
        // As a kill while the file was being written leaves it: its manifest line never written.
        EXPECT_TRUE(CutManifestAfterOpen(recordings_.path().toStdString(),
                                         std::filesystem::path(files[0]).filename().string()));
        std::filesystem::resize_file(files[0], std::filesystem::file_size(files[0]) / 2);
        EXPECT_TRUE(NeedsRepair(files[0]));
        return files[0];
    }

    Clock clock_;
    QTemporaryDir settingsDir_, recordings_;
    std::vector<QString> messages_;
    HousekeepingHooks housekeeping_;
    std::unique_ptr<CFramewardenDlg> window_;
};

// A repair that waits until the test lets it go (or fails after a long while).
struct RepairGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    void letGo() {
        {
            std::lock_guard<std::mutex> g(mutex);
            open = true;
        }
        changed.notify_all();
    }
    bool waitToGo() {
        std::unique_lock<std::mutex> l(mutex);
        return changed.wait_for(l, std::chrono::seconds(30), [this] { return open; });
    }
};

TEST_F(WindowTest, StartUpFailuresInOrder) {
    struct Case {
        std::string driver, signal;
        int depth;
        const char* message;
        std::vector<const char*> explained;  // what the text says after its first line
    } cases[] = {
        // No driver matches: what was looked for, what is there, why, and how to choose.
        {"No Such Card",
         "",
         32,
         "Can't connect to driver - aborting",
         {"Looked for: a capture driver whose name contains \"No Such Card\"", "Found: ",
          "Test Signal", "Reason: no capture driver whose description contains", "--driver TEXT"}},
        // It matches but refuses: the driver's own reason.
        {"Test Signal",
         "refuse=connect",
         32,
         "Can't connect to driver - aborting",
         {"\"Test Signal\"", "Reason: ", "--driver TEXT"}},
        {"Test Signal", "refuse=preview", 32, "Can't enable overlay - aborting", {}},
        // Connected and showing the picture, but the display is not true colour.
        {"Test Signal", "", 16, "Display Color quality must be set to Highest (32 bit)", {}},
    };
    for (const Case& c : cases) {
        messages_.clear();
        EXPECT_FALSE(open(c.driver, c.signal, c.depth)) << c.message;
        ASSERT_EQ(messages_.size(), 1u) << c.message;
        EXPECT_EQ(messages_[0].section(QLatin1Char('\n'), 0, 0), c.message);
        if (c.explained.empty()) {
            EXPECT_EQ(messages_[0], c.message);
        }
        for (const char* part : c.explained) {
            EXPECT_TRUE(messages_[0].contains(QString::fromUtf8(part)))
                << part << "\n"
                << messages_[0].toStdString();
        }
        window_.reset();
    }
    messages_.clear();
    EXPECT_TRUE(open("Test Signal", "", 24));
    EXPECT_TRUE(messages_.empty());
}

TEST_F(WindowTest, OpensIdleShowingTheSignalAndTheStamp) {
    ASSERT_TRUE(open());
    EXPECT_EQ(window_->windowTitle(), "Lumarectix Recorder");
    EXPECT_EQ(window_->size(), QSize(700, 380));
    expectButtons(false);
    EXPECT_EQ(text(kIdVideoSystem), "PAL-BDGHI");
    EXPECT_EQ(text(kIdResolution), "720x576");
    EXPECT_EQ(text(kIdBitrate), "256");
    EXPECT_EQ(text(kIdAudioFormat), "VBR Quality 50, 44 kHz, stereo VBR");
    EXPECT_EQ(text(kIdRecordingTime), "---- days, --:--:--");
    EXPECT_EQ(text(kIdFileNumber), "0");
    EXPECT_EQ(text(kIdProcessorLoad), "N/A");
    EXPECT_FALSE(text(kIdFreeDisk).isEmpty());

    // The live picture: the whole 720 x 576 frame, scaled into the preview area with its
    // aspect kept (as wide or as high as the area, centred), frames keep coming.
    CaptureView* view = window_->captureView();
    EXPECT_EQ(view->geometry(), window_->previewArea()->rect());
    LX_WAIT_UNTIL(view->framesShown() >= 5, 10000);
    EXPECT_TRUE(view->scaled());
    EXPECT_EQ(view->frameSize(), QSize(720, 576));  // the frame taken whole, not a cut
    const QRect picture = view->pictureRect();
    EXPECT_TRUE(view->rect().contains(picture));
    EXPECT_TRUE((picture.width() == view->width() && picture.x() == 0) ||
                (picture.height() == view->height() && picture.y() == 0))
        << picture.x() << "," << picture.y() << " " << picture.width() << "x" << picture.height();
    EXPECT_LE(std::abs(picture.width() * 576 - picture.height() * 720), 720);  // within a pixel
    EXPECT_EQ(view->picture().size(), picture.size());

    // The stamp, opaque, over the picture where the recorder stamps the frame (in its lower
    // right corner, StampOriginFor), scaled as the picture is.
    CPreviewTCWnd* stamp = window_->stampWindow();
    ASSERT_TRUE(stamp->running());
    EXPECT_TRUE(stamp->isVisible());
    const QImage box = stamp->renderBox();
    ASSERT_FALSE(box.isNull());
    const StampOrigin o = StampOriginFor(3, 720, 576, box.width(), box.height());
    const double scale = double(picture.width()) / 720;
    const QRectF inFile(picture.x() + o.pixel * scale, picture.y() + o.row * scale,
                        box.width() * scale, box.height() * scale);
    const QRect at = stamp->geometry();
    EXPECT_LE(std::abs(at.x() - inFile.x()), 1.0) << at.x() << " " << inFile.x();
    EXPECT_LE(std::abs(at.y() - inFile.y()), 1.0) << at.y() << " " << inFile.y();
    EXPECT_LE(std::abs(at.width() - inFile.width()), 1.0) << at.width();
    EXPECT_LE(std::abs(at.height() - inFile.height()), 1.0) << at.height();
    EXPECT_EQ(box.pixelColor(box.width() / 2, 0), QColor(0, 0, 0));  // the outline
    EXPECT_EQ(stamp->shownBox().size(), at.size());

    // 1:1, a setting: the top-left of the picture cut to the view, the stamp at full size in
    // the view's corner, one pixel from its edges.
    view->setScaled(false);
    const uint64_t shown = view->framesShown();
    LX_WAIT_UNTIL(view->framesShown() >= shown + 2, 10000);
    EXPECT_EQ(view->picture().size(), view->size().boundedTo(QSize(720, 576)));
    EXPECT_EQ(stamp->geometry().right(), view->width() - 2);
    EXPECT_EQ(stamp->geometry().bottom(), view->height() - 2);
    EXPECT_EQ(stamp->size(), stamp->renderBox().size());
}

TEST_F(WindowTest, NothingIsDrawnWhileTheWindowIsHiddenOrMinimised) {
    ASSERT_TRUE(open());
    CaptureView* view = window_->captureView();
    ASSERT_NO_FATAL_FAILURE(
        ExpectNothingDrawnWhileHiddenOrMinimised(*window_, [view] { return view->framesShown(); }));
}

// A key the recorder may not use: the recording starts all the same, and the status line
// says the evidence is at risk and why.
TEST_F(WindowTest, AStartWithARefusedKeySaysTheEvidenceIsAtRisk) {
    const std::string key = settingsDir_.filePath("recorder-key.ed25519").toStdString();
    ASSERT_TRUE(LoadOrCreateKey(key).valid());
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    ASSERT_TRUE(open());
    window_->onCommand(kIdStart);
    ASSERT_TRUE(messages_.empty()) << messages_[0].toStdString();
    expectButtons(true);
    EXPECT_TRUE(text(kIdStatusLine).contains("EVIDENCE AT RISK: manifest lines are not signed"))
        << text(kIdStatusLine).toStdString();
    window_->onCommand(kIdStop);
}

TEST_F(WindowTest, StartStopAndTheButtonStates) {
    ASSERT_TRUE(open());
    QSignalSpy reports(window_.get(), &CFramewardenDlg::reportHandled);
    window_->label(kIdStatusLine)->setText(QStringLiteral("Stopped"));
    window_->onCommand(kIdStart);
    ASSERT_TRUE(messages_.empty()) << messages_[0].toStdString();
    expectButtons(true);
    // The file's own number: the first file of a fresh folder is 00000, "Capturing File No.: 0".
    EXPECT_TRUE(text(kIdCurrentFile).startsWith("00000-")) << text(kIdCurrentFile).toStdString();
    EXPECT_EQ(text(kIdFileNumber), "0");
    EXPECT_NE(text(kIdStatusLine), "Stopped");  // a successful Start clears the old report
    EXPECT_TRUE(window_->statusPanel()->timerRunning());
    // The one-second refresh shows a running time and a processor load.
    LX_WAIT_UNTIL(text(kIdRecordingTime).startsWith("0 days 00:00:0"), 5000)
        << "recording time: " << text(kIdRecordingTime).toStdString();
    LX_WAIT_UNTIL(text(kIdProcessorLoad) != "N/A", 5000);
    LX_WAIT_UNTIL(window_->recorder()->counters().framesWritten.load() >= 10, 10000);
    // ...and the sound's correction, silence and trim as the recorder counts them.
    LX_WAIT_UNTIL(text(kIdSound).endsWith(" samples"), 5000)
        << "sound: " << text(kIdSound).toStdString();
    {
        const RecordingCounters& c = window_->recorder()->counters();
        double ppm = 0;
        unsigned long long silence = 0, trimmed = 0;
        ASSERT_EQ(std::sscanf(text(kIdSound).toLatin1().constData(),
                              "%lf ppm, silence %llu, trimmed %llu samples", &ppm, &silence,
                              &trimmed),
                  3)
            << text(kIdSound).toStdString();
        EXPECT_LE(silence, c.audioSamplesSilenced.load());
        EXPECT_LE(trimmed, c.audioSamplesTrimmed.load());
        EXPECT_LT(std::abs(ppm), 2000);
    }

    window_->onCommand(kIdStop);
    expectButtons(false);
    EXPECT_EQ(text(kIdProcessorLoad), "N/A");
    QString lastTime = text(kIdRecordingTime);
    ASSERT_TRUE(waitReport(reports, EVT_RECORDING_STOPPED));
    EXPECT_EQ(text(kIdStatusLine), "Stopped");
    EXPECT_EQ(text(kIdRecordingTime), lastTime);  // keeps its last value

    auto files = recordedFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GE(videoPackets(files[0]), 10);
}

TEST_F(WindowTest, RecorderReportsArriveQueuedFromOtherThreads) {
    ASSERT_TRUE(open());
    window_->onCommand(kIdStart);
    ASSERT_TRUE(messages_.empty());
    QSignalSpy reports(window_.get(), &CFramewardenDlg::reportHandled);
    COARecorder* r = window_->recorder();

    std::thread([r] { RecorderSeam::post(*r, EVT_NEW_FILE); }).join();
    ASSERT_TRUE(waitReport(reports, EVT_NEW_FILE));
    // The report shows the file being written, by name and number (no new one came here).
    EXPECT_EQ(text(kIdFileNumber), QString::number(text(kIdCurrentFile).left(5).toInt()));

    std::thread([r] { RecorderSeam::post(*r, EVT_DATETIME_DOES_NOT_FIT); }).join();
    ASSERT_TRUE(waitReport(reports, EVT_DATETIME_DOES_NOT_FIT));
    EXPECT_EQ(text(kIdStatusLine), "Can't render date/time");
    expectButtons(true);  // the recording goes on
    EXPECT_TRUE(window_->statusPanel()->timerRunning());

    // Low disk space: the recorder stops (6), then reports 0.
    r->OnStopRequest();
    ASSERT_TRUE(waitReport(reports, EVT_LOW_DISK));
    EXPECT_EQ(text(kIdStatusLine), "Low disk space!");
    expectButtons(false);
    EXPECT_FALSE(window_->statusPanel()->timerRunning());

    // Codes that change nothing.
    for (int code : {3, 5, 2, 99})
        window_->onRecorderReport(code);
    EXPECT_EQ(text(kIdStatusLine), "Low disk space!");
    expectButtons(false);
}

TEST_F(WindowTest, FailedStartsShowTheirMessagesAndStayIdle) {
    struct Case {
        const char* signal;
        const char* message;
    } cases[] = {
        {"format=UYVY",
         "Only 4:2:2 packed (YUY2) input format supported - Click Video Format and change "
         "Color format"},
        {"std=6",
         "Only PAL-BDGHI and NTSC-M are supported - Click Video Source and change Video "
         "Standard"},
        {"refuse=stream", "ERROR - Can't Start Capture"},
        // The recorder's reason follows the window's own text.
        {"refuse=audioformat",
         "ERROR - The driver refused the sound format\nThe capture driver refused the sound "
         "format 44100 Hz, 16-bit, 2 channels: the audio format is refused (refuse=audioformat)"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(open("Test Signal", c.signal)) << c.signal;
        messages_.clear();
        window_->onCommand(kIdStart);
        ASSERT_EQ(messages_.size(), 1u) << c.signal;
        EXPECT_EQ(messages_[0], c.message);
        expectButtons(false);
        EXPECT_EQ(text(kIdFileNumber), "0");  // no file was made
        EXPECT_FALSE(window_->statusPanel()->timerRunning());
        window_.reset();
    }
    EXPECT_TRUE(recordedFiles().empty());
}

// Another recorder holds the folder: the status line names it, nothing is repaired, and Start
// says why it does not record; a stored value not accepted is named in the status line first.
TEST_F(WindowTest, AFolderAnotherRecorderHoldsIsNamedAndLeftAlone) {
    std::unique_ptr<FolderLock> other;
    std::string held;
    ASSERT_EQ(FolderLock::Acquire(recordings_.path().toStdString(), &other, &held),
              FolderLockStatus::Locked);
    // An old recording, and recordings older than a day to be deleted: the start-up's
    // retention leaves it, the folder not being this recorder's.
    QFile settings(settingsDir_.filePath("user.conf"));
    ASSERT_TRUE(settings.open(QIODevice::Append));
    settings.write("KeepDays=1\n");
    settings.close();
    const std::string old = recordings_.filePath("00000-20000101000000.wmv").toStdString();
    std::ofstream(old) << "an old recording";
    ASSERT_TRUE(open());
    EXPECT_TRUE(text(kIdStatusLine).contains("is in use by another recorder: "))
        << text(kIdStatusLine).toStdString();
    EXPECT_TRUE(std::filesystem::exists(old));
    messages_.clear();
    window_->onCommand(kIdStart);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(messages_[0].startsWith("ERROR - Can't use the recording folder\nThe folder "))
        << messages_[0].toStdString();
    expectButtons(false);
    EXPECT_EQ(recordedFiles(), std::vector<std::string>{old})
        << "nothing recorded, nothing deleted";

    // Once the other has gone, Start takes the folder.
    other.reset();
    window_->onCommand(kIdStart);
    expectButtons(true);
    EXPECT_TRUE(window_->recorder()->isRecording());
    window_->onCommand(kIdStop);
}

// A recording that ends by itself shows why in the status line.
TEST_F(WindowTest, AnAbortedRecordingShowsItsReason) {
    ASSERT_TRUE(open("Test Signal", "end-after=500ms"));
    QSignalSpy reports(window_.get(), &CFramewardenDlg::reportHandled);
    window_->onCommand(kIdStart);
    ASSERT_TRUE(messages_.empty());
    ASSERT_TRUE(waitReport(reports, EVT_RECORDING_ABORTED));
    EXPECT_EQ(text(kIdStatusLine), "The capture ended by itself: the stream ended (end-after)");
    expectButtons(false);
}

// A pulled cable shows in the status line while the recording goes on, and goes when the
// signal comes back.
TEST_F(WindowTest, ALossOfSignalShowsInTheStatusLineWhileRecording) {
    ASSERT_TRUE(open("Test Signal", "no-signal-after=300ms,signal-return-after=700ms"));
    QSignalSpy reports(window_.get(), &CFramewardenDlg::reportHandled);
    window_->onCommand(kIdStart);
    ASSERT_TRUE(messages_.empty());
    ASSERT_TRUE(waitReport(reports, EVT_SIGNAL_LOST));
    EXPECT_TRUE(text(kIdStatusLine).startsWith("NO SIGNAL from \"Lumarectix Test Signal\" since "))
        << text(kIdStatusLine).toStdString();
    EXPECT_TRUE(window_->recorder()->isRecording());
    ASSERT_TRUE(waitReport(reports, EVT_SIGNAL_BACK));
    EXPECT_FALSE(text(kIdStatusLine).contains("NO SIGNAL")) << text(kIdStatusLine).toStdString();
    window_->onCommand(kIdStop);
}

TEST_F(WindowTest, AStoredValueNotAcceptedIsNamedInTheStatusLine) {
    QFile f(settingsDir_.filePath("user.conf"));
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("MinutesPerFile=0\n");
    f.close();
    ASSERT_TRUE(open());
    EXPECT_TRUE(text(kIdStatusLine).startsWith("MinutesPerFile in "))
        << text(kIdStatusLine).toStdString();
}

// An archive the settings name that cannot start (its credentials file is missing) is said in
// the status line, and no recording starts without it; the archive row stays "off".
TEST_F(WindowTest, AnArchiveThatCannotStartRefusesTheStart) {
    QFile f(settingsDir_.filePath("user.conf"));
    ASSERT_TRUE(f.open(QIODevice::Append));
    f.write("archive=s3://evidence\narchive-endpoint=http://127.0.0.1:9\narchive-credentials=" +
            settingsDir_.filePath("missing-credentials").toUtf8() + "\n");
    f.close();
    ASSERT_TRUE(open());
    EXPECT_TRUE(text(kIdStatusLine).startsWith("Archive not started: "))
        << text(kIdStatusLine).toStdString();
    EXPECT_EQ(text(kIdArchive), "off");
    window_->onCommand(kIdStart);
    EXPECT_TRUE(enabled(kIdStart));
    EXPECT_EQ(text(kIdStatusLine), "Not recording: the archive did not start");
    EXPECT_TRUE(recordedFiles().empty());
}

TEST_F(WindowTest, DriverDialogsSwitchFormatAndStandard) {
    ASSERT_TRUE(open());
    CaptureDialogs* dialogs = window_->captureDialogs();

    // Video Format: UYVY at the smallest size offered.
    dialogs->runDialog = [](QDialog& d) {
        auto& f = dynamic_cast<VideoFormatDialog&>(d);
        int uyvy = f.formatBox()->findText(QStringLiteral("UYVY"));
        if (uyvy < 0)
            return int(QDialog::Rejected);
        f.formatBox()->setCurrentIndex(uyvy);
        f.sizeBox()->setCurrentIndex(f.sizeBox()->count() - 1);
        return int(QDialog::Accepted);
    };
    window_->onCommand(kIdVideoFormat);
    FormatBlock now{};
    window_->recorder()->GetVideoFormat(&now);
    EXPECT_EQ(now.header.biCompression, kFourccUYVY);
    EXPECT_EQ(text(kIdResolution), FormatResolution(now.header.biWidth, now.header.biHeight));
    window_->onCommand(kIdStart);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(messages_[0].startsWith("Only 4:2:2 packed (YUY2)"));

    // Back to YUY2, then SECAM through Video Source.
    dialogs->runDialog = [](QDialog& d) {
        auto& f = dynamic_cast<VideoFormatDialog&>(d);
        f.formatBox()->setCurrentIndex(f.formatBox()->findText(QStringLiteral("YUY2")));
        return int(QDialog::Accepted);
    };
    window_->onCommand(kIdVideoFormat);
    dialogs->runDialog = [](QDialog& d) {
        auto& s = dynamic_cast<VideoSourceDialog&>(d);
        int secam = s.standardBox()->findText(QStringLiteral("SECAM"));
        if (secam < 0)
            return int(QDialog::Rejected);
        s.standardBox()->setCurrentIndex(secam);
        return int(QDialog::Accepted);
    };
    window_->onCommand(kIdVideoSource);
    EXPECT_EQ(text(kIdVideoSystem), "SECAM");
    messages_.clear();
    window_->onCommand(kIdStart);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(messages_[0].startsWith("Only PAL-BDGHI and NTSC-M"));

    // A cancelled dialog changes nothing but still re-reads the standard.
    dialogs->runDialog = [](QDialog&) { return int(QDialog::Rejected); };
    window_->onCommand(kIdVideoSource);
    EXPECT_EQ(text(kIdVideoSystem), "SECAM");
}

TEST_F(WindowTest, EscapeWhileRecordingClosesEveryFile) {
    ASSERT_TRUE(open());
    window_->onCommand(kIdStart);
    ASSERT_TRUE(messages_.empty());
    COARecorder* r = window_->recorder();
    LX_WAIT_UNTIL(r->counters().framesWritten.load() >= 10, 10000);

    QTest::keyClick(window_.get(), Qt::Key_Escape);
    EXPECT_FALSE(window_->isVisible());
    EXPECT_FALSE(r->isRecording());
    EXPECT_FALSE(window_->statusPanel()->timerRunning());
    auto closed = r->closedFiles();
    ASSERT_FALSE(closed.empty());
    for (const ClosedFile& f : closed)
        EXPECT_TRUE(f.finalised) << f.path;
    window_.reset();  // the recorder goes with the window

    auto files = recordedFiles();
    ASSERT_EQ(files.size(), closed.size());
    for (const std::string& f : files)
        EXPECT_GE(videoPackets(f), 10) << f;
}

TEST_F(WindowTest, PressesOnLabelsDragTheWindowButNotOnTheLink) {
    ASSERT_TRUE(open());
    QPoint start = window_->pos();
    CCustomLabel* caption = window_->label(1020);
    QPoint onCaption = caption->geometry().center();
    // The caption lets the press through to the window.
    EXPECT_EQ(window_->childAt(onCaption), nullptr);
    EXPECT_EQ(window_->childAt(kLinkRect.center()), window_->linkLabel());
    QTest::mousePress(window_.get(), Qt::LeftButton, Qt::NoModifier, onCaption);
    QMouseEvent drag(QEvent::MouseMove, QPointF(onCaption + QPoint(40, 25)),
                     QPointF(window_->mapToGlobal(onCaption + QPoint(40, 25))), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window_.get(), &drag);
    QTest::mouseRelease(window_.get(), Qt::LeftButton, Qt::NoModifier, onCaption + QPoint(40, 25));
    EXPECT_EQ(window_->pos(), start + QPoint(40, 25));
}

// The repair of what a crash left runs off the window's thread: the window is up, takes events
// and paints while the repair is held, and says what was repaired once it is done.
TEST_F(WindowTest, TheStartUpRepairLeavesTheWindowTakingEvents) {
    const std::string unfinished = unfinishedRecording();
    ASSERT_FALSE(unfinished.empty());
    auto gate = std::make_shared<RepairGate>();
    auto letGoInTime = std::make_shared<std::atomic<bool>>(false);
    housekeeping_.repair = [gate, letGoInTime](COARecorder& r) {
        *letGoInTime = gate->waitToGo();
        return r.RepairUnfinishedRecordings();
    };
    ASSERT_TRUE(open());
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(NeedsRepair(unfinished));
    EXPECT_FALSE(text(kIdStatusLine).startsWith("Repaired")) << text(kIdStatusLine).toStdString();

    // A timer event and a paint go through the window's own loop while the repair waits; only
    // then is the repair let go.
    bool delivered = false;
    QTimer::singleShot(0, window_.get(), [&] {
        delivered = true;
        window_->repaint();
        gate->letGo();
    });
    const QString repaired =
        QStringLiteral("Repaired ") +
        QString::fromStdString(std::filesystem::path(unfinished).filename().string());
    LX_WAIT_UNTIL(text(kIdStatusLine).startsWith(repaired), 30000)
        << "status line: " << text(kIdStatusLine).toStdString();
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(*letGoInTime) << "the window waited for the repair before taking events";
    EXPECT_FALSE(NeedsRepair(unfinished));
    EXPECT_GT(videoPackets(unfinished), 0);
}

// Start while the folder is being repaired waits for the repair: no file is written before it
// ends, its line comes first, and the Start's own line is what stays.
TEST_F(WindowTest, StartWaitsForTheRepairOfItsFolder) {
    const std::string unfinished = unfinishedRecording();
    ASSERT_FALSE(unfinished.empty());
    auto gate = std::make_shared<RepairGate>();
    struct Seen {
        std::atomic<bool> letGoInTime{false}, recording{false}, waited{false};
        std::atomic<size_t> files{0};
    };
    auto seen = std::make_shared<Seen>();
    const std::string folder = recordings_.path().toStdString();
    housekeeping_.repair = [gate, seen, folder](COARecorder& r) {
        seen->letGoInTime = gate->waitToGo();
        std::vector<RepairResult> results = r.RepairUnfinishedRecordings();
        seen->recording = r.isRecording();
        size_t files = 0;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            files += e.path().extension() == ".wmv";
        seen->files = files;
        return results;
    };
    // Start finds the repair still held and lets it go as it begins to wait.
    housekeeping_.waiting = [gate, seen] {
        seen->waited = true;
        gate->letGo();
    };
    ASSERT_TRUE(open());
    window_->onCommand(kIdStart);
    ASSERT_TRUE(messages_.empty()) << messages_[0].toStdString();
    EXPECT_TRUE(seen->waited);
    EXPECT_TRUE(seen->letGoInTime);
    EXPECT_FALSE(seen->recording);
    EXPECT_EQ(seen->files, 1u);
    expectButtons(true);
    EXPECT_FALSE(NeedsRepair(unfinished));

    // The worker's own report of its end is already queued: handled now, it changes nothing.
    QCoreApplication::processEvents();
    COARecorder* r = window_->recorder();
    EXPECT_TRUE(text(kIdStatusLine).startsWith(QString::fromStdString(r->videoCodecInUse())))
        << text(kIdStatusLine).toStdString();
    window_->onCommand(kIdStop);
    EXPECT_EQ(recordedFiles().size(), 2u);
}

}  // namespace
}  // namespace lx::ui
