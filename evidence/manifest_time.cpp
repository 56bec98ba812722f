// The manifest's times: UTC and local, in the forms its lines and the tools' arguments use.
#include <cstdio>
#include <ctime>

#include "evidence/manifest.h"

namespace lx {

std::string FormatUtc(int64_t unixMs) {
    // Division truncates toward zero, so times before 1970 are shifted by 999 first to round down;
    // -1 gives second -1 and 999 ms, keeping ms within 0..999.
    std::time_t secs = std::time_t(unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000);
    int ms = int(unixMs - int64_t(secs) * 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

std::string FormatLocal(int64_t unixMs, std::string* zone, int* offsetSec) {
    std::time_t secs = std::time_t(unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000);
    int ms = int(unixMs - int64_t(secs) * 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    long off = tm.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    char buf[96];
    // The sign is printed apart from the absolute offset, so -12600 s becomes "-03:30", with
    // neither part carrying its own minus.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  ms, sign, a / 3600, a / 60 % 60);
    if (zone)
        *zone = tm.tm_zone ? tm.tm_zone : "";
    if (offsetSec)
        *offsetSec = int(off);
    return buf;
}

int64_t ParseUtcMs(const std::string& text) {
    int y, mo, d, h, mi, s;
    int consumed = 0;
    // %n stores how many characters were read but does not count as a conversion, hence 6 and not
    // 7.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s,
                    &consumed) != 6)
        return -1;
    size_t pos = size_t(consumed);
    int ms = 0;
    if (pos < text.size() && text[pos] == '.') {
        int digits = 0;
        for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
            // Digits past the third are skipped, not rounded: ".1239" gives 123 ms, and the loop
            // below pads ".5" to 500.
            if (digits++ < 3)
                ms = ms * 10 + (text[pos] - '0');
        }
        for (; digits < 3; ++digits)
            ms *= 10;
    }
    int offset = 0;
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int oh, om;
        if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2)
            return -1;
        offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
        // Steps over the sign and "hh:mm"; a shorter offset such as "+1:00" puts pos beyond the
        // end and is refused below.
        pos += 6;
    } else {
        // A time without a zone is refused rather than guessed to be UTC or local.
        return -1;
    }
    if (pos != text.size())
        return -1;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC whatever the process's zone; mktime would apply the local
    // one.
    std::time_t t = timegm(&tm);
    // Local time is ahead of UTC by the offset, so it is subtracted: 21:55+01:00 becomes 20:55
    // UTC.
    return (int64_t(t) - offset) * 1000 + ms;
}

}  // namespace lx
