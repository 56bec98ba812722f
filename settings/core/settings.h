// The recorder's settings as one value: every setting with its default, what each accepts, one
// check and one parser of the command line's texts. No Qt: the headless command, the host and the
// window's store and dialog all fill and read this one struct.
//
// Where the settings come from, each filling the same Settings:
//   the command line and a service's configuration file   ParseSetting (app/record_options.cpp)
//   the stored settings (INI files, Qt Core)               settings/settings_store.cpp
//   the settings dialog                                     CSettingsDlg::fill / takeInto
// and where they go: ApplySettings (host/recorder_settings.h) sets the recorder's fields from it,
// the one place that does.
//
// Two sources accept a little differently, both written here (SettingsFrom): the window (its
// store and its dialog) offers whole minutes of file length and its narrower key frame range,
// and takes 0 days kept; the headless command takes seconds of file length and the wider key
// frame range, and refuses 0 days (which would delete every recording but the one open).
//
// To add a setting (a group of them, such as a storage target's, as a struct of its own in
// Settings, as RecordingSettings is):
//   1. its field with its default below, in the unit its user takes; what it accepts beside it;
//   2. its check in ValidateSettings (settings.cpp), named as its command-line option;
//   3. for the command line: its words in SettingAccepted (which also makes the name one
//      IsSettingName knows) and its text in ParseSetting; the option in kOptions of
//      app/record_options.cpp with nullptr as its accepted text, and its line in RecordUsage's
//      text; a service's configuration file then takes it as a key by itself;
//   4. for the window: its key in settings/settings_store.cpp, its control in the dialog
//      (fill, takeInto);
//   5. the recorder's field in ApplySettings (host/recorder_settings.cpp);
//   6. its accepted and refused values in the tables of tests/settings/core/settings_test.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_config.h"

namespace lx {

// "kbps" is 1024 bits a second everywhere.
inline constexpr uint32_t kVideoBitratesKbps[3] = {256, 512, 1024};
inline constexpr const char* kAudioFormats[3] = {
    "VBR Quality 50, 44 kHz, stereo VBR",
    "VBR Quality 75, 44 kHz, stereo VBR",
    "VBR Quality 90, 44 kHz, stereo VBR",
};
inline constexpr const char* kVideoCodecs[3] = {
    "Windows Media Video 7",
    "Windows Media Video 8",
    "Windows Media Video 9",
};
// The capture driver connected to when none is chosen: a part of its description.
inline constexpr char kDefaultDriverMatch[] = "Osprey";
// A stored text (the folder, the driver) has at most this many characters.
inline constexpr int kMaxStoredPathChars = 258;

struct SettingRange {
    int64_t low, high;
    constexpr bool contains(int64_t v) const { return v >= low && v <= high; }
};
// What the window offers (its store and its dialog).
inline constexpr SettingRange kMinutesPerFileRange{1, 120};
inline constexpr SettingRange kKeyFrameIntervalRange{10, 3000};
inline constexpr SettingRange kDateTimeCornerRange{0, 3};
inline constexpr SettingRange kTransparencyRange{0, 100};
inline constexpr SettingRange kKeepDaysRange{-1, 3650};
// Object Lock retention of each archived object (0: none), as --archive-retain-days takes it.
inline constexpr SettingRange kArchiveRetainDaysRange{0, 36500};
// What the headless command takes beyond it: seconds of file length, up to the window's longest.
inline constexpr SettingRange kFileSecondsRange{1, kMinutesPerFileRange.high * 60};
inline constexpr SettingRange kCommandKeyFramesRange{1, 100000};

// The settings of a recording, with their defaults.
struct RecordingSettings {
    int32_t fileSeconds = 5 * 60;     // length of one file; the window's are whole minutes
    uint32_t keyFrameInterval = 200;  // frames
    int32_t dateTimeCorner = 3;       // 0 upper left, 1 lower left, 2 upper right, 3 lower right
    uint32_t transparencyPercent = 50;
    int32_t keepDays = -1;  // -1: keep every file
};

struct Settings {
    std::string folder;                                  // empty: the default folder
    uint32_t videoBitrate = kVideoBitratesKbps[2] * 1024;  // bits per second, kbps x 1024
    std::string audioFormat = kAudioFormats[0];          // exactly, with case, one of them
    std::string videoCodec = kVideoCodecs[2];            // asked for; not stored by the window
    // The window's stored choice of capture driver (a part of a description); empty: none
    // chosen, kDefaultDriverMatch. The headless command takes --driver or --device instead.
    std::string driver;
    bool previewActualSize = false;  // the window's live picture 1:1 instead of scaled
    RecordingSettings recording;
    // Where closed files are archived (archive/archive_config.h): the --archive options' values,
    // stored by the window under the same names ("archive", "archive-endpoint", ...). An empty
    // url: nothing is archived.
    ArchiveConfig archive;
};

// Where settings come from; the two accept a little differently (see the top of this file).
enum class SettingsFrom { kWindow, kCommand };

// A setting that was not accepted: its name (the command line's option without its dashes:
// "bitrate", "file-length", ...) and what it accepts from that source.
struct SettingRefusal {
    std::string name;
    std::string accepted;
};

// The one check: every setting of s that `from` does not accept goes back to its default and is
// listed, in the order of the struct. Texts (folder, driver) are the sources' own to check; of
// the archive's, its address and endpoint are checked here (an empty one is not refused: the
// archive is off, or its start says what it needs), the credentials file only by its path.
std::vector<SettingRefusal> ValidateSettings(Settings* s, SettingsFrom from);

// Whether name is a setting the command line sets ("folder", "file-length", "bitrate", "audio",
// "video-codec", "key-frames", "corner", "transparency", "keep-days").
bool IsSettingName(std::string_view name);
// Sets one setting from its command-line text: "file-length" as N or Nm minutes or Ns seconds,
// "bitrate" in kbps, the others as they read. False when name is no setting or the value is
// not accepted from the command line; s is then unchanged.
bool ParseSetting(Settings* s, std::string_view name, const std::string& value);
// What a setting accepts from a source, for the line that refuses a value ("256, 512 or 1024");
// empty for a name that is no setting.
std::string SettingAccepted(std::string_view name, SettingsFrom from);

// Whether a bit rate in bits per second is accepted: its value >> 10 is one of
// kVideoBitratesKbps (a stored 262500 is 256 kbps, taken unchanged).
bool IsAcceptedVideoBitrate(uint32_t bitsPerSecond);
bool IsAcceptedAudioFormat(std::string_view text);
bool IsAcceptedVideoCodec(std::string_view text);

// The stamp's blend weight for a transparency in percent: round(255 x (100 - percent) / 100),
// so 0 % is an opaque box (255), 50 % gives 128 and 100 % an invisible one (0). Percentages
// above 100 count as 100.
uint8_t TransparencyToWeight(uint32_t percent);

}  // namespace lx
