// The tests' libavcodec wmav2 decoder and material.
#include "tests/wma/wma_decoder.h"
#include "tests/wma/quality_measure.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace lx::wma::test {

namespace {

// Makes test signals, codes them with our encoder or FFmpeg's, and decodes the packets with
// libavcodec. The round trips chain these steps: code the signal, add up the packet bytes, decode,
// then let Align cut the output to the source's length so that equal indexes belong together.
// DecodeWithLibavcodec takes its stream settings from our encoder and reads out frames after every
// packet. Warnings reach its result through a process-wide log callback and the shared pointers
// below, so two such decodes must not overlap.
std::mutex logLock;
// The log callback writes through these two into the Decoded of the running decode. logLock guards
// them because libavcodec may log from another thread.
int* logWarnings = nullptr;
std::string* logFirst = nullptr;

// Levels grow with verbosity, so a level above AV_LOG_WARNING is information or debug output and
// is dropped. While this callback is installed it stands in for the default one, and nothing is
// printed.
void countWarnings(void* avcl, int level, const char* fmt, va_list args) {
    if (level > AV_LOG_WARNING)
        return;
    std::lock_guard<std::mutex> hold(logLock);
    if (!logWarnings)
        return;
    // Every warning is counted but only the first is formatted, cut to 511 characters. The copy
    // leaves the caller's args unread.
    if (++*logWarnings == 1) {
        char line[512];
        va_list copy;
        va_copy(copy, args);
        std::vsnprintf(line, sizeof line, fmt, copy);
        va_end(copy);
        *logFirst = line;
    }
    (void)avcl;
}

}  // namespace

// When the decoder cannot be opened, every packet counts as refused and the channels stay empty. A
// packet refused later is only counted, and decoding goes on with the next.
Decoded DecodeWithLibavcodec(const Encoder& encoder, const std::vector<Packet>& packets,
                             bool flush) {
    Decoded out;
    const int channels = encoder.Settings().channels;
    out.channels.resize(size_t(channels));
    {
        std::lock_guard<std::mutex> hold(logLock);
        logWarnings = &out.warnings;
        logFirst = &out.firstWarning;
    }
    av_log_set_callback(&countWarnings);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_WMAV2);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_rate = encoder.Settings().sampleRate;
    av_channel_layout_default(&ctx->ch_layout, channels);
    // The wmav2 decoder derives coding parameters from the bit rate, sample rate and channel
    // count, so it needs the rate the encoder declared, not the one its packets come to.
    ctx->bit_rate = encoder.DeclaredBitsPerSecond();
    ctx->block_align = encoder.BlockBytes();
    const std::vector<uint8_t> extra = encoder.FormatData();
    // The context takes ownership and frees this with av_free, so it must come from libavutil's
    // allocator. The zeroed padding is there because libavcodec's readers may run past the end. It
    // has to be in place before avcodec_open2.
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(extra.begin(), extra.end(), ctx->extradata);
    ctx->extradata_size = int(extra.size());
    ctx->pkt_timebase = {1, encoder.Settings().sampleRate};
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        out.packetsRefused = int(packets.size());
        avcodec_free_context(&ctx);
        return out;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        // Ends when the decoder wants more input, has reached the end of the stream or reports an
        // error.
        while (avcodec_receive_frame(ctx, frame) == 0) {
            for (int c = 0; c < channels; ++c) {
                // wmav2 gives planar float: one plane per channel, nb_samples values in each.
                const float* p = reinterpret_cast<const float*>(frame->extended_data[c]);
                out.channels[size_t(c)].insert(out.channels[size_t(c)].end(), p,
                                               p + frame->nb_samples);
            }
            av_frame_unref(frame);
        }
    };
    for (const Packet& p : packets) {
        av_new_packet(pkt, int(p.data.size()));
        std::copy(p.data.begin(), p.data.end(), pkt->data);
        pkt->pts = p.firstFrame * Encoder::kFrameSamples;  // in samples
        pkt->duration = int64_t(p.frames) * Encoder::kFrameSamples;
        if (avcodec_send_packet(ctx, pkt) < 0)
            ++out.packetsRefused;
        av_packet_unref(pkt);
        // Reading out everything after each packet keeps the decoder ready to accept the next one.
        drain();
    }
    if (flush) {
        // A null packet marks the end of the stream and makes the decoder give out what it still
        // holds; no packet may follow it.
        avcodec_send_packet(ctx, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    {
        // Cleared under the lock, so that a late message finds null and not a result that now
        // belongs to the caller.
        std::lock_guard<std::mutex> hold(logLock);
        logWarnings = nullptr;
        logFirst = nullptr;
    }
    av_log_set_callback(&av_log_default_callback);
    return out;
}

std::string MaterialName(Material m) {
    switch (m) {
        case Material::Tone:
            return "Tone";
        case Material::Speech:
            return "Speech";
        case Material::Music:
            return "Music";
        case Material::Silence:
            return "Silence";
        case Material::HalfSilence:
            return "HalfSilence";
        case Material::Noise:
            return "Noise";
    }
    return "Unknown";
}

// Always gives two channels of seconds * 44100 samples. The same seed repeats the same signal with
// the same standard library; std::normal_distribution may give other values with another. Tone and
// Silence draw no random numbers.
std::vector<std::vector<float>> MakeMaterial(Material m, double seconds, uint32_t seed) {
    const int rate = 44100;
    const size_t n = size_t(seconds * rate);
    std::vector<std::vector<float>> s(2, std::vector<float>(n, 0.0f));
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const double pi = std::numbers::pi;
    switch (m) {
        case Material::Silence:
            break;
        case Material::Tone:  // the test signal's 1 kHz tone at -12 dBFS, the same on both sides
            for (size_t i = 0; i < n; ++i)
                s[0][i] = s[1][i] = float(0.25 * std::sin(2 * pi * 1000.0 * double(i) / rate));
            break;
        case Material::Noise:
            for (size_t i = 0; i < n; ++i) {
                // Separate draws make the two sides independent noise.
                s[0][i] = float(0.1 * gauss(random));
                s[1][i] = float(0.1 * gauss(random));
            }
            break;
        case Material::Speech:
        case Material::HalfSilence: {
            // Voiced syllables: a 110-180 Hz pulse train through three moving formants, four
            // syllables a second with pauses, plus fricative noise bursts; mono in the middle.
            double phase = 0, f1 = 0, f2 = 0, f3 = 0;
            double y1[3] = {}, y2[3] = {};
            for (size_t i = 0; i < n; ++i) {
                const double t = double(i) / rate;
                // Seconds 2 to 4 of every four stay at the zeros the buffer began with. The pitch
                // phase and the filter memories stand still meanwhile and carry on from there.
                if (m == Material::HalfSilence && std::fmod(t, 4.0) >= 2.0)
                    continue;
                // Runs from 0 to 1 in each quarter second. The first 0.7 of it, 175 ms, carries
                // the voice under half a sine, which starts and ends at zero and so does not
                // click.
                const double syllable = std::fmod(t * 4.0, 1.0);
                const double envelope = syllable < 0.7 ? std::sin(pi * syllable / 0.7) : 0.0;
                const double pitch = 140.0 + 40.0 * std::sin(2 * pi * 0.7 * t);
                phase += pitch / rate;
                // Gives 1 for the one sample where a pitch period ends, otherwise 0. Subtracting 1
                // instead of resetting keeps the fraction left over, so the average pitch stays
                // exact; at 140 Hz the pulses come 315 samples apart.
                const double pulse = phase >= 1.0 ? (phase -= 1.0, 1.0) : 0.0;
                f1 = 500 + 300 * std::sin(2 * pi * 1.3 * t);
                f2 = 1500 + 700 * std::sin(2 * pi * 0.9 * t + 1);
                f3 = 2600 + 300 * std::sin(2 * pi * 0.5 * t);
                const double formants[3] = {f1, f2, f3};
                double voiced = 0;
                for (int k = 0; k < 3; ++k) {
                    const double r = 0.97, w = 2 * pi * formants[k] / rate;
                    // A two-pole resonator tuned to the formant, with y1 and y2 its last two
                    // outputs. The radius 0.97 must stay below 1 or the ringing would grow; it
                    // makes each formant roughly 430 Hz wide.
                    const double y = pulse + 2 * r * std::cos(w) * y1[k] - r * r * y2[k];
                    // y2 has to take the old y1 before y1 is overwritten.
                    y2[k] = y1[k];
                    y1[k] = y;
                    voiced += y * (k == 0 ? 0.05 : 0.03);
                }
                // The 25 ms burst falls in the pause, where the envelope is zero, so it never
                // overlaps the voice.
                const double fricative =
                    syllable > 0.75 && syllable < 0.85 ? 0.03 * gauss(random) : 0;
                const float v = float(std::clamp(voiced * envelope + fricative, -0.9, 0.9));
                s[0][i] = v;
                s[1][i] = v * 0.9f;
            }
            break;
        }
        case Material::Music: {
            // Chords of decaying harmonics (an instrument per side), a bass line and a hi-hat.
            const double notes[] = {220.0, 277.18, 329.63, 392.0, 440.0, 523.25};
            for (size_t i = 0; i < n; ++i) {
                const double t = double(i) / rate;
                // Beats last half a second: beat 3 runs from 1.5 s to 2 s, and since counts from
                // its start.
                const int beat = int(t * 2.0);
                const double since = t - beat / 2.0;
                double l = 0, r = 0;
                for (int v = 0; v < 3; ++v) {
                    // Even beats take notes 0, 2 and 4 and odd ones 1, 3 and 5. The order rotates:
                    // beat 2 plays 2, 4, 0, which changes the phase offset v each note gets on the
                    // right.
                    const double f = notes[size_t((beat + 2 * v) % 6)];
                    for (int h = 1; h <= 6; ++h) {
                        // Higher harmonics are weaker by 1/h. Each note has decayed to about 0.22
                        // of its start when the next beat strikes at full level.
                        const double a = 0.06 / h * std::exp(-3.0 * since);
                        l += a * std::sin(2 * pi * f * h * t);
                        // The right side is tuned 0.3 percent higher (220 Hz becomes 220.66) and
                        // shifted in phase, so the sides drift against each other.
                        r += a * std::sin(2 * pi * f * h * 1.003 * t + v);
                    }
                }
                // Alternates between 55 Hz on even beats and 82.5 Hz on odd ones.
                const double bass = 0.15 * std::sin(2 * pi * (55.0 + 27.5 * (beat % 2)) * t);
                // Noise for the first 20 ms of every quarter second, one draw shared by both
                // sides.
                const double hat = std::fmod(t, 0.25) < 0.02 ? 0.05 * gauss(random) : 0.0;
                s[0][i] = float(std::clamp(l + bass + hat, -0.95, 0.95));
                s[1][i] = float(std::clamp(r + bass + hat, -0.95, 0.95));
            }
            break;
        }
    }
    return s;
}

// The signal needs one or two channels, since planes holds two pointers, all as long as the first.
Coded EncodeSignal(const std::vector<std::vector<float>>& signal, int quality,
                   bool keepReconstruction, int maxWaitFrames) {
    Coded coded;
    EncoderSettings settings;
    settings.quality = quality;
    settings.channels = int(signal.size());
    settings.keepReconstruction = keepReconstruction;
    settings.maxWaitFrames = maxWaitFrames;
    coded.encoder.Open(settings);
    const int n = Encoder::kFrameSamples;
    const size_t length = signal[0].size();
    std::vector<std::vector<float>> frame(signal.size(), std::vector<float>(size_t(n)));
    // Running to length + n adds the closing silent frame: a signal of 2.5 n samples takes four
    // passes, two full, one half padded and one silent.
    for (size_t at = 0; at < length + size_t(n); at += size_t(n)) {
        const float* planes[2] = {};
        for (size_t c = 0; c < signal.size(); ++c) {
            for (int i = 0; i < n; ++i)
                frame[c][size_t(i)] = at + size_t(i) < length ? signal[c][at + size_t(i)] : 0.0f;
            planes[c] = frame[c].data();
        }
        coded.encoder.Encode(planes);
        for (Packet& p : coded.encoder.TakePackets())
            coded.packets.push_back(std::move(p));
    }
    // Packets can still come out once the input has ended, so they are collected again after
    // Finish.
    coded.encoder.Finish();
    for (Packet& p : coded.encoder.TakePackets())
        coded.packets.push_back(std::move(p));
    return coded;
}

}  // namespace lx::wma::test

namespace lx::wma::test {

namespace {

// The decoded signal from `lag` on (decoded[i + lag] belongs to source[i]), the source's length,
// silence where the decoder gave nothing.
std::vector<std::vector<float>> Align(const std::vector<std::vector<float>>& decoded, int64_t lag,
                                      size_t length) {
    // With a lag of 100, out[0] takes decoded[100]; with -100, the first 100 samples stay silent.
    // Each channel is checked against its own decoded length.
    std::vector<std::vector<float>> out(decoded.size(), std::vector<float>(length, 0.0f));
    for (size_t c = 0; c < decoded.size(); ++c)
        for (size_t i = 0; i < length; ++i) {
            const int64_t at = int64_t(i) + lag;
            if (at >= 0 && at < int64_t(decoded[c].size()))
                out[c][i] = decoded[c][size_t(at)];
        }
    return out;
}

}  // namespace

RoundTrip OursRoundTrip(const std::vector<std::vector<float>>& signal, int quality,
                        int maxWaitFrames) {
    RoundTrip r;
    // A frame of silence first, as the file writer primes the stream: the decoder's skip of two
    // frames then ends where the signal begins.
    std::vector<std::vector<float>> primed = signal;
    for (auto& c : primed)
        c.insert(c.begin(), size_t(Encoder::kFrameSamples), 0.0f);
    Coded coded = EncodeSignal(primed, quality, false, maxWaitFrames);
    size_t bytes = 0;
    for (const Packet& p : coded.packets)
        bytes += p.data.size();
    // The bytes include those of the priming and closing frames, but the time is that of the
    // signal alone, so the rate comes out slightly high rather than low.
    r.bytesPerSecond = double(bytes) / (double(signal[0].size()) / 44100.0);
    Decoded d = DecodeWithLibavcodec(coded.encoder, coded.packets);
    r.warnings = d.warnings;
    // A lag of 0 is right only because of the silent frame put in front above.
    r.decoded = Align(d.channels, 0, signal[0].size());
    return r;
}

// Returns with decoded empty when there is no wmav2 encoder or it refuses the bit rate; the
// quality test relies on that to try again at a higher rate.
RoundTrip FfmpegRoundTrip(const std::vector<std::vector<float>>& signal, int64_t bitsPerSecond,
                          int lag) {
    RoundTrip r;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_WMAV2);
    if (!codec)
        return r;
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->sample_rate = 44100;
    av_channel_layout_default(&enc->ch_layout, 2);
    enc->bit_rate = bitsPerSecond;
    enc->time_base = {1, 44100};
    if (avcodec_open2(enc, codec, nullptr) < 0) {
        avcodec_free_context(&enc);
        return r;
    }
    // Set by avcodec_open2: the encoder takes frames of exactly this many samples.
    const int n = enc->frame_size;
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->nb_samples = n;
    frame->sample_rate = 44100;
    av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
    // Allocates from the format, sample count and channel layout, so all three must be set first.
    av_frame_get_buffer(frame, 0);
    std::vector<std::vector<uint8_t>> packets;
    AVPacket* pkt = av_packet_alloc();
    auto collect = [&] {
        while (avcodec_receive_packet(enc, pkt) == 0) {
            // Copies the bytes, because the unref below gives up the packet's own buffer.
            packets.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    };
    const size_t length = signal[0].size();
    int64_t pts = 0;
    for (size_t at = 0; at < length + size_t(n); at += size_t(n)) {
        // The encoder may still hold a reference to the last frame's buffer; this gives the frame
        // a buffer of its own in that case, before new samples are written.
        av_frame_make_writable(frame);
        for (int c = 0; c < 2; ++c) {
            auto* p = reinterpret_cast<float*>(frame->data[c]);
            for (int i = 0; i < n; ++i)
                p[i] = at + size_t(i) < length ? signal[size_t(c)][at + size_t(i)] : 0.0f;
        }
        frame->pts = pts;
        pts += n;
        avcodec_send_frame(enc, frame);
        collect();
    }
    // A null frame ends the input, and the encoder then hands out the packets it held back.
    avcodec_send_frame(enc, nullptr);
    collect();
    size_t bytes = 0;
    for (const auto& p : packets)
        bytes += p.size();
    r.bytesPerSecond = double(bytes) / (double(length) / 44100.0);
    // Decode.
    const AVCodec* dcodec = avcodec_find_decoder(AV_CODEC_ID_WMAV2);
    AVCodecContext* dec = avcodec_alloc_context3(dcodec);
    dec->sample_rate = 44100;
    av_channel_layout_default(&dec->ch_layout, 2);
    // No container carries the stream's format here, so the decoder gets it from the opened
    // encoder: rate, block size and extradata.
    dec->bit_rate = enc->bit_rate;
    dec->block_align = enc->block_align;
    dec->extradata = static_cast<uint8_t*>(
        av_mallocz(size_t(enc->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(enc->extradata, enc->extradata + enc->extradata_size, dec->extradata);
    dec->extradata_size = enc->extradata_size;
    avcodec_open2(dec, dcodec, nullptr);
    std::vector<std::vector<float>> out(2);
    AVFrame* got = av_frame_alloc();
    for (const auto& p : packets) {
        av_new_packet(pkt, int(p.size()));
        std::copy(p.begin(), p.end(), pkt->data);
        avcodec_send_packet(dec, pkt);
        av_packet_unref(pkt);
        while (avcodec_receive_frame(dec, got) == 0) {
            for (int c = 0; c < 2; ++c) {
                const auto* s = reinterpret_cast<const float*>(got->extended_data[c]);
                out[size_t(c)].insert(out[size_t(c)].end(), s, s + got->nb_samples);
            }
            av_frame_unref(got);
        }
    }
    // FFmpeg's encoder's own delay less the decoder's skip: measured once on noise, where only
    // the right lag matches (a tone matches every period).
    if (lag == INT_MIN) {
        // A static local is initialised once per process, and the lag found at 128 kbit/s then
        // serves every bit rate.
        static const int measured = [] {
            const auto noise = MakeMaterial(Material::Noise, 2.0, 1);
            // Passing lag 0 keeps this inner call out of the INT_MIN branch; otherwise it would
            // enter the initialisation of measured again while that is still running.
            const RoundTrip probe = FfmpegRoundTrip(noise, 128000, 0);
            return BestLag(noise[0], probe.decoded[0], 4096);
        }();
        lag = measured;
    }
    r.decoded = Align(out, lag, length);
    av_frame_free(&got);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avcodec_free_context(&enc);
    return r;
}

}  // namespace lx::wma::test
