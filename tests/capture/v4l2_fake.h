// A fake V4L2 card behind the backend's system-call table. Its descriptor is a real eventfd,
// readable while a finished frame (or a failure) waits, so the backend's real poll works.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "capture/v4l2/v4l2_sys.h"

namespace lx::test {

// A node that only answers VIDIOC_QUERYCAP (for enumeration).
struct FakeNode {
    uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::string card = "Osprey-450e";
    std::string driver = "osprey";
};

struct FakeCard {
    std::mutex mutex;  // guards everything below
    std::string path = "/fake/video0";
    FakeNode node;
    std::map<std::string, FakeNode> others;  // further nodes by path
    int openErrno = 0;
    bool reqbufsBusy = false;
    std::vector<uint32_t> formats = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY};
    std::vector<std::pair<uint32_t, uint32_t>> sizes = {{720, 576}, {720, 480}, {352, 288}};
    bool stepwiseSizes = false;
    v4l2_pix_format fmt{};
    v4l2_std_id std = 0xff;
    bool stdFails = false;
    std::vector<v4l2_std_id> standards = {V4L2_STD_PAL, V4L2_STD_NTSC_M, V4L2_STD_SECAM,
                                          V4L2_STD_PAL_M};
    std::vector<std::string> inputs = {"Composite", "S-Video"};
    int input = 0;
    uint32_t inputStatus = 0;     // VIDIOC_ENUMINPUT's status (V4L2_IN_ST_*) of every input
    v4l2_std_id detectedStd = 0;  // what VIDIOC_QUERYSTD finds on the input; 0: it fails
    v4l2_fract timePerFrame{};

    // Streaming.
    std::vector<std::vector<uint8_t>> buffers;
    std::deque<uint32_t> queued, done;
    std::map<uint32_t, int64_t> doneUs;
    bool streaming = false;
    int failErrno = 0;  // DQBUF fails with it once set
    int fd = -1;        // the card's eventfd while open
    int opens = 0, closes = 0, streamOns = 0, mapped = 0, unmapped = 0, freed = 0;

    // Finishes a queued buffer as a frame taken at timestampUs, filled with fill. False when
    // the backend has no buffer queued.
    bool produce(int64_t timestampUs, uint8_t fill = 0x80);
    // Makes the next DQBUF fail with err (ENODEV: unplugged).
    void fail(int err);
};

// The card that fakeV4l2Sys() talks to; reset() gives a fresh one.
FakeCard& fakeCard();
void resetFakeCard();
const V4l2Sys& fakeV4l2Sys();

}  // namespace lx::test
