// The manifest's lines and its writer: values escaped, a torn last line reported and then cut
// and recorded, a key that is open to others refused without stopping anything.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "evidence/manifest.h"
#include "evidence/verify.h"
#include "tests/recorder/manifest_lines.h"
#include "tests/recorder/rig.h"

namespace lx::test {
namespace {

TEST(Manifest, LinesRoundTripWithEscapedValues) {
    ManifestLine l;
    l.set("ev", "start");
    l.set("codec", "Windows Media Video 8");
    l.set("odd", "a=b%c\td\xc3\xa9");
    ManifestLine back;
    ASSERT_TRUE(ParseLine(FormatLine(l), &back));
    EXPECT_EQ(back.fields, l.fields);
    EXPECT_EQ(FormatLine(l).find('\t'), std::string::npos);
    EXPECT_FALSE(ParseLine("LXM1 broken", &back));
    EXPECT_FALSE(ParseLine("XXX1 a=b", &back));
    EXPECT_EQ(ParseUtcMs(FormatUtc(1'766'090'101'120)), 1'766'090'101'120);
    EXPECT_EQ(ParseUtcMs("2026-03-29T03:00:00.000+02:00"), ParseUtcMs("2026-03-29T01:00:00Z"));
}

class ManifestFolder : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = makeTempFolder("manifest");
        keyPath_ = makeTempFolder("key") + "recorder-key.ed25519";
    }
    std::string folder_, keyPath_;
};

// A crash in the middle of a line leaves its start behind: the verifier names it, and the next
// writer cuts it off and records that. What the line said is lost, so the verifier still names
// it, now as the recorded cut, and nothing else.
TEST_F(ManifestFolder, TornLastLineIsReportedThenCutAndRecorded) {
    SigningKey key = LoadOrCreateKey(keyPath_);
    ASSERT_TRUE(key.valid()) << key.error;
    struct stat st;
    ASSERT_EQ(stat(keyPath_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        ManifestWriter w;
        ASSERT_TRUE(w.open(folder_, key, 1000));
        ManifestLine l;
        l.set("ev", "lowdisk");
        ASSERT_TRUE(w.append(l, 2000));
    }
    {
        std::ofstream out(folder_ + kManifestName, std::ios::app);
        out << "LXM1 seq=2 ev=file at=2026";  // what a kill during the write leaves
    }
    VerifyReport torn = VerifyFolder(folder_);
    ASSERT_EQ(torn.findings.size(), 1u) << joined(torn.findings);
    EXPECT_EQ(torn.findings[0].rfind("torn line", 0), 0u) << torn.findings[0];

    ManifestWriter again;
    ASSERT_TRUE(again.open(folder_, key, 3000));
    std::vector<ManifestLine> lines = linesOf(folder_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].get("ev"), "torn");
    EXPECT_EQ(lines[2].getInt("bytes"), 26);
    EXPECT_EQ(lines[2].getInt("seq"), 2);
    VerifyReport after = VerifyFolder(folder_);
    ASSERT_EQ(after.findings.size(), 1u) << joined(after.findings);
    EXPECT_EQ(after.findings[0].rfind("torn line: before line 3 ", 0), 0u) << after.findings[0];
}

// A key others can read is never used (nor loosened or replaced); the lines still go in,
// unsigned and saying why, and the verifier names each of them.
TEST_F(ManifestFolder, KeyOpenToOthersIsRefusedAndLinesSayWhy) {
    ASSERT_TRUE(LoadOrCreateKey(keyPath_).valid());
    ASSERT_EQ(chmod(keyPath_.c_str(), 0644), 0);
    SigningKey key = LoadOrCreateKey(keyPath_);
    EXPECT_FALSE(key.valid());
    EXPECT_NE(key.error.find("other users"), std::string::npos) << key.error;
    struct stat st;
    ASSERT_EQ(stat(keyPath_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // left as found, for the operator to look at

    ManifestWriter w;
    ASSERT_TRUE(w.open(folder_, key, 1000));
    ManifestLine l;
    l.set("ev", "start");
    ASSERT_TRUE(w.append(l, 2000));
    std::vector<ManifestLine> lines = linesOf(folder_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].get("sig"), "-");
    EXPECT_NE(lines[1].get("nosig").find("other users"), std::string::npos);
    VerifyReport r = VerifyFolder(folder_);
    EXPECT_EQ(r.findings.size(), 2u) << joined(r.findings);
    for (const std::string& f : r.findings)
        EXPECT_EQ(f.rfind("unsigned line", 0), 0u) << f;
}

// A line that names something other than a recording of the folder (a path out of it) is a
// finding, and the verifier never opens what it names.
TEST_F(ManifestFolder, ANameThatIsAPathIsNeverOpened) {
    SigningKey key = LoadOrCreateKey(keyPath_);
    ASSERT_TRUE(key.valid());
    const std::string outside = makeTempFolder("outside");
    { std::ofstream(outside + "00001-20260101000000.wmv") << "not evidence"; }
    const std::string name = "../" + outside.substr(outside.rfind('/', outside.size() - 2) + 1) +
                             "00001-20260101000000.wmv";
    ManifestWriter w;
    ASSERT_TRUE(w.open(folder_, key, 1000));
    ManifestLine l;
    l.set("ev", "file");
    l.set("name", name);
    l.set("size", 12);
    l.set("sha256", std::string(64, '0'));
    ASSERT_TRUE(w.append(l, 2000));
    VerifyReport r = VerifyFolder(folder_);
    ASSERT_EQ(r.findings.size(), 1u) << joined(r.findings);
    EXPECT_NE(r.findings[0].find("not a recording's name"), std::string::npos) << r.findings[0];
    EXPECT_EQ(r.filesChecked, 0);
}

// A manifest signed throughout by another key that names the pinned key's fingerprint in its
// first line is still another recorder's: the fingerprint is the key's own, never the line's
// claim. The first line names the machine and host it was begun on.
TEST_F(ManifestFolder, ThePinnedKeyIsCheckedByTheKeyNotByWhatTheLineClaims) {
    SigningKey pinned = LoadOrCreateKey(keyPath_);
    SigningKey other = LoadOrCreateKey(makeTempFolder("other-key") + "recorder-key.ed25519");
    ASSERT_TRUE(pinned.valid() && other.valid());
    {
        ManifestWriter w;
        ASSERT_TRUE(w.open(folder_, pinned, 1000));
    }
    VerifyReport genuine = VerifyFolder(folder_, {false, KeyFingerprint(pinned.publicKey)});
    EXPECT_TRUE(genuine.ok()) << joined(genuine.findings);
    EXPECT_EQ(genuine.machine.size(), 64u);
    EXPECT_FALSE(genuine.host.empty());

    ManifestLine first;
    first.set("seq", 0);
    first.set("ev", "manifest");
    first.set("at", FormatUtc(1000));
    first.set("version", 1);
    first.set("key", ToHex(other.publicKey.data(), 32));
    first.set("fpr", KeyFingerprint(pinned.publicKey));  // the claim
    first.set("prev", std::string(64, '0'));
    std::string text = FormatLine(first);
    text += " sig=" + SignText(other, text);
    std::ofstream(folder_ + kManifestName, std::ios::trunc) << text << "\n";
    VerifyReport forged = VerifyFolder(folder_, {false, KeyFingerprint(pinned.publicKey)});
    ASSERT_EQ(forged.findings.size(), 1u) << joined(forged.findings);
    EXPECT_EQ(forged.findings[0].rfind("key mismatch", 0), 0u) << forged.findings[0];
    EXPECT_EQ(forged.fingerprint, KeyFingerprint(other.publicKey));
}

// A start-up line about a file already listed, as an older recorder wrote them (it repaired and
// removed listed files): the verifier takes it only when it starts from the content listed.
TEST_F(ManifestFolder, AStartUpLineAboutAListedFileMustStartFromItsListedContent) {
    struct Case {
        const char* what;
        const char* ev;
        const char* reason;
        const char* oldSha;  // what the line says the file held before
        bool finding;
    };
    const std::string listed(64, 'a');
    const Case cases[] = {
        {"repaired from the listed content", "repair", "", "aaaa", false},
        {"repaired from other content", "repair", "", "bbbb", true},
        {"removed as header-only from other content", "removed", "no-recorded-data", "bbbb", true},
        {"adopted with other content", "adopt", "", "bbbb", true},
    };
    SigningKey key = LoadOrCreateKey(keyPath_);
    ASSERT_TRUE(key.valid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = makeTempFolder("startup-line");
        const std::string name = "00001-20300101000000.wmv";
        {
            ManifestWriter w;
            ASSERT_TRUE(w.open(folder, key, 1000));
            ManifestLine file;
            file.set("ev", "file");
            file.set("name", name);
            file.set("num", 1);
            file.set("size", 10);
            file.set("sha256", listed);
            ASSERT_TRUE(w.append(file, 2000));
            ManifestLine l;
            l.set("ev", c.ev);
            l.set("name", name);
            if (*c.reason)
                l.set("reason", c.reason);
            std::string old;
            for (int k = 0; k < 16; ++k)
                old += c.oldSha;
            l.set(std::string(c.ev) == "adopt" ? "sha256" : "old_sha256", old);
            if (std::string(c.ev) == "repair")
                l.set("sha256", std::string(64, 'c'));
            ASSERT_TRUE(w.append(l, 3000));
        }
        VerifyReport r = VerifyFolder(folder);
        const std::string all = joined(r.findings);
        EXPECT_EQ(all.find("edited file " + name + ": ") != std::string::npos &&
                      all.find("line 2") != std::string::npos,
                  c.finding)
            << all;
    }
}

}  // namespace
}  // namespace lx::test
