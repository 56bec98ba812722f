// The status panel's formats, the failed-Start messages and the program's command line.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QLocalServer>
#include <QSignalSpy>
#include <QStringList>

#include "platform/com.h"
#include "recorder/recorder.h"
#include "ui/app_start.h"
#include "ui/main_window.h"
#include "ui/status_panel.h"

namespace lx::ui {
namespace {

// Days are neither padded nor made singular, hours wrap at 24. The largest count splits as 49710 *
// 86400 = 4294944000, leaving 23295 seconds, which is 06:28:15.
TEST(StatusFormatTest, RecordingTime) {
    struct Case {
        uint32_t elapsed;
        const char* text;
    } cases[] = {
        {0, "0 days 00:00:00"},
        {3661, "0 days 01:01:01"},
        {25 * 3600, "1 days 01:00:00"},
        {86399, "0 days 23:59:59"},
        {0xFFFFFFFFu, "49710 days 06:28:15"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatRecordingTime(c.elapsed), c.text) << c.elapsed;
    // A clock set back to one second before the start wraps.
    EXPECT_EQ(ElapsedSeconds(1'700'000'000 - 1, 1'700'000'000), 0xFFFFFFFFu);
    // The current time comes first and the start second: 1'700'003'661 - 1'700'000'000 = 3661.
    EXPECT_EQ(ElapsedSeconds(1'700'003'661, 1'700'000'000), 3661u);
    // Only the low 32 bits of each count.
    EXPECT_EQ(ElapsedSeconds((int64_t(1) << 32) + 5, 4294967295), 6u);
}

TEST(StatusFormatTest, DiskResolutionLoad) {
    // The count is divided by 1024 and shown with two decimals, so 10240 gives 10.00.
    EXPECT_EQ(FormatFreeDisk(10240), "10.00");
    EXPECT_EQ(FormatFreeDisk(1536), "1.50");
    EXPECT_EQ(FormatFreeDisk(0), "0.00");
    // 4294967295 / 1024 is just under 4194304, so the text must be rounded; cutting off the digits
    // would give 4194303.99.
    EXPECT_EQ(FormatFreeDisk(0xFFFFFFFFu), "4194304.00");
    EXPECT_EQ(FormatResolution(720, 576), "720x576");
    EXPECT_EQ(FormatProcessorLoad(37), "37%");
    // A negative load stands for no reading and must not come out as a percentage.
    EXPECT_EQ(FormatProcessorLoad(-1), "N/A");
}

TEST(StartFailureMessageTest, EveryResult) {
    struct Case {
        // Signed, so the small negative codes and the HRESULT values share one column; 0x80070005
        // needs its cast to fit. A code without a message of its own, such as -9, gives empty
        // text.
        int32_t result;
        const char* text;
    } cases[] = {
        {-1, "ERROR - Can't Set Setup"},
        {-2, "ERROR - Can't Enable Video Stream"},
        {-3, "ERROR - Can't Enable Audio Stream"},
        {-4, "ERROR - Can't Enable Status Stream"},
        {-5, "ERROR - Windows Media can't write"},
        {kStartStreamingRefused, "ERROR - Can't Start Capture"},
        {E_NOTIMPL,
         "Only PAL-BDGHI and NTSC-M are supported - Click Video Source and change Video "
         "Standard"},
        {E_FAIL, "FATAL ERROR - Can't connect to driver"},
        {E_INVALIDARG,
         "Only 4:2:2 packed (YUY2) input format supported - Click Video Format and change "
         "Color format"},
        {kStartFolderUnavailable, "ERROR - Can't use the recording folder"},
        {kStartAudioFormatRefused, "ERROR - The driver refused the sound format"},
        {-9, ""},
        {int32_t(0x80070005), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StartFailureMessage(c.result), c.text) << c.result;
}

TEST(AppOptionsTest, CommandLine) {
    QString error;
    // A value is the whole next argument, so blanks, commas and equals signs inside it survive.
    auto o = ParseAppOptions(
        {"--driver", "Test Signal", "--signal", "format=UYVY,std=6", "--clock-speed", "4"}, &error);
    ASSERT_TRUE(o) << error.toStdString();
    EXPECT_EQ(o->driverMatch, "Test Signal");
    EXPECT_EQ(o->signalOptions, "format=UYVY,std=6");
    EXPECT_EQ(o->clockSpeed, 4.0);
    EXPECT_EQ(ParseAppOptions({}, &error)->driverMatch, "");  // the stored choice, or Osprey
    // In turn: a missing value, a zero speed, a speed that is no number, a negative duration and
    // an unknown option.
    for (const QStringList& bad : {QStringList{"--driver"}, QStringList{"--clock-speed", "0"},
                                   QStringList{"--clock-speed", "fast"},
                                   QStringList{"--record-for", "-3"}, QStringList{"--bogus"}}) {
        // Cleared for each row, or the message left by an earlier one would satisfy the last
        // check.
        error.clear();
        EXPECT_FALSE(ParseAppOptions(bad, &error)) << bad.join(' ').toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(SingleInstanceTest, SecondStartActivatesTheFirstAndEnds) {
    // The process id keeps test runs going on at the same time from claiming each other's name.
    QString name = QStringLiteral("lx-ui-test-%1").arg(getpid());
    SingleInstance first(name);
    ASSERT_TRUE(first.claim());
    EXPECT_TRUE(first.holdsLock());
    // Attached before the second claim, so that no activation goes uncounted.
    QSignalSpy activations(&first, &SingleInstance::activationRequested);

    SingleInstance second(name);
    EXPECT_FALSE(second.claim());  // asks the first and gives up
    EXPECT_FALSE(second.holdsLock());
    // wait() runs the event loop, which lets the first instance answer in this same thread, and it
    // succeeds only on a signal emitted during the wait.
    ASSERT_TRUE(activations.wait(5000));
    EXPECT_EQ(activations.count(), 1);
}

TEST(SingleInstanceTest, LockOfAFinishedInstanceIsFree) {
    QString name = QStringLiteral("lx-ui-test-stale-%1").arg(getpid());
    {
        // Destroyed at the end of this block, before the same name is claimed again.
        SingleInstance gone(name);
        ASSERT_TRUE(gone.claim());
    }
    SingleInstance next(name);
    EXPECT_TRUE(next.claim());
    EXPECT_TRUE(next.holdsLock());
}

}  // namespace
}  // namespace lx::ui
