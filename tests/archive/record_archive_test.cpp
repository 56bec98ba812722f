// lumarectix-record archiving into the test cluster's gateway, run as an operator runs it (the
// test signal, a scaled clock), each object read back with awscli: complete chains, the
// bucket's refusals, and the faults (the gateway gone for a minute, the recorder killed
// mid-upload, wrong keys, a bucket without Object Lock), each with nothing lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "host/archiving.h"
#include "media/folder.h"
#include "evidence/manifest.h"
#include "recorder/recorder.h"
#include "tests/app/child.h"
#include "tests/archive/cluster.h"
#include "tests/recorder/sound_check.h"

namespace lx::test {
namespace {

namespace fs = std::filesystem;

// Runs the recorder as a child process against a fresh bucket and then compares three things: the
// recordings in the folder, the lines of its manifest, and the objects awscli reads back. The
// fixture makes the folder, the bucket's name and the expected key prefix; each test makes the
// bucket itself, with or without Object Lock, before it starts a recorder. Record covers runs that
// should end normally, while the fault tests hold the process themselves to disturb it midway.
// ExpectAllArchived is the common final check, and it needs the recordings still in the folder.
std::string HostPart() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string h = host;
    for (char& c : h) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            c = '_';
    }
    return h;
}

// Lines that do not parse are left out and the rest keep the manifest's order, which LastOf relies
// on. The folder must end in a slash, as the manifest's name is appended directly.
std::vector<ManifestLine> Lines(const std::string& folder) {
    std::vector<ManifestLine> out;
    for (const std::string& text : ReadManifest(folder + kManifestName).lines) {
        ManifestLine l;
        if (ParseLine(text, &l))
            out.push_back(l);
    }
    return out;
}

// The last line of kind ev for each name.
std::map<std::string, ManifestLine> LastOf(const std::vector<ManifestLine>& lines,
                                           const std::set<std::string>& kinds) {
    std::map<std::string, ManifestLine> out;
    for (const ManifestLine& l : lines) {
        // A later line replaces an earlier one of the same name, so a file line followed by a
        // repair line leaves the repair.
        if (kinds.count(l.get("ev")))
            out[l.get("name")] = l;
    }
    return out;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search goes on behind each match, so matches do not overlap; what must not be empty, or
    // the position would never advance.
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

class ArchiveRecording : public ::testing::Test {
protected:
    void SetUp() override {
        cluster_ = TestCluster::FromEnvironment();
        // The skip returns from SetUp, and gtest then leaves out the test's body, so the tests
        // need not check for a cluster themselves.
        if (cluster_.dir.empty())
            GTEST_SKIP() << "no test cluster (tools/ceph-test-cluster.sh did not start one)";
        bucket_ = TestBucketName();
        root_ = std::make_unique<TempFolder>("archive-" + bucket_);
        folder_ = root_->path + "card0/";
        fs::create_directories(folder_);
        fs::create_directories(root_->path + "settings");
        // Goes to the child recorders through env_ only; a recorder made inside the test process
        // needs the variable set there as well.
        env_["LUMARECTIX_SETTINGS_DIR"] = root_->path + "settings";
        // Must match the keys the recorder makes from the archive URL's site1, the host's name and
        // the folder's last part: on host rec-1 this is "site1/rec-1/card0/".
        prefix_ = "site1/" + HostPart() + "/card0/";
    }

    std::vector<std::string> Args(const std::string& forTime, const std::string& fileLength,
                                  const std::string& clockSpeed,
                                  std::vector<std::string> more = {}) const {
        // Lengths are in the recorder's scaled time: at clock speed 4, "120s" takes about 30 real
        // seconds.
        std::vector<std::string> a = {"--driver",
                                      "Test Signal",
                                      "--folder",
                                      folder_,
                                      "--for",
                                      forTime,
                                      "--file-length",
                                      fileLength,
                                      "--clock-speed",
                                      clockSpeed,
                                      "--archive",
                                      "s3://" + bucket_ + "/site1",
                                      "--archive-endpoint",
                                      cluster_.endpoint,
                                      "--archive-credentials",
                                      cluster_.credentials,
                                      "--archive-retain-days",
                                      "2"};
        // The extra arguments go last, so a place counted from the end of the list holds only when
        // there are none.
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    // Runs the recorder to its end; its output and errors.
    void Record(const std::vector<std::string>& args, std::string* out, std::string* err,
                int timeoutSec = 240) {
        // A failed ASSERT leaves this function but not the test that called it. The output is
        // handed out before the exit code is checked, so the caller has it in either case.
        RecorderProcess rec(args, env_);
        ASSERT_TRUE(rec.started());
        const int code = ExitCode(rec.wait(timeoutSec));
        *out = rec.output();
        *err = rec.errors();
        ASSERT_EQ(code, 0) << *out << *err;
        ExpectNothingDropped(*out);
    }

    static void ExpectNothingDropped(const std::string& out) {
        EXPECT_NE(out.find("summary: ended normally"), std::string::npos) << out;
        EXPECT_NE(out.find("written"), std::string::npos);
        EXPECT_NE(out.find("; dropped 0\n"), std::string::npos) << out;
    }

    // Every recording of the folder is in the bucket as its archived line says: the object's
    // size and SHA-256 (read back with awscli) are the file's and its listing's, its retention
    // is the line's. The archived lines by name.
    std::map<std::string, ManifestLine> ExpectAllArchived(bool locked) {
        const std::vector<ManifestLine> lines = Lines(folder_);
        // A repaired or adopted recording is held to its newest listing, since its bytes may
        // differ from what an earlier line says.
        const auto listed = LastOf(lines, {"file", "repair", "adopt"});
        const auto archived = LastOf(lines, {"archived"});
        const std::vector<std::string> files = wmvFilesIn(folder_);
        EXPECT_FALSE(files.empty());
        EXPECT_EQ(listed.size(), files.size());
        for (const std::string& path : files) {
            const std::string name = fs::path(path).filename();
            SCOPED_TRACE(name);
            const std::string sha = FileSha256(path);
            auto a = archived.find(name);
            // Recorded as a failure without ending the loop, so the remaining recordings are still
            // checked.
            if (a == archived.end()) {
                ADD_FAILURE() << "no archived line";
                continue;
            }
            const ManifestLine& l = a->second;
            EXPECT_EQ(l.get("object"), "s3://" + bucket_ + "/" + prefix_ + name);
            EXPECT_EQ(l.get("sha256"), sha);
            // With the check above, three hashes must agree: the file's as it is now, the archived
            // line's and the listing's.
            EXPECT_EQ(listed.at(name).get("sha256"), sha);
            EXPECT_EQ(l.getInt("size"), int64_t(fs::file_size(path)));
            // The line writes "-" for no version. It becomes empty here, and ObjectSha then asks
            // for the key without a version id.
            const std::string version = l.get("version") == "-" ? "" : l.get("version");
            // Holds both ways: a locked bucket must give a version, and one without the lock must
            // give none.
            EXPECT_EQ(locked, !version.empty()) << "a locked bucket keeps versions";
            EXPECT_EQ(cluster_.ObjectSha(bucket_, prefix_ + name, root_->path + "object", version),
                      sha);
            std::string head;
            EXPECT_EQ(
                cluster_.Aws("s3api head-object --bucket " + bucket_ + " --key " + prefix_ + name,
                             &head),
                0);
            EXPECT_NE(head.find("\"ContentLength\": " + std::to_string(fs::file_size(path))),
                      std::string::npos)
                << head;
            std::string retention;
            // Without Object Lock there is no retention to read, so awscli is expected to fail in
            // that case; the status is judged below by locked.
            const int r = cluster_.Aws(
                "s3api get-object-retention --bucket " + bucket_ + " --key " + prefix_ + name,
                &retention);
            if (locked) {
                EXPECT_EQ(r, 0) << retention;
                EXPECT_EQ(l.get("mode"), "GOVERNANCE");
                // "2027-01-07T02:17:44Z" in the line, "2027-01-07T02:17:44+00:00" from awscli.
                const std::string retain = l.get("retain");
                // Ten characters of date, the T, eight of time and the Z make 20. The first 19
                // leave out the Z, which awscli writes as +00:00.
                EXPECT_EQ(retain.size(), 20u) << retain;
                EXPECT_NE(retention.find(retain.substr(0, 19)), std::string::npos) << retention;
                EXPECT_NE(retention.find("GOVERNANCE"), std::string::npos) << retention;
            } else {
                EXPECT_NE(r, 0) << retention;
                EXPECT_EQ(l.get("retain"), "-");
                EXPECT_EQ(l.get("mode"), "-");
            }
        }
        // The bucket's manifest: the folder's, up to and with its last archived line.
        const std::string copy = root_->path + "manifest.copy";
        std::string out;
        EXPECT_EQ(cluster_.Aws("s3api get-object --bucket " + bucket_ + " --key " + prefix_ +
                                   kManifestName + " " + copy,
                               &out),
                  0)
            << out;
        const std::vector<std::string> local = ReadManifest(folder_ + kManifestName).lines;
        const std::vector<std::string> remote = ReadManifest(copy).lines;
        // The folder's manifest may have grown since it was last uploaded, so the copy may be
        // shorter, but each line it has must equal the local one at the same place.
        EXPECT_LE(remote.size(), local.size());
        for (size_t i = 0; i < remote.size() && i < local.size(); ++i)
            EXPECT_EQ(remote[i], local[i]) << "line " << i;
        size_t lastArchived = 0;
        for (size_t i = 0; i < local.size(); ++i) {
            // The spaces on both sides make this match the whole field and not a longer value that
            // begins the same way.
            if (local[i].find(" ev=archived ") != std::string::npos)
                lastArchived = i;
        }
        // Compares a count with an index: if the last archived line is at index 7, the copy needs
        // at least 8 lines.
        EXPECT_GT(remote.size(), lastArchived) << "the bucket's manifest lacks archived lines";
        return archived;
    }

    TestCluster cluster_;
    std::string bucket_, folder_, prefix_;
    // Held by pointer because its name needs bucket_, which is known only in SetUp.
    std::unique_ptr<TempFolder> root_;
    std::map<std::string, std::string> env_;
};

// 120 s in files of 20 s makes the six files expected below. The order of the steps matters: the
// current object is read and checked first, because the put near the end gives the key a new
// current version.
TEST_F(ArchiveRecording, TwoMinutesInTwentySecondFilesAreArchivedLockedAndCannotBeUndone) {
    ASSERT_TRUE(cluster_.MakeBucket(bucket_, true));
    std::string out, err;
    Record(Args("120s", "20s", "4"), &out, &err);
    ASSERT_EQ(wmvFilesIn(folder_).size(), 6u) << out;
    const auto archived = ExpectAllArchived(true);
    // A run without trouble must leave no archive message among the errors.
    EXPECT_EQ(Count(err, "archive:"), 0) << err;
    // The verifier, reading the bucket alone, finds the chain whole and every object as listed.
    {
        ChildProcess verify({LX_VERIFY_BINARY, "s3://" + bucket_ + "/" + prefix_, "--deep",
                             "--archive-endpoint", cluster_.endpoint, "--archive-credentials",
                             cluster_.credentials});
        EXPECT_EQ(ExitCode(verify.wait(120)), 0) << verify.output() << verify.errors();
        EXPECT_NE(verify.output().find("OK: "), std::string::npos) << verify.output();
    }

    // Each object is the recording: read back from the bucket, its picture and its sound are
    // whole (the tone never breaks).
    const std::string first = fs::path(wmvFilesIn(folder_)[0]).filename();
    const std::string object = root_->path + "first.wmv";
    // No version is given, so this reads the current one, which is still the recording at this
    // point. It also leaves the object in a local file for the sound check.
    ASSERT_FALSE(cluster_.ObjectSha(bucket_, prefix_ + first, object).empty());
    const SoundCheck sound = checkSound(object);
    ASSERT_TRUE(sound.opened);
    // The frames decoded from the downloaded object are held against the number the recorder wrote
    // in its manifest.
    EXPECT_EQ(sound.videoFrames, LastOf(Lines(folder_), {"file"}).at(first).getInt("frames"));
    EXPECT_EQ(sound.longestQuietMs, 0);
    EXPECT_LE(sound.worstPhaseStepMs, 0.5) << "at " << sound.worstPhaseStepAtSec << " s";

    // The recorder's own keys can neither delete the archived version nor change it.
    const std::string version = archived.at(first).get("version");
    // The delete must name a real version: without one, a versioned bucket only adds a delete
    // marker and refuses nothing.
    ASSERT_NE(version, "-");
    std::string said;
    EXPECT_NE(cluster_.Aws("s3api delete-object --bucket " + bucket_ + " --key " + prefix_ + first +
                               " --version-id=" + version,
                           &said),
              0);
    EXPECT_NE(said.find("AccessDenied"), std::string::npos) << said;
    const std::string forged = root_->path + "forged";
    std::ofstream(forged) << "not the recording";
    // This put is expected to succeed. Object Lock protects versions and not the key, so the
    // forged bytes become a new version on top.
    EXPECT_EQ(cluster_.Aws("s3api put-object --bucket " + bucket_ + " --key " + prefix_ + first +
                               " --body " + forged,
                           &said),
              0)
        << said;
    // Reading by version id passes over the forged object and must still give the local
    // recording's hash.
    EXPECT_EQ(cluster_.ObjectSha(bucket_, prefix_ + first, object, version),
              FileSha256(wmvFilesIn(folder_)[0]))
        << "the archived version changed";
}

// 480 s in files of 60 s makes eight files, about two minutes of real time at speed 4. The
// minute's outage therefore spans some 240 s of recording, or four files, which have to wait in
// the folder and be archived afterwards.
TEST_F(ArchiveRecording, AGatewayGoneForAMinuteMidUploadLosesNothing) {
    ASSERT_TRUE(cluster_.MakeBucket(bucket_, true));
    // 60 s files of about 7.8 MB at 2 MB/s: two parts each, four seconds of every fifteen
    // uploading.
    RecorderProcess rec(Args("480s", "60s", "4", {"--archive-max-rate", "2M"}), env_);
    ASSERT_TRUE(rec.started());
    // Once the first file's multipart upload holds a part, the gateway goes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    bool midUpload = false;
    while (!midUpload && std::chrono::steady_clock::now() < deadline) {
        std::string uploads;
        cluster_.Aws("s3api list-multipart-uploads --bucket " + bucket_ +
                         " --query Uploads[].UploadId --output text",
                     &uploads);
        // In text output awscli prints None when the query finds nothing, so both an empty answer
        // and None mean that no upload is under way yet.
        midUpload = uploads.find_first_not_of(" \t\r\n") != std::string::npos &&
                    uploads.find("None") == std::string::npos;
    }
    ASSERT_TRUE(midUpload) << "no upload was seen under way";
    ASSERT_EQ(cluster_.Script("gateway-stop"), 0);
    // Read once the script has returned, so the time it takes to stop the gateway does not shorten
    // the outage.
    const auto stopped = std::chrono::steady_clock::now();
    // The outage itself lasts a minute of real time: nothing to wait for but the minute.
    std::this_thread::sleep_until(stopped + std::chrono::seconds(60));
    ASSERT_EQ(cluster_.Script("gateway-start"), 0);
    const auto back = std::chrono::steady_clock::now();
    // The recorder has to end by itself with code 0, after the rest of the recording and the
    // upload of what had piled up.
    const int code = ExitCode(rec.wait(240));
    const std::string out = rec.output(), err = rec.errors();
    ASSERT_EQ(code, 0) << out << err;
    ExpectNothingDropped(out);
    ASSERT_EQ(wmvFilesIn(folder_).size(), 8u) << out;
    ExpectAllArchived(true);
    // Said once per reason while it lasted, not at every attempt.
    EXPECT_GE(Count(err, "(retrying)"), 1) << err;
    EXPECT_LE(Count(err, "(retrying)"), 3) << err;
    std::printf("gateway back to the recorder's end: %.0f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
}

// The kill has to fall between the first file's two parts. The rate limit stretches that gap to
// seconds, so that polling with awscli can find part 1 stored while part 2 is still missing.
TEST_F(ArchiveRecording, ARecorderKilledMidUploadResumesFromTheStoredPartsAtItsNextStart) {
    ASSERT_TRUE(cluster_.MakeBucket(bucket_, true));
    // 60 s files (two parts) at 1 MB/s: five seconds a part.
    {
        RecorderProcess rec(Args("600s", "60s", "4", {"--archive-max-rate", "1M"}), env_);
        ASSERT_TRUE(rec.started());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        bool partStored = false;
        while (!partStored && std::chrono::steady_clock::now() < deadline) {
            std::string id;
            cluster_.Aws("s3api list-multipart-uploads --bucket " + bucket_ +
                             " --query Uploads[0].[Key,UploadId] --output text",
                         &id);
            std::istringstream in(id);
            std::string key, upload;
            // With no upload listed the answer is None, so the second word is missing or is None
            // itself; either way the loop asks again.
            if (!(in >> key >> upload) || upload == "None")
                continue;
            std::string parts;
            cluster_.Aws("s3api list-parts --bucket " + bucket_ + " --key " + key +
                             " --upload-id " + upload + " --query Parts[].PartNumber --output text",
                         &parts);
            // Before a part is stored the answer holds no digit. Part numbers start at 1, so that
            // digit shows the first part is there.
            partStored = parts.find('1') != std::string::npos;
        }
        ASSERT_TRUE(partStored) << "no part was seen stored";
        // SIGKILL cannot be caught, so the recorder gets no chance to finish or abort the upload;
        // the wait sees it gone before another recorder uses the folder.
        rec.signal(SIGKILL);
        rec.wait(30);
    }
    const std::vector<ManifestLine> before = Lines(folder_);
    // If the first file had been archived already, there would be no interrupted upload left to
    // resume and the check on "resumed" would mean nothing.
    EXPECT_TRUE(LastOf(before, {"archived"}).empty()) << "the kill came too late";
    // The next start: the file being written is repaired, the interrupted upload resumed.
    std::string out, err;
    // The rate limit is left out this time, so the waiting files go up without being held back.
    Record(Args("60s", "60s", "4"), &out, &err);
    // The file has two parts: one was stored before the kill, so only the other may be sent. Two
    // sent would mean the upload had started afresh.
    EXPECT_NE(out.find("resumed: 1 parts were stored already, 1 sent"), std::string::npos) << out;
    ExpectAllArchived(true);
    for (const auto& [name, l] : LastOf(Lines(folder_), {"file"}))
        EXPECT_EQ(l.getInt("dropped"), 0) << name;
    std::string uploads;
    // A leftover id would be an upload that was neither completed nor aborted, with its parts
    // still stored in the bucket.
    cluster_.Aws("s3api list-multipart-uploads --bucket " + bucket_, &uploads);
    EXPECT_EQ(uploads.find("UploadId"), std::string::npos) << uploads;
}

// Works in three stages: a child recorder with a wrong secret, then retention in this process
// while nothing is archived, then the right credentials, after which the files go up and may be
// deleted.
TEST_F(ArchiveRecording, WrongKeysAreSaidOnceAndTheFilesWaitThenGoWithTheRightOnes) {
    ASSERT_TRUE(cluster_.MakeBucket(bucket_, true));
    const std::string wrong = root_->path + "wrong-credentials";
    {
        std::ifstream in(cluster_.credentials);
        std::stringstream text;
        text << in.rdbuf();
        // The secret made wrong: one character more in front of it.
        std::string t = text.str();
        const std::string field = "aws_secret_access_key = ";
        const size_t at = t.find(field);
        ASSERT_NE(at, std::string::npos) << "no secret in " << cluster_.credentials;
        // The access key stays right and only the secret changes, so the file still parses and the
        // refusal comes from the gateway, as the 403 checked below.
        t.insert(at + field.size(), "x");
        std::ofstream(wrong) << t;
        // A file readable by others would be refused when it is loaded, and the wrong secret would
        // never reach the gateway.
        chmod(wrong.c_str(), 0600);
    }
    std::vector<std::string> args = Args("60s", "20s", "4");
    // Counted from the end, "2" is first, its option second and the credentials path third. This
    // holds because Args was called without extra arguments.
    args[args.size() - 3] = wrong;  // --archive-credentials
    std::string out, err;
    Record(args, &out, &err);
    // Three files wait, yet the message may appear only once and not once per file.
    EXPECT_EQ(Count(err, "archive:"), 1) << err;
    EXPECT_NE(err.find("403"), std::string::npos) << err;
    EXPECT_NE(err.find("check the archive's credentials"), std::string::npos) << err;
    // The wrong secret is the right one with an x in front, so this search would find either of
    // them in the output.
    EXPECT_EQ(err.find(cluster_.Target(bucket_).credentials.secretKey), std::string::npos);
    EXPECT_NE(out.find("ARCHIVE FAILING"), std::string::npos) << out;
    EXPECT_TRUE(LastOf(Lines(folder_), {"archived"}).empty());

    // Retention keeps what is not archived (said once a file), and lets it go once it is.
    const std::vector<std::string> files = wmvFilesIn(folder_);
    ASSERT_EQ(files.size(), 3u);
    // Three days past the newest recording's opening, with one day to keep, puts all three
    // recordings beyond their time.
    const std::time_t later = RecordingOpenTime(fs::path(files.back()).filename()) + 3 * 86400;
    setenv("LUMARECTIX_BOOT_ID", "an-earlier-boot", 1);  // only the wall clock tells the age
    // The recorder below runs inside this process, where env_ has no effect.
    setenv("LUMARECTIX_SETTINGS_DIR", env_["LUMARECTIX_SETTINGS_DIR"].c_str(), 1);
    // The time source returns the same moment at each call, so the files' age does not change
    // during the checks.
    Clock clock(1.0, [later] { return std::chrono::system_clock::from_time_t(later); });
    {
        // Declared before the archivers, which work on its evidence, and so destroyed after them.
        COARecorder recorder(clock, CaptureConfig{});
        ASSERT_EQ(recorder.SetRecordingFolder(folder_), 0);
        recorder.m_keepDays = 1;
        ArchiveSettings settings;
        std::string prefix, error;
        ArchiveConfig config;
        config.url = "s3://" + bucket_ + "/site1";
        config.endpoint = cluster_.endpoint;
        config.credentials = wrong;
        ASSERT_TRUE(ResolveArchiveSettings(config, &settings, &prefix, &error)) << error;
        recorder.evidence().useFolder(folder_);
        {
            Archiver archiver(recorder.evidence(), folder_, settings,
                              ArchivePlaceFor(bucket_, prefix, HostPart(), "card0"));
            recorder.m_retentionMayDelete = [&](const std::string& n) {
                return archiver.mayDelete(n);
            };
            testing::internal::CaptureStderr();
            // Two runs show that a file is kept each time but reported once: three messages in all
            // for the three files, not six.
            EXPECT_EQ(recorder.RunRetention(), 0);
            EXPECT_EQ(recorder.RunRetention(), 0);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_EQ(Count(said, "not archived yet"), 3) << said;
            EXPECT_EQ(archiver.keptUnarchived(), 3);
            EXPECT_NE(archiver.statusText().find("3 kept unarchived"), std::string::npos)
                << archiver.statusText();
            // The callback holds a reference to the archiver, so it is cleared before that
            // archiver goes out of scope.
            recorder.m_retentionMayDelete = nullptr;
        }
        config.credentials = cluster_.credentials;
        ASSERT_TRUE(ResolveArchiveSettings(config, &settings, &prefix, &error)) << error;
        Archiver archiver(recorder.evidence(), folder_, settings,
                          ArchivePlaceFor(bucket_, prefix, HostPart(), "card0"));
        // An ASSERT, since the checks and the deletion below make sense only when the waiting
        // files have been archived.
        ASSERT_TRUE(archiver.drain(120000)) << archiver.statusText();
        recorder.evidence().flush();
        // Has to come before retention runs, because it compares the bucket with the recordings
        // still in the folder.
        ExpectAllArchived(true);
        recorder.m_retentionMayDelete = [&](const std::string& n) { return archiver.mayDelete(n); };
        // The same rule and the same age as before, but now mayDelete agrees, so the three files
        // go.
        EXPECT_EQ(recorder.RunRetention(), 3);
        recorder.m_retentionMayDelete = nullptr;
    }
    // Cleared so that later tests in this process do not run with the made-up boot id.
    unsetenv("LUMARECTIX_BOOT_ID");
    EXPECT_TRUE(wmvFilesIn(folder_).empty());
}

// The same bucket serves two runs of two files each, 40 s in files of 20 s. The first may archive
// unlocked; the second requires the lock and must add nothing.
TEST_F(ArchiveRecording, ABucketWithoutObjectLockIsSaidAndRefusedWhenTheLockIsRequired) {
    ASSERT_TRUE(cluster_.MakeBucket(bucket_, false));
    std::string out, err;
    Record(Args("40s", "20s", "4"), &out, &err);
    EXPECT_EQ(Count(err, "has no Object Lock"), 1) << err;
    ExpectAllArchived(false);
    EXPECT_NE(out.find("not locked (bucket without Object Lock)"), std::string::npos) << out;

    // Required: nothing goes, it is said, and the files wait.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    Record(Args("40s", "20s", "4", {"--archive-require-lock"}), &out, &err);
    EXPECT_EQ(Count(err, "the lock is required"), 1) << err;
    EXPECT_TRUE(LastOf(Lines(folder_), {"archived"}).empty());
    std::string listed;
    cluster_.Aws("s3api list-objects-v2 --bucket " + bucket_ + " --query Contents[].Key", &listed);
    // The manifest is in the bucket too, but only recordings end in .wmv. An upload by the second
    // run would raise the count above 2.
    EXPECT_EQ(Count(listed, ".wmv"), 2) << "only the first run's files: " << listed;
}

}  // namespace
}  // namespace lx::test
