// lumarectix-verify on chains that lumarectix-record really recorded from the test signal:
// every kind of tampering is flagged and named; an untouched chain, one thinned by retention
// and one killed again and again and repaired verify clean.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/folder.h"
#include "evidence/manifest.h"
#include "recorder/recorder.h"
#include "evidence/verify.h"
#include "tests/app/child.h"
#include "capture/testsignal/testsignal.h"
#include "tests/recorder/sound_check.h"
#include "tests/test_seed.h"
#include "tests/wmoutput/media_readback.h"

namespace lx::test {
namespace {

namespace fs = std::filesystem;

// Runs the recorder, verifier and exporter as child processes on temporary folders and judges them
// by exit code, printed text and the files they leave. The suite fixture records one master chain;
// tests that alter it work on a copy, so one recording serves them in any order. Manifest edits go
// through manifestLines and writeManifest, and verify then gives the verdict as exit code and
// report. The faketime and kill tests record folders of their own, because they interfere with the
// recorder while it runs. Folder paths carry a trailing slash, since file paths are built by
// appending a name.
std::string tempFolder(const std::string& tag) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/lx-" + tag + "-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable buffer
    // that ends in a zero, not the string itself.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    EXPECT_NE(made, nullptr);
    return std::string(made ? made : "/tmp") + "/";
}

// How long a program run here may take at most (real time): far more than any needs.
constexpr int kRunSec = 600;

// Files of two seconds on a clock at four times speed switch about every half second of real time.
// A run of 9s thus gives four full files and a short rest, enough for the tests that ask for at
// least four.
std::vector<std::string> recordArgs(const std::string& folder, const std::string& forSeconds) {
    return {LX_RECORD_BINARY,
            "--driver",
            "Test Signal",
            "--folder",
            folder,
            "--file-length",
            "2s",
            "--for",
            forSeconds,
            "--clock-speed",
            "4",
            "--bitrate",
            "256"};
}

// What a caller of the verifier sees. The tests expect exit code 0 for a chain that holds and 1
// for one that does not; -1 stands until the child has been waited for.
struct Verified {
    int exitCode = -1;
    std::string output;
};
Verified verify(const std::string& folder, bool deep = false) {
    std::vector<std::string> args = {LX_VERIFY_BINARY, folder};
    if (deep)
        args.push_back("--deep");
    ChildProcess c(args);
    Verified v;
    // The report is taken after the child has ended, so the text the tests search is complete.
    v.exitCode = ExitCode(c.wait(kRunSec));
    v.output = c.output();
    return v;
}

std::vector<std::string> recordings(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (MatchesRecordingPattern(e.path().filename().string()))
            names.push_back(e.path().filename().string());
    }
    // directory_iterator promises no order. The names start with a zero-padded number, as in
    // 00077-20300101000000.wmv, so plain string order is recording order and names[1] is the
    // second file.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> manifestLines(const std::string& folder) {
    return ReadManifest(folder + kManifestName).lines;
}
// Replaces the whole manifest and ends each line with a newline. Nothing inside the lines is
// recomputed, so an edited, dropped or moved line stays at odds with what the recorder wrote.
void writeManifest(const std::string& folder, const std::vector<std::string>& lines) {
    std::ofstream out(folder + kManifestName, std::ios::trunc);
    for (const std::string& l : lines)
        out << l << "\n";
}

// The size of a recording's header object (its first object).
uint64_t headerBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char b[24] = {};
    in.read(b, sizeof b);
    uint64_t size = 0;
    std::memcpy(&size, b + 16, 8);
    return size;
}

// Runs a command as another user (nobody, via setpriv) when the test runs as root, the folder
// then opened to that user as a shared recording folder would be; as this user otherwise.
void asAnotherUser(const std::string& dir, std::vector<std::string> command) {
    if (geteuid() == 0) {
        fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
        command.insert(command.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                         "--clear-groups", "--"});
    }
    ChildProcess c(command);
    ASSERT_EQ(ExitCode(c.wait(kRunSec)), 0) << c.output();
}

// The kill test does not touch the master; what it takes from this fixture is the settings folder
// put into the environment.
class EvidenceChain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Set before the first child starts, so that the child can inherit it. setenv copies the
        // value, which lets the temporary string go at the end of the statement.
        setenv("LUMARECTIX_SETTINGS_DIR", tempFolder("settings").c_str(), 1);
        master_ = new std::string(tempFolder("master"));
        ChildProcess rec(recordArgs(*master_, "9s"));
        ASSERT_EQ(ExitCode(rec.wait(kRunSec)), 0) << rec.output();
    }
    static void TearDownTestSuite() {
        // The error_code form keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(*master_, ec);
        delete master_;
    }
    std::string copyOfMaster() {
        std::string dir = tempFolder("tamper");
        // tempFolder has already made the target, so fs::copy puts the master's contents straight
        // into it and not into a subfolder.
        fs::copy(*master_, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        return dir;
    }
    static std::string* master_;
};
std::string* EvidenceChain::master_ = nullptr;

TEST_F(EvidenceChain, UntouchedChainVerifiesAlsoDecoded) {
    std::vector<std::string> names = recordings(*master_);
    ASSERT_GE(names.size(), 4u);
    Verified v = verify(*master_, /*deep=*/true);
    EXPECT_EQ(v.exitCode, 0) << v.output;
    EXPECT_NE(v.output.find("OK: "), std::string::npos) << v.output;
}

TEST_F(EvidenceChain, EveryKindOfTamperingIsFlaggedAndNamed) {
    // names[1] and names[2] are whole files in the middle of the chain; manifest lines 0 and 1
    // are the manifest's own line and the recording's start (or the first open line), lines 2..
    // the files' open and file lines.
    struct Case {
        const char* what;
        std::function<void(const std::string& dir, const std::vector<std::string>& names)> tamper;
        std::function<std::string(const std::vector<std::string>& names)> expected;
    };
    auto text = [](const char* s) { return [s](const std::vector<std::string>&) { return s; }; };
    const Case cases[] = {
        {"one byte changed in a file",
         [](const std::string& dir, const std::vector<std::string>& n) {
             std::fstream f(dir + n[1], std::ios::in | std::ios::out | std::ios::binary);
             f.seekg(20000);
             char c = 0;
             f.read(&c, 1);
             c = char(c ^ 0x01);
             f.seekp(20000);
             f.write(&c, 1);
         },
         [](const std::vector<std::string>& n) { return "edited file " + n[1]; }},
        {"a file deleted",
         [](const std::string& dir, const std::vector<std::string>& n) { fs::remove(dir + n[1]); },
         [](const std::vector<std::string>& n) { return "missing file " + n[1]; }},
        {"two files swapped by name",
         [](const std::string& dir, const std::vector<std::string>& n) {
             fs::rename(dir + n[1], dir + "swap");
             fs::rename(dir + n[2], dir + n[1]);
             fs::rename(dir + "swap", dir + n[2]);
         },
         [](const std::vector<std::string>& n) {
             return "reordered files: " + n[1] + " holds the content listed for " + n[2];
         }},
        {"a file inserted",
         [](const std::string& dir, const std::vector<std::string>& n) {
             fs::copy_file(dir + n[1], dir + "00077-20300101000000.wmv");
         },
         text("unlisted file 00077-20300101000000.wmv")},
        {"a manifest line edited",
         [](const std::string& dir, const std::vector<std::string>&) {
             std::vector<std::string> lines = manifestLines(dir);
             // Its time moved by a year (the line may be a file's or an open one's).
             size_t at = lines[3].find(" at=2");
             lines[3].replace(at, 5, " at=1");
             writeManifest(dir, lines);
         },
         text("edited line 4")},
        {"a line deleted",
         [](const std::string& dir, const std::vector<std::string>&) {
             std::vector<std::string> lines = manifestLines(dir);
             lines.erase(lines.begin() + 3);
             writeManifest(dir, lines);
         },
         text("deleted line: seq 3 missing before line 4")},
        {"lines reordered",
         [](const std::string& dir, const std::vector<std::string>&) {
             std::vector<std::string> lines = manifestLines(dir);
             std::swap(lines[3], lines[4]);
             writeManifest(dir, lines);
         },
         text("reordered lines: line 4 has seq 4")},
        {"the manifest truncated mid-line",
         [](const std::string& dir, const std::vector<std::string>&) {
             fs::resize_file(dir + kManifestName, fs::file_size(dir + kManifestName) - 40);
         },
         text("torn line")},
        {"a file replaced by a re-encode with the same frame count",
         [](const std::string& dir, const std::vector<std::string>& n) {
             std::string out = dir + "reencoded.asf";
             ChildProcess ff({"/usr/bin/ffmpeg", "-v", "error", "-i", dir + n[2], "-fps_mode",
                              "passthrough", "-c:v", "wmv2", "-b:v", "300k", "-c:a", "wmav2", "-f",
                              "asf", out});
             ASSERT_EQ(ExitCode(ff.wait(kRunSec)), 0) << "ffmpeg";
             int64_t a = 0, b = 0, sa = 0, sb = 0;
             std::string err;
             ASSERT_TRUE(DecodeCounts(dir + n[2], &a, &sa, &err)) << err;
             ASSERT_TRUE(DecodeCounts(out, &b, &sb, &err)) << err;
             ASSERT_EQ(a, b);  // the same frames: only the hash can tell
             fs::rename(out, dir + n[2]);
         },
         [](const std::vector<std::string>& n) { return "edited file " + n[2]; }},
        // What the recorder's own start-up once signed over: a listed file changed, then the
        // recorder started again. It leaves each as found and records the difference.
        {"a listed file cut short",
         [](const std::string& dir, const std::vector<std::string>& n) {
             fs::resize_file(dir + n[1], fs::file_size(dir + n[1]) * 2 / 3);
         },
         [](const std::vector<std::string>& n) {
             return "edited file " + n[1] + ": the recorder found it changed";
         }},
        {"a listed file replaced by another one, cut short",
         [](const std::string& dir, const std::vector<std::string>& n) {
             fs::copy_file(dir + n[3], dir + n[1], fs::copy_options::overwrite_existing);
             fs::resize_file(dir + n[1], fs::file_size(dir + n[1]) / 2);
         },
         [](const std::vector<std::string>& n) {
             return "edited file " + n[1] + ": the recorder found it changed";
         }},
        {"a listed file cut to its header",
         [](const std::string& dir, const std::vector<std::string>& n) {
             fs::resize_file(dir + n[1], headerBytes(dir + n[1]) + 50);
         },
         [](const std::vector<std::string>& n) {
             return "edited file " + n[1] + ": the recorder found it changed";
         }},
        {"an unsigned export record dropped into the folder",
         [](const std::string& dir, const std::vector<std::string>& n) {
             fs::remove(dir + n[1]);
             std::ofstream(dir + kExportInfoName) << "from_utc=2000-01-01T00:00:00Z\n"
                                                  << "to_utc=2000-01-01T00:00:01Z\n";
         },
         text("unsigned export record: export.txt is not signed")},
        {"another user drops an unfinished file",
         [](const std::string& dir, const std::vector<std::string>& n) {
             asAnotherUser(dir, {"/bin/cp", dir + n[1], dir + "00060-20300101000000.wmv"});
             asAnotherUser(
                 dir, {"/usr/bin/truncate", "-s", std::to_string(fs::file_size(dir + n[1]) / 2),
                       dir + "00060-20300101000000.wmv"});
         },
         text("unlisted file 00060-20300101000000.wmv")},
    };
    if (access("/usr/bin/ffmpeg", X_OK) != 0)
        GTEST_SKIP() << "ffmpeg (tools/install-deps.sh --test) makes the re-encoded file";
    const std::vector<std::string> names = recordings(*master_);
    ASSERT_GE(names.size(), 4u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dir = copyOfMaster();
        c.tamper(dir, names);
        // The recorder started again on the folder changes none of the files it finds.
        std::map<std::string, std::string> before;
        for (const std::string& name : recordings(dir))
            before[name] = Sha256File(dir + name);
        ChildProcess restart(recordArgs(dir, "1s"));
        EXPECT_EQ(ExitCode(restart.wait(kRunSec)), 0) << restart.output();
        for (const auto& [name, sha] : before)
            EXPECT_EQ(Sha256File(dir + name), sha) << name << " was changed by the restart";
        for (bool deep : {false, true}) {
            Verified v = verify(dir, deep);
            EXPECT_EQ(v.exitCode, 1) << v.output;
            EXPECT_NE(v.output.find(c.expected(names)), std::string::npos)
                << "expected \"" << c.expected(names) << "\" in:\n"
                << v.output;
            EXPECT_NE(v.output.find("FAILED"), std::string::npos);
        }
        fs::remove_all(dir);
    }
}

// Whatever keeps the manifest's lines from being signed or written is said on stderr at once
// and in the summary; the recording goes on, unless --require-signing asks for evidence or
// nothing, and then nothing is recorded.
TEST(EvidenceAtRisk, SaidAtOnceAndRequireSigningRefusesTheStart) {
    struct Case {
        const char* what;
        std::function<void(const std::string& settings, const std::string& folder)> make;
        const char* said;
    };
    const Case cases[] = {
        {"a key open to others",
         [](const std::string& settings, const std::string&) {
             fs::permissions(settings + "recorder-key.ed25519",
                             fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
         },
         "manifest lines are not signed: the key "},
        {"a manifest planted as a symbolic link",
         [](const std::string&, const std::string& folder) {
             fs::create_symlink(folder + "../elsewhere", folder + kManifestName);
         },
         "no manifest is written: cannot open the manifest "},
        {"a manifest planted as a folder",
         [](const std::string&, const std::string& folder) {
             fs::create_directory(folder + kManifestName);
         },
         "no manifest is written: cannot open the manifest "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string settings = tempFolder("risk-settings");
        const std::string folder = tempFolder("risk");
        {
            // The key is made by a first recorder's start.
            ChildProcess first(recordArgs(tempFolder("risk-first"), "1s"),
                               {{"LUMARECTIX_SETTINGS_DIR", settings}});
            ASSERT_EQ(ExitCode(first.wait(kRunSec)), 0) << first.errors();
        }
        c.make(settings, folder);
        for (bool require : {false, true}) {
            std::vector<std::string> args = recordArgs(folder, "1s");
            if (require)
                args.push_back("--require-signing");
            const size_t before = recordings(folder).size();
            ChildProcess rec(args, {{"LUMARECTIX_SETTINGS_DIR", settings}});
            const int code = ExitCode(rec.wait(kRunSec));
            const std::string errors = rec.errors();
            const std::string warning = std::string("warning: evidence at risk: ") + c.said;
            ASSERT_NE(errors.find(warning), std::string::npos) << errors;
            EXPECT_EQ(errors.find(warning), errors.rfind(warning)) << "said once: " << errors;
            if (require) {
                EXPECT_EQ(code, 3) << errors;
                EXPECT_NE(errors.find("not recording (--require-signing)"), std::string::npos);
                EXPECT_EQ(recordings(folder).size(), before) << "nothing recorded";
            } else {
                EXPECT_EQ(code, 0) << errors;
                EXPECT_GT(recordings(folder).size(), before) << "the recording went on";
                EXPECT_NE(rec.output().find("; evidence at risk: "), std::string::npos)
                    << rec.output();
            }
        }
        EXPECT_FALSE(fs::exists(folder + "../elsewhere")) << "nothing made through the link";
    }
}

// The tools' outputs are made new, never through a link another user planted nor over a file
// that is there: as root, the link made by nobody in a shared folder and pointing at a file of
// root's, that file is left as it was.
TEST_F(EvidenceChain, OutputsAreNeverALinkOrAnExistingFile) {
    const std::vector<std::string> names = recordings(*master_);
    ASSERT_GE(names.size(), 2u);
    std::vector<ManifestLine> files;
    for (const std::string& text : manifestLines(*master_)) {
        ManifestLine l;
        if (ParseLine(text, &l) && l.get("ev") == "file")
            files.push_back(l);
    }
    ASSERT_GE(files.size(), 2u);
    const std::string from = files[0].get("first_utc"), to = files[1].get("last_utc");
    struct Case {
        const char* what;
        bool link;  // a link to the victim; otherwise an existing file
        std::function<std::vector<std::string>(const std::string& out)> command;
    };
    auto join = [&](const std::string& out) {
        return std::vector<std::string>{LX_JOIN_BINARY, out, *master_ + names[0],
                                        *master_ + names[1]};
    };
    auto exportJoined = [&](const std::string& out) {
        return std::vector<std::string>{LX_EXPORT_BINARY, "--from",        from,     "--to",   to,
                                        "--out",          out + ".bundle", *master_, "--join", out};
    };
    auto exportBundle = [&](const std::string& out) {
        return std::vector<std::string>{LX_EXPORT_BINARY, "--from", from,    "--to", to,
                                        "--out",          out,      *master_};
    };
    const Case cases[] = {
        {"lumarectix-join OUT, a link", true, join},
        {"lumarectix-join OUT, an existing file", false, join},
        {"lumarectix-export --join OUT, a link", true, exportJoined},
        {"lumarectix-export --join OUT, an existing file", false, exportJoined},
        {"lumarectix-export --out BUNDLE, a link to a folder", true, exportBundle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shared = tempFolder("shared");
        const std::string victim = tempFolder("victim") + "precious";
        const bool folderCase = std::string(c.what).find("--out") != std::string::npos;
        if (folderCase)
            fs::create_directory(victim);
        else
            std::ofstream(victim) << "precious";
        const std::string out = shared + "out.wmv";
        if (c.link)
            asAnotherUser(shared, {"/bin/ln", "-s", victim, out});
        else
            asAnotherUser(shared, {"/bin/sh", "-c", "echo planted > " + out});
        ChildProcess run(c.command(out));
        EXPECT_NE(ExitCode(run.wait(kRunSec)), 0) << run.output() << run.errors();
        if (folderCase) {
            EXPECT_TRUE(fs::is_empty(victim)) << "something was written into the linked folder";
        } else {
            std::ifstream in(victim);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(text, "precious");
        }
        EXPECT_EQ(fs::is_symlink(out), c.link);
        fs::remove_all(shared);
        fs::remove_all(fs::path(victim).parent_path());
    }
}

// Folders the programs make are never writable by others, whatever the umask.
TEST_F(EvidenceChain, FoldersMadeUnderUmaskZeroAreNotWorldWritable) {
    const std::string parent = tempFolder("umask");
    const std::string recording = parent + "a/b/recordings/", bundle = parent + "c/bundle";
    std::vector<ManifestLine> files;
    for (const std::string& text : manifestLines(*master_)) {
        ManifestLine l;
        if (ParseLine(text, &l) && l.get("ev") == "file")
            files.push_back(l);
    }
    ASSERT_FALSE(files.empty());
    const mode_t saved = umask(0);
    ChildProcess rec(recordArgs(recording, "1s"));
    const int recorded = ExitCode(rec.wait(kRunSec));
    ChildProcess ex({LX_EXPORT_BINARY, "--from", files[0].get("first_utc"), "--to",
                     files[0].get("last_utc"), "--out", bundle, *master_});
    const int exported = ExitCode(ex.wait(kRunSec));
    umask(saved);
    ASSERT_EQ(recorded, 0) << rec.errors();
    ASSERT_EQ(exported, 0) << ex.output() << ex.errors();
    for (const std::string& made :
         {parent + "a", parent + "a/b", recording, parent + "c", bundle}) {
        struct stat st {};
        ASSERT_EQ(lstat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << made << " is writable by others";
    }
    fs::remove_all(parent);
}

TEST_F(EvidenceChain, ChainThinnedByRetentionVerifies) {
    std::string dir = copyOfMaster();
    const std::vector<std::string> names = recordings(dir);
    ASSERT_GE(names.size(), 4u);
    // A day after the third file opened: with one day kept, the first two expire. The chain
    // counts as recorded before the machine last started (another boot), so only the wall
    // clock can tell their age.
    setenv("LUMARECTIX_BOOT_ID", "an-earlier-boot", 1);
    const std::time_t third = RecordingOpenTime(names[2]);
    Clock later(1.0, [third] { return std::chrono::system_clock::from_time_t(third + 86400); });
    {
        COARecorder recorder(later, CaptureConfig{});
        ASSERT_EQ(recorder.SetRecordingFolder(dir), 0);
        recorder.m_keepDays = 1;
        EXPECT_EQ(recorder.RunRetention(), 2);
    }
    unsetenv("LUMARECTIX_BOOT_ID");
    EXPECT_EQ(recordings(dir).size(), names.size() - 2);
    Verified v = verify(dir);
    EXPECT_EQ(v.exitCode, 0) << v.output;
    // Without the expiry lines the same folder is two missing files.
    std::vector<std::string> lines = manifestLines(dir);
    ASSERT_NE(lines.back().find(" ev=expire "), std::string::npos);
    lines.resize(lines.size() - 2);
    writeManifest(dir, lines);
    Verified cut = verify(dir);
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_NE(cut.output.find("missing file " + names[0]), std::string::npos) << cut.output;
    fs::remove_all(dir);
}

TEST_F(EvidenceChain, ExportOfARangeSpanningThreeFilesIsBitIdenticalWithAJoinedCopy) {
    // From between two key frames in the second half of the second file to the middle of the
    // fourth.
    std::vector<ManifestLine> files;
    for (const std::string& text : manifestLines(*master_)) {
        ManifestLine l;
        if (ParseLine(text, &l) && l.get("ev") == "file")
            files.push_back(l);
    }
    ASSERT_GE(files.size(), 4u);
    auto middle = [](const ManifestLine& l) {
        return (ParseUtcMs(l.get("first_utc")) + ParseUtcMs(l.get("last_utc"))) / 2;
    };
    // The range starts between two key frames (WMV 9's first pictures are encoded again).
    const FileReport second = readBack(*master_ + files[1].get("name"));
    int64_t startFrame = second.videoFrames / 2;
    while (startFrame < second.videoFrames && second.videoKeyFrames[size_t(startFrame)])
        ++startFrame;
    ASSERT_LT(startFrame, second.videoFrames);
    const int64_t fromMs = ParseUtcMs(files[1].get("first_utc")) + startFrame * 40;
    const int64_t toMs = middle(files[3]);
    const std::string parent = tempFolder("export");
    std::string out = parent + "bundle";
    const std::string joined = parent + "joined.wmv";
    ChildProcess ex({LX_EXPORT_BINARY, "--from", FormatUtc(fromMs), "--to", FormatLocal(toMs),
                     "--out", out, *master_, "--join", joined});
    ASSERT_EQ(ExitCode(ex.wait(kRunSec)), 0) << ex.output();
    out += "/";
    std::vector<std::string> exported = recordings(out);
    ASSERT_EQ(exported.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exported[size_t(i)], files[size_t(i) + 1].get("name"));
        std::ifstream a(*master_ + exported[size_t(i)], std::ios::binary);
        std::ifstream b(out + exported[size_t(i)], std::ios::binary);
        std::string da((std::istreambuf_iterator<char>(a)), {});
        std::string db((std::istreambuf_iterator<char>(b)), {});
        EXPECT_TRUE(!da.empty() && da == db) << exported[size_t(i)] << " is not bit-identical";
    }
    for (const char* name : {"README.txt", "key.pub", "export.txt", "export.sig"})
        EXPECT_TRUE(fs::exists(out + name)) << name;
    // The bundle's manifest is the master's from its first line to the last exported file's.
    std::vector<std::string> master = manifestLines(*master_), bundle = manifestLines(out);
    ASSERT_LE(bundle.size(), master.size());
    EXPECT_TRUE(std::equal(bundle.begin(), bundle.end(), master.begin()));
    EXPECT_NE(bundle.back().find("name=" + exported.back()), std::string::npos);

    Verified v = verify(out, /*deep=*/true);
    EXPECT_EQ(v.exitCode, 0) << v.output;
    EXPECT_NE(v.output.find("note: checked as an exported bundle of "), std::string::npos)
        << v.output;

    // The joined viewing copy: it decodes, runs from the range's first frame to its last
    // (within one frame of each end), and says in its title that it is a copy.
    FileReport copy = readBack(joined);
    int64_t frames = 0, samples = 0;
    std::string error;
    EXPECT_TRUE(DecodeCounts(joined, &frames, &samples, &error)) << error;
    ASSERT_FALSE(copy.videoPts100ns.empty());
    const double frameMs = 40;
    EXPECT_NEAR(double(copy.videoPts100ns.front()) / 10000, 0, frameMs);
    // Its end, in the last file's own time line: the files' times are the wall clock's, a frame's
    // jitter apart at each join, so the pictures are counted file by file.
    const int64_t lastIndex =
        std::llround(double(toMs - ParseUtcMs(files[3].get("first_utc"))) / frameMs);
    const int64_t expectFrames =
        files[1].getInt("frames", 0) -
        std::llround(double(fromMs - ParseUtcMs(files[1].get("first_utc"))) / frameMs) +
        files[2].getInt("frames", 0) + lastIndex + 1;
    EXPECT_NEAR(double(frames), double(expectFrames), 1);
    // It starts on the range's first picture (the test signal's frame code), encoded again
    // when that is not a key frame, and its sound runs on without a break across the joins
    // and the cut, every beep on its flash.
    auto codeOf = [](const std::string& path, int index) {
        int64_t code = -1;
        ReadBackOptions o;
        o.onVideoFrame = [&](int i, const uint8_t* luma, int stride, int w, int h) {
            uint32_t c = 0;
            if (i == index && readFrameCode(luma, 1, stride, w, h, &c))
                code = c;
        };
        readBack(path, o);
        return code;
    };
    const int64_t firstIndex =
        std::llround(double(fromMs - ParseUtcMs(files[1].get("first_utc"))) / frameMs);
    EXPECT_EQ(codeOf(joined, 0), codeOf(*master_ + exported[0], int(firstIndex)));
    EXPECT_NEAR(double(codeOf(joined, int(frames) - 1)),
                double(codeOf(*master_ + exported[2], int(lastIndex))), 1);
    const SoundCheck sound = checkSound(joined);
    EXPECT_LE(sound.worstPhaseStepMs, 0.5) << "at " << sound.worstPhaseStepAtSec << " s";
    EXPECT_EQ(sound.longestQuietMs, 0);
    EXPECT_GT(sound.flashes, 0);
    EXPECT_EQ(sound.beeps, sound.flashes);
    EXPECT_LE(std::max(sound.worstFlashToBeepSec, sound.worstBeepToFlashSec), 0.005)
        << sound.worstWhere;
    std::printf("joined copy from frame %lld: %d pictures, worst beep %.3f ms, phase step %.3f "
                "ms, quiet %.0f ms\n",
                static_cast<long long>(startFrame), sound.videoFrames,
                std::max(sound.worstFlashToBeepSec, sound.worstBeepToFlashSec) * 1e3,
                sound.worstPhaseStepMs, sound.longestQuietMs);
    std::ifstream j(joined, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(j)), {});
    std::string label;
    for (char c : std::string("VIEWING COPY, NOT EVIDENCE"))
        label += std::string{c, '\0'};  // the title is UTF-16
    EXPECT_NE(bytes.find(label), std::string::npos);
    EXPECT_EQ(v.output.find("joined"), std::string::npos) << "the copy is not part of the bundle";

    // A bundle's export record widened by hand no longer carries the key's signature.
    {
        std::ifstream in(out + kExportInfoName);
        std::string info((std::istreambuf_iterator<char>(in)), {});
        info.replace(info.find("from_utc=") + 9, 4, "2000");
        std::ofstream(out + kExportInfoName, std::ios::trunc) << info;
        Verified edited = verify(out);
        EXPECT_EQ(edited.exitCode, 1);
        EXPECT_NE(edited.output.find("unsigned export record"), std::string::npos) << edited.output;
    }
    fs::remove(out + exported[1]);
    Verified gone = verify(out);
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_NE(gone.output.find("missing file " + exported[1]), std::string::npos) << gone.output;
    fs::remove_all(parent);
}

// The joined copy of a Windows Media Video 8 recording from between two key frames: its first
// pictures are encoded again with FFmpeg's encoder at the stream's own rate, so it starts on
// the range's first picture, and its sound runs on without a break.
TEST(EvidenceWmv8, AJoinedCopyFromBetweenKeyFramesStartsOnItsFirstPicture) {
    const std::string master = tempFolder("master-wmv8");
    std::vector<std::string> args = recordArgs(master, "5s");
    args.push_back("--video-codec");
    args.push_back("Windows Media Video 8");
    ChildProcess rec(args);
    ASSERT_EQ(ExitCode(rec.wait(kRunSec)), 0) << rec.output();
    std::vector<ManifestLine> files;
    for (const std::string& text : manifestLines(master)) {
        ManifestLine l;
        if (ParseLine(text, &l) && l.get("ev") == "file")
            files.push_back(l);
    }
    ASSERT_GE(files.size(), 2u);
    const FileReport first = readBack(master + files[0].get("name"));
    int64_t startFrame = first.videoFrames / 2;
    while (startFrame < first.videoFrames && first.videoKeyFrames[size_t(startFrame)])
        ++startFrame;
    ASSERT_LT(startFrame, first.videoFrames);
    const int64_t fromMs = ParseUtcMs(files[0].get("first_utc")) + startFrame * 40;
    const std::string parent = tempFolder("export-wmv8");
    const std::string joined = parent + "joined.wmv";
    ChildProcess ex({LX_EXPORT_BINARY, "--from", FormatUtc(fromMs), "--to",
                     files[1].get("last_utc"), "--out", parent + "bundle", master, "--join",
                     joined});
    ASSERT_EQ(ExitCode(ex.wait(kRunSec)), 0) << ex.output() << ex.errors();
    int64_t copyCode = -1, sourceCode = -1;
    ReadBackOptions o;
    o.onVideoFrame = [&](int i, const uint8_t* luma, int stride, int w, int h) {
        uint32_t c = 0;
        if (i == 0 && readFrameCode(luma, 1, stride, w, h, &c))
            copyCode = c;
    };
    const FileReport copy = readBack(joined, o);
    o.onVideoFrame = [&](int i, const uint8_t* luma, int stride, int w, int h) {
        uint32_t c = 0;
        if (i == int(startFrame) && readFrameCode(luma, 1, stride, w, h, &c))
            sourceCode = c;
    };
    readBack(master + files[0].get("name"), o);
    EXPECT_EQ(copy.videoCodec, "wmv2");
    EXPECT_GE(sourceCode, 0);
    EXPECT_EQ(copyCode, sourceCode);
    const SoundCheck sound = checkSound(joined);
    EXPECT_LE(sound.worstPhaseStepMs, 0.5) << "at " << sound.worstPhaseStepAtSec << " s";
    EXPECT_EQ(sound.longestQuietMs, 0);
    EXPECT_LE(std::max(sound.worstFlashToBeepSec, sound.worstBeepToFlashSec), 0.005)
        << sound.worstWhere;
    fs::remove_all(parent);
    fs::remove_all(master);
}

// An export that fails leaves nothing: no bundle, no joined copy, no half-built folder or file
// beside them, and one line that says why. The disk fills (a file size limit, in the shell's
// 512-byte blocks) while the recordings are copied, or while the joined copy is written; the
// range lies outside the recordings.
TEST_F(EvidenceChain, AFailedExportLeavesNoBundleAndNoCopy) {
    std::vector<ManifestLine> files;
    for (const std::string& text : manifestLines(*master_)) {
        ManifestLine l;
        if (ParseLine(text, &l) && l.get("ev") == "file")
            files.push_back(l);
    }
    ASSERT_GE(files.size(), 4u);
    const int64_t fromMs = ParseUtcMs(files[1].get("first_utc")) + 400;
    const int64_t toMs = ParseUtcMs(files[3].get("last_utc"));
    const uint64_t largest = std::max({uint64_t(files[1].getInt("size", 0)),
                                       uint64_t(files[2].getInt("size", 0)),
                                       uint64_t(files[3].getInt("size", 0))});
    struct Case {
        const char* what;
        uint64_t fileLimitBytes;  // 0: none
        int64_t from, to;
        const char* said;
    } cases[] = {
        {"disk full while copying", 20'000, fromMs, toMs, "cannot"},
        {"disk full while joining", largest + 20'000, fromMs, toMs, "cannot"},
        {"range outside the recordings", 0, fromMs - 86'400'000, fromMs - 86'000'000,
         "no recording"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string parent = tempFolder("export-fails");
        const std::string out = parent + "bundle", joined = parent + "joined.wmv";
        std::string cmd = std::string("trap '' XFSZ; ") +
                          (c.fileLimitBytes ? "ulimit -f " + std::to_string(c.fileLimitBytes / 512) + "; " : "") +
                          "exec \"$0\" \"$@\"";
        ChildProcess ex({"/bin/sh", "-c", cmd, LX_EXPORT_BINARY, "--from", FormatUtc(c.from),
                         "--to", FormatUtc(c.to), "--out", out, *master_, "--join", joined});
        EXPECT_EQ(ExitCode(ex.wait(kRunSec)), 1) << ex.output() << ex.errors();
        const std::string said = ex.errors();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_EQ(ex.output().find("exported"), std::string::npos) << ex.output();
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(parent))
            left.push_back(e.path().filename().string());
        EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left[0];
        fs::remove_all(parent);
    }
}

// The real recorder at real-time speed under libfaketime, its wall clock set an hour forward
// and back again while it records: a new file at each step, named in the new local time, a
// line for each step, and the chain verifies.
TEST(EvidenceFaketime, WallClockSetForwardAndBackMidRecording) {
#ifdef LX_SANITIZER_BUILD
    GTEST_SKIP() << "libfaketime cannot be preloaded ahead of a sanitizer's runtime";
#endif
    const char* lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (access(lib, R_OK) != 0)
        GTEST_SKIP() << "faketime (tools/install-deps.sh --test) sets the clock under the recorder";
    const std::string dir = tempFolder("faketime");
    // dir ends in a slash, so parent_path strips it and filename then yields the folder's own
    // name. /tmp/lx-faketime-ab/ gives lx-faketime-ab.faketime beside the folder, which keeps the
    // control file out of the recordings.
    const std::string offsetFile =
        dir + "../" + fs::path(dir).parent_path().filename().string() + ".faketime";
    auto setOffset = [&](const char* offset) {
        // The unnamed stream is closed at the end of the statement, so the new offset is in the
        // file before the test goes on.
        std::ofstream(offsetFile, std::ios::trunc) << offset << "\n";
    };
    // Written before the recorder starts, because libfaketime reads its offset from this file from
    // the first call on.
    setOffset("+0");
    setenv("LUMARECTIX_SETTINGS_DIR", tempFolder("settings").c_str(), 1);
    // With a file length of 60s and a run of 7s, no file ends by its length, so additional files
    // must come from the clock steps. Without the cache, libfaketime reads the offset file afresh
    // while the recorder runs. The monotonic clock stays real, so only wall time jumps.
    ChildProcess rec({LX_RECORD_BINARY, "--driver", "Test Signal", "--folder", dir, "--file-length",
                      "60s", "--for", "7s", "--bitrate", "256"},
                     {{"TZ", "Europe/Berlin"},
                      {"LD_PRELOAD", lib},
                      {"FAKETIME_TIMESTAMP_FILE", offsetFile},
                      {"FAKETIME_NO_CACHE", "1"},
                      {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}});
    // Waits for the recorder's own time display instead of sleeping, so the step falls inside the
    // recording on a slow machine too.
    ASSERT_TRUE(rec.readUntilSeen("REC 00:00:02", 1, kRunSec)) << rec.output();
    setOffset("+3600");
    ASSERT_TRUE(rec.readUntilSeen("REC 00:00:04", 1, kRunSec)) << rec.output();
    setOffset("+0");
    ASSERT_EQ(ExitCode(rec.wait(kRunSec)), 0) << rec.output();

    std::vector<std::string> names = recordings(dir);
    ASSERT_EQ(names.size(), 3u) << rec.output();
    // The hour follows five digits, a dash and the eight digits of the date: in
    // 00077-20300101000000.wmv it is characters 14 and 15.
    auto hour = [](const std::string& name) { return std::stoi(name.substr(14, 2)); };
    // Adding 24 before the remainder covers midnight: from 23 to 0 gives (0 - 23 + 24) % 24 = 1.
    EXPECT_EQ((hour(names[1]) - hour(names[0]) + 24) % 24, 1) << names[0] << " " << names[1];
    EXPECT_EQ(hour(names[2]), hour(names[0])) << names[2];
    std::vector<int64_t> steps;
    for (const std::string& text : manifestLines(dir)) {
        ManifestLine l;
        if (ParseLine(text, &l) && l.get("ev") == "clockstep")
            steps.push_back(l.getInt("step_ms"));
    }
    ASSERT_EQ(steps.size(), 2u);
    // step_ms is signed and in milliseconds: the offset of 3600 seconds shows as about 3,600,000,
    // and the return to zero as the same amount below zero.
    EXPECT_NEAR(double(steps[0]), 3'600'000, 1000);
    EXPECT_NEAR(double(steps[1]), -3'600'000, 1000);
    Verified v = verify(dir);
    EXPECT_EQ(v.exitCode, 0) << v.output;
    fs::remove_all(dir);
    fs::remove(offsetFile);
}

// The wall clock set days forward between two runs of the recorder (libfaketime; the monotonic
// clock left alone): retention deletes none of the files recorded seconds before, says why and
// writes a retention line; with the clock back, nothing is held and nothing deleted.
TEST(EvidenceFaketime, RetentionHoldsBackWhenTheWallClockIsSetForward) {
#ifdef LX_SANITIZER_BUILD
    GTEST_SKIP() << "libfaketime cannot be preloaded ahead of a sanitizer's runtime";
#endif
    const char* lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    if (access(lib, R_OK) != 0)
        GTEST_SKIP() << "faketime (tools/install-deps.sh --test) sets the clock under the recorder";
    const std::string dir = tempFolder("stepped");
    setenv("LUMARECTIX_SETTINGS_DIR", tempFolder("settings").c_str(), 1);
    ChildProcess first(recordArgs(dir, "6s"));
    ASSERT_EQ(ExitCode(first.wait(kRunSec)), 0) << first.errors();
    const std::vector<std::string> recorded = recordings(dir);
    ASSERT_GE(recorded.size(), 2u);
    struct Step {
        const char* offset;
        const char* keepDays;
    };
    for (const Step& s : {Step{"+2d", "1"}, Step{"+400d", "30"}}) {
        SCOPED_TRACE(s.offset);
        std::vector<std::string> args = recordArgs(dir, "1s");
        args.insert(args.end(), {"--keep-days", s.keepDays});
        ChildProcess rec(
            args,
            {{"LD_PRELOAD", lib}, {"FAKETIME", s.offset}, {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}});
        ASSERT_EQ(ExitCode(rec.wait(kRunSec)), 0) << rec.errors();
        for (const std::string& name : recorded)
            EXPECT_TRUE(fs::exists(dir + name)) << name << " was deleted";
        EXPECT_NE(rec.errors().find("warning: retention holds back "), std::string::npos)
            << rec.errors();
    }
    int held = 0;
    for (const std::string& text : manifestLines(dir)) {
        ManifestLine l;
        if (ParseLine(text, &l) && l.get("ev") == "retention" && l.getInt("held") > 0) {
            held++;
            EXPECT_EQ(l.get("reason"), "wall-clock-ahead");
            EXPECT_GT(l.getInt("wall_ahead_ms"), 86'400'000);
        }
    }
    EXPECT_EQ(held, 2);
    std::vector<std::string> args = recordArgs(dir, "1s");
    args.insert(args.end(), {"--keep-days", "1"});
    ChildProcess agreed(args);
    ASSERT_EQ(ExitCode(agreed.wait(kRunSec)), 0) << agreed.errors();
    EXPECT_EQ(agreed.errors().find("retention holds back"), std::string::npos) << agreed.errors();
    for (const std::string& name : recorded)
        EXPECT_TRUE(fs::exists(dir + name)) << name;
    fs::remove_all(dir);
}

// Where the filesystem refuses flock (a preloaded flock that always fails), the folder is
// still one recorder's: a second one is refused while the first records, and the lock a
// killed recorder leaves is taken for stale.
TEST(FolderLockFallback, WithFlockRefusedASecondRecorderDoesNotRecordIntoTheFolder) {
#ifdef LX_SANITIZER_BUILD
    GTEST_SKIP() << "a preloaded library cannot come ahead of a sanitizer's runtime";
#endif
    const std::string dir = tempFolder("noflock");
    setenv("LUMARECTIX_SETTINGS_DIR", tempFolder("settings").c_str(), 1);
    const std::map<std::string, std::string> refused = {{"LD_PRELOAD", LX_FLOCK_REFUSED}};
    {
        ChildProcess first(recordArgs(dir, "8s"), refused);
        ASSERT_TRUE(first.readUntilSeen("EVT_NEW_FILE", 1, kRunSec)) << first.errors();
        ChildProcess second(recordArgs(dir, "1s"), refused);
        EXPECT_EQ(ExitCode(second.wait(kRunSec)), 3) << second.output();
        EXPECT_NE(second.errors().find("is in use by another recorder: lumarectix-record, "
                                       "process " +
                                       std::to_string(first.pid())),
                  std::string::npos)
            << second.errors();
        EXPECT_EQ(ExitCode(first.wait(kRunSec)), 0) << first.errors();
    }
    Verified v = verify(dir);
    EXPECT_EQ(v.exitCode, 0) << v.output;
    {
        ChildProcess killed(recordArgs(dir, "60s"), refused);
        ASSERT_TRUE(killed.readUntilSeen("EVT_NEW_FILE", 1, kRunSec)) << killed.errors();
        killed.signal(SIGKILL);
        killed.wait(kRunSec);
    }
    ChildProcess after(recordArgs(dir, "1s"), refused);
    EXPECT_EQ(ExitCode(after.wait(kRunSec)), 0) << after.errors();
    fs::remove_all(dir);
}

// A range across a crash: the file the kill left open is repaired at the next start and
// exported with the others, labelled as repaired; a file of the range that is gone is named as
// left out and the export fails, the rest of the bundle made all the same.
TEST_F(EvidenceChain, ExportTakesRepairedFilesAndNamesWhatItLeavesOut) {
    const std::string dir = tempFolder("crash-export");
    {
        ChildProcess rec(recordArgs(dir, "120s"));
        ASSERT_TRUE(rec.readUntilSeen("EVT_NEW_FILE", 2, kRunSec)) << rec.output();
        // A status line later the file holds recorded data, not just its header.
        int seen = 0;
        for (size_t at = rec.output().find("REC "); at != std::string::npos;
             at = rec.output().find("REC ", at + 1))
            seen++;
        ASSERT_TRUE(rec.readUntilSeen("REC ", seen + 1, kRunSec)) << rec.output();
        rec.signal(SIGKILL);
        rec.wait(kRunSec);
    }
    ChildProcess restart(recordArgs(dir, "3s"));
    ASSERT_EQ(ExitCode(restart.wait(kRunSec)), 0) << restart.errors();
    std::string repaired;
    for (const std::string& text : manifestLines(dir)) {
        ManifestLine l;
        if (ParseLine(text, &l) && l.get("ev") == "repair")
            repaired = l.get("name");
    }
    ASSERT_FALSE(repaired.empty()) << "the kill left no file to repair";
    const std::vector<std::string> all = recordings(dir);
    const std::string from = "2000-01-01T00:00:00Z", to = "2100-01-01T00:00:00Z";
    const std::string parent = tempFolder("crash-bundles");
    ChildProcess whole({LX_EXPORT_BINARY, "--from", from, "--to", to, "--out", parent + "a", dir});
    ASSERT_EQ(ExitCode(whole.wait(kRunSec)), 0) << whole.errors();
    EXPECT_EQ(recordings(parent + "a/"), all);
    std::ifstream in(parent + "a/" + kExportInfoName);
    const std::string info((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(info.find("file=" + repaired + " sha256="), std::string::npos) << info;
    EXPECT_NE(info.find(" kind=repaired\n"), std::string::npos) << info;
    Verified bundle = verify(parent + "a", /*deep=*/true);
    EXPECT_EQ(bundle.exitCode, 0) << bundle.output;

    const std::string gone = all.front() == repaired ? all.back() : all.front();
    fs::remove(dir + gone);
    ChildProcess lacking(
        {LX_EXPORT_BINARY, "--from", from, "--to", to, "--out", parent + "b", dir});
    EXPECT_EQ(ExitCode(lacking.wait(kRunSec)), 1);
    EXPECT_NE(lacking.errors().find("left out " + gone + ": "), std::string::npos)
        << lacking.errors();
    EXPECT_EQ(recordings(parent + "b/").size(), all.size() - 1);
    EXPECT_EQ(lacking.errors().find("nothing was exported"), std::string::npos)
        << lacking.errors();
    EXPECT_NE(lacking.output().find(" 1 left out)"), std::string::npos) << lacking.output();
    fs::remove_all(dir);
    fs::remove_all(parent);
}

// A process watching the folder renames a forged recording over each file as it closes: the
// manifest lists the bytes the recorder wrote, so every swapped file is named as edited,
// whichever of the watcher and the recorder's hash came first.
TEST_F(EvidenceChain, AForgeryRenamedOverEachRecordingAsItClosesIsNamed) {
    const std::string dir = tempFolder("swapped");
    std::ifstream in(*master_ + recordings(*master_).at(0), std::ios::binary);
    const std::string forged((std::istreambuf_iterator<char>(in)), {});
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CLOSE_WRITE), 0);
    std::atomic<bool> stop{false};
    std::vector<std::string> swapped;
    std::thread watcher([&] {
        alignas(inotify_event) char buf[4096];
        while (!stop) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = read(watch, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                const std::string name = e->len ? e->name : "";
                if (MatchesRecordingPattern(name)) {
                    std::ofstream(dir + "forged.tmp", std::ios::binary) << forged;
                    if (std::rename((dir + "forged.tmp").c_str(), (dir + name).c_str()) == 0)
                        swapped.push_back(name);
                }
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
    });
    ChildProcess rec(recordArgs(dir, "5s"));
    const int recorded = ExitCode(rec.wait(kRunSec));
    stop = true;
    watcher.join();
    close(watch);
    ASSERT_EQ(recorded, 0) << rec.errors();
    ASSERT_FALSE(swapped.empty());
    ChildProcess restart(recordArgs(dir, "1s"));
    ASSERT_EQ(ExitCode(restart.wait(kRunSec)), 0) << restart.errors();
    for (bool deep : {false, true}) {
        Verified v = verify(dir, deep);
        EXPECT_EQ(v.exitCode, 1) << v.output;
        for (const std::string& name : swapped)
            EXPECT_NE(v.output.find("edited file " + name + ": the recorder found it changed"),
                      std::string::npos)
                << name << " in:\n"
                << v.output;
    }
    fs::remove_all(dir);
}

// Killed at random moments (also while a file is being closed and its line written), then
// started again: each start repairs what the kill left open and lists it, every file that was
// closed is still there and whole, and the manifest verifies.
TEST_F(EvidenceChain, KilledAtRandomMomentsThenRepairedVerifies) {
    std::string dir = tempFolder("killed");
    LX_TEST_SEED(seed, FreshSeed());
    std::mt19937 random(seed);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ChildProcess rec(recordArgs(dir, "120s"));
        // A file switch every half second of real time: kill within one of them.
        ASSERT_TRUE(rec.readUntilSeen("EVT_NEW_FILE", 1 + int(random() % 2), kRunSec))
            << rec.output();
        usleep(useconds_t(random() % 600'000));
        rec.signal(SIGKILL);
        rec.wait(kRunSec);
    }
    ChildProcess last(recordArgs(dir, "1s"));
    ASSERT_EQ(ExitCode(last.wait(kRunSec)), 0) << last.output();
    Verified v = verify(dir);
    EXPECT_EQ(v.exitCode, 0) << v.output;
    int repairs = 0;
    for (const std::string& l : manifestLines(dir))
        repairs += l.find(" ev=repair ") != std::string::npos;
    EXPECT_GE(repairs, 1);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace lx::test
