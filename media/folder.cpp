// The recording folder scan and free space, on std::filesystem and statvfs.
#include "media/folder.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace lx {

namespace {

// Turns the names in a recording folder into file numbers and open times, and measures the room
// left on its volume. The name test comes first: the scans and the date reader pass each name
// through MatchesRecordingPattern, which decodes UTF-8 so that it counts characters and not bytes.
// ScanNextFileNumber continues after the greatest number, while NextUnusedFileNumber looks for a
// gap. Nothing is kept between calls, so a result describes the folder only as it was when read.
constexpr size_t kRecordingNameLength = 24;

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid UTF-8
// (truncated, overlong, a surrogate, beyond U+10FFFF).
size_t utf8SequenceAt(const std::string& s, size_t i, char32_t* cp) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    size_t length;
    char32_t value, minimum;
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        length = 2, value = b0 & 0x1F, minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, value = b0 & 0x0F, minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, value = b0 & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // Checked before the loop below, which would otherwise read past the end of a truncated
    // sequence.
    if (i + length > s.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (b & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    *cp = value;
    return length;
}

char32_t lowerAscii(char32_t c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string NormaliseFolder(const std::string& path) {
    if (path.empty() || path.back() == '/')
        return path;
    return path + '/';
}

bool MatchesRecordingPattern(const std::string& name) {
    // 24 code points at most 4 bytes each.
    if (name.size() < kRecordingNameLength || name.size() > kRecordingNameLength * 4)
        return false;
    char32_t cps[kRecordingNameLength];
    size_t count = 0;
    for (size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        const size_t length = utf8SequenceAt(name, i, &cp);
        // The count is tested before the store, so a 25th character ends the match instead of
        // writing past cps.
        if (length == 0 || count == kRecordingNameLength)
            return false;
        cps[count++] = cp;
        i += length;
    }
    if (count != kRecordingNameLength)
        return false;
    // Fixed positions in the 24 characters: 5 for the dash, 20 for the dot, 21 to 23 for the
    // extension. The number and the date are not examined here.
    return cps[5] == U'-' && cps[20] == U'.' && lowerAscii(cps[21]) == U'w' &&
           lowerAscii(cps[22]) == U'm' && lowerAscii(cps[23]) == U'v';
}

int32_t FileNumberFromName(const std::string& name) {
    // A non-ASCII character stops the reading wherever it stands, so five bytes hold every
    // character that can take part.
    const size_t end = name.size() < 5 ? name.size() : 5;
    size_t i = 0;
    while (i < end && isSpace(name[i]))
        ++i;
    bool negative = false;
    if (i < end && (name[i] == '+' || name[i] == '-')) {
        negative = name[i] == '-';
        ++i;
    }
    // At most five digits are read, so the value stays within 99999 and cannot overflow. " 42-1"
    // gives 42, "-0012" gives -12.
    int32_t value = 0;
    for (; i < end && name[i] >= '0' && name[i] <= '9'; ++i)
        value = value * 10 + (name[i] - '0');
    return negative ? -value : value;
}

bool IsNumberedRecordingName(const std::string& name) {
    if (!MatchesRecordingPattern(name))
        return false;
    // Bytes can be indexed here although the pattern counts characters: five ASCII digits are one
    // byte each. A name that passes therefore has a number from 0 to 99999.
    for (size_t i = 0; i < 5; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
    }
    return true;
}

std::vector<std::string> RecordingNames(const std::string& folder) {
    std::vector<std::string> names;
    if (folder.empty())
        return names;
    namespace fs = std::filesystem;
    // With an error code the iterator reports failure instead of throwing; a scan that breaks off
    // keeps the names found so far.
    std::error_code ec;
    fs::directory_iterator it(fs::path(folder), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!MatchesRecordingPattern(name))
            continue;
        std::error_code statusError;
        // symlink_status looks at the link itself, so a link to a regular file is not taken for
        // one.
        const fs::file_status status = it->symlink_status(statusError);
        if (!statusError && fs::is_regular_file(status))
            names.push_back(std::move(name));
    }
    // Directory order is unspecified. Byte order puts numbered names in ascending number, as their
    // digits are zero-padded.
    std::sort(names.begin(), names.end());
    return names;
}

int32_t ScanNextFileNumber(const std::string& folder) {
    // Starting at -1 makes the result 0 when no name counts. With 00007 and 00012 present it is
    // 13; with 99999 it is 100000, which NextUnusedFileNumber takes as 0.
    int32_t greatest = -1;
    for (const std::string& name : RecordingNames(folder)) {
        if (IsNumberedRecordingName(name))
            greatest = std::max(greatest, FileNumberFromName(name));
    }
    return greatest + 1;
}

uint32_t NextUnusedFileNumber(const std::string& folder, uint32_t from) {
    constexpr uint32_t kNumbers = 100000;
    if (from >= kNumbers)
        from = 0;
    std::vector<bool> used(kNumbers, false);
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(fs::path(folder), ec);
    if (folder.empty() || ec)
        return from;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        // The entry's type is not asked, unlike in ScanNextFileNumber: a folder or a dangling link
        // also occupies its name. The digits check keeps the index inside used.
        if (IsNumberedRecordingName(name))
            used[uint32_t(FileNumberFromName(name))] = true;
    }
    for (uint32_t k = 0; k < kNumbers; ++k) {
        // From 99998, with 99998 and 99999 taken, the search goes on to 0.
        const uint32_t n = (from + k) % kNumbers;
        if (!used[n])
            return n;
    }
    return from;
}

uint64_t FreeBytesFromStatvfs(uint64_t freeBlocks, uint64_t fragmentSize) {
    // The product of two 64-bit values always fits in 128 bits, so the comparison below sees the
    // true size.
    const unsigned __int128 bytes =
        static_cast<unsigned __int128>(freeBlocks) * static_cast<unsigned __int128>(fragmentSize);
    return bytes > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

uint32_t MegabytesFromFreeBytes(uint64_t freeBytes) {
    return static_cast<uint32_t>(freeBytes >> 20);
}

uint64_t FreeDiskBytes(const std::string& folder, bool* ok) {
    struct statvfs info {};
    const bool success = !folder.empty() && statvfs(folder.c_str(), &info) == 0;
    if (ok)
        *ok = success;
    if (!success)
        return 0;
    // f_bavail counts in fragments; the block size stands in when the file system reports no
    // fragment size.
    const uint64_t fragment = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    // The blocks this process may write: root's reserve is no room for a recorder that runs as
    // its own user, and a recorder running as root keeps its hands off it too.
    return FreeBytesFromStatvfs(info.f_bavail, fragment);
}

uint32_t FreeDiskMegabytes(const std::string& folder) {
    return MegabytesFromFreeBytes(FreeDiskBytes(folder));
}

std::time_t RecordingOpenTime(const std::string& name) {
    if (!MatchesRecordingPattern(name))
        return -1;
    int v[6];
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    size_t pos = 6;
    for (int i = 0; i < 6; ++i) {
        v[i] = 0;
        for (int k = 0; k < widths[i]; ++k, ++pos) {
            char c = name[pos];
            if (c < '0' || c > '9')
                return -1;
            v[i] = v[i] * 10 + (c - '0');
        }
    }
    std::tm tm{};
    tm.tm_year = v[0] - 1900;
    tm.tm_mon = v[1] - 1;
    tm.tm_mday = v[2];
    tm.tm_hour = v[3];
    tm.tm_min = v[4];
    tm.tm_sec = v[5];
    // Lets mktime decide whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    std::tm check = tm;
    std::time_t t = std::mktime(&check);
    // mktime normalises impossible dates instead of refusing them: 20260231 becomes 3 March, so
    // the changed day or month exposes it.
    if (t == -1 || check.tm_mday != tm.tm_mday || check.tm_mon != tm.tm_mon)
        return -1;
    return t;
}

}  // namespace lx
