// Where a folder's archive lives: an s3://BUCKET/PATH address and the service that holds it,
// as the command-line tools take them (--archive-endpoint URL, --archive-credentials FILE).
#pragma once

#include <string>

#include "archive/s3_client.h"

namespace lx {

struct S3Location {
    std::string bucket;
    std::string prefix;  // the folder's key prefix: empty, or ending in '/'
    std::string url() const { return "s3://" + bucket + "/" + prefix; }
};

// Parses s3://BUCKET[/PATH]. The bucket must be a valid S3 bucket name (3 to 63 of a-z, 0-9,
// '.' and '-'); PATH's segments use only A-Za-z0-9 . _ - and are never empty, "." or "..".
// False with error saying what is wrong.
bool ParseS3Location(const std::string& url, S3Location* out, std::string* error);

// The service's URL: http:// or https://, a host, an optional port, nothing after it but a
// '/'; never user or password in it (they would be shown wherever the URL is). Returns the URL
// without the trailing '/', or empty with error set.
std::string CheckS3Endpoint(const std::string& url, std::string* error);

// A target for location: the endpoint checked, the keys loaded from credentialsFile
// (LoadS3Credentials's checks). The keys are never part of an error.
bool MakeS3Target(const std::string& endpoint, const std::string& credentialsFile,
                  const S3Location& location, S3Target* target, std::string* error);

}  // namespace lx
