// Bringing a recording back after its device went: the schedule of attempts and one attempt.
#pragma once

#include <cstdint>
#include <string>

namespace lx {

class COARecorder;

// Clock time to wait before attempt n (0 = the first after the loss): a second for the first
// five, then two, three, four and five seconds, and five from then on.
int64_t ReconnectDelay100ns(uint32_t attempt);

// One attempt: ends what is left of the lost recording, connects the driver afresh (the device
// may be a new one after a replug), applies its format and starts recording into the next
// numbered file. Returns 0 when recording again; otherwise the failing step's result with the
// reason in *why, and the recorder idle.
int32_t ReconnectRecorder(COARecorder& recorder, std::string* why);

}  // namespace lx
