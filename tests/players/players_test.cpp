// Recorded files played by the players people open them with, headless: VLC, GStreamer
// (uridecodebin into appsinks), mpv and FFmpeg, on the first, a middle and the last file of a
// chain and on a file repaired after the recorder was killed (the default codec, Windows Media
// Video 9), and on one of Windows Media Video 8. Each player that is not installed
// makes its tests skip with the reason.
//
// Longer than the usual 600 lines on purpose: the recordings every test plays are made once per
// run of this program (recordings() below: 21 s of recording at real time); tests split into
// another program would record them all again.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/testsignal/testsignal.h"
#include "tests/players/asf_reader.h"
#include "tests/players/gst_probe.h"
#include "tests/recorder/sound_check.h"
#include "tests/wmoutput/media_readback.h"
#include "wmoutput/repair.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace lx::test {
namespace {

namespace fs = std::filesystem;

constexpr double kSyncSec = 0.005;  // a beep this close to its flash is in step

bool have(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string output(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

// One recorded file and what FFmpeg's libraries read in it.
struct Recording {
    std::string name, path;
    std::string codec;  // what FFmpeg names the video codec: the default's wmv3, or wmv2
    FileReport ffmpeg;
    int64_t firstCode = -1;  // the test signal's frame code of the first picture
    double pictureStartSec() const { return ffmpeg.pictureStart100ns / 1e7; }
    double frameSec() const {
        return ffmpeg.videoPts100ns.size() > 1
                   ? (ffmpeg.videoPts100ns[1] - ffmpeg.videoPts100ns[0]) / 1e7
                   : 0.04;
    }
};

struct Recordings {
    std::string folder, error;
    double startedUnix = 0;
    std::vector<Recording> files;  // first, middle, last, repaired, old-style, NTSC, WMV 8, joined
    std::string joinLog;
};

// Runs the recorder until it reports `seconds` of recording, then kills it.
bool recordAndKill(const std::string& folder, int seconds, std::string* error) {
    int out[2];
    if (::pipe(out) != 0)
        return false;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(LX_RECORD, LX_RECORD, "--driver", "Test Signal", "--folder", folder.c_str(),
                "--file-length", "60s", "--for", "60s",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    char want[32];
    std::snprintf(want, sizeof want, "REC 00:00:%02d", seconds);
    std::string seen;
    char buf[512];
    ssize_t n;
    while (seen.find(want) == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0)
        seen.append(buf, size_t(n));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    if (seen.find(want) == std::string::npos) {
        *error = "the recorder did not record: " + seen;
        return false;
    }
    return true;
}

const Recordings& recordings() {
    static Recordings r = [] {
        Recordings r;
        char tmpl[] = "/tmp/lx-players-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            r.error = "no temporary folder";
            return r;
        }
        r.folder = tmpl;
        static std::string tempFolder;
        tempFolder = r.folder;
        std::atexit([] { fs::remove_all(tempFolder); });
        ::chmod(tmpl, 0755);  // VLC runs as another user and must read the files
        r.startedUnix = double(std::time(nullptr));
        const std::string crash = r.folder + "/crash/", chain = r.folder + "/chain/";
        fs::create_directories(crash);
        fs::create_directories(chain);
        ::chmod(crash.c_str(), 0755);
        ::chmod(chain.c_str(), 0755);
        if (!recordAndKill(crash, 3, &r.error))
            return r;
        // An NTSC file (29.97 frames a second) alongside the PAL chain.
        const std::string ntsc = r.folder + "/ntsc/";
        fs::create_directories(ntsc);
        ::chmod(ntsc.c_str(), 0755);
        // The default codec is our own Windows Media Video 9; and a file of the other one a
        // recording may carry, FFmpeg's Windows Media Video 8.
        const std::string wmv8 = r.folder + "/wmv8/";
        fs::create_directories(wmv8);
        ::chmod(wmv8.c_str(), 0755);
        std::thread ntscRecording([&] {
            output(std::string(LX_RECORD) + " --driver 'Test Signal' --folder " + quoted(ntsc) +
                   " --signal std=1 --file-length 4s --for 4s 2>&1");
        });
        std::thread wmv8Recording([&] {
            output(std::string(LX_RECORD) + " --driver 'Test Signal' --folder " + quoted(wmv8) +
                   " --video-codec 'Windows Media Video 8' --file-length 4s --for 4s 2>&1");
        });
        const std::string log =
            output(std::string(LX_RECORD) + " --driver 'Test Signal' --folder " + quoted(chain) +
                   " --file-length 4s --for 10s 2>&1");
        ntscRecording.join();
        wmv8Recording.join();
        const auto ntscMade = wmvFilesIn(ntsc);
        const auto wmv8Made = wmvFilesIn(wmv8);
        if (ntscMade.empty() || wmv8Made.empty()) {
            r.error = "no NTSC or no Windows Media Video 8 recording";
            return r;
        }
        const auto made = wmvFilesIn(chain);
        const auto killed = wmvFilesIn(crash);
        if (made.size() != 3 || killed.size() != 1) {
            r.error = "expected 3 chained files and 1 killed one: " + log;
            return r;
        }
        if (!NeedsRepair(killed[0]) || !RepairRecording(killed[0]).repaired) {
            r.error = "the killed recording was not repaired";
            return r;
        }
        // A file as the recorder wrote them before their time line began at 0: the sound's
        // priming 93 ms before 0, no identity, dated 1970. Repairing it brings it up to date.
        const std::string old = r.folder + "/old/00000-20240101120000.wmv";
        fs::create_directories(r.folder + "/old");
        ::chmod((r.folder + "/old").c_str(), 0755);
        output("ffmpeg -v error -i " + quoted(made[0]) +
               " -map 0:a -map 0:v -c copy -output_ts_offset -0.093 -avoid_negative_ts disabled " +
               quoted(old) + " 2>&1");
        const AsfFileInfo before = ReadAsf(old);
        if (!before.ok || before.packets.empty() || int32_t(before.packets[0].sendMs) >= 0) {
            r.error = "could not make a file with negative time stamps";
            return r;
        }
        if (!RepairRecording(old).repaired) {
            r.error = "the old-style recording was not repaired";
            return r;
        }
        // The chain joined into one file with lumarectix-join.
        const std::string joined = r.folder + "/joined.wmv";
        r.joinLog = output(std::string(LX_JOIN) + " " + quoted(joined) + " " + quoted(made[0]) +
                           " " + quoted(made[1]) + " " + quoted(made[2]) + " 2>&1");
        if (!fs::exists(joined)) {
            r.error = "the chain was not joined: " + r.joinLog;
            return r;
        }
        const char* names[] = {"first", "middle", "last", "repaired", "repaired_old",
                               "ntsc",  "wmv8",   "joined"};
        std::vector<std::string> paths = made;
        paths.push_back(killed[0]);
        paths.push_back(old);
        paths.push_back(ntscMade[0]);
        paths.push_back(wmv8Made[0]);
        paths.push_back(joined);
        for (size_t i = 0; i < paths.size(); ++i) {
            Recording f;
            f.name = names[i];
            f.path = paths[i];
            f.codec = f.name == "wmv8" ? "wmv2" : "wmv3";
            ReadBackOptions o;
            o.beepFrequencyHz = 3000;
            o.onVideoFrame = [&](int index, const uint8_t* luma, int stride, int w, int h) {
                uint32_t code = 0;
                if (index == 0 && readFrameCode(luma, 1, stride, w, h, &code))
                    f.firstCode = code;
            };
            f.ffmpeg = readBack(f.path, o);
            r.files.push_back(std::move(f));
        }
        return r;
    }();
    return r;
}

class Players : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        const Recordings& r = recordings();
        ASSERT_TRUE(r.error.empty()) << r.error;
        file = &r.files[size_t(GetParam())];
        ASSERT_TRUE(file->ffmpeg.opened);
        EXPECT_EQ(file->ffmpeg.videoCodec, file->codec);
        ASSERT_GT(file->ffmpeg.videoFrames, 25);
        ASSERT_GE(file->firstCode, 0);
    }
    const Recording* file = nullptr;
};

// The largest number of bytes a set of (time, bytes) events carries in any one second.
int64_t peakBytesPerSecond(const std::vector<std::pair<uint32_t, uint32_t>>& events) {
    std::deque<std::pair<uint32_t, uint32_t>> window;
    int64_t in = 0, most = 0;
    for (const auto& e : events) {
        while (!window.empty() && e.first - window.front().first >= 1000) {
            in -= window.front().second;
            window.pop_front();
        }
        window.push_back(e);
        in += e.second;
        most = std::max(most, in);
    }
    return most;
}

// How far the furthest beep a player plays lies from its flash. Every beep FFmpeg's libraries
// find must be there (a recording that stops on a flash frame has no sound for its beep).
// The sound is held within a few ms of the pictures, not to the sample, so the beep of a flash
// on a file's last picture may end a few samples into the next file: such a tail, a first beep
// before the file's first flash and with no flash near it, is not a beep of that file.
std::vector<double> ownBeeps(const std::vector<double>& beeps, const std::vector<double>& flashes) {
    std::vector<double> out = beeps;
    if (!out.empty()) {
        double nearest = 1e9;
        for (double flash : flashes)
            nearest = std::min(nearest, std::fabs(out[0] - flash));
        if (nearest > kSyncSec && (flashes.empty() || out[0] < flashes[0]))
            out.erase(out.begin());
    }
    return out;
}

double worstBeepFromItsFlash(const std::vector<double>& allBeeps,
                             const std::vector<double>& flashes, const FileReport& reference) {
    const std::vector<double> beeps = ownBeeps(allBeeps, flashes);
    EXPECT_EQ(beeps.size(), ownBeeps(reference.beepTimesSec, reference.flashTimesSec).size());
    EXPECT_FALSE(beeps.empty());
    double worst = 0;
    for (double beep : beeps) {
        double nearest = 1e9;
        for (double flash : flashes)
            nearest = std::min(nearest, std::fabs(beep - flash));
        worst = std::max(worst, nearest);
    }
    return worst;
}

TEST_P(Players, NoTimeStampBelowZeroAndAHeaderThatTellsTheTruth) {
    const AsfFileInfo a = ReadAsf(file->path);
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_FALSE(a.packets.empty());
    std::vector<std::pair<uint32_t, uint32_t>> sent;
    std::vector<std::pair<uint32_t, uint32_t>> videoPayload;
    int64_t lastEnd100ns = 0, lastVideo100ns = 0;
    for (const AsfPacket& p : a.packets) {
        ASSERT_GE(int32_t(p.sendMs), 0) << "send time stored as " << p.sendMs;
        sent.emplace_back(p.sendMs, a.packetBytes);
        for (const AsfPayload& pl : p.payloads) {
            const int64_t ms = int64_t(pl.presentationMs) - int64_t(a.prerollMs);
            ASSERT_GE(ms, 0) << "stream " << pl.stream << " presented at " << ms << " ms";
            lastEnd100ns = std::max(lastEnd100ns, ms * 10'000);
            if (pl.stream == file->ffmpeg.videoStreamNumber) {
                videoPayload.emplace_back(pl.presentationMs, pl.bytes);
                lastVideo100ns = std::max(lastVideo100ns, ms * 10'000);
            }
        }
    }
    // A random identity, the same in the header and the data object; the real date.
    EXPECT_NE(a.fileId, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(a.fileId, a.dataFileId);
    EXPECT_GE(AsfUnixSeconds(a.creationFileTime), recordings().startedUnix - 2);
    EXPECT_LE(AsfUnixSeconds(a.creationFileTime), double(std::time(nullptr)) + 2);
    // The maximum bit rate covers every second of the file, and of its video.
    const int64_t peak = peakBytesPerSecond(sent) * 8;
    EXPECT_GE(int64_t(a.maxBitrate), peak) << "the packets carry " << peak << " bits in a second";
    std::sort(videoPayload.begin(), videoPayload.end());
    EXPECT_GE(int64_t(a.maxBitrate), peakBytesPerSecond(videoPayload) * 8);
    const int64_t duration100ns = int64_t(a.playDuration100ns) - int64_t(a.prerollMs) * 10'000;
    // Each stream's bit rate is declared as what it carries on average.
    std::map<int, uint64_t> streamBytes;
    for (const AsfPacket& p : a.packets)
        for (const AsfPayload& pl : p.payloads)
            streamBytes[pl.stream] += pl.bytes;
    ASSERT_EQ(a.streamBitrates.size(), 2u);
    for (const auto& [stream, declared] : a.streamBitrates) {
        const double carried = streamBytes[stream] * 8.0 / (duration100ns / 1e7);
        EXPECT_NEAR(declared / carried, 1.0, 0.1) << "stream " << stream;
    }
    RecordProperty(file->name + "_max_bitrate", std::to_string(a.maxBitrate));
    RecordProperty(file->name + "_peak_carried", std::to_string(peak));
    // The duration: to the end of the last picture at least, and no further than the sound's
    // padding beyond it.
    const int64_t frame100ns = int64_t(std::llround(file->frameSec() * 1e7));
    EXPECT_GE(duration100ns, lastVideo100ns + frame100ns - 10'000);
    EXPECT_LE(duration100ns, lastEnd100ns + 2 * frame100ns);
}

TEST_P(Players, VlcPlaysEveryPictureToTheEnd) {
    if (!have("cvlc"))
        GTEST_SKIP() << "VLC (vlc-bin, vlc-plugin-base) is not installed";
    std::string as;
    if (::geteuid() == 0) {  // VLC refuses to run as root
        if (!have("setpriv"))
            GTEST_SKIP() << "running as root without setpriv to run VLC as nobody";
        as = "setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/tmp ";
    }
    // A picture skipped as early is the file's fault; one too late to show is the machine's
    // (VLC plays on the real clock): that run is tried again, up to three in all.
    std::string log;
    double playedSec = 0;
    bool late = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        log = output(as +
                     "cvlc -I dummy --vout=dummy --aout=dummy --play-and-exit "
                     "--no-video-title-show -vv " +
                     quoted(file->path) + " 2>&1");
        playedSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        late = log.find("picture is too late") != std::string::npos ||
               log.find("dropping") != std::string::npos;
        if (!late)
            break;
    }
    ASSERT_NE(log.find("Received first picture"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find("early picture skipped"), std::string::npos) << "VLC skipped pictures";
    EXPECT_FALSE(late) << "VLC showed pictures too late in three runs";
    const double videoSec = file->ffmpeg.videoFrames * file->frameSec();
    EXPECT_GE(playedSec, videoSec) << "VLC stopped before the end";
    RecordProperty(file->name + "_vlc_played_sec", std::to_string(playedSec));
}

TEST_P(Players, GstreamerPlaysEveryPictureWithItsBeep) {
    std::string why;
    if (!gstAvailable(&why))
        GTEST_SKIP() << why;
    const GstPlayReport g = gstPlay(file->path);
    ASSERT_TRUE(g.ok) << g.error;
    EXPECT_EQ(g.videoFrames, file->ffmpeg.videoFrames);
    // Shown at the card's 4:3.
    EXPECT_EQ(int64_t(g.pixelAspectX) * file->ffmpeg.width * 3,
              int64_t(g.pixelAspectY) * file->ffmpeg.height * 4)
        << "pixel-aspect-ratio " << g.pixelAspectX << "/" << g.pixelAspectY;
    EXPECT_EQ(g.flashSec.size(), file->ffmpeg.flashTimesSec.size());
    const double worst = worstBeepFromItsFlash(g.beepSec, g.flashSec, file->ffmpeg);
    EXPECT_LE(worst, kSyncSec);
    RecordProperty(file->name + "_gst_worst_ms", std::to_string(worst * 1000));
}

// The picture is 4:3 as the players show it (FFmpeg's display aspect, mpv's, mediainfo's
// pixel and display aspects; GStreamer's is checked where it plays), the steady tone runs on without a break
// (its phase, as the drift tests check it), and GStreamer has nothing to warn about (its file
// source's own start-up note aside, which it gives for every file).
TEST_P(Players, ShownAt4By3WithAnUnbrokenToneAndNoGstreamerWarning) {
    const double pixelAspect = file->ffmpeg.height * 4.0 / (file->ffmpeg.width * 3.0);
    if (have("ffprobe")) {
        const std::string dar = output(
            "ffprobe -v error -select_streams v -show_entries stream=display_aspect_ratio "
            "-of csv=p=0 " + quoted(file->path));
        EXPECT_EQ(dar.substr(0, dar.find_first_of("\r\n")), "4:3");
    }
    if (have("mpv")) {
        const std::string m = output(
            "mpv --no-config --vo=null --ao=null --frames=1 "
            "--term-playing-msg='ASPECT ${video-params/aspect}' " + quoted(file->path) + " 2>&1");
        const size_t at = m.find("ASPECT ");
        ASSERT_NE(at, std::string::npos) << m.substr(0, 1000);
        EXPECT_NEAR(std::atof(m.c_str() + at + 7), 4.0 / 3.0, 0.002);
    }
    if (have("mediainfo")) {
        // Its display aspect too: for WMV 9 it takes the sequence header's square pixels over
        // the stream's own pixel aspect, and keeps the shape only from the file-wide copy.
        const std::string shape = output("mediainfo --Inform='Video;%PixelAspectRatio% "
                                         "%DisplayAspectRatio/String%' " + quoted(file->path));
        EXPECT_NEAR(std::atof(shape.c_str()), pixelAspect, 0.001) << shape;
        EXPECT_NE(shape.find(" 4:3"), std::string::npos) << shape;
    }
    const SoundCheck sound = checkSound(file->path, true, 0.05);
    ASSERT_TRUE(sound.opened);
    EXPECT_LE(sound.worstPhaseStepMs, 0.5) << "at " << sound.worstPhaseStepAtSec << " s";
    EXPECT_EQ(sound.longestQuietMs, 0);
    RecordProperty(file->name + "_phase_step_ms", std::to_string(sound.worstPhaseStepMs));
    if (have("gst-launch-1.0")) {
        const std::string log = output("GST_DEBUG=2 GST_DEBUG_NO_COLOR=1 gst-launch-1.0 -q playbin "
                                       "uri=file://" + file->path +
                                       " video-sink=fakesink audio-sink=fakesink 2>&1");
        std::string warned;
        size_t from = 0;
        for (size_t end; (end = log.find('\n', from)) != std::string::npos; from = end + 1) {
            const std::string line = log.substr(from, end - from);
            if ((line.find(" WARN ") != std::string::npos ||
                 line.find(" ERROR ") != std::string::npos) &&
                line.find("pad not activated yet") == std::string::npos)
                warned += line + "\n";
        }
        EXPECT_TRUE(warned.empty()) << warned;
    }
}

// mpv's own report while it plays, and what it plays: its encoding mode writes the pictures
// and the sound as it would present them, which FFmpeg reads back.
TEST_P(Players, MpvPlaysEveryBeepWithItsFlash) {
    if (!have("mpv"))
        GTEST_SKIP() << "mpv is not installed";
    // Its report follows the real clock: a run the machine held up is tried again (three in
    // all), the best one counts.
    std::string report;
    double worstAv = 1e9;
    int reports = 0;
    for (int attempt = 0; attempt < 3 && worstAv > kSyncSec; ++attempt) {
        report = output("mpv --no-config --vo=null --ao=null --term-status-msg='A-V: ${avsync}' " +
                        quoted(file->path) + " 2>&1");
        double worst = 0;
        reports = 0;
        for (size_t at = report.find("A-V:"); at != std::string::npos;
             at = report.find("A-V:", at + 4)) {
            worst = std::max(worst, std::fabs(std::atof(report.c_str() + at + 4)));
            ++reports;
        }
        if (reports > 0)
            worstAv = std::min(worstAv, worst);
    }
    ASSERT_GT(reports, 0) << report.substr(0, 1000);
    EXPECT_LE(worstAv, kSyncSec);
    RecordProperty(file->name + "_mpv_av_ms", std::to_string(worstAv * 1000));

    const std::string nut = file->path + ".mpv.nut";
    output("mpv --no-config --really-quiet --o=" + quoted(nut) +
           " --of=nut --ovc=rawvideo --ovcopts=pixel_format=gray --oac=pcm_s16le "
           "--audio-channels=mono " +
           quoted(file->path) + " 2>&1");
    AVFormatContext* fc = nullptr;
    ASSERT_GE(avformat_open_input(&fc, nut.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fc, nullptr), 0);
    std::vector<double> flashes, beeps;
    bool lastFlash = false;
    double audioStart = -1, lastLoud = -10;
    int64_t samples = 0;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fc, pkt) >= 0) {
        const AVStream* st = fc->streams[pkt->stream_index];
        const double t = pkt->pts * av_q2d(st->time_base);
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            double sum = 0;
            for (int i = 0; i < pkt->size; ++i)
                sum += pkt->data[i];
            const bool flash = sum / std::max(1, pkt->size) > 180;
            if (flash && !lastFlash)
                flashes.push_back(t);
            lastFlash = flash;
        } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            if (audioStart < 0)
                audioStart = t;
            const int rate = st->codecpar->sample_rate;
            const auto* v = reinterpret_cast<const int16_t*>(pkt->data);
            for (int i = 0; i < pkt->size / 2; ++i, ++samples) {
                if (std::abs(int(v[i])) < 0.3 * 32768)
                    continue;
                const double at = audioStart + double(samples) / rate;
                if (at - lastLoud > 0.5)
                    beeps.push_back(at);
                lastLoud = at;
            }
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fc);
    fs::remove(nut);
    EXPECT_EQ(flashes.size(), file->ffmpeg.flashTimesSec.size());
    const double worst = worstBeepFromItsFlash(beeps, flashes, file->ffmpeg);
    EXPECT_LE(worst, kSyncSec);
    RecordProperty(file->name + "_mpv_worst_ms", std::to_string(worst * 1000));
}

// `ffmpeg -ss T` and a GStreamer accurate seek land on the frame at T of the file's time line
// (the first picture at 93 ms, after the sound's priming), each by its own rule.
TEST_P(Players, SeeksLandOnTheFrameAtT) {
    const double lastSec =
        file->pictureStartSec() + (file->ffmpeg.videoFrames - 1) * file->frameSec();
    std::vector<double> times;
    for (double t : {0.5, 1.3, 2.0, 2.96, 3.5})
        if (t < lastSec)
            times.push_back(t);
    // FFmpeg gives the first picture at or after T, GStreamer the one shown at T.
    auto expected = [&](double t, bool atOrAfter) {
        const std::vector<int64_t>& pts = file->ffmpeg.videoPts100ns;
        const int64_t at = int64_t(std::llround(t * 1e7)) - file->ffmpeg.pictureStart100ns;
        size_t index = 0;
        if (atOrAfter) {
            while (index + 1 < pts.size() && pts[index] < at - 5000)
                ++index;
        } else {
            while (index + 1 < pts.size() && pts[index + 1] <= at + 5000)
                ++index;
        }
        return file->firstCode + int64_t(index);
    };
    const int w = file->ffmpeg.width, h = file->ffmpeg.height;
    if (have("ffmpeg")) {
        for (double t : times) {
            char cmd[64];
            std::snprintf(cmd, sizeof cmd, "ffmpeg -v error -ss %.3f -i ", t);
            const std::string raw =
                output(cmd + quoted(file->path) + " -frames:v 1 -f rawvideo -pix_fmt gray -");
            ASSERT_EQ(raw.size(), size_t(w) * h) << "ffmpeg -ss " << t;
            uint32_t code = 0;
            ASSERT_TRUE(
                readFrameCode(reinterpret_cast<const uint8_t*>(raw.data()), 1, w, w, h, &code));
            EXPECT_EQ(int64_t(code), expected(t, true)) << "ffmpeg -ss " << t;
        }
    }
    std::string why;
    if (!gstAvailable(&why))
        GTEST_SKIP() << why;
    const auto seeks = gstSeek(file->path, times);
    ASSERT_EQ(seeks.size(), times.size());
    for (const GstSeekResult& s : seeks) {
        ASSERT_TRUE(s.ok) << "GStreamer seek to " << s.requestedSec;
        EXPECT_EQ(s.frameCode, expected(s.requestedSec, false))
            << "GStreamer seek to " << s.requestedSec;
    }
}

std::string caseName(const ::testing::TestParamInfo<int>& i) {
    static const char* const names[] = {"First",     "Middle",    "Last",        "Repaired",
                                        "RepairedOldFile", "NtscFirst", "Wmv8First", "JoinedChain"};
    return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(Files, Players, ::testing::Values(0, 1, 2, 3, 4, 5, 6, 7), caseName);

// lumarectix-join lays the chain end to end: the pictures one frame apart across the joins, the
// sound of every file once, each beep with its flash in FFmpeg and in GStreamer.
TEST(PlayersChain, JoinedChainHasNoJumpAtTheJoins) {
    const Recordings& r = recordings();
    ASSERT_TRUE(r.error.empty()) << r.error;
    const std::string joined = r.folder + "/joined.wmv";
    const std::string& log = r.joinLog;
    int frames = 0;
    size_t beeps = 0;
    for (size_t i = 0; i < 3; ++i) {
        frames += r.files[i].ffmpeg.videoFrames;
        beeps += ownBeeps(r.files[i].ffmpeg.beepTimesSec, r.files[i].ffmpeg.flashTimesSec).size();
    }
    ReadBackOptions o;
    o.beepFrequencyHz = 3000;
    const FileReport j = readBack(joined, o);
    ASSERT_TRUE(j.opened) << log;
    ASSERT_EQ(j.videoFrames, frames);
    const int64_t frame100ns =
        r.files[0].ffmpeg.videoPts100ns[1] - r.files[0].ffmpeg.videoPts100ns[0];
    int64_t widest = 0;
    for (size_t i = 1; i < j.videoPts100ns.size(); ++i)
        widest = std::max(widest, j.videoPts100ns[i] - j.videoPts100ns[i - 1]);
    EXPECT_LE(widest, frame100ns + 10'000) << "a jump in the pictures' time line";
    // Every file's sound (its frames' worth, 1764 samples a frame) and no more than the codec's
    // padding at the very end.
    const int64_t sound = int64_t(std::llround(frames * frame100ns / 1e7 * j.audioRate));
    EXPECT_GE(j.audioSamples, sound);
    EXPECT_LE(j.audioSamples, sound + 2 * 2048);
    EXPECT_EQ(j.beepTimesSec.size(), beeps);
    EXPECT_LE(worstBeepFromItsFlash(j.beepTimesSec, j.flashTimesSec, j), kSyncSec);
    // Its header: a new identity, dated as the first recording; the streams' bit rates.
    const AsfFileInfo a = ReadAsf(joined), first = ReadAsf(r.files[0].path);
    EXPECT_EQ(a.creationFileTime, first.creationFileTime);
    EXPECT_NE(a.fileId, first.fileId);
    EXPECT_EQ(a.streamBitrates.size(), 2u);
    std::string why;
    if (gstAvailable(&why)) {
        const GstPlayReport g = gstPlay(joined);
        ASSERT_TRUE(g.ok) << g.error;
        EXPECT_EQ(g.videoFrames, frames);
        EXPECT_LE(worstBeepFromItsFlash(g.beepSec, g.flashSec, j), kSyncSec);
    }
}

// At 256 kbps the test signal's full-size moving picture needs more than the rate with Windows
// Media Video 8 even at its coarsest quantiser (named for that: the default, Windows Media
// Video 9, holds it): the recorder says so once in its summary (and in its status line), never
// with a line a frame on the log, and the header declares what the file carries. Where the
// rate holds nothing is said.
TEST(RateControl, AnExceededRateIsSaidOnceAndDeclared) {
    const Recordings& r = recordings();
    ASSERT_TRUE(r.error.empty()) << r.error;
    struct Run {
        const char* codec;  // --video-codec, or the default
        int kbps;
        bool over;
        std::string folder, log;
    } runs[] = {{"Windows Media Video 8", 256, true, r.folder + "/rate256wmv8/", ""},
                {nullptr, 256, false, r.folder + "/rate256/", ""},
                {nullptr, 1024, false, r.folder + "/rate1024/", ""}};
    std::vector<std::thread> threads;
    for (Run& run : runs) {
        fs::create_directories(run.folder);
        threads.emplace_back([&run] {
            const std::string codec =
                run.codec ? std::string(" --video-codec ") + test::quoted(run.codec) : "";
            run.log =
                output(std::string(LX_RECORD) + " --driver 'Test Signal' --folder " +
                       test::quoted(run.folder) + codec + " --bitrate " + std::to_string(run.kbps) +
                       " --clock-speed 4 --file-length 16s --for 15s 2>&1");
        });
    }
    for (std::thread& t : threads)
        t.join();
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(std::string(run.codec ? run.codec : "the default") + ", " +
                     std::to_string(run.kbps) + " kbps");
        EXPECT_EQ(count(run.log, "rc buffer underflow"), 0u);
        EXPECT_EQ(count(run.log, "max bitrate possibly too small"), 0u);
        const auto files = wmvFilesIn(run.folder);
        ASSERT_EQ(files.size(), 1u) << run.log;
        const FileReport f = readBack(files[0]);
        const double carried = f.videoBytes * 8.0 / f.videoSpanSec;
        const AsfFileInfo a = ReadAsf(files[0]);
        ASSERT_TRUE(a.ok);
        for (const auto& [stream, declared] : a.streamBitrates) {
            if (stream == f.videoStreamNumber) {
                EXPECT_NEAR(declared / carried, 1.0, 0.1);
            }
        }
        RecordProperty(std::string(run.codec ? "wmv8" : "default") + "_video_bps_at_" +
                           std::to_string(run.kbps),
                       std::to_string(carried));
        const bool over = carried > run.kbps * 1024 * 1.1;
        EXPECT_EQ(over, run.over) << carried << " bits a second";
        EXPECT_EQ(count(run.log, "video rate exceeded:"), over ? 1u : 0u) << run.log;
        if (over) {
            EXPECT_GT(count(run.log, "  rate exceeded: "), 0u) << "the status line says nothing";
        }
    }
}

TEST(PlayersChain, EveryFileHasItsOwnIdentity) {
    const Recordings& r = recordings();
    ASSERT_TRUE(r.error.empty()) << r.error;
    std::set<std::array<uint8_t, 16>> ids;
    for (const Recording& f : r.files)
        ids.insert(ReadAsf(f.path).fileId);
    EXPECT_EQ(ids.size(), r.files.size());
}

}  // namespace
}  // namespace lx::test

// Every test skipped (no player installed): exit code 77, which ctest reports as skipped.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    const ::testing::UnitTest& u = *::testing::UnitTest::GetInstance();
    if (rc == 0 && u.test_to_run_count() > 0 && u.skipped_test_count() == u.test_to_run_count())
        return 77;
    return rc;
}
