// Parsing an archive's address and checking the service's URL.
#include "archive/s3_location.h"

#include <cctype>

namespace lx {

namespace {

bool KeyChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

bool BucketName(const std::string& name) {
    if (name.size() < 3 || name.size() > 63)
        return false;
    for (char c : name) {
        if (!(std::islower(static_cast<unsigned char>(c)) ||
              std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-'))
            return false;
    }
    return std::isalnum(static_cast<unsigned char>(name.front())) &&
           std::isalnum(static_cast<unsigned char>(name.back()));
}

}  // namespace

bool ParseS3Location(const std::string& url, S3Location* out, std::string* error) {
    const std::string scheme = "s3://";
    if (url.rfind(scheme, 0) != 0) {
        *error = "\"" + url + "\" is not an s3://BUCKET/PATH address";
        return false;
    }
    std::string rest = url.substr(scheme.size());
    while (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    const size_t slash = rest.find('/');
    S3Location location;
    location.bucket = rest.substr(0, slash);
    if (!BucketName(location.bucket)) {
        *error =
            "\"" + location.bucket + "\" is not a bucket name (3 to 63 of a-z, 0-9, '.' and '-')";
        return false;
    }
    const std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
    size_t start = 0;
    while (!path.empty() && start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string segment = path.substr(start, end - start);
        bool good = !segment.empty() && segment != "." && segment != "..";
        for (char c : segment)
            good = good && KeyChar(c);
        if (!good) {
            *error = "\"" + url + "\" has a path segment \"" + segment +
                     "\" that is not made of A-Za-z0-9 . _ - (or is empty, . or ..)";
            return false;
        }
        start = end + 1;
    }
    location.prefix = path.empty() ? "" : path + "/";
    *out = location;
    return true;
}

std::string CheckS3Endpoint(const std::string& url, std::string* error) {
    std::string rest;
    if (url.rfind("http://", 0) == 0)
        rest = url.substr(7);
    else if (url.rfind("https://", 0) == 0)
        rest = url.substr(8);
    else {
        *error = "the archive endpoint must be an http:// or https:// URL";
        return {};
    }
    std::string hostPort = rest;
    while (!hostPort.empty() && hostPort.back() == '/')
        hostPort.pop_back();
    bool good = !hostPort.empty();
    for (char c : hostPort) {
        // Host name, IPv4 or bracketed IPv6 address, and port: no user, password, path or query.
        good = good && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                        c == ':' || c == '[' || c == ']');
    }
    if (!good) {
        *error =
            "the archive endpoint must be http(s)://HOST[:PORT] with nothing after it "
            "(no user or password: the keys go in the credentials file)";
        return {};
    }
    return url.substr(0, url.size() - (rest.size() - hostPort.size()));
}

bool MakeS3Target(const std::string& endpoint, const std::string& credentialsFile,
                  const S3Location& location, S3Target* target, std::string* error) {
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

}  // namespace lx
