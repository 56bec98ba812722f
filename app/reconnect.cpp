// The reconnect schedule (1 s, backing off to 5 s) and one attempt: connect, set format, start.
#include "app/reconnect.h"

#include <algorithm>

#include "recorder/recorder.h"

namespace lx {

// Paces the attempts to bring a recording back and makes one, which ends at its first failing
// step. Attempt 5 waits 5 - 3 = 2 s and attempt 8 reaches the 5 s cap; the subtraction can't wrap,
// as smaller numbers take the first branch.
int64_t ReconnectDelay100ns(uint32_t attempt) {
    const int64_t seconds = attempt < 5 ? 1 : std::min<int64_t>(5, attempt - 3);
    return seconds * 10'000'000;
}

int32_t ReconnectRecorder(COARecorder& recorder, std::string* why) {
    recorder.StopRecording();
    // Only the card that went: by what names it across a replug (its bus), not by the
    // description's words that another card shares.
    const std::string identity = recorder.cardIdentity();
    const std::string match = recorder.m_driverMatch;
    if (!identity.empty())
        recorder.m_driverMatch = identity;
    const int32_t connected = recorder.ConnectDriver();
    recorder.m_driverMatch = match;
    if (connected != 0) {
        *why = identity.empty()
                   ? recorder.connectError()
                   : "waiting for the card at " + identity + " (" + recorder.connectError() + ")";
        return connected;
    }
    FormatBlock format;
    recorder.GetVideoFormat(&format);
    if (int32_t r = recorder.SetVideoFormat(format); r != 0) {
        *why = "the device refused its own video format";
        return r;
    }
    if (int32_t r = recorder.StartRecording(); r != 0) {
        *why = "can't start recording (" + std::to_string(r) + ")";
        return r;
    }
    return 0;
}

}  // namespace lx
