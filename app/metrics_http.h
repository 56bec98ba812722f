// The metrics endpoint's HTTP side: one thread answering GET /metrics on a listening socket.
// It polls every connection without blocking, so a client that sends nothing, sends slowly or
// reads its answer slowly never holds up another: each has kHttpClientSeconds from its connect
// to its last byte, at most kHttpClients are open (a new one closes the oldest), and a request
// larger than kHttpRequestBytes is refused.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace lx {

constexpr int kHttpClientSeconds = 5;
constexpr int kHttpClients = 64;
constexpr size_t kHttpRequestBytes = 8192;

class MetricsHttp {
public:
    // address: "HOST:PORT" or "[V6]:PORT" with a numeric host (as ParseMetricsAddress gives it).
    // body: the text of one answer, called on the server's thread. null, with *error saying why
    // in plain words (the port in use, an address not on this machine), when it cannot listen.
    static std::unique_ptr<MetricsHttp> Start(const std::string& address,
                                              std::function<std::string()> body,
                                              std::string* error);
    ~MetricsHttp();  // stops the thread and closes every connection
    int port() const;

    struct Impl;

private:
    explicit MetricsHttp(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace lx
