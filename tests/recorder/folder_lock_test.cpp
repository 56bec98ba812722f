// The folder's lock: what taking it gives for each kind of folder, and two recorders of one
// process on one folder (the second refused until the first has gone).
#include "recorder/folder_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/recorder/rig.h"
#include "wmoutput/repair.h"

namespace lx::test {
namespace {

namespace fs = std::filesystem;

// Each row gets a fresh temporary folder, which its function turns into the folder under test.
// Status, pointer and message are checked together, so a refusal that still hands out a lock fails
// here too.
TEST(FolderLock, TakingItGivesWhatTheFolderAllows) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string& dir)> folder;  // made inside dir
        FolderLockStatus status;
        // Looked for anywhere in the message, so the wording around it is free to differ.
        const char* says;
    } cases[] = {
        {"a folder", [](const std::string& d) { return d; }, FolderLockStatus::Locked, ""},
        {"a missing folder", [](const std::string& d) { return d + "missing/"; },
         FolderLockStatus::Failed, "Can't use the recording folder"},
        {"a file",
         [](const std::string& d) {
             // The temporary stream closes at the end of this statement, so the file is on disk
             // before its path, with a folder's trailing slash, is returned.
             std::ofstream(d + "file") << "x";
             return d + "file/";
         },
         FolderLockStatus::Failed, "Can't use the recording folder"},
        {"a lock file that is a link",
         [](const std::string& d) {
             // The link's target exists, so the failure can't be put down to a dangling link.
             fs::create_symlink("/etc/passwd", d + kLockFileName);
             return d;
         },
         FolderLockStatus::Failed, "Can't open the folder's lock file"},
    };
    for (const Case& c : cases) {
        const std::string dir = makeTempFolder("lock");
        std::unique_ptr<FolderLock> lock;
        std::string message;
        EXPECT_EQ(FolderLock::Acquire(c.folder(dir), &lock, &message), c.status) << c.what;
        EXPECT_EQ(lock != nullptr, c.status == FolderLockStatus::Locked) << c.what;
        EXPECT_NE(message.find(c.says), std::string::npos) << c.what << ": " << message;
        // The lock is still held here in the first case; it goes at the end of the loop body,
        // after its folder.
        fs::remove_all(dir);
    }
}

TEST(FolderLock, TheHolderIsNamedAndTheLockEndsWithIt) {
    const std::string dir = makeTempFolder("lock");
    // Set before the lock is taken, so that the mode expected of the lock file has a known source:
    // 0775 without the execute bits is 0664.
    ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
    std::unique_ptr<FolderLock> first, second;
    std::string message;
    ASSERT_EQ(FolderLock::Acquire(dir, &first, &message), FolderLockStatus::Locked) << message;
    struct stat info {};
    ASSERT_EQ(stat((dir + kLockFileName).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0664u) << "whoever may write the folder may name itself";
    const std::string holder = ReadLockHolder(dir);
    EXPECT_NE(holder.find("process " + std::to_string(getpid()) + " on host "), std::string::npos)
        << holder;

    // Both locks belong to this process, so the lock has to exclude within a process as well.
    // POSIX record locks taken with fcntl would not: they never conflict inside one process.
    EXPECT_EQ(FolderLock::Acquire(dir, &second, &message), FolderLockStatus::Taken);
    EXPECT_EQ(message, "The folder " + dir + " is in use by another recorder: " + holder);
    first.reset();
    EXPECT_EQ(FolderLock::Acquire(dir, &second, &message), FolderLockStatus::Locked);
    fs::remove_all(dir);
}

// Two recorders on one folder: the second neither scans, repairs, deletes old recordings nor
// records until the first has gone; then its start takes the lock and numbers after the
// first's files.
TEST(FolderLock, ASecondRecorderWaitsForTheFirstToGo) {
    auto first = std::make_unique<Rig>(SmallRig(2, 10));
    // The date in the name makes this file expired under any limit counted in days, which the
    // retention check below relies on.
    const std::string old = first->folder + "00000-20000101000000.wmv";
    std::ofstream(old) << "an old recording";
    ASSERT_EQ(first->start(), 0);
    first->runFor(1);
    Rig second(SmallRig(2, 10));
    // The refused folder stays the second recorder's folder: both of its starts below go for it
    // without setting it again.
    EXPECT_EQ(second.recorder->SetRecordingFolder(first->folder), -2);
    EXPECT_EQ(second.recorder->folderLockStatus(), FolderLockStatus::Taken);
    EXPECT_TRUE(second.recorder->RepairUnfinishedRecordings().empty());
    // With a limit of one day the file from 2000 is overdue, so a count of 0 shows that retention
    // was held back and not that nothing was due.
    second.recorder->m_keepDays = 1;
    EXPECT_EQ(second.recorder->RunRetention(), 0);
    EXPECT_TRUE(fs::exists(old)) << "the retention of a recorder that does not hold the folder";
    EXPECT_EQ(second.start(), kStartFolderUnavailable);
    EXPECT_NE(second.recorder->failureReason().find("is in use by another recorder"),
              std::string::npos)
        << second.recorder->failureReason();

    first->recorder->StopRecording();
    // A copy, because the recorder is destroyed below while the number of its file is still needed
    // at the end.
    const std::vector<ClosedFile> files = first->recorder->closedFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(NeedsRepair(files[0].path));
    first->recorder.reset();  // the recorder and its lock go; the folder stays

    ASSERT_EQ(second.start(), 0);
    second.runFor(1);
    second.recorder->StopRecording();
    const std::vector<ClosedFile> next = second.recorder->closedFiles();
    ASSERT_EQ(next.size(), 1u);
    // The second recorder was refused when it first set the folder, so it can only know this
    // number by looking at the folder after taking the lock.
    EXPECT_EQ(next[0].number, files[0].number + 1);
}

}  // namespace
}  // namespace lx::test
