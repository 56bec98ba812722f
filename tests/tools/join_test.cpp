// lumarectix-join on chains the headless recorder really recorded from the test signal (PAL and
// NTSC, the default Windows Media Video 9 and Windows Media Video 8), read back with FFmpeg: the
// joined sound is the recordings' sound run on without a break (the tone's phase, as the drift
// tests check it), every beep on its flash at every join, the pictures exactly one frame time
// apart from the first to the last; and what the tool says when it cannot join.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "capture/testsignal/testsignal.h"
#include "tests/app/child.h"
#include "tests/recorder/sound_check.h"
#include "tests/wmoutput/media_readback.h"

namespace lx::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRunSec = 600;
constexpr double kSyncSec = 0.005;     // a beep this close to its flash is in step
constexpr double kPhaseStepMs = 0.5;   // a cut or an insert of a frame of sound shows as 0.9 ms

std::string tempFolder(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/lx-" + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    return std::string(made ? made : "/tmp") + "/";
}

struct Ran {
    int exitCode = -1;
    std::string output;
};
Ran run(const std::vector<std::string>& args) {
    ChildProcess c(args);
    Ran r;
    r.exitCode = ExitCode(c.wait(kRunSec));
    r.output = c.output() + c.errors();
    return r;
}

std::vector<std::string> wmvFiles(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".wmv")
            out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// One chain recorded per standard and codec, shared by the cases that join it.
const std::vector<std::string>& chain(bool ntsc, bool wmv8, std::string* log, int files = 10,
                                      int fileSeconds = 2) {
    static std::map<std::string, std::vector<std::string>> made;
    const std::string key = std::string(ntsc ? "ntsc" : "pal") + (wmv8 ? "-wmv8" : "-wmv9") +
                            std::to_string(files) + "x" + std::to_string(fileSeconds);
    auto found = made.find(key);
    if (found != made.end())
        return found->second;
    const std::string folder = tempFolder("join-" + key);
    std::vector<std::string> args = {LX_RECORD,
                                      "--driver",
                                      "Test Signal",
                                      "--folder",
                                      folder,
                                      "--file-length",
                                      std::to_string(fileSeconds) + "s",
                                      "--for",
                                      std::to_string(fileSeconds * files) + "s",
                                      "--clock-speed",
                                      "4"};
    if (ntsc) {
        args.push_back("--signal");
        args.push_back("std=1");
    }
    if (wmv8) {
        args.push_back("--video-codec");
        args.push_back("Windows Media Video 8");
    }
    const Ran r = run(args);
    *log = r.output;
    return made[key] = wmvFiles(folder);
}

struct JoinCase {
    const char* name;
    bool ntsc, wmv8;
    int files;
};

void PrintTo(const JoinCase& c, std::ostream* os) {
    *os << c.name;
}

class JoinChain : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinChain, SoundUnbrokenBeepsOnFlashesPicturesOneFrameApart) {
    const JoinCase& c = GetParam();
    std::string log;
    const std::vector<std::string>& files = chain(c.ntsc, c.wmv8, &log);
    ASSERT_GE(files.size(), size_t(c.files)) << log;
    const std::string joined = tempFolder("joined") + "joined.wmv";
    std::vector<std::string> args = {LX_JOIN, joined};
    int64_t frames = 0;
    int flashes = 0;
    for (int i = 0; i < c.files; ++i) {
        args.push_back(files[size_t(i)]);
        const SoundCheck s = checkSound(files[size_t(i)], true, 0);
        frames += s.videoFrames;
        flashes += int(s.flashTimesSec.size());
    }
    const Ran r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const SoundCheck s = checkSound(joined);
    ASSERT_TRUE(s.opened);
    EXPECT_EQ(s.videoFrames, frames);
    EXPECT_EQ(int(s.flashTimesSec.size()), flashes);
    // Every beep with its flash, at every join: each flash has its beep and each beep its flash.
    EXPECT_LE(s.worstFlashToBeepSec, kSyncSec) << s.worstWhere;
    EXPECT_LE(s.worstBeepToFlashSec, kSyncSec) << s.worstWhere;
    EXPECT_EQ(s.beeps, s.flashes);
    // The tone runs on across every join: no step in its phase, no silence.
    EXPECT_LE(s.worstPhaseStepMs, kPhaseStepMs) << "at " << s.worstPhaseStepAtSec << " s";
    EXPECT_EQ(s.longestQuietMs, 0);
    // The n-th picture at n frame times (to the file's millisecond), however many joins.
    const FileReport f = readBack(joined);
    const double frame100ns = c.ntsc ? 1e7 * 1001 / 30000 : 400'000;
    double worstOff = 0;
    for (size_t k = 0; k < f.videoPts100ns.size(); ++k)
        worstOff = std::max(worstOff, std::fabs(double(f.videoPts100ns[k]) - k * frame100ns));
    EXPECT_LE(worstOff, 5001) << "a picture off its place by " << worstOff / 1e4 << " ms";
    RecordProperty("phase_step_ms", std::to_string(s.worstPhaseStepMs));
    RecordProperty("worst_sync_ms",
                   std::to_string(std::max(s.worstFlashToBeepSec, s.worstBeepToFlashSec) * 1e3));
    std::printf("%s: %d pictures, %d flashes, worst beep %.3f ms, phase step %.3f ms, quiet %.0f "
                "ms, picture off %.3f ms\n",
                c.name, s.videoFrames, s.flashes,
                std::max(s.worstFlashToBeepSec, s.worstBeepToFlashSec) * 1e3, s.worstPhaseStepMs,
                s.longestQuietMs, worstOff / 1e4);
    fs::remove_all(fs::path(joined).parent_path());
}

const JoinCase kCases[] = {
    {"Pal3Wmv9", false, false, 3},  {"Pal10Wmv9", false, false, 10},
    {"Ntsc3Wmv9", true, false, 3},  {"Ntsc10Wmv9", true, false, 10},
    {"Pal3Wmv8", false, true, 3},   {"Pal10Wmv8", false, true, 10},
    {"Ntsc3Wmv8", true, true, 3},   {"Ntsc10Wmv8", true, true, 10},
};

INSTANTIATE_TEST_SUITE_P(Chains, JoinChain, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<JoinCase>& i) { return i.param.name; });

// A hundred files joined (run under the `long` label): the n-th picture still at n frame times,
// the tone unbroken, every beep on its flash.
TEST(JoinLong, DISABLED_AHundredFilesJoinWithoutDrift) {
    std::string log;
    const std::vector<std::string>& files = chain(true, false, &log, 100);
    ASSERT_GE(files.size(), 100u) << log;
    const std::string joined = tempFolder("joined-100") + "joined.wmv";
    std::vector<std::string> args = {LX_JOIN, joined};
    args.insert(args.end(), files.begin(), files.begin() + 100);
    const Ran r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const SoundCheck s = checkSound(joined);
    EXPECT_LE(std::max(s.worstFlashToBeepSec, s.worstBeepToFlashSec), kSyncSec) << s.worstWhere;
    EXPECT_EQ(s.beeps, s.flashes);
    EXPECT_LE(s.worstPhaseStepMs, kPhaseStepMs) << "at " << s.worstPhaseStepAtSec << " s";
    EXPECT_EQ(s.longestQuietMs, 0);
    const FileReport f = readBack(joined);
    double worstOff = 0;
    for (size_t k = 0; k < f.videoPts100ns.size(); ++k)
        worstOff = std::max(worstOff,
                            std::fabs(double(f.videoPts100ns[k]) - k * (1e7 * 1001 / 30000)));
    EXPECT_LE(worstOff, 5001);
    std::printf("100 NTSC files: %d pictures, worst beep %.3f ms, phase step %.3f ms\n",
                s.videoFrames, std::max(s.worstFlashToBeepSec, s.worstBeepToFlashSec) * 1e3,
                s.worstPhaseStepMs);
    fs::remove_all(fs::path(joined).parent_path());
}

// The sound samples each file's manifest line lists, by file name.
std::map<std::string, int64_t> manifestSamples(const std::string& folder) {
    std::map<std::string, int64_t> out;
    std::ifstream in(folder + "/manifest.txt");
    std::string line;
    auto field = [&](const std::string& key) {
        const size_t at = line.find(" " + key + "=");
        if (at == std::string::npos)
            return std::string();
        const size_t from = at + key.size() + 2;
        return line.substr(from, line.find(' ', from) - from);
    };
    while (std::getline(in, line))
        if (field("ev") == "file" && !field("samples").empty())
            out[field("name")] = std::stoll(field("samples"));
    return out;
}

// A chain without drift (the test signal's sound clock exact): every file starts exactly where
// its sound belongs, read back from the tone's phase, to within one sample: the sound lock
// rests at 1:1 and no sample is made or lost between the files. Files of 8 s, so that a
// picture rate 20 ppm off the one the sound is planned by would move the sound lock.
class ChainStarts : public ::testing::TestWithParam<bool> {};  // NTSC?

TEST_P(ChainStarts, EveryFileStartsOnItsSampleOfTheTone) {
    std::string log;
    const std::vector<std::string>& files = chain(GetParam(), false, &log, 10, 8);
    ASSERT_GE(files.size(), 10u) << log;
    const auto samples = manifestSamples(fs::path(files[0]).parent_path().string());
    std::vector<std::string> paths(files.begin(), files.begin() + 10);
    std::vector<int64_t> counts;
    for (const std::string& path : paths) {
        const std::string name = fs::path(path).filename().string();
        ASSERT_TRUE(samples.count(name)) << name << " has no manifest line";
        counts.push_back(samples.at(name));
    }
    const std::vector<double> starts = chainStartOffsets(paths, counts);
    double worst = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
        std::printf("%s: starts %+.2f samples from its place\n",
                    fs::path(paths[i]).filename().string().c_str(), starts[i]);
        worst = std::max(worst, std::fabs(starts[i]));
    }
    EXPECT_LE(worst, 1.0);
    RecordProperty("worst_start_samples", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Standards, ChainStarts, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "Ntsc" : "Pal");
                         });

// What cannot be joined is named, with exit status 1, and nothing is left behind.
TEST(JoinRefusals, AFolderAMissingInputOrABadFileIsNamedAndNothingIsLeft) {
    const std::string dir = tempFolder("join-refused");
    std::ofstream(dir + "not-a-recording.wmv") << "no ASF here";
    struct Refusal {
        std::string input, said;
    } refusals[] = {{dir, dir},
                    {dir + "missing.wmv", dir + "missing.wmv"},
                    {dir + "not-a-recording.wmv", dir + "not-a-recording.wmv"}};
    for (const Refusal& x : refusals) {
        SCOPED_TRACE(x.input);
        const Ran r = run({LX_JOIN, dir + "out.wmv", x.input});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.output.find(x.said), std::string::npos) << r.output;
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find("out.wmv"), std::string::npos)
                << e.path() << " was left behind";
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace lx::test
