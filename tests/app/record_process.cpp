// RecordRun: a lumarectix-record child whose output is read line by line until a condition holds.
#include "tests/app/record_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace lx::test {

namespace {

// A child is forked with its standard output on a pipe or in a file and its standard error in a
// file of its own, and the parent follows it through two descriptors. The pipe feeds readUntil,
// which cuts the bytes into lines and keeps an unfinished line for the next call. The pidfd lets
// wait sleep until the exit with a time limit. Once wait has reaped the child its status is
// stored, and from then on no signal is sent to that pid.
int msLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Never negative, because poll takes a negative time-out as waiting without end.
    return left.count() > 0 ? int(left.count()) : 0;
}

}  // namespace

RecordRun::RecordRun(const RecordRunOptions& o) {
    const std::string folder = makeTestFolder("run-err");
    errFile_ = folder + "stderr";
    // Both ends stay -1 when standard output goes to a file; out_ is then -1 and readUntil returns
    // false at once.
    int p[2] = {-1, -1};
    // Close-on-exec keeps these descriptors out of other children, where a stray write end would
    // hold back the end of output. The copy dup2 makes in the child lacks the flag and survives
    // the exec.
    if (o.stdoutFile.empty() && pipe2(p, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> argv;
    // setpriv replaces itself with the recorder by exec, so pid_ is the recorder's pid in this
    // case too.
    if (o.asNobody) {
        for (const char* a :
             {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"})
            argv.push_back(a);
    }
    argv.push_back(LX_RECORD_BINARY);
    // LX_TEST_VIDEO_CODEC records every run with that codec, unless a run names its own; it
    // goes first, so that a run's last argument stays last.
    const char* codec = std::getenv("LX_TEST_VIDEO_CODEC");
    if (codec && *codec &&
        std::find(o.args.begin(), o.args.end(), "--video-codec") == o.args.end()) {
        argv.push_back("--video-codec");
        argv.push_back(codec);
    }
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    // Points into the strings of argv, so argv must not change after this loop.
    std::vector<char*> cargv;
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        int out = o.stdoutFile.empty()
                      ? p[1]
                      : ::open(o.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        int err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, STDERR_FILENO);
        int devnull = ::open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        for (const std::string& e : o.env) {
            // putenv stores the pointer itself; the strings of o.env stay alive in the child until
            // the exec.
            if (e.find('=') == std::string::npos)
                unsetenv(e.c_str());
            else
                putenv(const_cast<char*>(e.c_str()));
        }
        // The child starts with every signal at its default and none blocked.
        sigset_t none;
        // A blocked-signal mask is inherited through exec, so a signal blocked in the test would
        // never reach the recorder.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // Searches PATH, which setpriv needs as it is named without a folder.
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    // The parent must give up its write end, or the read end would never report the end of output
    // after the child exits.
    if (p[1] >= 0)
        ::close(p[1]);
    out_ = p[0];
    // Becomes readable when the child exits, which gives wait something to poll.
    pidfd_ = int(syscall(SYS_pidfd_open, pid_, 0));
}

RecordRun::~RecordRun() {
    // A negative status_ means not reaped yet; after reaping, the pid may belong to another
    // process and must not be killed.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        ::close(out_);
    if (pidfd_ >= 0)
        ::close(pidfd_);
    ::unlink(errFile_.c_str());
    ::rmdir(errFile_.substr(0, errFile_.rfind('/')).c_str());
}

bool RecordRun::readUntil(const std::function<bool(const std::string&)>& done, int timeoutSec) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    for (;;) {
        if (out_ < 0)
            return false;
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, msLeft(deadline)) <= 0)
            return false;
        char buffer[4096];
        ssize_t n = ::read(out_, buffer, sizeof buffer);
        // 0 is the end of the output, a negative value a failed read.
        if (n <= 0)
            return false;
        // Line by line: a line that satisfies done ends the read; the rest is kept for later.
        partial_.append(buffer, size_t(n));
        size_t at;
        bool found = false;
        while ((at = partial_.find('\n')) != std::string::npos) {
            std::string line = partial_.substr(0, at);
            partial_.erase(0, at + 1);
            output_ += line + "\n";
            // After a match the other complete lines of the same read still go to output_, but
            // done is not asked about them.
            if (!found && done && done(line))
                found = true;
        }
        if (found)
            return true;
    }
}

void RecordRun::readToEnd(int timeoutSec) {
    readUntil(nullptr, timeoutSec);
}

void RecordRun::closeOutput() {
    if (out_ >= 0)
        ::close(out_);
    // Keeps the destructor from closing the descriptor twice and makes later reads return false.
    out_ = -1;
}

void RecordRun::signal(int sig) {
    if (pid_ > 0 && status_ < 0)
        kill(pid_, sig);
}

int RecordRun::wait(int timeoutSec) {
    if (status_ >= 0)
        return status_;
    if (pid_ <= 0)
        return -1;
    pollfd p{pidfd_, POLLIN, 0};
    // A time-out leaves the child running and status_ unset, so wait can be called again. Without
    // a pidfd the limit does not apply and waitpid blocks until the exit.
    if (pidfd_ >= 0 && poll(&p, 1, timeoutSec * 1000) <= 0)
        return -1;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_)
        return -1;
    // An exit code of 3 gives 3; death by SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

std::string RecordRun::errors() const {
    std::ifstream f(errFile_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int recordingSeconds(const std::string& line) {
    int h = 0, m = 0, s = 0;
    if (std::sscanf(line.c_str(), "REC %d:%d:%d", &h, &m, &s) != 3)
        return -1;
    // "REC 01:02:05" gives 3600 + 120 + 5 = 3725.
    return h * 3600 + m * 60 + s;
}

std::string makeTestFolder(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/lx-" + tag + "-XXXXXX";
    // mkdtemp overwrites the six X in place, so it needs a writable, terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    return std::string(made ? made : "/tmp") + "/";
}

}  // namespace lx::test
