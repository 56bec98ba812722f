// The unattended recorder's rules: configuration files, metrics addresses, the reconnect
// schedule, the watchdog's health rule and the device and folder locks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/instance_lock.h"
#include "app/metrics_address.h"
#include "app/reconnect.h"
#include "app/record_options.h"
#include "app/service_config.h"
#include "app/service_notify.h"

namespace lx {
namespace {

using Args = std::vector<std::string>;

TEST(ServiceConfig, EveryKeyBecomesItsOptionAndValuesStayValues) {
    struct Case {
        const char* text;
        Args args;
    };
    const Case cases[] = {
        {"", {"--reconnect"}},
        {"# a comment\n\n  driver = vivid  \nreconnect = no\n", {"--driver=vivid"}},
        {"device = /dev/video1\nfolder = /var/lib/lumarectix/card 1\nfile-length = 5\n"
         "bitrate = 512\naudio = VBR Quality 90, 44 kHz, stereo VBR\nkey-frames = 100\n"
         "corner = 0\ntransparency = 20\nkeep-days = 30\nmetrics = 9101\n"
         "audio-device = plughw:CARD=SAA7134,DEV=0\nfor = 2h\nclock-speed = 2\n",
         {"--device=/dev/video1", "--folder=/var/lib/lumarectix/card 1", "--file-length=5",
          "--bitrate=512", "--audio=VBR Quality 90, 44 kHz, stereo VBR", "--key-frames=100",
          "--corner=0", "--transparency=20", "--keep-days=30", "--metrics=9101",
          "--audio-device=plughw:CARD=SAA7134,DEV=0", "--for=2h", "--clock-speed=2",
          "--reconnect"}},
        // Comments anywhere outside quotes; quotes taken off, and a '#' inside them kept.
        {"driver = \"Test Signal\"   # the generator\nfile-length = 5      # minutes per file\n"
         "folder = '/srv/rec #2' # quoted\nreconnect = no # from a terminal\n",
         {"--driver=Test Signal", "--file-length=5", "--folder=/srv/rec #2"}},
        {"require-signing = yes\nreconnect = no", {"--require-signing=yes"}},
        {"require-signing = no\nreconnect = no", {"--require-signing=no"}},
        // A value that looks like options is one value of its own key, nothing more.
        {"folder = --metrics 0.0.0.0:80 --help\nreconnect=no",
         {"--folder=--metrics 0.0.0.0:80 --help"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto args = ConfigToArguments(c.text, &error);
        ASSERT_TRUE(args) << error;
        EXPECT_EQ(*args, c.args);
        ASSERT_TRUE(ParseRecordOptions(*args, &error)) << error;
    }
    std::string error;
    auto parsed = ParseRecordOptions(*ConfigToArguments("folder = --help\n", &error), &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(SettingsOver({}, *parsed).folder, "--help");
    EXPECT_FALSE(parsed->help);
    EXPECT_TRUE(parsed->reconnect);
    // Every option that is a setting is a key, and back.
    for (const char* name : {"driver", "device", "folder", "file-length", "bitrate", "audio",
                             "video-codec", "key-frames", "corner", "transparency", "for",
                             "signal", "clock-speed", "audio-device", "keep-days", "reconnect",
                             "require-signing",
                             "metrics"})
        EXPECT_TRUE(FindRecordOption(std::string("--") + name)) << name;
    EXPECT_FALSE(parsed->requireSigning);
    parsed = ParseRecordOptions(*ConfigToArguments("require-signing = yes\n", &error), &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_TRUE(parsed->requireSigning);
}

TEST(ServiceConfig, RefusesMalformedFilesNamingLineKeyAndWhatIsAccepted) {
    struct Bad {
        const char* text;
        const char* named;
    };
    const Bad bad[] = {
        {"folder /srv", "line 1: expected key = value"},
        {"\nexec = /bin/sh", "line 2: exec: unknown key"},
        {"folder = a\nfolder = b", "line 2: folder: given twice"},
        {"folder =   # nothing", "line 1: folder: no value; accepted: a folder"},
        {"device = /etc/passwd", "line 1: device: bad value for --device: \"/etc/passwd\" (a V4L2"},
        {"reconnect = maybe", "line 1: reconnect: bad value for --reconnect: \"maybe\" (yes or no)"},
        {"file-length = 5x # minutes", "line 1: file-length: bad value for --file-length: \"5x\" "
                                       "(1..120 minutes"},
        {"for = 10", "line 1: for: bad value for --for: \"10\" (a duration with its unit"},
        {"driver = \"Test Signal", "line 1: no closing \" quote"},
        {"driver = \"Test\" Signal", "line 1: text after the closing quote"},
        {"config = /etc/passwd", "line 1: config: a configuration file cannot name another"},
        {"help = yes", "line 1: help: unknown key"},
        {"folder = a\x1b[2Jb\nfolder\x1b = c", "line 2: folder\\x1b: unknown key"},
        {"require-signing = 1",
         "line 1: require-signing: bad value for --require-signing: \"1\" (yes or no)"},
        {"driver = vivid\ndevice = /dev/video0", "not both"},
        {"audio =", "line 1: audio: no value; accepted: one of \""},
        {"archive =", "line 1: archive: no value; accepted: s3://BUCKET"},
        {"archive-mode = legal-hold", "(governance or compliance)"},
        {"archive-require-lock = 1", "bad value for --archive-require-lock: \"1\" (yes or no)"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.text);
        std::string error;
        EXPECT_FALSE(ConfigToArguments(b.text, &error));
        EXPECT_NE(error.find(b.named), std::string::npos) << error;
    }
}

TEST(ServiceConfig, TheCommandLineOverridesTheFile) {
    const std::string path = ::testing::TempDir() + "/lx-card.conf";
    std::ofstream(path) << "folder = /from/file\nbitrate = 256\n";
    std::string error;
    auto args = ExpandConfigArgument({"--bitrate", "512", "--config", path, "--reconnect=no"},
                                     &error);
    ASSERT_TRUE(args) << error;
    auto o = ParseRecordOptions(*args, &error);
    ASSERT_TRUE(o) << error;
    const Settings settings = SettingsOver({}, *o);
    EXPECT_EQ(settings.folder, "/from/file");
    EXPECT_EQ(settings.videoBitrate, 512u * 1024);
    EXPECT_FALSE(o->reconnect);
    EXPECT_FALSE(ExpandConfigArgument({"--config"}, &error));
    EXPECT_FALSE(ExpandConfigArgument({"--config", path, "--config", path}, &error));
    EXPECT_NE(error.find("twice"), std::string::npos) << error;
    std::ofstream(path, std::ios::app) << "corner = 9\n";
    EXPECT_FALSE(ExpandConfigArgument({"--config=" + path}, &error));
    EXPECT_EQ(error.rfind(path + ":3: corner: bad value for --corner: \"9\" (0..3)", 0), 0u)
        << error;
    std::filesystem::remove(path);
}

// Only a regular file of a configuration's size is read; anything else is refused at once,
// saying why: a device that never ends (/dev/zero), a FIFO without a writer (which would block
// a plain open), a folder, a missing or unreadable file, an oversized one.
TEST(ServiceConfig, ReadsOnlyARegularFileOfSaneSize) {
    const std::string dir = ::testing::TempDir() + "/lx-config-kinds";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string fifo = dir + "/fifo", big = dir + "/big.conf", closed = dir + "/closed.conf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(big) << std::string(kMaxConfigBytes, '#') << "\n";
    std::ofstream(closed) << "folder = /x\n";
    ::chmod(closed.c_str(), 0);
    struct Case {
        std::string path, why;
    };
    std::vector<Case> cases = {
        {"/dev/zero", "not a regular file"},
        {fifo, "not a regular file"},
        {dir, "not a regular file"},
        {dir + "/missing.conf", "No such file or directory"},
        {big, "larger than 64 KiB; a configuration is a few lines"},
    };
    if (::geteuid() != 0)  // root reads a file of mode 0 all the same
        cases.push_back({closed, "Permission denied"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_FALSE(ExpandConfigArgument({"--config", c.path}, &error));
        EXPECT_EQ(error, "can't read the configuration " + c.path + ": " + c.why);
    }
    std::filesystem::remove_all(dir);
}

TEST(MetricsAddress, LoopbackUnlessAnAddressIsGiven) {
    struct Case {
        const char* text;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"9101", "127.0.0.1:9101"},
        {"0", "127.0.0.1:0"},
        {"localhost:9101", "127.0.0.1:9101"},
        {"127.0.0.1:9101", "127.0.0.1:9101"},
        {"0.0.0.0:9101", "0.0.0.0:9101"},
        {"[::1]:9101", "[::1]:9101"},
        {"", std::nullopt},
        {"65536", std::nullopt},
        {"host.example:9101", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"[::1]9101", std::nullopt},
        {"127.0.0.1:91;rm", std::nullopt},
        {"::1:9101", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseMetricsAddress(c.text), c.address);
    }
}

TEST(Reconnect, EverySecondThenBackingOffToFive) {
    // Delays are in units of 100 ns, so 10,000,000 make a second. Attempts 0 to 4 wait 1 s,
    // attempts 5 to 8 wait 2, 3, 4 and 5 s, and later ones stay at 5 s.
    std::vector<int64_t> seconds;
    for (uint32_t n = 0; n < 12; ++n)
        seconds.push_back(ReconnectDelay100ns(n) / 10'000'000);
    EXPECT_EQ(seconds, (std::vector<int64_t>{1, 1, 1, 1, 1, 2, 3, 4, 5, 5, 5, 5}));
    // A huge attempt number must still give the cap, neither growing further nor overflowing.
    EXPECT_EQ(ReconnectDelay100ns(1'000'000) / 10'000'000, 5);
}

TEST(WatchdogHealth, PingsOnlyWhileFramesAreWrittenOrTheDeviceIsAwaited) {
    struct Step {
        bool recording, waiting;
        uint64_t frames;
        bool ping;
    };
    const Step steps[] = {
        {true, false, 0, true},     // the first check after READY=1
        {true, false, 12, true},    // frames written
        {true, false, 12, false},   // stalled capture or stuck writer
        {true, false, 12, false},   // still stalled
        {true, false, 13, true},    // going again
        {false, true, 13, true},    // device gone, reconnecting: a restart would not help
        {false, false, 13, false},  // idle without waiting for anything
        {false, false, 20, false},  // not recording
    };
    // One health object serves all the steps, because each check compares the frame count with
    // what earlier checks saw. The steps therefore depend on their order: 12 passes once and fails
    // when it comes again.
    WatchdogHealth health;
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(n++);
        EXPECT_EQ(WatchdogHealthy(health, s.recording, s.waiting, s.frames), s.ping);
    }
}

TEST(InstanceLock, ASecondHolderOfTheDeviceIsRefusedUntilTheFirstLetsGo) {
    // The process id keeps test runs that go on at the same time from locking the same path.
    const std::string dir = ::testing::TempDir() + "/lx-lock-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string node = dir + "/video0";  // stands in for a device node
    std::ofstream(node) << "";
    std::string error;
    {
        // Both locks belong to one process, so the refusal must also work between two objects in
        // the same recorder. The closing brace releases the device through the destructor, which
        // lets the lock after it succeed.
        InstanceLock device, again;
        ASSERT_TRUE(device.lockDevice(node, &error)) << error;
        EXPECT_TRUE(device.held());
        EXPECT_FALSE(again.lockDevice(node, &error));
        EXPECT_EQ(error, "another recorder is already recording from " + node);
        EXPECT_FALSE(again.held());
        InstanceLock none;
        // Success does not imply a held lock: a source without a device node returns true and
        // leaves held() false.
        EXPECT_TRUE(none.lockDevice("testsignal", &error)) << "no node, no lock";
        EXPECT_FALSE(none.held());
    }
    InstanceLock afterwards;
    EXPECT_TRUE(afterwards.lockDevice(node, &error)) << error;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lx
