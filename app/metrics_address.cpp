// Parsing the --metrics address: a bare port, HOST:PORT or [IPv6]:PORT, checked before listening.
#include "app/metrics_address.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace lx {

namespace {

// Turns the text of a metrics address into what a listener takes, trying a bare port, then a
// bracketed IPv6 host, then HOST:PORT. The five-digit limit keeps atoi from overflowing: 65535
// passes, 65536 does not.
bool validPort(const std::string& s) {
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return std::atoi(s.c_str()) <= 65535;
}

}  // namespace

std::optional<std::string> ParseMetricsAddress(const std::string& text) {
    if (validPort(text))
        return "127.0.0.1:" + text;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find("]:");
        if (close == std::string::npos)
            return std::nullopt;
        // For "[::1]:9101" close is 4, so the host is the three characters from 1 and the port
        // starts at 6.
        std::string host = text.substr(1, close - 1);
        in6_addr a6{};
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1 || !validPort(text.substr(close + 2)))
            return std::nullopt;
        return text;
    }
    // An IPv6 address without brackets also gets here, and fails the IPv4 check below.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || !validPort(text.substr(colon + 1)))
        return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host == "localhost")
        return "127.0.0.1:" + text.substr(colon + 1);
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1)
        return std::nullopt;
    return text;
}

}  // namespace lx
