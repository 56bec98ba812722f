// The service manager's side of a recording: readiness, status and watchdog pings through
// sd_notify, and the health rule that decides whether a watchdog ping may go out.
//
// Everything here is a no-op when the process was not started by a service manager (no
// NOTIFY_SOCKET), so the headless command behaves the same from a terminal.
#pragma once

#include <cstdint>
#include <string>

namespace lx {

struct ServiceNotifier {
    bool enabled = false;          // NOTIFY_SOCKET is set
    int64_t watchdogPeriodUs = 0;  // WATCHDOG_USEC for this process; 0: no watchdog
};

// Reads the environment once (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID).
ServiceNotifier OpenServiceNotifier();

// READY=1 with the first status line: the first file is open and frames are coming.
void NotifyReady(const ServiceNotifier& n, const std::string& status);
// STATUS=text: the status line, once a second.
void NotifyStatus(const ServiceNotifier& n, const std::string& status);
// WATCHDOG=1. Call only when WatchdogDue and WatchdogHealthy say so.
void NotifyWatchdog(const ServiceNotifier& n);
// STOPPING=1 with a last status line.
void NotifyStopping(const ServiceNotifier& n, const std::string& status);

// The health rule, checked once per half watchdog period: a ping goes out only when frames were
// written since the previous check (a stalled capture or a stuck writer stops the pings, and the
// service manager restarts the service), or when the recorder is idle on purpose, waiting for
// its device to come back (a restart would not bring the device back sooner).
struct WatchdogHealth {
    uint64_t framesAtLastCheck = 0;
    bool checked = false;
};
// recording: a recording runs; waitingForDevice: the reconnect loop is between attempts;
// framesWritten: frames written by this process so far (monotonic).
bool WatchdogHealthy(WatchdogHealth& health, bool recording, bool waitingForDevice,
                     uint64_t framesWritten);

}  // namespace lx
