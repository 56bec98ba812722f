// lumarectix: the desktop program. One window per user session, at raised priority, on the
// capture driver chosen with --driver (the built-in test signal with --driver "Test Signal").
#include <QApplication>
#include <QFile>
#include <QMessageBox>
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

void savePicture(QWidget& widget, const QString& path) {
    if (!widget.grab().save(path))
        std::fprintf(stderr, "lumarectix: cannot write %s\n", qPrintable(path));
}

// --screenshot: optionally record a while (Start at 300 ms, Stop recordForMs later), save the
// window's picture screenshotAfterMs after the start (or after Start), and close it.
void scheduleScreenshot(CFramewardenDlg& window, const AppOptions& o) {
    int stopAtMs = 0;
    if (o.recordForMs > 0) {
        stopAtMs = 300 + o.recordForMs;
        QTimer::singleShot(300, &window, [&window] { window.onCommand(kIdStart); });
        QTimer::singleShot(stopAtMs, &window, [&window] { window.onCommand(kIdStop); });
    }
    int takeAtMs = o.screenshotAfterMs + (o.recordForMs > 0 ? 300 : 0);
    QString path = QString::fromStdString(o.screenshotPath);
    QTimer::singleShot(takeAtMs, &window, [&window, path] { savePicture(window, path); });
    QTimer::singleShot(std::max(takeAtMs, stopAtMs) + 200, &window, [&window] { window.accept(); });
}

// With --screenshot, a start-up message is pictured and closed instead of waiting for OK.
UiHooks ScreenshotHooks(const AppOptions& o) {
    UiHooks hooks = DefaultUiHooks();
    QString path = QString::fromStdString(o.screenshotPath);
    hooks.message = [path](const QString& text) {
        QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kWindowTitle), text,
                        QMessageBox::Ok);
        QTimer::singleShot(500, &box, [&box, path] {
            savePicture(box, path);
            box.accept();
        });
        box.exec();
    };
    return hooks;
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
    // Qt would abort without a display; say so instead.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fprintf(stderr,
                     "lumarectix: no display (DISPLAY and WAYLAND_DISPLAY are not set); "
                     "lumarectix-record records without one\n");
        return kExitStartFailed;
    }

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
    CFramewardenDlg window(clock, options,
                           o.screenshotPath.empty() ? DefaultUiHooks() : ScreenshotHooks(o));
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
