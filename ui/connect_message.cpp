// The text shown when no capture driver could be connected: what was sought and found, what to do.
#include "ui/connect_message.h"

#include <QStringList>

namespace lx::ui {

// Builds one message from the fixed text, the name sought, the devices found, the reason if there
// is one, and a command line example for choosing another driver.
QString ConnectFailureMessage(const char* fixedText, const std::string& match,
                              const std::vector<std::string>& found, const std::string& reason) {
    QStringList devices;
    for (const std::string& d : found)
        devices << QString::fromStdString(d);
    QString text = QString::fromLatin1(fixedText);
    text += QStringLiteral("\n\nLooked for: a capture driver whose name contains \"%1\"")
                .arg(QString::fromStdString(match));
    // Two devices A and B read "Found: A; B"; an empty list says so in words instead of leaving a
    // blank.
    text += QStringLiteral("\nFound: %1")
                .arg(devices.isEmpty() ? QStringLiteral("no capture device")
                                       : devices.join(QStringLiteral("; ")));
    // An empty reason drops the whole line, label included.
    if (!reason.empty())
        text += QStringLiteral("\nReason: %1").arg(QString::fromStdString(reason));
    text += QStringLiteral(
        "\n\nTo choose another, start the program with --driver TEXT, for example:\n"
        "lumarectix --driver \"Test Signal\"");
    return text;
}

}  // namespace lx::ui
