// players_probe FILE [SEEK_SECONDS...]: what GStreamer makes of a recording, for a look by hand.
#include <cstdio>
#include <cstdlib>

#include "tests/players/gst_probe.h"

// Plays the file through gstPlay and prints its report, then hands the remaining arguments, as
// seconds, to one gstSeek call. A failed play is printed like a good one and still exits with 0.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: players_probe FILE [SEEK_SECONDS...]\n");
        return 2;
    }
    lx::test::GstPlayReport r = lx::test::gstPlay(argv[1]);
    std::printf("ok %d %s\nvideo %d frames, first at %.4f s\naudio %lld samples, first at %.4f s\n",
                r.ok, r.error.c_str(), r.videoFrames, r.firstVideoSec, (long long)r.audioSamples,
                r.firstAudioSec);
    // Paired by index, not by nearness in time, up to the longer list: with 3 flashes and 2 beeps
    // the third line shows beep -1.0000.
    for (size_t i = 0; i < r.flashSec.size() || i < r.beepSec.size(); ++i)
        std::printf("flash %.4f beep %.4f\n", i < r.flashSec.size() ? r.flashSec[i] : -1,
                    i < r.beepSec.size() ? r.beepSec[i] : -1);
    // front() needs a non-empty list.
    if (!r.frameCodes.empty())
        std::printf("first frame code %u\n", r.frameCodes.front());
    std::vector<double> times;
    for (int i = 2; i < argc; ++i)
        times.push_back(std::atof(argv[i]));
    for (const auto& s : lx::test::gstSeek(argv[1], times))
        std::printf("seek %.3f -> ok %d at %.4f code %lld\n", s.requestedSec, s.ok, s.landedSec,
                    (long long)s.frameCode);
    return 0;
}
