// Retention of old recordings and the low-disk stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "media/folder.h"
#include "recorder/housekeeping.h"
#include "tests/recorder/recorder_seam.h"
#include "tests/recorder/rig.h"

namespace lx::test {
namespace {

namespace fs = std::filesystem;

// Returns void because ASSERT_NE needs that. A failed open ends only this helper, and the calling
// test goes on.
void touch(const std::string& path, size_t bytes = 10) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::string data(bytes, 'x');
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// Local time, as in the recordings' names. The fields of tm count years from 1900 and months from
// 0, so March 2007 is stored as 107 and 2.
std::time_t localTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// mktime alone would accept 30 February 2007 and turn it into 2 March, so a date that doesn't
// exist has to be refused explicitly. The other bad rows have a letter among the digits, another
// extension, a four-digit number and one digit too many.
TEST(Retention, OpenTimeComesFromTheName) {
    struct Case {
        const char* name;
        bool valid;
    } cases[] = {
        {"00042-20070315143005.wmv", true},  {"00042-20070230143005.wmv", false},  // 30 Feb
        {"00042-2007031514300x.wmv", false}, {"00042-20070315143005.avi", false},
        {"0042-20070315143005.wmv", false},  {"00042-200703151430055.wmv", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::time_t t = RecordingOpenTime(c.name);
        if (c.valid) {
            EXPECT_EQ(t, localTime(2007, 3, 15, 14, 30, 5));
        } else {
            EXPECT_EQ(t, -1);
        }
    }
}

TEST(Retention, DeletesOnlyOldRecordingsThatAreRegularFilesInTheFolder) {
    std::string dir = makeTempFolder("keep");
    std::string outside = makeTempFolder("outside");
    // A fixed time makes the ages exact: eight days back is 10 December 12:00:00, and files 00002
    // and 00003 lie one second on either side of it.
    const std::time_t now = localTime(2026, 12, 18, 12, 0, 0);
    touch(dir + "00001-20261201120000.wmv");  // 17 days: goes
    touch(dir + "00002-20261210115959.wmv");  // just over 8 days: goes
    touch(dir + "00003-20261210120001.wmv");  // just under 8 days: stays
    touch(dir + "00004-20261217120000.wmv");  // yesterday: stays
    touch(dir + "00000-20261101000000.wmv");  // old, but the file being written
    touch(dir + "notes-20261101000000.txt");  // not a recording
    touch(dir + "00005-20261101000000.wmv.bak");
    fs::create_directory(dir + "00006-20261101000000.wmv");  // a folder with a recording's name
    touch(outside + "00007-20261101000000.wmv");
    ASSERT_EQ(symlink((outside + "00007-20261101000000.wmv").c_str(),
                      (dir + "00007-20261101000000.wmv").c_str()),
              0);

    // Has to run before the real pass, while expired files are still there to be spared.
    EXPECT_EQ(DeleteExpiredRecordings(dir, -1, now, "").deleted, 0);  // -1 keeps everything
    // The file being written is 47 days old by its name, so only this last argument, its full
    // path, keeps it from being deleted.
    RetentionResult r = DeleteExpiredRecordings(dir, 8, now, dir + "00000-20261101000000.wmv");
    EXPECT_EQ(r.deleted, 2);
    EXPECT_TRUE(r.failed.empty());
    EXPECT_FALSE(fs::exists(dir + "00001-20261201120000.wmv"));
    EXPECT_FALSE(fs::exists(dir + "00002-20261210115959.wmv"));
    for (const char* stays :
         {"00003-20261210120001.wmv", "00004-20261217120000.wmv", "00000-20261101000000.wmv",
          "notes-20261101000000.txt", "00005-20261101000000.wmv.bak", "00006-20261101000000.wmv"}) {
        EXPECT_TRUE(fs::exists(dir + stays)) << stays;
    }
    // is_symlink looks at the link itself, whereas exists would follow it to the file outside.
    EXPECT_TRUE(fs::is_symlink(dir + "00007-20261101000000.wmv"));
    EXPECT_TRUE(fs::exists(outside + "00007-20261101000000.wmv"))
        << "a link's target is never touched";
    fs::remove_all(dir);
    fs::remove_all(outside);
}

TEST(LowDisk, NeededBytesHaveAFloor) {
    // The rates add up to 393216 bits or 49152 bytes a second, so a minute with its extra tenth
    // takes 3244032 bytes, and the floor is returned instead. The hour below is worked out in 64
    // bits because 530841600 * 11 no longer fits in 32.
    EXPECT_EQ(BytesNeededForNextFile(262144, 131072, 60), kLowDiskFloorBytes);
    // 1 Mbit/s video + 128 kbit/s audio for an hour: 530 MB and a tenth.
    EXPECT_EQ(BytesNeededForNextFile(1048576, 131072, 3600),
              uint64_t(1179648) / 8 * 3600 * 11 / 10);
}

// The room asked for the next file counts the sound at its format's rate (the catalogue's), not
// at one rate for all; a format the catalogue does not list counts at its highest.
TEST(LowDisk, TheNextFileCountsTheSoundAtItsFormatsRate) {
    Rig rig(SmallRig(10, 2));
    COARecorder& r = *rig.recorder;
    r.m_videoBitrate = 1048576;  // an hour of it is above the floor
    r.m_minutesPerFile = 60;
    r.m_secondsPerFile = 0;
    struct Case {
        const char* format;
        uint32_t kbps;
    } cases[] = {{"VBR Quality 50, 44 kHz, stereo VBR", 64},
                 {"VBR Quality 75, 44 kHz, stereo VBR", 96},
                 {"VBR Quality 90, 44 kHz, stereo VBR", 128},
                 {"48 kbps, 44 kHz, stereo CBR", 48},
                 {"no such format", 128}};
    for (const Case& c : cases) {
        r.m_audioFormatName = c.format;
        ASSERT_GT(BytesNeededForNextFile(1048576, c.kbps * 1024, 3600), kLowDiskFloorBytes);
        EXPECT_EQ(r.DiskNeededForNextFile(), BytesNeededForNextFile(1048576, c.kbps * 1024, 3600))
            << c.format;
    }
}

TEST(LowDisk, ANearlyFullFolderStopsCleanlyBeforeAWriteFails) {
    Rig rig(SmallRig(10, 2));
    // Atomic because the test changes it while the recording runs, and the recorder reads it at a
    // file switch without the test calling in. It starts 8 MiB above the floor.
    std::atomic<uint64_t> freeBytes{kLowDiskFloorBytes + (8u << 20)};
    RecorderSeam::freeBytesSource(*rig.recorder) = [&](const std::string&) {
        return freeBytes.load();
    };
    ASSERT_EQ(rig.start(), 0);
    rig.recorder->CheckDiskSpace();
    EXPECT_FALSE(rig.host.waitForStopRequest(0));
    // A first switch with enough space goes through, so the request that follows is due to the
    // drop alone.
    ASSERT_TRUE(rig.host.waitFor(EVT_NEW_FILE));
    // One byte short is enough, since the need for a file is never put below the floor.
    freeBytes = kLowDiskFloorBytes - 1;          // the disk fills up
    ASSERT_TRUE(rig.host.waitForStopRequest());  // the next switch notices
    // The test answers the request itself, in the host's place; the checks below describe the
    // state after this call.
    rig.recorder->OnStopRequest();
    EXPECT_EQ(rig.host.count(EVT_LOW_DISK), 1);
    EXPECT_EQ(rig.host.count(EVT_RECORDING_ABORTED), 0);
    EXPECT_FALSE(rig.recorder->isRecording());
    for (auto& f : rig.recorder->closedFiles())
        EXPECT_TRUE(f.finalised) << f.path;
}

TEST(LowDisk, RetentionRunsFirstSoAFolderWithOldFilesKeepsRecording) {
    Rig rig(SmallRig(10, 2));
    // Old recordings of 1 MiB each; the disk is full but for them.
    const uint64_t oldSize = 1u << 20;
    for (int i = 0; i < 5; ++i) {
        touch(rig.folder + "0000" + std::to_string(i) + "-20000101000000.wmv", oldSize);
    }
    rig.recorder->m_keepDays = 30;
    RecorderSeam::freeBytesSource(*rig.recorder) = [&](const std::string& dir) {
        uint64_t old = 0;
        // Counted afresh on each call, so every deletion shows up as free space at once.
        for (auto& e : fs::directory_iterator(dir)) {
            // Matches only the files dated 2000, so the recordings made during the test don't
            // lower the free space.
            if (e.path().filename().string().find("-2000") != std::string::npos)
                old += oldSize;
        }
        // With all five old files this is 1 MiB below the floor, and with none of them 4 MiB above
        // it.
        return kLowDiskFloorBytes + 4 * oldSize - old;  // enough once the old ones are gone
    };
    ASSERT_EQ(rig.start(), 0);
    // False means that no stop is needed: the space is judged after the expired files have gone.
    EXPECT_FALSE(rig.recorder->CheckDiskSpace());
    EXPECT_EQ(rig.recorder->filesDeleted(), 5);
    ASSERT_TRUE(rig.host.waitFor(EVT_NEW_FILE, 2));
    EXPECT_FALSE(rig.host.waitForStopRequest(0));
    EXPECT_TRUE(rig.recorder->isRecording());
    rig.recorder->StopRecording();
}

}  // namespace
}  // namespace lx::test
