// Parsing an archive's address and checking the service's URL, by the rules the recorder's
// --archive and --archive-endpoint follow, so that whatever it archives to can be checked.
#include "archive/s3_location.h"

namespace lx {

namespace {

bool BucketName(const std::string& name) {
    if (name.size() < 3 || name.size() > 63)
        return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            return false;
    }
    return true;
}

}  // namespace

// Writes *out only once every check has passed, so a caller's location is unchanged after a
// failure.
bool ParseS3Location(const std::string& url, S3Location* out, std::string* error) {
    if (url.rfind("s3://", 0) != 0) {
        *error = "\"" + url + "\" is not an s3://BUCKET/PATH address";
        return false;
    }
    const std::string rest = url.substr(5);
    const size_t slash = rest.find('/');
    S3Location location;
    location.bucket = rest.substr(0, slash);
    if (!BucketName(location.bucket)) {
        *error =
            "\"" + location.bucket + "\" is not a bucket name (3 to 63 of a-z, 0-9, '.' and '-')";
        return false;
    }
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    // Runs before the check for empty segments, so "a//" becomes "a" and is accepted.
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    bool good = path.find("//") == std::string::npos && (path.empty() || path[0] != '/');
    for (unsigned char c : path)
        good = good && c >= 0x21 && c <= 0x7e;
    if (!good) {
        *error = "\"" + url +
                 "\" has a path with an empty segment or a character that is not "
                 "printable ASCII";
        return false;
    }
    location.prefix = path.empty() ? "" : path + "/";
    *out = location;
    return true;
}

std::string CheckS3Endpoint(const std::string& url, std::string* error) {
    const bool https = url.rfind("https://", 0) == 0;
    const bool scheme = https || url.rfind("http://", 0) == 0;
    if (!scheme || url.find_first_of(" \t\r\n@?#") != std::string::npos ||
        url.size() <= (https ? 8u : 7u)) {
        *error =
            "the archive endpoint must be http://HOST:PORT or https://HOST[:PORT], with no "
            "user or password in it (the keys go in the credentials file)";
        return {};
    }
    std::string endpoint = url;
    while (!endpoint.empty() && endpoint.back() == '/')
        endpoint.pop_back();
    return endpoint;
}

bool MakeS3Target(const std::string& endpoint, const std::string& credentialsFile,
                  const S3Location& location, S3Target* target, std::string* error) {
    // Filled locally and copied at the end, so *target changes only on success. The copy replaces
    // the whole struct, so a caller sets the speed limit, timeout or cancel flag afterwards.
    S3Target t;
    t.endpoint = CheckS3Endpoint(endpoint, error);
    if (t.endpoint.empty())
        return false;
    if (!LoadS3Credentials(credentialsFile, &t.credentials, error))
        return false;
    t.bucket = location.bucket;
    *target = t;
    return true;
}

// The order decides the result: the address and the two missing options are judged before the
// endpoint is checked or the credentials file read. *location is already filled when a later step
// fails.
S3AddressResult S3AddressTarget(const std::string& address, const std::string& endpoint,
                                const std::string& credentialsFile, S3Location* location,
                                S3Target* target, std::string* error) {
    if (!ParseS3Location(address, location, error))
        return S3AddressResult::kUsage;
    if (endpoint.empty() || credentialsFile.empty()) {
        *error = "an s3:// address needs --archive-endpoint URL and --archive-credentials FILE";
        return S3AddressResult::kUsage;
    }
    if (!MakeS3Target(endpoint, credentialsFile, *location, target, error))
        return S3AddressResult::kRefused;
    return S3AddressResult::kOk;
}

}  // namespace lx
