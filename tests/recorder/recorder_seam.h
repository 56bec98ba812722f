// RecorderSeam: the tests' way into a recorder's private fault hooks (RecorderFaults), its
// source of free disk space and its events, none of which a host may touch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "recorder/recorder.h"

namespace lx {

struct RecorderSeam {
    // Set before StartRecording.
    static RecorderFaults& faults(COARecorder& r) { return r.m_faults; }
    // The folder's free bytes instead of the volume's. Set before StartRecording.
    static std::function<uint64_t(const std::string& folder)>& freeBytesSource(COARecorder& r) {
        return r.m_freeBytesSource;
    }
    // The number the next file takes (a test makes it collide or wrap). Host's thread, idle.
    static uint32_t& nextFileNumber(COARecorder& r) { return r.m_nextFileNumber; }
    // The stamp's box as prepared at the start.
    static const OverlayState& overlay(const COARecorder& r) { return r.m_overlay; }
    // Posts an event to the attached window the way the recording's threads do.
    static void post(COARecorder& r, RecorderEvent event) { r.Post(event); }
};

}  // namespace lx
