// Tests of the platform layer: waits, semaphores, threads, message queues, the reference clock.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/fd_io.h"
#include "platform/hex.h"
#include "platform/refclock.h"
#include "platform/sync.h"
#include "platform/thread.h"

using namespace lx;

// The manifest's keys and signatures go through these: every byte comes back, either case is
// read, and anything but pairs of hex digits is refused rather than read as something else.
TEST(Hex, BytesComeBackAndAnythingButPairsOfDigitsIsRefused) {
    std::vector<uint8_t> all(256);
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = uint8_t(i);
    const std::string text = ToHex(all.data(), all.size());
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(text.size() - 4), "feff");
    std::vector<uint8_t> back;
    ASSERT_TRUE(FromHex(text, &back));
    EXPECT_EQ(back, all);
    ASSERT_TRUE(FromHex("ABcd", &back));
    EXPECT_EQ(back, (std::vector<uint8_t>{0xAB, 0xCD}));
    for (const char* bad : {"abc", "0g", "zz", " 0", "0x12", "12 "}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(FromHex(bad, &back));
    }
    ASSERT_TRUE(FromHex("", &back));
    EXPECT_TRUE(back.empty());
}

TEST(Wait, ReportsFirstSignalledInListOrderAndConsumesOnlyIt) {
    Event a, b, c;
    b.set();
    c.set();
    EXPECT_EQ(waitAny({&a, &b, &c}, 0), 1);
    EXPECT_EQ(waitAny({&a, &b, &c}, 0), 2);  // c was left signalled
    EXPECT_EQ(waitAny({&a, &b, &c}, 0), kWaitTimeout);

    Semaphore s;
    s.release(2);
    Event stop;
    stop.set();
    // Semaphore first in the list wins over the stop event, twice, then the stop.
    EXPECT_EQ(waitAny({&s, &stop}, 0), 0);
    EXPECT_EQ(waitAny({&s, &stop}, 0), 0);
    EXPECT_EQ(waitAny({&s, &stop}, 0), 1);
}

TEST(Wait, TimesOutOnTheInjectedClock) {
    Clock fast(1000.0);
    Event never;
    auto t0 = fast.now100ns();
    EXPECT_FALSE(waitOne(never, 5000, &fast));  // 5 s of clock time, 5 ms real
    EXPECT_GE(fast.now100ns() - t0, 5000 * 10000);
}

TEST(Semaphore, RespectsMaximumAndReportsPrevious) {
    Semaphore s(0, 3);
    int32_t prev = -1;
    EXPECT_TRUE(s.release(2, &prev));
    EXPECT_EQ(prev, 0);
    EXPECT_FALSE(s.release(2));  // would exceed 3
    EXPECT_EQ(s.count(), 2);
    EXPECT_FALSE(s.release(0));
    Semaphore big;
    EXPECT_TRUE(big.release(kSemaphoreMax));
    EXPECT_FALSE(big.release(1));
}

TEST(Wait, NoLostWakeUpsBetweenThreads) {
    // A producer releases a semaphore and a consumer waits on it alongside an event; every
    // count must arrive.
    constexpr int kCount = 20000;
    Semaphore items;
    Event stop;
    std::atomic<int> got{0};
    auto consumer = Thread::start(
        [&] {
            for (;;) {
                int r = waitAny({&items, &stop});
                if (r == 1)
                    break;
                got++;
            }
            return 0u;
        },
        {});
    for (int i = 0; i < kCount; ++i)
        items.release(1);
    while (items.count() != 0)
        std::this_thread::yield();
    stop.set();
    consumer->join();
    EXPECT_EQ(got.load(), kCount);
}

TEST(Thread, SuspendedStartExitCodeAndWait) {
    Event ran;
    auto t = Thread::start(
        [&] {
            ran.set();
            return 7u;
        },
        {.stackBytes = 0x20000, .suspended = true, .name = "test"});
    ASSERT_TRUE(t);
    EXPECT_FALSE(waitOne(ran, 20));
    EXPECT_EQ(t->exitCode(), kStillActive);
    t->setPriority(ThreadPriority::Lowest);
    t->resume();
    EXPECT_TRUE(waitOne(*t));  // a thread is signalled when it ends
    EXPECT_EQ(t->exitCode(), 7u);
    EXPECT_TRUE(waitOne(*t, 0));  // and stays signalled
}

TEST(Thread, NeverResumedThreadEndsWithoutRunning) {
    bool ran = false;
    auto t = Thread::start(
        [&] {
            ran = true;
            return 1u;
        },
        {.suspended = true});
    t.reset();
    EXPECT_FALSE(ran);
}

// A function that runs on one thread only goes on there, and ends the process on any other
// thread, one of another name or one Thread::start did not make, saying which it was.
TEST(ThreadDeathTest, AssertOnThreadHoldsOnlyOnTheThreadOfThatName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto runOn = [](const char* name) {
        auto t = Thread::start(
            [] {
                AssertOnThread("videoworker");
                return 7u;
            },
            {.name = name});
        t->join();
        return t->exitCode();
    };
    EXPECT_EQ(runOn("videoworker"), 7u);
    EXPECT_DEATH(runOn("audioworker"),
                 "code of the videoworker thread runs on the thread 'audioworker'");
    EXPECT_DEATH(AssertOnThread("videoworker"),
                 "code of the videoworker thread runs on the thread ''");
}

TEST(Messages, PostNeedsTheQueueAndPeekHonoursTheRange) {
    Event queueReady, posted, done;
    std::vector<uint32_t> seen;
    uint32_t id = 0;
    auto t = Thread::start(
        [&] {
            ThreadMessage m;
            EXPECT_FALSE(peekMessage(&m, 0x401, 0x402, false));  // creates the queue
            queueReady.set();
            waitOne(posted);
            // 0x500 is outside the range and stays; the two inside come out in order.
            while (peekMessage(&m, 0x401, 0x402, true))
                seen.push_back(m.message);
            EXPECT_TRUE(peekMessage(&m, 0, 0, false));
            EXPECT_EQ(m.message, 0x500u);
            EXPECT_EQ(m.wParam, 9u);
            return 0u;
        },
        {.suspended = true});
    id = t->id();
    EXPECT_FALSE(postThreadMessage(id, 0x401, 0, 0));  // no queue yet
    t->resume();
    waitOne(queueReady);
    EXPECT_TRUE(postThreadMessage(id, 0x500, 9, 0));
    EXPECT_TRUE(postThreadMessage(id, 0x402, 1, 2));
    EXPECT_TRUE(postThreadMessage(id, 0x401, 3, 4));
    posted.set();
    t->join();
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x402, 0x401}));
    EXPECT_FALSE(postThreadMessage(id, 0x401, 0, 0));  // the thread has ended
}

TEST(ReferenceClock, PeriodicAdvisoriesDoNotDrift) {
    // 40 periods of 1 s clock time at 50x speed, with a consumer that once takes 2.5 periods:
    // no release comes early, and by any moment the count released is exactly the periods
    // that have begun, however late the consumer ran.
    Clock clock(50.0);
    ReferenceClock ref(clock);
    Semaphore due;
    uintptr_t cookie = 0;
    const int64_t period = 10'000'000;
    const int64_t start = ref.GetTime() + period;
    ASSERT_EQ(ref.AdvisePeriodic(start, period, &due, &cookie), S_OK);
    int taken = 0;
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(waitOne(due));
        ++taken;
        EXPECT_GE(ref.GetTime(), start + i * period) << "release " << i << " came early";
        if (i == 10)
            sleepMs(2500, &clock);  // a consumer that takes 2.5 periods
    }
    // Halfway into period 40: releases 0..40 are due, no more.
    Event never;
    waitOne(never, uint32_t((start + 40 * period + period / 2 - ref.GetTime()) / 10000), &clock);
    EXPECT_EQ(ref.Unadvise(cookie), S_OK);
    EXPECT_EQ(ref.Unadvise(cookie), E_FAIL);
    EXPECT_EQ(taken + due.count(), 41);
}

TEST(ReferenceClock, RejectsBadArguments) {
    Clock clock;
    ReferenceClock ref(clock);
    Semaphore s;
    uintptr_t cookie;
    EXPECT_EQ(ref.AdvisePeriodic(0, 10, nullptr, &cookie), E_POINTER);
    EXPECT_EQ(ref.AdvisePeriodic(0, 0, &s, &cookie), E_INVALIDARG);
}

TEST(Clock, LocalTimeFollowsTheFastClock) {
    Clock fast(1000.0);
    std::time_t a = fast.wallSeconds();
    sleepMs(3000, &fast);  // 3 ms real
    std::time_t b = fast.wallSeconds();
    EXPECT_GE(b - a, 2);
    EXPECT_LE(b - a, 10);
}

std::atomic<int> g_signalsHandled{0};

// A write into a full pipe and a read from an empty one, each hit by signals while it waits (a
// handler without SA_RESTART, so the system call returns early): every byte arrives, in order,
// once.
TEST(FdIo, WriteAllAndReadSomeGoOnThroughSignals) {
    struct sigaction action = {};
    struct sigaction old = {};
    action.sa_handler = [](int) { g_signalsHandled++; };
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
    // Signals the thread until it has handled `count` more of them, or has ended.
    const auto interrupt = [](std::thread& t, int count, const std::atomic<bool>& ended) {
        const int until = g_signalsHandled + count;
        while (g_signalsHandled < until && !ended) {
            pthread_kill(t.native_handle(), SIGUSR2);
            std::this_thread::yield();
        }
    };
    int fds[2], late[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(pipe(late), 0);

    std::vector<uint8_t> data(1 << 20);  // far more than the pipe holds: the writer waits
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + i / 251);
    bool wrote = false;
    std::atomic<bool> writerEnded{false}, readerEnded{false};
    std::thread writer([&] {
        wrote = WriteAll(fds[1], data.data(), data.size());
        close(fds[1]);  // the reader sees the end after the last byte written
        writerEnded = true;
    });
    interrupt(writer, 20, writerEnded);
    std::vector<uint8_t> got;
    uint8_t buf[65536];
    while (got.size() < data.size()) {
        const ssize_t n = ReadSome(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    writer.join();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);

    ssize_t read = 0;
    std::thread reader([&] {
        read = ReadSome(late[0], buf, sizeof buf);
        readerEnded = true;
    });
    interrupt(reader, 20, readerEnded);
    EXPECT_TRUE(WriteAll(late[1], "late", 4));
    reader.join();
    EXPECT_EQ(read, 4);
    for (int fd : {fds[0], late[0], late[1]})
        close(fd);
    sigaction(SIGUSR2, &old, nullptr);
}
