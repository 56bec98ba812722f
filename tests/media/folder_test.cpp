// The recording folder: path form, name matching and numbering on real folders, free space.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/folder.h"

using namespace lx;
namespace fs = std::filesystem;

namespace {

// A fresh folder under the system's temporary folder, removed at the end.
struct TempFolder {
    // The recording folder sits one level below the folder mkdtemp makes, and the destructor
    // removes its parent. The leaf must therefore be a single name: with "a/b" only "a" would go
    // and the temporary folder would stay behind.
    fs::path path;
    explicit TempFolder(const std::string& leaf = "rec") {
        // mkdtemp overwrites the six X in place, so the template has to be a writable string.
        // Afterwards tmpl itself holds the real name, and the returned pointer serves only for the
        // check.
        std::string tmpl = (fs::temp_directory_path() / "lx-folder-XXXXXX").string();
        char* made = mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        path = fs::path(tmpl) / leaf;
        fs::create_directories(path);
    }
    ~TempFolder() {
        // With the error_code overload a failed removal is not thrown as an exception, which would
        // end the process when it left a destructor.
        std::error_code ec;
        fs::remove_all(path.parent_path(), ec);
    }
    std::string str() const { return path.string(); }
    // The unnamed stream is closed at the end of the statement, so the file is complete before a
    // scan runs. The name's bytes go to the system unchanged, which lets a test create names that
    // are not UTF-8.
    void touch(const std::string& name) const { std::ofstream(path / name) << "x"; }
};

}  // namespace

TEST(Folder, NormaliseAppendsOneSlash) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/rec", "/rec/"}, {"/rec/", "/rec/"}, {"rec", "rec/"},
        {"/", "/"},        {"", ""},           {"/m\xC3\xA4rz", "/m\xC3\xA4rz/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NormaliseFolder(c.in), c.out) << c.in;
}

// The form is 24 characters, counted as UTF-8 characters and not as bytes: five of any kind, a
// hyphen, fourteen of any kind, and ".wmv" in either case. The rows with \xFF, a cut \xC3 and
// \xC0\xAF are 24 bytes long, so a check that counted bytes would accept them.
TEST(Folder, MatchesOnlyTheRecordingNameForm) {
    struct Case {
        // The row of 24 hyphens has the right length and a hyphen in the right place, and fails
        // only by its ending.
        std::string name;
        bool matches;
    } cases[] = {
        {"00007-20070301120000.wmv", true},
        {"00007-20070301120000.WMV", true},
        {"abcde-xxxxxxxxxxxxxx.wmv", true},
        {"0000\xC3\xA9-20070301120000.wmv", true},          // 24 characters, 25 bytes
        {"0000\xF0\x9F\x8E\xA5-20070301120000.wmv", true},  // one 4-byte character
        {"0007-20070301120000.wmv", false},                 // 23
        {"000007-20070301120000.wmv", false},               // 25
        {"00007-200703011200000.wmv", false},
        {"00007_20070301120000.wmv", false},
        {"00007-20070301120000.avi", false},
        {"00007-20070301120000xwmv", false},
        {"0000\xFF-20070301120000.wmv", false},         // not UTF-8
        {"0000\xC3-20070301120000.wmv", false},         // cut sequence
        {"000\xC0\xAF-20070301120000.wmv", false},      // overlong '/'
        {"000\xED\xA0\x80-20070301120000.wmv", false},  // a surrogate
        {"", false},
        {std::string(24, '-'), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchesRecordingPattern(c.name), c.matches) << c.name;
}

// Leading white space is skipped, then one sign is taken, then digits up to the first other
// character: "  12a-" gives 12. Without digits the result is 0, so 0 alone does not tell file
// number 0 from a name without a number.
TEST(Folder, ReadsTheNumberLikeStrtol) {
    struct Case {
        std::string name;
        int32_t number;
    } cases[] = {
        {"00007-20070301120000.wmv", 7},
        {"99999-20070301120000.wmv", 99999},
        {"abcde-20070301120000.wmv", 0},
        {"  12a-20070301120000.wmv", 12},
        {"-0012-20070301120000.wmv", -12},
        {"+0012-20070301120000.wmv", 12},
        {"123456", 12345},  // five characters only
        {" \t\n\r7", 7},
        {"    -", 0},
        {"--1", 0},
        {"", 0},
        {"4", 4},
        {"1\xC3\xA9", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileNumberFromName(c.name), c.number) << c.name;
}

// The result is the greatest number plus one, whatever the dates say: 00007 and 00012 give 13. A
// name counts only if it has the full form and a real number in front. " 0099-" shows this is
// stricter than FileNumberFromName, which skips the space and would read 99, yet 43 is expected
// after 00042.
TEST(Folder, ScanContinuesAfterTheGreatestName) {
    struct Case {
        const char* what;
        std::vector<std::string> files;
        // The scan does not wrap: after 99999 it gives 100000, which no longer fits five digits.
        // NextUnusedFileNumber is what turns that value into 0.
        int32_t next;
    } cases[] = {
        {"empty folder", {}, 0},
        {"no match", {"notes.txt", "00005-20070301000000.avi"}, 0},
        {"higher number wins over later date",
         {"00007-20070301000000.wmv", "00012-20070228000000.wmv"},
         13},
        {"99999 gives 100000", {"00001-20070301000000.wmv", "99999-20070301000000.wmv"}, 100000},
        // A name of the recording form without a number (a copy made by a file manager) does
        // not restart the numbering beside the real recordings.
        {"letters are no number", {"00005-20070301000000.wmv", "abcde-20070301000000.wmv"}, 6},
        {"a stray copy beside 00042",
         {"00042-20261218185951.wmv", "Copy -20261218185951.wmv", " 0099-20261218185951.wmv"},
         43},
        {"only strays", {"Copy -20261218185951.wmv"}, 0},
        {"only 24-character names",
         {"00005-20070301000000.wmv", "00099-2007030100000.wmv", "00100-200703010000000.wmv"},
         6},
        {"UTF-8 name sorts after ASCII",
         {"00008-20070301000000.wmv",
          "\xC3\xA9"
          "0001-20070301000000.wmv"},
         9},
    };
    for (const Case& c : cases) {
        // Each row gets its own folder, as files left from an earlier row would raise the number
        // found.
        TempFolder folder;
        for (const std::string& f : c.files)
            folder.touch(f);
        EXPECT_EQ(ScanNextFileNumber(NormaliseFolder(folder.str())), c.next) << c.what;
        // A caller may pass the folder with or without the closing slash that NormaliseFolder
        // adds.
        EXPECT_EQ(ScanNextFileNumber(folder.str()), c.next) << c.what << " (no slash)";
    }
}

// Entries that must not count carry numbers above 4, so a wrong result names the culprit: 301
// means the folder was counted, 401 the link to a file, 501 the dangling link, 701 the pipe.
TEST(Folder, ScanCountsOnlyRegularFiles) {
    TempFolder folder;
    folder.touch("00004-20070301000000.wmv");
    fs::create_directory(folder.path / "00300-20070301000000.wmv");
    // The target is a regular file, so a type check that follows links would count this entry. The
    // type of the entry itself decides.
    fs::create_symlink(folder.path / "00004-20070301000000.wmv",
                       folder.path / "00400-20070301000000.wmv");
    fs::create_symlink(folder.path / "missing", folder.path / "00500-20070301000000.wmv");
    folder.touch("0060\xFF-20070301000000.wmv");
    folder.touch("9999\xFE\xFF-20070301000000.wmv");
    // A failure stops the test here, since without the pipe the check below would pass without
    // having tested it.
    ASSERT_EQ(mkfifo((folder.path / "00700-20070301000000.wmv").c_str(), 0600), 0);
    folder.touch("Copy -20070301000000.wmv");  // the form, but no number
    // Number 2 lies below 4 and leaves the scan's result alone; that the capital ending is
    // accepted shows only in RecordingNames.
    folder.touch("00002-20070301000000.WMV");
    EXPECT_EQ(ScanNextFileNumber(NormaliseFolder(folder.str())), 5);
    // The recording names the retention, the repair check and the manifest go through: the
    // regular files of the form, numbered or not, sorted.
    EXPECT_EQ(RecordingNames(folder.str()),
              std::vector<std::string>({"00002-20070301000000.WMV", "00004-20070301000000.wmv",
                                        "Copy -20070301000000.wmv"}));
}

// The number a new file gets: the first one from the continued number on that no entry holds,
// whatever the entry is (a dangling link or a folder holds its number too).
TEST(Folder, NextUnusedNumberSkipsEveryTakenName) {
    struct Case {
        const char* what;
        // Only the number has to match for a name to be taken: the three files of the second row
        // have different times, and 1, 2 and 3 are all passed over.
        std::vector<std::string> files, dangling;
        // A start above 99999 becomes 0, so 0xFFFFFFFF begins at 0, finds it taken and gives 1.
        // From 99999 the search tries 99999, then 0, then 1.
        uint32_t from, next;
    } cases[] = {
        {"free", {"00003-20070301000000.wmv"}, {}, 4, 4},
        {"taken by another recorder's files",
         {"00001-20070301000000.wmv", "00002-20070301000001.wmv", "00003-20070301000002.wmv"},
         {},
         1,
         4},
        {"a dangling link holds its number", {}, {"00007-20070301000000.wmv"}, 7, 8},
        {"strays hold nothing", {"Copy -20070301000000.wmv", "notes.txt"}, {}, 0, 0},
        {"wraps after 99999",
         {"99999-20070301000000.wmv", "00000-20070301000000.wmv"},
         {},
         99999,
         1},
        {"above 99999 counts as 0", {}, {}, 100000, 0},
        {"the construction value", {"00000-20070301000000.wmv"}, {}, 0xFFFFFFFF, 1},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        for (const std::string& f : c.files)
            folder.touch(f);
        // Nothing named "missing" is created, so the links dangle. An existence check that follows
        // links would call their numbers free.
        for (const std::string& f : c.dangling)
            fs::create_symlink(folder.path / "missing", folder.path / f);
        EXPECT_EQ(NextUnusedFileNumber(NormaliseFolder(folder.str()), c.from), c.next) << c.what;
    }
    // If the folder cannot be read, the number asked for comes back unchanged.
    EXPECT_EQ(NextUnusedFileNumber("/nonexistent/folder/", 5), 5u);
}

// A folder that cannot be scanned gives 0, the same as one without recordings, so the caller
// cannot tell the two apart from the result.
TEST(Folder, ScanOfMissingOrUnusableFolderIsZero) {
    TempFolder folder;
    folder.touch("00004-20070301000000.wmv");
    EXPECT_EQ(ScanNextFileNumber(""), 0);
    EXPECT_EQ(ScanNextFileNumber((folder.path / "absent/").string()), 0);
    EXPECT_EQ(ScanNextFileNumber((folder.path / "00004-20070301000000.wmv").string()), 0);
    EXPECT_EQ(ScanNextFileNumber((folder.path / "00004-20070301000000.wmv/").string()), 0);

    // The literal is split because a hex escape takes in every hex digit after it: "\xA4c" would
    // be read as one escape.
    TempFolder named(
        "r\xC3\xA4"
        "c");
    named.touch("00041-20070301000000.wmv");
    EXPECT_EQ(ScanNextFileNumber(NormaliseFolder(named.str())), 42);
}

// Bytes are blocks times fragment size, and megabytes are units of 1048576 bytes, rounded down:
// 1310720 * 4096 = 5368709120, which is 5120. In the last row the product is 2^70 and is held at
// UINT64_MAX; dividing that by 2^20 leaves 2^44 - 1, whose low 32 bits are UINT32_MAX.
TEST(Folder, FreeSpaceArithmetic) {
    struct Case {
        uint64_t blocks, fragment, bytes;
        uint32_t megabytes;
    } cases[] = {
        {1310720, 4096, 5368709120ull, 5120},
        {10485760, 512, 5368709120ull, 5120},
        {1, 1048575, 1048575, 0},
        {0, 4096, 0, 0},
        // 4 PiB + 1 MiB: the mebibytes are cut to 32 bits.
        {(4ull << 50) / 4096 + 256, 4096, (4ull << 50) + (1 << 20), 1},
        // Beyond 64 bits: saturated.
        {1ull << 40, 1ull << 30, UINT64_MAX, UINT32_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FreeBytesFromStatvfs(c.blocks, c.fragment), c.bytes);
        EXPECT_EQ(MegabytesFromFreeBytes(c.bytes), c.megabytes);
    }
}

TEST(Folder, FreeSpaceOfRealFolders) {
    TempFolder folder;
    bool ok = false;
    const uint64_t bytes = FreeDiskBytes(NormaliseFolder(folder.str()), &ok);
    EXPECT_TRUE(ok);
    EXPECT_GT(bytes, 0u);
    // Megabytes are rounded down, so this needs at least 1 MiB free under the temporary folder.
    EXPECT_GT(FreeDiskMegabytes(NormaliseFolder(folder.str())), 0u);

    // Set to true first, so that the false below must have been written by the call.
    ok = true;
    EXPECT_EQ(FreeDiskBytes((folder.path / "absent/").string(), &ok), 0u);
    EXPECT_FALSE(ok);
    // There is no success flag here: a missing folder and a full disk both read as 0.
    EXPECT_EQ(FreeDiskMegabytes((folder.path / "absent/").string()), 0u);
    EXPECT_EQ(FreeDiskMegabytes(""), 0u);
}
