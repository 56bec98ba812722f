// The settings that survive a restart: the recording folder, the video bit rate and the audio
// format, plus the five recording settings.
//
// Two INI files (QSettings' format), both optional:
//   machine-wide  /etc/xdg/LumarectixRec/LumarectixRec.conf   read as the base
//   per-user      <QStandardPaths::ConfigLocation>/LumarectixRec/LumarectixRec.conf
//                 read over the base, and the only file ever written
// When LUMARECTIX_SETTINGS_DIR is set, both live in that folder instead, as "machine.conf" and
// "user.conf" (tests use this). For each value the per-user file decides when it holds the
// key at all, otherwise the machine-wide file; a value that is missing, unreadable or not one
// of the accepted ones loads as its default and is listed in StoredSettings::problems. Only
// regular files are read or written (a FIFO or a device in a file's place is left alone).
// Loading never writes and never fails.
//
// Values (keys at the top level of the file):
//   Path          text, at most 258 characters, no control characters; an empty text takes the
//                 default. Default: the user's video folder (QStandardPaths::MoviesLocation)
//                 when it exists, else the home folder, with a trailing '/'.
//   VideoBitrate  a decimal number of bits per second whose value >> 10 is 256, 512 or 1024
//                 (kbps x 1024, taken unchanged). Default 1048576.
//   AudioCodec    exactly, with case, one of kAudioFormats. Default kAudioFormats[0].
//   CaptureDriver text as Path's; a part of the capture driver's description, the one the
//                 desktop program connects to when not given --driver. Default: empty (the
//                 program's own default, "Osprey").
//   PreviewActualSize 0 or 1 (0): 1 shows the live picture 1:1 from its top-left corner, cut to
//                 the preview area, instead of the whole frame scaled into it.
//   MinutesPerFile 1..120 (5), KeyFrameInterval 10..3000 (200), DateTimeCorner 0..3 (3),
//   DateTimeTransparency 0..100 (50), KeepDays -1..3650 (-1): decimal numbers.
// Texts containing a comma must be quoted in a hand-written file (QSettings reads an unquoted
// "a, b" as a list; such a list is joined back with ", ").
//
// Used on one thread at a time; only Qt6::Core is needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lx {

inline constexpr const char* kAudioFormats[3] = {
    "VBR Quality 50, 44 kHz, stereo VBR",
    "VBR Quality 75, 44 kHz, stereo VBR",
    "VBR Quality 90, 44 kHz, stereo VBR",
};
inline constexpr uint32_t kDefaultVideoBitrate = 1048576;  // 1024 kbps
inline constexpr int kMaxStoredPathChars = 258;

// The accepted values of the five recording settings, the same when loading and in the
// settings dialog's validation.
struct SettingRange {
    int64_t low, high;
};
inline constexpr SettingRange kMinutesPerFileRange{1, 120};
inline constexpr SettingRange kKeyFrameIntervalRange{10, 3000};
inline constexpr SettingRange kDateTimeCornerRange{0, 3};
inline constexpr SettingRange kTransparencyRange{0, 100};
inline constexpr SettingRange kKeepDaysRange{-1, 3650};

// The five recording settings, with their defaults.
struct RecordingSettings {
    uint32_t minutesPerFile = 5;
    uint32_t keyFrameInterval = 200;  // frames
    int32_t dateTimeCorner = 3;       // 0 upper left, 1 lower left, 2 upper right, 3 lower right
    uint32_t transparencyPercent = 50;
    int32_t keepDays = -1;  // -1: keep every file
};

struct StoredSettings {
    std::string folder;  // UTF-8, as stored (the recorder adds the trailing /)
    uint32_t videoBitrate = kDefaultVideoBitrate;  // bits per second, kbps x 1024
    std::string audioFormat = kAudioFormats[0];
    std::string driver;  // empty: none chosen
    bool previewActualSize = false;
    RecordingSettings recording;
    // What loading did not take, one line each for the operator: a settings file that is not a
    // regular file (never opened), a stored value that is not accepted (naming the key, the
    // file, what is accepted and what is used instead). Empty when everything was taken.
    std::vector<std::string> problems;
};

// The two files the store uses now (they need not exist).
std::string MachineSettingsFile();
std::string UserSettingsFile();

// The default recording folder, with a trailing '/': the user's Videos folder, made when
// missing (the home folder when it cannot be made).
std::string DefaultRecordingFolder();
// Whether a stored bit rate is one of the accepted ones (value >> 10 is 256, 512 or 1024).
bool IsAcceptedVideoBitrate(uint32_t bitsPerSecond);
// Whether text is exactly one of kAudioFormats.
bool IsAcceptedAudioFormat(const std::string& text);

// Every value of the store, defaults where a stored value is not accepted.
StoredSettings LoadStoredSettings();
// Writes all values into the per-user file (its folder is made when missing). false when the
// file could not be written; nothing is reported otherwise and the caller keeps its values.
bool SaveStoredSettings(const StoredSettings& settings);

}  // namespace lx
