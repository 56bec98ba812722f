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
// - wait() returns when a buffer was pushed (one semaphore count per push), when wake() was
//   called (or had been called since the last wait that returned for it), or when the consumer's
//   stop event is set; a buffer queued wins over the stop, so what is queued is written before
//   a worker ends. After a wake-up front() may be empty. wake() may be called from any thread:
//   the teardown calls it after setting a worker's stop event. A worker's pause request is a
//   thread message, not a wake-up: a worker blocked on an empty queue sees it when its next
//   buffer comes.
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

constexpr uint32_t kQueueSlots = 25;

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
    // stop: the worker's stop event, or null when only a push or a wake-up ends the wait.
    Woken wait(Event* stop = nullptr);
    // The oldest buffer, still in its slot, and the repeats owed before it; null when empty.
    COAINSSBuffer* front(uint32_t* repeatsBefore = nullptr);
    void takeRepeat();     // one repeat before the oldest buffer has been written
    COAINSSBuffer* pop();  // removes the oldest buffer; its reference is now the caller's

    // ---- any thread ----
    void wake();

private:
    Lock m_lock;                                 // guards m_entries and m_repeatsBefore
    COAINSSBuffer* m_entries[kQueueSlots] = {};  // one reference each
    uint32_t m_repeatsBefore[kQueueSlots] = {};
    uint32_t m_writeIndex = 0;            // producer only (taken under m_lock)
    uint32_t m_readIndex = 0;             // consumer only
    std::unique_ptr<Semaphore> m_queued;  // one count per push; between open() and close()
    Event m_wake;
    std::atomic<uint64_t> m_refused{0};
};

}  // namespace lx
