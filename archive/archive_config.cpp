// The archive's options, their checks, and the settings they resolve into.
#include "archive/archive_config.h"

#include <cstdlib>

#include "archive/s3_location.h"

namespace lx {

namespace {

// Takes the --archive options one at a time into an ArchiveConfig and then resolves them into the
// settings for the archive. The table gives names and hints, and TakeArchiveOption checks and
// stores each value. ResolveArchiveSettings has to come last, once all options are in, because
// only then can it tell which are missing. ArchivePlaceFor separately builds the key prefix for a
// host and card.
struct OptionInfo {
    const char* name;
    bool takesValue;
    const char* hint;
};

// IsArchiveOption and ArchiveOptionHint read this table, but TakeArchiveOption compares names
// itself, so a new option needs an entry here and a branch there.
constexpr OptionInfo kArchiveOptions[] = {
    {"--archive", true, "s3://BUCKET or s3://BUCKET/PREFIX"},
    {"--archive-endpoint", true, "the service's URL, http://HOST:PORT or https://HOST[:PORT]"},
    {"--archive-credentials", true, "an AWS shared-credentials file readable by this user only"},
    {"--archive-retain-days", true, "0 (no retention date) or 1..36500"},
    {"--archive-mode", true, "governance or compliance"},
    {"--archive-require-lock", false, "yes or no"},
    {"--archive-max-rate", true, "bytes per second, N, Nk or NM (0: no limit)"},
};

const OptionInfo* Find(const std::string& name) {
    for (const OptionInfo& o : kArchiveOptions) {
        if (name == o.name)
            return &o;
    }
    return nullptr;
}

std::string Clean(const std::string& s) {
    // An empty name becomes _ so that no empty level appears between two slashes. Replacing
    // slashes keeps a name to one level: cam 1/a gives cam_1_a. The test goes by byte, so a
    // two-byte UTF-8 letter gives two underscores.
    std::string out = s.empty() ? std::string("_") : s;
    for (char& c : out) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            c = '_';
    }
    return out;
}

bool ParseNumber(const std::string& v, int64_t lo, int64_t hi, int64_t* out) {
    // Fifteen characters cannot overflow 64 bits, so strtoll needs no errno check.
    if (v.empty() || v.size() > 15)
        return false;
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    // Leftover characters fail the number, as in 12x, and a leading sign is refused even in -0 or
    // +5.
    if (*end != '\0' || v[0] == '-' || v[0] == '+' || n < lo || n > hi)
        return false;
    *out = n;
    return true;
}

}  // namespace

bool IsArchiveOption(const std::string& name, bool* takesValue) {
    const OptionInfo* o = Find(name);
    if (o && takesValue)
        *takesValue = o->takesValue;
    return o != nullptr;
}

const char* ArchiveOptionHint(const std::string& name) {
    const OptionInfo* o = Find(name);
    return o ? o->hint : "a text";
}

bool ParseArchiveUrl(const std::string& url, std::string* bucket, std::string* prefix) {
    // The parsed prefix ends in a slash, which is cut off here and put back by ArchivePlaceFor:
    // a/b/ becomes a/b.
    S3Location location;
    std::string error;
    if (!ParseS3Location(url, &location, &error))
        return false;
    *bucket = location.bucket;
    *prefix = location.prefix.empty() ? std::string()
                                      : location.prefix.substr(0, location.prefix.size() - 1);
    return true;
}

ArchivePlace ArchivePlaceFor(const std::string& bucket, const std::string& prefix,
                             const std::string& host, const std::string& card) {
    ArchivePlace place;
    place.bucket = bucket;
    // Host and card are cleaned, the prefix is used as given: rec, studio 1 and A give
    // rec/studio_1/A/.
    place.keyPrefix = (prefix.empty() ? "" : prefix + "/") + Clean(host) + "/" + Clean(card) + "/";
    return place;
}

bool TakeArchiveOption(const std::string& name, const std::string& v, ArchiveConfig* c) {
    int64_t n = 0;
    if (name == "--archive") {
        // Parsed only to refuse a bad address early; the text itself is stored, and
        // ResolveArchiveSettings parses it again.
        std::string bucket, prefix;
        if (!ParseArchiveUrl(v, &bucket, &prefix))
            return false;
        c->url = v;
    } else if (name == "--archive-endpoint") {
        std::string error;
        c->endpoint = CheckS3Endpoint(v, &error);
        if (c->endpoint.empty())
            return false;
    } else if (name == "--archive-credentials") {
        if (v.empty())
            return false;
        c->credentials = v;
    } else if (name == "--archive-retain-days") {
        if (!ParseNumber(v, 0, 36500, &n))
            return false;
        c->retainDays = int(n);
    } else if (name == "--archive-mode") {
        if (v != "governance" && v != "compliance")
            return false;
        c->mode = v == "governance" ? "GOVERNANCE" : "COMPLIANCE";
    } else if (name == "--archive-require-lock") {
        if (v != "yes" && v != "no")
            return false;
        c->requireLock = v == "yes";
    } else if (name == "--archive-max-rate") {
        // 500k becomes 500 * 1000; a lone k leaves no digits and is refused. The limit of 2^40
        // applies before scaling, and 2^40 * 1000000, about 1.1e18, still fits in 64 bits.
        int64_t scale = 1;
        std::string digits = v;
        if (!digits.empty() && (digits.back() == 'k' || digits.back() == 'M')) {
            scale = digits.back() == 'k' ? 1000 : 1000000;
            digits.pop_back();
        }
        if (!ParseNumber(digits, 0, int64_t(1) << 40, &n))
            return false;
        c->maxBytesPerSecond = n * scale;
    } else {
        return false;
    }
    return true;
}

bool ResolveArchiveSettings(const ArchiveConfig& config, ArchiveSettings* settings,
                            std::string* prefix, std::string* error) {
    std::string bucket;
    if (!ParseArchiveUrl(config.url, &bucket, prefix)) {
        *error = "--archive needs " + std::string(ArchiveOptionHint("--archive"));
        return false;
    }
    if (config.endpoint.empty()) {
        *error = "--archive needs --archive-endpoint (the service's URL)";
        return false;
    }
    std::string path = config.credentials;
    // A file given by option wins. Without one, the directory that systemd sets for
    // LoadCredential= is used.
    if (path.empty()) {
        const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
        if (!dir || !*dir) {
            *error =
                "--archive needs --archive-credentials FILE (or, for the service, "
                "LoadCredential=" +
                std::string(kArchiveCredentialName) + ":FILE)";
            return false;
        }
        path = std::string(dir) + "/" + kArchiveCredentialName;
    }
    settings->target.endpoint = config.endpoint;
    settings->target.bucket = bucket;
    settings->target.maxBytesPerSecond = config.maxBytesPerSecond;
    if (!LoadS3Credentials(path, &settings->target.credentials, error))
        return false;
    // With 0 days the mode is left empty whatever --archive-mode said, so a mode is not set
    // without a retention time.
    settings->retentionMode = config.retainDays > 0 ? config.mode : std::string();
    settings->retainDays = config.retainDays;
    settings->requireLock = config.requireLock;
    return true;
}

}  // namespace lx
