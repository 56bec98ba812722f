// The host both programs share, on the test signal: every call that touches the folder waits
// for a repair running on the worker, and a repair's results are given once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "host/recorder_host.h"
#include "recorder/recorder.h"
#include "tests/recorder/recorder_seam.h"
#include "tests/recorder/rig.h"
#include "wmoutput/repair.h"

namespace lx::test {
namespace {

namespace fs = std::filesystem;

// A recording cut in half as a crash leaves it, made once; each case gets a copy.
const std::string& unfinishedTemplate() {
    static const std::string path = [] {
        Rig rig(SmallRig(4.0, 10));
        EXPECT_EQ(rig.start(), 0);
        rig.runFor(1.0);
        rig.recorder->StopRecording();
        std::vector<std::string> files = rig.wmvFiles();
        EXPECT_EQ(files.size(), 1u);
        const std::string kept = makeTempFolder("unfinished") + "/" +
                                 fs::path(files.at(0)).filename().string();
        fs::copy_file(files.at(0), kept);
        fs::resize_file(kept, fs::file_size(kept) / 2);
        return kept;
    }();
    return path;
}

// The worker's repair, held until the host says it waits for it (or a long while passes).
struct HeldRepair {
    std::mutex mutex;
    std::condition_variable changed;
    bool letGo = false;
    std::atomic<bool> waited{false}, letGoInTime{false}, ended{false};

    void install(HousekeepingHooks& hooks) {
        hooks.repair = [this](COARecorder& r) {
            {
                std::unique_lock<std::mutex> l(mutex);
                letGoInTime = changed.wait_for(l, std::chrono::seconds(30), [this] { return letGo; });
            }
            std::vector<RepairResult> results = r.RepairUnfinishedRecordings();
            ended = true;
            return results;
        };
        hooks.waiting = [this] {
            waited = true;
            release();
        };
    }
    void release() {
        {
            std::lock_guard<std::mutex> g(mutex);
            letGo = true;
        }
        changed.notify_all();
    }
};

struct HostOnFolder {
    Clock clock{4.0};
    TestHost window;
    RecorderHost host;
    std::string folder = makeTempFolder("host");
    std::string unfinished = folder + "/" + fs::path(unfinishedTemplate()).filename().string();

    HostOnFolder() {
        fs::copy_file(unfinishedTemplate(), unfinished);
        MarkOpenedByRecorder(unfinished);  // the file a recorder was writing when it ended
        CaptureConfig config;
        EXPECT_EQ(host.createRecorder(clock, config), 0);
        COARecorder& r = *host.recorder;
        r.m_driverMatch = "Test Signal";
        r.m_videoBitrate = 256 * 1024;
        r.m_audioFormatName = "VBR Quality 75, 44 kHz, stereo VBR";
        r.m_videoCodecName = "Windows Media Video 9";
        EXPECT_EQ(host.useFolder(folder), FolderLockStatus::Locked);
        FormatBlock format;
        EXPECT_EQ(host.startCapture(&window, CaptureStartUp{}, &format), StartUpFailure::kNone);
    }
};

TEST(RecorderHost, WhatTouchesTheFolderWaitsForTheRepair) {
    struct Case {
        const char* name;
        std::function<void(RecorderHost&, const std::string& folder)> call;
    } cases[] = {
        {"Start",
         [](RecorderHost& h, const std::string&) {
             EXPECT_EQ(h.startRecording(), 0);
             h.recorder->StopRecording();
         }},
        {"a new folder",
         [](RecorderHost& h, const std::string& folder) {
             EXPECT_EQ(h.useFolder(folder), FolderLockStatus::Locked);
         }},
        {"the retention", [](RecorderHost& h, const std::string&) { h.runRetention(); }},
        {"the disk check", [](RecorderHost& h, const std::string&) { h.checkDiskSpace(); }},
        {"a repair on this thread",
         [](RecorderHost& h, const std::string&) { EXPECT_TRUE(h.repairNow().empty()); }},
        {"the next repair",
         [](RecorderHost& h, const std::string&) { EXPECT_FALSE(h.repairInBackground({})); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both outlive the host, whose end waits for the worker.
        HeldRepair held;
        std::atomic<bool> doneCalled{false};
        HostOnFolder f;
        held.install(f.host.hooks);
        ASSERT_TRUE(f.host.repairInBackground([&] { doneCalled = true; }));
        EXPECT_TRUE(f.host.repairRunning());
        EXPECT_FALSE(f.host.takeRepair()) << "no results while the repair runs";

        c.call(f.host, f.folder);
        EXPECT_TRUE(held.waited);
        EXPECT_TRUE(held.letGoInTime);
        EXPECT_TRUE(held.ended) << "the call returned before the repair ended";
        EXPECT_TRUE(doneCalled);
        EXPECT_FALSE(NeedsRepair(f.unfinished));
        held.release();  // a call that did not wait leaves the repair to end here
    }
}

TEST(RecorderHost, ARepairsResultsAreGivenOnce) {
    HeldRepair held;
    HostOnFolder f;
    held.install(f.host.hooks);
    ASSERT_TRUE(f.host.repairInBackground({}));
    held.release();
    std::optional<std::vector<RepairResult>> results = f.host.waitForRepair();
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    EXPECT_TRUE(fs::equivalent((*results)[0].path, f.unfinished)) << (*results)[0].path;
    EXPECT_TRUE((*results)[0].repaired) << (*results)[0].error;
    EXPECT_FALSE(f.host.takeRepair());
    EXPECT_FALSE(f.host.waitForRepair());

    // With nothing left to repair the next one runs at once, here.
    EXPECT_FALSE(f.host.repairInBackground({}));
    results = f.host.takeRepair();
    ASSERT_TRUE(results);
    EXPECT_TRUE(results->empty());
}

}  // namespace
}  // namespace lx::test
