// True time: the wall clock set forward and back, and both daylight-saving changes in Berlin,
// each starting a new file with unique, ordered names, a manifest line that says what happened
// and a stamp in the new local time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>

#include "media/folder.h"
#include "evidence/evidence.h"
#include "evidence/manifest.h"
#include "evidence/verify.h"
#include "stamp/overlay.h"
#include "tests/recorder/manifest_lines.h"
#include "tests/recorder/recorder_seam.h"
#include "tests/recorder/rig.h"
#include "tests/wmoutput/media_readback.h"

namespace lx::test {
namespace {

using namespace std::chrono;

// ---- How a recording ends, in the manifest ----

// The manifest's events in order, with the stop's cause: "start file file devicelost stop:..."
std::string eventsOf(const std::string& folder) {
    std::string out;
    for (const ManifestLine& l : linesOf(folder)) {
        std::string ev = l.get("ev");
        if (ev == "file" || ev == "open")
            continue;  // how many depends on the machine's speed
        out += (out.empty() ? "" : " ") + ev + (ev == "stop" ? ":" + l.get("cause") : "");
    }
    return out;
}

TEST(ManifestEvents, HowARecordingEndedIsWrittenAndTheChainVerifies) {
    {
        SCOPED_TRACE("the device goes away");
        Rig rig(SmallRig(10, 2, "end-after=5s"));
        ASSERT_EQ(rig.start(), 0);
        ASSERT_TRUE(rig.host.waitFor(EVT_RECORDING_ABORTED));
        rig.recorder->StopRecording();
        EXPECT_EQ(eventsOf(rig.folder), "manifest start device devicelost stop:aborted,devicelost");
        // The driver's own words for what ended it.
        std::vector<ManifestLine> lost = linesOf(rig.folder, "devicelost");
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0].get("cause"), "the stream ended (end-after)");
        EXPECT_EQ(linesOf(rig.folder, "file").size(), rig.recorder->closedFiles().size());
        VerifyReport r = VerifyFolder(rig.folder);
        EXPECT_TRUE(r.ok()) << joined(r.findings);
    }
    {
        SCOPED_TRACE("the disk runs low");
        Rig rig(SmallRig(10, 2));
        std::atomic<uint64_t> freeBytes{uint64_t(1) << 40};
        RecorderSeam::freeBytesSource(*rig.recorder) = [&](const std::string&) {
            return freeBytes.load();
        };
        ASSERT_EQ(rig.start(), 0);
        ASSERT_TRUE(rig.host.waitFor(EVT_NEW_FILE));
        freeBytes = 1 << 20;
        ASSERT_TRUE(rig.host.waitForStopRequest());
        rig.recorder->OnStopRequest();
        std::vector<ManifestLine> low = linesOf(rig.folder, "lowdisk");
        ASSERT_EQ(low.size(), 1u);
        EXPECT_EQ(low[0].getInt("free_bytes"), 1 << 20);
        EXPECT_EQ(eventsOf(rig.folder), "manifest start device lowdisk stop:stop,lowdisk");
        VerifyReport r = VerifyFolder(rig.folder);
        EXPECT_TRUE(r.ok()) << joined(r.findings);
    }
}

// A retention told to keep what it may not delete yet (recordings not archived) keeps them,
// and a disk that runs low still stops the recording cleanly rather than filling up.
TEST(ManifestEvents, ALowDiskStopsTheRecordingWhileRetentionMayNotDeleteAnOldFile) {
    Rig rig(SmallRig(10, 2));
    const std::string oldName = "00090-20200101000000.wmv";
    std::ofstream(rig.folder + oldName, std::ios::binary) << std::string(4096, 'x');
    rig.recorder->m_keepDays = 1;
    std::atomic<int> asked{0};
    rig.recorder->m_retentionMayDelete = [&](const std::string& name) {
        asked += name == oldName;
        return false;
    };
    std::atomic<uint64_t> freeBytes{uint64_t(1) << 40};
    RecorderSeam::freeBytesSource(*rig.recorder) = [&](const std::string&) {
        return freeBytes.load();
    };
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(rig.host.waitFor(EVT_NEW_FILE));
    freeBytes = 1 << 20;
    ASSERT_TRUE(rig.host.waitForStopRequest());
    rig.recorder->OnStopRequest();
    EXPECT_GE(asked.load(), 1);
    EXPECT_TRUE(std::ifstream(rig.folder + oldName).good()) << "deleted although it was kept";
    EXPECT_TRUE(linesOf(rig.folder, "expire").empty());
    EXPECT_EQ(linesOf(rig.folder, "lowdisk").size(), 1u);
    rig.recorder->m_retentionMayDelete = nullptr;
}

// What a crash leaves, as the next start finds it: a file cut short is repaired, a file that
// holds only its header is removed; each gets its line and the folder verifies.
TEST(ManifestEvents, RepairsAtStartAreListedAndVerify) {
    Rig rig(SmallRig(10, 2));
    ASSERT_EQ(rig.start(), 0);
    ASSERT_TRUE(rig.host.waitFor(EVT_NEW_FILE));
    rig.recorder->StopRecording();
    std::vector<std::string> files = rig.wmvFiles();
    ASSERT_GE(files.size(), 2u);
    std::ifstream in(files[0], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    uint64_t headerBytes = 0;
    std::memcpy(&headerBytes, bytes.data() + 16, 8);  // the header object's size
    ASSERT_LT(headerBytes + 50, bytes.size());
    const std::string cut = rig.folder + "00090-20300101000000.wmv";
    const std::string headerOnly = rig.folder + "00091-20300101000010.wmv";
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
    std::ofstream(headerOnly, std::ios::binary) << bytes.substr(0, size_t(headerBytes) + 50);
    // Both were being written (their open lines) when the recorder ended.
    rig.recorder->evidence().fileOpened(cut, 90, {});
    rig.recorder->evidence().fileOpened(headerOnly, 91, {});

    std::vector<RepairResult> results =
        RepairFolderWithEvidence(rig.folder, rig.recorder->evidence());
    ASSERT_EQ(results.size(), 2u);
    rig.recorder->evidence().flush();
    std::vector<ManifestLine> repairs = linesOf(rig.folder, "repair");
    ASSERT_EQ(repairs.size(), 1u);
    EXPECT_EQ(repairs[0].get("name"), "00090-20300101000000.wmv");
    EXPECT_EQ(repairs[0].get("repaired"), "yes");
    EXPECT_EQ(repairs[0].getInt("old_size"), int64_t(bytes.size() * 2 / 3));
    EXPECT_NE(repairs[0].get("old_sha256"), repairs[0].get("sha256"));
    std::vector<ManifestLine> removed = linesOf(rig.folder, "removed");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].get("name"), "00091-20300101000010.wmv");
    VerifyReport r = VerifyFolder(rig.folder);
    EXPECT_TRUE(r.ok()) << joined(r.findings);
}

// With a key it may not use the recorder records all the same; every line says why it is
// unsigned, and the verifier names each.
TEST(ManifestEvents, AnUnusableKeyNeverStopsARecording) {
    const char* before = std::getenv("LUMARECTIX_SETTINGS_DIR");
    const std::string saved = before ? before : "";
    const std::string dir = makeTempFolder("badkey");
    setenv("LUMARECTIX_SETTINGS_DIR", dir.c_str(), 1);
    ASSERT_TRUE(LoadOrCreateKey(DefaultKeyPath()).valid());
    ASSERT_EQ(chmod(DefaultKeyPath().c_str(), 0644), 0);
    {
        Rig rig(SmallRig(10, 2));
        ASSERT_EQ(rig.start(), 0);
        ASSERT_TRUE(rig.host.waitFor(EVT_NEW_FILE));
        rig.recorder->StopRecording();
        std::vector<ManifestLine> files = linesOf(rig.folder, "file");
        ASSERT_GE(files.size(), 2u);
        EXPECT_EQ(files.size(), rig.wmvFiles().size());
        for (const ManifestLine& l : linesOf(rig.folder)) {
            EXPECT_EQ(l.get("sig"), "-");
            EXPECT_NE(l.get("nosig").find("other users"), std::string::npos);
        }
        VerifyReport r = VerifyFolder(rig.folder);
        EXPECT_EQ(r.findings.size(), linesOf(rig.folder).size()) << joined(r.findings);
        for (const std::string& f : r.findings)
            EXPECT_EQ(f.rfind("unsigned line", 0), 0u) << f;
    }
    setenv("LUMARECTIX_SETTINGS_DIR", saved.c_str(), 1);
}

// ---- The hash of a closed file ----

// The file line hashes the bytes the recorder wrote, through its own descriptor of the file; a
// forged file renamed over the path as the file closes is recorded as such, never hashed as
// the recording.
TEST(EvidenceHash, TheLineHashesTheBytesWrittenNotWhatThePathNamesAtClose) {
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "a forged file renamed over it at close" : "untouched");
        const std::string folder = makeTempFolder("hash");
        Clock clock;
        EvidenceLog log(clock, makeTempFolder("hash-key") + "key");
        log.useFolder(folder);
        const std::string name = "00001-20300101000000.wmv";
        const std::string path = folder + name;
        const std::string recorded(100000, 'r'), forged(100000, 'f');
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        log.fileOpened(path, 1, {});
        ASSERT_EQ(::write(fd, recorded.data(), recorded.size()), ssize_t(recorded.size()));
        // As the writer hands it over when it closes the file.
        const int written = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY);
        ASSERT_GE(written, 0);
        ::close(fd);
        if (swapped) {
            std::ofstream(folder + "forged", std::ios::binary) << forged;
            ASSERT_EQ(std::rename((folder + "forged").c_str(), path.c_str()), 0);
        }
        log.fileClosed(path, 1, 0, 0, {}, true, written);
        log.flush();
        std::vector<ManifestLine> files = linesOf(folder, "file");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].get("sha256"), Sha256Hex(recorded));
        EXPECT_EQ(files[0].getInt("size"), int64_t(recorded.size()));
        EXPECT_TRUE(files[0].has("dev") && files[0].has("ino"));
        std::vector<ManifestLine> mismatch = linesOf(folder, "mismatch");
        VerifyReport r = VerifyFolder(folder);
        if (swapped) {
            ASSERT_EQ(mismatch.size(), 1u);
            EXPECT_EQ(mismatch[0].get("reason"), "replaced-at-close");
            EXPECT_EQ(mismatch[0].get("sha256"), Sha256Hex(forged));
            EXPECT_NE(joined(r.findings).find("edited file " + name + ": the recorder found it"),
                      std::string::npos)
                << joined(r.findings);
        } else {
            EXPECT_TRUE(mismatch.empty());
            EXPECT_TRUE(r.ok()) << joined(r.findings);
        }
    }
}

// ---- True time ----

// The wall clock the recorder reads: a fixed start, running with the engine's clock speed,
// plus whatever the test sets it by.
struct TestWall {
    system_clock::time_point start;
    steady_clock::time_point steady0 = steady_clock::now();
    double speed = 1.0;
    std::atomic<int64_t> offsetMs{0};
    Clock::WallSource source() {
        return [this] {
            auto real = duration_cast<microseconds>(steady_clock::now() - steady0).count();
            return start + microseconds(int64_t(double(real) * speed)) +
                   milliseconds(offsetMs.load());
        };
    }
};

system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return system_clock::from_time_t(timegm(&tm));
}

class TrueTime : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        oldTz_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Records `seconds` of clock time from `start`, calling at(second) after each whole
    // second; returns the folder's file names in order.
    struct Result {
        std::vector<std::string> names;
        std::vector<ManifestLine> files, steps, zones;
        VerifyReport verify;
        std::vector<uint8_t> lastFrame;  // luma of the last file's last frame, decoded
        int width = 0, height = 0;
    };
    Result record(system_clock::time_point start, int seconds,
                  const std::function<void(int, TestWall&)>& at = {}) {
        constexpr double kSpeed = 4.0;  // leaves room on a busy machine: a late frame is a gap
        TestWall wall;
        wall.start = start;
        wall.speed = kSpeed;
        RigOptions o = SmallRig(kSpeed, 600);
        o.width = 352;  // wide enough for the stamp
        o.height = 288;
        o.weight = 255;  // an opaque stamp: what it shows can be read back
        o.wall = wall.source();
        Rig rig(o);
        EXPECT_EQ(rig.start(), 0);
        EXPECT_EQ(rig.host.count(EVT_DATETIME_DOES_NOT_FIT), 0);
        for (int s = 1; s <= seconds; ++s) {
            rig.runFor(1);
            if (at)
                at(s, wall);
        }
        rig.recorder->StopRecording();
        Result r;
        for (const std::string& p : rig.wmvFiles())
            r.names.push_back(p.substr(p.rfind('/') + 1));
        r.files = linesOf(rig.folder, "file");
        r.steps = linesOf(rig.folder, "clockstep");
        r.zones = linesOf(rig.folder, "zonechange");
        r.verify = VerifyFolder(rig.folder);
        ReadBackOptions ro;
        ro.onVideoFrame = [&](int, const uint8_t* luma, int stride, int w, int h) {
            r.lastFrame.resize(size_t(w) * h);
            for (int y = 0; y < h; ++y)
                std::copy(luma + y * stride, luma + y * stride + w, r.lastFrame.begin() + y * w);
            r.width = w;
            r.height = h;
        };
        if (!r.names.empty())
            readBack(rig.folder + r.names.back(), ro);
        return r;
    }

    // The hour the stamp in the last frame shows: the stamp drawn as the recorder draws it
    // (same face, size, colours, corner, opacity) for each candidate time around the last
    // file's start, onto a black frame; the candidate nearest the decoded frame wins.
    static int stampHour(const Result& r) {
        const std::string& name = r.names.back();
        LocalTime start;
        start.year = std::stoi(name.substr(6, 4));
        start.month = std::stoi(name.substr(10, 2));
        start.day = std::stoi(name.substr(12, 2));
        start.hour = std::stoi(name.substr(14, 2));
        start.minute = std::stoi(name.substr(16, 2));
        start.second = std::stoi(name.substr(18, 2));
        double best = 1e300;
        int bestHour = -1;
        for (int dh = -1; dh <= 1; ++dh) {
            for (int ds = 0; ds <= 8; ++ds) {
                LocalTime t = start;
                t.hour = (start.hour + dh + 24) % 24;
                t.second = (start.second + ds) % 60;
                OverlayState s;
                if (!PrepareOverlayState(s, "Tahoma", 15, t))
                    return -1;
                std::vector<uint8_t> yuy2(size_t(r.width) * r.height * 2, 16);
                for (size_t i = 1; i < yuy2.size(); i += 2)
                    yuy2[i] = 128;
                DrawDateTimeInto(s, yuy2.data(), uint32_t(yuy2.size()), r.width, r.height, 3, 255,
                                 0xC2C2C2, 0x111111, t);
                ReleaseOverlayState(s);
                double sad = 0;
                for (size_t i = 0; i < r.lastFrame.size(); ++i)
                    sad += std::abs(int(r.lastFrame[i]) - int(yuy2[2 * i]));
                if (sad < best) {
                    best = sad;
                    bestHour = t.hour;
                }
            }
        }
        return bestHour;
    }

    // Every name is listed once, numbers go up by one, and each name carries the local time
    // that its line gives for its first frame.
    static void expectUniqueOrderedNames(const Result& r) {
        ASSERT_EQ(r.names.size(), r.files.size());
        std::set<std::string> unique(r.names.begin(), r.names.end());
        EXPECT_EQ(unique.size(), r.names.size());
        for (size_t i = 0; i < r.files.size(); ++i) {
            const ManifestLine& f = r.files[i];
            EXPECT_EQ(f.get("name"), r.names[i]);
            EXPECT_EQ(f.getInt("num"), int64_t(i));
            // The name's local time, in the zone the file's line names, is the instant of its
            // first frame, to the second: the name is taken a moment before the first frame's
            // time is read. Compared as instants, since at a change of zone the first frame may
            // be one captured a few milliseconds before the change.
            const std::string n = r.names[i].substr(6, 14);  // YYYYMMDDhhmmss
            const std::string offset = f.get("utc_offset");  // "+01:00"
            ASSERT_EQ(offset.size(), 6u) << f.get("utc_offset");
            std::tm tm{};
            tm.tm_year = std::stoi(n.substr(0, 4)) - 1900;
            tm.tm_mon = std::stoi(n.substr(4, 2)) - 1;
            tm.tm_mday = std::stoi(n.substr(6, 2));
            tm.tm_hour = std::stoi(n.substr(8, 2));
            tm.tm_min = std::stoi(n.substr(10, 2));
            tm.tm_sec = std::stoi(n.substr(12, 2));
            const int offsetSec = (offset[0] == '-' ? -1 : 1) *
                                  (std::stoi(offset.substr(1, 2)) * 3600 +
                                   std::stoi(offset.substr(4, 2)) * 60);
            const int64_t nameUtcMs = (int64_t(timegm(&tm)) - offsetSec) * 1000;
            EXPECT_NEAR(double(nameUtcMs), double(ParseUtcMs(f.get("first_utc"))), 1000)
                << r.names[i] << " vs " << f.get("first_local");
        }
    }

    std::string oldTz_;
    bool hadTz_ = false;
};

TEST_F(TrueTime, ClockSetForwardAndBackAnHourStartsANewFileEachTime) {
    Result r = record(utc(2026, 6, 15, 10, 0, 0), 6, [](int s, TestWall& w) {
        if (s == 2)
            w.offsetMs = 3'600'000;
        if (s == 4)
            w.offsetMs = 0;
    });
    ASSERT_EQ(r.names.size(), 3u);
    expectUniqueOrderedNames(r);
    ASSERT_EQ(r.steps.size(), 2u);
    EXPECT_NEAR(double(r.steps[0].getInt("step_ms")), 3'600'000, 1000);
    EXPECT_NEAR(double(r.steps[1].getInt("step_ms")), -3'600'000, 1000);
    EXPECT_EQ(r.names[0].substr(6, 10), "2026061512");  // 10:00 UTC is 12:00 in Berlin
    EXPECT_EQ(r.names[1].substr(6, 10), "2026061513");
    EXPECT_EQ(r.names[2].substr(6, 10), "2026061512");
    EXPECT_TRUE(r.verify.ok()) << joined(r.verify.findings);
}

TEST_F(TrueTime, DaylightSavingChangesStartANewFileNamedInTheNewLocalTime) {
    struct Case {
        const char* what;
        system_clock::time_point start;  // three seconds before the change
        const char* before;              // name time of the first file
        const char* after;               // of the second, to the minute
        const char* toOffset;
    };
    const Case cases[] = {
        {"spring forward", utc(2026, 3, 29, 0, 59, 57), "20260329015957", "202603290300", "+02:00"},
        {"fall back", utc(2026, 10, 25, 0, 59, 57), "20261025025957", "202610250200", "+01:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = record(c.start, 6);
        ASSERT_EQ(r.names.size(), 2u);
        expectUniqueOrderedNames(r);
        EXPECT_EQ(r.names[0].substr(6, 14), c.before);
        EXPECT_EQ(r.names[1].substr(6, 12), c.after);
        ASSERT_EQ(r.zones.size(), 1u);
        EXPECT_EQ(r.zones[0].get("to_offset"), c.toOffset);
        EXPECT_EQ(r.files[1].get("utc_offset"), c.toOffset);
        EXPECT_TRUE(r.steps.empty());
        ASSERT_FALSE(r.lastFrame.empty());
        EXPECT_EQ(stampHour(r), std::stoi(std::string(c.after).substr(8, 2)))
            << "the stamp shows the new local time";
        EXPECT_TRUE(r.verify.ok()) << joined(r.verify.findings);
    }
}

}  // namespace
}  // namespace lx::test
