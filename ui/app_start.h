// CFramewardenApp: the desktop program's start. One recorder window per user session: the
// first start holds a named local lock (a QLocalServer); a later start connects to it, asks
// the first window to come to the front and ends at once.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <optional>
#include <string>

namespace lx::ui {

// The lock's name for this user ("lumarectix-recorder-<uid>"); LUMARECTIX_INSTANCE_NAME
// replaces it (tests).
QString InstanceLockName();

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString name, QObject* parent = nullptr);
    ~SingleInstance() override;

    // true: this process now holds the lock. false: another instance holds it and was asked
    // to come to the front (this process should end). A lock left by a crashed instance is
    // taken over.
    bool claim();
    bool holdsLock() const { return server_.isListening(); }

Q_SIGNALS:
    // A later start asked this instance to show its window.
    void activationRequested();

private:
    bool askRunningInstance();
    void onConnection();

    QString name_;
    QLocalServer server_;
};

// Raises the process's scheduling priority where allowed (nice -10); silently does nothing
// otherwise. Returns whether it was raised.
bool RaiseProcessPriority();

// The program's command line.
struct AppOptions {
    std::string driverMatch;  // empty: not given (the stored choice, else "Osprey")
    std::string signalOptions;
    double clockSpeed = 1.0;
    std::string screenshotPath;  // when set: save a picture of the window after screenshotAfterMs
    int screenshotAfterMs = 3000;
    int recordForMs = 0;  // with a screenshot: press Start first, Stop this long after
    bool help = false;
    bool version = false;
};
extern const char kAppUsage[];
// nullopt with *error set on a bad command line: one line naming the option and what it
// accepts.
std::optional<AppOptions> ParseAppOptions(const QStringList& args, QString* error);

}  // namespace lx::ui
