// The texts of start-up failures and Start results: for the window and for the command line.
#include "host/start_result.h"

#include "platform/com.h"
#include "recorder/recorder.h"

namespace lx {

namespace {

// Turns start-up failures and Start codes into texts by searching two constant tables.
// StartResultOf maps a code to its enum value, and the text functions then look up that value's
// row. The two message functions chain these steps and add the recorder's reason: the window shows
// it below its own text, while the headless command prints it instead of its line.
struct StartUpText {
    StartUpFailure failure;
    const char* text;
};

// kNone has no row and so gets the empty text. kRecorder and kSetVideoFormat share one text, so
// the text alone does not tell which step failed.
constexpr StartUpText kStartUpTexts[] = {
    {StartUpFailure::kOutOfMemory, "Out of memory - aborting"},
    {StartUpFailure::kRecorder, "Unable to initialize Osprey - aborting"},
    {StartUpFailure::kCaptureWindow, "Can't create capture window - aborting"},
    {StartUpFailure::kConnectDriver, "Can't connect to driver - aborting"},
    {StartUpFailure::kPreview, "Can't enable overlay - aborting"},
    {StartUpFailure::kGetVideoFormat, "Can't get video format - aborting"},
    {StartUpFailure::kSetVideoFormat, "Unable to initialize Osprey - aborting"},
    {StartUpFailure::kDisplayDepth, "Display Color quality must be set to Highest (32 bit)"},
};

// Each result once: its code, the window's text (null: none) and the headless line (null: the
// line that names the number).
struct StartText {
    StartResult result;
    // Must be negative to be found, because StartResultOf answers zero and above before it
    // searches; with equal codes the first row would win.
    int32_t code;
    const char* window;
    const char* headless;
};

constexpr StartText kStartTexts[] = {
    {StartResult::kCantSetSetup, -1, "ERROR - Can't Set Setup", "Can't set the capture parameters"},
    {StartResult::kVideoStream, -2, "ERROR - Can't Enable Video Stream",
     "Can't install the capture callbacks"},
    {StartResult::kAudioStream, -3, "ERROR - Can't Enable Audio Stream",
     "Can't install the capture callbacks"},
    {StartResult::kStatusStream, -4, "ERROR - Can't Enable Status Stream",
     "Can't install the capture callbacks"},
    {StartResult::kWriterCantWrite, -5, "ERROR - Windows Media can't write",
     "Can't open the first output file"},
    {StartResult::kStreamingRefused, kStartStreamingRefused, "ERROR - Can't Start Capture",
     "The capture driver refused to start streaming"},
    {StartResult::kFolderUnavailable, kStartFolderUnavailable,
     "ERROR - Can't use the recording folder", nullptr},
    {StartResult::kAudioFormatRefused, kStartAudioFormatRefused,
     "ERROR - The driver refused the sound format", nullptr},
    {StartResult::kStandardUnsupported, E_NOTIMPL,
     "Only PAL-BDGHI and NTSC-M are supported - Click Video Source and change Video Standard",
     "Video standard must be PAL-BDGHI or NTSC-M"},
    {StartResult::kNotConnected, E_FAIL, "FATAL ERROR - Can't connect to driver",
     "Not connected to the capture driver"},
    {StartResult::kFormatNotYuy2, E_INVALIDARG,
     "Only 4:2:2 packed (YUY2) input format supported - Click Video Format and change Color "
     "format",
     "Video format must be YUY2"},
};

// Null for kStarted and kOther, which have no row, so callers test the pointer before they read a
// text.
const StartText* startTextOf(StartResult result) {
    for (const StartText& t : kStartTexts) {
        if (t.result == result)
            return &t;
    }
    return nullptr;
}

}  // namespace

const char* StartUpFailureText(StartUpFailure failure) {
    for (const StartUpText& t : kStartUpTexts) {
        if (t.failure == failure)
            return t.text;
    }
    return "";
}

// For example, -3 gives kAudioStream, 0 and 7 both give kStarted, and a negative code without a
// row gives kOther.
StartResult StartResultOf(int32_t code) {
    if (code >= 0)
        return StartResult::kStarted;
    for (const StartText& t : kStartTexts) {
        if (t.code == code)
            return t.result;
    }
    return StartResult::kOther;
}

std::string StartFailureWindowText(StartResult result) {
    const StartText* t = startTextOf(result);
    // A null text becomes "" here, since a std::string must not be built from a null pointer.
    return t && t->window ? t->window : "";
}

// A row without a headless text and a result without a row end alike: kOther with code -77 gives
// "Can't start recording (-77)".
std::string StartFailureLine(StartResult result, int32_t code) {
    const StartText* t = startTextOf(result);
    if (t && t->headless)
        return t->headless;
    return "Can't start recording (" + std::to_string(code) + ")";
}

// Code -5 with the reason "disk full" gives "ERROR - Windows Media can't write", a line break,
// then "disk full". Without a window text the reason stands alone, with no empty line above it.
std::string StartFailureWindowMessage(int32_t code, const std::string& reason) {
    std::string message = StartFailureWindowText(StartResultOf(code));
    if (!reason.empty())
        message = message.empty() ? reason : message + '\n' + reason;
    return message;
}

std::string StartFailureHeadlessMessage(int32_t code, const std::string& reason) {
    return reason.empty() ? StartFailureLine(StartResultOf(code), code) : reason;
}

}  // namespace lx
