// The settings store read back from real INI files, written raw so that every malformed form a
// file can take on disk is covered.
#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <string>

namespace lx {
namespace {

// Each test points the store at a temporary folder of its own through an environment variable,
// puts raw bytes there as user.conf or machine.conf, and compares what LoadStoredSettings returns
// with literal values. The variable has to be set before the store is called and stay set until
// the test ends, since both settings paths follow from it. Single malformed values go through a
// table run by a parameterized fixture derived from this one; whole files, precedence between the
// two files, saving and the list of problems have tests of their own. Tests that save either load
// the values back or check that the refusal is reported.
class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its folder.
        ASSERT_TRUE(dir_.isValid());
        qputenv("LUMARECTIX_SETTINGS_DIR", dir_.path().toUtf8());
    }
    void TearDown() override { qunsetenv("LUMARECTIX_SETTINGS_DIR"); }

    void writeUser(const QByteArray& bytes) { write("user.conf", bytes); }
    void writeMachine(const QByteArray& bytes) { write("machine.conf", bytes); }
    // Replaces the whole file, so a test can call this repeatedly without old keys showing
    // through. The QFile destructor flushes and closes on return, so the bytes are on disk before
    // the next load. The ASSERT leaves only this helper; the calling test carries on.
    void write(const char* name, const QByteArray& bytes) {
        QFile f(QDir(dir_.path()).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    // Removes the folder and its contents when the fixture is destroyed, which is after TearDown.
    // GoogleTest builds a new fixture for each test, so no settings carry over between them.
    QTemporaryDir dir_;
};

TEST_F(SettingsStoreTest, FilesLiveInTheOverrideFolder) {
    EXPECT_EQ(UserSettingsFile(), (dir_.path() + "/user.conf").toStdString());
    EXPECT_EQ(MachineSettingsFile(), (dir_.path() + "/machine.conf").toStdString());
}

TEST_F(SettingsStoreTest, EmptyStoreGivesTheDefaults) {
    StoredSettings s = LoadStoredSettings();
    EXPECT_EQ(s.folder, DefaultRecordingFolder());
    EXPECT_EQ(s.videoBitrate, 1048576u);
    EXPECT_EQ(s.audioFormat, "VBR Quality 50, 44 kHz, stereo VBR");
    // The file holds minutes and the loaded value is in seconds: the default of 5 minutes loads as
    // 300.
    EXPECT_EQ(s.recording.fileSeconds, 5 * 60);
    EXPECT_EQ(s.recording.keyFrameInterval, 200u);
    EXPECT_EQ(s.recording.dateTimeCorner, 3);
    EXPECT_EQ(s.recording.transparencyPercent, 50u);
    EXPECT_EQ(s.recording.keepDays, -1);
    ASSERT_FALSE(s.folder.empty());
    // The default folder ends in a slash, unlike a stored Path, which loads as written, with or
    // without one.
    EXPECT_EQ(s.folder.back(), '/');
    // Loading writes nothing.
    EXPECT_FALSE(QFile::exists(dir_.path() + "/user.conf"));
}

TEST_F(SettingsStoreTest, DefaultFolderIsTheUsersVideosFolderMadeWhenMissing) {
    // Stands in for the user's home, so that making and removing Videos never touches the real
    // one.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // Environment variables belong to the whole process, so both are put back at the end for the
    // tests that run later.
    QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());  // no user-dirs.dirs

    // Missing: made, and recordings go there rather than into the home folder itself.
    std::string videos = (home.path() + "/Videos/").toStdString();
    EXPECT_EQ(DefaultRecordingFolder(), videos);
    EXPECT_TRUE(QFileInfo(home.path() + "/Videos").isDir());
    EXPECT_EQ(LoadStoredSettings().folder, videos);

    // A Videos that cannot be a folder: the home folder.
    ASSERT_TRUE(QDir(home.path() + "/Videos").removeRecursively());
    // A regular file now holds the name, so a folder called Videos can neither be found nor made
    // there.
    QFile plain(home.path() + "/Videos");
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    EXPECT_EQ(DefaultRecordingFolder(), (home.path() + "/").toStdString());

    qputenv("HOME", oldHome);
    // qgetenv gives an empty array for an unset variable as well as for an empty one; both are
    // restored as unset.
    if (oldConfig.isEmpty())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", oldConfig);
}

TEST_F(SettingsStoreTest, AcceptedValuesLoadUnchanged) {
    // The audio format is quoted because QSettings splits an unquoted value at its commas. Every
    // value differs from its default, so a key that was ignored would show up.
    writeUser(
        "[General]\nPath=/srv/rec/\nVideoBitrate=524288\n"
        "AudioCodec=\"VBR Quality 90, 44 kHz, stereo VBR\"\nMinutesPerFile=120\n"
        "KeyFrameInterval=10\nDateTimeCorner=0\nDateTimeTransparency=100\nKeepDays=3650\n");
    StoredSettings s = LoadStoredSettings();
    EXPECT_EQ(s.folder, "/srv/rec/");
    EXPECT_EQ(s.videoBitrate, 524288u);
    EXPECT_EQ(s.audioFormat, "VBR Quality 90, 44 kHz, stereo VBR");
    EXPECT_EQ(s.recording.fileSeconds, 120 * 60);
    EXPECT_EQ(s.recording.keyFrameInterval, 10u);
    EXPECT_EQ(s.recording.dateTimeCorner, 0);
    EXPECT_EQ(s.recording.transparencyPercent, 100u);
    EXPECT_EQ(s.recording.keepDays, 3650);
}

// One stored line each; what the affected value loads as.
struct StoredCase {
    const char* name;
    QByteArray line;
    uint32_t bitrate;    // expected VideoBitrate
    const char* audio;   // expected AudioCodec
    std::string folder;  // expected Path; empty = the default folder
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const StoredCase& c, std::ostream* os) {
    *os << c.name;
}

class MalformedValueTest : public SettingsStoreTest,
                           public ::testing::WithParamInterface<StoredCase> {};

// The default format, and so the expected value in each row whose audio text is missing or
// refused.
const char* const k50 = "VBR Quality 50, 44 kHz, stereo VBR";
const char* const k75 = "VBR Quality 75, 44 kHz, stereo VBR";

// A bitrate is judged by its value shifted right by 10: 524288 gives 512 and 262500 gives 256,
// both accepted and loaded unrounded, while 300000 gives 292 and falls back to 1048576. Audio
// formats must match exactly, including case and blanks, but an unquoted one that QSettings has
// split at its commas still counts as the whole text. For paths, 258 characters load and 300 do
// not, and typed QSettings values such as @ByteArray or @Rect are refused even when their content
// looks usable.
const StoredCase kStoredCases[] = {
    {"Bitrate512", "VideoBitrate=524288", 524288, k50, ""},
    {"Bitrate256Odd", "VideoBitrate=262500", 262500, k50, ""},  // >> 10 is 256
    {"Bitrate300kShifted292", "VideoBitrate=300000", 1048576, k50, ""},
    {"BitrateAsQuotedWord", "VideoBitrate=\"fast\"", 1048576, k50, ""},
    {"BitrateWithUnit", "VideoBitrate=524288bps", 1048576, k50, ""},
    {"BitrateNegative", "VideoBitrate=-524288", 1048576, k50, ""},
    {"BitrateTooBig", "VideoBitrate=99999999999", 1048576, k50, ""},
    {"BitrateAsByteArray", "VideoBitrate=@ByteArray(524288)", 1048576, k50, ""},
    {"BitrateAsVariant", "VideoBitrate=@Variant(\\0\\0\\0\\x3\\0\\b\\0\\0)", 1048576, k50, ""},
    {"BitrateAsList", "VideoBitrate=524288, 262144", 1048576, k50, ""},
    {"BitrateEmpty", "VideoBitrate=", 1048576, k50, ""},
    {"Audio75", "AudioCodec=\"VBR Quality 75, 44 kHz, stereo VBR\"", 1048576, k75, ""},
    {"Audio75Unquoted", "AudioCodec=VBR Quality 75, 44 kHz, stereo VBR", 1048576, k75, ""},
    {"AudioOtherCase", "AudioCodec=\"vbr quality 75, 44 KHZ, Stereo VBR\"", 1048576, k50, ""},
    {"AudioUnknown", "AudioCodec=\"CBR 128 kbps\"", 1048576, k50, ""},
    {"AudioTrailingBlank", "AudioCodec=\"VBR Quality 75, 44 kHz, stereo VBR \"", 1048576, k50, ""},
    {"AudioAsNumber", "AudioCodec=75", 1048576, k50, ""},
    {"PathPlain", "Path=/data/rec", 1048576, k50, "/data/rec"},
    {"PathWithComma", "Path=\"/data/a, b/\"", 1048576, k50, "/data/a, b/"},
    {"Path258", "Path=/" + QByteArray(257, 'p'), 1048576, k50, "/" + std::string(257, 'p')},
    {"Path300", "Path=/" + QByteArray(299, 'p'), 1048576, k50, ""},
    {"PathEmpty", "Path=", 1048576, k50, ""},
    {"PathControlChar", "Path=\"/data/\\x1b[2J\"", 1048576, k50, ""},
    {"PathInvalidUtf8", "Path=/data/\xff\xfe\x80rec", 1048576, k50, ""},
    // QSettings' \x escapes make any UTF-16 unit: a lone surrogate would load as '?'.
    {"PathUnpairedSurrogate", "Path=\"/data/\\xd800rec/\"", 1048576, k50, ""},
    {"PathSurrogatePair", "Path=\"/data/\\xd83d\\xde00/\"", 1048576, k50,
     "/data/\xf0\x9f\x98\x80/"},
    {"PathC1Control", "Path=\"/data/\\x009b[2J\"", 1048576, k50, ""},
    {"PathAsByteArray", "Path=@ByteArray(/data/)", 1048576, k50, ""},
    {"PathAsRect", "Path=@Rect(1 2 3 4)", 1048576, k50, ""},
};

TEST_P(MalformedValueTest, LoadsAsSpecified) {
    const StoredCase& c = GetParam();
    // The user file alone is written, so a refused value can only come back as the built-in
    // default, not as a machine-wide one.
    writeUser("[General]\n" + c.line + "\n");
    StoredSettings s = LoadStoredSettings();
    EXPECT_EQ(s.videoBitrate, c.bitrate);
    EXPECT_EQ(s.audioFormat, c.audio);
    // The default folder depends on the home of whoever runs the tests, so the table leaves it
    // empty and it is looked up here.
    EXPECT_EQ(s.folder, c.folder.empty() ? DefaultRecordingFolder() : c.folder);
}

// The case name becomes part of the test name, so names in the table must be unique and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, MalformedValueTest, ::testing::ValuesIn(kStoredCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Recording settings out of range or malformed fall back one by one.
TEST_F(SettingsStoreTest, RecordingSettingsOutsideTheirRangesLoadAsDefaults) {
    // All five are wrong at once. KeepDays=-2 lies just below -1, which is itself the default, and
    // DateTimeCorner=4 just above 3, so a check that is off by one would be noticed.
    writeUser(
        "[General]\nMinutesPerFile=0\nKeyFrameInterval=3001\nDateTimeCorner=4\n"
        "DateTimeTransparency=-1\nKeepDays=-2\n");
    RecordingSettings r = LoadStoredSettings().recording;
    EXPECT_EQ(r.fileSeconds, 5 * 60);
    EXPECT_EQ(r.keyFrameInterval, 200u);
    EXPECT_EQ(r.dateTimeCorner, 3);
    EXPECT_EQ(r.transparencyPercent, 50u);
    EXPECT_EQ(r.keepDays, -1);
}

TEST_F(SettingsStoreTest, GarbageFilesLoadAsDefaults) {
    QByteArray garbage;
    // Repeatable noise: 7919 is odd, so each run of 256 steps yields every byte value once, NUL
    // and line breaks included, and 4096 steps make 16 such runs. The first bytes are 13 and then
    // 7932 & 0xFF = 252.
    for (int i = 0; i < 4096; ++i)
        garbage.append(char((i * 7919 + 13) & 0xFF));
    // The NUL bytes need the explicit length 4, because QByteArray would otherwise stop at the
    // first one and the case would be an empty file.
    for (const QByteArray& bytes :
         {garbage, QByteArray("[General\nPath=/x/\n"), QByteArray("\0\0\0\0", 4),
          QByteArray("=\n==\n[]\nVideoBitrate\n"), QByteArray(100000, '[')}) {
        // Both files get the same bytes, so neither can supply a good value that hides how the
        // other one was read.
        writeUser(bytes);
        writeMachine(bytes);
        StoredSettings s = LoadStoredSettings();  // must not crash
        EXPECT_EQ(s.videoBitrate, 1048576u);
        EXPECT_EQ(s.audioFormat, k50);
    }
}

TEST_F(SettingsStoreTest, UnreadableFilesCountAsEmpty) {
    // A folder where the file should be cannot be read by anyone, root included.
    ASSERT_TRUE(QDir(dir_.path()).mkdir("user.conf"));
    // Shows that an unreadable user file does not stop the machine file from being used.
    writeMachine("[General]\nVideoBitrate=262144\n");
    EXPECT_EQ(LoadStoredSettings().videoBitrate, 262144u);
    // The folder in the way of user.conf must make the save report failure.
    EXPECT_FALSE(SaveStoredSettings(StoredSettings{}));

    if (geteuid() == 0)
        return;  // root reads a file without permissions
    // A value different from both the earlier 262144 and the default, so the check below can tell
    // a file that was still read, or remembered, from one that counted as empty.
    writeMachine("[General]\nVideoBitrate=524288\n");
    ASSERT_EQ(chmod((dir_.path() + "/machine.conf").toLocal8Bit().constData(), 0), 0);
    EXPECT_EQ(LoadStoredSettings().videoBitrate, 1048576u);
}

// QSettings reports a format error only to the reader that parsed the file; a second load of
// the unchanged file must still give what the first gave.
TEST_F(SettingsStoreTest, MalformedFileLoadsAlikeEveryTime) {
    // If the second load dropped the malformed user file, this path would appear in place of
    // /user/rec/.
    writeMachine("[General]\nPath=/site/rec/\n");
    // The two good keys stand before the broken section header and must survive it; KeepDays
    // stands after it and must not be taken as a [General] key.
    writeUser("[General]\nPath=/user/rec/\nVideoBitrate=262144\n[Unclosed\nKeepDays=7\n");
    const StoredSettings first = LoadStoredSettings();
    const StoredSettings second = LoadStoredSettings();
    EXPECT_EQ(first.folder, "/user/rec/");
    EXPECT_EQ(first.videoBitrate, 262144u);
    EXPECT_EQ(first.recording.keepDays, -1);  // not at the top level
    EXPECT_EQ(second.folder, first.folder);
    EXPECT_EQ(second.videoBitrate, first.videoBitrate);
    EXPECT_EQ(second.recording.keepDays, first.recording.keepDays);
}

TEST_F(SettingsStoreTest, UserFileOverridesTheMachineFileValueByValue) {
    writeMachine(
        "[General]\nPath=/site/rec/\nVideoBitrate=262144\n"
        "AudioCodec=\"VBR Quality 90, 44 kHz, stereo VBR\"\n");
    // Only the bitrate is set here, so the path and audio format must still come from the machine
    // file.
    writeUser("[General]\nVideoBitrate=524288\n");
    StoredSettings s = LoadStoredSettings();
    EXPECT_EQ(s.folder, "/site/rec/");
    EXPECT_EQ(s.videoBitrate, 524288u);
    EXPECT_EQ(s.audioFormat, "VBR Quality 90, 44 kHz, stereo VBR");

    // A user value that is not accepted is not replaced by the machine's: the user decided.
    writeUser("[General]\nVideoBitrate=1\n");
    // 1 >> 10 is 0, which is not accepted. The result is the built-in default and not the 262144
    // that the machine file still holds.
    EXPECT_EQ(LoadStoredSettings().videoBitrate, 1048576u);
}

// What loading did not take is listed once per key, naming the key and the file; accepted and
// missing values are not listed.
TEST_F(SettingsStoreTest, ValuesNotAcceptedAreListedByKey) {
    // An empty Path counts as missing rather than refused, so its row expects nothing to be
    // listed.
    struct Case {
        const char* line;
        const char* key;  // nullptr: nothing listed
    } cases[] = {
        {"VideoBitrate=524288", nullptr},    {"Path=", nullptr},
        {"VideoBitrate=1", "VideoBitrate"},  {"AudioCodec=\"CBR 128 kbps\"", "AudioCodec"},
        {"Path=@ByteArray(/data/)", "Path"}, {"MinutesPerFile=0", "MinutesPerFile"},
        {"KeepDays=x", "KeepDays"},
    };
    for (const Case& c : cases) {
        writeUser(QByteArray("[General]\n") + c.line + "\n");
        const std::vector<std::string> problems = LoadStoredSettings().problems;
        if (!c.key) {
            // GoogleTest evaluates the streamed message only when the check fails, which means the
            // list has an entry; front() is therefore not called on an empty list.
            EXPECT_TRUE(problems.empty()) << c.line << ": " << problems.front();
            continue;
        }
        // Fatal, because the next check indexes the first entry.
        ASSERT_EQ(problems.size(), 1u) << c.line;
        // rfind with position 0 can match only at the start, so this is a prefix test: key, file
        // and wording are fixed, while the reason after the bracket may vary.
        EXPECT_EQ(problems[0].rfind(
                      std::string(c.key) + " in " + UserSettingsFile() + " is not accepted (", 0),
                  0u)
            << problems[0];
    }
}

// A FIFO (or anything else that is not a regular file) in a settings file's place is neither
// read (which would block the start for ever) nor written.
TEST_F(SettingsStoreTest, ASettingsFileThatIsNotARegularFileIsRefused) {
    const std::string user = UserSettingsFile();
    // Nothing ever opens the writing end, so a plain open for reading would hang the test instead
    // of failing it.
    ASSERT_EQ(mkfifo(user.c_str(), 0600), 0);
    writeMachine("[General]\nVideoBitrate=262144\n");
    StoredSettings s = LoadStoredSettings();
    EXPECT_EQ(s.videoBitrate, 262144u) << "the other file is still read";
    ASSERT_EQ(s.problems.size(), 1u);
    EXPECT_EQ(s.problems[0], user + " is not a regular file: not read");
    // A save must be refused as well, even though replacing the path might be possible in a folder
    // the test owns.
    EXPECT_FALSE(SaveStoredSettings(StoredSettings{}));
    struct stat info {};
    // stat does not open the FIFO and so cannot block. A save that had put a regular file in its
    // place would be caught here.
    ASSERT_EQ(stat(user.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(SettingsStoreTest, SaveThenLoadReturnsTheSameValues) {
    StoredSettings in;
    in.folder = "/media/rec, drive \xc3\xa9t\xc3\xa9/";  // comma and non-ASCII survive
    // Not a multiple of 1024: it has to come back as 262500, not rounded down to 262144.
    in.videoBitrate = 262500;
    in.audioFormat = k75;
    in.driver = "vivid (vivid) /dev/video0";  // the capture driver Settings chose
    in.previewActualSize = true;
    // Filled by position: seconds per file, key frame interval, corner, transparency percent, days
    // to keep. The file stores minutes, so the length is a whole number of them to survive the
    // round trip.
    in.recording = {30 * 60, 1000, 1, 25, 14};
    ASSERT_TRUE(SaveStoredSettings(in));
    StoredSettings out = LoadStoredSettings();
    EXPECT_EQ(out.driver, in.driver);
    EXPECT_TRUE(out.previewActualSize);
    EXPECT_EQ(out.folder, in.folder);
    EXPECT_EQ(out.videoBitrate, in.videoBitrate);
    EXPECT_EQ(out.audioFormat, in.audioFormat);
    EXPECT_EQ(out.recording.fileSeconds, 30 * 60);
    EXPECT_EQ(out.recording.keyFrameInterval, 1000u);
    EXPECT_EQ(out.recording.dateTimeCorner, 1);
    EXPECT_EQ(out.recording.transparencyPercent, 25u);
    EXPECT_EQ(out.recording.keepDays, 14);
    // The machine-wide file is never written.
    EXPECT_FALSE(QFile::exists(dir_.path() + "/machine.conf"));
}

// The archive's settings under their configuration-file names, saved and loaded back.
TEST_F(SettingsStoreTest, ArchiveSettingsSaveAndLoadBack) {
    StoredSettings in;
    in.archive.url = "s3://evidence/site-a";
    in.archive.endpoint = "http://127.0.0.1:7480";
    in.archive.credentials = "/etc/lumarectix/archive-credentials";
    in.archive.retainDays = 400;
    // In memory the mode is upper case, while the file has it in lower case; the raw check and the
    // reload below cover both directions.
    in.archive.mode = "COMPLIANCE";
    in.archive.requireLock = true;
    in.archive.maxBytesPerSecond = 2000000;
    ASSERT_TRUE(SaveStoredSettings(in));
    // Reads the file as bytes, not through the store, because a key misspelt alike in saving and
    // loading would still pass a round trip.
    QFile raw(QString::fromStdString(UserSettingsFile()));
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray file = raw.readAll();
    for (const char* line : {"archive=s3://evidence/site-a", "archive-endpoint=http://127.0.0.1:7480",
                             "archive-retain-days=400", "archive-mode=compliance",
                             "archive-require-lock=yes", "archive-max-rate=2000000"})
        EXPECT_TRUE(file.contains(line)) << line << " in\n" << file.toStdString();
    StoredSettings out = LoadStoredSettings();
    EXPECT_TRUE(out.problems.empty()) << out.problems.front();
    EXPECT_EQ(out.archive.url, in.archive.url);
    EXPECT_EQ(out.archive.endpoint, in.archive.endpoint);
    EXPECT_EQ(out.archive.credentials, in.archive.credentials);
    EXPECT_EQ(out.archive.retainDays, 400);
    EXPECT_EQ(out.archive.mode, "COMPLIANCE");
    EXPECT_TRUE(out.archive.requireLock);
    EXPECT_EQ(out.archive.maxBytesPerSecond, 2000000);

    // Archiving off is saved as empty texts and loads as off, without a problem.
    ASSERT_TRUE(SaveStoredSettings(StoredSettings{}));
    // Reuses the file that held a full archive setup, so an old address left behind by the save
    // would show up as archiving still enabled.
    out = LoadStoredSettings();
    EXPECT_FALSE(out.archive.enabled());
    EXPECT_TRUE(out.problems.empty()) << out.problems.front();
}

// A stored archive value its option would refuse loads as its default and is listed by key;
// the other archive values stay as stored.
TEST_F(SettingsStoreTest, RefusedArchiveValuesLoadAsDefaultsAndAreListed) {
    // The refused rows include the upper-case mode, although that is the form used in memory, and
    // 1 for a yes/no value. A rate may carry a unit, as 2M does, but may not be negative.
    struct Case {
        const char* name;
        const char* line;
        const char* key;  // nullptr: accepted
    } cases[] = {
        {"Address", "archive=s3://evidence/a", nullptr},
        {"AddressNotS3", "archive=https://evidence/a", "archive"},
        {"AddressBadBucket", "archive=s3://EV", "archive"},
        {"EndpointWithUser", "archive-endpoint=\"http://u:p@127.0.0.1:7480\"", "archive-endpoint"},
        {"EndpointNoScheme", "archive-endpoint=127.0.0.1:7480", "archive-endpoint"},
        {"RetainDaysNegative", "archive-retain-days=-1", "archive-retain-days"},
        {"RetainDaysTooMany", "archive-retain-days=36501", "archive-retain-days"},
        {"ModeUnknown", "archive-mode=strict", "archive-mode"},
        {"ModeUpperCase", "archive-mode=GOVERNANCE", "archive-mode"},
        {"RequireLockAsNumber", "archive-require-lock=1", "archive-require-lock"},
        {"MaxRateWithUnit", "archive-max-rate=2M", nullptr},
        {"MaxRateNegative", "archive-max-rate=-1000", "archive-max-rate"},
    };
    // (Each line differs in length from the one before: QSettings takes a file of the same size
    // and time as the one it parsed for that one.)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A good endpoint comes first as the bystander value. In the endpoint rows the case line
        // repeats the key, and the later line is the one that counts, so the good value does not
        // mask the bad one.
        writeUser(QByteArray("[General]\narchive-endpoint=http://127.0.0.1:7480\n") + c.line +
                  "\n");
        StoredSettings s = LoadStoredSettings();
        // The expected fallbacks come from a default-constructed config, so this test need not
        // change when a default does.
        const ArchiveConfig defaults;
        // Accepted rows check only that nothing is listed, not the value loaded.
        if (!c.key) {
            EXPECT_TRUE(s.problems.empty()) << s.problems.front();
            continue;
        }
        ASSERT_EQ(s.problems.size(), 1u);
        EXPECT_EQ(s.problems[0].rfind(
                      std::string(c.key) + " in " + UserSettingsFile() + " is not accepted (", 0),
                  0u)
            << s.problems[0];
        const std::string key = c.key;
        if (key == "archive") {
            EXPECT_EQ(s.archive.url, defaults.url);
        }
        if (key == "archive-endpoint") {
            EXPECT_EQ(s.archive.endpoint, defaults.endpoint);
        } else {
            // For each other refused key, the good endpoint must come through untouched.
            EXPECT_EQ(s.archive.endpoint, "http://127.0.0.1:7480");
        }
        if (key == "archive-retain-days") {
            EXPECT_EQ(s.archive.retainDays, defaults.retainDays);
        }
        if (key == "archive-mode") {
            EXPECT_EQ(s.archive.mode, defaults.mode);
        }
        if (key == "archive-require-lock") {
            EXPECT_EQ(s.archive.requireLock, defaults.requireLock);
        }
        if (key == "archive-max-rate") {
            EXPECT_EQ(s.archive.maxBytesPerSecond, defaults.maxBytesPerSecond);
        }
    }
}

TEST_F(SettingsStoreTest, SaveIntoAnUnwritablePlaceReportsFailure) {
    // Linux lets nobody create entries directly in /proc, root included, so the failure does not
    // depend on who runs the tests. TearDown clears this override too.
    qputenv("LUMARECTIX_SETTINGS_DIR", "/proc/lumarectix-not-writable");
    EXPECT_FALSE(SaveStoredSettings(StoredSettings{}));
    // Loading from a folder that does not exist still gives usable defaults.
    EXPECT_EQ(LoadStoredSettings().videoBitrate, 1048576u);
}

// Calls the acceptance checks directly and needs no files, hence no fixture.
TEST(SettingsAcceptance, BitratesAndAudioFormats) {
    EXPECT_TRUE(IsAcceptedVideoBitrate(262144));
    // The shift drops the low 10 bits, so 262144 to 263167 all give 256 and pass, while 262143
    // gives 255 and fails.
    EXPECT_TRUE(IsAcceptedVideoBitrate(262144 + 1023));
    EXPECT_FALSE(IsAcceptedVideoBitrate(262144 - 1));
    EXPECT_TRUE(IsAcceptedVideoBitrate(1048576));
    EXPECT_FALSE(IsAcceptedVideoBitrate(0));
    // Every format in the shared list must pass its own check, so an entry added there is covered
    // without changing this test.
    for (const char* f : kAudioFormats)
        EXPECT_TRUE(IsAcceptedAudioFormat(f));
    EXPECT_FALSE(IsAcceptedAudioFormat(""));
}

}  // namespace
}  // namespace lx
