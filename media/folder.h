// The recording folder: the next file number found in it, and the free space of its volume.
//
// Recordings are named "%.5d-%d%.2d%.2d%.2d%.2d%.2d.wmv" (number, then the local date and time
// at which the file was started): 24 characters. Numbering continues after the greatest such
// name in the folder.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace lx {

// The folder with '/' appended when it does not end with one. An empty path stays empty: it names
// no folder, and scanning or measuring it gives 0.
std::string NormaliseFolder(const std::string& path);

// True when name has the recording file form: exactly 24 characters (code points of valid
// UTF-8), any five, '-', any fourteen, then ".wmv" (in any letter case, as a case-blind file
// search matches it). Names that are not valid UTF-8 never match.
bool MatchesRecordingPattern(const std::string& name);

// The local open time a recording's name carries ("NNNNN-YYYYMMDDhhmmss.wmv"), as seconds since
// the epoch; -1 when the name does not match the pattern or its date is not a real one.
std::time_t RecordingOpenTime(const std::string& name);

// The number in the first five characters of a name, read like strtol: leading white space and
// one sign allowed, then decimal digits up to the first other character; no digits gives 0.
// Any input, any length.
int32_t FileNumberFromName(const std::string& name);

// Whether name has the recording form and its first five characters are decimal digits: the
// names that take part in the numbering ("Copy -20261218185951.wmv" has the form but no number).
bool IsNumberedRecordingName(const std::string& name);

// The names of the regular files in the folder that have the recording form
// (MatchesRecordingPattern), sorted: symbolic links (also to files), folders and other entries are
// left out. None when the folder is empty, missing or unreadable.
std::vector<std::string> RecordingNames(const std::string& folder);

// The number after the greatest number among the numbered recording names
// (IsNumberedRecordingName) of regular files in the folder. Directories, symbolic links (also
// to files) and other entries are skipped, and so are names of the recording form without a
// number, so that a stray copy does not restart the numbering. 0 when none matches, when the
// folder is empty, missing or unreadable. Reads only the folder it is given; the caller copies
// it out of any lock first.
int32_t ScanNextFileNumber(const std::string& folder);

// The first number from `from` on (0..99999, wrapping from 99999 to 0; a `from` above 99999
// counts as 0) that no entry of the folder uses: any entry (file, folder, symbolic link, even
// one that leads nowhere) whose name is a numbered recording name holds its number. `from`
// (wrapped) when every number is used or the folder cannot be read.
uint32_t NextUnusedFileNumber(const std::string& folder, uint32_t from);

// Free bytes of the volume from statvfs figures (free blocks times fragment size), saturated at
// the largest 64-bit value; and those bytes >> 20, truncated to 32 bits.
uint64_t FreeBytesFromStatvfs(uint64_t freeBlocks, uint64_t fragmentSize);
uint32_t MegabytesFromFreeBytes(uint64_t freeBytes);

// Free space of the folder's volume that an unprivileged user may write (statvfs's f_bavail:
// root's reserved blocks left out), in mebibytes truncated to 32 bits; 0 on failure.
uint32_t FreeDiskMegabytes(const std::string& folder);
// The same in bytes. 0 on failure, and *ok (when given) says whether the query worked.
uint64_t FreeDiskBytes(const std::string& folder, bool* ok = nullptr);

}  // namespace lx
