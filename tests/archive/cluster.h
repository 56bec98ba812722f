// The test cluster the ceph fixture started (tools/ceph-test-cluster.sh, its folder in
// LX_CEPH_DIR), and Debian's awscli (/usr/bin/aws) against it as the independent reader.
#pragma once

#include <cstdint>
#include <string>

#include "archive/s3_client.h"

namespace lx::test {

struct TestCluster {
    std::string dir;  // empty when there is none (the test then skips)
    std::string endpoint;
    std::string credentials;  // the user's AWS shared-credentials file

    static TestCluster FromEnvironment();
    // The gateway's target for bucket, with the user's keys.
    S3Target Target(const std::string& bucket) const;
    // Runs /usr/bin/aws --endpoint-url ENDPOINT ARGS; its exit status, its output (with its
    // errors) in *out.
    int Aws(const std::string& args, std::string* out = nullptr) const;
    // Makes bucket, with Object Lock when lock; false with awscli's words in *out.
    bool MakeBucket(const std::string& bucket, bool lock, std::string* out = nullptr) const;
    // The SHA-256 of an object (a version of it, when given) as awscli reads it back; empty when
    // it cannot be read. scratch: a file the object is written to.
    std::string ObjectSha(const std::string& bucket, const std::string& key,
                          const std::string& scratch, const std::string& version = {}) const;
    // tools/ceph-test-cluster.sh COMMAND DIR (gateway-stop, gateway-start); its exit status.
    int Script(const std::string& command) const;
};

// SHA-256 of a file's bytes, hex; empty when unreadable.
std::string FileSha256(const std::string& path);
// A bucket name of the running test's name and this process, as S3 takes it.
std::string TestBucketName();

}  // namespace lx::test
