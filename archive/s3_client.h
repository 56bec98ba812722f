// The S3 calls the archive makes, on libcurl (its own AWS Signature Version 4 signing): single
// objects, multipart uploads that can be resumed from the parts a server already holds, and the
// reads a verifier needs. Every body goes with its SHA-256 (x-amz-content-sha256, signed) and
// its MD5 (Content-MD5), so the server refuses bytes that changed on the way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lx {

struct S3Credentials {
    std::string accessKey;
    std::string secretKey;
};

// Reads an AWS shared credentials file ([default] section, aws_access_key_id and
// aws_secret_access_key; the first section when there is no [default]). Refuses a file that is
// not a regular file (links are not followed), is larger than 64 KiB, or that its group or
// others may read: the error names the file and what to do.
bool LoadS3Credentials(const std::string& path, S3Credentials* out, std::string* error);

// Where the objects go: the service's URL (http://127.0.0.1:7480), its region, the bucket,
// path-style addressing.
struct S3Target {
    std::string endpoint;
    std::string region = "us-east-1";
    std::string bucket;
    S3Credentials credentials;
    int64_t maxBytesPerSecond = 0;  // 0: no limit
    long timeoutSeconds = 300;      // a whole request
    // When set and true, a request under way ends at once (the queue's Stop).
    const std::atomic<bool>* cancel = nullptr;
};

// Object Lock retention for a new object; an empty mode sends none.
struct S3Retention {
    std::string mode;         // "GOVERNANCE" or "COMPLIANCE"
    std::string retainUntil;  // ISO 8601 UTC, e.g. 2027-02-01T00:00:00Z
};

struct S3Response {
    long status = 0;                             // HTTP status; 0 when no answer came
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string transportError;  // curl's reason when no answer came

    bool ok() const { return status >= 200 && status < 300; }
    // One line for a log: the transport error, or the status with the service's error code and
    // message from the XML body.
    std::string describe() const;
    std::string header(const std::string& lowerName) const;
};

struct S3Request {
    std::string method = "GET";
    std::string key;                   // the object's key, unencoded; empty for the bucket itself
    std::string query;                 // canonical: parameters sorted, each as name=value (encoded)
    std::vector<std::string> headers;  // "Name: value"
    const uint8_t* body = nullptr;
    size_t bodySize = 0;
    // For tests of the service's own checks: send this SHA-256 instead of the body's.
    std::string forceContentSha256;
    // When set, a successful answer's body goes here piece by piece instead of into the
    // response (an error's body is still kept); returning false ends the transfer.
    std::function<bool(const uint8_t* data, size_t size)> sink;
};

S3Response S3Send(const S3Target& target, const S3Request& request);

// What the service said an object is.
struct S3ObjectInfo {
    bool found = false;
    int64_t size = -1;
    std::string etag;  // without quotes
    std::string versionId;
    std::string lockMode;
    std::string lockRetainUntil;
};

struct S3Part {
    int number = 0;
    std::string etag;  // without quotes
    int64_t size = 0;
};

S3Response S3PutObject(const S3Target& target, const std::string& key, const uint8_t* data,
                       size_t size, const S3Retention& retention);
S3Response S3HeadObject(const S3Target& target, const std::string& key, S3ObjectInfo* info,
                        const std::string& versionId = {});
S3Response S3GetObject(const S3Target& target, const std::string& key,
                       const std::string& versionId = {});
// The object's bytes streamed into sink (memory: curl's buffer), not kept in the response.
S3Response S3GetObjectTo(const S3Target& target, const std::string& key,
                         const std::string& versionId,
                         const std::function<bool(const uint8_t*, size_t)>& sink);

// One stored version of a key, or a delete marker, as the bucket lists them.
struct S3Version {
    std::string key;
    std::string versionId;  // "null" for an object stored while versioning was off
    bool isLatest = false;
    bool deleteMarker = false;
    int64_t size = 0;
    std::string etag;  // without quotes
    std::string lastModified;
};
// Every version and delete marker of every key that starts with prefix, all pages of the
// listing; for each key the newest first, as the service lists them.
S3Response S3ListVersions(const S3Target& target, const std::string& prefix,
                          std::vector<S3Version>* versions);

S3Response S3CreateMultipart(const S3Target& target, const std::string& key,
                             const S3Retention& retention, std::string* uploadId);
S3Response S3UploadPart(const S3Target& target, const std::string& key, const std::string& uploadId,
                        int number, const uint8_t* data, size_t size, std::string* etag);
S3Response S3AbortMultipart(const S3Target& target, const std::string& key,
                            const std::string& uploadId);
// The multipart uploads in progress for exactly this key, oldest first.
S3Response S3ListMultipartUploads(const S3Target& target, const std::string& key,
                                  std::vector<std::string>* uploadIds);
S3Response S3ListParts(const S3Target& target, const std::string& key, const std::string& uploadId,
                       std::vector<S3Part>* parts);
S3Response S3CompleteMultipart(const S3Target& target, const std::string& key,
                               const std::string& uploadId, const std::vector<S3Part>& parts);

// Sets an object version's retention afterwards (PUT ?retention), for services that do not take
// it with a multipart upload's start.
S3Response S3PutRetention(const S3Target& target, const std::string& key,
                          const std::string& versionId, const S3Retention& retention);

// Whether the bucket has Object Lock enabled ("Enabled" in its configuration).
S3Response S3BucketObjectLock(const S3Target& target, bool* enabled);

// Hex and base64 digests of a buffer, as the requests carry them (bytes as hex: ToHex).
std::string Sha256Hex(const uint8_t* data, size_t size);
std::string Md5Hex(const uint8_t* data, size_t size);
std::string Md5Base64(const uint8_t* data, size_t size);
// A key's path segments percent-encoded as S3's canonical request wants them ('/' kept).
std::string S3EncodeKey(const std::string& key);
// The text of the first <Name>…</Name> in an XML body, and of every one.
std::string XmlValue(const std::string& xml, const std::string& name);
std::vector<std::string> XmlValues(const std::string& xml, const std::string& name);

}  // namespace lx
