// A real Prometheus server (Debian's prometheus package), started by the test on loopback,
// scrapes two headless recorders; its query API returns lumarectix_frames_written_total for
// both, increasing. One recorder is scraped while idle and slow clients hold connections open,
// its answer checked with promtool; a port in use is refused in plain words.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "tests/app/child.h"

namespace lx::test {
namespace {

// Two recorders are started on metrics ports they choose themselves, and those ports are written
// into the configuration of a server forked by the test. The test then asks that server, over a
// bare HTTP client, for the frame counter until both instances show a larger value than at the
// first complete answer. The order matters: the ports must be known before the configuration is
// written, and the configuration must be on disk before the fork. When the Prometheus binary
// cannot be executed, the test is skipped.
constexpr const char* kPrometheus = "/usr/bin/prometheus";

// A port on 127.0.0.1 that nothing listens on right now.
int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves sin_port at 0, which asks the kernel to pick an unused port;
    // getsockname then tells which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    // Still 0 when bind or getsockname failed. The socket is closed by now, so that the server can
    // bind the same port.
    return port;
}

// The body of GET http://127.0.0.1:port/target ("" when it cannot connect or no answer came
// within timeoutSec).
std::string httpGet(int port, const std::string& target, int timeoutSec = 5) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{timeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
                response.append(buf, size_t(n));
        }
    }
    ::close(fd);
    size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? "" : response.substr(body + 4);
}

// The Prometheus server in a child process, with its own configuration and storage.
struct PrometheusServer {
    pid_t pid = -1;
    int port = 0;
    // Needs a trailing slash, since file names are appended to it directly.
    std::string dir;
    PrometheusServer(const std::string& folder, const std::vector<int>& targets) : dir(folder) {
        std::ofstream config(dir + "prometheus.yml");
        // The timeout has to stay within the interval or Prometheus rejects the configuration. The
        // one-second interval lets a second, larger sample appear soon after the first.
        config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\n"
               << "scrape_configs:\n  - job_name: lumarectix\n    static_configs:\n"
               << "      - targets: [";
        for (size_t i = 0; i < targets.size(); ++i)
            config << (i ? ", " : "") << "'127.0.0.1:" << targets[i] << "'";
        config << "]\n";
        // Flushes the text to disk before the fork; the server reads this file as it starts.
        config.close();
        port = freeLoopbackPort();
        const std::string logPath = dir + "prometheus.log";
        std::vector<std::string> args = {kPrometheus, "--config.file=" + dir + "prometheus.yml",
                                         "--storage.tsdb.path=" + dir + "data",
                                         "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                         "--log.level=warn"};
        // These pointers lead into the strings of args, which must not change or go away before
        // execv.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            execv(argv[0], argv.data());
            // Leaves the child without running the test program's exit handlers or flushing its
            // copied stdio buffers.
            _exit(127);
        }
    }
    ~PrometheusServer() {
        if (pid > 0) {
            // The wait after the signal reaps the child, so the server has really ended before the
            // destructor returns.
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string log() const {
        std::ifstream in(dir + "prometheus.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// instance -> value of every series a query returned: each result of the JSON answer reads
// {"metric":{..., "instance":"HOST:PORT", ...},"value":[TIME,"VALUE"]}.
std::map<std::string, double> queryValues(int port, const std::string& query) {
    // An unreachable server gives an empty body and so an empty map, which the caller treats as
    // not ready yet.
    const std::string body = httpGet(port, "/api/v1/query?query=" + query);
    std::map<std::string, double> values;
    const std::string instanceKey = "\"instance\":\"", valueKey = "\"value\":[";
    for (size_t at = body.find(instanceKey); at != std::string::npos;
         at = body.find(instanceKey, at)) {
        // Moving past the key also guarantees progress: the next search starts behind this match.
        at += instanceKey.size();
        const size_t instanceEnd = body.find('"', at);
        const size_t value = body.find(valueKey, at);
        if (instanceEnd == std::string::npos || value == std::string::npos)
            break;
        const size_t quote = body.find(",\"", value);
        if (quote == std::string::npos)
            break;
        // The value is a quoted number in the JSON. In "value":[17.5,"42"] the search stops at the
        // comma, +2 skips the comma and the quote, and atof reads 42 up to the closing quote.
        values[body.substr(at, instanceEnd - at)] = std::atof(body.c_str() + quote + 2);
    }
    return values;
}

TEST(Metrics, APrometheusServerScrapesTwoRecordersWhoseFramesWrittenIncrease) {
    if (access(kPrometheus, X_OK) != 0)
        GTEST_SKIP() << kPrometheus << " is missing (Debian package prometheus)";
    TempFolder work("prometheus");
    // Declared before the recorders, so on any exit, a failed assertion included, the recorders
    // are destroyed before their folders.
    std::vector<std::unique_ptr<TempFolder>> folders;
    std::vector<std::unique_ptr<RecorderProcess>> recs;
    std::vector<int> ports;
    for (int i = 0; i < 2; ++i) {
        folders.push_back(std::make_unique<TempFolder>("metrics" + std::to_string(i)));
        // Port 0: the recorder takes a free one and says which.
        recs.push_back(std::make_unique<RecorderProcess>(std::vector<std::string>{
            "--driver", "Test Signal", "--folder", folders.back()->path, "--for", "120s",
            "--bitrate", "256", "--metrics", "127.0.0.1:0"}));
        int port = 0;
        ASSERT_TRUE(recs.back()->readUntil(
            [&](const std::string& l) {
                return std::sscanf(l.c_str(), "metrics: http://127.0.0.1:%d/metrics", &port) == 1;
            },
            60))
            << recs.back()->output() << recs.back()->errors();
        ASSERT_GT(port, 0);
        ports.push_back(port);
    }
    PrometheusServer prometheus(work.path, ports);
    ASSERT_GT(prometheus.pid, 0);

    // Both series, then both again with larger values; bounded in time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::map<std::string, double> first, latest;
    bool increased = false;
    while (!increased && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // between two queries
        latest = queryValues(prometheus.port, "lumarectix_frames_written_total");
        // One instance or none means the server has not scraped both yet, so such an answer is
        // never taken as the baseline.
        if (latest.size() < 2)
            continue;
        if (first.empty()) {
            first = latest;
            continue;
        }
        // Holds only if every instance of the baseline has grown: from 50 and 50, an answer of 75
        // and 50 gives false and another round. The count check comes first because operator[]
        // would insert a missing instance as 0.
        increased = true;
        for (const auto& [instance, value] : first)
            increased &= latest.count(instance) && latest[instance] > value;
    }
    ASSERT_EQ(first.size(), 2u) << "both recorders scraped\n" << prometheus.log();
    for (int port : ports)
        EXPECT_TRUE(first.count("127.0.0.1:" + std::to_string(port))) << port;
    EXPECT_TRUE(increased) << prometheus.log();
    for (const auto& [instance, value] : latest)
        RecordProperty("frames_written_" + instance, std::to_string(value));

    // The recorders are still within their 120 s when the queries finish early; SIGTERM must end
    // them in an orderly way, with exit code 0.
    for (auto& rec : recs) {
        rec->signal(SIGTERM);
        const int status = rec->wait(60);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << rec->output();
    }
}

// A connected client to 127.0.0.1:port that sends `sent` (maybe nothing, maybe half a request)
// and then stays silent, holding its connection open.
struct SilentClient {
    int fd = -1;
    SilentClient(int port, const std::string& sent) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && !sent.empty())
            (void)!::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    }
    ~SilentClient() { ::close(fd); }
};

// The value of the sample line that starts with `series` ("name" or "name{labels}"), NaN when
// there is none.
double sampleValue(const std::string& body, const std::string& series) {
    for (size_t at = body.find(series); at != std::string::npos; at = body.find(series, at + 1)) {
        if ((at == 0 || body[at - 1] == '\n') && body[at + series.size()] == ' ')
            return std::strtod(body.c_str() + at + series.size() + 1, nullptr);
    }
    return std::nan("");
}

TEST(Metrics, AScrapeIsAnsweredWhileIdleAndSlowClientsHoldConnections) {
    TempFolder folder("metrics-idle");
    RecorderProcess rec({"--driver", "Test Signal", "--folder", folder.path, "--for", "120s",
                         "--file-length", "2s", "--bitrate", "256", "--metrics", "127.0.0.1:0"});
    int port = 0;
    ASSERT_TRUE(rec.readUntil(
        [&](const std::string& l) {
            return std::sscanf(l.c_str(), "metrics: http://127.0.0.1:%d/metrics", &port) == 1;
        },
        60))
        << rec.output() << rec.errors();
    // A file closed, so that the offset speaks of one.
    ASSERT_TRUE(rec.readUntilSeen("EVT_NEW_FILE", 1, 60)) << rec.output();
    ASSERT_TRUE(rec.readUntilSeen("REC ", 4, 60)) << rec.output();

    // More idle clients than any pool of workers, and clients that stop halfway through their
    // request or after its first line.
    std::vector<std::unique_ptr<SilentClient>> clients;
    for (int i = 0; i < 40; ++i)
        clients.push_back(std::make_unique<SilentClient>(port, ""));
    for (const char* part : {"G", "GET /metrics HTTP/1.1\r\n", "GET /metrics HTTP/1.1\r\nHost: x"})
        for (int i = 0; i < 4; ++i)
            clients.push_back(std::make_unique<SilentClient>(port, part));
    // An answer arrives while they are all open (the bound is generous: a server that serves
    // one client at a time waits seconds for each of them).
    const std::string body = httpGet(port, "/metrics", 3);
    ASSERT_FALSE(body.empty()) << "no answer while idle clients are connected";
    clients.clear();

    // promtool reads it as valid exposition text.
    const std::string path = folder.path + "metrics.txt";
    std::ofstream(path) << body;
    if (access("/usr/bin/promtool", X_OK) == 0) {
        const std::string check = "/usr/bin/promtool check metrics < '" + path + "' 2>&1";
        FILE* out = popen(check.c_str(), "r");
        std::string said;
        char buf[512];
        while (out && fgets(buf, sizeof buf, out))
            said += buf;
        EXPECT_EQ(out ? pclose(out) : -1, 0) << said << body;
    }
    EXPECT_EQ(sampleValue(body, "lumarectix_build_info{codec=\"Windows Media Video 9\",version=\"" +
                                    std::string(LX_VERSION) + "\"}"),
              1)
        << body;
    EXPECT_GT(sampleValue(body, "lumarectix_start_time_seconds"), 1.6e9) << body;
    EXPECT_GE(sampleValue(body, "lumarectix_file_number"), 1) << body;
    EXPECT_EQ(sampleValue(body, "lumarectix_video_bitrate_set_bytes_per_second"), 256 * 1024 / 8);
    const double clock = sampleValue(body, "lumarectix_clock_synchronised");
    EXPECT_TRUE(clock == 0 || clock == 1) << body;
    const double exceeded = sampleValue(body, "lumarectix_video_rate_exceeded");
    EXPECT_TRUE(exceeded == 0 || exceeded == 1) << body;
    EXPECT_EQ(sampleValue(body, "lumarectix_gaps_total"), 0) << body;
    // Every file of the test signal ends with sound and picture of one length: the offset of
    // what the files hold stays within a sound buffer of 0.
    EXPECT_LT(std::abs(sampleValue(body, "lumarectix_av_offset_seconds")), 0.03) << body;
    EXPECT_GT(sampleValue(body, "lumarectix_disk_free_bytes"), 0) << body;

    rec.signal(SIGTERM);
    EXPECT_EQ(ExitCode(rec.wait(60)), 0) << rec.output();
}

TEST(Metrics, APortInUseIsSaidInPlainWords) {
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    TempFolder folder("metrics-taken");
    RecorderProcess rec({"--driver", "Test Signal", "--folder", folder.path, "--for", "5s",
                         "--metrics", address});
    EXPECT_EQ(ExitCode(rec.wait(60)), 3) << rec.output();
    EXPECT_NE(rec.errors().find("can't serve metrics at " + address +
                                ": the port is in use by another program - aborting"),
              std::string::npos)
        << rec.errors();
    ::close(taken);
}

}  // namespace
}  // namespace lx::test
