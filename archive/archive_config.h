// The archive's settings as the operator gives them (--archive and its companions, the same keys
// in a configuration file), parsed here in one place, and resolved into what the upload queue
// needs: the bucket and prefix out of the URL, the keys out of the credentials file.
#pragma once

#include <cstdint>
#include <string>

#include "archive/archive_queue.h"

namespace lx {

struct ArchiveConfig {
    std::string url;          // s3://BUCKET/PREFIX; empty: archiving is off
    std::string endpoint;     // the service's URL, http://127.0.0.1:7480
    std::string credentials;  // AWS shared-credentials file; empty: $CREDENTIALS_DIRECTORY's
    int retainDays = 30;      // Object Lock retention of each object
    std::string mode = "GOVERNANCE";
    bool requireLock = false;       // archive nothing into a bucket without Object Lock
    int64_t maxBytesPerSecond = 0;  // 0: no limit
    bool enabled() const { return !url.empty(); }
};

// The name under which systemd's LoadCredential= hands the service its credentials file:
// $CREDENTIALS_DIRECTORY/archive-credentials.
constexpr char kArchiveCredentialName[] = "archive-credentials";

// Whether name ("--archive-endpoint") is one of the archive's options, and whether it takes a
// value (--archive-require-lock is a switch).
bool IsArchiveOption(const std::string& name, bool* takesValue = nullptr);
// What the option accepts, for the line that refuses a value.
const char* ArchiveOptionHint(const std::string& name);
// Takes one option's value into config; false when the value is refused.
bool TakeArchiveOption(const std::string& name, const std::string& value, ArchiveConfig* config);

// Where a folder's objects go: BUCKET and the key prefix "PREFIX/HOST/CARD/" ("HOST/CARD/" for
// an empty PREFIX), HOST and CARD with every character outside [A-Za-z0-9._-] made '_'.
struct ArchivePlace {
    std::string bucket;
    std::string keyPrefix;
};
bool ParseArchiveUrl(const std::string& url, std::string* bucket, std::string* prefix);
ArchivePlace ArchivePlaceFor(const std::string& bucket, const std::string& prefix,
                             const std::string& host, const std::string& card);

// The queue's settings from config: the URL checked, the credentials loaded (the file given,
// else $CREDENTIALS_DIRECTORY/archive-credentials). False with one line in *error that never
// holds a secret.
bool ResolveArchiveSettings(const ArchiveConfig& config, ArchiveSettings* settings,
                            std::string* prefix, std::string* error);

}  // namespace lx
