// The metrics endpoint's HTTP loop on its own: answers while other clients stall, refuses what
// is not GET /metrics, and ends with clients still connected.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/metrics_http.h"

namespace lx {
namespace {

// Drives a running MetricsHttp over real loopback sockets, each server started on port 0 so that
// the system picks a free port, which the test reads back with port(). One test fills the server
// with silent connections, then sends single requests through ask and compares status line and
// body. The other starts servers on addresses that cannot be bound and compares the error text.
// The caller of connectTo owns the descriptor and closes it.
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// The whole answer to request (status line, headers, body), "" when none came within 5 s.
std::string ask(int port, const std::string& request) {
    const int fd = connectTo(port);
    timeval timeout{5, 0};
    // The limit holds for each recv, not for the whole answer.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    // Reads until the server closes the connection (0) or recv fails (-1), so an answer on a
    // connection left open would come back only after the timeout.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        answer.append(buf, size_t(n));
    ::close(fd);
    return answer;
}

TEST(MetricsHttp, AnswersEachRequestWhileOthersStall) {
    // Atomic because the callback runs while this thread blocks in ask; declared before http so
    // that it outlives the server even when an ASSERT returns early.
    std::atomic<int> bodies{0};
    std::string error;
    auto http = MetricsHttp::Start(
        "127.0.0.1:0",
        [&] {
            ++bodies;
            return std::string("lumarectix_recording 1\n");
        },
        &error);
    ASSERT_TRUE(http) << error;
    ASSERT_GT(http->port(), 0);
    // More stalled clients than the server keeps: the oldest make room, none blocks.
    std::vector<int> stalled;
    for (int i = 0; i < kHttpClients + 8; ++i) {
        stalled.push_back(connectTo(http->port()));
        // Odd clients stop partway through the request line, even ones send nothing.
        if (i % 2)
            (void)!::send(stalled.back(), "GET /metr", 9, MSG_NOSIGNAL);
    }
    struct Case {
        const char* request;
        const char* starts;
        const char* body;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", "lumarectix_recording 1\n"},
        {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", "lumarectix_recording 1\n"},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", ""},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 ", "the metrics are at /metrics\n"},
        {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 ", "GET /metrics\n"},
        {"nonsense\r\n\r\n", "HTTP/1.1 400 ", "bad request\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const std::string answer = ask(http->port(), c.request);
        EXPECT_EQ(answer.rfind(c.starts, 0), 0u) << answer;
        const size_t head = answer.find("\r\n\r\n");
        // Must stop here: npos + 4 wraps to 3, and the body check would compare from inside the
        // status line.
        ASSERT_NE(head, std::string::npos) << answer;
        EXPECT_EQ(answer.substr(head + 4), c.body);
    }
    EXPECT_EQ(ask(http->port(), std::string(kHttpRequestBytes + 100, 'x')).rfind("HTTP/1.1 431 ", 0),
              0u);
    // The two GETs and the HEAD of /metrics; the refused requests never build a body.
    EXPECT_EQ(bodies.load(), 3);
    // Stopped with clients still connected.
    http.reset();
    for (int fd : stalled)
        ::close(fd);
}

TEST(MetricsHttp, RefusesAnAddressInUseInPlainWords) {
    std::string error;
    // Kept alive to the end of the test, so its port is still taken when the second Start tries
    // it.
    auto first = MetricsHttp::Start("127.0.0.1:0", [] { return std::string(); }, &error);
    ASSERT_TRUE(first) << error;
    const std::string address = "127.0.0.1:" + std::to_string(first->port());
    EXPECT_FALSE(MetricsHttp::Start(address, [] { return std::string(); }, &error));
    EXPECT_EQ(error, "can't serve metrics at " + address + ": the port is in use by another program");
    // An address from a range reserved for documentation, which no machine should have. The exact
    // match below also shows that error is replaced, not appended to.
    EXPECT_FALSE(MetricsHttp::Start("192.0.2.1:9101", [] { return std::string(); }, &error));
    EXPECT_EQ(error, "can't serve metrics at 192.0.2.1:9101: the address is not one of this "
                     "machine's");
}

}  // namespace
}  // namespace lx
