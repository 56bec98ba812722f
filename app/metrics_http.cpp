// A small poll() loop serving GET /metrics: accept, read the request head, write the answer, close.
#include "app/metrics_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

namespace lx {

namespace {

using SteadyClock = std::chrono::steady_clock;

// One connection, which carries one request and one answer. It collects the request in in, then
// turns to answering and sends out. An fd of -1 marks it closed, to be erased at the end of the
// pass in run().
struct Client {
    int fd = -1;
    // Set once when the connection is accepted and not moved by progress, so it limits reading and
    // answering together.
    SteadyClock::time_point deadline;
    std::string in, out;
    size_t sent = 0;
    bool answering = false;
};

// With head set the body is left out, but Content-Length still gives its size, as HTTP has it for
// HEAD. The close header matches serve(), which closes after one answer.
std::string answer(int code, const char* reason, const std::string& type, const std::string& body,
                   bool head) {
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + (head ? std::string() : body);
}

// The answer to a complete request head.
std::string respond(const std::string& head, const std::function<std::string()>& body) {
    const std::string line = head.substr(0, head.find("\r\n"));
    // Without a first space, sp1 + 1 wraps round to 0 and the second search finds nothing either,
    // so both can be tested together below.
    const size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos)
        return answer(400, "Bad Request", "text/plain", "bad request\n", false);
    const std::string method = line.substr(0, sp1);
    // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, which gives "/metrics?x=1"; the
    // next line cuts it to "/metrics".
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    target = target.substr(0, target.find('?'));
    if (method != "GET" && method != "HEAD")
        return answer(405, "Method Not Allowed", "text/plain", "GET /metrics\n", false);
    if (target != "/metrics")
        return answer(404, "Not Found", "text/plain", "the metrics are at /metrics\n",
                      method == "HEAD");
    // body() is called for HEAD too, since its size goes into the header.
    return answer(200, "OK", "text/plain; version=0.0.4; charset=utf-8", body(), method == "HEAD");
}

// host and port of "HOST:PORT" or "[V6]:PORT".
bool splitAddress(const std::string& address, std::string* host, std::string* port) {
    // The last colon, because an IPv6 address has colons of its own: "[::1]:9101" splits into
    // "[::1]" and "9101".
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return false;
    *host = address.substr(0, colon);
    *port = address.substr(colon + 1);
    // getaddrinfo takes a numeric IPv6 address without its brackets.
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
        *host = host->substr(1, host->size() - 2);
    return !host->empty() && !port->empty();
}

}  // namespace

// The sockets and the thread that serves them. Start() fills in the fields before it starts the
// thread; after that the client list lives in run() alone, so no lock is needed.
struct MetricsHttp::Impl {
    int listener = -1;
    int wake = -1;  // eventfd: the destructor's stop
    int port = 0;
    // Called on the server's thread, once for each request answered with 200.
    std::function<std::string()> body;
    std::thread thread;

    // Also cleans up after a Start() that failed part way: then no thread runs and only the
    // descriptors already open are closed. With a thread, the join comes before the closing, so
    // that run() never polls a closed descriptor.
    ~Impl() {
        if (thread.joinable()) {
            const uint64_t one = 1;
            (void)!::write(wake, &one, sizeof one);
            thread.join();
        }
        if (listener >= 0)
            ::close(listener);
        if (wake >= 0)
            ::close(wake);
    }

    void run() {
        std::deque<Client> clients;
        for (;;) {
            // The order matters: wake is at 0, the listener at 1 and client i at i + 2.
            std::vector<pollfd> fds = {{wake, POLLIN, 0}, {listener, POLLIN, 0}};
            const auto now = SteadyClock::now();
            // Without clients there is no deadline to keep, and poll() waits without limit.
            int timeoutMs = -1;
            for (const Client& c : clients) {
                fds.push_back({c.fd, short(c.answering ? POLLOUT : POLLIN), 0});
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
                // The cast drops part of a millisecond, so 1 is added: with 0.4 ms left, poll()
                // waits 1 ms instead of returning at once again and again until the deadline.
                const int ms = int(std::max<long long>(0, left) + 1);
                timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
            }
            if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR)
                return;
            if (fds[0].revents)
                break;
            // Before accept(), which may drop the oldest client and shift the indices away from
            // fds. For the same reason serve() only marks a client closed and leaves the erasing
            // to the loop below.
            for (size_t i = 0; i < clients.size(); ++i)
                serve(clients[i], fds[i + 2].revents);
            if (fds[1].revents & POLLIN)
                accept(clients);
            const auto after = SteadyClock::now();
            for (auto it = clients.begin(); it != clients.end();) {
                if (it->fd < 0 || after >= it->deadline) {
                    if (it->fd >= 0)
                        ::close(it->fd);
                    it = clients.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (Client& c : clients)
            ::close(c.fd);
    }

    void accept(std::deque<Client>& clients) {
        // Takes every waiting connection. The listener does not block, so accept4 fails when none
        // is left and ends the loop.
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            if (clients.size() >= size_t(kHttpClients)) {  // the oldest makes room
                // serve() may have closed this one earlier in the same pass.
                if (clients.front().fd >= 0)
                    ::close(clients.front().fd);
                clients.pop_front();
            }
            Client c;
            c.fd = fd;
            c.deadline = SteadyClock::now() + std::chrono::seconds(kHttpClientSeconds);
            clients.push_back(std::move(c));
        }
    }

    // One step for a client that poll() reported. An error or hang-up also counts as an event: the
    // recv or send then tells what happened.
    void serve(Client& c, short revents) {
        if (c.fd < 0 || !revents)
            return;
        if (!c.answering) {
            char buffer[2048];
            const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                // 0 means the other side has closed. EAGAIN and EINTR are no failure; the client
                // waits for the next poll().
                if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    ::close(c.fd), c.fd = -1;
                return;
            }
            c.in.append(buffer, size_t(n));
            // Searched in all that has come so far, since the blank line may be split between two
            // reads.
            const size_t end = c.in.find("\r\n\r\n");
            if (end != std::string::npos)
                c.out = respond(c.in.substr(0, end), body);
            else if (c.in.size() > kHttpRequestBytes)
                c.out = answer(431, "Request Header Fields Too Large", "text/plain",
                               "request too large\n", false);
            else
                return;
            // Goes straight on to send, without waiting for another poll(); a short answer is
            // often done in this same step.
            c.answering = true;
        }
        // Goes on where the last send stopped: if 50000 of 70000 bytes were taken, the next one
        // starts at 50000. MSG_NOSIGNAL makes a closed connection an error here instead of a
        // SIGPIPE that would end the process.
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0)
            c.sent += size_t(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || c.sent == c.out.size())
            ::close(c.fd), c.fd = -1;
    }
};

MetricsHttp::MetricsHttp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MetricsHttp::~MetricsHttp() = default;

// Opens the socket on the caller's thread, so that a failure can be returned with its reason; the
// serving thread starts last.
std::unique_ptr<MetricsHttp> MetricsHttp::Start(const std::string& address,
                                                std::function<std::string()> body,
                                                std::string* error) {
    std::string host, port;
    if (!splitAddress(address, &host, &port)) {
        *error = "can't serve metrics at " + address + ": not HOST:PORT";
        return nullptr;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numbers only, so no name lookup can delay the start; a host name fails here.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        *error = "can't serve metrics at " + address + ": " + gai_strerror(rc);
        return nullptr;
    }
    // Owns the descriptors from here on: each return below closes them through ~Impl.
    auto impl = std::make_unique<Impl>();
    impl->body = std::move(body);
    impl->listener = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Kept at once, before another call can change errno. It counts only if socket() failed;
    // otherwise bind and listen decide it.
    int why = errno;
    if (impl->listener >= 0) {
        // Lets a restarted program bind while old connections to the port are still in TIME_WAIT.
        const int on = 1;
        ::setsockopt(impl->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // An IPv6 address then serves IPv6 only, and "[::]:9101" does not take the IPv4 port as
        // well.
        if (found->ai_family == AF_INET6)
            ::setsockopt(impl->listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (::bind(impl->listener, found->ai_addr, found->ai_addrlen) != 0 ||
            ::listen(impl->listener, 128) != 0)
            why = errno;
        else
            why = 0;
    }
    ::freeaddrinfo(found);
    if (why != 0) {
        *error = "can't serve metrics at " + address + ": " +
                 (why == EADDRINUSE       ? "the port is in use by another program"
                  : why == EADDRNOTAVAIL ? "the address is not one of this machine's"
                  : why == EACCES        ? "ports below 1024 need privileges"
                                         : std::strerror(why));
        return nullptr;
    }
    // Asked from the socket itself, because for port 0 the system has chosen the number.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&bound), &length);
    impl->port = ntohs(bound.ss_family == AF_INET6
                           ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // Made before the thread, which polls it from its first pass.
    impl->wake = ::eventfd(0, EFD_CLOEXEC);
    if (impl->wake < 0) {
        *error = std::string("can't serve metrics: ") + std::strerror(errno);
        return nullptr;
    }
    // The Impl stays at its place on the heap when the unique_ptr moves, and its destructor joins
    // the thread, so the pointer outlasts run().
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<MetricsHttp>(new MetricsHttp(std::move(impl)));
}

int MetricsHttp::port() const {
    return impl_->port;
}

}  // namespace lx
