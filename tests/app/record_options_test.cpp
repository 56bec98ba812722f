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
// request stands (an empty name).
TEST(RecordOptions, VideoCodec) {
    std::string error;
    const auto none = ParseRecordOptions({}, &error);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->videoCodec, "");
    for (const char* name :
         {"Windows Media Video 7", "Windows Media Video 8", "Windows Media Video 9"}) {
        const auto o = ParseRecordOptions({"--video-codec", name}, &error);
        ASSERT_TRUE(o) << error;
        EXPECT_EQ(o->videoCodec, name);
    }
    for (const char* bad : {"Windows Media Video 10", "wmv3", ""}) {
        EXPECT_FALSE(ParseRecordOptions({"--video-codec", bad}, &error)) << bad;
        EXPECT_NE(error.find("Windows Media Video 9"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace lx
