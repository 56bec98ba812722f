// Retention and disk arithmetic: a recording's open time from its name, the room a next file needs.
#include "recorder/housekeeping.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "media/folder.h"

namespace lx {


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
    // 8,000,000 and 192,000 bit/s over 3600 s give 4,055,040,000 bytes; a length of 0 gives the
    // floor.
    return bytes < kLowDiskFloorBytes ? kLowDiskFloorBytes : bytes;
}

}  // namespace lx
