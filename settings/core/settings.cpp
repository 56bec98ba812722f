// The settings' one check, the command line's texts of them, and what each accepts in words.
#include "settings/core/settings.h"

#include <cstdlib>
#include <iterator>
#include <type_traits>

#include "archive/s3_location.h"

namespace lx {

namespace {

// "a, b or c", each item quoted when quote.
template <typename List>
std::string joined(const List& items, bool quote, const char* last = " or ") {
    std::string out;
    const size_t n = std::size(items);
    for (size_t i = 0; i < n; ++i) {
        // The separator goes before an item, so the first has none and last stands only before the
        // final one.
        if (i > 0)
            out += i + 1 == n ? last : ", ";
        std::string item;
        // std::to_string takes no const char*, so the choice is made at compile time: with a plain
        // if, the lists of texts would not compile.
        if constexpr (std::is_arithmetic_v<std::decay_t<decltype(items[0])>>)
            item = std::to_string(items[i]);
        else
            item = items[i];
        out += quote ? "\"" + item + "\"" : item;
    }
    return out;
}

std::string range(SettingRange r) {
    return std::to_string(r.low) + ".." + std::to_string(r.high);
}

// A decimal number as strtol reads it (blanks before it, a sign), within [lo, hi].
bool parseInt(const std::string& s, long lo, long hi, long* out) {
    // strtol reads an empty text as 0 and leaves end on the terminator, so it would pass as a
    // valid 0.
    if (s.empty())
        return false;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    // end stays short of the terminator for "12x", for blanks alone and for a lone sign. A number
    // too big for long comes back as LONG_MAX or LONG_MIN, which the callers' limit of ten million
    // shuts out.
    if (*end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// The command's length is any number of seconds from 1 to 7200. The window's must be whole
// minutes: 90 fails on its remainder of 30, while 0 has no remainder but fails the range of 1 to
// 120.
bool fileLengthAccepted(int32_t seconds, SettingsFrom from) {
    if (from == SettingsFrom::kCommand)
        return kFileSecondsRange.contains(seconds);
    return seconds % 60 == 0 && kMinutesPerFileRange.contains(seconds / 60);
}

}  // namespace

bool IsAcceptedVideoBitrate(uint32_t bitsPerSecond) {
    for (uint32_t kbps : kVideoBitratesKbps) {
        if (bitsPerSecond >> 10 == kbps)
            return true;
    }
    return false;
}

bool IsAcceptedAudioFormat(std::string_view text) {
    for (const char* f : kAudioFormats) {
        if (text == f)
            return true;
    }
    return false;
}

bool IsAcceptedVideoCodec(std::string_view text) {
    for (const char* c : kVideoCodecs) {
        if (text == c)
            return true;
    }
    return false;
}

// A name without a branch here falls through to the empty text, which IsSettingName takes as
// unknown; each branch must therefore return some words.
std::string SettingAccepted(std::string_view name, SettingsFrom from) {
    const bool window = from == SettingsFrom::kWindow;
    if (name == "folder")
        return window ? "a text of at most " + std::to_string(kMaxStoredPathChars) +
                            " characters without control characters"
                      : "a folder";
    if (name == "bitrate") {
        if (!window)
            return joined(kVideoBitratesKbps, false);
        uint32_t bits[std::size(kVideoBitratesKbps)];
        for (size_t i = 0; i < std::size(bits); ++i)
            bits[i] = kVideoBitratesKbps[i] * 1024;
        return joined(bits, false);  // as stored: bits per second
    }
    if (name == "audio")
        return "one of " + joined(kAudioFormats, true, ", ");
    if (name == "video-codec")
        return joined(kVideoCodecs, true);
    if (name == "file-length")
        return window ? range(kMinutesPerFileRange)
                      : range(kMinutesPerFileRange) + " minutes (N or Nm), or 1s.." +
                            std::to_string(kFileSecondsRange.high) + "s";
    if (name == "key-frames")
        return range(window ? kKeyFrameIntervalRange : kCommandKeyFramesRange);
    if (name == "corner")
        return range(kDateTimeCornerRange);
    if (name == "transparency")
        return range(kTransparencyRange);
    if (name == "keep-days")
        return window ? range(kKeepDaysRange)
                      : "-1 (keep all) or 1.." + std::to_string(kKeepDaysRange.high);
    return {};
}

std::vector<SettingRefusal> ValidateSettings(Settings* s, SettingsFrom from) {
    std::vector<SettingRefusal> refused;
    const Settings defaults;
    // name has to be spelled as in SettingAccepted and ParseSetting: the first finds the words by
    // it, the second its own refusal.
    auto check = [&](bool accepted, const char* name, auto& field, const auto& fallback) {
        if (accepted)
            return;
        field = fallback;
        refused.push_back({name, SettingAccepted(name, from)});
    };
    const RecordingSettings& d = defaults.recording;
    RecordingSettings& r = s->recording;
    const bool window = from == SettingsFrom::kWindow;
    check(IsAcceptedVideoBitrate(s->videoBitrate), "bitrate", s->videoBitrate,
          defaults.videoBitrate);
    check(IsAcceptedAudioFormat(s->audioFormat), "audio", s->audioFormat, defaults.audioFormat);
    check(IsAcceptedVideoCodec(s->videoCodec), "video-codec", s->videoCodec, defaults.videoCodec);
    check(fileLengthAccepted(r.fileSeconds, from), "file-length", r.fileSeconds, d.fileSeconds);
    check((window ? kKeyFrameIntervalRange : kCommandKeyFramesRange).contains(r.keyFrameInterval),
          "key-frames", r.keyFrameInterval, d.keyFrameInterval);
    check(kDateTimeCornerRange.contains(r.dateTimeCorner), "corner", r.dateTimeCorner,
          d.dateTimeCorner);
    check(kTransparencyRange.contains(r.transparencyPercent), "transparency",
          r.transparencyPercent, d.transparencyPercent);
    // No days kept would delete every recording but the open one: the command refuses it.
    check(kKeepDaysRange.contains(r.keepDays) && (window || r.keepDays != 0), "keep-days",
          r.keepDays, d.keepDays);

    // The archive's values, each refused as its option would refuse it.
    ArchiveConfig& a = s->archive;
    const ArchiveConfig& da = defaults.archive;
    // As check, but with the words of ArchiveOptionHint: SettingAccepted knows no archive name, so
    // ParseSetting sets none of these.
    auto checkArchive = [&](bool accepted, const char* name, auto& field, const auto& fallback) {
        if (accepted)
            return;
        field = fallback;
        refused.push_back({name, ArchiveOptionHint(std::string("--") + name)});
    };
    std::string bucket, prefix, error;
    checkArchive(a.url.empty() || ParseArchiveUrl(a.url, &bucket, &prefix), "archive", a.url,
                 da.url);
    // An empty result from CheckS3Endpoint counts as its refusal, hence the separate test that
    // lets an unset endpoint pass.
    checkArchive(a.endpoint.empty() || !CheckS3Endpoint(a.endpoint, &error).empty(),
                 "archive-endpoint", a.endpoint, da.endpoint);
    checkArchive(a.credentials.find('\0') == std::string::npos, "archive-credentials",
                 a.credentials, da.credentials);
    checkArchive(kArchiveRetainDaysRange.contains(a.retainDays), "archive-retain-days", a.retainDays,
                 da.retainDays);
    checkArchive(a.mode == "GOVERNANCE" || a.mode == "COMPLIANCE", "archive-mode", a.mode,
                 da.mode);
    checkArchive(a.maxBytesPerSecond >= 0, "archive-max-rate", a.maxBytesPerSecond,
                 da.maxBytesPerSecond);
    return refused;
}

bool IsSettingName(std::string_view name) {
    return !SettingAccepted(name, SettingsFrom::kCommand).empty();
}

// The value is set in the copy t, which replaces *s only after the last check; that is what leaves
// s unchanged on each false.
bool ParseSetting(Settings* s, std::string_view name, const std::string& v) {
    Settings t = *s;
    RecordingSettings& r = t.recording;
    // Wide enough for any accepted value; ValidateSettings then says what is accepted.
    constexpr long kWide = 10'000'000;
    long n = 0;
    if (name == "folder") {
        if (v.empty())
            return false;
        t.folder = v;
    } else if (name == "file-length") {
        // A bare number is minutes, as stored configurations have it; Nm says so, Ns is seconds.
        const char unit = v.empty() ? '\0' : v.back();
        const bool seconds = unit == 's';
        // "90s" gives 90 seconds, "5m" and "5" both give 300. A unit alone leaves an empty number,
        // which parseInt refuses. At the limit, 10000000 minutes are 600000000 seconds, which
        // still fit 32 bits.
        const std::string number = seconds || unit == 'm' ? v.substr(0, v.size() - 1) : v;
        if (!parseInt(number, -kWide, kWide, &n))
            return false;
        r.fileSeconds = int32_t(seconds ? n : n * 60);
    } else if (name == "bitrate") {
        if (!parseInt(v, 1, kWide, &n))
            return false;
        // The product is taken in 32 bits and wraps for large numbers: 4194560 x 1024 leaves
        // 262144, the value of 256 kbps. The loop below compares n itself, so such a number is
        // still refused.
        t.videoBitrate = uint32_t(n) * 1024;
        // Exactly one of the rates, not any rate within one of them.
        bool listed = false;
        for (uint32_t kbps : kVideoBitratesKbps)
            listed = listed || uint32_t(n) == kbps;
        if (!listed)
            return false;
    } else if (name == "audio") {
        t.audioFormat = v;
    } else if (name == "video-codec") {
        t.videoCodec = v;
    } else if (name == "key-frames" || name == "corner" || name == "transparency" ||
               name == "keep-days") {
        if (!parseInt(v, -kWide, kWide, &n))
            return false;
        // The two unsigned fields take a negative number as UINT32_MAX, which is above both their
        // ranges, so ValidateSettings refuses it. The corner and the days are signed and keep
        // theirs: -1 is a valid number of days and is refused as a corner.
        if (name == "key-frames")
            r.keyFrameInterval = n < 0 ? UINT32_MAX : uint32_t(n);
        else if (name == "corner")
            r.dateTimeCorner = int32_t(n);
        else if (name == "transparency")
            r.transparencyPercent = n < 0 ? UINT32_MAX : uint32_t(n);
        else
            r.keepDays = int32_t(n);
    } else {
        return false;
    }
    // Only this setting is judged: the others may hold what another source accepted.
    Settings judged = t;
    // ValidateSettings writes defaults over what it refuses, so it works on judged and t keeps its
    // values. A keepDays of 0 taken from the window is listed here under its own name and does not
    // stop a new bitrate.
    for (const SettingRefusal& refusal : ValidateSettings(&judged, SettingsFrom::kCommand)) {
        if (refusal.name == name)
            return false;
    }
    *s = t;
    return true;
    return true;
}

// The clamp keeps 100 - percent from wrapping around in unsigned arithmetic. Adding 50, half the
// divisor, rounds to the nearest: 25 % gives (19125 + 50) / 100 = 191.
uint8_t TransparencyToWeight(uint32_t percent) {
    if (percent > 100)
        percent = 100;
    return uint8_t((255 * (100 - percent) + 50) / 100);
}

}  // namespace lx
