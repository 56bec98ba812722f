// The headless recorder stopped (SIGSTOP) for 5 s in the middle of a file, then let go on: it
// picks up without tiny files or a burst of status lines, counts what the stall cost, and keeps
// every file's sound its frames' worth and on its flashes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/recorder/rig.h"
#include "tests/recorder/sound_check.h"

namespace lx::test {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

struct Line {
    std::string text;
    Steady::time_point at;  // when it was read
};

// lumarectix-record in a child process; its standard output read line by line.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::vector<Line> lines;
    std::string partial;

    explicit Child(std::vector<std::string> args) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        std::string program = LX_RECORD_BINARY;
        std::vector<char*> argv{program.data()};
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(p[1], STDOUT_FILENO);
            int devnull = ::open("/dev/null", O_WRONLY);
            dup2(devnull, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(p[1]);
        out = p[0];
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            ::close(out);
    }
    // Reads until a line starts with `prefix` (true) or the output ends or timeoutSec pass.
    bool readUntil(const std::string& prefix, int timeoutSec) {
        const auto deadline = Steady::now() + std::chrono::seconds(timeoutSec);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
            if (left.count() <= 0)
                return false;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0)
                continue;
            char c;
            if (::read(out, &c, 1) != 1)
                return false;
            if (c != '\n') {
                partial += c;
                continue;
            }
            lines.push_back({partial, Steady::now()});
            partial.clear();
            if (lines.back().text.rfind(prefix, 0) == 0)
                return true;
        }
    }
};

TEST(RecorderStall, AStoppedProcessPicksUpWithoutTinyFilesOrBursts) {
    const std::string folder = makeTempFolder("stall");
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            if (!std::getenv("LX_KEEP_TEST_FILES"))
                fs::remove_all(dir, ec);
        }
    } cleanup{folder};
    // 4-second files (100 frames) for 24 s of real time; the stall is 5 s in the second file.
    Child rec({"--driver", "Test Signal", "--folder", folder, "--file-length", "4s", "--for", "24s",
               "--signal", "audio-ppm=+300"});
    ASSERT_GT(rec.pid, 0);
    ASSERT_TRUE(rec.readUntil("REC 00:00:05", 60));
    kill(rec.pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(5));  // the stall itself
    const auto resumed = Steady::now();
    kill(rec.pid, SIGCONT);
    ASSERT_TRUE(rec.readUntil("audio:", 120));

    // One status line a second of clock from the stall on, not one per missed second.
    int burst = 0;
    for (const Line& l : rec.lines) {
        if (l.text.rfind("REC ", 0) == 0 && l.at >= resumed &&
            l.at < resumed + std::chrono::milliseconds(500))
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
    for (const Line& l : rec.lines) {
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
    // What the stall cost is counted, and every dropped frame's place holds the last one.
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

// A clock a thousand times faster than real time is more than the generator can keep up with:
// the frames it made due but never delivered are counted, with those delivered making up
// every frame of the recording's length.
TEST(RecorderStall, FramesNeverDeliveredAreCounted) {
    const std::string folder = makeTempFolder("never");
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{folder};
    Child rec({"--driver", "Test Signal", "--folder", folder, "--file-length", "1", "--for", "120s",
               "--clock-speed", "1000"});
    ASSERT_GT(rec.pid, 0);
    ASSERT_TRUE(rec.readUntil("frames:", 120));
    unsigned long long delivered = 0, never = 0;
    const std::string& frames = rec.lines.back().text;
    ASSERT_EQ(std::sscanf(frames.c_str(), "frames: delivered %llu", &delivered), 1) << frames;
    const char* n = std::strstr(frames.c_str(), "never delivered ");
    ASSERT_NE(n, nullptr) << frames;
    std::sscanf(n, "never delivered %llu", &never);
    EXPECT_GT(never, 0u) << frames;
    // 120 s at 25 frames a second, and the few more its clock made due while the stop was
    // asked for (a millisecond of real time is a second of clock).
    EXPECT_GE(delivered + never, 3000u - 2) << frames;
    EXPECT_LE(delivered + never, 3000u + 100) << frames;
}

}  // namespace
}  // namespace lx::test
