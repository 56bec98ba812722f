// Recording onto a real, small file system (a 6 MiB tmpfs mounted by the test): a write that
// finds the disk full ends the recording through the worker's failure path, every closed file
// stays readable, and the last one, cut short by the full disk, is repaired once there is room;
// with its free-space check left to work, the recorder asks to stop before the disk fills.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "recorder/folder_lock.h"
#include "evidence/manifest.h"
#include "tests/recorder/recorder_seam.h"
#include "tests/recorder/rig.h"
#include "tests/wmoutput/media_readback.h"
#include "wmoutput/repair.h"

namespace lx::test {
namespace {

namespace fs = std::filesystem;

constexpr double kFrameSec = 0.04;

// A tmpfs of the given size on a fresh folder, unmounted and removed at the end.
struct SmallDisk {
    std::string dir;  // ends with '/'
    bool mounted = false;
    std::string error;

    explicit SmallDisk(const char* options) : dir(makeTempFolder("diskfull")) {
        if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0)
            mounted = true;
        else
            error = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted)
            umount2(dir.c_str(), MNT_DETACH);
        ::rmdir(dir.c_str());
    }
    bool resize(const char* options) {
        return mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, options) ==
               0;
    }
};

// The rig's recorder, writing onto the small disk instead of its own folder.
void recordOnto(Rig& rig, const SmallDisk& disk) {
    std::error_code ec;
    fs::remove_all(rig.folder, ec);
    rig.folder = disk.dir;
    ASSERT_EQ(rig.recorder->SetRecordingFolder(disk.dir), 0);
}

RigOptions palFiveSecondFiles() {
    RigOptions o;
    o.clockSpeed = 4;
    o.fileSeconds = 5;
    o.bitrateKbps = 1024;  // PAL 720 x 576, the test signal's own format
    return o;
}

std::vector<char> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> folderEntries(const std::string& folder) {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) {
        // The recorder's lock and its manifest stay in the folder.
        if (e.path().filename() != kLockFileName && e.path().filename() != kManifestName)
            out.insert(e.path().string());
    }
    return out;
}

// A file the recorder closed and finished: every frame it wrote is there, and it seeks.
void expectWhole(const ClosedFile& f) {
    SCOPED_TRACE(f.path);
    EXPECT_TRUE(f.finalised);
    EXPECT_FALSE(NeedsRepair(f.path));
    FileReport r = readBack(f.path);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.videoFrames, int(f.videoFrames));
    EXPECT_NEAR(r.durationSec, f.videoFrames * kFrameSec, 0.25);
    EXPECT_TRUE(r.seekable);
}

TEST(DiskFull, AFullDiskEndsTheRecordingAndTheLastFileIsRepairedLater) {
    SmallDisk disk("size=6m");
    if (!disk.mounted)
        GTEST_SKIP() << "skipped: cannot mount a 6 MiB tmpfs here (needs root): " << disk.error;
    Rig rig(palFiveSecondFiles());
    recordOnto(rig, disk);
    // The free-space check would ask to stop long before the disk fills: keep it out of the
    // way so that the write that finds the disk full is what ends the recording.
    RecorderSeam::freeBytesSource(*rig.recorder) = [](const std::string&) {
        return uint64_t(1) << 50;
    };
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(rig.host.waitFor(EVT_RECORDING_ABORTED, 1, 120)) << "no end at a full disk";
    EXPECT_EQ(rig.host.count(EVT_RECORDING_ABORTED), 1);
    EXPECT_EQ(rig.host.count(EVT_RECORDING_STOPPED), 0);
    // The reason names the file and what the system said (the write or, at a switch, the open).
    const std::string reason = rig.recorder->failureReason();
    EXPECT_NE(reason.find(disk.dir), std::string::npos) << reason;
    EXPECT_NE(reason.find("No space left on device"), std::string::npos) << reason;
    rig.recorder->StopRecording();  // back to idle after the recording ended by itself
    EXPECT_FALSE(rig.recorder->isRecording());

    std::vector<ClosedFile> files = rig.recorder->closedFiles();
    ASSERT_GE(files.size(), 2u) << "6 MiB hold more than one five-second file";
    std::set<std::string> paths;
    for (const ClosedFile& f : files)
        paths.insert(f.path);
    EXPECT_EQ(folderEntries(disk.dir), paths) << "a file that could not be opened is not left";
    for (size_t i = 0; i + 1 < files.size(); ++i)
        expectWhole(files[i]);

    // The last file: the disk filled up while it was written, so it could not be finished;
    // what reached the disk plays.
    const ClosedFile& last = files.back();
    FileReport before = readBack(last.path);
    ASSERT_TRUE(before.opened);
    RecordProperty("files", std::to_string(files.size()));
    RecordProperty("last_file_finalised", last.finalised ? "yes" : "no");
    RecordProperty("last_file_frames_written", std::to_string(last.videoFrames));
    RecordProperty("last_file_frames_readable", std::to_string(before.videoFrames));
    if (last.finalised) {  // the disk filled exactly as a file was closed
        expectWhole(last);
        return;
    }
    EXPECT_TRUE(NeedsRepair(last.path));
    EXPECT_GE(before.videoFrames, int(last.videoFrames) - int(1.2 / kFrameSec));
    EXPECT_LE(before.videoFrames, int(last.videoFrames));

    // No room for the repaired copy yet: the repair fails and leaves the file alone.
    const std::vector<char> cut = bytesOf(last.path);
    RepairResult full = RepairRecording(last.path);
    RecordProperty("repair_on_full_disk", full.repaired ? "repaired" : full.error);
    if (!full.repaired) {
        EXPECT_EQ(bytesOf(last.path), cut);
        EXPECT_EQ(folderEntries(disk.dir), paths) << "the temporary copy is removed";
        // With room again, the folder's repair finishes it.
        ASSERT_TRUE(disk.resize("size=16m")) << std::strerror(errno);
        std::vector<RepairResult> repairs = RepairFolder(disk.dir);
        ASSERT_EQ(repairs.size(), 1u);
        EXPECT_EQ(repairs[0].path, last.path);
        ASSERT_TRUE(repairs[0].repaired) << repairs[0].error;
    }
    EXPECT_FALSE(NeedsRepair(last.path));
    FileReport after = readBack(last.path);
    ASSERT_TRUE(after.opened);
    // The write that failed may have left part of a packet, whose frame the demuxer hands out
    // damaged; the repair copies whole packets only.
    EXPECT_GE(after.videoFrames, before.videoFrames - 2);
    EXPECT_LE(after.videoFrames, before.videoFrames);
    ASSERT_GT(after.videoFrames, 0);
    EXPECT_TRUE(std::equal(after.videoPts100ns.begin(), after.videoPts100ns.end(),
                           before.videoPts100ns.begin()));
    EXPECT_NEAR(after.durationSec, after.videoFrames * kFrameSec, 0.25);
    EXPECT_TRUE(after.seekable);
    RecordProperty("last_file_frames_after_repair", std::to_string(after.videoFrames));
}

TEST(DiskFull, TheFreeSpaceCheckStopsBeforeTheDiskFills) {
    SmallDisk disk("size=6m");
    if (!disk.mounted)
        GTEST_SKIP() << "skipped: cannot mount a 6 MiB tmpfs here (needs root): " << disk.error;
    Rig rig(palFiveSecondFiles());
    recordOnto(rig, disk);
    ASSERT_EQ(rig.start(), 0);
    // The first switch finds far less room than a file needs and asks to stop; the main
    // window's answer to the request stops at once.
    ASSERT_TRUE(rig.host.waitForStopRequest(60));
    rig.recorder->OnStopRequest();
    EXPECT_EQ(rig.host.count(EVT_LOW_DISK), 1);
    EXPECT_EQ(rig.host.count(EVT_RECORDING_ABORTED), 0);
    EXPECT_FALSE(rig.recorder->isRecording());
    std::vector<ClosedFile> files = rig.recorder->closedFiles();
    ASSERT_GE(files.size(), 2u);
    for (const ClosedFile& f : files)
        expectWhole(f);
}

}  // namespace
}  // namespace lx::test
