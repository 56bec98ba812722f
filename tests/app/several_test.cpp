// Several headless recorders on one machine: each records a clean chain of its own, and a
// second recorder into the same folder is refused with its message.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>

#include "tests/app/child.h"
#include "tests/wmoutput/media_readback.h"

namespace lx::test {
namespace {

// The parameter is the number of recorders that run side by side, each in a folder of its own. All
// are started before the first is waited for, so their recordings overlap; then each one's summary
// is compared with the files read back from its folder. A separate test covers the opposite case,
// one folder shared by two recorders, where the order of start, refusal, stop and restart is what
// counts.
class SeveralRecorders : public ::testing::TestWithParam<int> {};

TEST_P(SeveralRecorders, EachRecordsACleanChainOfItsOwn) {
    const int count = GetParam();
    std::vector<std::unique_ptr<TempFolder>> folders;
    std::vector<std::unique_ptr<RecorderProcess>> recs;
    // Starting and waiting are separate loops; waiting in this one would run the recorders one
    // after another.
    for (int i = 0; i < count; ++i) {
        folders.push_back(std::make_unique<TempFolder>("several" + std::to_string(i)));
        recs.push_back(std::make_unique<RecorderProcess>(
            std::vector<std::string>{"--driver", "Test Signal", "--folder", folders.back()->path,
                                     "--file-length", "4s", "--for", "10s", "--bitrate", "256"}));
        ASSERT_TRUE(recs.back()->started());
    }
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE("recorder " + std::to_string(i));
        RecorderProcess& rec = *recs[i];
        const int status = rec.wait(120);
        const std::string& out = rec.output();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << rec.errors();
        // 10 s cut into files of 4 s gives 4 + 4 + 2, so three files.
        EXPECT_NE(out.find("summary: ended normally; 3 files"), std::string::npos) << out;
        EXPECT_NE(out.find("lost at a full queue 0, bad size 0"), std::string::npos) << out;
        EXPECT_NE(out.find("; dropped 0\n"), std::string::npos) << out;
        std::vector<std::string> files = wmvFilesIn(folders[i]->path);
        ASSERT_EQ(files.size(), 3u);
        int total = 0;
        for (size_t n = 0; n < files.size(); ++n) {
            SCOPED_TRACE(files[n]);
            FileReport r = readBack(files[n]);
            ASSERT_TRUE(r.opened);
            // Holds only when the file read back lists as many key frames as video frames.
            EXPECT_EQ(r.videoFrames, int(r.videoKeyFrames.size()));
            total += r.videoFrames;
        }
        // The semicolon ends the number, so a total of 25 does not match "written 250;".
        EXPECT_NE(out.find("written " + std::to_string(total) + ";"), std::string::npos)
            << "every frame written is in the files: " << total << "\n"
            << out;
    }
}

// The instances are registered under the suite name TwoAndFour/SeveralRecorders, so the plain TEST
// below can use SeveralRecorders without a clash.
INSTANTIATE_TEST_SUITE_P(TwoAndFour, SeveralRecorders, ::testing::Values(2, 4));

TEST(SeveralRecorders, ASecondRecorderIntoTheSameFolderIsRefused) {
    TempFolder folder("samefolder");
    RecorderProcess first({"--driver", "Test Signal", "--folder", folder.path, "--for", "60s"});
    // A status line shows that the first recorder is recording. Starting the second one earlier
    // would leave open which of them gets the folder.
    ASSERT_TRUE(first.readUntil([](const std::string& l) { return l.rfind("REC ", 0) == 0; }, 60))
        << first.output() << first.errors();

    RecorderProcess second({"--driver", "Test Signal", "--folder", folder.path, "--for", "5s"});
    const int status = second.wait(60);
    // Exit code 3 sets the refusal apart from a normal end, which is 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << second.output();
    // The recorder's folder lock answers, naming the folder.
    EXPECT_NE(second.errors().find("is in use by another recorder"), std::string::npos)
        << second.errors();
    // Both recorders have the same folder, so the second one's own output is what tells that it
    // never began.
    EXPECT_EQ(second.output().find("REC "), std::string::npos) << "it recorded nothing";

    first.signal(SIGTERM);
    // The first must have exited before the third starts, or the third could be refused as well.
    const int firstStatus = first.wait(60);
    EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << first.output();
    // Once the first has ended the folder is free again.
    RecorderProcess third({"--driver", "Test Signal", "--folder", folder.path, "--for", "1s"});
    const int thirdStatus = third.wait(60);
    EXPECT_TRUE(WIFEXITED(thirdStatus) && WEXITSTATUS(thirdStatus) == 0)
        << third.output() << third.errors();
}

}  // namespace
}  // namespace lx::test
