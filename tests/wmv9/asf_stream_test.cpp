// The ASF file's Windows Media Video 9 stream: the packets in the file are the encoder's coded
// frames byte for byte, key frames flagged, stamped one frame time apart, with the sequence
// header as the stream's private data under FourCC WMV3; a picture the encoder cannot code
// leaves no file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "capture/testsignal/testsignal.h"
#include "capture/testsignal/testsignal_pattern.h"
#include "media/records.h"
#include "wmoutput/asf_file.h"
#include "wmoutput/yuv_convert.h"
#include "wmv9/encoder.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace lx {
namespace {

namespace fs = std::filesystem;

// Describes one video stream whose input and coded sizes are equal, so no scaling comes between
// the rendered picture and the encoder.
AsfStreamPlan VideoPlan(int width, int height) {
    AsfStreamPlan p;
    p.isVideo = true;
    p.codec = AV_CODEC_ID_WMV3;
    p.bitsPerSecond = 1024 * 1024;
    p.width = p.inputWidth = width;
    p.height = p.inputHeight = height;
    p.inputFormat = AV_PIX_FMT_YUYV422;
    // In units of 100 ns this is 40 ms, or 25 frames a second.
    p.frameDuration100ns = 400'000;
    // A group of one frame makes each picture a key frame, which the packet flags are checked for
    // below.
    p.gopFrames = 1;
    return p;
}

TEST(Wmv9AsfStream, PacketsInTheFileAreTheEncodersFrames) {
    constexpr int kWidth = 352, kHeight = 288, kFrames = 30;
    // The process id in the name keeps test processes running at the same time from sharing a
    // file.
    const fs::path path =
        fs::temp_directory_path() / ("lx-wmv9-stream-" + std::to_string(getpid()) + ".wmv");
    fs::remove(path);
    const AsfStreamPlan plan = VideoPlan(kWidth, kHeight);

    // The same frames through a second encoder of the same settings: what the file must hold.
    wmv9::EncoderSettings settings;
    // Fields not set here keep their defaults. The byte comparison holds only while those defaults
    // agree with the frame rate and key frame spacing in VideoPlan.
    settings.width = kWidth;
    settings.height = kHeight;
    settings.bitsPerSecond = plan.bitsPerSecond;
    wmv9::Encoder reference;
    ASSERT_TRUE(reference.Open(settings));
    std::vector<std::vector<uint8_t>> expected;

    const FormatBlock format = testSignalFormat(kFourccYUY2, kWidth, kHeight);
    PicturePlan picture;
    ASSERT_TRUE(preparePicture(&picture, format, 0));
    std::vector<uint8_t> yuy2(testSignalFrameBytes(format));
    // A full luma plane plus two quarter-size chroma planes: 352 * 288 * 3 / 2 = 152,064 bytes.
    std::vector<uint8_t> i420(size_t(kWidth) * kHeight * 3 / 2);
    {
        // The inner scope destroys the writer before the file is opened for reading.
        std::unique_ptr<AsfFile> file;
        ASSERT_EQ(AsfFile::create(path.string(), {plan}, &file), S_OK);
        for (int i = 0; i < kFrames; ++i) {
            renderPicture(picture, uint64_t(i), 40000, yuy2.data());
            // The plan list has one entry, so the stream index is 0. Time stamps are in 100 ns
            // units, which puts frame 29 at 11,600,000, or 1.16 s.
            ASSERT_EQ(file->writeVideo(0, yuy2.data(), uint32_t(yuy2.size()), int64_t(i) * 400'000),
                      S_OK);
            // The three planes lie back to back in i420: U starts at byte 101,376 and V at
            // 126,720.
            uint8_t* y = i420.data();
            uint8_t* u = y + kWidth * kHeight;
            uint8_t* v = u + kWidth * kHeight / 4;
            Yuy2ToI420(yuy2.data(), kWidth * 2, kWidth, kHeight, y, kWidth, u, kWidth / 2, v,
                       kWidth / 2);
            // The view only points into i420, so the picture has to be encoded before the next
            // pass overwrites it.
            wmv9::PictureView view;
            view.plane[0] = y;
            view.plane[1] = u;
            view.plane[2] = v;
            view.stride[0] = kWidth;
            view.stride[1] = view.stride[2] = kWidth / 2;
            // The quantiser follows the rate, so a frame's bytes can depend on those before it.
            // The reference must therefore see the same pictures in the same order, none skipped.
            expected.push_back(reference.Encode(view).data);
        }
        ASSERT_EQ(file->finish(), S_OK);
    }

    AVFormatContext* fc = nullptr;
    ASSERT_GE(avformat_open_input(&fc, path.string().c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fc, nullptr), 0);
    ASSERT_EQ(fc->nb_streams, 1u);
    const AVCodecParameters* par = fc->streams[0]->codecpar;
    EXPECT_EQ(par->codec_id, AV_CODEC_ID_WMV3);
    EXPECT_EQ(par->codec_tag, makeFourcc('W', 'M', 'V', '3'));
    EXPECT_EQ(par->width, kWidth);
    EXPECT_EQ(par->height, kHeight);
    // The header is derived from the reference's settings, so a match also shows that the file's
    // encoder signals the same stream. The size is asserted first to keep memcmp within extradata.
    const std::array<uint8_t, 4> header = wmv9::SequenceHeader(settings);
    ASSERT_EQ(par->extradata_size, 4);
    EXPECT_EQ(0, std::memcmp(par->extradata, header.data(), 4));
    AVPacket* pkt = av_packet_alloc();
    size_t n = 0;
    while (av_read_frame(fc, pkt) >= 0) {
        // The guard keeps expected[n] in range. Surplus packets are still counted, so the check
        // after the loop catches too many as well as too few.
        if (n < expected.size()) {
            EXPECT_EQ(std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), expected[n])
                << "packet " << n;
            EXPECT_TRUE(pkt->flags & AV_PKT_FLAG_KEY) << "packet " << n;
            // Time stamps are converted to milliseconds, whatever the demuxer's time base: packet
            // 3 must be at 120.
            EXPECT_EQ(av_rescale_q(pkt->pts, fc->streams[0]->time_base, {1, 1000}), int64_t(n) * 40)
                << "packet " << n;
        }
        ++n;
        // Each successful read hands over a new reference to packet data, which is dropped before
        // the packet is reused.
        av_packet_unref(pkt);
    }
    EXPECT_EQ(n, expected.size());
    av_packet_free(&pkt);
    avformat_close_input(&fc);
    fs::remove(path);
}

TEST(Wmv9AsfStream, APictureTheEncoderCannotCodeLeavesNoFile) {
    const fs::path path =
        fs::temp_directory_path() / ("lx-wmv9-refused-" + std::to_string(getpid()) + ".wmv");
    // A leftover file would make the final existence check fail even if create wrote nothing.
    fs::remove(path);
    std::unique_ptr<AsfFile> file;
    // 1280 x 720 is 80 x 45 = 3,600 macroblocks, more than the encoder accepts. The refusal has to
    // come from create itself, before any picture is written.
    EXPECT_EQ(AsfFile::create(path.string(), {VideoPlan(1280, 720)}, &file), E_INVALIDARG);
    EXPECT_FALSE(file);
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace lx
