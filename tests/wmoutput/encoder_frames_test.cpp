// The encoder takes the writer's pictures by reference: no copy of each input frame.
#include <gtest/gtest.h>

#include <algorithm>

#include "wmoutput/encoder_frames.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace lx {
namespace {

// Sends six pictures from the pool to a one-threaded encoder, for two codecs at three sizes, and
// judges by reference counts and addresses whether pictures are shared and reused. Each round
// takes a picture into the same AVFrame, paints it, notes the address of its luma plane, sends it
// and empties the encoder of packets. The count has to be read straight after the send, while the
// encoder still holds the picture.
TEST(EncoderFrames, TheEncoderKeepsOurPictureInsteadOfCopyingItAndThePoolReusesIt) {
    // libavcodec sizes its own pictures at the first frame and compares line sizes from the
    // second on; a picture it takes by reference has one more reference after the send.
    for (AVCodecID id : {AV_CODEC_ID_WMV2, AV_CODEC_ID_WMV1})
        for (auto [w, h] : {std::pair{720, 576}, {720, 480}, {176, 144}}) {
            SCOPED_TRACE(std::string(avcodec_get_name(id)) + " " + std::to_string(w) + "x" +
                         std::to_string(h));
            const AVCodec* codec = avcodec_find_encoder(id);
            ASSERT_NE(codec, nullptr);
            AVCodecContext* enc = avcodec_alloc_context3(codec);
            enc->width = w;
            enc->height = h;
            enc->pix_fmt = AV_PIX_FMT_YUV420P;
            enc->time_base = {1, 25};
            enc->bit_rate = 1'048'576;
            // Without B frames no picture waits in the encoder for reordering, which would keep
            // pool pictures in use for longer.
            enc->max_b_frames = 0;
            enc->thread_count = 1;
            ASSERT_GE(avcodec_open2(enc, codec, nullptr), 0);
            EncoderFrames frames;
            ASSERT_TRUE(OpenEncoderFrames(&frames, w, h));
            AVFrame* frame = av_frame_alloc();
            AVPacket* pkt = av_packet_alloc();
            const uint8_t* seen[6] = {};
            for (int i = 0; i < 6; ++i) {
                ASSERT_TRUE(TakeEncoderFrame(frames, frame));
                // Luma has h rows of w bytes, chroma (h + 1) / 2 rows of w / 2: 720x576 gives
                // 360x288. Rows are stepped by linesize, which may be wider than the picture.
                for (int p = 0; p < 3; ++p)
                    for (int r = 0; r < (p ? (h + 1) / 2 : h); ++r)
                        std::fill_n(frame->data[p] + r * frame->linesize[p], p ? w / 2 : w,
                                    uint8_t(p ? 128 : 16 + 3 * i + r % 7));
                seen[i] = frame->data[0];
                frame->pts = i;
                ASSERT_GE(avcodec_send_frame(enc, frame), 0);
                // Two references are the one in frame and the one the encoder took; had it copied
                // the picture, the count would still be 1. Frame 0 is left out because the encoder
                // has no line size to compare with yet.
                if (i > 0) {
                    EXPECT_EQ(av_buffer_get_ref_count(frame->buf[0]), 2)
                        << "frame " << i << " was copied (line size " << frame->linesize[0] << ")";
                }
                while (avcodec_receive_packet(enc, pkt) == 0)
                    av_packet_unref(pkt);
            }
            int distinct = 0;
            // An address counts where it first appears: A B A B A B gives 2, six different ones
            // give 6 and fail the limit below.
            for (int i = 0; i < 6; ++i)
                distinct += std::find(seen, seen + i, seen[i]) == seen + i;
            EXPECT_LE(distinct, 4) << "the pool hands pictures back once the encoder drops them";
            av_packet_free(&pkt);
            av_frame_free(&frame);
            avcodec_free_context(&enc);
            CloseEncoderFrames(&frames);
        }
}

}  // namespace
}  // namespace lx
