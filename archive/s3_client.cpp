// S3 requests on libcurl: signing is curl's own (CURLOPT_AWS_SIGV4); we give it the payload's
// SHA-256 in x-amz-content-sha256, which curl puts in the canonical request and the service
// checks against the bytes it received.
#include "archive/s3_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/hex.h"

namespace lx {

namespace {

// Both libraries want their setup done once before use, and requests may come from several
// threads, so call_once makes later callers wait until it is finished. sodium_init returns 1 when
// it had run before; only a negative value is a failure.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        if (sodium_init() < 0)
            std::abort();
    });
}

// Carriage returns count as blanks, which strips the CRLF of a header line and of a file with such
// line ends. Text of blanks alone gives an empty string, as b is npos then.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// hold.
std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Takes off one pair only, and only when both ends have it; a lone quote of length 1 is left as it
// is, which the size test ensures.
std::string Unquote(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    return s;
}

// Where an answer's body goes: the request's sink while the status is a success, else the
// response (an error's XML).
struct BodyTarget {
    CURL* curl = nullptr;
    std::string* body = nullptr;
    // Points at the request's function, which may itself be empty: OnBody therefore tests both the
    // pointer and what it points to.
    const std::function<bool(const uint8_t*, size_t)>* sink = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* to = static_cast<BodyTarget*>(user);
    if (to->sink && *to->sink) {
        // The status is known by now, as curl delivers the headers before the body. Asking per
        // chunk keeps an error's XML out of the sink, where it would pass for the object's bytes.
        long status = 0;
        curl_easy_getinfo(to->curl, CURLINFO_RESPONSE_CODE, &status);
        // Any return other than the chunk's size makes curl end the transfer with a write error,
        // so a sink that says false stops the download and S3Send reports no status.
        if (status >= 200 && status < 300)
            return (*to->sink)(reinterpret_cast<const uint8_t*>(data), size * n) ? size * n : 0;
    }
    to->body->append(data, size * n);
    return size * n;
}

// curl calls this once per header line. The status line has no colon and is passed over; splitting
// at the first colon keeps values that hold colons themselves, such as dates. Names are stored in
// lower case for S3Response::header, and a repeated name keeps its last value.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(user);
    std::string line(data, size * n);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        (*headers)[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
    return size * n;
}

std::string Base64(const unsigned char* data, size_t size) {
    // The length from sodium includes the terminating zero: 16 bytes of MD5 need 24 characters, so
    // 25 are reserved and the resize below cuts the string back to 24.
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0') == std::string::npos ? out.size() : out.find('\0'));
    return out;
}

// A return other than 0 makes curl abort the request. curl calls this regularly during a transfer
// and also while it is stalled, so a cancel does not wait for data to move.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel && cancel->load() ? 1 : 0;
}

void Md5(const uint8_t* data, size_t size, unsigned char digest[16]) {
    unsigned int length = 0;
    EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr);
}

}  // namespace

namespace {

// The query goes into the URL unchanged, so callers encode the values and put the parameters in
// sorted order, as the signature's canonical form has them. A parameter without a value is written
// with its equals sign ("uploads=") for the same reason.
S3Request Call(const std::string& method, const std::string& key, const std::string& query = {},
               std::vector<std::string> headers = {}) {
    S3Request r;
    r.method = method;
    r.key = key;
    r.query = query;
    r.headers = std::move(headers);
    return r;
}

// An empty mode means no retention and adds no headers; a mode without a date, or the reverse, is
// not something the service accepts, so the two go together.
std::vector<std::string> RetentionHeaders(const S3Retention& retention) {
    if (retention.mode.empty())
        return {};
    return {"x-amz-object-lock-mode: " + retention.mode,
            "x-amz-object-lock-retain-until-date: " + retention.retainUntil};
}

}  // namespace

bool LoadS3Credentials(const std::string& path, S3Credentials* out, std::string* error) {
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO without a writer; the
    // check for a regular file then refuses it. The checks use the descriptor, so they hold for
    // the very file that is read.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = "cannot open the credentials file " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    std::string text;
    bool good = fstat(fd, &st) == 0;
    if (good && !S_ISREG(st.st_mode)) {
        *error = "the credentials file " + path + " is not a regular file";
        good = false;
    } else if (good && st.st_size > 64 * 1024) {
        *error = "the credentials file " + path + " is larger than 64 KiB";
        good = false;
    } else if (good && (st.st_mode & 077) != 0) {
        char mode[8];
        // The mask drops the file type bits: st_mode 0100640 prints as 0640. That mode is refused,
        // because 0640 & 077 leaves 040.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *error = "the credentials file " + path + " may be read by others (mode " + mode +
                 "); make it readable by the recorder's user only (chmod 600)";
        good = false;
    }
    if (good) {
        char buffer[4096];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, size_t(got));
        if (got < 0) {
            *error = "cannot read the credentials file " + path + ": " + strerror(errno);
            good = false;
        }
    }
    close(fd);
    if (!good)
        return false;

    // Sections in order; [default] wins, else the first.
    std::string section, chosen;
    std::map<std::string, std::map<std::string, std::string>> sections;
    std::vector<std::string> order;
    size_t start = 0;
    // The bound is <= so that the last line is taken even without a newline; when none is left,
    // start becomes size + 1 and the loop ends. Empty text passes once, as one blank line.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = Trim(text.substr(start, end == std::string::npos ? end : end - start));
        start = end == std::string::npos ? text.size() + 1 : end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        // A single character cannot be both brackets, so the line has at least two characters here
        // and size() - 2 does not wrap.
        if (line.front() == '[' && line.back() == ']') {
            section = Trim(line.substr(1, line.size() - 2));
            if (!sections.count(section))
                order.push_back(section);
            // Creates the section even when no key follows. An empty [default] is thus chosen over
            // a filled section of another name, and the load then fails for want of keys.
            sections[section];
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Reached for keys that stand before any section header: they are gathered under the
        // initial section name, which takes its place in the order like the others.
        if (!sections.count(section))
            order.push_back(section);
        // The split is at the first equals sign, so a secret that contains one stays whole. A key
        // given twice in a section keeps its last value.
        sections[section][Lower(Trim(line.substr(0, eq)))] = Trim(line.substr(eq + 1));
    }
    chosen = sections.count("default") ? "default" : (order.empty() ? "" : order.front());
    // operator[] adds an empty map when the file had no section at all, so the lookups below find
    // nothing and the error about missing keys is given.
    const auto& keys = sections[chosen];
    auto find = [&](const char* name) {
        auto it = keys.find(name);
        return it == keys.end() ? std::string() : it->second;
    };
    out->accessKey = find("aws_access_key_id");
    out->secretKey = find("aws_secret_access_key");
    if (out->accessKey.empty() || out->secretKey.empty()) {
        *error = "the credentials file " + path +
                 " has no aws_access_key_id and aws_secret_access_key in its [default] section";
        return false;
    }
    return true;
}

// Names were lowered when stored, so lowerName must be in lower case or nothing is found. A
// missing header and an empty one look the same to the caller.
std::string S3Response::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

// Status 0 means the transfer itself failed, and curl's text is all there is. Otherwise the
// service's XML is added, as in "HTTP 403 AccessDenied: Access Denied"; an answer to HEAD has no
// body and gives just the number.
std::string S3Response::describe() const {
    if (status == 0)
        return "no answer: " + transportError;
    std::string code = XmlValue(body, "Code");
    std::string message = XmlValue(body, "Message");
    std::string text = "HTTP " + std::to_string(status);
    if (!code.empty())
        text += " " + code;
    if (!message.empty())
        text += ": " + message;
    return text;
}

std::string Sha256Hex(const uint8_t* data, size_t size) {
    GlobalInit();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, data, size);
    return ToHex(digest, sizeof digest);
}

std::string Md5Hex(const uint8_t* data, size_t size) {
    unsigned char digest[16];
    Md5(data, size, digest);
    return ToHex(digest, sizeof digest);
}

std::string Md5Base64(const uint8_t* data, size_t size) {
    GlobalInit();
    unsigned char digest[16];
    Md5(data, size, digest);
    return Base64(digest, sizeof digest);
}

namespace {

// Hex digits are upper case and a space becomes %20, not a plus sign, as the signature requires.
// "a b/c" gives "a%20b/c" with keepSlash and "a%20b%2Fc" without. Bytes are taken one at a time,
// so a UTF-8 letter of two bytes becomes two escapes.
std::string PercentEncode(const std::string& text, bool keepSlash) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
            (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// A query parameter's value: '/' is encoded too.
std::string EncodeValue(const std::string& value) {
    return PercentEncode(value, false);
}

}  // namespace

std::string S3EncodeKey(const std::string& key) {
    return PercentEncode(key, true);
}

std::string XmlValue(const std::string& xml, const std::string& name) {
    auto all = XmlValues(xml, name);
    return all.empty() ? std::string() : all.front();
}

// A plain text scan, not a parser: tags must match exactly, without attributes, and entities stay
// as written. The closing bracket in the search keeps "Part" from matching <PartNumber> and
// "Upload" from matching <UploadId>. An element that is never closed ends the scan.
std::vector<std::string> XmlValues(const std::string& xml, const std::string& name) {
    std::vector<std::string> values;
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    size_t at = 0;
    while ((at = xml.find(open, at)) != std::string::npos) {
        size_t from = at + open.size();
        size_t to = xml.find(close, from);
        if (to == std::string::npos)
            break;
        values.push_back(xml.substr(from, to - from));
        at = to + close.size();
    }
    return values;
}

S3Response S3Send(const S3Target& target, const S3Request& request) {
    GlobalInit();
    S3Response response;
    CURL* curl = curl_easy_init();
    if (!curl) {
        response.transportError = "curl_easy_init failed";
        return response;
    }
    // Path-style address: the bucket is part of the path, so an endpoint that is a bare IP address
    // works without a host name per bucket. With no key the request is for the bucket itself.
    std::string url = target.endpoint + "/" + target.bucket;
    if (!request.key.empty())
        url += "/" + S3EncodeKey(request.key);
    if (!request.query.empty())
        url += "?" + request.query;

    curl_slist* headers = nullptr;
    // curl_slist_append copies the string, so the temporaries built for the headers below may go
    // at once.
    for (const auto& h : request.headers)
        headers = curl_slist_append(headers, h.c_str());
    // The hash covers the exact bytes sent, an empty body included; a forced value replaces it
    // without any look at the body.
    std::string sha = request.forceContentSha256.empty() ? Sha256Hex(request.body, request.bodySize)
                                                         : request.forceContentSha256;
    headers = curl_slist_append(headers, ("x-amz-content-sha256: " + sha).c_str());
    if (request.body && request.bodySize > 0) {
        // S3 wants a digest of the body on requests that set Object Lock retention, so it is sent
        // with each body. Naming the content type keeps curl from labelling the bytes as form
        // data, its default for POSTFIELDS.
        headers = curl_slist_append(
            headers, ("Content-MD5: " + Md5Base64(request.body, request.bodySize)).c_str());
        headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    }
    // The parts are the two provider names, region and service: region us-east-1 gives
    // "aws:amz:us-east-1:s3". curl takes the keys to sign with from the user and password option.
    std::string sigv4 = "aws:amz:" + target.region + ":s3";
    std::string userpwd = target.credentials.accessKey + ":" + target.credentials.secretKey;
    char curlError[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    // Requests run on threads, where curl's use of signals for timeouts would disturb the whole
    // process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Bounds the entire transfer, not a pause in it, so it has to leave room for the speed limit:
    // a part of 5 MiB at 65536 bytes per second takes 80 seconds.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, target.timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Lives on the stack, as do the error buffer and the response; curl keeps only pointers to
    // them, which is enough because perform and cleanup both happen in this function.
    BodyTarget bodyTarget{curl, &response.body, &request.sink};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bodyTarget);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
    if (target.cancel) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(target.cancel));
        // curl calls the progress function only with NOPROGRESS switched off; without this line a
        // cancel would go unseen.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    if (target.maxBytesPerSecond > 0) {
        curl_easy_setopt(curl, CURLOPT_MAX_SEND_SPEED_LARGE,
                         static_cast<curl_off_t>(target.maxBytesPerSecond));
    }
    if (request.method == "HEAD") {
        // Tells curl that no body follows. With HEAD merely set as a custom verb it would wait for
        // the bytes content-length announces.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        // PUT, POST and DELETE all go out as curl's POST with the verb replaced. The size is given
        // explicitly, since the body is binary and curl would otherwise measure it up to the first
        // zero byte.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.bodySize));
        // curl does not copy the body, so the caller's buffer must last until perform returns. The
        // pointer must not be null even for size 0: curl would then ask its read callback for
        // data.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                         request.body ? reinterpret_cast<const char*>(request.body) : "");
    }
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        // Read only when the transfer completed, so an answer cut off halfway keeps status 0 and
        // is not mistaken for a success, whatever its status line said.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    } else {
        response.transportError = curlError[0] ? curlError : curl_easy_strerror(rc);
    }
    // curl uses the list itself, not a copy, so it can be freed only after perform.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return response;
}

S3Response S3PutObject(const S3Target& target, const std::string& key, const uint8_t* data,
                       size_t size, const S3Retention& retention) {
    S3Request request = Call("PUT", key, {}, RetentionHeaders(retention));
    request.body = data;
    request.bodySize = size;
    return S3Send(target, request);
}

S3Response S3HeadObject(const S3Target& target, const std::string& key, S3ObjectInfo* info,
                        const std::string& versionId) {
    S3Response response = S3Send(
        target, Call("HEAD", key, versionId.empty() ? "" : "versionId=" + EncodeValue(versionId)));
    *info = {};
    // On a failure info keeps its reset values and found stays false; the caller tells a missing
    // object from a refused request by the response's status.
    if (response.ok()) {
        info->found = true;
        std::string length = response.header("content-length");
        // -1 marks a size the service did not state, as 0 is the size of an empty object.
        info->size = length.empty() ? -1 : std::stoll(length);
        info->etag = Unquote(response.header("etag"));
        info->versionId = response.header("x-amz-version-id");
        info->lockMode = response.header("x-amz-object-lock-mode");
        info->lockRetainUntil = response.header("x-amz-object-lock-retain-until-date");
    }
    return response;
}

// The whole object is gathered in the response's body in memory; for large ones S3GetObjectTo
// hands the chunks on as they arrive.
S3Response S3GetObject(const S3Target& target, const std::string& key,
                       const std::string& versionId) {
    S3Request request = Call("GET", key);
    if (!versionId.empty())
        request.query = "versionId=" + EncodeValue(versionId);
    return S3Send(target, request);
}

S3Response S3GetObjectTo(const S3Target& target, const std::string& key,
                         const std::string& versionId,
                         const std::function<bool(const uint8_t*, size_t)>& sink) {
    S3Request request = Call("GET", key);
    if (!versionId.empty())
        request.query = "versionId=" + EncodeValue(versionId);
    // The sink may have taken part of the object before the transfer fails, so its output counts
    // only once the returned response is a success.
    request.sink = sink;
    return S3Send(target, request);
}

S3Response S3ListVersions(const S3Target& target, const std::string& prefix,
                          std::vector<S3Version>* versions) {
    // Cleared once, then filled page by page: when a later page fails, the versions of the earlier
    // pages are still in the list beside the failed response.
    versions->clear();
    std::string keyMarker, versionMarker;
    for (;;) {
        // Parameters in canonical (sorted) order.
        std::string query;
        if (!keyMarker.empty())
            query += "key-marker=" + EncodeValue(keyMarker) + "&";
        query += "prefix=" + EncodeValue(prefix);
        if (!versionMarker.empty())
            query += "&version-id-marker=" + EncodeValue(versionMarker);
        // "version-id-marker" sorts before "versions", as '-' comes before 's'; the markers are
        // added around the prefix to keep that order.
        query += "&versions=";
        S3Response response = S3Send(target, Call("GET", {}, query));
        if (!response.ok())
            return response;
        // Versions and delete markers in the listing's order (for each key, newest first).
        const std::string& xml = response.body;
        for (size_t at = 0;;) {
            const size_t v = xml.find("<Version>", at), d = xml.find("<DeleteMarker>", at);
            if (v == std::string::npos && d == std::string::npos)
                break;
            // npos is the largest size_t, so the comparison also holds when one kind is absent:
            // with only a version left, d is npos and marker is false.
            const bool marker = d < v;
            const std::string close = marker ? "</DeleteMarker>" : "</Version>";
            const size_t from = marker ? d : v;
            const size_t to = xml.find(close, from);
            if (to == std::string::npos)
                break;
            const std::string item = xml.substr(from, to - from);
            at = to + close.size();
            S3Version version;
            version.key = XmlValue(item, "Key");
            version.versionId = XmlValue(item, "VersionId");
            version.isLatest = XmlValue(item, "IsLatest") == "true";
            version.deleteMarker = marker;
            version.lastModified = XmlValue(item, "LastModified");
            const std::string size = XmlValue(item, "Size");
            version.size = size.empty() ? 0 : std::stoll(size);
            version.etag = Unquote(XmlValue(item, "ETag"));
            // The XML may carry the quotes as entities, which Unquote does not see. Each is 6
            // characters long: &quot;ab12&quot; has 16, and substr(6, 4) leaves ab12.
            if (version.etag.find("&quot;") == 0)
                version.etag = version.etag.substr(6, version.etag.size() - 12);
            versions->push_back(version);
        }
        if (XmlValue(response.body, "IsTruncated") != "true")
            return response;
        keyMarker = XmlValue(response.body, "NextKeyMarker");
        versionMarker = XmlValue(response.body, "NextVersionIdMarker");
        // Without a marker to go on from, the next request would fetch the first page again, and
        // the loop would not end.
        if (keyMarker.empty())
            return response;
    }
}

// Retention is given at the start because the completion request has no place for it. uploadId is
// emptied on a failure, so no earlier id is left in it.
S3Response S3CreateMultipart(const S3Target& target, const std::string& key,
                             const S3Retention& retention, std::string* uploadId) {
    S3Request request = Call("POST", key, "uploads=", RetentionHeaders(retention));
    S3Response response = S3Send(target, request);
    *uploadId = response.ok() ? XmlValue(response.body, "UploadId") : std::string();
    return response;
}

// The ETag comes back without its quotes, so that ArchiveUpload can compare it directly with the
// hex MD5 of what it sent.
S3Response S3UploadPart(const S3Target& target, const std::string& key, const std::string& uploadId,
                        int number, const uint8_t* data, size_t size, std::string* etag) {
    S3Request request = Call(
        "PUT", key, "partNumber=" + std::to_string(number) + "&uploadId=" + EncodeValue(uploadId));
    request.body = data;
    request.bodySize = size;
    S3Response response = S3Send(target, request);
    *etag = response.ok() ? Unquote(response.header("etag")) : std::string();
    return response;
}

S3Response S3AbortMultipart(const S3Target& target, const std::string& key,
                            const std::string& uploadId) {
    return S3Send(target, Call("DELETE", key, "uploadId=" + EncodeValue(uploadId)));
}

S3Response S3ListMultipartUploads(const S3Target& target, const std::string& key,
                                  std::vector<std::string>* uploadIds) {
    S3Response response =
        S3Send(target, Call("GET", {}, "prefix=" + EncodeValue(key) + "&uploads="));
    uploadIds->clear();
    if (!response.ok())
        return response;
    // Each <Upload> holds its <Key> and <UploadId>; keep only this key's.
    for (const std::string& upload : XmlValues(response.body, "Upload")) {
        // The prefix also matches longer keys: a search for "x/a" lists uploads of "x/ab" too, and
        // continuing one of those would mix two objects.
        if (XmlValue(upload, "Key") == key)
            uploadIds->push_back(XmlValue(upload, "UploadId"));
    }
    return response;
}

S3Response S3ListParts(const S3Target& target, const std::string& key, const std::string& uploadId,
                       std::vector<S3Part>* parts) {
    S3Response response = S3Send(target, Call("GET", key, "uploadId=" + EncodeValue(uploadId)));
    parts->clear();
    if (!response.ok())
        return response;
    for (const std::string& part : XmlValues(response.body, "Part")) {
        S3Part p;
        p.number = std::stoi(XmlValue(part, "PartNumber"));
        p.etag = Unquote(XmlValue(part, "ETag"));
        if (p.etag.find("&quot;") == 0)
            p.etag = p.etag.substr(6, p.etag.size() - 12);
        p.size = std::stoll(XmlValue(part, "Size"));
        parts->push_back(p);
    }
    // Callers get the parts by ascending number, whatever order the answer had.
    std::sort(parts->begin(), parts->end(),
              [](const S3Part& a, const S3Part& b) { return a.number < b.number; });
    return response;
}

// S3 wants the parts in ascending order and does not sort them, so the caller's order counts. The
// ETags are held without quotes, which are put back here: number 1 with ab12 becomes
// <PartNumber>1</PartNumber><ETag>"ab12"</ETag>.
S3Response S3CompleteMultipart(const S3Target& target, const std::string& key,
                               const std::string& uploadId, const std::vector<S3Part>& parts) {
    std::string xml = "<CompleteMultipartUpload>";
    for (const S3Part& p : parts) {
        xml += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>\"" + p.etag +
               "\"</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    S3Request request = Call("POST", key, "uploadId=" + EncodeValue(uploadId));
    // The request only points into xml, which outlives the send because both are local to this
    // function.
    request.body = reinterpret_cast<const uint8_t*>(xml.data());
    request.bodySize = xml.size();
    S3Response response = S3Send(target, request);
    // The service may answer 200 with an error in the body once it has started the work.
    if (response.ok() && !XmlValue(response.body, "Code").empty())
        response.status = 500;
    return response;
}

S3Response S3PutRetention(const S3Target& target, const std::string& key,
                          const std::string& versionId, const S3Retention& retention) {
    std::string xml = "<Retention xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Mode>" +
                      retention.mode + "</Mode><RetainUntilDate>" + retention.retainUntil +
                      "</RetainUntilDate></Retention>";
    std::string query = "retention=";
    // Without a version id the retention is set on the key's current version. "retention" sorts
    // before "versionId", so the order suits the signature.
    if (!versionId.empty())
        query += "&versionId=" + EncodeValue(versionId);
    S3Request request = Call("PUT", key, query);
    request.body = reinterpret_cast<const uint8_t*>(xml.data());
    request.bodySize = xml.size();
    return S3Send(target, request);
}

S3Response S3BucketObjectLock(const S3Target& target, bool* enabled) {
    S3Response response = S3Send(target, Call("GET", {}, "object-lock="));
    *enabled = response.ok() && XmlValue(response.body, "ObjectLockEnabled") == "Enabled";
    // *enabled was settled above and stays false. Changing the status lets CheckLock tell a bucket
    // without a lock, an answer it can act on, from a question that failed and must be asked
    // again.
    if (response.status == 404)
        response.status = 200;  // no configuration: not enabled
    return response;
}

}  // namespace lx
