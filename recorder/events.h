// What the recorder reports to its host, and how.
#pragma once

#include <cstdint>

namespace lx {

// Codes carried by a recorder notification.
enum RecorderEvent : int {
    EVT_LOW_DISK = 0,
    EVT_NEW_FILE = 1,
    EVT_CAPTURE_WINDOW_CREATED = 3,
    EVT_RECORDING_STARTED = 5,
    EVT_RECORDING_STOPPED = 6,
    EVT_CONNECT_FAILED = 14,
    EVT_NOT_CONNECTED = 15,
    EVT_DATETIME_DOES_NOT_FIT = 16,
    EVT_CAPTURE_WINDOW_FAILED = 17,
    EVT_RECORDING_ABORTED = 19,
    // The recording goes on through these; COARecorder::alerts() says what is wrong now.
    EVT_SOUND_LOST = 20,   // no sound from the sound device (stalled or failed)
    EVT_SOUND_BACK = 21,   // sound again
    EVT_SIGNAL_LOST = 22,  // the card's input has no signal or no sync lock
    EVT_SIGNAL_BACK = 23,  // the signal is back
};

// "EVT_NEW_FILE", ...; "EVT_UNKNOWN" for other codes.
const char* recorderEventName(int code);

// The host window as the recorder sees it. post() is a posted notification: it must return at
// once and never call back into the recorder (the main window queues an event; the headless
// command queues a line). The other two are called on the host's own thread, from
// SetVideoFormat and the window hook.
struct RecorderHostWindow {
    virtual void post(RecorderEvent event) = 0;
    // The live picture's place inside the preview area (SetVideoFormat's layout).
    virtual void placePreview(int x, int y, int width, int height) {}
    // The stamp over the live picture must follow the window / picture.
    virtual void repositionStamp() {}
    // The stop request: the host must call the recorder's OnStopRequest soon, on its own
    // thread (the recording is stopped for low disk space). Posted, like post().
    virtual void postStopRequest() {}

protected:
    ~RecorderHostWindow() = default;
};

}  // namespace lx
