// Stands in for the GStreamer probe when GStreamer's development files were not there at build
// time: every GStreamer test skips with that reason.
#include "tests/players/gst_probe.h"

namespace lx::test {

bool gstAvailable(std::string* why) {
    *why = "built without GStreamer's development files (libgstreamer-plugins-base1.0-dev)";
    return false;
}

GstPlayReport gstPlay(const std::string&) {
    GstPlayReport r;
    r.error = "no GStreamer";
    return r;
}

std::vector<GstSeekResult> gstSeek(const std::string&, const std::vector<double>&) {
    return {};
}

}  // namespace lx::test
