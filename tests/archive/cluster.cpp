// The ceph fixture's cluster and awscli, for the archive's tests.
#include "tests/archive/cluster.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace lx::test {

namespace {

// Runs awscli and the cluster script through the shell and turns their exit statuses and output
// into what the tests check. FromEnvironment fills the endpoint and paths that the other members
// build their commands from, so it comes first. MakeBucket and ObjectSha both go through Aws, and
// ObjectSha hashes the downloaded file with FileSha256.
std::string ReadLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

TestCluster TestCluster::FromEnvironment() {
    TestCluster c;
    const char* dir = std::getenv("LX_CEPH_DIR");
    // An unset variable and an unreadable endpoint file both give a cluster with an empty dir.
    if (!dir || access((std::string(dir) + "/endpoint").c_str(), R_OK) != 0)
        return c;
    c.dir = dir;
    c.endpoint = ReadLine(c.dir + "/endpoint");
    c.credentials = c.dir + "/credentials";
    return c;
}

S3Target TestCluster::Target(const std::string& bucket) const {
    S3Target t;
    t.endpoint = endpoint;
    t.bucket = bucket;
    std::string error;
    EXPECT_TRUE(LoadS3Credentials(credentials, &t.credentials, &error)) << error;
    return t;
}

int TestCluster::Aws(const std::string& args, std::string* out) const {
    // Only the credentials path is quoted: args reach the shell as they are, and it splits them
    // into words.
    const std::string cmd = "AWS_SHARED_CREDENTIALS_FILE='" + credentials +
                            "' AWS_DEFAULT_REGION=us-east-1 AWS_EC2_METADATA_DISABLED=true "
                            "/usr/bin/aws --endpoint-url " +
                            endpoint + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string text;
    std::array<char, 4096> buf{};
    size_t n;
    // The pipe is read to its end before pclose, which waits for awscli to exit.
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        text.append(buf.data(), n);
    const int status = pclose(p);
    if (out)
        *out = text;
    // A process ended by a signal gives -1, so it cannot pass for exit status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool TestCluster::MakeBucket(const std::string& bucket, bool lock, std::string* out) const {
    return Aws("s3api create-bucket --bucket " + bucket +
                   (lock ? " --object-lock-enabled-for-bucket" : ""),
               out) == 0;
}

std::string TestCluster::ObjectSha(const std::string& bucket, const std::string& key,
                                   const std::string& scratch, const std::string& version) const {
    std::string out;
    // The = keeps a version id that begins with a dash from being taken for an option.
    if (Aws("s3api get-object --bucket " + bucket + " --key " + key +
                (version.empty() ? "" : " --version-id=" + version) + " " + scratch,
            &out) != 0) {
        ADD_FAILURE() << "get-object " << key << ": " << out;
        return {};
    }
    return FileSha256(scratch);
}

int TestCluster::Script(const std::string& command) const {
    const std::string cmd = "'" LX_CEPH_SCRIPT "' " + command + " '" + dir + "'";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string FileSha256(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    return Sha256Hex(bytes.data(), bytes.size());
}

std::string TestBucketName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("lx-") + info->name();
    std::string clean;
    for (char c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        clean += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '-';
    }
    // At most 48 characters, a dash and the pid: with a seven-digit pid that makes 56, within S3's
    // limit of 63.
    return clean.substr(0, 48) + "-" + std::to_string(getpid());
}

}  // namespace lx::test
