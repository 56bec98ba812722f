// Start, stop and teardown of the recorder on the test signal: results, events, and that
// nothing is left behind, whichever way a recording ends.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/recorder/recorder_seam.h"
#include "tests/recorder/rig.h"
#include "wmoutput/writer.h"

namespace lx::test {
namespace {

TEST(RecorderStart, RefusalsComeBeforeAnythingIsMade) {
    struct Case {
        const char* signal;
        int32_t expected;
    } cases[] = {
        {"format=UYVY", E_INVALIDARG}, {"std=6", E_NOTIMPL},
        {"std=0", E_NOTIMPL},          {"std=2", E_NOTIMPL},
        {"std=99", E_NOTIMPL},         {"refuse=stream", kStartStreamingRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal);
        Rig rig(SmallRig(1, 10, c.signal));
        EXPECT_EQ(rig.start(), c.expected);
        EXPECT_FALSE(rig.recorder->isRecording());
        EXPECT_TRUE(rig.wmvFiles().empty());
        EXPECT_EQ(rig.host.count(EVT_RECORDING_STARTED), 0);
        // Nothing was left installed: a later start with a good format works.
    }
}

TEST(RecorderStart, NotConnectedPostsAndFails) {
    Clock clock;
    TestHost host;
    COARecorder rec(clock, CaptureConfig{});
    rec.AttachToWindow(&host);
    EXPECT_EQ(rec.StartRecording(), E_FAIL);
    EXPECT_EQ(host.count(EVT_NOT_CONNECTED), 1);
    EXPECT_EQ(rec.StopRecording(), 0);  // idle: nothing posted
    EXPECT_EQ(host.count(EVT_RECORDING_STOPPED), 0);
}

TEST(RecorderStart, NoMatchingDriverFailsToConnect) {
    Clock clock;
    TestHost host;
    COARecorder rec(clock, CaptureConfig{});
    rec.AttachToWindow(&host);
    ASSERT_EQ(rec.CreateCaptureWindow(320, 240), 0);
    EXPECT_EQ(rec.ConnectDriver(), -2);  // default "Osprey": no such card here
    EXPECT_EQ(host.count(EVT_CONNECT_FAILED), 1);
    EXPECT_NE(rec.connectError().find("Osprey"), std::string::npos);
}

TEST(RecorderStop, StopRightAfterStartClosesAPlayableFile) {
    Rig rig(SmallRig(1, 10));
    ASSERT_EQ(rig.start(), 0);
    EXPECT_EQ(rig.start(), 0);  // already recording: nothing changes
    EXPECT_EQ(rig.recorder->StopRecording(), 0);
    EXPECT_EQ(rig.host.count(EVT_RECORDING_STARTED), 1);
    EXPECT_EQ(rig.host.count(EVT_RECORDING_STOPPED), 1);
    // The frames queued by then are in the one file; a file that got nothing is not kept.
    auto files = rig.recorder->closedFiles();
    ASSERT_LE(files.size(), 1u);
    EXPECT_EQ(rig.wmvFiles().size(), files.size());
    for (const ClosedFile& f : files) {
        EXPECT_TRUE(f.finalised);
        EXPECT_GT(f.videoFrames + f.audioBytes, 0u);
    }
}

TEST(RecorderStop, CaptureThatEndsByItselfAbortsAndTheNextStartRecords) {
    Rig rig(SmallRig(20, 5, "end-after=20s"));
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(rig.host.waitFor(EVT_RECORDING_ABORTED));
    // The recorder returned to idle by itself: every file closed and finalised.
    ASSERT_EQ(rig.recorder->StartRecording(), 0) << "a Start after an abort must record";
    EXPECT_TRUE(rig.recorder->isRecording());
    ASSERT_TRUE(rig.host.waitFor(EVT_RECORDING_ABORTED, 2));
    EXPECT_EQ(rig.host.count(EVT_RECORDING_STOPPED), 0);
    auto files = rig.recorder->closedFiles();
    ASSERT_GE(files.size(), 4u);  // 20 s in 5 s files
    for (auto& f : files)
        EXPECT_TRUE(f.finalised) << f.path;
    EXPECT_EQ(rig.recorder->StopRecording(), 0);  // idle again
}

TEST(RecorderStop, StopDuringSwitchesAtRandomMoments) {
    // One-second files at 10x: a switch every 100 ms real; stops land anywhere in them.
    for (int i = 0; i < 12; ++i) {
        Rig rig(SmallRig(10, 1));
        ASSERT_EQ(rig.start(), 0);
        rig.runFor(1.0 + 0.09 * i);
        EXPECT_EQ(rig.recorder->StopRecording(), 0);
        auto files = rig.recorder->closedFiles();
        ASSERT_FALSE(files.empty());
        uint64_t framesInFiles = 0;
        for (auto& f : files) {
            EXPECT_TRUE(f.finalised);
            framesInFiles += f.videoFrames;
        }
        const auto& c = rig.recorder->counters();
        EXPECT_EQ(framesInFiles, c.framesWritten.load());
        uint64_t queued = c.framesDelivered + c.framesDuplicated - c.framesSkipped -
                          c.framesQueueFull - c.framesBadSize + c.framesRepeated;
        EXPECT_EQ(framesInFiles, queued) << "every queued frame is in a file";
    }
}

TEST(RecorderStop, ManyStartStopCycles) {
    Rig rig(SmallRig(20, 1));
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(rig.start(), 0) << i;
        if (i % 10 == 0)
            rig.runFor(1.2);
        ASSERT_EQ(rig.recorder->StopRecording(), 0);
    }
    EXPECT_EQ(rig.host.count(EVT_RECORDING_STOPPED), 200);
    EXPECT_EQ(rig.host.count(EVT_RECORDING_ABORTED), 0);
}

TEST(RecorderHook, StopRequestWhileIdleStillReportsLowDisk) {
    Rig rig(SmallRig(1, 10));
    rig.recorder->OnStopRequest();
    EXPECT_EQ(rig.host.count(EVT_LOW_DISK), 1);
    EXPECT_EQ(rig.host.count(EVT_RECORDING_STOPPED), 0);
    ASSERT_EQ(rig.start(), 0);
    rig.recorder->OnStopRequest();
    EXPECT_EQ(rig.host.count(EVT_RECORDING_STOPPED), 1);
    EXPECT_EQ(rig.host.count(EVT_LOW_DISK), 2);
}

TEST(RecorderHook, DestroyingTheWindowWhileRecordingClosesEveryFile) {
    Rig rig(SmallRig(10, 2));
    static int destroyed = 0;
    rig.recorder->m_destroyCallback = [](void*) { destroyed++; };
    ASSERT_EQ(rig.start(), 0);
    rig.runFor(5);
    rig.recorder->OnWindowDestroyed();
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(rig.recorder->isRecording());
    for (auto& f : rig.recorder->closedFiles())
        EXPECT_TRUE(f.finalised);
}

TEST(RecorderFolder, NumbersContinueAfterTheFolder) {
    std::string folder = makeTempFolder("num");
    {
        std::FILE* f = std::fopen((folder + "00041-20070301120000.wmv").c_str(), "w");
        std::fclose(f);
    }
    Rig rig(SmallRig(10, 1));
    ASSERT_EQ(rig.recorder->SetRecordingFolder(folder), 0);
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(rig.host.waitFor(EVT_NEW_FILE, 2));
    rig.recorder->StopRecording();
    auto files = rig.recorder->closedFiles();
    ASSERT_GE(files.size(), 3u);
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i].number, 42 + i);
        std::string name = std::filesystem::path(files[i].path).filename();
        char prefix[8];
        std::snprintf(prefix, sizeof prefix, "%.5u-", unsigned(42 + i));
        EXPECT_EQ(name.substr(0, 6), prefix);
        EXPECT_EQ(name.size(), 24u);
    }
    std::filesystem::remove_all(folder);
}

// A stop at the planned length (lumarectix-record --for) that comes just after a file period
// ends there, as it always does, late by however long the host takes: no new file of the few
// frames in between, the last file keeps them. A period that ends before the planned length,
// or a recording without one, switches as ever.
TEST(RecorderStop, APlannedStopOnAPeriodEndStartsNoFile) {
    struct Case {
        double plannedSec;  // 0: none
        size_t files;
    } cases[] = {{0, 3}, {4, 2}, {5, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plannedSec);
        Rig rig(SmallRig(10, 2));
        rig.recorder->m_plannedLength100ns = int64_t(c.plannedSec * 1e7);
        ASSERT_EQ(rig.start(), 0);
        rig.runFor(5);  // a second past the period that ends at 4 s
        ASSERT_EQ(rig.recorder->StopRecording(), 0);
        const auto files = rig.recorder->closedFiles();
        ASSERT_EQ(files.size(), c.files);
        uint64_t inFiles = 0;
        for (const ClosedFile& f : files)
            inFiles += f.videoFrames;
        EXPECT_EQ(inFiles, rig.recorder->counters().framesWritten.load());
        EXPECT_GT(files.back().videoFrames, 20u) << "a second of frames, not a few";
    }
}

}  // namespace
}  // namespace lx::test

namespace lx::test {
namespace {

TEST(RecorderFolder, ATakenNameIsNeverOverwritten) {
    Rig rig(SmallRig(1, 10));
    // Every name file 00003 could get in the next seconds exists already, with content.
    auto nameAt = [&](int number, std::time_t t) {
        std::tm tm{};
        localtime_r(&t, &tm);
        char name[64];
        std::snprintf(name, sizeof name, "%.5d-%d%.2d%.2d%.2d%.2d%.2d.wmv", number,
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
        return rig.folder + name;
    };
    std::time_t now = rig.clock.wallSeconds();
    std::vector<std::string> taken;
    for (std::time_t t = now - 1; t <= now + 30; ++t) {
        taken.push_back(nameAt(3, t));
        std::FILE* f = std::fopen(taken.back().c_str(), "w");
        std::fputs("evidence", f);
        std::fclose(f);
    }
    ASSERT_EQ(rig.recorder->SetRecordingFolder(rig.folder), 0);
    // The scan sees 00003 and goes on with 4; make it collide on purpose.
    RecorderSeam::nextFileNumber(*rig.recorder) = 3;
    ASSERT_EQ(rig.start(), 0);
    rig.recorder->StopRecording();
    auto files = rig.recorder->closedFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].number, 4u);
    for (const std::string& path : taken)
        EXPECT_EQ(std::filesystem::file_size(path), 8u) << path;
}

}  // namespace
}  // namespace lx::test

namespace lx::test {
namespace {

TEST(RecorderFolder, NumbersWrapFrom99999To00000) {
    Rig rig(SmallRig(10, 1));
    RecorderSeam::nextFileNumber(*rig.recorder) = 99999;
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(rig.host.waitFor(EVT_NEW_FILE, 2));
    rig.recorder->StopRecording();
    auto files = rig.recorder->closedFiles();
    ASSERT_GE(files.size(), 3u);
    EXPECT_EQ(files[0].number, 99999u);
    EXPECT_EQ(files[1].number, 0u);
    EXPECT_EQ(files[2].number, 1u);
    EXPECT_EQ(std::filesystem::path(files[1].path).filename().string().substr(0, 6), "00000-");
}

}  // namespace
}  // namespace lx::test

namespace lx::test {
namespace {

TEST(RecorderBadInput, FormatsWithoutAPictureAreRefusedAndNothingChanges) {
    Rig rig(SmallRig(1, 10));
    FormatBlock before;
    rig.recorder->GetVideoFormat(&before);
    for (int32_t height : {0, -576, -1}) {
        FormatBlock f = before;
        f.header.biHeight = height;
        EXPECT_EQ(rig.recorder->SetVideoFormat(f), 0);  // refused by the driver: no change
        FormatBlock now;
        rig.recorder->GetVideoFormat(&now);
        EXPECT_EQ(now.header.biHeight, before.header.biHeight) << height;
    }
    ASSERT_EQ(rig.start(), 0);
    rig.recorder->StopRecording();
}

TEST(RecorderBadInput, AFolderThatIsAFileFailsTheStartAndLeavesNothing) {
    Rig rig(SmallRig(1, 10));
    std::string file = rig.folder + "not-a-folder";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fclose(f);
    }
    // Its lock cannot be taken, so it is neither scanned nor recorded into; the reason names it.
    ASSERT_EQ(rig.recorder->SetRecordingFolder(file), -2);
    EXPECT_EQ(rig.start(), kStartFolderUnavailable);
    EXPECT_NE(rig.recorder->failureReason().find(file), std::string::npos)
        << rig.recorder->failureReason();
    EXPECT_FALSE(rig.recorder->isRecording());
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    EXPECT_EQ(rig.wmvFiles().size(), 0u);
    // A good folder afterwards records: the failed start left nothing installed.
    ASSERT_EQ(rig.recorder->SetRecordingFolder(rig.folder), 0);
    ASSERT_EQ(rig.start(), 0);
    rig.recorder->StopRecording();
    EXPECT_EQ(rig.wmvFiles().size(), 1u);
}

}  // namespace
}  // namespace lx::test
