// The ring of sample buffers between a capture callback and its worker.
#include "recorder/sample_queue.h"

#include <algorithm>

#include "wmoutput/sample_buffer.h"

namespace lx {

SampleQueue::~SampleQueue() {
    clear();
}

void SampleQueue::open() {
    m_queued = std::make_unique<Semaphore>(0, kSemaphoreMax);
    m_wake.reset();
    m_refused = 0;
}

void SampleQueue::close() {
    m_queued.reset();
}

void SampleQueue::clear() {
    LockGuard g(m_lock);
    for (auto& slot : m_entries)
        safeRelease(slot);
    for (auto& repeats : m_repeatsBefore)
        repeats = 0;
    m_readIndex = 0;
    m_writeIndex = 0;
    m_queuedCount = 0;
    m_wakeAt = 0;
    m_nextPushWakes = false;
    m_popped = 0;
    m_pauseTarget = 0;
}

bool SampleQueue::full() {
    LockGuard g(m_lock);
    return m_entries[m_writeIndex >= kQueueSlots ? 0 : m_writeIndex] != nullptr;
}

bool SampleQueue::push(COAINSSBuffer* buffer, uint32_t repeatsBefore) {
    LockGuard g(m_lock);
    if (m_writeIndex >= kQueueSlots)
        m_writeIndex = 0;
    if (m_entries[m_writeIndex]) {
        m_refused++;
        return false;
    }
    m_entries[m_writeIndex] = buffer;
    m_repeatsBefore[m_writeIndex] = repeatsBefore;
    m_writeIndex++;
    if (++m_queuedCount == m_wakeAt) {
        m_wakeAt = 0;
        m_queued->release(1);
    }
    return true;
}

SampleQueue::Woken SampleQueue::wait(uint32_t burst, Event* stop) {
    {
        LockGuard g(m_lock);
        if (m_queuedCount > 0)
            return Woken::Sample;
        m_wakeAt = m_nextPushWakes ? 1 : std::clamp<uint32_t>(burst, 1, kQueueSlots);
        m_nextPushWakes = false;
    }
    // A push wins over a stop: what is queued is written before the worker ends.
    const int i =
        stop ? waitAny({m_queued.get(), stop, &m_wake}) : waitAny({m_queued.get(), &m_wake});
    if (i != 0) {
        // Woken otherwise: no push may release the semaphore now, and one that did as the
        // wait ended is taken back, so the next sleep does not end at once.
        {
            LockGuard g(m_lock);
            m_wakeAt = 0;
        }
        waitOne(*m_queued, 0);
    }
    if (i == 0)
        return Woken::Sample;
    if (stop && i == 1)
        return Woken::Stop;
    return Woken::WakeUp;
}

COAINSSBuffer* SampleQueue::front(uint32_t* repeatsBefore) {
    if (m_readIndex >= kQueueSlots)
        m_readIndex = 0;
    LockGuard g(m_lock);
    if (repeatsBefore)
        *repeatsBefore = m_repeatsBefore[m_readIndex];
    return m_entries[m_readIndex];
}

void SampleQueue::takeRepeat() {
    LockGuard g(m_lock);
    if (m_repeatsBefore[m_readIndex] > 0)
        m_repeatsBefore[m_readIndex]--;
}

COAINSSBuffer* SampleQueue::pop() {
    if (m_readIndex >= kQueueSlots)
        m_readIndex = 0;
    LockGuard g(m_lock);
    COAINSSBuffer* buffer = m_entries[m_readIndex];
    if (!buffer)
        return nullptr;
    m_entries[m_readIndex] = nullptr;
    m_readIndex++;
    m_queuedCount--;
    m_popped++;
    return buffer;
}

void SampleQueue::wake() {
    m_wake.set();
}

uint32_t SampleQueue::queuedBeforePause() {
    LockGuard g(m_lock);
    return m_pauseTarget > m_popped ? uint32_t(m_pauseTarget - m_popped) : 0;
}

void SampleQueue::markPause() {
    LockGuard g(m_lock);
    m_pauseTarget = m_popped + m_queuedCount;
}

void SampleQueue::wakeAtNextPush() {
    LockGuard g(m_lock);
    if (m_wakeAt != 0)
        m_wakeAt = m_queuedCount + 1;  // asleep: the next push ends the sleep
    else
        m_nextPushWakes = true;
}

}  // namespace lx
