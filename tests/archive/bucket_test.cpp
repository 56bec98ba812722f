// lumarectix-verify s3://… and lumarectix-export --from s3://… against folders archived in the
// test cluster: a chain lumarectix-record really recorded, each closed file stored with the
// archive library and its "archived" line appended with the recorder's own key, manifest.txt
// stored again after each. The bucket is then changed with awscli and the same keys, the second
// path any holder of the keys has, and verify must name each change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "archive/archive_queue.h"
#include "archive/archive_upload.h"
#include "archive/s3_client.h"
#include "evidence/manifest.h"
#include "tests/app/child.h"
#include "tests/archive/cluster.h"

namespace lx::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRunSec = 600;
const std::string kPrefix = "site1/pc07/card0/";

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Trimmed(std::string t) {
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
        t.pop_back();
    return t;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How a folder is archived for a case.
struct Archiving {
    bool lock = true;                 // the bucket made with Object Lock (and so versioned)
    std::string mode = "COMPLIANCE";  // retention mode, with lock
    bool leaveLastFile = false;       // the last closed file not archived (yet)
    int64_t partBytes = 0;            // a multipart upload of files larger than this
};

class ArchivedFolder : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        settings_ = new TempFolder("bucket-settings");
        setenv("LUMARECTIX_SETTINGS_DIR", settings_->path.c_str(), 1);
        master_ = new TempFolder("bucket-master");
        ChildProcess rec({LX_RECORD_BINARY, "--driver", "Test Signal", "--folder", master_->path,
                          "--file-length", "2s", "--for", "7s", "--clock-speed", "4", "--bitrate",
                          "256"});
        ASSERT_EQ(ExitCode(rec.wait(kRunSec)), 0) << rec.output();
    }
    static void TearDownTestSuite() {
        delete master_;
        delete settings_;
    }

    void SetUp() override {
        const char* dir = std::getenv("LX_CEPH_DIR");
        if (!dir || !fs::exists(fs::path(dir) / "endpoint"))
            GTEST_SKIP() << "no test cluster (tools/ceph-test-cluster.sh did not start one)";
        cluster_ = dir;
        credentials_ = (cluster_ / "credentials").string();
        target_.endpoint = Trimmed(ReadText(cluster_ / "endpoint"));
        std::string error;
        ASSERT_TRUE(LoadS3Credentials(credentials_, &target_.credentials, &error)) << error;
        std::string name =
            std::string("lx-b-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name)
            c = std::isalnum(static_cast<unsigned char>(c))
                    ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                    : '-';
        target_.bucket = name.substr(0, 50) + "-" + std::to_string(getpid());
        work_ = std::make_unique<TempFolder>("bucket-work");
        folder_ = work_->path + "card0/";
        fs::copy(master_->path, folder_, fs::copy_options::recursive);
        ASSERT_FALSE(HasFatalFailure());
    }

    // Debian's awscli against the cluster with the recorder's keys; its exit status and output.
    int Aws(const std::string& args, std::string* out = nullptr) {
        TestCluster cluster;
        cluster.endpoint = target_.endpoint;
        cluster.credentials = credentials_;
        return cluster.Aws(args, out);
    }
    void AwsOk(const std::string& args) {
        std::string out;
        ASSERT_EQ(Aws(args, &out), 0) << args << "\n" << out;
    }

    // The closed files as the recorder's lines list them, in order.
    std::vector<ManifestLine> FileLines() {
        std::vector<ManifestLine> files;
        for (const std::string& text : ReadManifest(folder_ + kManifestName).lines) {
            ManifestLine l;
            if (ParseLine(text, &l) && l.get("ev") == "file")
                files.push_back(l);
        }
        return files;
    }

    void PutManifest(const S3Retention& retention) {
        const std::string bytes = ReadText(folder_ + kManifestName);
        S3Response put =
            S3PutObject(target_, kPrefix + kManifestName,
                        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), retention);
        ASSERT_TRUE(put.ok()) << put.describe();
    }

    // The folder into a new bucket as the recorder archives it: each closed file stored and
    // checked, its archived line signed with the recorder's key, the manifest stored after it.
    void Archive(const Archiving& how) {
        AwsOk("s3api create-bucket --bucket " + target_.bucket +
              (how.lock ? " --object-lock-enabled-for-bucket" : ""));
        const SigningKey key = LoadKey(DefaultKeyPath());
        ASSERT_TRUE(key.valid()) << key.error;
        ArchiveUploadOptions options;
        if (how.partBytes)
            options.partBytes = how.partBytes;
        if (how.lock)
            options.retention = {how.mode, RetainUntil(NowMs() / 1000, 1)};
        std::vector<ManifestLine> files = FileLines();
        ASSERT_GE(files.size(), 3u);
        if (how.leaveLastFile)
            files.pop_back();
        for (const ManifestLine& f : files) {
            const std::string name = f.get("name");
            ArchiveUploadResult r =
                ArchiveUpload(target_, folder_ + name, kPrefix + name, options, f.get("sha256"));
            ASSERT_TRUE(r.ok) << r.error;
            names_.push_back(name);
            versions_.push_back(r.versionId);
            ManifestWriter writer;
            ASSERT_TRUE(writer.open(folder_, key, NowMs())) << writer.error();
            ManifestLine l;
            l.set("ev", "archived");
            l.set("name", name);
            l.set("object", "s3://" + target_.bucket + "/" + kPrefix + name);
            l.set("size", r.size);
            l.set("sha256", f.get("sha256"));
            std::string etag = r.etag;
            if (etag.size() >= 2 && etag.front() == '"')
                etag = etag.substr(1, etag.size() - 2);
            l.set("etag", etag);
            l.set("version", r.versionId.empty() ? "-" : r.versionId);
            l.set("retain", how.lock ? options.retention.retainUntil : "-");
            l.set("mode", how.lock ? how.mode : "-");
            ASSERT_TRUE(writer.append(l, NowMs())) << writer.error();
            writer.close();
            PutManifest(options.retention);
        }
        retention_ = options.retention;
    }

    struct Run {
        int exitCode = -1;
        std::string output;
    };
    Run Verify(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {
            LX_VERIFY_BINARY,
            "s3://" + target_.bucket + "/" + kPrefix.substr(0, kPrefix.size() - 1),
            "--archive-endpoint",
            target_.endpoint,
            "--archive-credentials",
            credentials_};
        args.insert(args.end(), extra.begin(), extra.end());
        ChildProcess c(args);
        Run r;
        r.exitCode = ExitCode(c.wait(kRunSec));
        r.output = c.output() + c.errors();
        return r;
    }

    // The current manifest.txt with edit applied to its lines, stored as a new version.
    void ReplaceManifest(const std::function<void(std::vector<std::string>&)>& edit) {
        std::vector<std::string> lines = ReadManifest(folder_ + kManifestName).lines;
        edit(lines);
        const std::string forged = work_->path + "forged-manifest.txt";
        std::ofstream out(forged, std::ios::binary | std::ios::trunc);
        for (const std::string& l : lines)
            out << l << "\n";
        out.close();
        AwsOk("s3api put-object --bucket " + target_.bucket + " --key " + kPrefix + kManifestName +
              " --body " + forged);
    }

    static TempFolder* settings_;
    static TempFolder* master_;
    fs::path cluster_;
    std::string credentials_;
    S3Target target_;
    std::unique_ptr<TempFolder> work_;
    std::string folder_;
    std::vector<std::string> names_, versions_;  // archived, in order
    S3Retention retention_;
};

TempFolder* ArchivedFolder::settings_ = nullptr;
TempFolder* ArchivedFolder::master_ = nullptr;

TEST_F(ArchivedFolder, AnUntouchedArchiveVerifiesWithEveryObjectReadBackAndDecoded) {
    Archive({});
    for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"--deep"}}) {
        Run r = Verify(extra);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find("OK: "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(std::to_string(names_.size()) + " objects checked"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find(target_.credentials.secretKey), std::string::npos);
    }
}

// One way the bucket is changed through the keys' second path, and what verify must say.
struct Tamper {
    const char* name;
    Archiving how;
    // Changes the bucket; the fixture gives the bucket, the archived names and versions.
    std::function<void(ArchivedFolder&)> change;
    std::vector<std::string> said;     // each in the output ($0, $1, $L: the archived names)
    std::vector<std::string> notSaid;  // none in it
};

void PrintTo(const Tamper& t, std::ostream* os) {
    *os << t.name;
}

std::string Bucket(ArchivedFolder& f) {
    return " --bucket " + f.target_.bucket + " ";
}

const Tamper kTampers[] = {
    {"NewerVersionOfAnObject",
     {},
     [](ArchivedFolder& f) {
         f.AwsOk("s3api put-object" + Bucket(f) + "--key " + kPrefix + f.names_[1] + " --body " +
                 f.folder_ + f.names_[0]);
     },
     {"replaced object " + kPrefix + "$1"},
     {"edited object", "missing object"}},
    {"ObjectCopiedUnderAnotherKey",
     {},
     [](ArchivedFolder& f) {
         f.AwsOk("s3api copy-object" + Bucket(f) + "--copy-source " + f.target_.bucket + "/" +
                 kPrefix + f.names_[0] + " --key " + kPrefix + "00099-20990101000000.wmv");
     },
     {"extra object " + kPrefix + "00099-20990101000000.wmv", "the same size and ETag as $0"},
     {"replaced object"}},
    {"ObjectHiddenByADeleteMarker",
     {},
     [](ArchivedFolder& f) {
         f.AwsOk("s3api delete-object" + Bucket(f) + "--key " + kPrefix + f.names_[2]);
     },
     {"deleted object " + kPrefix + "$2"},
     {"missing object", "edited object"}},
    {"ManifestReplacedWithAnEditedLine",
     {},
     [](ArchivedFolder& f) {
         f.ReplaceManifest([](std::vector<std::string>& lines) {
             std::string& l = lines[3];
             const size_t at = l.find(" at=") + 8;  // a digit of the year
             l[at] = l[at] == '9' ? '8' : '9';
         });
     },
     {"changed manifest", "from line 4 on", "edited line 4"},
     {}},
    {"ManifestReplacedUnsigned",
     {},
     [](ArchivedFolder& f) {
         f.ReplaceManifest([](std::vector<std::string>& lines) {
             std::string& l = lines.back();
             l = l.substr(0, l.find(" sig=")) + " sig=-";
         });
     },
     {"changed manifest", "unsigned line"},
     {}},
    {"ManifestReplacedByAnEarlierOne",
     {},
     [](ArchivedFolder& f) {
         f.ReplaceManifest([](std::vector<std::string>& lines) { lines.pop_back(); });
     },
     {"shorter manifest", "extra object " + kPrefix + "$L"},
     {}},
    {"ManifestHiddenByADeleteMarker",
     {},
     [](ArchivedFolder& f) {
         f.AwsOk("s3api delete-object" + Bucket(f) + "--key " + kPrefix + kManifestName);
     },
     {"deleted manifest"},
     {}},
    {"GovernanceVersionDeletedWithBypass",
     {true, "GOVERNANCE"},
     [](ArchivedFolder& f) {
         f.AwsOk("s3api delete-object" + Bucket(f) + "--key " + kPrefix + f.names_[0] +
                 " --version-id " + f.versions_[0] + " --bypass-governance-retention");
     },
     {"missing object " + kPrefix + "$0"},
     {}},
    {"GovernanceRetentionShortenedWithBypass",
     {true, "GOVERNANCE"},
     [](ArchivedFolder& f) {
         f.AwsOk("s3api put-object-retention" + Bucket(f) + "--key " + kPrefix + f.names_[1] +
                 " --version-id " + f.versions_[1] +
                 " --retention Mode=GOVERNANCE,RetainUntilDate=" +
                 RetainUntil(NowMs() / 1000 + 3600, 0) + " --bypass-governance-retention");
     },
     {"not locked " + kPrefix + "$1", "retained only until"},
     {}},
    {"UnlockedUnversionedObjectOverwritten",
     {false, ""},
     [](ArchivedFolder& f) {
         f.AwsOk("s3api put-object" + Bucket(f) + "--key " + kPrefix + f.names_[1] + " --body " +
                 f.folder_ + f.names_[0]);
     },
     {"edited object " + kPrefix + "$1"},
     {"replaced object"}},
    {"UnlockedUnversionedObjectOverwrittenWithTheSameSize",
     {false, ""},
     [](ArchivedFolder& f) {
         std::string bytes = ReadText(f.folder_ + f.names_[1]);
         bytes[bytes.size() / 2] ^= 1;
         const std::string forged = f.work_->path + "forged.wmv";
         std::ofstream(forged, std::ios::binary) << bytes;
         f.AwsOk("s3api put-object" + Bucket(f) + "--key " + kPrefix + f.names_[1] + " --body " +
                 forged);
     },
     {"edited object " + kPrefix + "$1", "has a SHA-256 other than the one archived"},
     {}},
    {"LastClosedFileNeverArchived",
     {true, "COMPLIANCE", true},
     [](ArchivedFolder&) {},
     {"not archived "},
     {"extra object"}},
};

// Keys the service does not know: said in one line, exit 1, and neither key printed.
TEST_F(ArchivedFolder, WrongKeysAreSaidWithoutPrintingThem) {
    Archive({});
    ASSERT_FALSE(HasFatalFailure());
    const std::string wrong = work_->path + "wrong-credentials";
    const std::string secret = "Zm9yZ2VkLXNlY3JldC1rZXktbm90LWtub3duLWhlcmU";
    std::ofstream(wrong) << "[default]\naws_access_key_id = LXWRONGKEY\naws_secret_access_key = "
                         << secret << "\n";
    fs::permissions(wrong, fs::perms::owner_read);
    credentials_ = wrong;
    Run r = Verify();
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("unreadable bucket: listing s3://" + target_.bucket), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("HTTP 403"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(secret), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("LXWRONGKEY"), std::string::npos) << r.output;
}

// Files above a part's size go in a multipart upload (an ETag of its own form, the retention
// set after the upload on this gateway): verified, and a newer version over one still named.
TEST_F(ArchivedFolder, FilesArchivedInPartsVerifyAndAReplacedOneIsNamed) {
    folder_ = work_->path + "large/";
    ChildProcess rec({LX_RECORD_BINARY, "--driver", "Test Signal", "--folder", folder_,
                      "--file-length", "60s", "--for", "125s", "--clock-speed", "8", "--bitrate",
                      "1024"});
    ASSERT_EQ(ExitCode(rec.wait(kRunSec)), 0) << rec.output();
    Archiving how;
    how.partBytes = 5 << 20;
    Archive(how);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GT(fs::file_size(folder_ + names_[0]), uint64_t(how.partBytes));
    Run clean = Verify();
    EXPECT_EQ(clean.exitCode, 0) << clean.output;
    EXPECT_NE(clean.output.find(std::to_string(names_.size()) + " objects checked"),
              std::string::npos)
        << clean.output;
    AwsOk("s3api put-object --bucket " + target_.bucket + " --key " + kPrefix + names_[0] +
          " --body " + folder_ + names_[1]);
    Run replaced = Verify();
    EXPECT_EQ(replaced.exitCode, 1) << replaced.output;
    EXPECT_NE(replaced.output.find("replaced object " + kPrefix + names_[0]), std::string::npos)
        << replaced.output;
    EXPECT_EQ(replaced.output.find("edited object"), std::string::npos) << replaced.output;
}

// What the tools refuse before any request: each is bad usage (2) and says why, and no key of
// the credentials file is ever in what they print.
struct Refusal {
    const char* name;
    std::vector<std::string> args;  // after the program; CRED: a credentials file of mode 0644
    std::string said;
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

const Refusal kRefusals[] = {
    {"NoEndpoint",
     {"s3://lx-bucket/site/h/c", "--archive-credentials", "GOOD"},
     "needs --archive-endpoint"},
    {"EndpointWithAUser",
     {"s3://lx-bucket/site/h/c", "--archive-endpoint", "http://me:pw@127.0.0.1:1",
      "--archive-credentials", "GOOD"},
     "no user or password"},
    {"EndpointNotHttp",
     {"s3://lx-bucket/h/c", "--archive-endpoint", "ftp://127.0.0.1", "--archive-credentials",
      "GOOD"},
     "http://HOST:PORT"},
    {"BucketNameTooShort",
     {"s3://ab/h/c", "--archive-endpoint", "http://127.0.0.1:1", "--archive-credentials", "GOOD"},
     "not a bucket name"},
    {"EmptyPathSegment",
     {"s3://lx-bucket/h//c", "--archive-endpoint", "http://127.0.0.1:1", "--archive-credentials",
      "GOOD"},
     "empty segment"},
    {"CredentialsOthersMayRead",
     {"s3://lx-bucket/h/c", "--archive-endpoint", "http://127.0.0.1:1", "--archive-credentials",
      "OPEN"},
     "may be read by others"},
    {"ArchiveOptionsWithAFolder",
     {"/tmp", "--archive-endpoint", "http://127.0.0.1:1"},
     "go with an s3:// address"},
};

class ArchiveUsage : public ::testing::TestWithParam<Refusal> {};

TEST_P(ArchiveUsage, IsRefusedByVerifyAndExport) {
    TempFolder dir("bucket-usage");
    const std::string secret = "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY";
    for (const char* mode : {"GOOD", "OPEN"}) {
        const std::string path = dir.path + mode;
        std::ofstream(path) << "[default]\naws_access_key_id = AKIDEXAMPLE\n"
                            << "aws_secret_access_key = " << secret << "\n";
        fs::permissions(path,
                        std::string(mode) == "GOOD" ? fs::perms::owner_read : fs::perms(0644));
    }
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args)
        args.push_back(a == "GOOD" || a == "OPEN" ? dir.path + a : a);
    const std::vector<std::string> exportArgs = {
        LX_EXPORT_BINARY,       "--from", "2027-01-01T00:00:00Z", "--to",
        "2027-01-01T00:01:00Z", "--out",  dir.path + "bundle"};
    for (std::vector<std::string> command :
         {std::vector<std::string>{LX_VERIFY_BINARY}, exportArgs}) {
        command.insert(command.end(), args.begin(), args.end());
        ChildProcess c(command);
        EXPECT_EQ(ExitCode(c.wait(kRunSec)), 2) << command[0] << c.output() << c.errors();
        const std::string printed = c.output() + c.errors();
        EXPECT_NE(printed.find(GetParam().said), std::string::npos) << command[0] << printed;
        EXPECT_EQ(printed.find(secret), std::string::npos) << printed;
    }
    EXPECT_FALSE(fs::exists(dir.path + "bundle"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ArchiveUsage, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             return std::string(info.param.name);
                         });

// A range exported from the bucket after the current version of one of its files was replaced:
// the bundle holds the archived versions, verifies as a bundle, and every file in it plays.
TEST_F(ArchivedFolder, ARangeExportedFromTheBucketVerifiesAndPlays) {
    Archive({});
    ASSERT_FALSE(HasFatalFailure());
    AwsOk("s3api put-object --bucket " + target_.bucket + " --key " + kPrefix + names_[1] +
          " --body " + folder_ + names_[0]);
    const std::vector<ManifestLine> files = FileLines();
    const std::string bundle = work_->path + "bundle/";
    const std::string joined = work_->path + "joined.wmv";
    // From inside the second file (a file's first frame may be a frame's jitter before the end
    // of the one before it) to the end of the third.
    const std::string from = FormatUtc(ParseUtcMs(files[1].get("first_utc")) + 200);
    ChildProcess exporter({LX_EXPORT_BINARY, "--from", from, "--to", files[2].get("last_utc"),
                           "--out", bundle, "--join", joined,
                           "s3://" + target_.bucket + "/" + kPrefix, "--archive-endpoint",
                           target_.endpoint, "--archive-credentials", credentials_});
    ASSERT_EQ(ExitCode(exporter.wait(kRunSec)), 0) << exporter.output() << exporter.errors();
    for (size_t i : {1, 2})
        EXPECT_EQ(Sha256File(bundle + names_[i]), files[i].get("sha256")) << names_[i];
    EXPECT_FALSE(fs::exists(bundle + names_[0]));
    // Nothing of the work left beside the bundle.
    for (const auto& e : fs::directory_iterator(work_->path))
        EXPECT_EQ(e.path().filename().string().find(".bundle"), std::string::npos) << e.path();
    const std::string manifest = ReadText(bundle + kManifestName);
    EXPECT_NE(manifest.find("ev=archived"), std::string::npos) << manifest;
    EXPECT_NE(ReadText(bundle + "export.txt").find("source=s3://" + target_.bucket + "/"),
              std::string::npos);

    ChildProcess verify({LX_VERIFY_BINARY, bundle, "--deep"});
    EXPECT_EQ(ExitCode(verify.wait(kRunSec)), 0) << verify.output();
    for (const std::string& file : {bundle + names_[1], bundle + names_[2], joined}) {
        ChildProcess probe({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                            "-of", "csv=p=0", file});
        EXPECT_EQ(ExitCode(probe.wait(kRunSec)), 0) << file << probe.errors();
        EXPECT_NE(probe.output().find("wmv3\n"), std::string::npos) << file << probe.output();
        EXPECT_NE(probe.output().find("wmav2\n"), std::string::npos) << file << probe.output();
        // Played through to the end: every packet decodes.
        ChildProcess play(
            {"/usr/bin/ffmpeg", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"});
        EXPECT_EQ(ExitCode(play.wait(kRunSec)), 0) << file << play.errors();
        EXPECT_EQ(play.errors(), "") << file;
    }
}

// An export that cannot read the bucket leaves nothing behind: no bundle, no work folder.
TEST_F(ArchivedFolder, AnExportFromAnUnreachableServiceLeavesNothing) {
    Archive({});
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<ManifestLine> files = FileLines();
    const std::string out = work_->path + "out/";
    fs::create_directories(out);
    // The gateway's address with a port nothing listens on (the cluster picks free ones).
    ChildProcess exporter({LX_EXPORT_BINARY, "--from", files[0].get("first_utc"), "--to",
                           files[1].get("last_utc"), "--out", out + "bundle",
                           "s3://" + target_.bucket + "/" + kPrefix, "--archive-endpoint",
                           "http://127.0.0.1:9", "--archive-credentials", credentials_});
    EXPECT_EQ(ExitCode(exporter.wait(kRunSec)), 1) << exporter.output();
    EXPECT_NE(exporter.errors().find("no answer"), std::string::npos) << exporter.errors();
    EXPECT_TRUE(fs::is_empty(out));
}

class BucketTamper : public ArchivedFolder, public ::testing::WithParamInterface<Tamper> {};

TEST_P(BucketTamper, IsNamedByVerify) {
    const Tamper& t = GetParam();
    Archive(t.how);
    ASSERT_FALSE(HasFatalFailure());
    t.change(*this);
    ASSERT_FALSE(HasFatalFailure());
    Run r = Verify();
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("FAILED: "), std::string::npos) << r.output;
    auto expand = [&](std::string text) {
        for (size_t at; (at = text.find("$L")) != std::string::npos;)
            text.replace(at, 2, names_.back());
        for (size_t i = 0; i < names_.size(); ++i) {
            const std::string mark = "$" + std::to_string(i);
            for (size_t at; (at = text.find(mark)) != std::string::npos;)
                text.replace(at, mark.size(), names_[i]);
        }
        return text;
    };
    for (const std::string& s : t.said)
        EXPECT_NE(r.output.find(expand(s)), std::string::npos) << expand(s) << "\n" << r.output;
    for (const std::string& s : t.notSaid)
        EXPECT_EQ(r.output.find(expand(s)), std::string::npos) << expand(s) << "\n" << r.output;
}

INSTANTIATE_TEST_SUITE_P(Cases, BucketTamper, ::testing::ValuesIn(kTampers),
                         [](const ::testing::TestParamInfo<Tamper>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace lx::test
