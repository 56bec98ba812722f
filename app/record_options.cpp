// Parsing lumarectix-record's command line into its options, one stderr line per bad option.
#include "app/record_options.h"

#include <cmath>
#include <cstdlib>

#include "app/metrics_address.h"
#include "capture/testsignal/testsignal_options.h"
#include "settings/settings_store.h"  // the accepted audio formats (header only)

namespace lx {

const char* const kRecordUsage =
    "Usage: lumarectix-record [options]\n"
    "Records the capture card into a chain of numbered .wmv files.\n"
    "  --driver TEXT        capture driver whose description contains TEXT (default \"Osprey\";\n"
    "                       \"Test Signal\" picks the built-in generator, \"vivid\" a vivid card)\n"
    "  --folder DIR         recording folder (default: the stored one)\n"
    "  --file-length N      minutes per file; Ns for seconds (tests, demos)\n"
    "  --bitrate 256|512|1024   video bit rate in kbps\n"
    "  --audio \"DESCRIPTION\"  audio format: \"VBR Quality Q, 44 kHz, stereo VBR\", Q 50, 75 or "
    "90\n"
    "  --video-codec NAME   \"Windows Media Video 9\" (default: VC-1 Main profile, FourCC WMV3),\n"
    "                       \"... 8\" or \"... 7\"; pictures above Main level get WMV 8\n"
    "  --key-frames N       largest distance between key frames, in frames (default 200)\n"
    "  --corner 0..3        stamp corner: upper left, lower left, upper right, lower right\n"
    "  --transparency 0..100  stamp transparency in percent (default 50)\n"
    "  --for DURATION       record this long (30s, 2m, 1h); default: until interrupted\n"
    "  --signal \"OPTIONS\"   test signal faults, e.g. lost=1/100,jitter=5ms,end-after=30s\n"
    "  --clock-speed K      run the engine clock K times faster than real time (default 1)\n"
    "  --audio-device NAME  ALSA capture device of a V4L2 card (default \"default\")\n"
    "  --keep-days N        delete recordings older than N days (default -1: keep all)\n"
    "  --reconnect          when the device goes, close the file and keep reconnecting,\n"
    "                       then go on into the next file (default: end the recording)\n"
    "  --require-signing    refuse to record when the manifest cannot be written and signed\n"
    "  --metrics ADDRESS    serve Prometheus metrics at http://ADDRESS/metrics: PORT (on\n"
    "                       127.0.0.1), HOST:PORT or [V6]:PORT; off unless given\n"
    "  --config FILE        read options from FILE (key = value lines, see the operations\n"
    "                       guide); the command line overrides them\n"
    "  --help               this text\n"
    "  --version            the program's version\n"
    "SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and SIGALRM stop the recording cleanly.\n"
    "Exit codes: 0 the recording ended normally, 1 it was aborted, 2 bad usage,\n"
    "3 the recorder could not start.\n";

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

constexpr const char* kValueOptions[] = {
    "--driver",      "--folder",      "--file-length", "--bitrate",      "--audio",
    "--video-codec", "--key-frames",  "--corner",      "--transparency", "--for",
    "--signal",      "--clock-speed", "--keep-days",   "--audio-device", "--metrics",
};

// The settings store's own check needs Qt; the list itself does not.
bool isAudioFormat(const std::string& v) {
    for (const char* f : kAudioFormats) {
        if (v == f)
            return true;
    }
    return false;
}

bool isValueOption(const std::string& a) {
    for (const char* o : kValueOptions) {
        if (a == o)
            return true;
    }
    return false;
}

// What an option accepts, for the one line that refuses a value.
std::string valueHint(const std::string& a) {
    if (a == "--file-length")
        return "1..1440 minutes, or 1s..86400s";
    if (a == "--bitrate")
        return "256, 512 or 1024";
    if (a == "--audio") {
        std::string list;
        for (const char* f : kAudioFormats)
            list += (list.empty() ? "\"" : ", \"") + std::string(f) + "\"";
        return "one of " + list;
    }
    if (a == "--video-codec")
        return "\"Windows Media Video 7\", \"Windows Media Video 8\" or \"Windows Media Video 9\"";
    if (a == "--key-frames")
        return "1..100000";
    if (a == "--corner")
        return "0..3";
    if (a == "--transparency")
        return "0..100";
    if (a == "--for")
        return "a duration such as 30s, 2m, 1h, at most 1000 days";
    if (a == "--signal")
        return "comma-separated test signal faults, e.g. lost=1/100,jitter=5ms";
    if (a == "--clock-speed")
        return "0.01..10000";
    if (a == "--keep-days")
        return "-1 (keep all) or 1..3650";
    if (a == "--folder")
        return "a folder";
    if (a == "--driver")
        return "a part of a driver's description, e.g. \"Test Signal\"";
    if (a == "--audio-device")
        return "an ALSA capture device, or none";
    if (a == "--metrics")
        return "PORT (on 127.0.0.1), HOST:PORT or [V6]:PORT";
    return "a text";
}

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
        int32_t n;
        if (!v.empty() && v.back() == 's') {
            if (!parseInt(v.substr(0, v.size() - 1), 1, 86400, &n))
                return bad("1s..86400s");
            o.fileLengthSeconds = n;
        } else {
            if (!parseInt(v, 1, 1440, &n))
                return bad("1..1440 minutes, or Ns");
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
        auto d = ParseDuration(v);
        if (!d || *d <= 0)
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
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            o.help = true;
            continue;
        }
        if (a == "--version") {
            o.version = true;
            continue;
        }
        if (a == "--reconnect") {
            o.reconnect = true;
            continue;
        }
        if (a == "--require-signing") {
            o.requireSigning = true;
            continue;
        }
        if (!isValueOption(a)) {
            *error = (a.rfind("-", 0) == 0 ? "unknown option " + a : "unexpected argument " + a) +
                     " (see --help for the options)";
            return std::nullopt;
        }
        if (i + 1 >= args.size()) {
            *error = "option " + a + " needs a value: " + valueHint(a);
            return std::nullopt;
        }
        const std::string& v = args[++i];
        std::string hint;
        if (!takeTextValue(a, v, o, &hint) || !takeNumberValue(a, v, o, &hint)) {
            *error = "bad value for " + a + ": \"" + v + "\" (" + hint + ")";
            return std::nullopt;
        }
    }
    return o;
}

}  // namespace lx
