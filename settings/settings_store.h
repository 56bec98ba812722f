// The settings that survive a restart: the recording folder, the video bit rate and the audio
// format, plus the five recording settings.
//
// Two INI files (QSettings' format), both optional:
//   machine-wide  /etc/xdg/LumarectixRec/LumarectixRec.conf   read as the base
//   per-user      <QStandardPaths::ConfigLocation>/LumarectixRec/LumarectixRec.conf
//                 read over the base, and the only file ever written
// When LUMARECTIX_SETTINGS_DIR is set, both live in that folder instead, as "machine.conf" and
// "user.conf" (tests use this). For each value the per-user file decides when it holds the
// key at all, otherwise the machine-wide file; a value that is missing, unreadable or not one
// of the accepted ones loads as its default and is listed in StoredSettings::problems. Only
// regular files are read or written (a FIFO or a device in a file's place is left alone).
// Loading never writes and never fails.
//
// Values (keys at the top level of the file):
//   Path          text, at most 258 characters, no control characters; an empty text takes the
//                 default. Default: the user's video folder (QStandardPaths::MoviesLocation)
//                 when it exists, else the home folder, with a trailing '/'.
//   VideoBitrate  a decimal number of bits per second whose value >> 10 is one of
//                 kVideoBitratesKbps (kbps x 1024, taken unchanged). Default 1048576.
//   AudioCodec    exactly, with case, one of kAudioFormats. Default kAudioFormats[0].
//   CaptureDriver text as Path's; a part of the capture driver's description, the one the
//                 desktop program connects to when not given --driver. Default: empty (the
//                 program's own default, "Osprey").
//   PreviewActualSize 0 or 1 (0): 1 shows the live picture 1:1 from its top-left corner, cut to
//                 the preview area, instead of the whole frame scaled into it.
//   MinutesPerFile (whole minutes of RecordingSettings::fileSeconds), KeyFrameInterval,
//                 DateTimeCorner, DateTimeTransparency, KeepDays: decimal numbers.
// What each value accepts and its default are Settings' (settings/core/settings.h, as the window
// accepts them, ValidateSettings); this file only reads and writes them.
// Texts containing a comma must be quoted in a hand-written file (QSettings reads an unquoted
// "a, b" as a list; such a list is joined back with ", ").
//
// Used on one thread at a time; only Qt6::Core is needed.
#pragma once

#include <string>
#include <vector>

#include "settings/core/settings.h"

namespace lx {

struct StoredSettings : Settings {
    // What loading did not take, one line each for the operator: a settings file that is not a
    // regular file (never opened), a stored value that is not accepted (naming the key, the
    // file, what is accepted and what is used instead). Empty when everything was taken.
    std::vector<std::string> problems;
};

// The two files the store uses now (they need not exist).
std::string MachineSettingsFile();
std::string UserSettingsFile();

// The default recording folder, with a trailing '/': the user's Videos folder, made when
// missing (the home folder when it cannot be made).
std::string DefaultRecordingFolder();

// Every value of the store, defaults where a stored value is not accepted. The folder is never
// empty (an empty or missing one is DefaultRecordingFolder()); videoCodec is not stored and
// stays the default.
StoredSettings LoadStoredSettings();
// Writes all stored values into the per-user file (its folder is made when missing). false
// when the file could not be written; nothing is reported otherwise and the caller keeps its
// values.
bool SaveStoredSettings(const Settings& settings);

}  // namespace lx
