// lumarectix-record on the test signal against what a careless user or a hostile world does
// to it: a second recorder on the folder (also of another user), signals, a reader that goes
// away, a folder that vanishes, odd names in the folder, settings files that are not files, bad
// options. Every recorded file is read back with FFmpeg.
//
// Longer than the usual 600 lines on purpose: each section is one table of cases, read on its
// own, and all of them share the helpers at the top (folders, the summary's lines, the finished
// file check), which would otherwise need a header of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "recorder/folder_lock.h"
#include "evidence/verify.h"
#include "tests/recorder/recorder_seam.h"
#include "tests/app/record_process.h"
#include "tests/wmoutput/media_readback.h"
#include "wmoutput/repair.h"

namespace lx::test {
namespace {

namespace fs = std::filesystem;

// A test's folders, removed at its end unless LX_KEEP_TEST_FILES is set.
struct Folders {
    std::vector<std::string> made;
    std::string make(const std::string& tag) {
        made.push_back(makeTestFolder(tag));
        return made.back();
    }
    ~Folders() {
        if (std::getenv("LX_KEEP_TEST_FILES"))
            return;
        for (const std::string& d : made) {
            std::error_code ec;
            fs::permissions(d, fs::perms::owner_all, fs::perm_options::add, ec);
            fs::remove_all(d, ec);
        }
    }
};

// The arguments of a recording on the test signal into folder, with a settings store of its
// own (empty unless the test writes one).
std::vector<std::string> recordArgs(const std::string& folder, std::vector<std::string> more) {
    std::vector<std::string> a = {"--driver", "Test Signal", "--folder", folder};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

RecordRunOptions runIn(const std::string& settingsDir, std::vector<std::string> args) {
    RecordRunOptions o;
    o.args = std::move(args);
    o.env = {"LUMARECTIX_SETTINGS_DIR=" + settingsDir, "DISPLAY", "WAYLAND_DISPLAY"};
    return o;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// One file of the summary: "  <path>  frames N  audio samples M[  (...)]".
struct SummaryFile {
    std::string path;
    int frames = 0;
    bool stillThere = true;
};

std::vector<SummaryFile> summaryFiles(const std::string& output) {
    std::vector<SummaryFile> files;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(".wmv  frames ");
        if (line.rfind("  /", 0) != 0 || at == std::string::npos)
            continue;
        files.push_back({line.substr(2, at + 4 - 2), std::atoi(line.c_str() + at + 13),
                         !contains(line, "(no longer at this path)")});
    }
    return files;
}

// The reason of "summary: aborted (<reason>); N files, ..."; empty when there is none.
std::string abortReason(const std::string& output) {
    const std::string start = "summary: aborted (";
    const size_t from = output.find(start);
    if (from == std::string::npos)
        return {};
    const std::string line = output.substr(from, output.find('\n', from) - from);
    const size_t end = line.rfind("); ");
    return end == std::string::npos ? std::string() : line.substr(start.size(), end - start.size());
}

// Every file is finished and holds, read back, the frames the summary gave it.
void expectFinished(const std::string& path, int frames) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(NeedsRepair(path));
    FileReport r = readBack(path);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.videoFrames, frames);
    EXPECT_GT(r.audioSamples, 0);
}

int countOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

bool atSecond(const std::string& line, int seconds) {
    return recordingSeconds(line) >= seconds;
}

int fileNumber(const std::string& path) {
    return std::stoi(fs::path(path).filename().string().substr(0, 5));
}

// Why a recorder cannot run as nobody here, or empty when it can: it takes root (setpriv), and
// the program and the test folders must be reachable for any user.
std::string whyNotAsNobody() {
    if (geteuid() != 0)
        return "running as another user needs root (setpriv)";
    const char* base = std::getenv("TMPDIR");
    for (const fs::path& p : {fs::path(LX_RECORD_BINARY), fs::path(base ? base : "/tmp") / "x"}) {
        for (fs::path d = p.parent_path(); !d.empty(); d = d.parent_path()) {
            struct stat info {};
            if (stat(d.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH))
                return d.string() + " is not reachable for other users";
            if (d == d.root_path())
                break;
        }
    }
    return {};
}

// ---- Bad usage: one line naming the option and what it takes, exit 2; --help, --version ----

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* says;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, AnswersWithoutADisplay) {
    const UsageCase& c = GetParam();
    Folders folders;
    RecordRun run(runIn(folders.make("usage-settings"), c.args));
    ASSERT_TRUE(run.started());
    run.readToEnd();
    ASSERT_EQ(run.wait(), c.exitCode) << run.output() << run.errors();
    if (c.exitCode == 0) {
        EXPECT_TRUE(contains(run.output(), c.says)) << run.output();
        EXPECT_EQ(run.errors(), "");
    } else {
        EXPECT_EQ(run.output(), "");
        EXPECT_EQ(countOf(run.errors(), "\n"), 1) << run.errors();
        EXPECT_TRUE(contains(run.errors(), c.says)) << run.errors();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Usage,
    ::testing::Values(
        UsageCase{"Help", {"--help"}, 0, "Usage: lumarectix-record"},
        UsageCase{"Version", {"--version"}, 0, "lumarectix-record "},
        UsageCase{"UnknownOption", {"--bogus"}, 2, "unknown option --bogus"},
        UsageCase{"StrayArgument", {"recordings"}, 2, "unexpected argument recordings"},
        UsageCase{"MissingValue", {"--for"}, 2, "option --for needs a value: a duration"},
        UsageCase{"OverflowingDuration",
                  {"--for", "1000000000000s"},
                  2,
                  "bad value for --for: \"1000000000000s\" (a duration with its unit"},
        // A bare number is seconds nowhere: --file-length 10 is minutes, --for 10 is refused.
        UsageCase{"DurationWithoutUnit", {"--for", "10"}, 2, "bad value for --for: \"10\""},
        UsageCase{"OptionTakenAsValue",
                  {"--driver", "--for", "1s"},
                  2,
                  "option --driver needs a value: a part of a driver's description, e.g. "
                  "\"Test Signal\" (got the option --for;"},
        UsageCase{"EscapeCodesShownEscaped",
                  {"--bitrate", "1\x1b]0;owned\x07\n2"},
                  2,
                  "bad value for --bitrate: \"1\\x1b]0;owned\\x07\\n2\""},
        UsageCase{"ConfigThatNeverEnds",
                  {"--config", "/dev/zero"},
                  2,
                  "can't read the configuration /dev/zero: not a regular file"},
        UsageCase{"ConfigMissing",
                  {"--config", "/nonexistent/card0.conf"},
                  2,
                  "can't read the configuration /nonexistent/card0.conf: No such file or "
                  "directory"},
        UsageCase{
            "UnknownAudioFormat",
            {"--audio", "bogus"},
            2,
            "bad value for --audio: \"bogus\" (one of \"VBR Quality 50, 44 kHz, stereo VBR\""},
        UsageCase{"UnknownSignalFault", {"--signal", "bogus"}, 2, "bad value for --signal"},
        UsageCase{"BitRate", {"--bitrate", "300"}, 2, "(256, 512 or 1024)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Signals: each stop signal ends the recording cleanly, every file finished ----

struct SignalCase {
    const char* name;
    int sig;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class StopSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StopSignal, FinishesEveryFile) {
    const SignalCase& c = GetParam();
    Folders folders;
    const std::string folder = folders.make("signal");
    RecordRun run(
        runIn(folders.make("signal-settings"),
              recordArgs(folder, {"--for", "600s", "--file-length", "2s", "--clock-speed", "2"})));
    ASSERT_TRUE(run.readUntil([](const std::string& l) { return atSecond(l, 3); }))
        << run.output() << run.errors();
    run.signal(c.sig);
    run.readToEnd();
    ASSERT_EQ(run.wait(), 0) << run.output() << run.errors();
    EXPECT_TRUE(contains(run.output(), std::string("stopping on ") + sigabbrev_np(c.sig)))
        << run.output();
    EXPECT_TRUE(contains(run.output(), "summary: ended normally")) << run.output();
    const std::vector<SummaryFile> files = summaryFiles(run.output());
    ASSERT_GE(files.size(), 2u) << run.output();
    for (const SummaryFile& f : files)
        expectFinished(f.path, f.frames);
}

INSTANTIATE_TEST_SUITE_P(Table, StopSignal,
                         ::testing::Values(SignalCase{"INT", SIGINT}, SignalCase{"TERM", SIGTERM},
                                           SignalCase{"HUP", SIGHUP}, SignalCase{"QUIT", SIGQUIT},
                                           SignalCase{"USR1", SIGUSR1},
                                           SignalCase{"ALRM", SIGALRM}),
                         [](const auto& info) { return std::string(info.param.name); });

// `lumarectix-record ... | head -9`: the reader goes away, the recording goes on to its end.
TEST(Output, AReaderThatGoesAwayDoesNotEndTheRecording) {
    Folders folders;
    const std::string folder = folders.make("pipe");
    RecordRun run(
        runIn(folders.make("pipe-settings"),
              recordArgs(folder, {"--for", "4s", "--file-length", "2s", "--clock-speed", "2"})));
    ASSERT_TRUE(run.readUntil([](const std::string& l) { return atSecond(l, 1); }))
        << run.output() << run.errors();
    run.closeOutput();
    ASSERT_EQ(run.wait(), 0) << run.errors();
    int files = 0;
    for (auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() != ".wmv")
            continue;
        ++files;
        SCOPED_TRACE(e.path());
        EXPECT_FALSE(NeedsRepair(e.path()));
        EXPECT_GT(readBack(e.path()).videoFrames, 0);
    }
    EXPECT_EQ(files, 2);
}

// Waits (inotify, bounded) until the file holds a line that satisfies done.
bool waitForLineInFile(const std::string& path, const std::function<bool(const std::string&)>& done,
                       int timeoutSec) {
    const int fd = inotify_init1(IN_CLOEXEC);
    // The folder is watched: the file may not exist yet.
    inotify_add_watch(fd, fs::path(path).parent_path().c_str(), IN_MODIFY | IN_CREATE);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    bool found = false;
    while (!found) {
        std::ifstream in(path);
        std::string line;
        while (!found && std::getline(in, line))
            found = !in.eof() && done(line);  // whole lines only
        if (found)
            break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0)
            break;
        char events[4096];
        (void)!::read(fd, events, sizeof events);
    }
    ::close(fd);
    return found;
}

// Standard output in a file is written line by line: what was printed survives a kill.
TEST(Output, LinesInAFileSurviveAKill) {
    Folders folders;
    const std::string folder = folders.make("lines");
    const std::string out = folder + "output.txt";
    RecordRunOptions o = runIn(folders.make("lines-settings"),
                               recordArgs(folder, {"--for", "600s", "--clock-speed", "2"}));
    o.stdoutFile = out;
    RecordRun run(o);
    ASSERT_TRUE(waitForLineInFile(
        out, [](const std::string& l) { return atSecond(l, 2); }, 60))
        << run.errors();
    run.signal(SIGKILL);
    ASSERT_EQ(run.wait(), 128 + SIGKILL);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(contains(text.str(), "\nEVT_RECORDING_STARTED\n")) << text.str();
    EXPECT_TRUE(contains(text.str(), "\nREC 00:00:01  file 1")) << text.str();
    EXPECT_EQ(text.str().back(), '\n');
}

// ---- One folder, one recorder ----

struct SecondRecorderCase {
    const char* name;
    bool otherUser;
};

void PrintTo(const SecondRecorderCase& c, std::ostream* os) {
    *os << c.name;
}

class SecondRecorder : public ::testing::TestWithParam<SecondRecorderCase> {};

// The first recorder writes its second file when the second recorder starts on the same folder
// (mode 0777): the second refuses, naming the first, and touches nothing; every file of the
// first holds what its summary says. A later recorder numbers after the first's files.
TEST_P(SecondRecorder, IsRefusedAndTouchesNothing) {
    const SecondRecorderCase& c = GetParam();
    if (const std::string why = c.otherUser ? whyNotAsNobody() : std::string(); !why.empty())
        GTEST_SKIP() << why;
    Folders folders;
    const std::string folder = folders.make("shared");
    const std::string settings = folders.make("shared-settings");
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(settings.c_str(), 0777), 0);
    RecordRun first(runIn(settings, recordArgs(folder, {"--for", "600s", "--file-length", "2s",
                                                        "--clock-speed", "2"})));
    ASSERT_TRUE(first.readUntil([](const std::string& l) { return atSecond(l, 3); }))
        << first.output() << first.errors();

    RecordRunOptions o = runIn(settings, recordArgs(folder, {"--for", "1s"}));
    o.asNobody = c.otherUser;
    RecordRun second(o);
    second.readToEnd();
    ASSERT_EQ(second.wait(), 3) << second.output() << second.errors();
    EXPECT_TRUE(contains(second.errors(),
                         "is in use by another recorder: lumarectix-record, "
                         "process " +
                             std::to_string(first.pid()) + " on host"))
        << second.errors();
    EXPECT_FALSE(contains(second.output(), "epair")) << second.output();

    first.signal(SIGTERM);
    first.readToEnd();
    ASSERT_EQ(first.wait(), 0) << first.errors();
    const std::vector<SummaryFile> files = summaryFiles(first.output());
    ASSERT_GE(files.size(), 2u) << first.output();
    for (const SummaryFile& f : files)
        expectFinished(f.path, f.frames);
    int wmv = 0;
    for (auto& e : fs::directory_iterator(folder))
        wmv += e.path().extension() == ".wmv";
    EXPECT_EQ(wmv, int(files.size())) << "the second recorder made no file";

    // Once the first has gone the folder is free, and numbering goes on after its files.
    RecordRun third(runIn(settings, recordArgs(folder, {"--for", "1s", "--clock-speed", "2"})));
    third.readToEnd();
    ASSERT_EQ(third.wait(), 0) << third.errors();
    const std::vector<SummaryFile> after = summaryFiles(third.output());
    ASSERT_EQ(after.size(), 1u) << third.output();
    EXPECT_EQ(fileNumber(after[0].path), fileNumber(files.back().path) + 1);
}

INSTANTIATE_TEST_SUITE_P(Table, SecondRecorder,
                         ::testing::Values(SecondRecorderCase{"SameUser", false},
                                           SecondRecorderCase{"OtherUser", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The folder while recording: removed, renamed or made read-only ends with that reason ----

enum class FolderChange { Remove, Rename, ReadOnly };

struct ChangeCase {
    const char* name;
    FolderChange change;
    bool otherUser;       // recorded by nobody, so that the folder's mode holds it back
    const char* reason;   // the summary's "aborted (...)" begins with this, the folder after it
    const char* because;  // and it ends with this
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class FolderChanges : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(FolderChanges, EndTheRecordingWithTheRealReason) {
    const ChangeCase& c = GetParam();
    if (const std::string why = c.otherUser ? whyNotAsNobody() : std::string(); !why.empty())
        GTEST_SKIP() << why;
    Folders folders;
    const std::string parent = folders.make("change");
    ASSERT_EQ(chmod(parent.c_str(), 0777), 0);
    const std::string folder = parent + "rec/";
    RecordRunOptions o =
        runIn(folders.make("change-settings"),
              recordArgs(folder, {"--for", "600s", "--file-length", "2s", "--clock-speed", "2"}));
    o.asNobody = c.otherUser;
    RecordRun run(o);
    ASSERT_TRUE(run.readUntil([](const std::string& l) { return atSecond(l, 3); }))
        << run.output() << run.errors();
    switch (c.change) {
        case FolderChange::Remove:
            fs::remove_all(folder);
            break;
        case FolderChange::Rename:
            fs::rename(parent + "rec", parent + "moved");
            break;
        case FolderChange::ReadOnly:
            ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
            break;
    }
    run.readToEnd();
    ASSERT_EQ(run.wait(), 1) << run.output() << run.errors();
    const std::string reason = abortReason(run.output());
    ASSERT_FALSE(reason.empty()) << run.output();
    EXPECT_EQ(reason.rfind(c.reason + folder, 0), 0u) << reason;
    ASSERT_GE(reason.size(), std::strlen(c.because)) << reason;
    EXPECT_EQ(reason.substr(reason.size() - std::strlen(c.because)), c.because) << reason;
    if (c.change == FolderChange::Rename) {
        EXPECT_EQ(reason, "The recording folder " + folder + " was moved to " + parent + "moved/");
    }
    EXPECT_TRUE(contains(run.errors(), "recording aborted: " + reason)) << run.errors();
    EXPECT_FALSE(contains(run.output(), "Low disk space!"));
    EXPECT_FALSE(contains(run.output(), "EVT_LOW_DISK"));
    const std::vector<SummaryFile> files = summaryFiles(run.output());
    ASSERT_GE(files.size(), 2u) << run.output();
    for (const SummaryFile& f : files) {
        const bool moved = c.change != FolderChange::ReadOnly;
        EXPECT_EQ(f.stillThere, !moved) << f.path << ": the summary says whether it is there";
        if (c.change == FolderChange::Rename)
            expectFinished(parent + "moved/" + fs::path(f.path).filename().string(), f.frames);
        if (c.change == FolderChange::ReadOnly)
            expectFinished(f.path, f.frames);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FolderChanges,
                         ::testing::Values(ChangeCase{"Removed", FolderChange::Remove, false,
                                                      "The recording folder ", " was removed"},
                                           ChangeCase{"Renamed", FolderChange::Rename, false,
                                                      "The recording folder ", "moved/"},
                                           ChangeCase{"ReadOnly", FolderChange::ReadOnly, true,
                                                      "Can't open ", ".wmv: Permission denied"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What the folder holds at the start, and starts that cannot record ----

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

struct StartCase {
    const char* name;
    std::function<void(const std::string& folder)> setup;
    std::vector<std::string> args;
    bool otherUser;
    int exitCode;
    const char* says;  // in standard error when the start fails, else in standard output
    int firstNumber;   // of the first file written; -1 when none is
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class Start : public ::testing::TestWithParam<StartCase> {};

TEST_P(Start, NumbersOrRefusesWithTheReason) {
    const StartCase& c = GetParam();
    if (const std::string why = c.otherUser ? whyNotAsNobody() : std::string(); !why.empty())
        GTEST_SKIP() << why;
    Folders folders;
    const std::string folder = folders.make("start");
    c.setup(folder);
    std::vector<std::string> args = {"--for", "1s", "--clock-speed", "2"};
    for (const std::string& a : c.args)
        args.push_back(a == "FILE" ? folder + "file" : a);
    RecordRunOptions o = runIn(folders.make("start-settings"), recordArgs(folder, args));
    o.asNobody = c.otherUser;
    RecordRun run(o);
    run.readToEnd();
    ASSERT_EQ(run.wait(), c.exitCode) << run.output() << run.errors();
    const std::vector<SummaryFile> files = summaryFiles(run.output());
    if (c.exitCode == 0) {
        EXPECT_TRUE(contains(run.output(), c.says)) << run.output();
        ASSERT_EQ(files.size(), 1u) << run.output();
        EXPECT_EQ(fileNumber(files[0].path), c.firstNumber);
        expectFinished(files[0].path, files[0].frames);
    } else {
        EXPECT_TRUE(contains(run.errors(), c.says)) << run.errors();
        EXPECT_TRUE(files.empty());
        for (auto& e :
             fs::directory_iterator(folder, fs::directory_options::skip_permission_denied))
            EXPECT_NE(e.path().extension(), ".wmv") << e.path() << " was left";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Start,
    ::testing::Values(
        StartCase{"DanglingLinkHoldsItsNumber",
                  [](const std::string& d) {
                      writeText(d + "00041-20261218185950.wmv", "not a recording");
                      fs::create_symlink(d + "gone", d + "00042-20991231235959.wmv");
                  },
                  {},
                  false,
                  0,
                  "EVT_RECORDING_STARTED",
                  43},
        StartCase{"StrayCopyDoesNotRestartNumbering",
                  [](const std::string& d) {
                      writeText(d + "00041-20261218185950.wmv", "not a recording");
                      writeText(d + "Copy -20261218185951.wmv", "a copy");
                  },
                  {},
                  false,
                  0,
                  "EVT_RECORDING_STARTED",
                  42},
        StartCase{"RefusedSoundFormat",
                  [](const std::string&) {},
                  {"--signal", "refuse=audioformat"},
                  false,
                  3,
                  "The capture driver refused the sound format 44100 Hz, 16-bit, 2 channels: "
                  "the audio format is refused",
                  -1},
        // Without a card: what was sought, what there is, and the test signal to try.
        StartCase{"NoSuchCard",
                  [](const std::string&) {},
                  {"--driver", "No Such Card"},
                  false,
                  3,
                  "no capture driver whose description contains \"No Such Card\"\n"
                  "capture devices found:\n  Lumarectix Test Signal\n"
                  "choose one with --driver TEXT (a part of its description), or record the "
                  "built-in test signal: --driver \"Test Signal\"\n",
                  -1},
        StartCase{"FolderIsAFile",
                  [](const std::string& d) { writeText(d + "file", ""); },
                  {"--folder", "FILE"},
                  false,
                  3,
                  "Can't make the recording folder /",
                  -1},
        StartCase{"UnwritableFolder",
                  [](const std::string& d) { chmod(d.c_str(), 0755); },
                  {},
                  true,
                  3,
                  ".lumarectix.lock: Permission denied",
                  -1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Settings the store does not take: said once, by key; a FIFO is not read ----

struct SettingsCase {
    const char* name;
    std::function<void(const std::string& settingsDir)> setup;
    std::vector<std::string> saysOnce;  // each in standard error exactly once
};

void PrintTo(const SettingsCase& c, std::ostream* os) {
    *os << c.name;
}

class StoredSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(StoredSettings, ProblemsAreSaidOnceAndTheRecordingRuns) {
    const SettingsCase& c = GetParam();
    Folders folders;
    const std::string folder = folders.make("settings-rec");
    const std::string settings = folders.make("settings");
    c.setup(settings);
    RecordRun run(runIn(settings, recordArgs(folder, {"--for", "1s", "--clock-speed", "2"})));
    run.readToEnd();
    ASSERT_EQ(run.wait(), 0) << run.output() << run.errors();
    for (const std::string& line : c.saysOnce)
        EXPECT_EQ(countOf(run.errors(), line), 1) << line << " in:\n" << run.errors();
    const std::vector<SummaryFile> files = summaryFiles(run.output());
    ASSERT_EQ(files.size(), 1u) << run.output();
    expectFinished(files[0].path, files[0].frames);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoredSettings,
    ::testing::Values(SettingsCase{"FifoAsTheUserFile",
                                   [](const std::string& d) {
                                       mkfifo((d + "user.conf").c_str(), 0600);
                                   },
                                   {"user.conf is not a regular file: not read"}},
                      SettingsCase{"ValuesNotAccepted",
                                   [](const std::string& d) {
                                       writeText(d + "user.conf",
                                                 "[General]\nPath=@ByteArray(/x/)\nVideoBitrate=1\n"
                                                 "KeepDays=-7\n");
                                   },
                                   {"settings: Path in ", "settings: VideoBitrate in ",
                                    "settings: KeepDays in "}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A file killed right after its header: removed at the next start, once ----

TEST(StartRepair, AHeaderOnlyFileIsRemovedOnce) {
    Folders folders;
    const std::string folder = folders.make("header-only");
    const std::string settings = folders.make("header-only-settings");
    auto record = [&] {
        RecordRun run(runIn(settings, recordArgs(folder, {"--for", "1s", "--clock-speed", "2"})));
        run.readToEnd();
        EXPECT_EQ(run.wait(), 0) << run.errors();
        return run.output();
    };
    const std::vector<SummaryFile> made = summaryFiles(record());
    ASSERT_EQ(made.size(), 1u);
    // Cut to the header and the data object's heading, as a kill right at a switch leaves it:
    // the file's own line not yet written.
    ASSERT_TRUE(CutManifestAfterOpen(folder, fs::path(made[0].path).filename().string()));
    std::vector<char> bytes(1 << 16);
    {
        std::ifstream in(made[0].path, std::ios::binary);
        in.read(bytes.data(), std::streamsize(bytes.size()));
    }
    uint64_t headerBytes = 0;
    std::memcpy(&headerBytes, bytes.data() + 16, 8);
    fs::resize_file(made[0].path, headerBytes + 50);
    ASSERT_TRUE(NeedsRepair(made[0].path));

    const std::string name = fs::path(made[0].path).filename().string();
    const std::string next = record();
    EXPECT_EQ(countOf(next, "Removed " + name + ": it held a header and no recorded data"), 1)
        << next;
    EXPECT_FALSE(fs::exists(made[0].path));
    const std::string after = record();
    EXPECT_FALSE(contains(after, "Removed ")) << after;
    EXPECT_FALSE(contains(after, "Could not repair")) << after;
}

// ---- Low disk: the space the recorder's own user may write is what counts ----

// A loop-mounted ext4 of 1 GB with half its blocks reserved for root, unmounted at the end.
struct ReservedDisk {
    std::string image, mount, why;
    ReservedDisk() {
        if (geteuid() != 0) {
            why = "mounting a loop device needs root";
            return;
        }
        const std::string base = makeTestFolder("reserved-disk");
        chmod(base.c_str(), 0755);  // nobody reaches the mount point
        image = base + "disk.img";
        mount = base + "mnt";
        fs::create_directories(mount);
        const std::string make = "truncate -s 1G '" + image + "' && mkfs.ext4 -q -F -m 50 '" +
                                 image + "' 2>&1 && mount -o loop '" + image + "' '" + mount +
                                 "' 2>&1";
        if (std::system(make.c_str()) != 0) {
            why = "no loop device can be mounted here (mkfs.ext4 and mount -o loop failed)";
            mount.clear();
        }
    }
    ~ReservedDisk() {
        if (!mount.empty())
            std::system(("umount '" + mount + "'").c_str());
        if (!image.empty())
            fs::remove_all(fs::path(image).parent_path());
    }
    uint64_t available() const {
        struct statvfs v {};
        return statvfs(mount.c_str(), &v) == 0 ? uint64_t(v.f_bavail) * v.f_frsize : 0;
    }
};

// Run as nobody on a disk whose free blocks are mostly root's reserve, the recorder stops for
// low disk space while there is still room to finish every file, instead of counting the
// reserve as its own and running into "No space left on device".
TEST(LowDisk, TheRecordersOwnUserStopsBeforeTheDiskIsFull) {
    if (const std::string why = whyNotAsNobody(); !why.empty())
        GTEST_SKIP() << why;
    ReservedDisk disk;
    if (!disk.why.empty())
        GTEST_SKIP() << disk.why;
    // What nobody may write is brought to 3 MB above the 256 MB the recorder stops at; root's
    // reserve of half a gigabyte stays free throughout.
    const uint64_t floor = 256ull << 20, room = 3ull << 20;
    const uint64_t filler = disk.available() - floor - room;
    ASSERT_EQ(std::system(("fallocate -l " + std::to_string(filler) + " '" + disk.mount +
                           "/filler'")
                              .c_str()),
              0);
    const std::string folder = disk.mount + "/rec/";
    fs::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    Folders folders;
    const std::string settings = folders.make("lowdisk-settings");
    ASSERT_EQ(chmod(settings.c_str(), 0777), 0);
    RecordRunOptions o = runIn(settings, recordArgs(folder, {"--for", "600s", "--file-length", "2s",
                                                             "--clock-speed", "3", "--bitrate",
                                                             "1024"}));
    o.asNobody = true;
    RecordRun run(o);
    run.readToEnd(300);
    ASSERT_EQ(run.wait(), 0) << run.output() << run.errors();
    EXPECT_TRUE(contains(run.output(), "\nLow disk space! ")) << run.output();
    EXPECT_TRUE(contains(run.output(), "it stops below 256 MB")) << run.output();
    EXPECT_TRUE(contains(run.output(), "summary: stopped for low disk space;")) << run.output();
    // The status line counted what nobody may write: never the reserve's half gigabyte.
    EXPECT_FALSE(contains(run.output(), "free 0.5")) << run.output();
    const std::vector<SummaryFile> files = summaryFiles(run.output());
    ASSERT_GE(files.size(), 1u) << run.output();
    for (const SummaryFile& f : files)
        expectFinished(f.path, f.frames);
    const VerifyReport report = VerifyFolder(folder);
    EXPECT_TRUE(report.ok()) << report.findings.front();
    EXPECT_EQ(report.filesChecked, int(files.size()));
}

}  // namespace
}  // namespace lx::test
