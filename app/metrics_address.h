// Where the metrics are served: "PORT" (loopback), "HOST:PORT" with an IPv4 address or
// "localhost", or "[IPv6]:PORT". Port 0 takes any free port (the recorder prints the one it got).
#pragma once

#include <optional>
#include <string>

namespace lx {

// The address in the form the HTTP listener takes ("127.0.0.1:9101", "[::1]:9101"); nullopt
// when malformed.
std::optional<std::string> ParseMetricsAddress(const std::string& text);

}  // namespace lx
