// Durations of lumarectix-record: what is taken, and what is refused rather than overflowing.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lx
