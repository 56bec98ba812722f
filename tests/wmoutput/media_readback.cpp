// readBack: a recording read back with libavformat/libavcodec (and GStreamer), markers found.
#include "tests/wmoutput/media_readback.h"
#include "wmoutput/media_decoder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace lx::test {

namespace {

// Decodes a recording once from start to end and gathers its stream facts, packet sizes, time
// stamps and the moments of the test signal's flash and beep in one FileReport. The stream facts
// come first, because the frame callback needs the picture start and the audio rate. Pictures then
// go through the mean luma, and sound goes sample by sample through BeepFinder, whose window runs
// on across frame borders. The seek test comes last, since it moves the demuxer's position. The
// GStreamer count is a separate path through command-line tools and shares no state with the rest.
double meanLuma(const AVFrame* f) {
    double sum = 0;
    for (int y = 0; y < f->height; ++y) {
        // Rows are linesize apart, which may be more than the width; the padding must not enter
        // the mean.
        const uint8_t* row = f->data[0] + y * f->linesize[0];
        for (int x = 0; x < f->width; ++x)
            sum += row[x];
    }
    return sum / (double(f->width) * f->height);
}

// Beep detection over the decoded mono signal: Goertzel power per window.
struct BeepFinder {
    ReadBackOptions o;
    int rate = 0;
    std::vector<float> window;
    int64_t windowStartSample = 0;  // time line of the decoded samples, in samples
    bool inBeep = false;
    std::vector<double>* out = nullptr;
    // Halved so that subtracting it from a sample time cannot overflow, while the first loud
    // sample still starts a new run.
    int64_t lastLoud = INT64_MIN / 2;  // the last sample above the level
    int64_t loudFrom = 0;              // the first of the run of loud samples it belongs to

    // Collects samples into windows that do not overlap and judges each one when it is full; a
    // last, partly filled window is never judged.
    void push(float v, int64_t sampleTime) {
        if (window.empty())
            windowStartSample = sampleTime;
        window.push_back(v);
        // The gap allowed within a run is 5 ms, 220 samples at 44.1 kHz, while a 5 kHz sine has a
        // period of about 9 samples.
        if (std::fabs(v) >= o.beepLevel) {
            // A run of loud samples (the beep's sine dips below the level twice a period).
            if (sampleTime - lastLoud > rate / 200)
                loudFrom = sampleTime;
            lastLoud = sampleTime;
        }
        if (int(window.size()) < o.beepWindowSamples)
            return;
        const double w = 2 * M_PI * o.beepFrequencyHz / rate;
        double s1 = 0, s2 = 0;
        for (float x : window) {
            double s = x + 2 * std::cos(w) * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
        // A tone of amplitude A gives a magnitude near A * N / 2, so 2 / N turns it back: 0.05
        // over 128 samples gives 3.2, and 2 * 3.2 / 128 is 0.05 again. The max keeps a power
        // rounded just below zero from making the root NaN.
        double amplitude = 2 * std::sqrt(std::max(0.0, power)) / double(window.size());
        bool beep = amplitude > o.beepLevel;
        if (beep && !inBeep) {
            // Onset: the first sample of the window that rises above the level, or the first of
            // its run of loud samples when that run began in the window before.
            size_t k = 0;
            while (k < window.size() && std::fabs(window[k]) < o.beepLevel)
                ++k;
            int64_t onset = windowStartSample + int64_t(k);
            // Goes back one window at most. With 128 samples and a window starting at 1280, a run
            // from 1270 moves the onset to 1270; one from 1100 lies before 1152 and leaves it at
            // 1280.
            if (k == 0 && loudFrom < onset &&
                loudFrom >= windowStartSample - int64_t(window.size()))
                onset = loudFrom;
            out->push_back(double(onset) / rate);
        }
        // Remembered so that a beep spanning several windows is reported once, at its first.
        inBeep = beep;
        window.clear();
    }
};

}  // namespace

FileReport readBack(const std::string& path, const ReadBackOptions& options) {
    FileReport r;
    MediaDecoder d;
    if (!OpenMedia(path, &d))
        return r;
    AVFormatContext* fc = d.fmt;
    r.opened = true;
    r.streamCount = int(fc->nb_streams);

    // A negative index means there is no such stream; its fields in the report then keep their
    // defaults.
    const int vi = d.videoIndex, ai = d.audioIndex;
    if (vi >= 0) {
        const AVStream* st = fc->streams[vi];
        r.videoStreamNumber = st->id;
        r.videoCodec = avcodec_get_name(st->codecpar->codec_id);
        r.width = st->codecpar->width;
        r.height = st->codecpar->height;
        if (st->start_time != AV_NOPTS_VALUE)
            r.pictureStart100ns = av_rescale_q(st->start_time, st->time_base, {1, 10'000'000});
    }
    if (ai >= 0) {
        const AVStream* st = fc->streams[ai];
        r.audioStreamNumber = st->id;
        r.audioCodec = avcodec_get_name(st->codecpar->codec_id);
        r.audioRate = st->codecpar->sample_rate;
        r.audioChannels = st->codecpar->ch_layout.nb_channels;
    }

    // The demuxer lays the header's duration from each stream's own start: the file's length
    // is what lies beyond the later start, the first picture's.
    if (fc->duration > 0)
        r.durationSec = fc->duration / double(AV_TIME_BASE) - r.pictureStart100ns / 1e7;
    // The values follow the order of BeepFinder's fields; the two loud-run fields keep their
    // defaults.
    BeepFinder beeps{options, r.audioRate, {}, 0, false, &r.beepTimesSec};
    bool lastFlash = false;
    bool firstAudio = true;
    auto onPacket = [&](const AVPacket& pkt) {
        if (pkt.stream_index == vi && d.video) {
            r.videoKeyFrames.push_back(pkt.flags & AV_PKT_FLAG_KEY);
            r.videoBytes += pkt.size;
        }
    };
    auto onFrame = [&](bool video, const AVFrame& f) {
        const AVFrame* frame = &f;
        const AVStream* st = fc->streams[video ? vi : ai];
        // A frame without any usable time stamp is put at 0 rather than shifted by the picture
        // start.
        int64_t pts = frame->best_effort_timestamp;
        int64_t pts100ns =
            pts == AV_NOPTS_VALUE
                ? 0
                : av_rescale_q(pts, st->time_base, {1, 10'000'000}) - r.pictureStart100ns;
        if (video) {
            if (options.onVideoFrame)
                options.onVideoFrame(r.videoFrames, frame->data[0], frame->linesize[0],
                                     frame->width, frame->height);
            ++r.videoFrames;
            r.videoPts100ns.push_back(pts100ns);
            // Only the change from dark to bright is recorded: means of 20, 200, 210, 20 give one
            // flash, at the second frame.
            bool flash = meanLuma(frame) > options.flashMeanLuma;
            if (flash && !lastFlash)
                r.flashTimesSec.push_back(pts100ns / 1e7);
            lastFlash = flash;
        } else {
            if (firstAudio) {
                r.firstAudioPts100ns = pts100ns;
                beeps.windowStartSample = av_rescale(pts100ns, r.audioRate, 10'000'000);
                firstAudio = false;
            }
            // Samples follow one another from the first time stamp on.
            int64_t start =
                av_rescale(r.firstAudioPts100ns, r.audioRate, 10'000'000) + r.audioSamples;
            // Only planar float is read, first channel only. Another format goes in as silence, so
            // it yields no beep, yet its samples still count and keep the time line moving.
            for (int i = 0; i < frame->nb_samples; ++i) {
                float v = frame->format == AV_SAMPLE_FMT_FLTP
                              ? reinterpret_cast<const float*>(frame->data[0])[i]
                              : 0.0f;
                beeps.push(v, start + i);
            }
            if (options.onAudio && frame->format == AV_SAMPLE_FMT_FLTP) {
                options.onAudio(start, reinterpret_cast<const float*>(frame->data[0]),
                                frame->nb_samples);
            }
            r.audioSamples += frame->nb_samples;
        }
    };
    DecodeEveryFrame(d, onPacket, onFrame);
    // The step comes from the first two pictures, so two are needed. With 400,000 units (40 ms)
    // between them, 125 packets span 5 s.
    if (vi >= 0 && r.videoPts100ns.size() >= 2) {
        const int64_t step = r.videoPts100ns[1] - r.videoPts100ns[0];
        r.videoSpanSec = double(r.videoKeyFrames.size()) * step / 1e7;
    }

    // Seek to the middle and read a packet.
    int64_t middle = fc->duration > 0 ? fc->duration / 2 : 0;
    // Stream -1 makes the target count in AV_TIME_BASE units, the same as the container's
    // duration. The backward flag lets the seek land on a key frame before the middle.
    AVPacket* pkt = av_packet_alloc();
    if (pkt && av_seek_frame(fc, -1, middle, AVSEEK_FLAG_BACKWARD) >= 0 &&
        av_read_frame(fc, pkt) >= 0) {
        r.seekable = true;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return r;
}

std::vector<std::string> wmvFilesIn(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty range instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".wmv")
            out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

int64_t gstreamerAudioSamples(const std::string& path, bool placed) {
    if (std::system("gst-inspect-1.0 asfdemux >/dev/null 2>&1") != 0 ||
        std::system("gst-inspect-1.0 avdec_wmav2 >/dev/null 2>&1") != 0)
        return -1;
    const std::string raw = path + ".gst.raw";
    const std::string cmd = "gst-launch-1.0 -q filesrc location='" + path +
                            "' ! asfdemux ! avdec_wmav2 ! " + (placed ? "audiorate ! " : "") +
                            "audioconvert ! audio/x-raw,format=S16LE,channels=1 ! filesink "
                            "location='" +
                            raw + "' >/dev/null 2>&1";
    // A pipeline that fails gives -1 too, just as missing tools do.
    if (std::system(cmd.c_str()) != 0)
        return -1;
    struct stat info {};
    // The pipeline writes one channel of 16-bit samples without a header, so 88,200 bytes are
    // 44,100 samples.
    int64_t samples = stat(raw.c_str(), &info) == 0 ? int64_t(info.st_size) / 2 : -1;
    std::remove(raw.c_str());
    return samples;
}

}  // namespace lx::test
