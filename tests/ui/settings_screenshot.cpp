// Saves a picture of the settings dialog filled with the longest values it can hold (for
// docs/): settings_screenshot FILE. Run on a real display (tools/screenshots.sh uses Xvfb).
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "settings/settings_dialog.h"
#include "settings/settings_store.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lumarectix Recorder"));
    if (argc != 2) {
        std::fprintf(stderr, "usage: settings_screenshot FILE\n");
        return 2;
    }
    lx::CSettingsDlg dialog;
    dialog.m_folder =
        QStringLiteral("/home/operator/Videos/Lumarectix/Recordings/Camera 2 - Main Entrance/");
    dialog.m_videoBitrateKbps = 1024;
    dialog.m_audioFormat = QString::fromLatin1(lx::kAudioFormats[2]);
    dialog.m_minutesPerFile = 120;
    dialog.m_keyFrameInterval = 3000;
    dialog.m_transparencyPercent = 100;
    dialog.m_keepDays = 3650;
    dialog.m_dateTimeCorner = 2;
    QString path = QString::fromLocal8Bit(argv[1]);
    int rc = 1;
    QTimer::singleShot(500, &dialog, [&] {
        rc = dialog.grab().save(path) ? 0 : 1;
        dialog.reject();
    });
    dialog.run();
    return rc;
}
