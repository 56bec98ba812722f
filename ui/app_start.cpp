// CFramewardenApp's start: the one-window-per-session lock, raised priority, command-line options.
#include "ui/app_start.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QLocalSocket>

namespace lx::ui {

namespace {
// Supplies three separate pieces of start-up work: the single-instance lock, the priority raise
// and the option parser. The lock is a local socket server with a per-user name. A starting
// process first tries to connect to that name and listens on it only when nobody answers, so the
// connection attempt is itself the test for a running instance. In the process that listens,
// onConnection turns a line sent by a later start into activationRequested. The timeout bounds
// each blocking socket wait, in milliseconds.
constexpr int kConnectTimeoutMs = 1000;
constexpr QByteArrayView kActivate = "activate\n";
}  // namespace

QString InstanceLockName() {
    QString name = qEnvironmentVariable("LUMARECTIX_INSTANCE_NAME");
    // A variable that is set but empty counts as unset.
    if (!name.isEmpty())
        return name;
    // The user id keeps two users on one machine from competing for the same name.
    return QStringLiteral("lumarectix-recorder-%1").arg(getuid());
}

SingleInstance::SingleInstance(QString name, QObject* parent)
    : QObject(parent), name_(std::move(name)) {
    // Connected before claim() can start listening, so no early connection goes unnoticed.
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

SingleInstance::~SingleInstance() {
    server_.close();
}

// Being able to connect is what counts as a running instance. The result of the write is not
// looked at, so true does not prove that the request was read.
bool SingleInstance::askRunningInstance() {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(kConnectTimeoutMs))
        return false;
    socket.write(kActivate.data(), kActivate.size());
    // The write is only buffered and no event loop runs here, so this wait is what sends the line
    // before the local socket goes away.
    socket.waitForBytesWritten(kConnectTimeoutMs);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::claim() {
    // Without this, a second claim() could connect to this object's own server and take itself for
    // another instance.
    if (server_.isListening())
        return true;
    if (askRunningInstance())
        return false;
    // Has to be set before listen() to apply to the socket it creates; it limits access to the
    // same user.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (server_.listen(name_))
        return true;
    // A crashed instance can leave its socket file behind, which makes listen() fail although
    // nobody answers. removeServer() may run only after the second attempt to connect has failed,
    // or it would take the name from a live instance.
    if (server_.serverError() == QAbstractSocket::AddressInUseError) {
        // Someone may have started between our two tries; otherwise the name is a leftover.
        if (askRunningInstance())
            return false;
        QLocalServer::removeServer(name_);
        if (server_.listen(name_))
            return true;
    }
    // Here true means only that the program may go on; holdsLock() stays false and later starts
    // cannot reach this one.
    return true;  // no lock to be had: run without one rather than not at all
}

void SingleInstance::onConnection() {
    // Loops because several connections may be waiting by the time the slot runs. Each socket
    // deletes itself once its peer disconnects.
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Only the line end matters: the text before it is not compared with kActivate, and
            // two lines arriving in one read raise one signal.
            if (socket->readAll().contains('\n'))
                Q_EMIT activationRequested();
        });
    }
}

// The 0 stands for the caller. A negative nice value normally needs a privilege; without it the
// call fails and the result is false.
bool RaiseProcessPriority() {
    return setpriority(PRIO_PROCESS, 0, -10) == 0;
}

const char kAppUsage[] =
    "usage: lumarectix [--driver TEXT] [--signal OPTIONS] [--clock-speed K]\n"
    "                  [--screenshot FILE [--screenshot-after MS] [--record-for MS]]\n"
    "  --driver TEXT         part of the capture driver's description (default \"Osprey\";\n"
    "                        \"Test Signal\" selects the built-in test signal)\n"
    "  --signal OPTIONS      the test signal's fault options, e.g. format=UYVY,std=6\n"
    "  --clock-speed K       run the engine clock K times faster than real time\n"
    "  --screenshot FILE     save a picture of the window after MS (default 3000) and quit;\n"
    "                        with --record-for, Start is pressed first and Stop MS later\n"
    "  --help, --version     this text, the program's version\n"
    "Exit status: 0 the window was closed, 2 bad usage, 3 the start-up failed (the message\n"
    "box said why) or there is no display.\n";

// Expects args without the program's name, which would be refused as an unknown option. error must
// not be null. Help and version only set flags and parsing goes on, so a bad option after --help
// still gives nullopt. When an option is repeated, the last value wins.
std::optional<AppOptions> ParseAppOptions(const QStringList& args, QString* error) {
    AppOptions o;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Moves the loop's own i on to the value, so the loop does not read it as an option. The
        // reference a stays on the option itself, which lets later messages still name it.
        auto value = [&](QString* out, const char* what) {
            if (i + 1 >= args.size()) {
                *error = QStringLiteral("%1 needs a value: %2").arg(a, what);
                return false;
            }
            *out = args[++i];
            return true;
        };
        // Builds on value() and leaves *out alone unless the text is a whole number that fits an
        // int and is at least low. --record-for has 1 as its lowest value, since 0 is the default
        // that stands for no recording.
        auto number = [&](int* out, int low) {
            QString v;
            if (!value(&v, "a number of milliseconds"))
                return false;
            bool ok = false;
            int n = v.toInt(&ok);
            if (!ok || n < low) {
                *error = QStringLiteral(
                             "%1 takes a whole number of milliseconds of at least %2, "
                             "not %3")
                             .arg(a)
                             .arg(low)
                             .arg(v);
                return false;
            }
            *out = n;
            return true;
        };
        QString v;
        if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            o.help = true;
        } else if (a == QLatin1String("--version")) {
            o.version = true;
        } else if (a == QLatin1String("--driver")) {
            if (!value(&v, "part of the capture driver's description"))
                return std::nullopt;
            o.driverMatch = v.toStdString();
        } else if (a == QLatin1String("--signal")) {
            if (!value(&v, "the test signal's options, e.g. format=UYVY,std=6"))
                return std::nullopt;
            o.signalOptions = v.toStdString();
        } else if (a == QLatin1String("--clock-speed")) {
            if (!value(&v, "a speed above 0, up to 10000"))
                return std::nullopt;
            bool ok = false;
            // Written before the check, which does no harm because a refused value discards the
            // whole of o.
            o.clockSpeed = v.toDouble(&ok);
            if (!ok || o.clockSpeed <= 0 || o.clockSpeed > 10000) {
                *error = QStringLiteral("--clock-speed takes a speed above 0, up to 10000, not %1")
                             .arg(v);
                return std::nullopt;
            }
        } else if (a == QLatin1String("--screenshot")) {
            if (!value(&v, "the picture's file name"))
                return std::nullopt;
            o.screenshotPath = v.toStdString();
        } else if (a == QLatin1String("--screenshot-after")) {
            if (!number(&o.screenshotAfterMs, 0))
                return std::nullopt;
        } else if (a == QLatin1String("--record-for")) {
            if (!number(&o.recordForMs, 1))
                return std::nullopt;
        } else {
            *error = QStringLiteral(
                         "unknown option %1; the options are --driver, --signal, "
                         "--clock-speed, --screenshot, --screenshot-after, "
                         "--record-for, --help, --version")
                         .arg(a);
            return std::nullopt;
        }
    }
    return o;
}

}  // namespace lx::ui
