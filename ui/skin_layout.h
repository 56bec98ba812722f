// Where everything sits on the 700 x 380 main window, and what it looks like at start.
//
// Label and preview positions are in dialog units of the window's template font ("MS Shell
// Dlg" 8 point, whose average character is 6 x 13 pixels at 96 dpi): x pixels = x * 6 / 4,
// y pixels = y * 13 / 8, rounded to nearest. Button positions are pixels.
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
    int id;                   // 0 for the captions, which have no id of their own
    int x, y, width, height;  // dialog units
    QColor colour;
    int weight;        // 400 normal, 700 bold
    const char* text;  // at initialisation
};

inline const QColor kCaptionColour(148, 148, 148);
inline const QColor kValueColour(107, 145, 156);

inline const std::array<LabelSpec, 21> kLabels = {{
    {1020, 23, 65, 46, 8, kCaptionColour, 400, "Video system:"},
    {kIdVideoSystem, 72, 65, 77, 8, kValueColour, 400, ""},
    {1021, 23, 75, 70, 8, kCaptionColour, 400, "Capturing resolution:"},
    {kIdResolution, 97, 75, 51, 8, kValueColour, 400, ""},
    {1022, 23, 85, 44, 8, kCaptionColour, 400, "Video bitrate:"},
    {kIdBitrate, 72, 85, 71, 8, kValueColour, 400, ""},
    {1023, 23, 95, 44, 8, kCaptionColour, 400, "Audio codec:"},
    {kIdAudioFormat, 69, 95, 77, 8, kValueColour, 400, ""},
    {1024, 23, 105, 52, 8, kCaptionColour, 400, "Recording time:"},
    {kIdRecordingTime, 80, 105, 69, 8, kValueColour, 400, "---- days, --:--:--"},
    {1025, 23, 115, 57, 8, kCaptionColour, 400, "Capturing File No.:"},
    {kIdFileNumber, 84, 115, 66, 8, kValueColour, 400, "0"},
    {1036, 23, 125, 55, 8, kCaptionColour, 400, "Dropped frames:"},
    {kIdDroppedFrames, 83, 125, 19, 8, kValueColour, 400, "0"},
    {1037, 23, 135, 54, 8, kCaptionColour, 400, "Disk space (GB):"},
    {kIdFreeDisk, 82, 135, 42, 8, kValueColour, 400, ""},
    {1046, 23, 145, 38, 8, kCaptionColour, 400, "CPU usage:"},
    {kIdProcessorLoad, 69, 145, 20, 8, kValueColour, 400, "N/A"},
    {1041, 23, 171, 24, 8, kCaptionColour, 400, "Status:"},
    {kIdStatusLine, 50, 171, 111, 8, QColor(255, 0, 0), 400, ""},
    {kIdVersion, 15, 216, 112, 8, QColor(127, 127, 127), 700, "Lumarectix Recorder v1.1"},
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
