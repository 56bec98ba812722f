// The headless recorder with its default codec, Windows Media Video 9: a 30 s intra-only
// recording of the test signal, and a chain of files with P pictures, read back with
// libavformat, ffprobe, GStreamer and mediainfo, every frame; the codecs named instead.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/wmoutput/media_readback.h"
#include "wmoutput/codec_choice.h"

namespace lx::test {
namespace {

namespace fs = std::filesystem;

// Standard output of a shell command, and its exit status.
std::string Shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    const int s = pclose(p);
    if (status)
        *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

// The headless recorder on the test signal into a fresh folder (its settings in a folder of its
// own inside): the folder in *dir, its standard output returned, its exit status in *status.
std::string RecordInto(const std::string& name, const std::string& options, fs::path* dir,
                       int* status) {
    *dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(*dir);
    fs::create_directories(*dir / "settings");
    *status = -1;
    return Shell("LUMARECTIX_SETTINGS_DIR='" + (*dir / "settings").string() +
                     "' '" LX_RECORD_BINARY "' --driver 'Test Signal' --folder '" + dir->string() +
                     "' " + options + " 2>/dev/null",
                 status);
}

bool Have(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// ffprobe names the codec, FFmpeg decodes the video without a warning, GStreamer decodes every
// frame and mediainfo names the format: each reader where it is installed.
void ReadersDecodeEveryFrame(const std::string& file, int videoFrames) {
    SCOPED_TRACE(file);
    if (Have("ffprobe")) {
        EXPECT_EQ(Shell("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name "
                        "-of default=nw=1:nk=1 '" +
                        file + "'"),
                  "wmv3\n");
    }
    if (Have("ffmpeg")) {  // the decoder has nothing to complain about
        EXPECT_EQ(Shell("ffmpeg -nostdin -v warning -i '" + file +
                        "' -map 0:v -f null - 2>&1 | grep -v 'Guessed Channel Layout'"),
                  "");
    }
    if (Have("gst-launch-1.0") && std::system("gst-inspect-1.0 avdec_wmv3 >/dev/null 2>&1") == 0) {
        const std::string decoded =
            Shell("gst-launch-1.0 -v filesrc location='" + file +
                  "' ! asfdemux ! avdec_wmv3 ! fakesink silent=false 2>&1 | "
                  "grep -c 'chain.*fakesink0:sink'");
        EXPECT_EQ(std::atoi(decoded.c_str()), videoFrames);
    }
    if (Have("mediainfo")) {
        EXPECT_EQ(Shell("mediainfo --Inform='Video;%Format%/%CodecID%' '" + file + "'"),
                  "VC-1/WMV3\n");
    }
}

TEST(Wmv9Recording, IntraOnlyRecordingReadsBackEverywhere) {
    fs::path dir;
    int status = -1;
    // Twice real time: 15 s of the test's time; the encoder keeps up with 50 frames a second.
    const std::string output =
        RecordInto("lx-wmv9-recording",
                   "--key-frames 1 --file-length 2 --for 30s --clock-speed 2", &dir, &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("codec Windows Media Video 9"), std::string::npos) << output;
    const std::vector<std::string> made = wmvFilesIn(dir.string());
    ASSERT_EQ(made.size(), 1u) << output;
    const std::string file = made[0];

    const FileReport r = readBack(file);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.videoCodec, "wmv3");
    EXPECT_EQ(r.width, 720);
    EXPECT_EQ(r.height, 576);
    EXPECT_GE(r.videoFrames, 700);  // 750 less what a busy machine drops
    EXPECT_EQ(static_cast<size_t>(r.videoFrames), r.videoKeyFrames.size());
    for (size_t i = 0; i < r.videoKeyFrames.size(); ++i)
        EXPECT_TRUE(r.videoKeyFrames[i]) << "packet " << i;
    // Stamped as WMV 8's frames are: one PAL frame time apart from 0 (frames lost to a busy
    // machine leave gaps of whole frame times).
    ASSERT_FALSE(r.videoPts100ns.empty());
    EXPECT_EQ(r.videoPts100ns.front(), 0);
    for (size_t i = 1; i < r.videoPts100ns.size(); ++i) {
        const int64_t step = r.videoPts100ns[i] - r.videoPts100ns[i - 1];
        EXPECT_TRUE(step > 0 && step % 400'000 == 0) << "frame " << i << ": " << step;
    }
    EXPECT_GE(r.flashTimesSec.size(), 30u);  // one a second: the pictures decode as drawn

    ReadersDecodeEveryFrame(file, r.videoFrames);
    fs::remove_all(dir);
}

// A chain of files with P pictures (the default key frame distance), at 512 kbps: each file
// starts with a key frame, carries P pictures, reads back with every reader, and shows the
// test signal's flash once a second, so its pictures decode as drawn.
TEST(Wmv9Recording, ChainWithPredictedPicturesReadsBackEverywhere) {
    fs::path dir;
    int status = -1;
    const std::string output = RecordInto(
        "lx-wmv9-chain", "--bitrate 512 --file-length 10s --for 20s --clock-speed 2", &dir, &status);
    ASSERT_EQ(status, 0) << output;
    const std::vector<std::string> files = wmvFilesIn(dir.string());
    ASSERT_GE(files.size(), 2u) << output;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        const FileReport r = readBack(file);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.videoCodec, "wmv3");
        if (r.videoFrames < 50)
            continue;  // the short tail of the chain
        ASSERT_FALSE(r.videoKeyFrames.empty());
        EXPECT_TRUE(r.videoKeyFrames.front());
        size_t predicted = 0;
        for (const bool key : r.videoKeyFrames)
            predicted += key ? 0 : 1;
        EXPECT_GT(predicted, r.videoKeyFrames.size() / 2);
        EXPECT_GE(r.flashTimesSec.size(), static_cast<size_t>(r.videoFrames / 25 - 1));
        ReadersDecodeEveryFrame(file, r.videoFrames);
    }
    fs::remove_all(dir);
}

TEST(Wmv9Recording, AnUnknownCodecNameIsBadUsage) {
    int status = -1;
    const std::string output =
        Shell("'" LX_RECORD_BINARY
              "' --driver 'Test Signal' --video-codec 'Windows Media Video 10' "
              "--for 1s 2>&1",
              &status);
    EXPECT_EQ(status, 2) << output;
    EXPECT_NE(output.find("--video-codec"), std::string::npos) << output;
}

// The headless recorder's default and the codecs named instead: the setup line, the summary and
// the files say the same codec.
TEST(Wmv9Recording, TheDefaultAndTheNamedCodecsAreWhatTheFilesCarry) {
    struct Case {
        const char* option;  // --video-codec, or none
        const char* codec;   // the summary's name
        const char* ffmpeg;  // what FFmpeg reads in the file
    };
    const Case cases[] = {
        {nullptr, "Windows Media Video 9", "wmv3"},
        {"Windows Media Video 8", "Windows Media Video 8", "wmv2"},
        {"Windows Media Video 7", "Windows Media Video 7", "wmv1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option ? c.option : "the default");
        fs::path dir;
        int status = -1;
        const std::string output = RecordInto(
            "lx-wmv9-default",
            (c.option ? std::string("--video-codec '") + c.option + "' " : std::string()) +
                "--file-length 10s --for 2s --clock-speed 4",
            &dir, &status);
        ASSERT_EQ(status, 0) << output;
        EXPECT_NE(output.find(std::string("\nvideo: ") + c.codec + ", "), std::string::npos)
            << output;
        EXPECT_NE(output.find(std::string("codec ") + c.codec + "\n"), std::string::npos) << output;
        int files = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() != ".wmv")
                continue;
            ++files;
            const FileReport r = readBack(e.path().string());
            ASSERT_TRUE(r.opened);
            EXPECT_EQ(r.videoCodec, c.ffmpeg);
            EXPECT_GT(r.videoFrames, 25);
        }
        EXPECT_EQ(files, 1) << output;
        fs::remove_all(dir);
    }
}

// What the engine takes for a codec asked for: Windows Media Video 9 where its encoder can code
// the picture; WMV 8 with the encoder's reason where it cannot; a name the catalogue does not
// list stands for the best codec.
TEST(Wmv9Recording, CodecChoiceFallsBackToWmv8WithTheReason) {
    struct Case {
        const char* requested;
        int width, height;
        double fps;
        const char* codec;
        bool refused;
    };
    const Case cases[] = {
        {"Windows Media Video 9", 720, 576, 25.0, "Windows Media Video 9", false},
        {"Windows Media Video 9", 720, 480, 29.97, "Windows Media Video 9", false},
        {"Windows Media Video 9", 720, -576, 25.0, "Windows Media Video 9", false},
        {"Windows Media Video 9", 720, 576, 30.0, "Windows Media Video 8", true},
        {"Windows Media Video 9", 1280, 720, 25.0, "Windows Media Video 8", true},
        {"Windows Media Video 8", 720, 576, 25.0, "Windows Media Video 8", false},
        {"Windows Media Video 7", 1280, 720, 25.0, "Windows Media Video 7", false},
        {"Windows Media Video 10", 720, 576, 25.0, "Windows Media Video 9", false},
        {"Windows Media Video 10", 1280, 720, 25.0, "Windows Media Video 8", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.requested) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        const VideoCodecChoice choice =
            ChooseVideoCodec(c.requested, c.width, c.height, c.fps, 1024 * 1024);
        EXPECT_EQ(choice.codec, c.codec);
        EXPECT_EQ(!choice.refusal.empty(), c.refused) << choice.refusal;
        if (c.refused) {
            EXPECT_NE(choice.refusal.find("Main level"), std::string::npos) << choice.refusal;
            EXPECT_NE(choice.refusal.find("Windows Media Video 8 instead"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace lx::test
