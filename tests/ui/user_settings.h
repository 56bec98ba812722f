// The settings the window under test starts with: its own settings folder
// (LUMARECTIX_SETTINGS_DIR) whose user.conf names the recording folder, and any further lines.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

namespace lx::ui {

// Fails the test when either folder is missing or the file cannot be written; callers wrap it
// in ASSERT_NO_FATAL_FAILURE.
inline void UseSettings(const QTemporaryDir& settingsDir, const QTemporaryDir& recordings,
                        const QByteArray& more = {}) {
    ASSERT_TRUE(settingsDir.isValid() && recordings.isValid());
    qputenv("LUMARECTIX_SETTINGS_DIR", settingsDir.path().toUtf8());
    QFile f(settingsDir.filePath("user.conf"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[General]\nPath=" + recordings.path().toUtf8() + "/\n" + more);
}

}  // namespace lx::ui
