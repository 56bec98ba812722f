// Where everything sits on the 700 x 380 main window, and what it looks like at start.
//
// The preview position is in dialog units of the window's template font ("MS Shell Dlg"
// 8 point, whose average character is 6 x 13 pixels at 96 dpi): x pixels = x * 6 / 4,
// y pixels = y * 13 / 8, rounded to nearest. Button and label positions are pixels.
#pragma once

#include <QColor>
#include <QRect>
#include <QString>
#include <array>

namespace lx::ui {

inline constexpr int kWindowWidth = 700;
inline constexpr int kWindowHeight = 380;
inline constexpr char kWindowTitle[] = "Lumarectix Recorder";

// Control ids of the window.
enum ControlId : int {
    kIdClose = 1,
    kIdCancel = 2,
    kIdPreviewArea = 1000,
    kIdStart = 1001,
    kIdStop = 1002,
    kIdVideoFormat = 1003,
    kIdVideoSource = 1004,
    kIdSettings = 1006,
    kIdMinimise = 1019,
    kIdVideoSystem = 1026,
    kIdResolution = 1027,
    kIdBitrate = 1028,
    kIdAudioFormat = 1029,
    kIdRecordingTime = 1030,
    kIdFileNumber = 1031,
    kIdDroppedFrames = 1035,
    kIdFreeDisk = 1038,
    kIdProcessorLoad = 1047,
    kIdStatusLine = 1042,
    kIdVersion = 1045,
    // Under the live picture: the recording folder and the file being written.
    kIdFolderCaption = 1048,
    kIdFolder = 1049,
    kIdFileCaption = 1050,
    kIdCurrentFile = 1051,
    kIdSoundCaption = 1052,
    kIdSound = 1053,
    kIdArchiveCaption = 1054,
    kIdArchive = 1055,
    kIdLink = 5000,
};

// Registers the compiled skin (:/skin/...); call once before the window loads it.
void InitSkinResources();

// Dialog units to pixels.
QRect DluToPixels(int x, int y, int width, int height);

struct ButtonSpec {
    int id;
    const char* name;  // the faces are :/skin/<name>_{normal,disabled,pressed,hover}.png
    QRect rect;        // pixels
};

// In the order the window sets them up.
inline const std::array<ButtonSpec, 7> kButtons = {{
    {kIdVideoFormat, "video_format", {579, 61, 106, 33}},
    {kIdVideoSource, "video_source", {579, 101, 106, 33}},
    {kIdSettings, "settings", {579, 141, 106, 33}},
    {kIdStart, "start", {580, 214, 61, 38}},
    {kIdStop, "stop", {580, 267, 61, 38}},
    {kIdClose, "close", {634, 0, 29, 26}},
    {kIdMinimise, "minimise", {604, 0, 29, 26}},
}};

struct LabelSpec {
    int id;      // 0 for the captions, which have no id of their own
    QRect rect;  // pixels
    QColor colour;
    int weight;        // 400 normal, 700 bold
    const char* text;  // at initialisation
};

inline const QColor kCaptionColour(148, 148, 148);
inline const QColor kValueColour(107, 145, 156);
// The status line shows errors in red and everything else as the other values.
inline const QColor kErrorColour(255, 0, 0);

// The status panel is a table on the skin's panel (x 30..228): captions from x 32, values in
// one column from x 132, a row every 16 pixels from y 104, each as tall as the labels' font
// (14). The audio format is the one value too long for the column: it has its own row under
// its caption. The status line takes two rows under the panel's accent line.
namespace panel {
inline constexpr int kCaptionX = 32;
inline constexpr int kValueX = 132;
inline constexpr int kRight = 228;
inline constexpr int kTop = 104;
inline constexpr int kPitch = 16;
inline constexpr int kRowHeight = 14;
inline constexpr int kRows = 10;
inline constexpr QRect caption(int row) {
    return QRect(kCaptionX, kTop + row * kPitch, kValueX - kCaptionX - 4, kRowHeight);
}
inline constexpr QRect value(int row) {
    return QRect(kValueX, kTop + row * kPitch, kRight - kValueX, kRowHeight);
}
inline constexpr QRect wideValue(int row) {  // the whole row, indented under its caption
    return QRect(kCaptionX + 12, kTop + row * kPitch, kRight - kCaptionX - 12, kRowHeight);
}
inline constexpr QRect kStatusCaption(kCaptionX, 272, 36, kRowHeight);
inline constexpr QRect kStatusLine(kCaptionX + 38, 272, kRight - kCaptionX - 38, 2 * kRowHeight);
}  // namespace panel

// Under the live picture: the recording folder and the file being written.
inline constexpr QRect kFolderCaptionRect(258, 304, 40, 14);
inline constexpr QRect kFolderRect(300, 304, 270, 14);
inline constexpr QRect kFileCaptionRect(258, 318, 40, 14);
inline constexpr QRect kFileRect(300, 318, 270, 14);
// The sound's correction to the picture's clock, the silence put in for lost sound and the
// sound trimmed, while recording (the three rows fit between the picture and the link).
inline constexpr QRect kSoundCaptionRect(258, 332, 40, 14);
inline constexpr QRect kSoundRect(300, 332, 270, 14);
// What waits to be archived and how the archive fares, under the link (when the settings name
// an archive; "off" otherwise).
inline constexpr QRect kArchiveCaptionRect(258, 364, 40, 14);
inline constexpr QRect kArchiveRect(300, 364, 270, 14);

inline const std::array<LabelSpec, 29> kLabels = {{
    {1020, panel::caption(0), kCaptionColour, 400, "Video system:"},
    {kIdVideoSystem, panel::value(0), kValueColour, 400, ""},
    {1021, panel::caption(1), kCaptionColour, 400, "Capturing resolution:"},
    {kIdResolution, panel::value(1), kValueColour, 400, ""},
    {1022, panel::caption(2), kCaptionColour, 400, "Video bitrate:"},
    {kIdBitrate, panel::value(2), kValueColour, 400, ""},
    {1023, panel::caption(3), kCaptionColour, 400, "Audio codec:"},
    {kIdAudioFormat, panel::wideValue(4), kValueColour, 400, ""},
    {1024, panel::caption(5), kCaptionColour, 400, "Recording time:"},
    {kIdRecordingTime, panel::value(5), kValueColour, 400, "---- days, --:--:--"},
    {1025, panel::caption(6), kCaptionColour, 400, "Capturing File No.:"},
    {kIdFileNumber, panel::value(6), kValueColour, 400, "0"},
    {1036, panel::caption(7), kCaptionColour, 400, "Dropped frames:"},
    {kIdDroppedFrames, panel::value(7), kValueColour, 400, "0"},
    {1037, panel::caption(8), kCaptionColour, 400, "Disk space (GB):"},
    {kIdFreeDisk, panel::value(8), kValueColour, 400, ""},
    {1046, panel::caption(9), kCaptionColour, 400, "CPU usage:"},
    {kIdProcessorLoad, panel::value(9), kValueColour, 400, "N/A"},
    {1041, panel::kStatusCaption, kCaptionColour, 400, "Status:"},
    {kIdStatusLine, panel::kStatusLine, kValueColour, 400, ""},
    {kIdVersion, QRect(23, 350, 168, 14), QColor(127, 127, 127), 700, "Lumarectix Recorder v1.1"},
    {kIdFolderCaption, kFolderCaptionRect, kCaptionColour, 400, "Folder:"},
    {kIdFolder, kFolderRect, kValueColour, 400, ""},
    {kIdFileCaption, kFileCaptionRect, kCaptionColour, 400, "File:"},
    {kIdCurrentFile, kFileRect, kValueColour, 400, ""},
    {kIdSoundCaption, kSoundCaptionRect, kCaptionColour, 400, "Sound:"},
    {kIdSound, kSoundRect, kValueColour, 400, ""},
    {kIdArchiveCaption, kArchiveCaptionRect, kCaptionColour, 400, "Archive:"},
    {kIdArchive, kArchiveRect, kValueColour, 400, "off"},
}};

// The preview area (dialog units 172, 40, 208 x 146).
inline QRect PreviewAreaRect() {
    return DluToPixels(172, 40, 208, 146);
}

// The link label: pixels, colour 127,127,127, bold, underlined.
inline constexpr QRect kLinkRect(206, 351, 112, 13);
inline constexpr char kMakerAddress[] = "lumarectix.example";
inline constexpr char kMakerUrl[] = "https://lumarectix.example/";

}  // namespace lx::ui
