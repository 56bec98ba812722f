// Parsing the test signal's fault options, and the per-frame questions the generator asks of them.
#include "capture/testsignal/testsignal_options.h"

#include <charconv>
#include <set>
#include <tuple>

#include "media/records.h"

namespace lx {

namespace {

// Turns a comma-separated list of key=value items into a SignalOptions, and answers from it what
// happens at a given frame number or time. parseSignalOptions splits the text, has knownKey check
// each key and parseOne read its value, and looks for missing partner options only at the end, so
// the order of the items is free. Durations are kept in 100-ns units. The question functions keep
// no state: the same options and argument give the same answer. A new key needs both a branch in
// the parsers and an entry in the lists knownKey searches.
constexpr int64_t k100nsPerMs = 10000;
constexpr int64_t kMaxJitter100ns = 10 * 1000 * k100nsPerMs;
constexpr int32_t kMaxPpm = 100000;
// Times k100nsPerMs this is 8.64 x 10^14, far inside int64_t, so a parsed duration cannot overflow
// and two of them can be added.
constexpr int64_t kMaxDurationMs = int64_t(1000) * 24 * 3600 * 1000;  // 1000 days

// The whole text must be the number: "12x" fails because parsing stops before the end. T sets the
// range, so a value too large for it fails, as does a minus sign when T is unsigned. from_chars
// takes no leading plus or space.
template <typename T>
bool parseNumber(std::string_view s, T* out) {
    if (s.empty())
        return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && end == s.data() + s.size();
}

// "500ms", "30s", "2m", "1h" in 100-ns units.
bool parseDuration(std::string_view s, int64_t* out100ns) {
    struct Unit {
        std::string_view suffix;
        int64_t ms;
    };
    // "ms" before "m" and "s".
    static constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
    for (const Unit& u : kUnits) {
        // Text no longer than the suffix has no number in it. "500ms" also ends in "s", so with
        // "s" tried first it would leave "500m" and be refused.
        if (s.size() <= u.suffix.size() || !s.ends_with(u.suffix))
            continue;
        uint32_t count = 0;
        if (!parseNumber(s.substr(0, s.size() - u.suffix.size()), &count))
            return false;
        // The largest uint32_t count in hours is about 1.5 x 10^16 ms, which still fits, so the
        // limit can be checked after multiplying. "24000h" is exactly the limit and passes. "0s"
        // passes too; callers that need more than 0 check for it.
        int64_t ms = int64_t(count) * u.ms;
        if (ms > kMaxDurationMs)
            return false;
        *out100ns = ms * k100nsPerMs;
        return true;
    }
    return false;
}

constexpr uint32_t kMaxNoiseStdDev = 64;

// The keys that say what the card's picture looks like.
constexpr std::string_view kPictureKeys[] = {"noise", "noise-seed", "source"};

// noise=0 is refused: a picture without noise is asked for by leaving the key out.
bool parsePictureOption(std::string_view key, std::string_view value, SignalOptions* o) {
    if (key == "noise")
        return parseNumber(value, &o->noiseStdDev) && o->noiseStdDev >= 1 &&
               o->noiseStdDev <= kMaxNoiseStdDev;
    if (key == "noise-seed")
        return parseNumber(value, &o->noiseSeed);
    // The path may contain "=", since an item is split at its first one, but no comma, since that
    // ends the item.
    if (key == "source") {
        o->sourcePath = std::string(value);
        return !value.empty();
    }
    return false;
}

// The analog world's faults: a counter that restarts, sound that stops, a signal that goes, a
// standard that changes under a running stream; and the machine's: the capture thread held up
// once. Every one is a duration after the stream began.
bool parseAnalogFault(std::string_view key, std::string_view value, SignalOptions* o) {
    // Picks the field by key, so that all these options share one check. The field is written only
    // once the value has passed, and 0 is refused.
    std::optional<int64_t>* field = key == "stamps-restart-after"  ? &o->stampsRestartAfter100ns
                                    : key == "audio-stall-after"   ? &o->audioStallAfter100ns
                                    : key == "audio-return-after"  ? &o->audioReturnAfter100ns
                                    : key == "no-signal-after"     ? &o->noSignalAfter100ns
                                    : key == "signal-return-after" ? &o->signalReturnAfter100ns
                                    : key == "std-change-after"    ? &o->standardChangeAfter100ns
                                    : key == "hold-after"          ? &o->holdAfter100ns
                                    : key == "hold-for"            ? &o->holdFor100ns
                                                                   : nullptr;
    int64_t d = 0;
    if (!field || !parseDuration(value, &d) || d <= 0)
        return false;
    *field = d;
    return true;
}

constexpr std::string_view kAnalogFaultKeys[] = {"stamps-restart-after", "audio-stall-after",
                                                 "audio-return-after",   "no-signal-after",
                                                 "signal-return-after",  "std-change-after",
                                                 "hold-after",           "hold-for"};

// On false, *o may already hold part of the value, such as the count of a bad "lost";
// parseSignalOptions then gives up on the whole text.
bool parseOne(std::string_view key, std::string_view value, SignalOptions* o) {
    for (std::string_view k : kPictureKeys) {
        if (key == k)
            return parsePictureOption(key, value, o);
    }
    if (key == "lost") {
        size_t slash = value.find('/');
        if (slash == std::string_view::npos)
            return false;
        if (!parseNumber(value.substr(0, slash), &o->lostCount) ||
            !parseNumber(value.substr(slash + 1), &o->lostPeriod)) {
            return false;
        }
        // A period above 0 keeps the remainder in isFrameLost defined, and a count below it lets
        // at least one frame of each period through. 0/25 is accepted and loses none.
        return o->lostPeriod > 0 && o->lostCount < o->lostPeriod;
    }
    if (key == "jitter") {
        return parseDuration(value, &o->jitter100ns) && o->jitter100ns <= kMaxJitter100ns;
    }
    if (key == "audio-ppm") {
        // The plus is removed by hand because from_chars refuses it; "+50" and "50" mean the same.
        auto ppm = [](std::string_view v, int32_t* out) {
            if (v.starts_with('+'))
                v.remove_prefix(1);
            return parseNumber(v, out) && *out >= -kMaxPpm && *out <= kMaxPpm;
        };
        size_t tilde = value.find('~');
        if (tilde == std::string_view::npos)
            return ppm(value, &o->audioPpm);
        // The full form is ppm~wander/period: "50~20/10s" gives 50 ppm, a wander of 20 ppm and a
        // period of 100000000 units. Without "~" only the ppm is set.
        std::string_view wander = value.substr(tilde + 1);
        size_t slash = wander.find('/');
        return slash != std::string_view::npos && ppm(value.substr(0, tilde), &o->audioPpm) &&
               ppm(wander.substr(0, slash), &o->audioWanderPpm) &&
               parseDuration(wander.substr(slash + 1), &o->audioWanderPeriod100ns) &&
               o->audioWanderPeriod100ns > 0;
    }
    // A plain number without a unit suffix, unlike the durations.
    if (key == "wrap-at")
        return parseNumber(value, &o->wrapAtMs);
    if (key == "end-after") {
        // 0 is accepted here, while the keys below refuse it.
        int64_t d = 0;
        if (!parseDuration(value, &d))
            return false;
        o->endAfter100ns = d;
        return true;
    }
    if (key == "vanish-after" || key == "return-after" || key == "stall-after") {
        int64_t d = 0;
        // Both times being above 0 keeps the cycle in isDeviceGone and nextVanishAt above 0, which
        // they divide by.
        if (!parseDuration(value, &d) || d <= 0)
            return false;
        (key == "vanish-after"   ? o->vanishAfter100ns
         : key == "return-after" ? o->returnAfter100ns
                                 : o->stallAfter100ns) = d;
        return true;
    }
    if (key == "std") {
        // Any number that fits is accepted; it is not checked against a list of standards.
        uint32_t code = 0;
        if (!parseNumber(value, &code))
            return false;
        o->standard = code;
        return true;
    }
    if (key == "format") {
        if (value == "YUY2") {
            o->pixelFormat = kFourccYUY2;
        } else if (value == "UYVY") {
            o->pixelFormat = kFourccUYVY;
        } else if (value == "RGB24") {
            o->pixelFormat = kBiRgb;
        } else {
            return false;
        }
        return true;
    }
    // With 1, every frame after frame 0 would be a bad one, so 2 is the least (see
    // deliveredFrameBytes).
    if (key == "bad-frames")
        return parseNumber(value, &o->badFramesEvery) && o->badFramesEvery >= 2;
    if (key == "odd-audio")
        return parseNumber(value, &o->oddAudioEvery) && o->oddAudioEvery >= 1;
    // Each item sets one flag and clears none, so several refusals are given as several items:
    // "refuse=connect,refuse=stream".
    if (key == "refuse") {
        bool* flag = value == "connect"       ? &o->refuseConnect
                     : value == "format"      ? &o->refuseFormat
                     : value == "audioformat" ? &o->refuseAudioFormat
                     : value == "stream"      ? &o->refuseStream
                     : value == "preview"     ? &o->refusePreview
                                              : nullptr;
        if (!flag)
            return false;
        *flag = true;
        return true;
    }
    // knownKey has already passed the key, so what gets this far is one of kAnalogFaultKeys.
    return parseAnalogFault(key, value, o);
}

// Asked before parseOne, so that a misspelt key is reported as unknown and not as a bad value.
bool knownKey(std::string_view key) {
    for (std::string_view k : kPictureKeys) {
        if (key == k)
            return true;
    }
    for (std::string_view k :
         {"lost", "jitter", "audio-ppm", "wrap-at", "end-after", "std", "format", "refuse",
          "bad-frames", "odd-audio", "vanish-after", "return-after", "stall-after"}) {
        if (key == k)
            return true;
    }
    for (std::string_view k : kAnalogFaultKeys) {
        if (key == k)
            return true;
    }
    return false;
}

}  // namespace

bool parseSignalOptions(std::string_view text, SignalOptions* out, std::string* error) {
    *out = SignalOptions{};
    // Set before the empty text returns, so YUY2 holds whenever no format is given.
    out->pixelFormat = kFourccYUY2;
    if (text.empty())
        return true;
    // Holds views into text, which outlives the set.
    std::set<std::string_view> seen;
    size_t pos = 0;
    for (;;) {
        size_t comma = text.find(',', pos);
        std::string_view item = text.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        size_t eq = item.find('=');
        // Without "=" this is the whole item; the check for that comes before the key is used.
        std::string_view key = item.substr(0, eq);
        auto fail = [&](const std::string& why) {
            if (error)
                *error = "test signal option \"" + std::string(item) + "\": " + why;
            return false;
        };
        // Reached by two commas in a row or by one at the end.
        if (item.empty())
            return fail("empty option");
        if (eq == std::string_view::npos)
            return fail("expected key=value");
        if (!knownKey(key))
            return fail("unknown key \"" + std::string(key) + "\"");
        // "refuse" is tested first and so never enters the set, which lets it be repeated.
        if (key != "refuse" && !seen.insert(key).second)
            return fail("given twice");
        if (!parseOne(key, item.substr(eq + 1), out))
            return fail("bad value");
        if (comma == std::string_view::npos)
            break;
        pos = comma + 1;
    }
    // Checked after the loop, so return-after may stand before vanish-after in the text.
    if (out->returnAfter100ns && !out->vanishAfter100ns) {
        if (error)
            *error = "test signal option \"return-after\": needs vanish-after";
        return false;
    }
    // The hold options are listed both ways, since neither does without the other. A stall or a
    // lost signal needs no return: it then lasts for good.
    for (auto [after, needs, why] :
         {std::tuple{&out->audioReturnAfter100ns, &out->audioStallAfter100ns,
                     "\"audio-return-after\": needs audio-stall-after"},
          std::tuple{&out->signalReturnAfter100ns, &out->noSignalAfter100ns,
                     "\"signal-return-after\": needs no-signal-after"},
          std::tuple{&out->holdFor100ns, &out->holdAfter100ns,
                     "\"hold-for\": needs hold-after"},
          std::tuple{&out->holdAfter100ns, &out->holdFor100ns,
                     "\"hold-after\": needs hold-for"}}) {
        if (*after && !*needs) {
            if (error)
                *error = std::string("test signal option ") + why;
            return false;
        }
    }
    return true;
}

// With a return time the device comes and goes in cycles of vanish plus return. For 10 s and 5 s
// it is gone from 10 to 15 s, back until 25 s, and gone again until 30 s.
bool isDeviceGone(const SignalOptions& options, int64_t clock100ns) {
    if (!options.vanishAfter100ns || clock100ns < *options.vanishAfter100ns)
        return false;
    if (!options.returnAfter100ns)
        return true;
    const int64_t cycle = *options.vanishAfter100ns + *options.returnAfter100ns;
    return clock100ns % cycle >= *options.vanishAfter100ns;
}

// Gives the first moment from clock100ns on at which the device is gone, or INT64_MAX for never,
// which compares as later than any other time.
int64_t nextVanishAt(const SignalOptions& options, int64_t clock100ns) {
    if (!options.vanishAfter100ns)
        return INT64_MAX;
    const int64_t v = *options.vanishAfter100ns;
    if (clock100ns <= v)
        return v;
    if (!options.returnAfter100ns)
        return clock100ns;  // gone for good
    const int64_t cycle = v + *options.returnAfter100ns;
    const int64_t inCycle = clock100ns % cycle;
    // With 10 s and 5 s, 17 s is 2 s into its cycle and gives 17 - 2 + 10 = 25 s. 27 s is 12 s in,
    // already gone, and gives itself.
    return inCycle <= v ? clock100ns - inCycle + v : clock100ns;
}

bool isFrameLost(const SignalOptions& options, uint64_t frameNumber) {
    if (options.lostPeriod == 0 || options.lostCount == 0)
        return false;
    // The lost frames are the last of each period: 2/25 loses 23, 24, 48, 49 and so on. Frame 0 is
    // kept, because the count is below the period.
    return frameNumber % options.lostPeriod >= options.lostPeriod - options.lostCount;
}

int64_t frameJitter100ns(const SignalOptions& options, uint64_t frameNumber) {
    if (options.jitter100ns <= 0)
        return 0;
    // splitmix64 of the frame number: the same lateness for the same frame, every run.
    uint64_t z = frameNumber + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The + 1 makes the full jitter itself a possible result: the range is 0 to jitter100ns, never
    // early.
    return int64_t(z % uint64_t(options.jitter100ns + 1));
}

}  // namespace lx

namespace lx {

// Gives the size to deliver, cycling through three kinds of wrong size. With bad-frames=10, frame
// 10 has half its bytes, frame 20 none, frame 30 one too many, and frame 40 half again. Frame 0 is
// always whole.
uint32_t deliveredFrameBytes(const SignalOptions& options, uint64_t frameNumber,
                             uint32_t frameBytes) {
    const uint64_t n = options.badFramesEvery;
    if (n == 0 || frameNumber == 0 || frameNumber % n != 0)
        return frameBytes;
    switch (frameNumber / n % 3) {
        case 1:
            return frameBytes / 2;
        case 2:
            return 0;
        default:
            return frameBytes + 1;
    }
}

}  // namespace lx

namespace lx {

namespace {
// Whether t lies in [after, after + back) (for good without back).
bool within(const std::optional<int64_t>& after, const std::optional<int64_t>& back, int64_t t) {
    // The return is counted from the fault, not from the start of the stream: after 10 s and back
    // 5 s gives true from 10 s up to, but not including, 15 s.
    return after && t >= *after && (!back || t < *after + *back);
}
}  // namespace

// Happens once in a stream, unlike isDeviceGone, whose times repeat.
bool isSoundStalled(const SignalOptions& options, int64_t stream100ns) {
    return within(options.audioStallAfter100ns, options.audioReturnAfter100ns, stream100ns);
}

// Reads its own pair of options, so picture signal and sound can fail at different times or
// overlap.
bool isSignalLost(const SignalOptions& options, int64_t stream100ns) {
    return within(options.noSignalAfter100ns, options.signalReturnAfter100ns, stream100ns);
}

}  // namespace lx
