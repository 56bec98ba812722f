// The recorder's log: one line per event, to the journal with fields when standard error is
// connected to it (a service), otherwise the same line on standard error.
//
// Journal fields: MESSAGE, MESSAGE_ID (one per kind of event, below), PRIORITY (syslog levels),
// LUMARECTIX_FILE and LUMARECTIX_FILE_NUMBER when the event concerns a file.
#pragma once

#include <cstdint>
#include <string>

namespace lx {

enum class LogKind {
    Started,       // the recording began
    FileClosed,    // a file of the chain was closed
    Aborted,       // the capture ended by itself or a write failed
    Reconnecting,  // a reconnect attempt failed; the next one is due later
    Reconnected,   // recording again after a gap
    Stopped,       // the recording ended
    LowDisk,       // stopped for low disk space
    Refused,       // another recorder holds the device or the folder
};

// The MESSAGE_ID of a kind (32 hex digits).
const char* logMessageId(LogKind kind);

struct LogFile {
    std::string path;  // empty: the event concerns no file
    uint32_t number = 0;
};

// priority: a syslog level, 0 (emergency) .. 7 (debug); 3 error, 4 warning, 5 notice, 6 info.
void LogEvent(LogKind kind, int priority, const std::string& message, const LogFile& file = {});

}  // namespace lx
