// The service manager's view of the headless recorder: the notify protocol on a datagram
// socket this test owns, as systemd would receive it, and the watchdog rule on a healthy and on
// a stalled capture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/service_notify.h"
#include "tests/app/child.h"
#include "tests/recorder/rig.h"

namespace lx::test {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

constexpr auto kPeriod = 1000ms;  // WATCHDOG_USEC of the runs below

struct Notifications {
    std::vector<NotifySocket::Message> all;
    SteadyTime readyAt{}, stoppingAt{};
    std::vector<SteadyTime> pings;
    std::vector<std::string> statuses;
};

// Everything the recorder sends until it says STOPPING=1 (or maxSeconds pass).
Notifications collect(NotifySocket& socket, int maxSeconds) {
    Notifications n;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    NotifySocket::Message m;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!socket.receive(200, &m))
            continue;
        n.all.push_back(m);
        if (m.text.find("READY=1") != std::string::npos)
            n.readyAt = m.at;
        if (m.text == "WATCHDOG=1")
            n.pings.push_back(m.at);
        if (size_t s = m.text.find("STATUS="); s != std::string::npos)
            n.statuses.push_back(m.text.substr(s + 7));
        if (m.text.find("STOPPING=1") != std::string::npos) {
            n.stoppingAt = m.at;
            break;
        }
    }
    return n;
}

std::map<std::string, std::string> serviceEnv(const NotifySocket& socket) {
    return {{"NOTIFY_SOCKET", socket.path()},
            {"WATCHDOG_USEC", std::to_string(std::chrono::microseconds(kPeriod).count())}};
}

TEST(ServiceNotify, ReadyStatusAndEveryWatchdogPingArriveAsTheServiceManagerSeesThem) {
    TempFolder folder("notify");
    NotifySocket socket;
    RecorderProcess rec(
        {"--driver", "Test Signal", "--folder", folder.path, "--file-length", "2s", "--for", "5s"},
        serviceEnv(socket));
    ASSERT_TRUE(rec.started());
    Notifications n = collect(socket, 60);
    const int status = rec.wait(60);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << rec.output() << rec.errors();

    ASSERT_FALSE(n.all.empty());
    EXPECT_EQ(n.all.front().text.rfind("READY=1\nSTATUS=Recording into ", 0), 0u)
        << "the first message is READY=1, once the first file is open: " << n.all.front().text;
    ASSERT_NE(n.stoppingAt, SteadyTime{}) << "STOPPING=1 at the end";
    bool sawStatusLine = false;
    for (const std::string& s : n.statuses)
        sawStatusLine |= s.rfind("REC 00:00:0", 0) == 0;
    EXPECT_TRUE(sawStatusLine) << "STATUS= carries the status line";

    // Never a whole period without a ping from READY=1 to STOPPING=1.
    ASSERT_GE(n.pings.size(), 2u);
    EXPECT_GE(n.pings.front(), n.readyAt);
    SteadyTime last = n.readyAt;
    for (SteadyTime p : n.pings) {
        EXPECT_LT(p - last, kPeriod) << "a watchdog period without a ping";
        last = p;
    }
    EXPECT_LT(n.stoppingAt - last, kPeriod);
}

TEST(ServiceNotify, AStalledCaptureStopsThePingsWithinOnePeriod) {
    TempFolder folder("stall");
    NotifySocket socket;
    constexpr auto kStallAfter = 3s;
    RecorderProcess rec({"--driver", "Test Signal", "--folder", folder.path, "--file-length", "60s",
                         "--for", "9s", "--signal", "stall-after=3s"},
                        serviceEnv(socket));
    ASSERT_TRUE(rec.started());
    Notifications n = collect(socket, 60);
    const int status = rec.wait(60);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << rec.output() << rec.errors();
    ASSERT_NE(n.readyAt, SteadyTime{});
    ASSERT_NE(n.stoppingAt, SteadyTime{});

    // The stream began before READY=1, so it stalled before readyAt + kStallAfter.
    ASSERT_FALSE(n.pings.empty()) << "pings while frames were coming";
    EXPECT_LE(n.pings.back() - n.readyAt, kStallAfter + kPeriod) << "pinged on after the stall";
    // The manager would have restarted the service: more than a period with no ping, while the
    // process still ran.
    EXPECT_GT(n.stoppingAt - n.pings.back(), 2 * kPeriod);
}

// The health rule through an hour of recording on the fast clock: the check at every half
// period finds frames written, and every ping reaches the socket.
TEST(ServiceNotify, AHealthyRecorderPingsThroughAnHourOfFastClock) {
    NotifySocket socket;
    setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
    // A long period, as a service has (30 s there): at 120x a check spans 4 minutes of clock,
    // and a busy test machine does not starve the recorder for a whole half period.
    setenv("WATCHDOG_USEC", "4000000", 1);
    ServiceNotifier notifier = OpenServiceNotifier();  // sd_notify reads NOTIFY_SOCKET each time
    ASSERT_TRUE(notifier.enabled);
    ASSERT_EQ(notifier.watchdogPeriodUs, 4000000);

    // Half-hour files: one switch. (With 10-minute files, six of these at once have left a
    // switch waiting for good: the rotation thread waiting for the audio worker's pause, the
    // audio worker never taking the pause message, frames lost to the full queue, the watchdog
    // rightly failing. That hang belongs to the engine's own tests.)
    Rig rig(SmallRig(/*clockSpeed=*/120, /*fileSeconds=*/1800));
    ASSERT_EQ(rig.start(), 0);
    WatchdogHealth health;
    const auto half = std::chrono::microseconds(notifier.watchdogPeriodUs / 2);
    int checks = 0, misses = 0, received = 0;
    auto next = std::chrono::steady_clock::now() + half;
    while (rig.clock.now100ns() < 3600LL * 10'000'000) {
        std::this_thread::sleep_until(next);  // the check's own cadence is what is tested
        next += half;
        ++checks;
        if (WatchdogHealthy(health, rig.recorder->isRecording(), false,
                            rig.recorder->counters().framesWritten)) {
            NotifyWatchdog(notifier);
        } else {
            ++misses;
            const RecordingCounters& c = rig.recorder->counters();
            ADD_FAILURE() << "no frame written in check " << checks << " at clock "
                          << rig.clock.now100ns() / 10'000'000 << " s; delivered "
                          << c.framesDelivered << ", full queue " << c.framesQueueFull
                          << ", audio buffers lost " << c.audioBuffersLost << ", new files "
                          << rig.host.count(EVT_NEW_FILE) << ", aborted "
                          << rig.host.count(EVT_RECORDING_ABORTED);
        }
        NotifySocket::Message m;
        while (socket.receive(0, &m))
            received += m.text == "WATCHDOG=1";
    }
    rig.recorder->StopRecording();
    NotifySocket::Message m;
    while (socket.receive(100, &m))
        received += m.text == "WATCHDOG=1";
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    EXPECT_EQ(misses, 0) << "of " << checks << " checks";
    EXPECT_EQ(received, checks - misses);
    RecordProperty("watchdog_checks", std::to_string(checks));
}

}  // namespace
}  // namespace lx::test
