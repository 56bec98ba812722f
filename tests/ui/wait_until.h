// A wait on the event loop that fails the test when its time runs out, naming what it waited for.
#pragma once

#include <gtest/gtest.h>

#include <QTest>

// Runs the event loop until `condition` holds. When `timeoutMs` pass first the test fails with
// the condition's text and the calling function returns (as ASSERT_* does); more may be streamed
// after it, e.g. the value last seen. A helper that waits is called in ASSERT_NO_FATAL_FAILURE.
#define LX_WAIT_UNTIL(condition, timeoutMs)                                    \
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(condition); }, (timeoutMs))) \
        << "waited " << (timeoutMs) << " ms for " #condition "; "
