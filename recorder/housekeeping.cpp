// Retention and disk arithmetic: a recording's open time from its name, the room a next file needs.
#include "recorder/housekeeping.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "media/folder.h"

namespace lx {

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
    tm.tm_isdst = -1;
    std::tm check = tm;
    std::time_t t = std::mktime(&check);
    if (t == -1 || check.tm_mday != tm.tm_mday || check.tm_mon != tm.tm_mon)
        return -1;
    return t;
}

RetentionResult DeleteExpiredRecordings(
    const std::string& folder, int keepDays, std::time_t now, const std::string& keep,
    const std::function<bool(const std::string& name)>& beforeDelete) {
    RetentionResult result;
    if (keepDays < 0 || folder.empty())
        return result;
    const std::string keepName = std::filesystem::path(keep).filename().string();
    for (const std::string& name : RecordingNames(folder)) {  // no links, no folders
        if (name == keepName)
            continue;
        std::time_t opened = RecordingOpenTime(name);
        if (opened < 0 || now - opened <= std::time_t(keepDays) * 86400)
            continue;
        std::string path = NormaliseFolder(folder) + name;
        if (beforeDelete && !beforeDelete(name)) {
            result.failed.push_back(name);
            continue;
        }
        if (std::remove(path.c_str()) == 0) {
            result.deleted++;
        } else {
            result.failed.push_back(name);
        }
    }
    return result;
}

uint64_t BytesNeededForNextFile(uint32_t videoBitsPerSec, uint32_t audioBitsPerSec,
                                int64_t fileSeconds) {
    if (fileSeconds < 0)
        fileSeconds = 0;
    // A tenth more for the container's packets, header and index.
    uint64_t bytes =
        (uint64_t(videoBitsPerSec) + audioBitsPerSec) / 8 * uint64_t(fileSeconds) * 11 / 10;
    return bytes < kLowDiskFloorBytes ? kLowDiskFloorBytes : bytes;
}

}  // namespace lx
