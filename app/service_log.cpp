// Writing one log line per event: to the journal with its fields, or to standard error.
#include "app/service_log.h"

#include <sys/stat.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <cstdlib>

#include "app/record_options.h"  // Printable

namespace lx {

// Sends each event either to the journal as structured fields or to standard error as plain text.
// LogEvent asks stderrIsJournal which one applies and takes the event's MESSAGE_ID from
// logMessageId. Journal filters match on these ids, so a changed id hides events from them.
const char* logMessageId(LogKind kind) {
    switch (kind) {
        case LogKind::Started:
            return "6a1d0f5e3b2c4e8f9a7b1c2d3e4f5a60";
        case LogKind::FileClosed:
            return "6a1d0f5e3b2c4e8f9a7b1c2d3e4f5a61";
        case LogKind::Aborted:
            return "6a1d0f5e3b2c4e8f9a7b1c2d3e4f5a62";
        case LogKind::Reconnecting:
            return "6a1d0f5e3b2c4e8f9a7b1c2d3e4f5a63";
        case LogKind::Reconnected:
            return "6a1d0f5e3b2c4e8f9a7b1c2d3e4f5a64";
        case LogKind::Stopped:
            return "6a1d0f5e3b2c4e8f9a7b1c2d3e4f5a65";
        case LogKind::LowDisk:
            return "6a1d0f5e3b2c4e8f9a7b1c2d3e4f5a66";
        case LogKind::Refused:
            return "6a1d0f5e3b2c4e8f9a7b1c2d3e4f5a67";
    }
    return "6a1d0f5e3b2c4e8f9a7b1c2d3e4f5a6f";
}

namespace {

// Standard error goes to the journal when JOURNAL_STREAM names its device and inode.
bool stderrIsJournal() {
    // Determined once, at the first event; a later redirection of standard error goes unnoticed.
    static const bool journal = [] {
        const char* stream = std::getenv("JOURNAL_STREAM");
        struct stat st {};
        if (!stream || fstat(2, &st) != 0)
            return false;
        unsigned long long dev = 0, ino = 0;
        if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2)
            return false;
        // The variable alone proves nothing, since a child process inherits it even when its
        // standard error is redirected elsewhere.
        return dev == (unsigned long long)st.st_dev && ino == (unsigned long long)st.st_ino;
    }();
    return journal;
}

}  // namespace

void LogEvent(LogKind kind, int priority, const std::string& text, const LogFile& file) {
    // A path with a newline or an escape sequence in it makes one line that shows what it is.
    const std::string message = Printable(text);
    if (stderrIsJournal()) {
        if (file.path.empty()) {
            sd_journal_send("MESSAGE=%s", message.c_str(), "MESSAGE_ID=%s", logMessageId(kind),
                            "PRIORITY=%d", priority, nullptr);
        } else {
            sd_journal_send("MESSAGE=%s", message.c_str(), "MESSAGE_ID=%s", logMessageId(kind),
                            "PRIORITY=%d", priority, "LUMARECTIX_FILE=%s", file.path.c_str(),
                            "LUMARECTIX_FILE_NUMBER=%05u", file.number, nullptr);
        }
        return;
    }
    std::fprintf(stderr, "%s\n", message.c_str());
}

}  // namespace lx
