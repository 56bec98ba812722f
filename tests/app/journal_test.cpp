// The recorder's log in the journal: a child gets a private /run whose journal socket this test
// owns, and the recorder, its standard error marked as the journal's stream (JOURNAL_STREAM),
// sends its events there with their fields, as journald would receive them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "app/service_log.h"
#include "tests/app/child.h"

namespace lx::test {
namespace {

using Entry = std::map<std::string, std::string>;

// In the child: a private /run with the journal socket, the recorder under it; every datagram
// received goes into resultPath, one entry after another, separated by an empty line.
[[noreturn]] void journalChild(const std::string& folder, const std::string& resultPath,
                               const std::string& errPath) {
    // The namespace must be split off before anything is mounted, and MS_PRIVATE with MS_REC keeps
    // the tmpfs from propagating back to the host's /run. Exit status 77 tells the test to skip,
    // not fail.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        _exit(77);
    }
    mkdir("/run/systemd", 0755);
    mkdir("/run/systemd/journal", 0755);
    // SOCK_CLOEXEC keeps the receiving end out of the recorder once it is exec'd. The socket is
    // bound before the fork, so it exists before the recorder can send its first event.
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/run/systemd/journal/socket");
    if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        _exit(77);
    int rcv = 1 << 20;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    pid_t rec = fork();
    if (rec == 0) {
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, STDERR_FILENO);
        int out = open("/dev/null", O_WRONLY);
        dup2(out, STDOUT_FILENO);
        // JOURNAL_STREAM holds the device and inode of standard error as "dev:inode" in decimal,
        // so fstat has to come after dup2 has put the file in place.
        struct stat st {};
        fstat(STDERR_FILENO, &st);
        std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        setenv("JOURNAL_STREAM", stream.c_str(), 1);
        std::string program = LX_RECORD_BINARY;
        std::vector<std::string> args = {program, "--driver",      "Test Signal", "--folder",
                                         folder,  "--file-length", "2s",          "--for",
                                         "3s",    "--bitrate",     "256"};
        // The pointers lead into the strings of args, which must not change or go away before
        // execv.
        std::vector<char*> argv;
        for (std::string& s : args)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails; the 127 is passed on as this child's own status and fails
        // the test.
        _exit(127);
    }
    std::ofstream result(resultPath);
    int status = 0;
    for (;;) {
        pollfd p{sock, POLLIN, 0};
        // The recorder's exit is looked for only after 200 ms without a datagram; checking it
        // first would leave queued entries unread.
        if (poll(&p, 1, 200) > 0) {
            char buf[65536];
            ssize_t n = recv(sock, buf, sizeof buf, 0);
            if (n > 0)
                result << std::string(buf, size_t(n)) << "\n";
            continue;
        }
        if (waitpid(rec, &status, WNOHANG) == rec)
            break;
    }
    // _exit runs no destructors, so without this close the buffered tail of the entries would be
    // lost.
    result.close();
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
}

// Starts with one empty entry, and an empty line opens another only if the current one has fields.
// "A=1", "", "", "B=2", "" thus gives two entries, the empty last one being dropped.
std::vector<Entry> readEntries(const std::string& path) {
    std::ifstream in(path);
    std::vector<Entry> entries(1);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            if (!entries.back().empty())
                entries.emplace_back();
            continue;
        }
        // Only the first '=' splits, so a value may itself contain '='. A repeated field keeps its
        // last value.
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            entries.back()[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (entries.back().empty())
        entries.pop_back();
    return entries;
}

TEST(Journal, EachEventIsAnEntryWithItsMessageIdPriorityAndFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a private /run for the journal socket needs root";
    TempFolder folder("journal");
    TempFolder work("journalwork");
    const std::string result = work.path + "entries", errors = work.path + "stderr";
    // The mounts are made in a forked child, so this process keeps its own /run and can read the
    // results afterwards.
    pid_t child = fork();
    if (child == 0)
        journalChild(folder.path, result, errors);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot make a private /run here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "recorder status " << status;

    std::vector<Entry> entries = readEntries(result);
    // Returns copies in order of arrival. A field missing from an entry reads as an empty string
    // through [] and so fails the comparison.
    auto find = [&](LogKind kind) {
        std::vector<Entry> found;
        for (const Entry& e : entries) {
            auto id = e.find("MESSAGE_ID");
            if (id != e.end() && id->second == logMessageId(kind))
                found.push_back(e);
        }
        return found;
    };
    ASSERT_EQ(find(LogKind::Started).size(), 1u);
    EXPECT_EQ(find(LogKind::Started)[0]["PRIORITY"], "6");
    std::vector<Entry> closed = find(LogKind::FileClosed);
    std::vector<std::string> files = wmvFilesIn(folder.path);
    // Must hold before the loop, which indexes both lists with the same i.
    ASSERT_EQ(closed.size(), files.size());
    for (size_t i = 0; i < closed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(closed[i]["LUMARECTIX_FILE"], files[i]);
        char number[8];
        // Numbering in a fresh folder starts at zero: i = 0 gives "00000", i = 1 gives "00001".
        std::snprintf(number, sizeof number, "%05u", unsigned(i));
        EXPECT_EQ(closed[i]["LUMARECTIX_FILE_NUMBER"], number);
        EXPECT_EQ(closed[i]["PRIORITY"], "6");
        EXPECT_NE(closed[i]["MESSAGE"].find(files[i]), std::string::npos);
    }
    ASSERT_EQ(find(LogKind::Stopped).size(), 1u);
    EXPECT_EQ(find(LogKind::Stopped)[0]["MESSAGE"], "the recording ended: ended normally");

    // Standard error is the journal's stream here: the events are not written twice.
    std::ifstream err(errors);
    std::stringstream text;
    text << err.rdbuf();
    EXPECT_EQ(text.str().find("the recording ended"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace lx::test
