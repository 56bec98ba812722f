// Frames converted by the capture callback (picture samples) against raw YUY2 frames: the same
// frames through both make the very same coded pictures, in every video codec the writer has.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/wmoutput/writer_fixtures.h"
#include "wmoutput/encoder_frames.h"
#include "wmoutput/sample_buffer.h"
#include "wmoutput/wm_interface.h"
#include "wmoutput/writer.h"
#include "wmoutput/yuv_convert.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
}

namespace lx {
namespace {

namespace fs = std::filesystem;

// Records the same moving pictures through two writers, one fed raw YUY2 blocks and the other
// picture samples converted beforehand, and compares the coded video packets byte for byte. The
// frames depend on size and index alone, so both sides can be given identical input. Each file is
// read back only after its writer has been destroyed, and the path has to be copied out before
// that. The second test feeds one writer pictures of the wrong size between good ones and checks
// that only the good ones reach the file.
std::unique_ptr<COAWriter> openWriter(const Clock& clock, const std::string& folder,
                                      const std::string& codec, int width, int height, int n) {
    auto w = std::make_unique<COAWriter>(&clock);
    w->SetAudioFormatName("VBR Quality 75, 44 kHz, stereo VBR");
    w->SetVideoCodecName(codec);
    w->m_videoFormat = {};
    w->m_videoFormat.header.biSize = sizeof(BITMAPINFOHEADER);
    w->m_videoFormat.header.biWidth = width;
    w->m_videoFormat.header.biHeight = height;
    w->m_videoFormat.header.biPlanes = 1;
    w->m_videoFormat.header.biBitCount = 16;
    w->m_videoFormat.header.biCompression = kFourccYUY2;
    w->m_keyFrameSpacing = 2'000'000;  // a key frame every 5 frames, predicted ones between
    w->m_videoBitrate = 262'144;       // low: the rate control works, the quantiser moves
    w->m_hasVideoFormat = true;
    w->m_folder = folder;
    // The steps run in this order and stop at the first failure, with the formats and names above
    // already set. Returning null also destroys the writer, so callers need only test the pointer.
    if (w->ApplyProfile() != 0 || w->SetWriterFrameRate(25.0f) != S_OK || !w->OpenNextFile(n))
        return nullptr;
    return w;
}

// A moving picture with detail in luma and chroma, and an odd stripe the 4:2:0 rows straddle.
std::vector<uint8_t> yuy2Frame(int width, int height, int i) {
    std::vector<uint8_t> f(size_t(width) * size_t(height) * 2);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // YUY2 takes two bytes per pixel: each pixel has its own luma, and the second byte is
            // U at even x and V at odd x, shared by the pair.
            uint8_t* p = &f[(size_t(y) * size_t(width) + size_t(x)) * 2];
            // Stays within 30 to 196 (30, plus 0 or 150, plus 0 to 16), so it never wraps. The
            // checks shift by three pixels across and one down the rows per frame, which gives the
            // predicted frames motion to code.
            p[0] = uint8_t(30 + ((x + 3 * i) / 8 + (y + i) / 8) % 2 * 150 + (x * 5 + y * 11) % 17);
            // U changes on every other row and V in a cycle of three, so the two rows that share a
            // 4:2:0 chroma row differ, and a different way of combining them would show. With i up
            // to 12, V stays at or below 180 and U between 46 and 140.
            p[1] = uint8_t(x % 2 ? 128 + (y % 3) * 20 + i : 100 - (x / 16) % 7 * 9 + y % 2 * 40);
        }
    return f;
}

// The reference taken here belongs to the caller, who must Release it. The block has to be
// allocated before GetBuffer can give room for the whole frame.
COAINSSBuffer* rawSample(const std::vector<uint8_t>& frame) {
    COAINSSBuffer* b = nullptr;
    CreateSampleBuffer(&b);
    b->AddRef();
    AllocateBlock(b, uint32_t(frame.size()));
    uint8_t* data = nullptr;
    b->GetBuffer(&data);
    std::copy(frame.begin(), frame.end(), data);
    return b;
}

// Returns the payloads of the video stream in file order, or nothing when the file cannot be
// opened or has no video.
std::vector<std::vector<uint8_t>> videoPackets(const std::string& path) {
    std::vector<std::vector<uint8_t>> out;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0)
        return out;
    if (avformat_find_stream_info(in, nullptr) >= 0) {
        const int video = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket* pkt = av_packet_alloc();
        while (video >= 0 && av_read_frame(in, pkt) >= 0) {
            // Copied, because the unref below gives up the packet's payload.
            if (pkt->stream_index == video)
                out.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&in);
    return out;
}

TEST(PictureSamples, CodeExactlyAsTheRawFramesInEveryCodec) {
    struct Case {
        const char* codec;
        int width, height;
    };
    const Case cases[] = {
        {"Windows Media Video 8", 720, 576},
        {"Windows Media Video 8", 200, 150},  // neither side a multiple of 16
        {"Windows Media Video 7", 352, 288},
        {"Windows Media Video 9", 352, 288},
        {"Windows Media Video 9", 200, 150},
    };
    // Frame 3 comes twice, as a repeat does: the raw side sends the bytes again, the picture
    // side the same picture sample again.
    const int order[] = {0, 1, 2, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // One more than the highest index in order, which also indexes the pictures made below.
    const int kFrames = 13;
    Clock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        TempDir dir("lx-picture");
        // Numbers 1 and 2 keep the two recordings apart in the one folder.
        auto raw = openWriter(clock, dir.folder(), c.codec, c.width, c.height, 1);
        auto converted = openWriter(clock, dir.folder(), c.codec, c.width, c.height, 2);
        ASSERT_TRUE(raw && converted);
        EncoderFrames pool;
        ASSERT_TRUE(OpenEncoderFrames(&pool, c.width, c.height));
        std::vector<COAINSSBuffer*> pictures;
        for (int i = 0; i < kFrames; ++i) {
            const std::vector<uint8_t> frame = yuy2Frame(c.width, c.height, i);
            COAINSSBuffer* picture = nullptr;
            ASSERT_EQ(ConvertIntoPictureSample(pool, frame.data(), c.width * 2, &picture), S_OK);
            ASSERT_NE(picture->pictureBlock(), nullptr);
            pictures.push_back(picture);
            // The planes hold what the writer's own conversion of the raw frame gives, sample
            // for sample (the coded pictures below may hide a small difference).
            const int cw = c.width / 2, ch = (c.height + 1) / 2;
            // The chroma height rounds up: 150 rows give 75, and an odd height would keep its last
            // row. Every width in the table is even, so halving it is exact. v takes its size from
            // u, which is declared before it.
            std::vector<uint8_t> y(size_t(c.width * c.height)), u(size_t(cw * ch)), v(u.size());
            Yuy2ToI420(frame.data(), c.width * 2, c.width, c.height, y.data(), c.width, u.data(),
                       cw, v.data(), cw);
            const PicturePlanes& planes = picture->picturePlanes();
            const uint8_t* block = picture->pictureBlock()->data;
            const std::vector<uint8_t>* want[3] = {&y, &u, &v};
            for (int p = 0; p < 3; ++p) {
                // Plane 0 is luma at full size, the other two are chroma. Rows are compared one by
                // one, since the block has its own offset and stride for each plane and whatever
                // lies between rows is not part of the picture.
                const int w = p ? cw : c.width, h = p ? ch : c.height;
                for (int r = 0; r < h; ++r)
                    ASSERT_TRUE(
                        std::equal(want[p]->begin() + r * w, want[p]->begin() + (r + 1) * w,
                                   block + planes.offset[p] + size_t(r) * size_t(planes.stride[p])))
                        << "frame " << i << " plane " << p << " row " << r;
            }
        }
        // Both writers advance in step. The raw side gets a new buffer each time, released
        // straight after the write; the picture side keeps its samples, so the second pass of
        // frame 3 also shows that the first write left it unchanged.
        for (int i : order) {
            COAINSSBuffer* b = rawSample(yuy2Frame(c.width, c.height, i));
            EXPECT_EQ(raw->WriteMediaSample(b, kSampleVideo), 0);
            b->Release();
            EXPECT_EQ(converted->WriteMediaSample(pictures[size_t(i)], kSampleVideo), 0);
        }
        // The pool goes first, the pictures after: each stays valid until its last holder.
        CloseEncoderFrames(&pool);
        for (COAINSSBuffer* p : pictures)
            p->Release();
        const std::string rawPath = raw->m_fileName, convertedPath = converted->m_fileName;
        raw.reset();
        converted.reset();
        const auto expected = videoPackets(rawPath);
        const auto got = videoPackets(convertedPath);
        // Fourteen samples went in, the repeat included, and each must have become one packet.
        // Both counts are asserted because the loop below indexes the two lists together.
        ASSERT_EQ(expected.size(), std::size(order));
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i] == expected[i]) << "picture " << i << " is coded differently";
    }
}

// The writer is set to 320x240. One case differs only in width and one only in height, so each
// check is exercised alone, and the good picture at the end shows that a refusal does not stop the
// file.
TEST(PictureSamples, APictureOfAnotherSizeIsRefusedAndTheFileGoesOn) {
    Clock clock;
    TempDir dir("lx-picture");
    auto w = openWriter(clock, dir.folder(), "Windows Media Video 8", 320, 240, 1);
    ASSERT_TRUE(w);
    const struct {
        int width, height;
        int expected;
    } cases[] = {{320, 240, 0}, {352, 240, -1}, {320, 256, -1}, {320, 240, 0}};
    for (const auto& c : cases) {
        EncoderFrames pool;
        ASSERT_TRUE(OpenEncoderFrames(&pool, c.width, c.height));
        const std::vector<uint8_t> frame = yuy2Frame(c.width, c.height, 0);
        COAINSSBuffer* picture = nullptr;
        ASSERT_EQ(ConvertIntoPictureSample(pool, frame.data(), c.width * 2, &picture), S_OK);
        EXPECT_EQ(w->WriteMediaSample(picture, kSampleVideo), c.expected)
            << c.width << "x" << c.height;
        picture->Release();
        CloseEncoderFrames(&pool);
    }
    // A raw block reused for something else after being a picture is a plain block again.
    EncoderFrames pool;
    ASSERT_TRUE(OpenEncoderFrames(&pool, 320, 240));
    const std::vector<uint8_t> frame = yuy2Frame(320, 240, 1);
    COAINSSBuffer* b = nullptr;
    ASSERT_EQ(ConvertIntoPictureSample(pool, frame.data(), 640, &b), S_OK);
    // The sample still holds a picture here; allocating a plain block must drop it, or the writer
    // would code the old picture instead of the bytes copied in below.
    ASSERT_EQ(AllocateBlock(b, uint32_t(frame.size())), S_OK);
    EXPECT_EQ(b->pictureBlock(), nullptr);
    uint8_t* data = nullptr;
    b->GetBuffer(&data);
    std::copy(frame.begin(), frame.end(), data);
    EXPECT_EQ(w->WriteMediaSample(b, kSampleVideo), 0);
    b->Release();
    CloseEncoderFrames(&pool);
    const std::string path = w->m_fileName;
    w.reset();
    // The two accepted pictures and the raw block; the two refused pictures must leave no packet.
    EXPECT_EQ(videoPackets(path).size(), 3u);
}

}  // namespace
}  // namespace lx
