// Keeping the recording folder in order while recording for days: old recordings are deleted
// after a number of days, and a recording stops cleanly before the disk fills.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace lx {

struct RetentionResult {
    int deleted = 0;
    std::vector<std::string> failed;  // names that could not be deleted
};

// Deletes the recordings in folder (not below it) opened more than keepDays x 24 h before now
// (as the names tell). Candidates are only regular files, not symbolic links, whose names match
// the recording pattern exactly; keep (a file name, e.g. the file being written) is never
// deleted. keepDays < 0 keeps everything. beforeDelete, when given, is called with each name
// about to go; a file for which it returns false stays.
RetentionResult DeleteExpiredRecordings(
    const std::string& folder, int keepDays, std::time_t now, const std::string& keep,
    const std::function<bool(const std::string& name)>& beforeDelete = {});

// Bytes the next file needs: the video and audio rates over the file length, with a margin for
// the container, and never less than 256 MiB.
uint64_t BytesNeededForNextFile(uint32_t videoBitsPerSec, uint32_t audioBitsPerSec,
                                int64_t fileSeconds);

constexpr uint64_t kLowDiskFloorBytes = 256ull << 20;

}  // namespace lx
