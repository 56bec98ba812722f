// Many short files on the fast clock: the heap in use after a recording of N files and after
// one of 3N files differs only by the few hundred bytes each closed file's record takes, so
// nothing else (a writer, an encoder, a resampler, a buffer) is kept per file. A buffer that
// grows once to a new high-water mark (the sound held aside while a busy machine filled the
// queue) is not a cost per file; what is kept per file shows in every step.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "tests/recorder/rig.h"

namespace lx::test {
namespace {

// Bytes handed out by malloc and not yet freed, in every arena and in mapped blocks. Unlike
// the resident size it does not count free space an arena keeps after a burst of load.
double heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd);
}

struct Recorded {
    size_t files = 0;
    double heapBytes = 0;  // after the stop: queues drained, writers closed
};

// Records until `files` files have been closed, stops, and measures.
Recorded record(Rig& rig, size_t files) {
    Recorded r;
    EXPECT_EQ(rig.start(), 0);
    while (rig.recorder->closedFiles().size() < files)
        rig.runFor(2.0);
    rig.recorder->StopRecording();
    r.files = rig.recorder->closedFiles().size();
    {
        // The test's own log of notifications is not the recorder's memory.
        std::lock_guard<std::mutex> g(rig.host.mutex);
        std::vector<RecorderEvent>().swap(rig.host.events);
    }
    r.heapBytes = heapInUse();
    return r;
}

TEST(MemoryTest, HeapInUseDoesNotGrowWithTheNumberOfFiles) {
    constexpr size_t kFiles = 30;
    // A record per closed file (its path and figures) is all a recording keeps: well under a
    // KiB. A writer, an encoder or a file's buffers kept per file take tens of KiB or more.
    constexpr double kMostBytesPerFile = 1024;
    Rig rig(SmallRig(24, 2, "audio-ppm=+300~50/600s,lost=1/500"));
    // The first recording pays for what is made once (codec tables, threads' arenas).
    record(rig, kFiles);
    // Two steps, each from a recording of N files to one of 3N: what is kept per file grows the
    // heap in both; a buffer's new high-water mark is kept from then on, so it shows in one.
    auto step = [&] {
        const Recorded few = record(rig, kFiles);
        const Recorded many = record(rig, 3 * kFiles);
        EXPECT_GT(many.files, few.files);
        const double bytes = (many.heapBytes - few.heapBytes) / double(many.files - few.files);
        std::printf("heap in use after %zu files %.0f bytes, after %zu files %.0f bytes: %.1f a "
                    "file\n",
                    few.files, few.heapBytes, many.files, many.heapBytes, bytes);
        return bytes;
    };
    const double first = step();
    const double least = std::min(first, step());
    EXPECT_LE(least, kMostBytesPerFile);
    RecordProperty("heap_bytes_per_file", std::to_string(least));
}

}  // namespace
}  // namespace lx::test
