// One closed recording into the bucket: a single PUT up to one part's size, else a multipart
// upload that first looks for one already under way for the same key and keeps every part the
// service holds whose MD5 and size are this file's (after a crash or a lost network, only the
// missing parts are sent). Memory: one part.
#pragma once

#include <cstdint>
#include <string>

#include "archive/s3_client.h"

namespace lx {

struct ArchiveUploadOptions {
    int64_t partBytes = 5 << 20;  // at least 5 MiB, as S3 requires of every part but the last
    S3Retention retention;
};

struct ArchiveUploadResult {
    bool ok = false;
    std::string error;      // one line: what failed, the service's answer
    std::string etag;       // as the service returned it
    std::string versionId;  // empty on an unversioned bucket
    int64_t size = 0;
    int partsSent = 0;        // parts sent by this call (0 for a single PUT)
    int partsReused = 0;      // parts a previous, interrupted upload had stored
    bool authFailed = false;  // 403: wrong keys or no permission; retrying alone will not mend it
    bool permanent = false;   // the local file is gone or changed: sending again cannot mend it
};

// Uploads the file at path (read from its own descriptor, links not followed) as key. The
// expected SHA-256 of the whole file, when given, is checked against what was read before the
// object is made: a file that changed since it was recorded is never stored under its name.
ArchiveUploadResult ArchiveUpload(const S3Target& target, const std::string& path,
                                  const std::string& key, const ArchiveUploadOptions& options,
                                  const std::string& expectedSha256 = {});

// The text file at path (the folder's manifest, which grows as lines are added) as key, in one
// PUT: its complete lines as they are now, up to the last newline.
ArchiveUploadResult ArchiveUploadLines(const S3Target& target, const std::string& path,
                                       const std::string& key, const S3Retention& retention);

}  // namespace lx
