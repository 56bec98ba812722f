// The headless recorder behind its clock: stopped (SIGSTOP) for 5 s in the middle of a file,
// then let go on, it picks up without tiny files or a burst of status lines, counts what the
// stall cost, and keeps every file's sound its frames' worth and on its flashes; on a clock
// faster than the test signal can keep up with, it counts the frames never delivered.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/child.h"
#include "tests/app/record_process.h"
#include "tests/recorder/rig.h"
#include "tests/recorder/sound_check.h"

namespace lx::test {
namespace {

using Steady = std::chrono::steady_clock;

struct Line {
    std::string text;
    Steady::time_point at;  // when it was read
};

// Reads the child's output to the line that starts with `prefix`, noting when each came.
bool readUntil(RecordRun& run, std::vector<Line>* lines, const std::string& prefix,
               int timeoutSec) {
    return run.readUntil(
        [&](const std::string& line) {
            lines->push_back({line, Steady::now()});
            return line.rfind(prefix, 0) == 0;
        },
        timeoutSec);
}

// What a run printed, line by line, and when the stopped process was let go on.
struct Output {
    std::vector<Line> lines;
    Steady::time_point resumed;
};

// One status line a second of clock from the stall on, not one per missed second; no file
// under half a period but the last; what the stall cost counted, every dropped frame's place
// holding the last one; every file's sound its frames' worth and on its flashes.
void checkPickedUp(const Output& run) {
    int burst = 0;
    for (const Line& l : run.lines) {
        if (l.text.rfind("REC ", 0) == 0 && l.at >= run.resumed &&
            l.at < run.resumed + std::chrono::milliseconds(500))
            burst++;
    }
    EXPECT_LE(burst, 1);

    struct File {
        std::string path;
        unsigned frames = 0;
        unsigned long long samples = 0;
    };
    std::vector<File> files;
    unsigned long long repeated = 0, trimmed = 0;
    int dropped = -1;
    for (const Line& l : run.lines) {
        char path[4096];
        File f;
        if (std::sscanf(l.text.c_str(), " %4095s frames %u audio samples %llu", path, &f.frames,
                        &f.samples) == 3) {
            f.path = path;
            files.push_back(f);
        }
        const char* r = std::strstr(l.text.c_str(), "repeated in place of lost ones ");
        if (r)
            std::sscanf(r, "repeated in place of lost ones %llu", &repeated);
        const char* d = std::strstr(l.text.c_str(), "dropped ");
        if (l.text.rfind("frames:", 0) == 0 && d)
            std::sscanf(std::strstr(l.text.c_str(), "; dropped "), "; dropped %d", &dropped);
        const char* t = std::strstr(l.text.c_str(), "trimmed ");
        if (l.text.rfind("audio:", 0) == 0 && t)
            std::sscanf(t, "trimmed %llu", &trimmed);
    }
    ASSERT_GE(files.size(), 4u);
    EXPECT_EQ(trimmed, 0u);
    EXPECT_GE(dropped, 0);
    EXPECT_LE(uint64_t(dropped) - repeated, 2u);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].path);
        EXPECT_EQ(files[i].samples, files[i].frames * 1764ull);
        if (i + 1 < files.size()) {
            EXPECT_GE(files[i].frames, 50u) << "no file under half a period but the last";
        }
        SoundCheck s = checkSound(files[i].path, false);
        ASSERT_TRUE(s.opened);
        EXPECT_LE(s.worstFlashToBeepSec, 0.005) << s.worstWhere;
    }
}

// The frames the generator made due but never delivered are counted, with those delivered
// making up every frame of the recording's length, and are in the dropped-frames figure.
void checkNeverDeliveredCounted(const Output& run) {
    unsigned long long delivered = 0, never = 0;
    const std::string& frames = run.lines.back().text;
    ASSERT_EQ(std::sscanf(frames.c_str(), "frames: delivered %llu", &delivered), 1) << frames;
    const char* n = std::strstr(frames.c_str(), "never delivered ");
    ASSERT_NE(n, nullptr) << frames;
    std::sscanf(n, "never delivered %llu", &never);
    EXPECT_GT(never, 0u) << frames;
    // At least the 120 s at 25 frames a second; more by however late the stop came (a
    // millisecond of real time is a second of clock), which a busy machine makes tens of ms.
    EXPECT_GE(delivered + never, 3000u - 2) << frames;
    unsigned long long dropped = 0;
    const char* d = std::strstr(frames.c_str(), "; dropped ");
    ASSERT_NE(d, nullptr) << frames;
    std::sscanf(d, "; dropped %llu", &dropped);
    EXPECT_GE(dropped, never) << frames;
}

struct StallCase {
    const char* name;
    std::vector<std::string> args;  // after --driver and --folder
    const char* stopAt;             // the status line after which it is stopped for 5 s, or null
    const char* until;              // the line (its start) the run is read to
    void (*check)(const Output&);
};

void PrintTo(const StallCase& c, std::ostream* out) {
    *out << c.name;
}

const StallCase kStallCases[] = {
    // 4-second files (100 frames) for 24 s of real time; the stall is 5 s in the second file.
    {"AStoppedProcessPicksUpWithoutTinyFilesOrBursts",
     {"--file-length", "4s", "--for", "24s", "--signal", "audio-ppm=+300"},
     "REC 00:00:05",
     "audio:",
     checkPickedUp},
    // A clock a thousand times faster than real time is more than the generator can keep up
    // with.
    {"FramesNeverDeliveredAreCounted",
     {"--file-length", "1", "--for", "120s", "--clock-speed", "1000"},
     nullptr,
     "frames:",
     checkNeverDeliveredCounted},
};

class RecorderStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(RecorderStall, Recording) {
    const StallCase& c = GetParam();
    const TempFolder temp("stall");
    const std::string& folder = temp.path;
    RecordRunOptions options;
    options.args = {"--driver", "Test Signal", "--folder", folder};
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    RecordRun rec(options);
    ASSERT_TRUE(rec.started());
    Output run;
    if (c.stopAt) {
        ASSERT_TRUE(readUntil(rec, &run.lines, c.stopAt, 60));
        rec.signal(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(5));  // the stall itself
        run.resumed = Steady::now();
        rec.signal(SIGCONT);
    }
    ASSERT_TRUE(readUntil(rec, &run.lines, c.until, 120));
    c.check(run);
}

INSTANTIATE_TEST_SUITE_P(Stalls, RecorderStall, ::testing::ValuesIn(kStallCases),
                         [](const ::testing::TestParamInfo<StallCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace lx::test
