// sd_notify messages (ready, status, watchdog, stopping) and the watchdog's health rule.
#include "app/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace lx {

ServiceNotifier OpenServiceNotifier() {
    ServiceNotifier n;
    const char* socket = std::getenv("NOTIFY_SOCKET");
    n.enabled = socket && *socket;
    uint64_t us = 0;
    // > 0 only when WATCHDOG_USEC is set and WATCHDOG_PID, if set, names this process.
    if (n.enabled && sd_watchdog_enabled(0, &us) > 0)
        n.watchdogPeriodUs = int64_t(us);
    return n;
}

namespace {

// A status line never carries a newline into the key=value protocol.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return text;
}

void send(const ServiceNotifier& n, const std::string& message) {
    if (n.enabled)
        sd_notify(0, message.c_str());
}

}  // namespace

void NotifyReady(const ServiceNotifier& n, const std::string& status) {
    send(n, "READY=1\nSTATUS=" + oneLine(status));
}

void NotifyStatus(const ServiceNotifier& n, const std::string& status) {
    send(n, "STATUS=" + oneLine(status));
}

void NotifyWatchdog(const ServiceNotifier& n) {
    if (n.watchdogPeriodUs > 0)
        send(n, "WATCHDOG=1");
}

void NotifyStopping(const ServiceNotifier& n, const std::string& status) {
    send(n, "STOPPING=1\nSTATUS=" + oneLine(status));
}

bool WatchdogHealthy(WatchdogHealth& health, bool recording, bool waitingForDevice,
                     uint64_t framesWritten) {
    const bool progressed = !health.checked || framesWritten > health.framesAtLastCheck;
    health.framesAtLastCheck = framesWritten;
    health.checked = true;
    if (waitingForDevice)
        return true;
    return recording && progressed;
}

}  // namespace lx
