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

// Parses s3://BUCKET[/PATH] as the recorder's --archive takes it: the bucket 3 to 63 of a-z,
// 0-9, '.' and '-'; PATH printable ASCII without an empty segment (trailing '/' dropped).
// False with error saying what is wrong.
bool ParseS3Location(const std::string& url, S3Location* out, std::string* error);

// The service's URL as the recorder's --archive-endpoint takes it: http:// or https:// and a
// host, without white space, '@' (a user or password would be shown wherever the URL is), '?'
// or '#'. Returns the URL without a trailing '/', or empty with error set.
std::string CheckS3Endpoint(const std::string& url, std::string* error);

// A target for location: the endpoint checked, the keys loaded from credentialsFile
// (LoadS3Credentials's checks). The keys are never part of an error.
bool MakeS3Target(const std::string& endpoint, const std::string& credentialsFile,
                  const S3Location& location, S3Target* target, std::string* error);

enum class S3AddressResult { kOk, kUsage, kRefused };
// An s3:// address as a command-line tool takes it, with --archive-endpoint and
// --archive-credentials: kUsage when the words are off (the address, or one of the two
// missing), kRefused when the endpoint or the credentials file is refused; error says why.
S3AddressResult S3AddressTarget(const std::string& address, const std::string& endpoint,
                                const std::string& credentialsFile, S3Location* location,
                                S3Target* target, std::string* error);

}  // namespace lx
