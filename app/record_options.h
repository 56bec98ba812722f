// The headless command's options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_config.h"
#include "settings/core/settings.h"

namespace lx {

struct RecordOptions {
    std::string driver = kDefaultDriverMatch;
    // The settings given (folder, file-length, bitrate, audio, video-codec, key-frames, corner,
    // transparency, keep-days: ParseSetting's names) with their texts, in the order given, each
    // already accepted. SettingsOver puts them over the stored settings.
    std::vector<std::pair<std::string, std::string>> settings;
    double forSeconds = 0;  // 0: until interrupted
    std::string signal;
    double clockSpeed = 1.0;
    std::string audioDevice = "default";
    std::string metrics;     // listen address of the Prometheus metrics; empty: none
    bool reconnect = false;  // keep trying when the device goes, instead of ending
    bool requireSigning = false;  // no start when the manifest's lines would go unsigned
    ArchiveConfig archive;        // --archive and its companions (archive/archive_config.h)
    bool help = false;
    bool version = false;
};

// The settings a recording uses: base (the stored settings, or the defaults) with the ones the
// command line gave over it.
Settings SettingsOver(Settings base, const RecordOptions& options);

// One option of the command line. A configuration file's key is its name without the dashes.
struct RecordOption {
    const char* name;      // "--driver"
    bool takesValue;       // false: a switch (--reconnect, which a file sets with yes or no)
    const char* accepted;  // what the value may be, for the line that refuses one
};
// The option of that name ("--driver"), or nullptr.
const RecordOption* FindRecordOption(std::string_view name);
// What the option of that name ("--bitrate") accepts, for the line that refuses a value.
std::string AcceptedValues(std::string_view name);

// A path or a value as it may be shown on a terminal or in a status line: control characters
// (a newline, an escape sequence) written as \n, \t, \r and \xHH.
std::string Printable(std::string_view text);

// Parses argv (without the program name). "--name=value" and "--name value" are the same; a
// value given apart never starts with "--". On error returns nullopt and sets *error.
std::optional<RecordOptions> ParseRecordOptions(const std::vector<std::string>& args,
                                                std::string* error);
// The longest duration --for takes: 1000 days.
constexpr double kMaxDurationSeconds = 1000.0 * 86400.0;
// "30s", "2m", "500ms", "1h", or plain seconds "30" -> seconds; nullopt when malformed or longer
// than kMaxDurationSeconds.
std::optional<double> ParseDuration(const std::string& text);

// --help's text.
std::string RecordUsage();

}  // namespace lx
