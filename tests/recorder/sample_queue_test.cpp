// The sample queue's contract: order, what a full queue does, who holds each reference, and
// what ends a wait, with real sample buffers and real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "recorder/sample_queue.h"
#include "wmoutput/sample_buffer.h"

namespace lx::test {
namespace {

// A buffer holding `tag`, with one reference for the caller.
COAINSSBuffer* tagged(uint32_t tag) {
    COAINSSBuffer* b = nullptr;
    EXPECT_EQ(CreateSampleBuffer(&b), 0);
    b->AddRef();
    EXPECT_EQ(AllocateBlock(b, sizeof tag), 0);
    uint8_t* data = nullptr;
    b->GetBuffer(&data);
    std::memcpy(data, &tag, sizeof tag);
    return b;
}

uint32_t tagOf(COAINSSBuffer* b) {
    uint8_t* data = nullptr;
    b->GetBuffer(&data);
    uint32_t tag = 0;
    std::memcpy(&tag, data, sizeof tag);
    return tag;
}

TEST(SampleQueue, KeepsOrderAcrossTheRingsEndAndRefusesAFullQueue) {
    SampleQueue q;
    q.open();
    uint32_t next = 0, expected = 0;
    // Three rounds fill the ring, overfill it, then drain part of it, so the indices wrap.
    for (int round = 0; round < 3; ++round) {
        while (!q.full())
            ASSERT_TRUE(q.push(tagged(next++)));
        COAINSSBuffer* extra = tagged(9999);
        const uint64_t refusedBefore = q.refusedPushes();
        EXPECT_FALSE(q.push(extra)) << "round " << round;
        EXPECT_EQ(q.refusedPushes(), refusedBefore + 1);
        // Refused: the reference is still the caller's alone, and nothing queued changed.
        EXPECT_EQ(extra->refCount(), 1u);
        extra->Release();
        for (uint32_t i = 0; i < kQueueSlots / 2 + round; ++i) {
            ASSERT_EQ(q.wait(), SampleQueue::Woken::Sample);
            COAINSSBuffer* b = q.front();
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(tagOf(b), expected);
            // The slot keeps its buffer until the pop: the queue is still full meanwhile.
            if (i == 0) {
                EXPECT_TRUE(q.full());
            }
            EXPECT_EQ(q.pop(), b);
            EXPECT_EQ(b->refCount(), 1u);
            b->Release();
            ++expected;
        }
        EXPECT_FALSE(q.full());
    }
    q.clear();
    EXPECT_EQ(q.front(), nullptr);
    EXPECT_EQ(q.pop(), nullptr);
    q.close();
}

TEST(SampleQueue, RepeatsBeforeAFrameAreTakenOneByOneBeforeItIsPopped) {
    SampleQueue q;
    q.open();
    COAINSSBuffer* frame = tagged(7);
    ASSERT_TRUE(q.push(frame, 2));
    uint32_t repeats = 0;
    for (uint32_t owed : {2u, 1u}) {
        EXPECT_EQ(q.front(&repeats), frame);
        EXPECT_EQ(repeats, owed);
        q.takeRepeat();
    }
    EXPECT_EQ(q.front(&repeats), frame);
    EXPECT_EQ(repeats, 0u);
    COAINSSBuffer* popped = q.pop();
    ASSERT_EQ(popped, frame);
    popped->Release();
    q.close();
}

TEST(SampleQueue, ClearReleasesTheQueuesReferencesOnly) {
    SampleQueue q;
    q.open();
    std::vector<COAINSSBuffer*> held;
    for (uint32_t i = 0; i < 5; ++i) {
        held.push_back(tagged(i));
        held.back()->AddRef();  // the test's own reference; the first goes to the queue
        ASSERT_TRUE(q.push(held.back()));
        EXPECT_EQ(held.back()->refCount(), 2u);
    }
    q.clear();
    for (COAINSSBuffer* b : held) {
        EXPECT_EQ(b->refCount(), 1u);
        b->Release();
    }
    // Cleared, the ring starts again at its first slot and takes a full ring.
    uint32_t pushed = 0;
    while (!q.full())
        ASSERT_TRUE(q.push(tagged(pushed++)));
    EXPECT_EQ(pushed, kQueueSlots);
    q.clear();
    q.close();
}

// What ends a wait with nothing queued: a wake-up from another thread (the way the teardown
// reaches a worker blocked on its empty queue), a wake-up given before the wait began, and the
// stop event; and a buffer queued together with the stop comes out before the stop.
TEST(SampleQueue, AWaitEndsForAWakeUpOrTheStopWithoutABuffer) {
    struct Case {
        const char* name;
        bool wakeFirst;  // the wake-up is given before the waiter starts
        bool useStop;    // the other thread sets the stop event instead of waking
        bool pushToo;    // and a buffer is queued before the stop
        SampleQueue::Woken expected;
    };
    const Case cases[] = {
        {"woken while blocked", false, false, false, SampleQueue::Woken::WakeUp},
        {"woken before the wait", true, false, false, SampleQueue::Woken::WakeUp},
        {"stopped while blocked", false, true, false, SampleQueue::Woken::Stop},
        {"a buffer wins over the stop", true, true, true, SampleQueue::Woken::Sample},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SampleQueue q;
        q.open();
        Event stop;
        auto signal = [&] {
            if (c.pushToo)
                q.push(tagged(1));
            if (c.useStop) {
                stop.set();
            } else {
                q.wake();
            }
        };
        if (c.wakeFirst)
            signal();
        std::atomic<int> woken{-1};
        std::atomic<bool> emptyAfter{false};
        std::thread waiter([&] {
            woken = int(q.wait(&stop));
            emptyAfter = q.front() == nullptr;
        });
        if (!c.wakeFirst)
            signal();
        waiter.join();
        EXPECT_EQ(woken.load(), int(c.expected));
        EXPECT_EQ(emptyAfter.load(), !c.pushToo);
        q.clear();
        q.close();
    }
}

// One producer and one consumer at full speed, the consumer writing like a worker (wait for a
// burst, write everything queued) and also woken at random by a third thread: every buffer
// accepted comes out once, in order, every one refused was counted, and the buffers still short
// of a burst when the producer ends come out at the stop.
TEST(SampleQueue, AProducerAndAConsumerLoseNothingButWhatWasRefused) {
    constexpr uint32_t kPushes = 20000;
    for (uint32_t burst : {1u, 3u, 8u, kQueueSlots}) {
        SCOPED_TRACE(burst);
        SampleQueue q;
        q.open();
        Event stop;
        std::atomic<bool> producing{true};
        std::vector<uint32_t> accepted;
        std::vector<uint32_t> seen;
        std::thread consumer([&] {
            for (;;) {
                const SampleQueue::Woken w = q.wait(burst, &stop);
                while (COAINSSBuffer* b = q.front()) {
                    seen.push_back(tagOf(b));
                    COAINSSBuffer* popped = q.pop();
                    popped->Release();
                }
                if (w == SampleQueue::Woken::Stop)
                    break;
            }
            while (COAINSSBuffer* b = q.pop()) {  // the stop came with buffers still queued
                seen.push_back(tagOf(b));
                b->Release();
            }
        });
        std::thread waker([&] {
            while (producing)
                q.wake();
        });
        uint64_t refused = 0;
        // A count that is no multiple of any burst: the last ones wait for the stop.
        for (uint32_t i = 0; i < kPushes + 5; ++i) {
            COAINSSBuffer* b = tagged(i);
            if (q.push(b)) {
                accepted.push_back(i);
            } else {
                ++refused;
                b->Release();
            }
        }
        producing = false;
        waker.join();
        stop.set();
        consumer.join();
        EXPECT_EQ(q.refusedPushes(), refused);
        EXPECT_EQ(accepted.size() + refused, kPushes + 5);
        EXPECT_EQ(seen, accepted);
        q.close();
    }
}

}  // namespace
}  // namespace lx::test
