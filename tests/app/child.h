// A program (lumarectix-record, mostly) in a child process: its standard output on a pipe, its
// environment chosen by the test; and a datagram socket standing in for the service manager's
// NOTIFY_SOCKET.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/wmoutput/media_readback.h"  // wmvFilesIn

namespace lx::test {

using SteadyTime = std::chrono::steady_clock::time_point;

// A NOTIFY_SOCKET of the test's own: an AF_UNIX datagram socket bound in a fresh folder.
class NotifySocket {
public:
    NotifySocket();
    ~NotifySocket();
    const std::string& path() const { return path_; }
    struct Message {
        SteadyTime at;     // when it arrived
        std::string text;  // "READY=1\nSTATUS=...", "WATCHDOG=1", ...
    };
    // Receives what arrives within timeoutMs; false when nothing did.
    bool receive(int timeoutMs, Message* out);

private:
    int fd_ = -1;
    std::string dir_, path_;
};

// A program in a child process: its standard output on a pipe, its standard error in a file,
// its environment chosen by the test.
class ChildProcess {
public:
    // argv: the program's path, then its arguments; env: variables added to the child's.
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {});
    ~ChildProcess();  // SIGKILL if still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Reads lines until one satisfies done, the output ends or timeoutSec of real time pass.
    bool readUntil(const std::function<bool(const std::string&)>& done, int timeoutSec);
    // Reads until the output holds text `times` times (true), the output ends or timeoutSec of
    // real time pass.
    bool readUntilSeen(const std::string& text, int times, int timeoutSec);
    // Reads everything until the process exits (at most timeoutSec); its exit status, or -1 on
    // a time-out (the process is then killed).
    int wait(int timeoutSec);
    void signal(int sig);
    const std::string& output() const { return output_; }
    std::string errors() const;  // standard error so far

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_, errPath_;
};

// lumarectix-record in a child process. args: the command line after the program name.
class RecorderProcess : public ChildProcess {
public:
    explicit RecorderProcess(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env = {});
};

// The exit code of a status wait() returned; -1 for a signal or a time-out.
int ExitCode(int status);

// A fresh folder under the test temp dir, removed at the end unless LX_KEEP_TEST_FILES is set.
struct TempFolder {
    explicit TempFolder(const std::string& tag);
    ~TempFolder();
    std::string path;
};

}  // namespace lx::test
