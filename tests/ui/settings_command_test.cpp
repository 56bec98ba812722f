// The main window's settings on the built-in test signal: the five recording settings loaded
// at start-up and handed to the recorder, the Settings command through the real dialog (OK,
// Cancel, a store that cannot be written), the stamp following a new corner at once, old
// recordings deleted at start-up and on the hourly run, and the low-disk stop with every file
// closed and read back with libavformat.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <thread>

#include "recorder/recorder.h"
#include "settings/settings_dialog.h"
#include "tests/recorder/recorder_seam.h"
#include "ui/main_window.h"
#include "ui/preview.h"
#include "ui/retention_schedule.h"
#include "ui/skin_layout.h"
#include "ui/skinned_controls.h"
#include "ui/status_panel.h"
#include "wait_until.h"

namespace lx::ui {
namespace {

// Whether libavformat reads the file to its end with at least one video packet.
bool readsBackWithVideo(const std::string& path) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0)
        return false;
    int packets = 0;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket* pkt = av_packet_alloc();
        while (video >= 0 && av_read_frame(ctx, pkt) >= 0) {
            if (pkt->stream_index == video)
                ++packets;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&ctx);
    return packets > 0;
}

// A recording's name for a local time.
std::string recordingName(int number, const LocalTime& t) {
    char name[64];
    std::snprintf(name, sizeof name, "%.5d-%d%.2d%.2d%.2d%.2d%.2d.wmv", number, t.year, t.month,
                  t.day, t.hour, t.minute, t.second);
    return name;
}

// What the Settings command's dialog is made to do.
using DialogScript = std::function<int(CSettingsDlg&)>;

class SettingsCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(settingsDir_.isValid() && recordings_.isValid() && other_.isValid());
        qputenv("LUMARECTIX_SETTINGS_DIR", settingsDir_.path().toUtf8());
        writeStore("");
    }
    void TearDown() override {
        window_.reset();
        qunsetenv("LUMARECTIX_SETTINGS_DIR");
    }

    // The per-user file: the recordings folder at 256 kbps, plus extra lines.
    void writeStore(const QByteArray& extra) {
        QFile f(settingsDir_.filePath("user.conf"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[General]\nPath=" + recordings_.path().toUtf8() + "/\nVideoBitrate=262144\n" +
                extra);
        f.close();
        // Qt reads a settings file again only when its size or time changed: two stores of one
        // length written within the file system's clock tick would read as the first.
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(++storeWrites_),
                                  QFileDevice::FileModificationTime));
    }
    int storeWrites_ = 0;

    bool open() {
        WindowOptions o;
        o.driverMatch = "Test Signal";
        UiHooks hooks;
        hooks.message = [this](const QString& t) { messages_.push_back(t); };
        hooks.displayDepthBits = [] { return 32; };
        hooks.runSettings = [this](CSettingsDlg& d) {
            d.show();  // the dialog's initialisation
            dialogOpenedWith_ = {d.edit(kIdcFolderEdit)->text(),
                                 d.list(kIdcBitrateList)->currentText(),
                                 d.edit(kIdcMinutesEdit)->text()};
            int result = script_ ? script_(d) : kDialogCancel;
            d.hide();
            return result;
        };
        hooks.settingsDialog.message = [this](QWidget*, const QString& t) {
            messages_.push_back(t);
        };
        hooks.settingsDialog.pickFolder = [this](QWidget*, const QString&, const QString&) {
            return picked_;
        };
        window_ = std::make_unique<CFramewardenDlg>(clock_, o, hooks);
        bool ok = window_->initialise();
        if (ok)
            window_->show();
        return ok;
    }

    // Types text into a dialog edit, replacing what it held.
    static void retype(CSettingsDlg& d, int id, const QString& text) {
        d.edit(id)->selectAll();
        d.edit(id)->del();
        QTest::keyClicks(d.edit(id), text);
    }
    static int pressOk(CSettingsDlg& d) {
        qobject_cast<QPushButton*>(d.control(kIdcOk))->click();
        return d.result() == QDialog::Accepted ? kDialogOk : kDialogCancel;
    }

    QString text(int id) const { return window_->label(id)->text(); }
    QPoint stampPos() const { return window_->stampWindow()->geometry().topLeft(); }
    QPoint upperLeft() const { return QPoint(1, 1); }
    QPoint lowerRight() const {
        CPreviewTCWnd* s = window_->stampWindow();
        QWidget* view = window_->captureView();
        return QPoint(view->width() - s->width() - 1, view->height() - s->height() - 1);
    }
    std::vector<std::string> wmvFiles(const QTemporaryDir& dir) const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path().toStdString())) {
            if (e.path().extension() == ".wmv")
                out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // A file with a recording's name that is no recording (not even a broken one).
    void touch(const std::string& name) {
        QFile f(recordings_.filePath(QString::fromStdString(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not a recording");
    }
    // Waits until the window has handled a report with this code.
    static bool waitReport(QSignalSpy& spy, int code) {
        for (int round = 0; round < 50; ++round) {
            for (const auto& args : spy) {
                if (args.at(0).toInt() == code)
                    return true;
            }
            spy.wait(200);
        }
        return false;
    }

    Clock clock_;
    QTemporaryDir settingsDir_, recordings_, other_;
    std::vector<QString> messages_;
    std::unique_ptr<CFramewardenDlg> window_;
    DialogScript script_;
    QString picked_;
    struct Opened {
        QString folder, bitrate, minutes;
    } dialogOpenedWith_;
};

TEST_F(SettingsCommandTest, StoredRecordingSettingsReachTheRecorderAtStartUp) {
    writeStore(
        "MinutesPerFile=7\nKeyFrameInterval=300\nDateTimeCorner=0\nDateTimeTransparency=0\n"
        "KeepDays=30\n");
    ASSERT_TRUE(open());
    const RecordingSettings& s = window_->recordingSettings();
    EXPECT_EQ(s.fileSeconds, 7 * 60);
    EXPECT_EQ(s.keyFrameInterval, 300u);
    EXPECT_EQ(s.dateTimeCorner, 0);
    EXPECT_EQ(s.transparencyPercent, 0u);
    EXPECT_EQ(s.keepDays, 30);
    COARecorder* r = window_->recorder();
    EXPECT_EQ(r->m_overlayCorner, 0);
    EXPECT_EQ(r->m_overlayWeight, 255);
    EXPECT_EQ(r->m_keepDays, 30);
    EXPECT_EQ(stampPos(), upperLeft());

    // Start hands over the file length and the key frame interval.
    window_->onCommand(kIdStart);
    ASSERT_TRUE(messages_.empty()) << messages_[0].toStdString();
    EXPECT_EQ(r->m_minutesPerFile, 7);
    EXPECT_EQ(r->m_keyFrameInterval, 300u);
    window_->onCommand(kIdStop);
}

TEST_F(SettingsCommandTest, OkAppliesEverythingAtOnceAndSurvivesARestart) {
    ASSERT_TRUE(open());
    EXPECT_EQ(stampPos(), lowerRight());
    picked_ = other_.path();
    script_ = [](CSettingsDlg& d) {
        qobject_cast<QPushButton*>(d.control(kIdcFolderButton))->click();
        d.list(kIdcBitrateList)->setCurrentIndex(1);
        d.list(kIdcAudioList)->setCurrentIndex(2);
        retype(d, kIdcMinutesEdit, "15");
        retype(d, kIdcKeyFrameEdit, "100");
        qobject_cast<QRadioButton*>(d.control(kIdcUpperLeft))->click();
        retype(d, kIdcTransparencyEdit, "100");
        retype(d, kIdcKeepDaysEdit, "10");
        return pressOk(d);
    };
    window_->onCommand(kIdSettings);
    EXPECT_TRUE(messages_.empty());
    EXPECT_EQ(dialogOpenedWith_.folder, recordings_.path() + "/");
    EXPECT_EQ(dialogOpenedWith_.bitrate, "256 kbps");
    EXPECT_EQ(dialogOpenedWith_.minutes, "5");

    COARecorder* r = window_->recorder();
    EXPECT_EQ(r->m_videoBitrate, 524288u);
    EXPECT_EQ(r->m_audioFormatName, "VBR Quality 90, 44 kHz, stereo VBR");
    EXPECT_EQ(r->folder(), other_.path().toStdString() + "/");
    EXPECT_EQ(r->m_overlayCorner, 0);
    EXPECT_EQ(r->m_overlayWeight, 0);
    EXPECT_EQ(r->m_keepDays, 10);
    EXPECT_EQ(stampPos(), upperLeft());  // moved without waiting for a window move
    EXPECT_EQ(text(kIdBitrate), "512");
    EXPECT_EQ(text(kIdAudioFormat), "VBR Quality 90, 44 kHz, stereo VBR");

    // A fresh load of the store has every value.
    StoredSettings stored = LoadStoredSettings();
    EXPECT_EQ(stored.folder, other_.path().toStdString());
    EXPECT_EQ(stored.videoBitrate, 524288u);
    EXPECT_EQ(stored.audioFormat, "VBR Quality 90, 44 kHz, stereo VBR");
    EXPECT_EQ(stored.recording.fileSeconds, 15 * 60);
    EXPECT_EQ(stored.recording.keyFrameInterval, 100u);
    EXPECT_EQ(stored.recording.dateTimeCorner, 0);
    EXPECT_EQ(stored.recording.transparencyPercent, 100u);
    EXPECT_EQ(stored.recording.keepDays, 10);

    // And so does the next start of the window.
    window_.reset();
    ASSERT_TRUE(open());
    EXPECT_EQ(window_->recordingSettings().fileSeconds, 15 * 60);
    EXPECT_EQ(window_->recorder()->m_overlayWeight, 0);
    EXPECT_EQ(window_->recorder()->folder(), other_.path().toStdString() + "/");
    EXPECT_EQ(stampPos(), upperLeft());
}

TEST_F(SettingsCommandTest, TransparencyBecomesTheStampWeight) {
    struct Case {
        uint32_t percent;
        uint8_t weight;
    } cases[] = {{0, 255}, {1, 252}, {33, 171}, {50, 128}, {99, 3}, {100, 0}};
    ASSERT_TRUE(open());
    EXPECT_EQ(window_->recorder()->m_overlayWeight, 128);  // the stored default, 50 %
    for (const Case& c : {cases[0], cases[5], cases[3]}) {
        script_ = [&c](CSettingsDlg& d) {
            retype(d, kIdcTransparencyEdit, QString::number(c.percent));
            return pressOk(d);
        };
        window_->onCommand(kIdSettings);
        EXPECT_EQ(window_->recorder()->m_overlayWeight, c.weight) << c.percent;
    }
}

TEST_F(SettingsCommandTest, CancelChangesNothingButTheSettingsCopy) {
    ASSERT_TRUE(open());
    COARecorder* r = window_->recorder();
    const std::string folder = r->folder();
    // The store changed behind the window's back; Settings reloads it whatever happens next.
    writeStore("VideoBitrate=524288\n");
    picked_ = other_.path();
    script_ = [](CSettingsDlg& d) {
        qobject_cast<QPushButton*>(d.control(kIdcFolderButton))->click();
        qobject_cast<QRadioButton*>(d.control(kIdcUpperLeft))->click();
        qobject_cast<QPushButton*>(d.control(kIdcCancel))->click();
        return kDialogCancel;
    };
    window_->onCommand(kIdSettings);
    EXPECT_EQ(dialogOpenedWith_.bitrate, "512 kbps");
    EXPECT_EQ(window_->settingsCopy().videoBitrate, 524288u);
    EXPECT_EQ(r->folder(), folder);
    EXPECT_EQ(r->m_videoBitrate, 262144u);
    EXPECT_EQ(r->m_overlayCorner, 3);
    EXPECT_EQ(text(kIdBitrate), "256");
    EXPECT_EQ(stampPos(), lowerRight());
}

TEST_F(SettingsCommandTest, StoredBitratesAreOfferedAsTheListHasThem) {
    struct Case {
        const char* stored;
        const char* offered;
    } cases[] = {{"262500", "256 kbps"}, {"307200", "1024 kbps"}, {"fast", "1024 kbps"}};
    ASSERT_TRUE(open());
    for (const Case& c : cases) {
        writeStore(QByteArray("VideoBitrate=") + c.stored + "\n");
        window_->onCommand(kIdSettings);
        EXPECT_EQ(dialogOpenedWith_.bitrate, c.offered) << c.stored;
    }
}

TEST_F(SettingsCommandTest, UnwritableStoreKeepsTheNewValuesSilently) {
    ASSERT_TRUE(open());
    // The store's folder would have to be made below a plain file.
    QFile plain(settingsDir_.filePath("plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    qputenv("LUMARECTIX_SETTINGS_DIR", (settingsDir_.filePath("plain") + "/store").toUtf8());
    picked_ = other_.path();
    script_ = [](CSettingsDlg& d) {
        qobject_cast<QPushButton*>(d.control(kIdcFolderButton))->click();
        d.list(kIdcBitrateList)->setCurrentIndex(2);
        retype(d, kIdcMinutesEdit, "20");
        qobject_cast<QRadioButton*>(d.control(kIdcUpperLeft))->click();
        retype(d, kIdcKeepDaysEdit, "3");
        return pressOk(d);
    };
    window_->onCommand(kIdSettings);
    EXPECT_TRUE(messages_.empty());
    COARecorder* r = window_->recorder();
    EXPECT_EQ(r->m_videoBitrate, 1048576u);
    EXPECT_EQ(r->folder(), other_.path().toStdString() + "/");
    EXPECT_EQ(r->m_keepDays, 3);
    EXPECT_EQ(stampPos(), upperLeft());
    EXPECT_EQ(text(kIdBitrate), "1024");
    EXPECT_EQ(window_->recordingSettings().fileSeconds, 20 * 60);
    EXPECT_FALSE(QFile::exists(settingsDir_.filePath("plain") + "/store/user.conf"));

    // The next Settings command offers the window's recording settings again.
    script_ = nullptr;
    window_->onCommand(kIdSettings);
    EXPECT_EQ(dialogOpenedWith_.minutes, "20");
    window_->onCommand(kIdStart);
    ASSERT_TRUE(messages_.empty()) << messages_[0].toStdString();
    EXPECT_EQ(r->m_minutesPerFile, 20);
    window_->onCommand(kIdStop);
}

TEST_F(SettingsCommandTest, OldRecordingsGoAtStartUpAndOnTheHourlyRun) {
    LocalTime now = clock_.localTime();
    LocalTime old{2001, 3, 1, 12, 0, 0, 0};
    touch(recordingName(1, old));
    touch(recordingName(2, {2001, 3, 2, 12, 0, 0, 0}));
    touch(recordingName(3, now));
    touch("notes.wmv");

    // -1 keeps everything. Files no manifest line lists are left as found, and said so.
    ASSERT_TRUE(open());
    EXPECT_EQ(wmvFiles(recordings_).size(), 4u);
    EXPECT_TRUE(text(kIdStatusLine).startsWith("Left ")) << text(kIdStatusLine).toStdString();
    window_.reset();

    writeStore("KeepDays=5\n");
    ASSERT_TRUE(open());
    EXPECT_EQ(window_->recorder()->m_keepDays, 5);
    EXPECT_EQ(wmvFiles(recordings_),
              std::vector<std::string>({recordingName(3, now), "notes.wmv"}));
    EXPECT_EQ(text(kIdStatusLine), "Deleted 2 old recordings");

    // The run comes back every hour of the clock's time.
    EXPECT_EQ(window_->retention()->intervalMs(), 3600 * 1000);
    touch(recordingName(4, old));
    window_->retention()->setIntervalMs(20);
    LX_WAIT_UNTIL(wmvFiles(recordings_).size() == 2, 5000)
        << "files left: " << wmvFiles(recordings_).size();
    LX_WAIT_UNTIL(text(kIdStatusLine) == "Deleted 3 old recordings", 5000)
        << "status line: " << text(kIdStatusLine).toStdString();
}

TEST_F(SettingsCommandTest, LowDiskStopsTheRecordingWithEveryFileClosed) {
    ASSERT_TRUE(open());
    COARecorder* r = window_->recorder();
    // How small the disk looks: not at all, to every caller, or only off the UI thread (so
    // the status tick cannot get there first).
    enum Small { kNever, kAlways, kOffUiThread };
    auto small = std::make_shared<std::atomic<int>>(kNever);
    const std::thread::id uiThread = std::this_thread::get_id();
    RecorderSeam::freeBytesSource(*r) = [small, uiThread](const std::string&) -> uint64_t {
        int mode = small->load();
        bool isSmall =
            mode == kAlways || (mode == kOffUiThread && std::this_thread::get_id() != uiThread);
        return isSmall ? 8ull << 20 : 1ull << 40;  // 8 MiB, far below what a file needs
    };

    struct Case {
        const char* name;
        bool fromAnotherThread;  // as the rotation thread asks; otherwise the status tick does
    } cases[] = {{"status tick", false}, {"recorder thread", true}};
    for (const Case& c : cases) {
        small->store(kNever);
        QSignalSpy reports(window_.get(), &CFramewardenDlg::reportHandled);
        window_->onCommand(kIdStart);
        ASSERT_TRUE(messages_.empty()) << messages_[0].toStdString();
        LX_WAIT_UNTIL(r->counters().framesWritten.load() >= 10, 10000) << "(" << c.name << ")";
        EXPECT_TRUE(r->isRecording()) << c.name;  // plenty of space: no stop

        small->store(c.fromAnotherThread ? kOffUiThread : kAlways);
        if (c.fromAnotherThread) {
            bool asked = false;
            std::thread([r, &asked] { asked = r->CheckDiskSpace(); }).join();
            EXPECT_TRUE(asked);
        }
        ASSERT_TRUE(waitReport(reports, EVT_LOW_DISK)) << c.name;
        EXPECT_EQ(text(kIdStatusLine), "Low disk space!") << c.name;
        EXPECT_FALSE(r->isRecording());
        EXPECT_TRUE(window_->button(kIdStart)->isEnabled());
        EXPECT_FALSE(window_->button(kIdStop)->isEnabled());
        EXPECT_FALSE(window_->statusPanel()->timerRunning());
        auto closed = r->closedFiles();
        ASSERT_FALSE(closed.empty());
        for (const ClosedFile& f : closed) {
            EXPECT_TRUE(f.finalised) << f.path;
            EXPECT_TRUE(readsBackWithVideo(f.path)) << f.path;
        }
        // Stopped (6) came first, low disk (0) last.
        int stopped = -1, lowDisk = -1;
        for (int i = 0; i < reports.size(); ++i) {
            int code = reports.at(i).at(0).toInt();
            if (code == EVT_RECORDING_STOPPED && stopped < 0)
                stopped = i;
            if (code == EVT_LOW_DISK)
                lowDisk = i;
        }
        EXPECT_GE(stopped, 0);
        EXPECT_LT(stopped, lowDisk);
    }
}

}  // namespace
}  // namespace lx::ui
