// Uploads into a real RADOS Gateway (the ceph fixture), each checked with awscli, an
// independent client: bytes, sizes, retention, and what the bucket refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

#include "archive/archive_queue.h"
#include "archive/archive_upload.h"
#include "archive/s3_client.h"
#include "tests/archive/cluster.h"

namespace lx {
namespace {

namespace fs = std::filesystem;

// Every test runs against its own target bucket and scratch directory. SetUp only names the
// bucket; the test creates it with MakeBucket, because object lock is chosen when a bucket is
// made.
class ArchiveS3 : public ::testing::Test {
protected:
    void SetUp() override {
        cluster_ = test::TestCluster::FromEnvironment();
        // The skip returns from SetUp at once, leaving target_ and work_ empty. The test body is
        // then not run, but TearDown still is.
        if (cluster_.dir.empty())
            GTEST_SKIP() << "no test cluster (tools/ceph-test-cluster.sh did not start one)";
        target_ = cluster_.Target(test::TestBucketName());
        work_ = fs::temp_directory_path() / target_.bucket;
        fs::create_directories(work_);
    }
    void TearDown() override {
        // work_ is empty after a skipped SetUp, so there is no directory to remove.
        if (!work_.empty())
            fs::remove_all(work_);
    }

    // Returns the client's exit status, 0 for success; tests of a refusal expect anything else.
    int Aws(const std::string& args, std::string* out = nullptr) { return cluster_.Aws(args, out); }

    // Reads target_.bucket at the time of the call, so a test can change the name and make a
    // second bucket. It returns void because ASSERT_TRUE needs that.
    void MakeBucket(bool lock) {
        std::string out;
        ASSERT_TRUE(cluster_.MakeBucket(target_.bucket, lock, &out)) << out;
    }

    // The same size and seed give the same bytes, as the standard fixes the output of mt19937;
    // different seeds keep the files of one test distinct.
    fs::path MakeFile(const std::string& name, size_t size, uint32_t seed) {
        std::vector<uint8_t> bytes(size);
        std::mt19937 random(seed);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(random());
        fs::path p = work_ / name;
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before its path is returned.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p;
    }

    std::string FileSha(const fs::path& p) { return test::FileSha256(p); }

    std::string ObjectSha(const std::string& key) {
        return cluster_.ObjectSha(target_.bucket, key, work_ / "readback");
    }

    test::TestCluster cluster_;
    fs::path work_;
    S3Target target_;
};

// A partBytes of 0 keeps the default part size of ArchiveUploadOptions.
ArchiveUploadOptions Options(int64_t partBytes, const S3Retention& retention) {
    ArchiveUploadOptions o;
    if (partBytes)
        o.partBytes = partBytes;
    o.retention = retention;
    return o;
}

// A fixed instant, not worked out from the clock. It has to lie ahead when a test runs, since S3
// refuses a retain-until date in the past.
const S3Retention kTomorrow{"COMPLIANCE", "2030-01-01T00:00:00Z"};

TEST_F(ArchiveS3, AFileIsStoredLockedAndTheBucketRefusesToDeleteIt) {
    MakeBucket(true);
    fs::path file = MakeFile("00001.wmv", 1 << 20, 1);
    ArchiveUploadResult r = ArchiveUpload(target_, file, "site/host/card0/00001.wmv",
                                          Options(0, kTomorrow), FileSha(file));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.versionId.empty());
    EXPECT_EQ(ObjectSha("site/host/card0/00001.wmv"), FileSha(file));

    std::string head;
    ASSERT_EQ(
        Aws("s3api head-object --bucket " + target_.bucket + " --key site/host/card0/00001.wmv",
            &head),
        0)
        << head;
    // 1 << 20 bytes, the size given to MakeFile, is 1048576.
    EXPECT_NE(head.find("\"ContentLength\": 1048576"), std::string::npos) << head;
    EXPECT_NE(head.find("\"ObjectLockMode\": \"COMPLIANCE\""), std::string::npos) << head;
    EXPECT_NE(head.find("2030-01-01"), std::string::npos) << head;

    std::string out;
    // The version must be named: a delete without one only adds a delete marker, which object lock
    // allows. The "=" keeps an id that starts with a dash from being read as another option.
    EXPECT_NE(Aws("s3api delete-object --bucket " + target_.bucket +
                      " --key site/host/card0/00001.wmv --version-id=" + r.versionId,
                  &out),
              0);
    EXPECT_NE(out.find("AccessDenied"), std::string::npos) << out;
    // Writing the key again makes a new version; the archived one stays as it was.
    fs::path other = MakeFile("forged.wmv", 1000, 2);
    EXPECT_EQ(Aws("s3api put-object --bucket " + target_.bucket +
                      " --key site/host/card0/00001.wmv --body " + other.string(),
                  &out),
              0)
        << out;
    fs::path got = work_ / "old";
    // A plain get would return the newer 1000-byte version, so the archived one is asked for by
    // its id.
    ASSERT_EQ(
        Aws("s3api get-object --bucket " + target_.bucket +
                " --key site/host/card0/00001.wmv --version-id=" + r.versionId + " " + got.string(),
            &out),
        0)
        << out;
    EXPECT_EQ(FileSha(got), FileSha(file));
}

TEST_F(ArchiveS3, ALargeFileGoesInPartsAndAnInterruptedUploadResumesFromTheStoredParts) {
    MakeBucket(true);
    // 5 MiB is the least S3 accepts for any part but the last.
    const size_t part = 5 << 20;
    // 4 * 5242880 + 12345 = 20983865 bytes: four full parts and a fifth of 12345 bytes.
    fs::path file = MakeFile("00002.wmv", 4 * part + 12345, 3);
    // An upload that died after its first two parts.
    {
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        std::string id, etag;
        // Retention is given when the multipart upload is created, not with its parts. The upload
        // is never completed here, so its parts stay stored under the id.
        S3Response created = S3CreateMultipart(target_, "k/00002.wmv", kTomorrow, &id);
        ASSERT_TRUE(created.ok()) << created.describe();
        for (int n = 1; n <= 2; ++n) {
            // Part numbers start at 1, so part 2 is read from offset 5242880.
            S3Response sent = S3UploadPart(target_, "k/00002.wmv", id, n,
                                           bytes.data() + (n - 1) * part, part, &etag);
            ASSERT_TRUE(sent.ok()) << sent.describe();
        }
    }
    // The upload id is not passed on, so the unfinished upload has to be found from the target and
    // key. The part size equals that of the stored parts, so their boundaries line up with the
    // file's.
    ArchiveUploadResult r = ArchiveUpload(target_, file, "k/00002.wmv", Options(part, kTomorrow));
    ASSERT_TRUE(r.ok) << r.error;
    // Parts 1 and 2 are already stored; 3, 4 and the short 5 remain to be sent.
    EXPECT_EQ(r.partsReused, 2);
    EXPECT_EQ(r.partsSent, 3);
    EXPECT_EQ(r.size, int64_t(4 * part + 12345));
    EXPECT_EQ(ObjectSha("k/00002.wmv"), FileSha(file));
    std::string head;
    ASSERT_EQ(Aws("s3api head-object --bucket " + target_.bucket + " --key k/00002.wmv", &head), 0);
    EXPECT_NE(head.find("\"ObjectLockMode\": \"COMPLIANCE\""), std::string::npos) << head;
}

TEST_F(ArchiveS3, TheServiceRefusesBytesThatDoNotMatchTheirChecksum) {
    MakeBucket(false);
    std::string body = "recorded bytes";
    std::string other = "other bytes";
    S3Request put;
    put.method = "PUT";
    put.key = "x.wmv";
    put.body = reinterpret_cast<const uint8_t*>(body.data());
    put.bodySize = body.size();
    // The request declares the hash of other while carrying body, so the service's own hash of
    // what it received cannot agree.
    put.forceContentSha256 =
        Sha256Hex(reinterpret_cast<const uint8_t*>(other.data()), other.size());
    S3Response r = S3Send(target_, put);
    // 400 and not 403: the refusal is about the content, not the credentials.
    EXPECT_EQ(r.status, 400) << r.describe();
    EXPECT_NE(r.describe().find("SHA256Mismatch"), std::string::npos) << r.describe();
    std::string out;
    EXPECT_NE(Aws("s3api head-object --bucket " + target_.bucket + " --key x.wmv", &out), 0);
}

TEST_F(ArchiveS3, WrongKeysAndAFileThatChangedAreSaid) {
    MakeBucket(false);
    fs::path file = MakeFile("00003.wmv", 4096, 4);
    S3Target wrong = target_;
    // Only the secret changes; the access key id is still the right one, so it is the signature
    // that fails.
    wrong.credentials.secretKey += "x";
    ArchiveUploadResult r = ArchiveUpload(wrong, file, "00003.wmv", {});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.authFailed);
    EXPECT_NE(r.error.find("403"), std::string::npos) << r.error;

    // This has the length of a SHA-256 in hex but is not the file's, as if the file had changed
    // after it was hashed.
    r = ArchiveUpload(target_, file, "00003.wmv", {}, std::string(64, '0'));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("SHA-256 differs"), std::string::npos) << r.error;
    EXPECT_TRUE(r.permanent);
    std::string out;
    EXPECT_NE(Aws("s3api head-object --bucket " + target_.bucket + " --key 00003.wmv", &out), 0)
        << "a changed file was stored: " << out;
}

// What the queue's callbacks have said, waited for without sleeping.
struct Heard {
    // Guards done and problems, which the queue's callbacks fill while the test waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ArchiveOutcome> done;
    std::vector<std::string> problems;

    // pred runs with the mutex held, so it must not lock it again. The result is false if pred
    // still fails after 120 seconds.
    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(120), [&] { return pred(*this); });
    }
};

// The callbacks keep the bare heard pointer, so it must outlive the queue. The tests declare heard
// first, which destroys the queue before it.
std::unique_ptr<ArchiveQueue> MakeQueue(const S3Target& target, Heard* heard) {
    ArchiveSettings settings;
    settings.target = target;
    settings.partBytes = 5 << 20;
    settings.retentionMode = "GOVERNANCE";
    settings.retainDays = 2;
    return std::make_unique<ArchiveQueue>(
        settings,
        [heard](const ArchiveOutcome& o) {
            std::lock_guard<std::mutex> lock(heard->mutex);
            // A failed outcome is not recorded but still wakes the waiter.
            if (o.result.ok)
                heard->done.push_back(o);
            heard->changed.notify_all();
        },
        [heard](const std::string& line) {
            std::lock_guard<std::mutex> lock(heard->mutex);
            heard->problems.push_back(line);
            heard->changed.notify_all();
        });
}

TEST_F(ArchiveS3, TheQueueSendsEveryFileInOrderAndPassesOverOneThatIsGone) {
    MakeBucket(true);
    Heard heard;
    auto queue = MakeQueue(target_, &heard);
    // 00003.wmv is only a path, never created. The others cover a small file, one larger than the
    // 5 MiB part size and one of a single byte.
    std::vector<fs::path> files = {MakeFile("00001.wmv", 300000, 5),
                                   MakeFile("00002.wmv", 12 << 20, 6), work_ / "00003.wmv",
                                   MakeFile("00004.wmv", 1, 7)};
    for (const fs::path& f : files) {
        // fs::file_size throws for a missing file, so the absent one is pushed with an empty hash
        // and size 0.
        queue->Push({f, "c/" + f.filename().string(), fs::exists(f) ? FileSha(f) : "",
                     fs::exists(f) ? int64_t(fs::file_size(f)) : 0, 0});
    }
    // Three of the four can succeed. The missing file stands ahead of 00004.wmv, so its problem is
    // expected by the time the third success is heard.
    ASSERT_TRUE(heard.WaitFor([](Heard& h) { return h.done.size() == 3; }));
    ASSERT_EQ(heard.problems.size(), 1u);
    EXPECT_NE(heard.problems[0].find("00003.wmv"), std::string::npos) << heard.problems[0];
    EXPECT_NE(heard.problems[0].find("not archived"), std::string::npos) << heard.problems[0];
    std::vector<std::string> keys;
    for (const auto& o : heard.done)
        keys.push_back(o.job.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"c/00001.wmv", "c/00002.wmv", "c/00004.wmv"}));
    ArchiveStatus status = queue->Status();
    EXPECT_EQ(status.waitingFiles, 0);
    EXPECT_EQ(status.archivedFiles, 3);
    // With nothing waiting the age is -1, which sets it apart from a file that has waited 0 ms.
    EXPECT_EQ(status.oldestWaitingMs, -1);
    for (const auto& o : heard.done) {
        EXPECT_EQ(ObjectSha(o.job.key), FileSha(o.job.path)) << o.job.key;
        std::string head;
        ASSERT_EQ(
            Aws("s3api head-object --bucket " + target_.bucket + " --key " + o.job.key, &head), 0);
        EXPECT_NE(head.find("GOVERNANCE"), std::string::npos) << head;
        // The first ten characters are the date, such as 2027-01-30; the client may write the time
        // of day in another form.
        EXPECT_NE(head.find(o.retainUntil.substr(0, 10)), std::string::npos) << head;
    }
}

TEST_F(ArchiveS3, WrongKeysAreSaidOnceAndTheFileWaitsForTheirMending) {
    MakeBucket(false);
    Heard heard;
    S3Target wrong = target_;
    wrong.credentials.secretKey += "x";
    auto queue = MakeQueue(wrong, &heard);
    fs::path f = MakeFile("00001.wmv", 1000, 8);
    queue->Push({f, "00001.wmv", FileSha(f), 1000, 0});
    ASSERT_TRUE(heard.WaitFor([](Heard& h) { return !h.problems.empty(); }));
    EXPECT_NE(heard.problems[0].find("credentials"), std::string::npos) << heard.problems[0];
    ArchiveStatus status = queue->Status();
    // A refused key does not drop the file: it still counts as waiting, and its age is 0 or more.
    EXPECT_EQ(status.waitingFiles, 1);
    EXPECT_GE(status.failures, 1);
    EXPECT_GE(status.oldestWaitingMs, 0);
    queue->Stop();  // returns at once although the next try is a minute away
    EXPECT_TRUE(heard.done.empty());
}

TEST(ArchiveRetention, TheDateIsUtcDaysAhead) {
    EXPECT_EQ(RetainUntil(0, 1), "1970-01-02T00:00:00Z");
    // 1798761599 is 2026-12-31T23:59:59Z, so 30 days on crosses the year and keeps the time of
    // day.
    EXPECT_EQ(RetainUntil(1798761599, 30), "2027-01-30T23:59:59Z");
}

TEST_F(ArchiveS3, ABucketSaysWhetherItHasObjectLock) {
    MakeBucket(false);
    // Starts as the opposite of the expected answer, so the check passes only if the call writes
    // it.
    bool enabled = true;
    EXPECT_TRUE(S3BucketObjectLock(target_, &enabled).ok());
    EXPECT_FALSE(enabled);
    // MakeBucket now makes a second bucket. work_ was set in SetUp and keeps the first name, so
    // TearDown still removes the right directory.
    target_.bucket += "-locked";
    MakeBucket(true);
    EXPECT_TRUE(S3BucketObjectLock(target_, &enabled).ok());
    EXPECT_TRUE(enabled);
}

}  // namespace
}  // namespace lx
