// The headless recorder killed with SIGKILL in the middle of its third file: the files it had
// closed are whole, the open one plays up to about 1.3 seconds before the kill, and the folder's
// repair finishes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "recorder/folder_lock.h"
#include "evidence/manifest.h"
#include "tests/app/child.h"
#include "tests/recorder/rig.h"
#include "tests/wmoutput/media_readback.h"
#include "wmoutput/repair.h"

namespace lx::test {
namespace {

namespace fs = std::filesystem;

constexpr int kFileSeconds = 10;
constexpr int kKillAtSecond = 25;  // of recording time: half way through the third file
constexpr double kFrameSec = 0.04;
// What a kill loses beyond the muxer's second: the frames a worker lets queue up before it
// wakes for them (a burst less one).
constexpr double kBurstSec = 7 * kFrameSec;

std::vector<std::string> folderEntries(const std::string& folder) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) {
        // The recorder's lock and its manifest stay in the folder.
        if (e.path().filename() != kLockFileName && e.path().filename() != kManifestName)
            out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(RecorderCrash, KilledMidFileLeavesWholeFilesAndARepairableOne) {
    // The recorder's signing key goes into a settings folder of the test's own.
    setenv("LUMARECTIX_SETTINGS_DIR", makeTempFolder("settings").c_str(), 1);
    const TempFolder temp("crash");
    const std::string& folder = temp.path;

    RecorderProcess rec({"--driver", "Test Signal", "--folder", folder, "--file-length",
                         std::to_string(kFileSeconds) + "s", "--for", "600s", "--clock-speed",
                         "2"});
    ASSERT_TRUE(rec.started());
    // The status line of each second of recording: "REC 00:00:25  file 3 ...".
    int fileAtKill = 0;
    ASSERT_TRUE(rec.readUntil(
        [&](const std::string& line) {
            int h = 0, m = 0, s = 0, file = 0;
            if (std::sscanf(line.c_str(), "REC %d:%d:%d file %d", &h, &m, &s, &file) != 4)
                return false;
            fileAtKill = file;
            return h * 3600 + m * 60 + s >= kKillAtSecond;
        },
        60))
        << rec.output();
    rec.signal(SIGKILL);
    const int status = rec.wait(60);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << rec.output();
    ASSERT_EQ(fileAtKill, 3) << rec.output();

    std::vector<std::string> files = folderEntries(folder);
    ASSERT_EQ(files.size(), 3u) << "nothing but the three recordings";

    // The closed files are whole: finished, every frame decodes, seekable.
    std::vector<fs::file_time_type> closedTimes;
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_FALSE(NeedsRepair(files[i]));
        FileReport r = readBack(files[i]);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.videoFrames, int(r.videoKeyFrames.size())) << "a packet that does not decode";
        EXPECT_NEAR(r.videoFrames, kFileSeconds / kFrameSec, 5);
        EXPECT_NEAR(r.durationSec, r.videoFrames * kFrameSec, 0.25);
        EXPECT_TRUE(r.seekable);
        closedTimes.push_back(fs::last_write_time(files[i]));
    }

    // The open file plays up to about a second (and a burst) before the kill.
    const std::string open = files[2];
    EXPECT_TRUE(NeedsRepair(open));
    FileReport before = readBack(open);
    ASSERT_TRUE(before.opened);
    const double secondsInFile = kKillAtSecond - 2 * kFileSeconds;
    EXPECT_GE(before.videoFrames, int((secondsInFile - 1 - kBurstSec) / kFrameSec) - 5);
    EXPECT_LE(before.videoFrames, int((secondsInFile + 1) / kFrameSec));
    EXPECT_EQ(before.videoFrames, int(before.videoKeyFrames.size()));

    // The repair at the next start finishes it, and only it.
    std::vector<RepairResult> repairs = RepairFolder(folder);
    ASSERT_EQ(repairs.size(), 1u);
    EXPECT_EQ(repairs[0].path, open);
    ASSERT_TRUE(repairs[0].repaired) << repairs[0].error;
    EXPECT_FALSE(NeedsRepair(open));
    EXPECT_EQ(folderEntries(folder), files);
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(fs::last_write_time(files[i]), closedTimes[i]) << files[i];

    FileReport after = readBack(open);
    ASSERT_TRUE(after.opened);
    EXPECT_EQ(after.videoFrames, before.videoFrames);
    EXPECT_EQ(after.videoPts100ns, before.videoPts100ns);
    EXPECT_EQ(repairs[0].videoPackets, after.videoFrames);
    EXPECT_NEAR(after.durationSec, after.videoFrames * kFrameSec, 0.25);
    EXPECT_NEAR(repairs[0].durationSec, after.durationSec, 0.01);
    EXPECT_TRUE(after.seekable);
    RecordProperty("frames_in_killed_file", std::to_string(after.videoFrames));
}

}  // namespace
}  // namespace lx::test
