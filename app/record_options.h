// The headless command's options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_config.h"

namespace lx {

struct RecordOptions {
    std::string driver = "Osprey";
    std::string folder;             // empty: the stored or default folder
    int32_t fileLengthSeconds = 0;  // 0: the stored length (minutes)
    uint32_t bitrateKbps = 0;       // 0: the stored bit rate
    std::string audio;              // empty: the stored audio format
    std::string videoCodec;         // empty: the default, "Windows Media Video 9"
    int32_t keyFrames = 200;
    int32_t corner = 3;
    int32_t transparency = 50;
    double forSeconds = 0;  // 0: until interrupted
    std::string signal;
    double clockSpeed = 1.0;
    std::string audioDevice = "default";
    int32_t keepDays = -1;   // -1 keeps every recording
    std::string metrics;     // listen address of the Prometheus metrics; empty: none
    bool reconnect = false;  // keep trying when the device goes, instead of ending
    bool requireSigning = false;  // no start when the manifest's lines would go unsigned
    ArchiveConfig archive;        // --archive and its companions (archive/archive_config.h)
    bool help = false;
    bool version = false;
    // Which options were given, so the store fills in the others.
    bool hasKeyFrames = false, hasCorner = false, hasTransparency = false, hasKeepDays = false;
};

// One option of the command line. A configuration file's key is its name without the dashes.
struct RecordOption {
    const char* name;      // "--driver"
    bool takesValue;       // false: a switch (--reconnect, which a file sets with yes or no)
    const char* accepted;  // what the value may be, for the line that refuses one
};
// The option of that name ("--driver"), or nullptr.
const RecordOption* FindRecordOption(std::string_view name);
// What the option of that name accepts, in words, for the line that refuses a value.
std::string RecordOptionHint(const std::string& name);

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
// Transparency percent 0..100 to the blend weight of the stamp: 50 % gives 128.
uint8_t TransparencyToWeight(int32_t percent);

extern const char* const kRecordUsage;

}  // namespace lx
