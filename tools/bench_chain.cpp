// bench_chain: reads a chain of recorded files of the test signal back with libavformat /
// libavcodec and tells what the chain lost or repeated: every decoded frame's frame code, the
// decoded sound's sample count, and each beep against its flash.
//
//   bench_chain FILE...        (in recording order)
//
// Per file it prints one "file" line; then "key value" lines for the whole chain:
//   frames                 decoded frames over all files
//   unreadable             frames whose frame code could not be read
//   first_code, last_code  frame codes of the chain's first and last frame
//   lost_boundary, dup_boundary   frames missing / repeated between one file and the next
//   lost_inside, dup_inside       the same within a file
//   audio_samples          decoded samples per channel over all files
//   audio_start_vs_video_max   where a file's sound starts against where its picture starts,
//                          on the input's time line (samples; the beeps place the sound), the
//                          largest in size; about -4 is the onset finder's own bias
//   audio_gap_max          at each boundary, the input sample the next file's sound starts at
//                          minus the one just past the previous file's decoded sound, the
//                          largest in size: > 0 sound that no file holds, < 0 sound added (an
//                          encoder's padding or repeated samples)
//   audio_jump_inside_max  the largest shift of the sound within one file from beep to beep
//   pts_start_gap_max_ms   largest distance between a file's first video and first audio time
//                          stamps
//   av_offset_max_ms       largest |beep onset - flash frame time| in any file, on the time
//                          stamps a player goes by; "over-500" when a file has beeps but none
//                          within half a second of a flash
//   beeps, flashes         markers found (flashes: flash frames decoded, by frame code)
//   beeps_unmatched        beeps with no flash of their file within half a second: the sound
//                          runs on past the picture (or starts before it) at a boundary
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/testsignal/testsignal.h"
#include "wmoutput/media_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

constexpr uint32_t kUsPerFrame = 40000;
constexpr uint32_t kSamplesPerSec = 44100;
constexpr int64_t kSamplesPerFrame = 1764;  // 44 100 / 25
constexpr int kBeepWindow = 64;             // samples

struct Frame {
    bool readable = false;
    uint32_t code = 0;
    double ptsSec = 0;
};

struct FileScan {
    std::string path;
    bool opened = false;
    std::vector<Frame> frames;
    std::vector<float> mono;  // first channel of the decoded sound
    double firstAudioPtsSec = 0;
    double firstVideoPtsSec = 0;
    int audioRate = 0;
};

// Sample i of the first channel, as a fraction of full scale.
float sampleAt(const AVFrame* f, int i) {
    const auto fmt = AVSampleFormat(f->format);
    const int stride = av_sample_fmt_is_planar(fmt) ? 1 : f->ch_layout.nb_channels;
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_FLT:
            return reinterpret_cast<const float*>(f->data[0])[i * stride];
        case AV_SAMPLE_FMT_S16:
            return reinterpret_cast<const int16_t*>(f->data[0])[i * stride] / 32768.0f;
        default:
            return 0.0f;
    }
}

FileScan scan(const std::string& path) {
    FileScan s;
    s.path = path;
    lx::MediaDecoder d;
    if (!lx::OpenMedia(path, &d))
        return s;
    s.opened = true;
    if (d.audioIndex >= 0)
        s.audioRate = d.fmt->streams[d.audioIndex]->codecpar->sample_rate;
    bool firstAudio = true;
    lx::DecodeEveryFrame(d, nullptr, [&](bool video, const AVFrame& f) {
        const AVFrame* frame = &f;
        const AVStream* st = d.fmt->streams[video ? d.videoIndex : d.audioIndex];
        const int64_t pts = frame->best_effort_timestamp;
        const double ptsSec = pts == AV_NOPTS_VALUE ? 0 : pts * av_q2d(st->time_base);
        if (video) {
            Frame fr;
            fr.ptsSec = ptsSec;
            if (s.frames.empty())
                s.firstVideoPtsSec = ptsSec;
            fr.readable = lx::readFrameCode(frame->data[0], 1, frame->linesize[0], frame->width,
                                            frame->height, &fr.code);
            s.frames.push_back(fr);
        } else {
            if (firstAudio)
                s.firstAudioPtsSec = ptsSec;
            firstAudio = false;
            for (int i = 0; i < frame->nb_samples; ++i)
                s.mono.push_back(sampleAt(frame, i));
        }
    });
    return s;
}

// Beep onsets, in samples from the start of the decoded sound: the centre of the first 64-sample
// window whose 3 kHz amplitude reaches half the beep's, so the onset falls where half the window
// holds beep. Onsets closer than half a second to the previous one belong to the same beep.
std::vector<int64_t> beepOnsets(const std::vector<float>& x, int rate) {
    std::vector<int64_t> out;
    if (rate <= 0)
        return out;
    constexpr int kWindow = kBeepWindow, kStep = 4;
    const double threshold = 0.5 * lx::kBeepAmplitude / 32768.0;
    const double w = 2 * M_PI * lx::kBeepHz / rate, c = 2 * std::cos(w);
    int64_t last = -rate;
    for (size_t start = 0; start + kWindow <= x.size(); start += kStep) {
        double s1 = 0, s2 = 0;
        for (int i = 0; i < kWindow; ++i) {
            const double v = x[start + size_t(i)] + c * s1 - s2;
            s2 = s1;
            s1 = v;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        const double amplitude = 2 * std::sqrt(std::max(0.0, power)) / kWindow;
        const int64_t centre = int64_t(start) + kWindow / 2;
        if (amplitude >= threshold && centre - last > rate / 2) {
            out.push_back(centre);
            last = centre;
        } else if (amplitude >= threshold) {
            last = centre;
        }
    }
    return out;
}

struct SoundScan {
    bool placed = false;       // a beep told where the sound sits on the input's sample line
    int64_t contentStart = 0;  // input sample number of the first decoded sample
    int64_t jumpInside = 0;    // largest shift of that placement from one beep to another
    int64_t beeps = 0;
    int64_t unmatched = 0;     // beeps without a flash frame of this file near them
    double worstOffsetMs = 0;  // beep onset - flash frame time, largest in size
};

// Keeps in *worst the value of larger size.
void worstAbs(int64_t* worst, int64_t value) {
    if (std::llabs(value) > std::llabs(*worst))
        *worst = value;
}

// The flash frame of the file nearest to t seconds, by time stamp (byPts) or by its place in the
// file at 25 frames a second; null when none is within half a second. A beep further than that
// from every flash has its flash in another file: the sound runs on past the picture there.
const Frame* nearestFlash(const FileScan& s, double t, bool byPts) {
    const Frame* best = nullptr;
    double bestDistance = 0.5;
    for (size_t i = 0; i < s.frames.size(); ++i) {
        const Frame& f = s.frames[i];
        if (!f.readable || !lx::isFlashFrame(f.code, kUsPerFrame))
            continue;
        const double at = byPts ? f.ptsSec : double(i) * kUsPerFrame / 1e6;
        if (std::fabs(at - t) < bestDistance)
            best = &f, bestDistance = std::fabs(at - t);
    }
    return best;
}

SoundScan scanSound(const FileScan& s) {
    SoundScan r;
    const std::vector<int64_t> onsets = beepOnsets(s.mono, s.audioRate);
    r.beeps = int64_t(onsets.size());
    int64_t base = 0;  // input sample number of decoded sample 0
    for (int64_t onset : onsets) {
        // Sync as a player sees it: the beep's time stamp against its flash's.
        const double beepSec = s.firstAudioPtsSec + double(onset) / s.audioRate;
        if (const Frame* flash = nearestFlash(s, beepSec, true)) {
            const double offsetMs = (beepSec - flash->ptsSec) * 1000;
            if (std::fabs(offsetMs) > std::fabs(r.worstOffsetMs))
                r.worstOffsetMs = offsetMs;
        } else {
            ++r.unmatched;
        }
        // Where the sound sits on the input's sample line, from the content alone (both
        // streams counted from the file's start), so that time stamps that are off do not hide
        // it. A beep that starts the sound cannot be placed to the sample: its onset may be cut.
        const Frame* flash = nearestFlash(s, double(onset) / s.audioRate, false);
        if (!flash || onset < kBeepWindow)
            continue;
        const int64_t at =
            int64_t(lx::beepStartSample(flash->code, kUsPerFrame, kSamplesPerSec)) - onset;
        if (!r.placed)
            base = at;
        worstAbs(&r.jumpInside, at - base);
        r.placed = true;
    }
    r.contentStart = base;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_chain FILE...\n");
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    int64_t frames = 0, unreadable = 0, lostBoundary = 0, dupBoundary = 0, lostInside = 0,
            dupInside = 0, audioSamples = 0, beeps = 0, unmatchedBeeps = 0, flashes = 0;
    int64_t startVsVideo = 0, gapWorst = 0, jumpInside = 0;
    double avOffsetMaxMs = 0, ptsStartGapMaxMs = 0;
    bool syncLost = false;  // a file none of whose beeps has a flash within half a second
    bool havePrev = false, havePrevSound = false;
    uint32_t prevCode = 0, firstCode = 0;
    int64_t prevSoundEnd = 0;  // input sample number just past the previous file's sound
    for (int a = 1; a < argc; ++a) {
        FileScan s = scan(argv[a]);
        if (!s.opened) {
            std::printf("file %s unreadable\n", argv[a]);
            return 1;
        }
        int64_t fileLost = 0, fileDup = 0, fileUnreadable = 0;
        bool firstOfFile = true;
        for (const Frame& f : s.frames) {
            ++frames;
            if (!f.readable) {
                ++fileUnreadable;
                continue;
            }
            if (!havePrev) {
                firstCode = f.code;
            } else {
                const int64_t step = int64_t(f.code) - int64_t(prevCode);
                int64_t& lost = firstOfFile ? lostBoundary : lostInside;
                int64_t& dup = firstOfFile ? dupBoundary : dupInside;
                if (step > 1)
                    lost += step - 1, fileLost += step - 1;
                else if (step < 1)
                    dup += 1 - step, fileDup += 1 - step;
            }
            havePrev = true;
            firstOfFile = false;
            prevCode = f.code;
            if (lx::isFlashFrame(f.code, kUsPerFrame))
                ++flashes;
        }
        unreadable += fileUnreadable;

        // Sound against the picture: where the file's sound sits on the input's sample line
        // (from its beeps), how much of it is silence the encoder added, and each beep against
        // its flash frame.
        const SoundScan snd = scanSound(s);
        const int64_t samples = int64_t(s.mono.size());
        audioSamples += samples;
        beeps += snd.beeps;
        unmatchedBeeps += snd.unmatched;
        worstAbs(&jumpInside, snd.jumpInside);
        avOffsetMaxMs = std::max(avOffsetMaxMs, std::fabs(snd.worstOffsetMs));
        syncLost = syncLost || (snd.beeps > 0 && snd.unmatched == snd.beeps);
        if (!s.frames.empty() && !s.mono.empty())
            ptsStartGapMaxMs = std::max(ptsStartGapMaxMs,
                                        1000 * std::fabs(s.firstVideoPtsSec - s.firstAudioPtsSec));
        std::string startText = "n/a", gapText = "n/a";
        if (snd.placed && !s.frames.empty() && s.frames.front().readable) {
            // Where the sound starts against where the picture starts, on the input's lines.
            const int64_t start =
                snd.contentStart - int64_t(s.frames.front().code) * kSamplesPerFrame;
            worstAbs(&startVsVideo, start);
            startText = std::to_string(start);
        }
        if (snd.placed && havePrevSound) {
            // > 0: input sound between the two files is in neither; < 0: the previous file's
            // sound runs on past where this one's starts (added or repeated samples).
            const int64_t gap = snd.contentStart - prevSoundEnd;
            worstAbs(&gapWorst, gap);
            gapText = std::to_string(gap);
        }
        havePrevSound = snd.placed;
        prevSoundEnd = snd.contentStart + samples;
        std::printf(
            "file %s  frames %zu  codes %s  lost %lld  dup %lld  unreadable %lld  samples %lld "
            "(%+lld vs frames)  sound starts %s samples after the picture  boundary gap %s  "
            "beeps %lld (%lld away from any flash)  av offset %+.1f ms\n",
            s.path.c_str(), s.frames.size(),
            s.frames.empty() ? "-"
                             : (std::to_string(s.frames.front().code) + ".." +
                                std::to_string(s.frames.back().code))
                                   .c_str(),
            (long long)fileLost, (long long)fileDup, (long long)fileUnreadable, (long long)samples,
            (long long)(samples - int64_t(s.frames.size()) * kSamplesPerFrame), startText.c_str(),
            gapText.c_str(), (long long)snd.beeps, (long long)snd.unmatched, snd.worstOffsetMs);
    }
    std::printf("frames %lld\nunreadable %lld\nfirst_code %u\nlast_code %u\n", (long long)frames,
                (long long)unreadable, firstCode, prevCode);
    std::printf("lost_boundary %lld\ndup_boundary %lld\nlost_inside %lld\ndup_inside %lld\n",
                (long long)lostBoundary, (long long)dupBoundary, (long long)lostInside,
                (long long)dupInside);
    std::printf("audio_samples %lld\naudio_start_vs_video_max %lld\n", (long long)audioSamples,
                (long long)startVsVideo);
    std::printf("audio_gap_max %lld\naudio_jump_inside_max %lld\n", (long long)gapWorst,
                (long long)jumpInside);
    std::printf("pts_start_gap_max_ms %.1f\n", ptsStartGapMaxMs);
    if (syncLost)
        std::printf("av_offset_max_ms over-500\n");
    else
        std::printf("av_offset_max_ms %.1f\n", avOffsetMaxMs);
    std::printf("beeps %lld\nbeeps_unmatched %lld\nflashes %lld\n", (long long)beeps,
                (long long)unmatchedBeeps, (long long)flashes);
    return 0;
}
