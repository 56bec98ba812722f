// RecorderSeam: the tests' way into a recorder's private fault hooks (RecorderFaults), its
// source of free disk space and its events, none of which a host may touch.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "media/folder.h"
#include "evidence/evidence.h"
#include "evidence/manifest.h"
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

// The folder's manifest as a recorder killed while writing name leaves it: every line after the
// one that opened name is cut off (as if never written). False when no line opened name.
inline bool CutManifestAfterOpen(const std::string& folder, const std::string& name) {
    const std::string path = NormaliseFolder(folder) + kManifestName;
    ManifestText text = ReadManifest(path);
    for (size_t i = text.lines.size(); i-- > 0;) {
        ManifestLine l;
        if (ParseLine(text.lines[i], &l) && l.get("ev") == "open" && l.get("name") == name) {
            std::string kept;
            for (size_t k = 0; k <= i; ++k)
                kept += text.lines[k] + "\n";
            FILE* f = std::fopen(path.c_str(), "w");
            if (!f)
                return false;
            std::fwrite(kept.data(), 1, kept.size(), f);
            return std::fclose(f) == 0;
        }
    }
    return false;
}

// The open line a recorder writes when it opens path, signed with the key the recorder uses, as
// if that recorder then ended before closing it.
inline void MarkOpenedByRecorder(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    Clock clock(1.0);
    EvidenceLog log(clock, DefaultKeyPath());
    log.useFolder(folder);
    log.fileOpened(path, uint32_t(FileNumberFromName(name)), EvidenceCounters{});
    log.flush();
}

}  // namespace lx
