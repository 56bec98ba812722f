// SampleQueue: the ring of sample buffers between a capture callback and the worker that writes
// them, one for the frames (VideoWorker) and one for the sound (AudioWorker).
//
// Who does what:
// - One producer, the capture callback, calls full() and push(). A push into a slot the consumer
//   has not yet freed (the consumer is kQueueSlots buffers behind) is refused: the queue is full.
//   The refusal is counted (refusedPushes()) and the buffer's reference stays the caller's, who
//   decides what a full queue means: the video path drops the frame (counted as dropped, its
//   place holds the last frame again), the sound path keeps its sound aside for the next buffer.
//   A slot the producer saw free stays free until its push: only the producer fills slots.
// - One consumer, the worker, calls wait(), front(), takeRepeat() and pop(). It writes the
//   oldest buffer while the buffer is still in its slot (so the slot still counts as taken),
//   and pops it only after the write; buffers come out in the order they went in.
// - Ownership: an occupied slot holds one reference to its buffer, taken by the producer before
//   push(). front() lends it (the slot keeps it); pop() hands it to the consumer, who releases
//   it or keeps it (VideoWorker keeps the last frame); clear() releases what is left.
// - wait() returns at once when a buffer is queued. On an empty queue it sleeps until `burst`
//   buffers are queued (the push that makes them that many wakes it; a push while the consumer
//   is not asleep wakes nobody), until wake() is called (or had been called since the last wait
//   that returned for it), or until the consumer's stop event is set; a buffer queued wins over
//   the stop, so what is queued is written before a worker ends. After a wake-up front() may be
//   empty. So a worker that writes everything queued before it waits again sleeps once a burst,
//   and at most burst - 1 buffers wait in the queue while it sleeps. wake() may be called from
//   any thread: the teardown calls it after setting a worker's stop event. A worker's pause
//   request is a thread message, not a wake-up: whoever posts it calls wakeAtNextPush(), so that
//   a worker asleep on its queue (or about to be) sees it when its next buffer comes, not its
//   next burst; with no buffer coming (the capture has ended) it sleeps on until the stop. The
//   buffers a burst held back when the switch began (markPause()) still go in before the pause.
// - open(), close() and clear() belong to the host's thread while neither producer nor
//   consumer runs: open() before a recording's callbacks go in (fresh count, no wake-up pending),
//   close() and clear() after its workers have ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/sync.h"

namespace lx {

class COAINSSBuffer;

// Room for a second of frames at 25 a second once a burst (recorder.h) has woken the worker.
constexpr uint32_t kQueueSlots = 32;

class SampleQueue {
public:
    enum class Woken { Sample, WakeUp, Stop };

    SampleQueue() = default;
    ~SampleQueue();
    SampleQueue(const SampleQueue&) = delete;
    SampleQueue& operator=(const SampleQueue&) = delete;

    // ---- host's thread, nothing running ----
    void open();
    void close();
    void clear();  // releases every slot's buffer; the indices start again at slot 0

    // ---- producer ----
    bool full();
    // repeatsBefore: how many times the consumer writes its last frame again before this one
    // (the places of lost frames); 0 for sound. False when full (counted; nothing taken).
    bool push(COAINSSBuffer* buffer, uint32_t repeatsBefore = 0);
    uint64_t refusedPushes() const { return m_refused.load(); }

    // ---- consumer ----
    // burst: how many queued buffers end a sleep on an empty queue (1 to kQueueSlots); stop:
    // the worker's stop event, or null when only a push or a wake-up ends the wait.
    Woken wait(uint32_t burst, Event* stop = nullptr);
    Woken wait(Event* stop = nullptr) { return wait(1, stop); }
    // The oldest buffer, still in its slot, and the repeats owed before it; null when empty.
    COAINSSBuffer* front(uint32_t* repeatsBefore = nullptr);
    void takeRepeat();     // one repeat before the oldest buffer has been written
    COAINSSBuffer* pop();  // removes the oldest buffer; its reference is now the caller's
    // How many of the buffers queued at the last markPause() are still queued: a worker
    // that sees its pause writes them first, so that a burst's frames still waiting when the
    // pause was asked go into the file that ends, as they would have without bursts.
    uint32_t queuedBeforePause();

    // ---- any thread ----
    void wake();
    // The consumer's sleep, or its next one, ends with the next push instead of a burst.
    void wakeAtNextPush();
    // The buffers queued now are the ones queuedBeforePause() counts down.
    void markPause();

private:
    Lock m_lock;  // guards every field below but the indices, m_queued and m_wake
    COAINSSBuffer* m_entries[kQueueSlots] LX_GUARDED_BY(m_lock) = {};  // one reference each
    uint32_t m_repeatsBefore[kQueueSlots] LX_GUARDED_BY(m_lock) = {};
    uint32_t m_queuedCount LX_GUARDED_BY(m_lock) = 0;  // occupied slots
    // the consumer sleeps until this many are queued; 0 awake
    uint32_t m_wakeAt LX_GUARDED_BY(m_lock) = 0;
    // the consumer's next sleep ends with one push
    bool m_nextPushWakes LX_GUARDED_BY(m_lock) = false;
    uint64_t m_popped LX_GUARDED_BY(m_lock) = 0;  // buffers popped since open() or clear()
    // m_popped once every buffer queued at the pause is out
    uint64_t m_pauseTarget LX_GUARDED_BY(m_lock) = 0;
    uint32_t m_writeIndex = 0;     // producer only (taken under m_lock)
    uint32_t m_readIndex = 0;      // consumer only
    // Released once by the push that ends the consumer's sleep; between open() and close().
    std::unique_ptr<Semaphore> m_queued;
    Event m_wake;
    std::atomic<uint64_t> m_refused{0};
};

}  // namespace lx
