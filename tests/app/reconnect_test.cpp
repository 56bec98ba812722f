// A device that goes and comes back while the headless recorder runs with --reconnect: the
// file open at the loss is closed whole, the recording goes on into the next number after the
// gap, the gap is reported, and it is all one process.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/app/child.h"
#include "tests/wmoutput/media_readback.h"

namespace lx::test {
namespace {

constexpr int kSamplesPerFrame = 1764;  // 44.1 kHz at 25 frames per second

struct SummaryFile {
    std::string path;
    int frames = 0;
    long long samples = 0;
};

std::vector<SummaryFile> summaryFiles(const std::string& output) {
    std::vector<SummaryFile> files;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        char path[1024];
        SummaryFile f;
        if (std::sscanf(line.c_str(), "  %1023s  frames %d  audio samples %lld", path, &f.frames,
                        &f.samples) == 3) {
            f.path = path;
            files.push_back(f);
        }
    }
    return files;
}

// The headless recorder on the test signal with --reconnect at twice real time into folder:
// files of fileLength for `length` (clock time), the signal's faults as given. It ends with
// status 0; its standard output and error in *out and *errors.
void RecordReconnecting(const std::string& folder, const char* fileLength, const char* length,
                        const char* faults, std::string* out, std::string* errors) {
    RecorderProcess rec({"--driver", "Test Signal", "--folder", folder, "--file-length",
                         fileLength, "--for", length, "--clock-speed", "2", "--reconnect",
                         "--signal", faults});
    ASSERT_TRUE(rec.started());
    const int status = rec.wait(120);
    *out = rec.output();
    *errors = rec.errors();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << *out << *errors;
}

TEST(Reconnect, ADeviceThatVanishesAndReturnsGivesOneUnbrokenChainWithTheGapReported) {
    TempFolder folder("reconnect");
    // Clock time: files of 15 s; the device goes at 20 s, in the second file, and is back at
    // 27 s; the recording ends at 45 s.
    std::string out, errors;
    ASSERT_NO_FATAL_FAILURE(RecordReconnecting(folder.path, "15s", "45s",
                                               "vanish-after=20s,return-after=7s", &out, &errors));
    EXPECT_NE(out.find("summary: ended normally"), std::string::npos) << out;

    // The gap: reported by the status line while it lasts, by the summary and by the log.
    EXPECT_NE(out.find("NO SIGNAL, reconnecting"), std::string::npos) << out;
    const size_t gapAt = out.find("\ngaps: 1, longest ");
    ASSERT_NE(gapAt, std::string::npos) << out;
    double gapSec = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + gapAt, "\ngaps: 1, longest %lf s", &gapSec), 1);
    EXPECT_GE(gapSec, 6.9);  // the device was gone for 7 s
    EXPECT_LE(gapSec, 9.0);  // and tried again every second
    EXPECT_NE(errors.find("recording again after a gap of"), std::string::npos) << errors;

    // Numbering continues across the gap; every file is whole.
    std::vector<SummaryFile> files = summaryFiles(out);
    std::vector<std::string> inFolder = wmvFilesIn(folder.path);
    ASSERT_EQ(files.size(), inFolder.size()) << out;
    ASSERT_GE(files.size(), 4u) << out;
    bool sawShortFileAtLoss = false;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].path);
        EXPECT_EQ(files[i].path, inFolder[i]);
        char number[24];
        std::snprintf(number, sizeof number, "%05zu-", i);
        EXPECT_EQ(std::filesystem::path(files[i].path).filename().string().rfind(number, 0), 0u);
        EXPECT_EQ(files[i].samples, (long long)files[i].frames * kSamplesPerFrame)
            << "sound and picture of the same length";
        FileReport r = readBack(files[i].path);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.videoFrames, files[i].frames);
        EXPECT_EQ(r.videoFrames, int(r.videoKeyFrames.size())) << "a packet that does not decode";
        EXPECT_GE(r.audioSamples, files[i].samples);
        EXPECT_TRUE(r.seekable);
        // The file open when the device went ends at the loss, before its full length.
        if (i == 1)
            sawShortFileAtLoss = files[i].frames > 100 && files[i].frames < 150;
    }
    EXPECT_TRUE(sawShortFileAtLoss) << out;
}

// A device that goes and never comes back: the summary, the manifest and the log count the
// time from its going to the end as missing, rather than "ended normally" and nothing more.
TEST(Reconnect, ADeviceThatNeverReturnsIsCountedMissingToTheEnd) {
    TempFolder folder("reconnect-never");
    // Clock time: the device goes at 6 s and stays away; the recording ends at 20 s.
    std::string out, errors;
    ASSERT_NO_FATAL_FAILURE(
        RecordReconnecting(folder.path, "4s", "20s", "vanish-after=6s", &out, &errors));
    double last = 0, open = 0, total = 0;
    const size_t summaryAt = out.find("summary: ended normally, the device gone for the last ");
    ASSERT_NE(summaryAt, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + summaryAt,
                          "summary: ended normally, the device gone for the last %lf s; 2 files",
                          &last),
              1)
        << out;
    const size_t gapAt = out.find("\ngap 1: ");
    ASSERT_NE(gapAt, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + gapAt,
                          "\ngap 1: %lf s until the end, the device did not return\ngaps: 1, "
                          "longest %*f s, total %lf s missing",
                          &open, &total),
              2)
        << out;
    EXPECT_GE(open, 13.5) << out;  // gone from 6 s to 20 s of clock time
    EXPECT_LE(open, 14.5) << out;
    EXPECT_EQ(open, total);
    EXPECT_EQ(open, last);
    EXPECT_NE(errors.find("the device did not return: "), std::string::npos) << errors;

    // The manifest says it too: one gap line, the device not back, its length in milliseconds.
    std::ifstream manifest(folder.path + "manifest.txt");
    std::string line, gapLine;
    int gapLines = 0;
    while (std::getline(manifest, line)) {
        if (line.find(" ev=gap ") != std::string::npos)
            ++gapLines, gapLine = line;
    }
    ASSERT_EQ(gapLines, 1) << folder.path;
    EXPECT_NE(gapLine.find(" returned=no "), std::string::npos) << gapLine;
    long long ms = 0;
    const size_t msAt = gapLine.find(" gap_ms=");
    ASSERT_NE(msAt, std::string::npos) << gapLine;
    ASSERT_EQ(std::sscanf(gapLine.c_str() + msAt, " gap_ms=%lld", &ms), 1);
    EXPECT_NEAR(double(ms) / 1000, open, 0.1) << gapLine;

    for (const SummaryFile& f : summaryFiles(out)) {
        FileReport r = readBack(f.path);
        ASSERT_TRUE(r.opened) << f.path;
        EXPECT_EQ(r.videoFrames, f.frames) << f.path;
    }
}

}  // namespace
}  // namespace lx::test
