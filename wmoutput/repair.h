// Repair of recordings whose writer never finished them (the program was killed, the machine
// lost power, the disk filled up before the file could be closed).
//
// A file is written front to back as it is recorded: the header first, with its totals still
// zero, then one fixed-size data packet after another, each handed to the kernel at once. Only
// closing the file writes the seek index after the data and goes back to fill in the header's
// totals (file size, packet count, durations). A file that was never closed therefore plays
// from the start but reports no duration and cannot be seeked in. Repairing it copies every
// complete packet into a new file through the same muxer (no re-encoding, time stamps and
// stream numbers kept), which writes the totals and the index, and puts the copy in the
// original's place. The copy's header tells the truth as a finished file's does: the original's
// file identifier and creation date (a file that has none gets a new identifier and the file's
// birth time), and a maximum bit rate that covers what its packets carry. A file whose time
// stamps begin below 0 (its priming sound before the first picture, as files were once written)
// is moved to begin at 0.
//
// How an unfinished file is told from a finished one (NeedsRepair): only the file's first
// object (the header) and the objects after the data are read. A file is finished when
//   - its header's file size equals the size of the file, and
//   - its header's packet count is non-zero and equals the data object's, and the data object
//     spans exactly that many packets, and
//   - what follows the data object is a chain of whole objects (the index) ending exactly at
//     the end of the file.
// The muxer writes zero for the file size and the packet count when it opens a file and the
// real figures only when it closes it, so an unfinished file always fails the first two tests;
// a finished file that was later cut short, or had bytes added, fails one of them too. The
// index itself is not required: a file closed before its first video frame has none.
// A file that does not begin like one of our files (the header's identifier, or a beginning of
// it when the file is that short) is not a recording and never needs repair; an empty or
// header-less file does (and cannot be repaired: RepairRecording says so).
//
// All calls run on the calling thread and touch only the files they are given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lx {

struct RepairResult {
    std::string path;
    bool repaired = false;   // the repaired copy replaced the original
    bool removed = false;    // the file held a header and no recorded data: it was deleted
    bool leftAsFound = false;  // not repaired on purpose: the file is not ours to change
    std::string error;       // why not, when repaired is false (English, one line)
    double durationSec = 0;  // repaired: from the first packet's time to the last picture's end
    int64_t videoPackets = 0, audioPackets = 0;  // repaired: packets copied
};

// True when path is a recording that was not finished (see above). Reads only the header and
// the objects after the data. False for a file that cannot be opened, that is not a regular
// file, that is a symbolic link, or that is not one of our files.
bool NeedsRepair(const std::string& path);

// Copies the complete packets of path into "<path>.repair.tmp" (created in the same folder; an
// existing file of that name is an error), in the same stream order (audio stream 1, video
// stream 2) with the time stamps kept, writes the totals and the index, makes the copy durable
// (fsync) and rename()s it over path. A torn last packet (cut by the crash or by a full disk) is
// left out. On any failure path is untouched, the temporary file is removed and error says
// why; the file is also left alone when another program has it open for writing (when the
// kernel can tell: a read lease is refused) or when it changes while it is being copied. The
// copy keeps the original's permission bits. Does not check NeedsRepair: a finished file is
// copied all the same. A file that ends with its header and the data object's heading (killed
// before its first packet) holds nothing to recover: it is deleted (removed, error says why).
RepairResult RepairRecording(const std::string& path);

// Repairs every recording in folder that needs it: regular files whose names have the
// recording form (MatchesRecordingPattern), never through a symbolic link. Returns one result
// per file it tried to repair, in name order; nothing for a missing or unreadable folder.
// Leftover "<recording>.repair.tmp" files of an interrupted repair (their recording still
// beside them) are removed first. A file another program is recording into cannot be known in
// general (see RepairRecording for what is detected): call this before recording starts, the
// program being the only recorder of the folder.
std::vector<RepairResult> RepairFolder(const std::string& folder);

// One line for the operator: "Repaired 00003-20240101120000.wmv: 12.3 s, 308 video and 531
// audio packets", "Removed 00003-20240101120000.wmv: <why>", "Left 00003-20240101120000.wmv as
// found: <why>" or "Could not repair 00003-20240101120000.wmv: <error>".
std::string DescribeRepair(const RepairResult& result);

}  // namespace lx
