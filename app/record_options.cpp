// Parsing lumarectix-record's command line into its options, one stderr line per bad option.
#include "app/record_options.h"

#include <cmath>
#include <cstdlib>
#include <cstdio>

#include "app/metrics_address.h"
#include "capture/testsignal/testsignal_options.h"
#include "settings/settings_store.h"  // the accepted audio formats (header only)

namespace lx {

const char* const kRecordUsage =
    "Usage: lumarectix-record [options]\n"
    "Records the capture card into a chain of numbered .wmv files.\n"
    "  --driver TEXT        capture driver whose description contains TEXT (default \"Osprey\";\n"
    "                       \"Test Signal\" picks the built-in generator, \"vivid\" a vivid card)\n"
    "  --device /dev/videoN the V4L2 device (instead of --driver)\n"
    "  --folder DIR         recording folder (default: the stored one)\n"
    "  --file-length N      minutes per file (N or Nm); Ns for seconds (tests, demos)\n"
    "  --bitrate 256|512|1024   video bit rate in kbps\n"
    "  --audio \"DESCRIPTION\"  audio format: \"VBR Quality Q, 44 kHz, stereo VBR\", Q 50, 75 or "
    "90\n"
    "  --video-codec NAME   \"Windows Media Video 9\" (default: VC-1 Main profile, FourCC WMV3),\n"
    "                       \"... 8\" or \"... 7\"; pictures above Main level get WMV 8\n"
    "  --key-frames N       largest distance between key frames, in frames (default 200)\n"
    "  --corner 0..3        stamp corner: upper left, lower left, upper right, lower right\n"
    "  --transparency 0..100  stamp transparency in percent (default 50)\n"
    "  --for DURATION       record this long, with its unit (30s, 2m, 1h); default: until\n"
    "                       interrupted\n"
    "  --signal \"OPTIONS\"   test signal faults, e.g. lost=1/100,jitter=5ms,end-after=30s;\n"
    "                       its picture: noise=N, source=FILE\n"
    "  --clock-speed K      run the engine clock K times faster than real time (default 1)\n"
    "  --audio-device NAME  ALSA capture device of a V4L2 card (default \"default\")\n"
    "  --keep-days N        delete recordings older than N days (default -1: keep all)\n"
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

std::optional<double> ParseDuration(const std::string& text) {
    // Decimal digits with at most one point, then the unit: no sign, exponent or hex.
    size_t n = 0, points = 0, digits = 0;
    for (; n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.'); ++n)
        text[n] == '.' ? ++points : ++digits;
    if (digits == 0 || points > 1 || digits > 15)
        return std::nullopt;
    const double v = std::strtod(text.substr(0, n).c_str(), nullptr);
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
    if (seconds > kMaxDurationSeconds)
        return std::nullopt;
    return seconds;
}

uint8_t TransparencyToWeight(int32_t percent) {
    if (percent < 0)
        percent = 0;
    if (percent > 100)
        percent = 100;
    return uint8_t(std::lround(255.0 * (100 - percent) / 100.0));
}

namespace {

// Every option, in --help's order: a configuration file's keys are these names without the
// dashes, so the one table serves both.
constexpr RecordOption kOptions[] = {
    {"--driver", true, "a part of a driver's description, e.g. \"Test Signal\""},
    {"--device", true, "a V4L2 device /dev/videoN"},
    {"--folder", true, "a folder"},
    {"--file-length", true, "1..120 minutes (N or Nm), or 1s..7200s"},
    {"--bitrate", true, "256, 512 or 1024"},
    {"--audio", true, nullptr},  // the list of formats, made by valueHint
    {"--video-codec", true,
     "\"Windows Media Video 7\", \"Windows Media Video 8\" or \"Windows Media Video 9\""},
    {"--key-frames", true, "1..100000"},
    {"--corner", true, "0..3"},
    {"--transparency", true, "0..100"},
    {"--for", true, "a duration with its unit: 500ms, 30s, 2m, 1h; at most 1000 days"},
    {"--signal", true, "comma-separated test signal faults, e.g. lost=1/100,jitter=5ms"},
    {"--clock-speed", true, "0.01..10000"},
    {"--audio-device", true, "an ALSA capture device, or none"},
    {"--keep-days", true, "-1 (keep all) or 1..3650"},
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

// The settings store's own check needs Qt; the list itself does not.
bool isAudioFormat(const std::string& v) {
    for (const char* f : kAudioFormats) {
        if (v == f)
            return true;
    }
    return false;
}

}  // namespace

const RecordOption* FindRecordOption(std::string_view name) {
    for (const RecordOption& o : kOptions) {
        if (name == o.name)
            return &o;
    }
    return nullptr;
}

std::string Printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += char(c);
    }
    return out;
}

namespace {

// What an option accepts, for the one line that refuses a value.
std::string valueHint(const std::string& a) {
    if (a == "--audio") {
        std::string list;
        for (const char* f : kAudioFormats)
            list += (list.empty() ? "\"" : ", \"") + std::string(f) + "\"";
        return "one of " + list;
    }
    if (IsArchiveOption(a))
        return ArchiveOptionHint(a);
    const RecordOption* o = FindRecordOption(a);
    return o && o->accepted ? o->accepted : "a text";
}

}  // namespace

std::string RecordOptionHint(const std::string& name) {
    return valueHint(name);
}

namespace {

bool parseInt(const std::string& s, long lo, long hi, int32_t* out) {
    if (s.empty())
        return false;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || v < lo || v > hi)
        return false;
    *out = int32_t(v);
    return true;
}

// The value of an option that takes a text (a name, a format, an address). False, with what the
// option accepts in hint, when the value is refused; options of other kinds are left alone.
bool takeTextValue(const std::string& a, const std::string& v, RecordOptions& o,
                   std::string* hint) {
    auto bad = [&](const std::string& why) {
        *hint = why;
        return false;
    };
    if (a == "--driver") {
        if (v.empty())
            return bad(valueHint(a));
        o.driver = v;
    } else if (a == "--device") {
        // V4L2 devices are described as "card (driver) /dev/videoN".
        if (v.rfind("/dev/video", 0) != 0 || v.size() == 10)
            return bad(valueHint(a));
        o.driver = v;
    } else if (a == "--folder") {
        if (v.empty())
            return bad(valueHint(a));
        o.folder = v;
    } else if (a == "--video-codec") {
        if (v != "Windows Media Video 7" && v != "Windows Media Video 8" &&
            v != "Windows Media Video 9")
            return bad(valueHint(a));
        o.videoCodec = v;
    } else if (a == "--audio") {
        if (!isAudioFormat(v))
            return bad(valueHint(a));
        o.audio = v;
    } else if (a == "--signal") {
        SignalOptions parsed;
        std::string why;
        if (!parseSignalOptions(v, &parsed, &why))
            return bad(why);
        o.signal = v;
    } else if (a == "--metrics") {
        auto address = ParseMetricsAddress(v);
        if (!address)
            return bad(valueHint(a));
        o.metrics = *address;
    } else if (a == "--audio-device") {
        if (v.empty())
            return bad(valueHint(a));
        o.audioDevice = v;
    } else if (IsArchiveOption(a)) {
        if (!TakeArchiveOption(a, v, &o.archive))
            return bad(valueHint(a));
    }
    return true;
}

// The value of an option that takes a number or a duration, as takeTextValue does.
bool takeNumberValue(const std::string& a, const std::string& v, RecordOptions& o,
                     std::string* hint) {
    auto bad = [&](const std::string& why) {
        *hint = why;
        return false;
    };
    if (a == "--file-length") {
        // A bare number is minutes, as stored configurations have it; Nm says so, Ns is seconds.
        // The longest is the settings window's, 120 minutes.
        int32_t n;
        if (!v.empty() && v.back() == 's') {
            if (!parseInt(v.substr(0, v.size() - 1), 1, kMinutesPerFileRange.high * 60, &n))
                return bad(valueHint(a));
            o.fileLengthSeconds = n;
        } else {
            const std::string minutes = !v.empty() && v.back() == 'm' ? v.substr(0, v.size() - 1) : v;
            if (!parseInt(minutes, 1, kMinutesPerFileRange.high, &n))
                return bad(valueHint(a));
            o.fileLengthSeconds = n * 60;
        }
    } else if (a == "--bitrate") {
        int32_t n;
        if (!parseInt(v, 1, 100000, &n) || (n != 256 && n != 512 && n != 1024))
            return bad("256, 512 or 1024");
        o.bitrateKbps = uint32_t(n);
    } else if (a == "--key-frames") {
        if (!parseInt(v, 1, 100000, &o.keyFrames))
            return bad("1..100000");
        o.hasKeyFrames = true;
    } else if (a == "--corner") {
        if (!parseInt(v, 0, 3, &o.corner))
            return bad("0..3");
        o.hasCorner = true;
    } else if (a == "--transparency") {
        if (!parseInt(v, 0, 100, &o.transparency))
            return bad("0..100");
        o.hasTransparency = true;
    } else if (a == "--for") {
        // A bare number would be seconds here and minutes for --file-length: the unit is asked.
        auto d = ParseDuration(v);
        const bool unit = !v.empty() && (v.back() < '0' || v.back() > '9') && v.back() != '.';
        if (!d || *d <= 0 || !unit)
            return bad(valueHint(a));
        o.forSeconds = *d;
    } else if (a == "--clock-speed") {
        char* end = nullptr;
        double k = std::strtod(v.c_str(), &end);
        if (*end != '\0' || !(k >= 0.01 && k <= 10000))
            return bad("0.01..10000");
        o.clockSpeed = k;
    } else if (a == "--keep-days") {
        if (!parseInt(v, -1, 3650, &o.keepDays) || o.keepDays == 0)
            return bad("-1 (keep all) or 1..3650");
        o.hasKeepDays = true;
    }
    return true;
}

}  // namespace

std::optional<RecordOptions> ParseRecordOptions(const std::vector<std::string>& args,
                                                std::string* error) {
    RecordOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        // "--name=value" is one argument; the value may then start with a dash.
        std::string a = args[i];
        std::optional<std::string> inlineValue;
        if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = a.substr(eq + 1);
            a.resize(eq);
        }
        if (a == "-h")
            a = "--help";
        const RecordOption* option = FindRecordOption(a);
        if (!option || a == "--config") {
            *error = (a == "--config" ? "--config given twice or inside a configuration file"
                      : a.rfind("-", 0) == 0 ? "unknown option " + Printable(a)
                                              : "unexpected argument " + Printable(a)) +
                     " (see --help for the options)";
            return std::nullopt;
        }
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
            if (!next || args[i + 1].rfind("--", 0) == 0 || args[i + 1] == "-h") {
                *error = "option " + a + " needs a value: " + valueHint(a) +
                         (next ? " (got the option " + Printable(args[i + 1]) + "; write " + a +
                                     "=VALUE for a value that starts with dashes)"
                               : "");
                return std::nullopt;
            }
            inlineValue = args[++i];
        }
        const std::string& v = *inlineValue;
        std::string hint;
        if (!takeTextValue(a, v, o, &hint) || !takeNumberValue(a, v, o, &hint)) {
            *error = "bad value for " + a + ": \"" + Printable(v) + "\" (" + hint + ")";
            return std::nullopt;
        }
    }
    return o;
}

}  // namespace lx
