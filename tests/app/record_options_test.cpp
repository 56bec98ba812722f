// Durations of lumarectix-record: what is taken, and what is refused rather than overflowing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/record_options.h"

namespace lx {
namespace {

TEST(RecordOptions, Durations) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    } cases[] = {
        {"30", 30},
        {"30s", 30},
        {"2m", 120},
        {"500ms", 0.5},
        {"1h", 3600},
        {"1.5m", 90},
        {"86400000s", 86400000},  // 1000 days, the longest
        {"86400001s", std::nullopt},
        {"1000000000000s", std::nullopt},
        {"24001h", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"-5s", std::nullopt},
        {"+5s", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"1.5.2s", std::nullopt},
        {"", std::nullopt},
        {"s", std::nullopt},
        {"10 s", std::nullopt},
        {"10d", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseDuration(c.text), c.seconds) << c.text;
}

// --video-codec takes the catalogue's Windows Media video names only; without it the default
// request stands, over any base.
TEST(RecordOptions, VideoCodec) {
    std::string error;
    const auto none = ParseRecordOptions({}, &error);
    ASSERT_TRUE(none);
    EXPECT_EQ(SettingsOver({}, *none).videoCodec, "Windows Media Video 9");
    for (const char* name :
         {"Windows Media Video 7", "Windows Media Video 8", "Windows Media Video 9"}) {
        const auto o = ParseRecordOptions({"--video-codec", name}, &error);
        ASSERT_TRUE(o) << error;
        EXPECT_EQ(SettingsOver({}, *o).videoCodec, name);
    }
    for (const char* bad : {"Windows Media Video 10", "wmv3", ""}) {
        EXPECT_FALSE(ParseRecordOptions({"--video-codec", bad}, &error)) << bad;
        EXPECT_NE(error.find("Windows Media Video 9"), std::string::npos) << error;
    }
}

// Values mean the same wherever they are given: --for asks for its unit (a bare number would be
// seconds there and minutes for --file-length, which keeps minutes as stored configurations have
// it); a value given apart is never an option; "--name=value" takes any value.
TEST(RecordOptions, ValuesAndUnits) {
    struct Case {
        std::vector<std::string> args;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {{"--for", "10"}, "bad value for --for: \"10\" (a duration with its unit"},
        {{"--for", "10s"}, nullptr},
        {{"--for=1.5m"}, nullptr},
        {{"--file-length", "10"}, nullptr},
        {{"--file-length", "10m"}, nullptr},
        {{"--file-length", "120"}, nullptr},  // the settings window's longest, here too
        {{"--file-length", "121"}, "bad value for --file-length"},
        {{"--file-length", "7201s"}, "bad value for --file-length"},
        {{"--file-length", "10x"}, "(1..120 minutes (N or Nm), or 1s..7200s)"},
        {{"--driver", "--for", "1s"}, "option --driver needs a value: a part of a driver's "
                                      "description, e.g. \"Test Signal\" (got the option --for;"},
        {{"--folder", "-h"}, "option --folder needs a value"},
        {{"--folder=--odd"}, nullptr},
        {{"--keep-days", "-1"}, nullptr},
        {{"--device", "/dev/video0"}, nullptr},
        {{"--device", "/etc/passwd"}, "bad value for --device"},
        {{"--reconnect=no"}, nullptr},
        {{"--reconnect=1"}, "bad value for --reconnect: \"1\" (yes or no)"},
        {{"--help=yes"}, "it takes no value"},
        {{"-h"}, nullptr},
        {{"--bitrate", "12\x1b[31m"}, "bad value for --bitrate: \"12\\x1b[31m\""},
        {{"--fol\nder"}, "unknown option --fol\\nder"},
    };
    for (const Case& c : cases) {
        std::string error, shown;
        for (const std::string& a : c.args)
            shown += Printable(a) + " ";
        SCOPED_TRACE(shown);
        const auto o = ParseRecordOptions(c.args, &error);
        if (!c.error) {
            EXPECT_TRUE(o) << error;
            continue;
        }
        EXPECT_FALSE(o);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    std::string error;
    auto o = ParseRecordOptions({"--file-length", "10", "--for", "10m", "--device", "/dev/video3",
                                 "--reconnect", "--reconnect=no"},
                                &error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(SettingsOver({}, *o).recording.fileSeconds, 600);
    EXPECT_EQ(o->forSeconds, 600);
    EXPECT_EQ(o->driver, "/dev/video3");
    EXPECT_FALSE(o->reconnect);
    EXPECT_TRUE(ParseRecordOptions({"-h"}, &error)->help);
    EXPECT_EQ(Printable("a\nb\tc\x1b[2J\x7f d"), "a\\nb\\tc\\x1b[2J\\x7f d");
}

// The archive's options: what each takes into the settings, and what is refused with what it
// accepts; the same keys come from a configuration file.
TEST(RecordOptions, Archive) {
    std::string error;
    auto o = ParseRecordOptions({"--archive", "s3://lx-evidence/site1/", "--archive-endpoint",
                                 "http://127.0.0.1:7480/", "--archive-credentials", "/etc/k",
                                 "--archive-retain-days", "0", "--archive-mode", "compliance",
                                 "--archive-require-lock", "--archive-max-rate", "2M"},
                                &error);
    ASSERT_TRUE(o) << error;
    EXPECT_TRUE(o->archive.enabled());
    EXPECT_EQ(o->archive.endpoint, "http://127.0.0.1:7480");
    EXPECT_EQ(o->archive.credentials, "/etc/k");
    EXPECT_EQ(o->archive.retainDays, 0);
    EXPECT_EQ(o->archive.mode, "COMPLIANCE");
    EXPECT_TRUE(o->archive.requireLock);
    EXPECT_EQ(o->archive.maxBytesPerSecond, 2000000);
    auto none = ParseRecordOptions({}, &error);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->archive.enabled());
    EXPECT_EQ(none->archive.retainDays, 30);
    EXPECT_EQ(none->archive.mode, "GOVERNANCE");

    struct Case {
        std::vector<std::string> args;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {{"--archive", "s3://ab"}, "(s3://BUCKET or s3://BUCKET/PREFIX)"},
        {{"--archive", "https://bucket/x"}, "bad value for --archive"},
        {{"--archive", "s3://Bucket/x"}, "bad value for --archive"},
        {{"--archive", "s3://bucket//x"}, "bad value for --archive"},
        {{"--archive", "s3://bucket/a b"}, "bad value for --archive"},
        {{"--archive", "s3://bucket"}, nullptr},
        {{"--archive-endpoint", "127.0.0.1:7480"}, "(the service's URL"},
        {{"--archive-endpoint", "http://user:secret@host"}, "bad value for --archive-endpoint"},
        {{"--archive-endpoint", "https://s3.example"}, nullptr},
        {{"--archive-retain-days", "-1"}, "(0 (no retention date) or 1..36500)"},
        {{"--archive-retain-days", "36501"}, "bad value"},
        {{"--archive-mode", "GOVERNANCE"}, "(governance or compliance)"},
        {{"--archive-max-rate", "1G"}, "(bytes per second"},
        {{"--archive-max-rate", "500k"}, nullptr},
        {{"--archive-require-lock=no"}, nullptr},
        {{"--archive-credentials", ""}, "bad value for --archive-credentials"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const auto parsed = ParseRecordOptions(c.args, &error);
        if (!c.error) {
            EXPECT_TRUE(parsed) << error;
            continue;
        }
        EXPECT_FALSE(parsed);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// The settings the queue gets: the bucket and prefix out of the URL, the keys out of the file
// named or systemd's credentials folder, and a start refused with the reason otherwise.
TEST(RecordOptions, ArchiveSettingsResolve) {
    const std::string dir = ::testing::TempDir() + "/lx-archive-credentials";
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/" + kArchiveCredentialName;
    {
        std::ofstream(file) << "[default]\naws_access_key_id = AK\naws_secret_access_key = SK\n";
    }
    std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    ArchiveConfig c;
    c.url = "s3://lx-evidence/site1";
    c.endpoint = "http://127.0.0.1:7480";
    ArchiveSettings s;
    std::string prefix, error;
    unsetenv("CREDENTIALS_DIRECTORY");
    EXPECT_FALSE(ResolveArchiveSettings(c, &s, &prefix, &error));
    EXPECT_NE(error.find("LoadCredential=archive-credentials"), std::string::npos) << error;
    setenv("CREDENTIALS_DIRECTORY", dir.c_str(), 1);
    ASSERT_TRUE(ResolveArchiveSettings(c, &s, &prefix, &error)) << error;
    unsetenv("CREDENTIALS_DIRECTORY");
    EXPECT_EQ(s.target.bucket, "lx-evidence");
    EXPECT_EQ(prefix, "site1");
    EXPECT_EQ(s.target.credentials.secretKey, "SK");
    EXPECT_EQ(s.retentionMode, "GOVERNANCE");
    EXPECT_EQ(ArchivePlaceFor("b", prefix, "pc 07", "card/0").keyPrefix, "site1/pc_07/card_0/");
    EXPECT_EQ(ArchivePlaceFor("b", "", "pc07", "card0").keyPrefix, "pc07/card0/");
    std::filesystem::permissions(file, std::filesystem::perms::group_read,
                                 std::filesystem::perm_options::add);
    c.credentials = file;
    EXPECT_FALSE(ResolveArchiveSettings(c, &s, &prefix, &error));
    EXPECT_NE(error.find("may be read by others"), std::string::npos) << error;
    EXPECT_EQ(error.find("SK"), std::string::npos) << "a secret in the error";
    c.endpoint.clear();
    EXPECT_FALSE(ResolveArchiveSettings(c, &s, &prefix, &error));
    EXPECT_NE(error.find("--archive-endpoint"), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lx
