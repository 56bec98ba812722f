// lumarectix-record in a child process: its standard output on a pipe (or in a file), its
// standard error in a file, waited for by line and by exit, never by sleeping.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace lx::test {

struct RecordRunOptions {
    std::vector<std::string> args;
    std::vector<std::string> env;  // "NAME=value" added to the environment, "NAME" removed
    bool asNobody = false;         // run through setpriv as nobody:nogroup (needs root)
    std::string stdoutFile;        // standard output into this file instead of a pipe
};

class RecordRun {
public:
    explicit RecordRun(const RecordRunOptions& options);
    ~RecordRun();  // kills a child still running
    RecordRun(const RecordRun&) = delete;
    RecordRun& operator=(const RecordRun&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Reads standard output line by line until done(line) is true (true), the output ends or
    // timeoutSec of real time pass (false). Every line read is kept in output().
    bool readUntil(const std::function<bool(const std::string&)>& done, int timeoutSec = 60);
    // Reads the rest of standard output until it ends.
    void readToEnd(int timeoutSec = 60);
    // The reader goes away: the read end of the pipe is closed.
    void closeOutput();
    void signal(int sig);
    // Waits for the exit: the exit code, 128 + signal for a signal, -1 on time-out.
    int wait(int timeoutSec = 60);

    const std::string& output() const { return output_; }
    std::string errors() const;  // standard error, read from its file

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string output_, partial_;
    std::string errFile_;
};

// The status line "REC hh:mm:ss  file N ...": the recording time in seconds, or -1.
int recordingSeconds(const std::string& line);

// A fresh folder under the test temp dir, with a trailing '/'.
std::string makeTestFolder(const std::string& tag);

}  // namespace lx::test
