// ChildProcess and NotifySocket: a program in a child process and a stand-in NOTIFY_SOCKET.
#include "tests/app/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace lx::test {

namespace {

std::string tempRoot() {
    const char* t = std::getenv("TMPDIR");
    // An unset TMPDIR and an empty one both give /tmp.
    return t && *t ? t : "/tmp";
}

std::string makeDir(const std::string& tag) {
    // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated copy; tag
    // "notify" gives /tmp/lx-notify- plus six characters. The result is empty when the folder
    // cannot be made.
    std::string templ = tempRoot() + "/lx-" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const char* dir = mkdtemp(buf.data());
    return dir ? std::string(dir) : std::string();
}

}  // namespace

NotifySocket::NotifySocket() {
    dir_ = makeDir("notify");
    path_ = dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure starts zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        // -1 marks the socket as unusable: receive() then returns false at once.
        fd_ = -1;
    }
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0)
        ::close(fd_);
    std::error_code ec;
    // Closing a bound Unix socket leaves its file behind; it goes with the folder. The error_code
    // form keeps the destructor from throwing.
    fs::remove_all(dir_, ec);
}

// Takes one datagram per call, cut at 4096 bytes, and stamps it with the time it was read, not the
// time it was sent.
bool NotifySocket::receive(int timeoutMs, Message* out) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, timeoutMs) <= 0)
        return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0)
        return false;
    out->at = std::chrono::steady_clock::now();
    out->text.assign(buf, size_t(n));
    return true;
}

ChildProcess::ChildProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
    int p[2];
    // Both ends are close-on-exec. The child's stdout is a dup2 copy without that flag, so it
    // alone survives execv. With the parent's write end closed too, the pipe can report its end
    // once the child's side is gone.
    if (args.empty() || pipe2(p, O_CLOEXEC) != 0)
        return;
    // Errors go to a file rather than a second pipe: nobody drains them while stdout is read, and
    // a full pipe would block the child.
    errPath_ = makeDir("stderr") + "/stderr";
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        dup2(p[1], STDOUT_FILENO);
        int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the parent; ExitCode() shows 127.
        _exit(127);
    }
    ::close(p[1]);
    out_ = p[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        ::close(out_);
    std::error_code ec;
    if (!errPath_.empty())
        fs::remove_all(fs::path(errPath_).parent_path(), ec);
}

// Passes each complete line, without its newline, to done until it returns true. False means
// time-out or end of output. A null done reads to the end.
bool ChildProcess::readUntil(const std::function<bool(const std::string&)>& done, int timeoutSec) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{out_, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check, which decides.
        if (::poll(&p, 1, int(left.count())) <= 0)
            continue;
        // One byte at a time, so whatever follows the accepted line stays in the pipe for the next
        // call.
        char buf[1];
        if (::read(out_, buf, 1) != 1)
            return false;
        output_ += buf[0];
        if (buf[0] != '\n') {
            line += buf[0];
            continue;
        }
        if (done && done(line))
            return true;
        line.clear();
    }
}

bool ChildProcess::readUntilSeen(const std::string& text, int times, int timeoutSec) {
    auto seen = [&] {
        int n = 0;
        // Searching on from at + 1 counts overlapping matches too: "aa" occurs twice in "aaa".
        for (size_t at = output_.find(text); at != std::string::npos && n < times;
             at = output_.find(text, at + 1))
            n++;
        return n >= times;
    };
    // Output read by earlier calls counts, so it is checked before waiting; after that the check
    // runs at each line end.
    return seen() || readUntil([&](const std::string&) { return seen(); }, timeoutSec);
}

int ChildProcess::wait(int timeoutSec) {
    if (pid_ <= 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    readUntil(nullptr, timeoutSec);  // to the end of the output, or the time-out
    int status = 0;
    // readUntil() returns false for both the end and the time-out; the clock tells them apart.
    if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }
    waitpid(pid_, &status, 0);  // the output ended: the process is ending
    // A reaped pid may be reused by the system, so signal() and the destructor must no longer see
    // it.
    pid_ = -1;
    return status;
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0)
        kill(pid_, sig);
}

std::string ChildProcess::errors() const {
    std::ifstream in(errPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

namespace {

std::vector<std::string> withRecorder(const std::vector<std::string>& args) {
    // execv takes the first entry as the program's path, so callers pass only the arguments after
    // it.
    std::vector<std::string> argv{LX_RECORD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace

RecorderProcess::RecorderProcess(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env)
    : ChildProcess(withRecorder(args), env) {}

int ExitCode(int status) {
    // Takes the raw status from wait(): on Linux 768 gives 3. wait()'s own -1 and death by a
    // signal both give -1.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempFolder::TempFolder(const std::string& tag) : path(makeDir(tag) + "/") {}

TempFolder::~TempFolder() {
    std::error_code ec;
    // The variable keeps the files whatever its value, even an empty one.
    if (!std::getenv("LX_KEEP_TEST_FILES"))
        fs::remove_all(path, ec);
}

}  // namespace lx::test
