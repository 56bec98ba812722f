// Parsing lumarectix-record's command line into its options, one stderr line per bad option.
#include "app/record_options.h"

#include <cmath>
#include <cstdlib>
#include <cstdio>

#include "app/metrics_address.h"
#include "capture/testsignal/testsignal_options.h"

namespace lx {

namespace {

// --help's text; RecordUsage puts the settings' own values in place of the names in braces.
const char* const kUsageText =
    "Usage: lumarectix-record [options]\n"
    "Records the capture card into a chain of numbered .wmv files.\n"
    "  --driver TEXT        capture driver whose description contains TEXT (default \"{driver}\";\n"
    "                       \"Test Signal\" picks the built-in generator, \"vivid\" a vivid card)\n"
    "  --device /dev/videoN the V4L2 device (instead of --driver)\n"
    "  --folder DIR         recording folder (default: the stored one)\n"
    "  --file-length N      minutes per file (N or Nm); Ns for seconds (tests, demos)\n"
    "  --bitrate {bitrates}   video bit rate in kbps\n"
    "  --audio \"DESCRIPTION\"  audio format, one of (the first is the default):\n"
    "{audio-formats}"
    "  --video-codec NAME   \"Windows Media Video 9\" (default: VC-1 Main profile, FourCC WMV3),\n"
    "                       \"... 8\" or \"... 7\"; pictures above Main level get WMV 8\n"
    "  --key-frames N       largest distance between key frames, in frames (default {key-frames})\n"
    "  --corner 0..3        stamp corner: upper left, lower left, upper right, lower right\n"
    "  --transparency 0..100  stamp transparency in percent (default {transparency})\n"
    "  --for DURATION       record this long, with its unit (30s, 2m, 1h); default: until\n"
    "                       interrupted\n"
    "  --signal \"OPTIONS\"   test signal faults, e.g. lost=1/100,jitter=5ms,end-after=30s;\n"
    "                       its picture: noise=N, source=FILE\n"
    "  --clock-speed K      run the engine clock K times faster than real time (default 1)\n"
    "  --audio-device NAME  ALSA capture device of a V4L2 card (default \"default\")\n"
    "  --keep-days N        delete recordings older than N days (default {keep-days}: keep all)\n"
    "  --reconnect          when the device goes, close the file and keep reconnecting,\n"
    "                       then go on into the next file (default: end the recording)\n"
    "  --require-signing    refuse to record when the manifest cannot be written and signed\n"
    "  --metrics ADDRESS    serve Prometheus metrics at http://ADDRESS/metrics: PORT (on\n"
    "                       127.0.0.1), HOST:PORT or [V6]:PORT; off unless given\n"
    "  --archive s3://BUCKET/PREFIX  archive every closed file and the manifest there, under\n"
    "                       PREFIX/HOST/CARD/ (off unless given)\n"
    "  --archive-endpoint URL  the S3 service, e.g. http://127.0.0.1:7480\n"
    "  --archive-credentials FILE  its keys, an AWS shared-credentials file readable by this\n"
    "                       user only (default: $CREDENTIALS_DIRECTORY/archive-credentials)\n"
    "  --archive-retain-days N  Object Lock retention of each object (default 30; 0: none)\n"
    "  --archive-mode governance|compliance  the retention's mode (default governance)\n"
    "  --archive-require-lock  archive nothing into a bucket without Object Lock\n"
    "  --archive-max-rate N  upload at most N bytes a second (Nk, NM; default: no limit)\n"
    "  --config FILE        read options from FILE (key = value lines, see the operations\n"
    "                       guide); the command line overrides them\n"
    "  --help               this text\n"
    "  --version            the program's version\n"
    "SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and SIGALRM stop the recording cleanly.\n"
    "Exit codes: 0 the recording ended normally, 1 it was aborted, 2 bad usage,\n"
    "3 the recorder could not start.\n"
    "More: man lumarectix-record, /usr/share/doc/lumarectix/operations.md\n";

}  // namespace

// Builds the help text from kUsageText by putting a value in place of each name in braces. A new
// name in the text also needs its entry in the values table below, or it is printed as it stands.
std::string RecordUsage() {
    // Default-constructed, so the help shows the built-in defaults and not what the user has
    // stored.
    const Settings defaults;
    std::string bitrates, formats;
    for (uint32_t kbps : kVideoBitratesKbps)
        bitrates += (bitrates.empty() ? "" : "|") + std::to_string(kbps);
    // The 23 spaces line the formats up with the column where the option descriptions start, and
    // each format ends its own line because the name in the usage text has no line break after it.
    for (const char* f : kAudioFormats)
        formats += std::string(23, ' ') + "\"" + f + "\"\n";
    const std::pair<const char*, std::string> values[] = {
        {"{driver}", kDefaultDriverMatch},
        {"{bitrates}", bitrates},
        {"{audio-formats}", formats},
        {"{key-frames}", std::to_string(defaults.recording.keyFrameInterval)},
        {"{transparency}", std::to_string(defaults.recording.transparencyPercent)},
        {"{keep-days}", std::to_string(defaults.recording.keepDays)},
    };
    std::string text = kUsageText;
    // Only the first place where a name stands is replaced, which is enough while each name occurs
    // once in the text. A name not found there is skipped without an error.
    for (const auto& [name, value] : values) {
        if (size_t at = text.find(name); at != std::string::npos)
            text.replace(at, std::string_view(name).size(), value);
    }
    return text;
}

// Scans the number by hand, converts it with strtod and scales it by its unit to seconds. "1.5m"
// gives n = 3, v = 1.5 and unit "m", so 90 seconds. Null for a malformed number, an unknown unit
// or a length above kMaxDurationSeconds. Zero is accepted here; a caller that needs a positive
// length checks that itself.
std::optional<double> ParseDuration(const std::string& text) {
    // Decimal digits with at most one point, then the unit: no sign, exponent or hex.
    size_t n = 0, points = 0, digits = 0;
    // Stops at the first character that is neither a digit nor a point, so "1e3s" leaves the unit
    // "e3s" and "0x10" leaves "x10", and both are refused as units.
    for (; n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.'); ++n)
        text[n] == '.' ? ++points : ++digits;
    // Refuses "", "s" and "." for having no digit and "1.2.3s" for its second point. Up to 15
    // digits fit a double's precision.
    if (digits == 0 || points > 1 || digits > 15)
        return std::nullopt;
    const double v = std::strtod(text.substr(0, n).c_str(), nullptr);
    // The whole rest has to match a unit exactly: "30 s" with a space and "2M" in upper case are
    // both refused.
    const std::string unit = text.substr(n);
    double seconds;
    if (unit.empty() || unit == "s")
        seconds = v;
    else if (unit == "ms")
        seconds = v / 1000.0;
    else if (unit == "m")
        seconds = v * 60.0;
    else if (unit == "h")
        seconds = v * 3600.0;
    else
        return std::nullopt;
    // Compared after scaling, so the limit is the same length of time whichever unit was written.
    if (seconds > kMaxDurationSeconds)
        return std::nullopt;
    return seconds;
}

// Puts the command line's settings over base, which is the caller's copy to change. They are
// applied in the order they were given, so for an option given twice the later value is applied
// last.
Settings SettingsOver(Settings base, const RecordOptions& options) {
    for (const auto& [name, value] : options.settings)
        ParseSetting(&base, name, value);  // accepted when parsed
    // Settings the command line did not name keep what base held.
    return base;
}

namespace {

// Every option, in --help's order: a configuration file's keys are these names without the
// dashes, so the one table serves both. What a setting's option accepts is the settings' own
// (SettingAccepted): nullptr here.
constexpr RecordOption kOptions[] = {
    {"--driver", true, "a part of a driver's description, e.g. \"Test Signal\""},
    {"--device", true, "a V4L2 device /dev/videoN"},
    {"--folder", true, nullptr},
    {"--file-length", true, nullptr},
    {"--bitrate", true, nullptr},
    {"--audio", true, nullptr},
    {"--video-codec", true, nullptr},
    {"--key-frames", true, nullptr},
    {"--corner", true, nullptr},
    {"--transparency", true, nullptr},
    {"--for", true, "a duration with its unit: 500ms, 30s, 2m, 1h; at most 1000 days"},
    {"--signal", true, "comma-separated test signal faults, e.g. lost=1/100,jitter=5ms"},
    {"--clock-speed", true, "0.01..10000"},
    {"--audio-device", true, "an ALSA capture device, or none"},
    {"--keep-days", true, nullptr},
    {"--reconnect", false, "yes or no"},
    {"--require-signing", false, "yes or no"},
    {"--metrics", true, "PORT (on 127.0.0.1), HOST:PORT or [V6]:PORT"},
    {"--archive", true, nullptr},  // the archive's own hints (archive/archive_config.h)
    {"--archive-endpoint", true, nullptr},
    {"--archive-credentials", true, nullptr},
    {"--archive-retain-days", true, nullptr},
    {"--archive-mode", true, nullptr},
    {"--archive-require-lock", false, nullptr},
    {"--archive-max-rate", true, nullptr},
    {"--config", true, "a configuration file"},
    {"--help", false, nullptr},
    {"--version", false, nullptr},
};

}  // namespace

// Looks a name up with its dashes and by exact match, with no abbreviations. The pointer leads
// into the constant table, so it stays valid for the whole run; null means there is no such
// option.
const RecordOption* FindRecordOption(std::string_view name) {
    for (const RecordOption& o : kOptions) {
        if (name == o.name)
            return &o;
    }
    return nullptr;
}

// The hint shown in error messages, taken from the first source that has one: the table's own
// text, the archive's hint, then the settings' description. The table's nullptr entries are what
// let the later sources answer.
std::string AcceptedValues(std::string_view name) {
    const RecordOption* o = FindRecordOption(name);
    if (o && o->accepted)
        return o->accepted;
    if (IsArchiveOption(std::string(name)))
        return ArchiveOptionHint(std::string(name));
    // Settings are known by their names without dashes, so "--bitrate" is looked up as "bitrate".
    if (name.rfind("--", 0) == 0) {
        if (std::string setting = SettingAccepted(name.substr(2), SettingsFrom::kCommand);
            !setting.empty())
            return setting;
    }
    return "a text";
}

// Makes text from outside fit to print on one line: control characters become visible escapes, so
// a line break in a folder name or a device description cannot split a status or error line. Bytes
// from 0x80 up pass unchanged, which keeps UTF-8 text readable.
std::string Printable(std::string_view text) {
    std::string out;
    // Unsigned matters: where plain char is signed, bytes from 0x80 up would be negative, pass the
    // c < 0x20 test and be escaped.
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7f) {
            // Room for the four characters of an escape such as \x1b and the terminating zero; the
            // branch is reached only by values that fit two hex digits.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += char(c);
    }
    return out;
}

namespace {

// The value of an option that takes a text (a name, a format, an address). False, with what the
// option accepts in hint, when the value is refused; options of other kinds are left alone.
bool takeTextValue(const std::string& a, const std::string& v, RecordOptions& o,
                   std::string* hint) {
    // Sets the hint and returns false, so that each refusal below is a single return statement.
    auto bad = [&](const std::string& why) {
        *hint = why;
        return false;
    };
    if (a == "--driver") {
        if (v.empty())
            return bad(AcceptedValues(a));
        o.driver = v;
    } else if (a == "--device") {
        // V4L2 devices are described as "card (driver) /dev/videoN".
        if (v.rfind("/dev/video", 0) != 0 || v.size() == 10)
            return bad(AcceptedValues(a));
        // The same field as --driver, so the later of the two wins. A device path works as match
        // text because the description contains it.
        o.driver = v;
    } else if (IsSettingName(std::string_view(a).substr(2))) {
        // Checked now, put over the stored settings later (SettingsOver).
        Settings checked;
        const std::string name = a.substr(2);
        // Parsed into a scratch Settings only for the verdict. The text is what is kept, since the
        // stored settings it goes over are loaded after parsing.
        if (!ParseSetting(&checked, name, v))
            return bad(AcceptedValues(a));
        o.settings.emplace_back(name, v);
    } else if (a == "--signal") {
        SignalOptions parsed;
        std::string why;
        // The parser's own reason becomes the hint, which says more than the general list of
        // faults. The parsed options are dropped and the text is kept.
        if (!parseSignalOptions(v, &parsed, &why))
            return bad(why);
        o.signal = v;
    } else if (a == "--metrics") {
        auto address = ParseMetricsAddress(v);
        if (!address)
            return bad(AcceptedValues(a));
        // The parser's form is kept, not the text typed, so a bare PORT is stored with its host.
        o.metrics = *address;
    } else if (a == "--audio-device") {
        if (v.empty())
            return bad(AcceptedValues(a));
        o.audioDevice = v;
    } else if (IsArchiveOption(a)) {
        if (!TakeArchiveOption(a, v, &o.archive))
            return bad(AcceptedValues(a));
    }
    // Also reached by options that belong to takeNumberValue, such as --for: true here means only
    // that nothing was refused.
    return true;
}

// The value of an option that takes a number or a duration, as takeTextValue does.
bool takeNumberValue(const std::string& a, const std::string& v, RecordOptions& o,
                     std::string* hint) {
    auto bad = [&](const std::string& why) {
        *hint = why;
        return false;
    };
    if (a == "--for") {
        // A bare number would be seconds here and minutes for --file-length: the unit is asked.
        auto d = ParseDuration(v);
        // ParseDuration takes "30" as 30 seconds, so the unit is checked separately: the last
        // character must be neither a digit nor a point. The empty test comes first because back()
        // needs a character.
        const bool unit = !v.empty() && (v.back() < '0' || v.back() > '9') && v.back() != '.';
        // Zero is refused because the recording loop reads a forSeconds of 0 as no limit.
        if (!d || *d <= 0 || !unit)
            return bad(AcceptedValues(a));
        o.forSeconds = *d;
    } else if (a == "--clock-speed") {
        char* end = nullptr;
        double k = std::strtod(v.c_str(), &end);
        // All of the text has to be consumed, so "2x" is refused. An empty value converts to 0 and
        // fails the range. The range is written as a negated test so that NaN, which strtod
        // accepts, fails as well.
        if (*end != '\0' || !(k >= 0.01 && k <= 10000))
            return bad("0.01..10000");
        o.clockSpeed = k;
    }
    return true;
}

}  // namespace

// Walks the arguments, without the program's name, from left to right and stops at the first bad
// one, with null and one line in *error. --help and --version only set their flags, so a bad
// option after them is still reported; acting on the flags is left to the caller.
std::optional<RecordOptions> ParseRecordOptions(const std::vector<std::string>& args,
                                                std::string* error) {
    RecordOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        // "--name=value" is one argument; the value may then start with a dash.
        std::string a = args[i];
        std::optional<std::string> inlineValue;
        // Splits at the first equals sign only: "--signal=lost=1/100" gives the name "--signal"
        // and the value "lost=1/100". Arguments without leading dashes are not split.
        if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            // The value is copied before the name is cut, since cutting removes it from a.
            inlineValue = a.substr(eq + 1);
            a.resize(eq);
        }
        if (a == "-h")
            a = "--help";
        const RecordOption* option = FindRecordOption(a);
        // --config stands in the table but is refused here: readOptions has expanded it before
        // parsing, so one that is still present is one too many.
        if (!option || a == "--config") {
            *error = (a == "--config" ? "--config given twice or inside a configuration file"
                      : a.rfind("-", 0) == 0 ? "unknown option " + Printable(a)
                                              : "unexpected argument " + Printable(a)) +
                     " (see --help for the options)";
            return std::nullopt;
        }
        // Switches are finished within this block and never take the following argument as their
        // value.
        if (!option->takesValue) {
            bool on = true;
            if (inlineValue) {
                const bool yesNo = a == "--reconnect" || a == "--require-signing" ||
                                   a == "--archive-require-lock";
                if (!yesNo || (*inlineValue != "yes" && *inlineValue != "no")) {
                    *error = "bad value for " + a + ": \"" + Printable(*inlineValue) + "\" (" +
                             (yesNo ? "yes or no" : "it takes no value") + ")";
                    return std::nullopt;
                }
                // "no" sets the switch to false, so a later "--reconnect=no" undoes an earlier
                // "--reconnect".
                on = *inlineValue == "yes";
            }
            // Each switch of the table has its field here.
            bool* field = a == "--reconnect"         ? &o.reconnect
                          : a == "--require-signing" ? &o.requireSigning
                          : a == "--version"         ? &o.version
                          : a == "--help"    ? &o.help
                                             : nullptr;
            if (a == "--archive-require-lock")
                field = &o.archive.requireLock;
            // A switch added to the table without a field above ends in this error and not in a
            // write through null.
            if (!field) {
                *error = "option " + a + " is not handled (see --help for the options)";
                return std::nullopt;
            }
            *field = on;
            continue;
        }
        if (!inlineValue) {
            // "--driver --for 1s" misses the driver's text: an option is never taken as a value.
            const bool next = i + 1 < args.size();
            // Only two dashes or "-h" count as an option here. A value such as "-1" goes through
            // to the option's own check.
            if (!next || args[i + 1].rfind("--", 0) == 0 || args[i + 1] == "-h") {
                *error = "option " + a + " needs a value: " + AcceptedValues(a) +
                         (next ? " (got the option " + Printable(args[i + 1]) + "; write " + a +
                                     "=VALUE for a value that starts with dashes)"
                               : "");
                return std::nullopt;
            }
            // Steps past the value, so the loop does not read it again as an option.
            inlineValue = args[++i];
        }
        const std::string& v = *inlineValue;
        std::string hint;
        // Both functions see each option, and each returns true for names it does not handle. The
        // first refusal ends the test, so the hint comes from the function that refused.
        if (!takeTextValue(a, v, o, &hint) || !takeNumberValue(a, v, o, &hint)) {
            *error = "bad value for " + a + ": \"" + Printable(v) + "\" (" + hint + ")";
            return std::nullopt;
        }
    }
    return o;
}

}  // namespace lx
