// Our Windows Media Audio encoder beside FFmpeg's wmav2: encode time per second of sound on
// one core (each iteration codes one second of stereo 44.1 kHz), on the tests' music-like and
// speech-like material and the test signal's tone (args: quality or kbit/s, then the material:
// 0 tone, 1 speech, 2 music). The recording's share: bench/wma_cpu.sh.
#include <benchmark/benchmark.h>

#include <vector>

#include "tests/wma/wma_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace {

using namespace lx::wma;
using namespace lx::wma::test;

// All three materials are made on the first call, whichever is asked for, and then kept for the
// whole run. Both benchmarks call this before their timing loop, so making the sound is not
// measured, and both code the very same samples. Index 0 and 1 are the two channels.
const std::vector<std::vector<float>>& Sound(Material m) {
    static const auto music = MakeMaterial(Material::Music, 1.0, 1);
    static const auto speech = MakeMaterial(Material::Speech, 1.0, 1);
    static const auto tone = MakeMaterial(Material::Tone, 1.0, 1);
    return m == Material::Music ? music : m == Material::Speech ? speech : tone;
}

void BM_Ours(benchmark::State& state) {
    const auto& sound = Sound(Material(state.range(1)));
    const int n = Encoder::kFrameSamples;
    for (auto _ : state) {
        // Opened once a file in a recording: not counted.
        state.PauseTiming();
        // A new encoder for each iteration, since Finish ends the stream; no state carries over
        // from one pass to the next.
        Encoder encoder;
        EncoderSettings s;
        s.quality = int(state.range(0));
        s.maxWaitFrames = 1;  // as the file writer codes
        encoder.Open(s);
        state.ResumeTiming();
        std::vector<float> l(static_cast<size_t>(n)), r(static_cast<size_t>(n));
        // Whole frames only; a shorter tail is left out. With 44100 samples and frames of 2048,
        // say, 21 frames (43008 samples) are coded and 1092 samples are not.
        for (size_t at = 0; at + size_t(n) <= sound[0].size(); at += size_t(n)) {
            std::copy(sound[0].begin() + long(at), sound[0].begin() + long(at) + n, l.begin());
            std::copy(sound[1].begin() + long(at), sound[1].begin() + long(at) + n, r.begin());
            const float* planes[2] = {l.data(), r.data()};
            encoder.Encode(planes);
        }
        // The flush is inside the timed part, as is the one in BM_Ffmpeg. Handing the packets to
        // DoNotOptimize keeps the compiler from dropping the work.
        encoder.Finish();
        benchmark::DoNotOptimize(encoder.TakePackets());
    }
    state.SetLabel("per second of sound");
}
// Nine runs: each of three qualities with each of three materials. The first list arrives as
// range(0), the second as range(1).
BENCHMARK(BM_Ours)
    ->ArgsProduct({{50, 75, 90},
                   {int(Material::Music), int(Material::Speech), int(Material::Tone)}})
    ->Unit(benchmark::kMillisecond);

void BM_Ffmpeg(benchmark::State& state) {
    const auto& sound = Sound(Material(state.range(1)));
    // Null when the linked FFmpeg was built without this encoder; the run is then reported as
    // skipped.
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_WMAV2);
    if (!codec) {
        state.SkipWithError("FFmpeg has no wmav2 encoder");
        return;
    }
    AVPacket* pkt = av_packet_alloc();
    for (auto _ : state) {
        state.PauseTiming();  // opened once a file, as ours
        AVCodecContext* enc = avcodec_alloc_context3(codec);
        enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        enc->sample_rate = 44100;
        av_channel_layout_default(&enc->ch_layout, 2);
        // The argument counts units of 1024 bit/s: 64 gives 65536 bit/s.
        enc->bit_rate = state.range(0) * 1024;
        enc->time_base = {1, 44100};
        enc->thread_count = 1;
        avcodec_open2(enc, codec, nullptr);
        AVFrame* frame = av_frame_alloc();
        frame->format = AV_SAMPLE_FMT_FLTP;
        // frame_size is filled in by avcodec_open2, so the frame can only be sized and given its
        // buffer after the open.
        frame->nb_samples = enc->frame_size;
        av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
        av_frame_get_buffer(frame, 0);
        state.ResumeTiming();
        const size_t n = size_t(enc->frame_size);
        for (size_t at = 0; at + n <= sound[0].size(); at += n) {
            // The encoder may still hold a reference to the samples sent last time; this gives the
            // frame a buffer of its own before they are overwritten.
            av_frame_make_writable(frame);
            for (int c = 0; c < 2; ++c)
                std::copy(sound[size_t(c)].begin() + long(at),
                          sound[size_t(c)].begin() + long(at + n),
                          reinterpret_cast<float*>(frame->data[c]));
            // Counted in samples, because the time base is 1/44100.
            frame->pts = int64_t(at);
            avcodec_send_frame(enc, frame);
            while (avcodec_receive_packet(enc, pkt) == 0)
                av_packet_unref(pkt);
        }
        // A null frame starts draining: the loop below then fetches the delayed packets until end
        // of stream. A drained context takes no more frames, hence a new one for each iteration.
        avcodec_send_frame(enc, nullptr);
        while (avcodec_receive_packet(enc, pkt) == 0)
            av_packet_unref(pkt);
        av_frame_free(&frame);
        avcodec_free_context(&enc);
    }
    av_packet_free(&pkt);
    state.SetLabel("per second of sound");
}
BENCHMARK(BM_Ffmpeg)
    ->ArgsProduct({{64, 96, 128},
                   {int(Material::Music), int(Material::Speech), int(Material::Tone)}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
