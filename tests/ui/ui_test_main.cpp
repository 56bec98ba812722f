// The UI tests run inside one QApplication on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>

#include "ui/skin_layout.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lumarectix Recorder"));
    lx::ui::InitSkinResources();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
