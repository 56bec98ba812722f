// Writer throughput for PAL YUY2 at 1024 kbps with audio, beside the encoders alone on the same
// frames. Both include the YUY2 -> yuv420p conversion in the timed loop, so the difference is
// the writer's own work: sample buffers, PCM conversion, muxing and the file writes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "media/records.h"
#include "platform/clock.h"
#include "wmoutput/sample_buffer.h"
#include "wmoutput/writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libswscale/swscale.h>
}

namespace {

// Each iteration of either benchmark handles one picture and 7056 bytes of sound, which is 1764
// stereo 16-bit samples or 40 ms at 44.1 kHz, so iterations per second read as frames per second.
// Both take their pictures from the same cached set of 25. One sends them through COAWriter into a
// temporary file; the other calls libavcodec directly and throws the packets away. Opening and
// closing lie outside the timed loops.
constexpr int kWidth = 720, kHeight = 576, kFrames = 25;
constexpr uint32_t kBitrate = 1'048'576, kAudioBytes = 7056;

// Built on the first call and then shared by both benchmarks.
const std::vector<std::vector<uint8_t>>& frames() {
    static const std::vector<std::vector<uint8_t>> all = [] {
        std::vector<std::vector<uint8_t>> v(kFrames, std::vector<uint8_t>(kWidth * kHeight * 2));
        for (int i = 0; i < kFrames; ++i)
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    uint8_t* p = &v[size_t(i)][size_t(y * kWidth + x) * 2];
                    // Diagonal luma stripes 24 pixels wide move 6 pixels per frame, with a fine
                    // pattern of 0 to 22 on top, so the encoder has both motion and detail to
                    // code. Values stay between 40 and 182. At x + y = 18 the stripe is dark in
                    // frame 0 and bright in frame 1, where the sum reaches 24.
                    p[0] = uint8_t(40 + ((x + y + i * 6) / 24 % 2) * 120 +
                                   ((x * 7 + y * 13 + i * 31) % 23));
                    // Chroma bars 40 pixels wide, in four steps from 128 to 158, shift by one step
                    // per frame.
                    p[1] = uint8_t(128 + ((x / 40 + i) % 4) * 10);
                }
        return v;
    }();
    return all;
}

std::vector<uint8_t> pcm() {
    std::vector<uint8_t> v(kAudioBytes);
    for (size_t k = 0; k < v.size(); ++k)
        v[k] = uint8_t(k * 37);
    return v;
}

void BM_WriterPal(benchmark::State& state) {
    lx::Clock clock;
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/lx-bench-XXXXXX";
    std::string folder = std::string(mkdtemp(tmpl)) + "/";
    auto* w = new lx::COAWriter(&clock);
    w->SetAudioFormatName("VBR Quality 75, 44 kHz, stereo VBR");
    w->SetVideoCodecName("Windows Media Video 8");  // beside FFmpeg's wmv2 alone below
    w->m_videoFormat.header = {40, kWidth, kHeight, 1, 16, lx::kFourccYUY2, kWidth * kHeight * 2,
                               0,  0,      0,       0};
    w->m_hasVideoFormat = true;
    w->m_videoBitrate = kBitrate;
    w->m_folder = folder;
    w->ApplyProfile();
    w->SetWriterFrameRate(25.0f);
    // After SkipWithError the timed loop does not run, but the cleanup below it still does.
    if (!w->OpenNextFile(1))
        state.SkipWithError("cannot open the file");
    const std::vector<uint8_t> audio = pcm();
    int i = 0;
    for (auto _ : state) {
        // As the capture path does: one new buffer per sample, one copy into it.
        for (int kind : {lx::kSampleVideo, lx::kSampleAudio}) {
            const std::vector<uint8_t>& src =
                kind == lx::kSampleVideo ? frames()[size_t(i % kFrames)] : audio;
            lx::COAINSSBuffer* b = nullptr;
            lx::CreateSampleBuffer(&b);
            // This reference keeps the buffer alive through the fill and the write; after Release
            // the loop no longer touches it.
            b->AddRef();
            lx::AllocateBlock(b, uint32_t(src.size()));
            uint8_t* data = nullptr;
            b->GetBuffer(&data);
            std::copy(src.begin(), src.end(), data);
            w->WriteMediaSample(b, kind);
            b->Release();
        }
        ++i;
    }
    // Copied first, because the name goes away with the writer. The file is removed before rmdir,
    // which takes only an empty directory.
    const std::string file = w->m_fileName;
    delete w;  // ends the file
    std::remove(file.c_str());
    rmdir(folder.c_str());
    // The iteration count divided by the measured time: 300 iterations in 3 s give 100, four times
    // the speed that 25 frames per second need.
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_EncodersAlone(benchmark::State& state) {
    const AVCodec* vc = avcodec_find_encoder(AV_CODEC_ID_WMV2);
    const AVCodec* ac = avcodec_find_encoder(AV_CODEC_ID_WMAV2);
    AVCodecContext* v = avcodec_alloc_context3(vc);
    v->width = kWidth;
    v->height = kHeight;
    v->pix_fmt = AV_PIX_FMT_YUV420P;
    v->time_base = {1, 25};
    v->framerate = {25, 1};
    v->bit_rate = kBitrate;
    v->rc_max_rate = kBitrate + 1;
    v->rc_buffer_size = kBitrate;
    v->gop_size = 200;
    v->max_b_frames = 0;
    // One thread per encoder, so the time measured on this thread covers the encoding work.
    v->thread_count = 1;
    avcodec_open2(v, vc, nullptr);
    AVCodecContext* a = avcodec_alloc_context3(ac);
    a->sample_fmt = AV_SAMPLE_FMT_FLTP;
    a->sample_rate = 44100;
    av_channel_layout_default(&a->ch_layout, 2);
    a->bit_rate = 98'304;
    a->thread_count = 1;
    avcodec_open2(a, ac, nullptr);
    AVFrame* vf = av_frame_alloc();
    vf->format = AV_PIX_FMT_YUV420P;
    vf->width = kWidth;
    vf->height = kHeight;
    av_frame_get_buffer(vf, 0);
    AVFrame* af = av_frame_alloc();
    af->format = AV_SAMPLE_FMT_FLTP;
    // frame_size is set by avcodec_open2, so the audio frame can be sized only after the encoder
    // is open.
    af->nb_samples = a->frame_size;
    af->sample_rate = 44100;
    av_channel_layout_copy(&af->ch_layout, &a->ch_layout);
    av_frame_get_buffer(af, 0);
    SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUYV422, kWidth, kHeight,
                                     AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    AVPacket* pkt = av_packet_alloc();
    int64_t i = 0, samples = 0, audioPts = 0;
    for (auto _ : state) {
        // The encoder may still hold a reference to the previous picture; this gives vf its own
        // buffer before sws_scale writes into it.
        av_frame_make_writable(vf);
        const uint8_t* src[1] = {frames()[size_t(i % kFrames)].data()};
        const int stride[1] = {kWidth * 2};
        sws_scale(sws, src, stride, 0, kHeight, vf->data, vf->linesize);
        vf->pts = i++;
        avcodec_send_frame(v, vf);
        // Takes out every packet that is ready, since an encoder with undrained output can refuse
        // the next frame.
        while (avcodec_receive_packet(v, pkt) >= 0)
            av_packet_unref(pkt);
        samples += kAudioBytes / 4;  // one frame time of sound, encoded in whole codec frames
        // The remainder carries over to the next iteration. With a frame size of 2048, the first
        // 1764 samples encode nothing; the second round reaches 3528, encodes one frame and leaves
        // 1480.
        while (samples >= a->frame_size) {
            samples -= a->frame_size;
            av_frame_make_writable(af);
            af->pts = audioPts;
            audioPts += a->frame_size;
            avcodec_send_frame(a, af);
            while (avcodec_receive_packet(a, pkt) >= 0)
                av_packet_unref(pkt);
        }
    }
    state.counters["fps"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    av_packet_free(&pkt);
    sws_freeContext(sws);
    av_frame_free(&vf);
    av_frame_free(&af);
    avcodec_free_context(&v);
    avcodec_free_context(&a);
}

BENCHMARK(BM_EncodersAlone)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_WriterPal)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
