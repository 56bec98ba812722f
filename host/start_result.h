// What a host says when the capture start-up or a Start fails: the steps of the start-up that
// can fail, the results of StartRecording as an enum, and one table of texts for each, as the
// window shows them in its message box and as the headless command prints them.
#pragma once

#include <cstdint>
#include <string>

namespace lx {

// The start-up steps that can fail, in the order they run.
enum class StartUpFailure {
    kNone,
    kOutOfMemory,      // the host itself could not be allocated
    kRecorder,         // the recorder could not be made
    kCaptureWindow,    // CreateCaptureWindow, or the recorder is not attached to a window
    kConnectDriver,    // ConnectDriver
    kPreview,          // EnablePreview
    kGetVideoFormat,   // the capture window's format could not be read
    kSetVideoFormat,   // SetVideoFormat
    kDisplayDepth,     // EnableDateTime: the display shows fewer than 24 bits per pixel
};

// The failure's text, as both hosts show it ("" for kNone).
const char* StartUpFailureText(StartUpFailure failure);

// The results of StartRecording.
enum class StartResult {
    kStarted,
    kCantSetSetup,          // -1
    kVideoStream,           // -2
    kAudioStream,           // -3
    kStatusStream,          // -4
    kWriterCantWrite,       // -5: the first file could not be opened
    kStreamingRefused,      // kStartStreamingRefused
    kFolderUnavailable,     // kStartFolderUnavailable
    kAudioFormatRefused,    // kStartAudioFormatRefused
    kStandardUnsupported,   // E_NOTIMPL
    kNotConnected,          // E_FAIL
    kFormatNotYuy2,         // E_INVALIDARG
    kOther,                 // any other negative result
};

StartResult StartResultOf(int32_t code);

// The window's message box text for a failed Start; empty for results that have none.
std::string StartFailureWindowText(StartResult result);
// The headless command's line for a failed Start; code names the number of a result without
// a line of its own.
std::string StartFailureLine(StartResult result, int32_t code);

// What the window shows for a failed Start: its text, then the recorder's reason on the next
// line when there is one; the reason alone for a result without a text.
std::string StartFailureWindowMessage(int32_t code, const std::string& reason);
// What the headless command prints for a failed Start: the recorder's reason when it has one,
// else the result's line.
std::string StartFailureHeadlessMessage(int32_t code, const std::string& reason);

}  // namespace lx
