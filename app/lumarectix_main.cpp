// lumarectix: the desktop program. One window per user session, at raised priority, on the
// capture driver chosen with --driver (the built-in test signal with --driver "Test Signal").
#include <QApplication>
#include <QFile>
#include <QTimer>
#include <cstdio>

#include "platform/clock.h"
#include "ui/app_start.h"
#include "ui/main_window.h"
#include "ui/skin_layout.h"
#include "ui/skinned_controls.h"

using namespace lx;
using namespace lx::ui;

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitStartFailed = 3;

// --screenshot: optionally record a while, then save the window's picture and close it.
void scheduleScreenshot(CFramewardenDlg& window, const AppOptions& o) {
    if (o.recordForMs > 0) {
        QTimer::singleShot(300, &window, [&window] { window.onCommand(kIdStart); });
    }
    int takeAtMs = o.screenshotAfterMs + (o.recordForMs > 0 ? 300 : 0);
    QString path = QString::fromStdString(o.screenshotPath);
    QTimer::singleShot(takeAtMs, &window, [&window, path] {
        if (!window.grab().save(path))
            std::fprintf(stderr, "lumarectix: cannot write %s\n", qPrintable(path));
    });
    int endAtMs = std::max(takeAtMs, o.recordForMs + 300) + 200;
    QTimer::singleShot(endAtMs, &window, [&window, o] {
        if (o.recordForMs > 0)
            window.onCommand(kIdStop);
        window.accept();
    });
}

}  // namespace

int main(int argc, char** argv) {
    // The command line first: --help, --version and a bad option need no display.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QString error;
    auto parsed = ParseAppOptions(args, &error);
    if (!parsed) {
        std::fprintf(stderr, "lumarectix: %s\n", qPrintable(error));
        return kExitUsage;
    }
    if (parsed->help) {
        std::fputs(kAppUsage, stdout);
        return 0;
    }
    if (parsed->version) {
        std::printf("lumarectix %s\n", LX_VERSION_STRING);
        return 0;
    }
    const AppOptions& o = *parsed;

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kWindowTitle));
    QApplication::setApplicationVersion(QStringLiteral(LX_VERSION_STRING));
    QGuiApplication::setDesktopFileName(QStringLiteral("example.lumarectix.Recorder"));

    // A window already open comes to the front instead.
    SingleInstance instance(InstanceLockName());
    if (!instance.claim())
        return 0;

    InitSkinResources();
    Clock clock(o.clockSpeed);
    WindowOptions options;
    options.driverMatch = o.driverMatch;
    options.capture.signalOptions = o.signalOptions;
    CFramewardenDlg window(clock, options, DefaultUiHooks());
    RaiseProcessPriority();
    QObject::connect(&instance, &SingleInstance::activationRequested, &window,
                     &CFramewardenDlg::activateFromOutside);
    if (!window.initialise())
        return kExitStartFailed;  // the message box said why
    if (!o.screenshotPath.empty())
        scheduleScreenshot(window, o);
    window.exec();
    return 0;
}
