// The settings' one check and the command line's texts of them: every value each setting
// accepts and refuses, from the command line and from the window, and the defaults.
#include "settings/core/settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace lx {
namespace {

TEST(Settings, DefaultsAreAcceptedFromEitherSource) {
    Settings s;
    EXPECT_EQ(s.videoBitrate, 1048576u);
    EXPECT_EQ(s.audioFormat, "VBR Quality 50, 44 kHz, stereo VBR");
    EXPECT_EQ(s.videoCodec, "Windows Media Video 9");
    EXPECT_EQ(s.folder, "");
    EXPECT_EQ(s.driver, "");
    EXPECT_FALSE(s.previewActualSize);
    EXPECT_EQ(s.recording.fileSeconds, 300);
    EXPECT_EQ(s.recording.keyFrameInterval, 200u);
    EXPECT_EQ(s.recording.dateTimeCorner, 3);
    EXPECT_EQ(s.recording.transparencyPercent, 50u);
    EXPECT_EQ(s.recording.keepDays, -1);
    for (SettingsFrom from : {SettingsFrom::kWindow, SettingsFrom::kCommand})
        EXPECT_TRUE(ValidateSettings(&s, from).empty());
}

// One setting's command-line text: accepted (with what it sets) or refused.
struct ParseCase {
    const char* name;
    const char* text;
    bool accepted;
    bool (*sets)(const Settings&);  // the value it set, when accepted
};

const ParseCase kParseCases[] = {
    {"bitrate", "256", true, [](const Settings& s) { return s.videoBitrate == 262144; }},
    {"bitrate", "512", true, [](const Settings& s) { return s.videoBitrate == 524288; }},
    {"bitrate", "1024", true, [](const Settings& s) { return s.videoBitrate == 1048576; }},
    {"bitrate", "300", false, nullptr},
    {"bitrate", "257", false, nullptr},
    {"bitrate", "2048", false, nullptr},
    {"bitrate", "0", false, nullptr},
    {"bitrate", "-256", false, nullptr},
    {"bitrate", "fast", false, nullptr},
    {"bitrate", "", false, nullptr},
    {"audio", "VBR Quality 90, 44 kHz, stereo VBR", true,
     [](const Settings& s) { return s.audioFormat == kAudioFormats[2]; }},
    {"audio", "vbr quality 90, 44 kHz, stereo VBR", false, nullptr},
    {"audio", "VBR Quality 90, 44 kHz, stereo VBR ", false, nullptr},
    {"video-codec", "Windows Media Video 8", true,
     [](const Settings& s) { return s.videoCodec == "Windows Media Video 8"; }},
    {"video-codec", "Windows Media Video 10", false, nullptr},
    {"video-codec", "wmv3", false, nullptr},
    {"file-length", "10", true, [](const Settings& s) { return s.recording.fileSeconds == 600; }},
    {"file-length", "10m", true, [](const Settings& s) { return s.recording.fileSeconds == 600; }},
    {"file-length", "10s", true, [](const Settings& s) { return s.recording.fileSeconds == 10; }},
    {"file-length", "120", true,
     [](const Settings& s) { return s.recording.fileSeconds == 7200; }},
    {"file-length", "7200s", true,
     [](const Settings& s) { return s.recording.fileSeconds == 7200; }},
    {"file-length", "1s", true, [](const Settings& s) { return s.recording.fileSeconds == 1; }},
    {"file-length", "121", false, nullptr},
    {"file-length", "7201s", false, nullptr},
    {"file-length", "0", false, nullptr},
    {"file-length", "0s", false, nullptr},
    {"file-length", "-5", false, nullptr},
    {"file-length", "10x", false, nullptr},
    {"file-length", "m", false, nullptr},
    {"file-length", "99999999999", false, nullptr},
    {"key-frames", "1", true, [](const Settings& s) { return s.recording.keyFrameInterval == 1; }},
    {"key-frames", "100000", true,
     [](const Settings& s) { return s.recording.keyFrameInterval == 100000; }},
    {"key-frames", "0", false, nullptr},
    {"key-frames", "100001", false, nullptr},
    {"key-frames", "-1", false, nullptr},
    {"corner", "0", true, [](const Settings& s) { return s.recording.dateTimeCorner == 0; }},
    {"corner", "3", true, [](const Settings& s) { return s.recording.dateTimeCorner == 3; }},
    {"corner", "4", false, nullptr},
    {"corner", "-1", false, nullptr},
    {"transparency", "0", true,
     [](const Settings& s) { return s.recording.transparencyPercent == 0; }},
    {"transparency", "100", true,
     [](const Settings& s) { return s.recording.transparencyPercent == 100; }},
    {"transparency", "101", false, nullptr},
    {"transparency", "-1", false, nullptr},
    {"keep-days", "-1", true, [](const Settings& s) { return s.recording.keepDays == -1; }},
    {"keep-days", "1", true, [](const Settings& s) { return s.recording.keepDays == 1; }},
    {"keep-days", "3650", true, [](const Settings& s) { return s.recording.keepDays == 3650; }},
    {"keep-days", "0", false, nullptr},  // would delete all but the open recording
    {"keep-days", "-2", false, nullptr},
    {"keep-days", "3651", false, nullptr},
    {"folder", "/srv/rec", true, [](const Settings& s) { return s.folder == "/srv/rec"; }},
    {"folder", "", false, nullptr},
    {"driver", "Test Signal", false, nullptr},  // a connection, not a setting
    {"frames", "1", false, nullptr},
};

TEST(Settings, NamesOfTheCommandLine) {
    for (const char* name : {"folder", "file-length", "bitrate", "audio", "video-codec",
                             "key-frames", "corner", "transparency", "keep-days"})
        EXPECT_TRUE(IsSettingName(name)) << name;
    for (const char* name : {"driver", "device", "for", "signal", "", "--bitrate"})
        EXPECT_FALSE(IsSettingName(name)) << name;
}

TEST(Settings, CommandLineTexts) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(std::string(c.name) + " = \"" + c.text + "\"");
        Settings s;
        s.recording.keepDays = 0;  // accepted from the window; another setting's text is judged alone
        const Settings before = s;
        EXPECT_EQ(ParseSetting(&s, c.name, c.text), c.accepted);
        if (c.accepted) {
            EXPECT_TRUE(c.sets(s));
            continue;
        }
        // A refused text changes nothing.
        EXPECT_EQ(s.videoBitrate, before.videoBitrate);
        EXPECT_EQ(s.folder, before.folder);
        EXPECT_EQ(s.recording.fileSeconds, before.recording.fileSeconds);
        EXPECT_EQ(s.recording.keyFrameInterval, before.recording.keyFrameInterval);
        EXPECT_EQ(s.recording.keepDays, before.recording.keepDays);
    }
}

// A value set in the struct, judged by both sources: refused ones go back to their default and
// are named.
struct ValidateCase {
    const char* what;
    void (*set)(Settings&);
    const char* refusedByWindow;   // the setting named, or nullptr when accepted
    const char* refusedByCommand;  // the same from the command line
};

const ValidateCase kValidateCases[] = {
    {"262500 bits, 256 kbps shifted", [](Settings& s) { s.videoBitrate = 262500; }, nullptr,
     nullptr},
    {"300000 bits", [](Settings& s) { s.videoBitrate = 300000; }, "bitrate", "bitrate"},
    {"262143 bits", [](Settings& s) { s.videoBitrate = 262143; }, "bitrate", "bitrate"},
    {"audio of another case", [](Settings& s) { s.audioFormat = "vbr Quality 50, 44 kHz, stereo VBR"; },
     "audio", "audio"},
    {"no codec", [](Settings& s) { s.videoCodec = ""; }, "video-codec", "video-codec"},
    {"10 s file", [](Settings& s) { s.recording.fileSeconds = 10; }, "file-length", nullptr},
    {"90 s file", [](Settings& s) { s.recording.fileSeconds = 90; }, "file-length", nullptr},
    {"120 min file", [](Settings& s) { s.recording.fileSeconds = 7200; }, nullptr, nullptr},
    {"121 min file", [](Settings& s) { s.recording.fileSeconds = 7260; }, "file-length",
     "file-length"},
    {"0 s file", [](Settings& s) { s.recording.fileSeconds = 0; }, "file-length", "file-length"},
    {"key frames 1", [](Settings& s) { s.recording.keyFrameInterval = 1; }, "key-frames", nullptr},
    {"key frames 10", [](Settings& s) { s.recording.keyFrameInterval = 10; }, nullptr, nullptr},
    {"key frames 3000", [](Settings& s) { s.recording.keyFrameInterval = 3000; }, nullptr,
     nullptr},
    {"key frames 3001", [](Settings& s) { s.recording.keyFrameInterval = 3001; }, "key-frames",
     nullptr},
    {"key frames 100001", [](Settings& s) { s.recording.keyFrameInterval = 100001; },
     "key-frames", "key-frames"},
    {"corner 4", [](Settings& s) { s.recording.dateTimeCorner = 4; }, "corner", "corner"},
    {"corner -1", [](Settings& s) { s.recording.dateTimeCorner = -1; }, "corner", "corner"},
    {"transparency 101", [](Settings& s) { s.recording.transparencyPercent = 101; },
     "transparency", "transparency"},
    {"keep 0 days", [](Settings& s) { s.recording.keepDays = 0; }, nullptr, "keep-days"},
    {"keep -2 days", [](Settings& s) { s.recording.keepDays = -2; }, "keep-days", "keep-days"},
    {"keep 3651 days", [](Settings& s) { s.recording.keepDays = 3651; }, "keep-days",
     "keep-days"},
    {"archive address", [](Settings& s) { s.archive.url = "s3://evidence/site-a"; }, nullptr,
     nullptr},
    {"archive address not s3", [](Settings& s) { s.archive.url = "http://evidence/site-a"; },
     "archive", "archive"},
    {"archive bucket too short", [](Settings& s) { s.archive.url = "s3://ev"; }, "archive",
     "archive"},
    {"archive endpoint", [](Settings& s) { s.archive.endpoint = "https://s3.example.net"; },
     nullptr, nullptr},
    {"archive endpoint with a password",
     [](Settings& s) { s.archive.endpoint = "http://u:secret@127.0.0.1:7480"; },
     "archive-endpoint", "archive-endpoint"},
    {"archive retention 36501 days", [](Settings& s) { s.archive.retainDays = 36501; },
     "archive-retain-days", "archive-retain-days"},
    {"archive retention -1 days", [](Settings& s) { s.archive.retainDays = -1; },
     "archive-retain-days", "archive-retain-days"},
    {"archive mode lower case", [](Settings& s) { s.archive.mode = "governance"; },
     "archive-mode", "archive-mode"},
    {"archive rate negative", [](Settings& s) { s.archive.maxBytesPerSecond = -1; },
     "archive-max-rate", "archive-max-rate"},
};

TEST(Settings, ValidationPutsTheDefaultInPlaceOfARefusedValue) {
    const Settings defaults;
    for (const ValidateCase& c : kValidateCases) {
        for (SettingsFrom from : {SettingsFrom::kWindow, SettingsFrom::kCommand}) {
            const bool window = from == SettingsFrom::kWindow;
            SCOPED_TRACE(std::string(c.what) + (window ? " from the window" : " from the command"));
            const char* refused = window ? c.refusedByWindow : c.refusedByCommand;
            Settings s;
            c.set(s);
            const Settings set = s;
            const std::vector<SettingRefusal> r = ValidateSettings(&s, from);
            if (!refused) {
                EXPECT_TRUE(r.empty()) << r.front().name;
                EXPECT_EQ(s.videoBitrate, set.videoBitrate);
                EXPECT_EQ(s.recording.fileSeconds, set.recording.fileSeconds);
                EXPECT_EQ(s.recording.keyFrameInterval, set.recording.keyFrameInterval);
                EXPECT_EQ(s.recording.keepDays, set.recording.keepDays);
                EXPECT_EQ(s.archive.url, set.archive.url);
                EXPECT_EQ(s.archive.endpoint, set.archive.endpoint);
                continue;
            }
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].name, refused);
            const std::string name = refused;
            EXPECT_EQ(r[0].accepted, name.rfind("archive", 0) == 0
                                         ? std::string(ArchiveOptionHint("--" + name))
                                         : SettingAccepted(refused, from));
            // Every field is now its default: the one refused went back to it.
            Settings again = s;
            EXPECT_TRUE(ValidateSettings(&again, from).empty());
            EXPECT_EQ(s.videoBitrate, defaults.videoBitrate);
            EXPECT_EQ(s.audioFormat, defaults.audioFormat);
            EXPECT_EQ(s.videoCodec, defaults.videoCodec);
            EXPECT_EQ(s.recording.fileSeconds, defaults.recording.fileSeconds);
            EXPECT_EQ(s.recording.keyFrameInterval, defaults.recording.keyFrameInterval);
            EXPECT_EQ(s.recording.dateTimeCorner, defaults.recording.dateTimeCorner);
            EXPECT_EQ(s.recording.transparencyPercent, defaults.recording.transparencyPercent);
            EXPECT_EQ(s.recording.keepDays, defaults.recording.keepDays);
            EXPECT_EQ(s.archive.url, defaults.archive.url);
            EXPECT_EQ(s.archive.endpoint, defaults.archive.endpoint);
            EXPECT_EQ(s.archive.retainDays, defaults.archive.retainDays);
            EXPECT_EQ(s.archive.mode, defaults.archive.mode);
            EXPECT_EQ(s.archive.maxBytesPerSecond, defaults.archive.maxBytesPerSecond);
        }
    }
}

TEST(Settings, WhatIsAcceptedInWords) {
    struct Case {
        const char* name;
        SettingsFrom from;
        const char* words;
    } cases[] = {
        {"bitrate", SettingsFrom::kCommand, "256, 512 or 1024"},
        {"bitrate", SettingsFrom::kWindow, "262144, 524288 or 1048576"},
        {"audio", SettingsFrom::kCommand,
         "one of \"VBR Quality 50, 44 kHz, stereo VBR\", \"VBR Quality 75, 44 kHz, stereo VBR\", "
         "\"VBR Quality 90, 44 kHz, stereo VBR\""},
        {"video-codec", SettingsFrom::kCommand,
         "\"Windows Media Video 7\", \"Windows Media Video 8\" or \"Windows Media Video 9\""},
        {"file-length", SettingsFrom::kCommand, "1..120 minutes (N or Nm), or 1s..7200s"},
        {"file-length", SettingsFrom::kWindow, "1..120"},
        {"key-frames", SettingsFrom::kCommand, "1..100000"},
        {"key-frames", SettingsFrom::kWindow, "10..3000"},
        {"keep-days", SettingsFrom::kCommand, "-1 (keep all) or 1..3650"},
        {"keep-days", SettingsFrom::kWindow, "-1..3650"},
        {"corner", SettingsFrom::kWindow, "0..3"},
        {"transparency", SettingsFrom::kCommand, "0..100"},
        {"nothing", SettingsFrom::kCommand, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SettingAccepted(c.name, c.from), c.words) << c.name;
}

TEST(Settings, TransparencyBecomesTheStampWeight) {
    struct Case {
        uint32_t percent;
        uint8_t weight;
    } cases[] = {{0, 255}, {1, 252}, {33, 171}, {50, 128}, {99, 3}, {100, 0}, {250, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(TransparencyToWeight(c.percent), c.weight) << c.percent;
    // Rounded to the nearest weight, halves up, at every percentage.
    for (uint32_t p = 0; p <= 100; ++p) {
        const double exact = 255.0 * (100 - p) / 100.0;
        EXPECT_LE(std::abs(TransparencyToWeight(p) - exact), 0.5) << p;
    }
}

}  // namespace
}  // namespace lx
