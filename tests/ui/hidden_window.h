// The live picture of a hidden or minimised window: nothing is drawn until it is shown again.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "wait_until.h"

namespace lx::ui {

// `frames` counts what the live picture has drawn (shown, or put on the X server): it stands
// still while `window` is hidden, and again while it is minimised, and moves once it is back.
// Call it in ASSERT_NO_FATAL_FAILURE: a wait that runs out ends it.
inline void ExpectNothingDrawnWhileHiddenOrMinimised(QWidget& window,
                                                     const std::function<uint64_t()>& frames) {
    LX_WAIT_UNTIL(frames() >= 2, 10000) << "frames drawn: " << frames();
    for (bool minimise : {false, true}) {
        SCOPED_TRACE(minimise ? "minimised" : "hidden");
        if (minimise) {
            window.showMinimized();
        } else {
            window.hide();
        }
        QCoreApplication::processEvents();
        const uint64_t before = frames();
        // Ten frame times of the signal pass; a frame in flight may still land.
        QTest::qWait(400);
        EXPECT_LE(frames(), before + 1);
        window.showNormal();
        LX_WAIT_UNTIL(frames() >= before + 3, 10000) << "frames drawn: " << frames();
    }
}

}  // namespace lx::ui
