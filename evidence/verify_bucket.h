// Checking a recording folder's archive in an S3 bucket (s3://BUCKET/PREFIX/HOST/CARD/): the
// newest manifest.txt stored there checked as a folder's manifest is, against every older
// version of it (each must be where the newest began), then every object an "archived" line
// names, read back: there, the version named still the current one, its size and SHA-256, its
// retention. Objects no line names and closed files no line archives are named too.
//
// Findings beyond a folder's (each starts so): "missing manifest", "deleted manifest",
// "changed manifest", "shorter manifest", "missing object", "deleted object", "replaced
// object", "edited object", "unreadable object", "not locked", "extra object", "unlisted
// object", "not archived", "misplaced object", "unreadable bucket".
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "archive/s3_location.h"
#include "evidence/export.h"
#include "evidence/verify.h"

namespace lx {

VerifyReport VerifyBucket(const S3Target& target, const S3Location& location,
                          const VerifyOptions& options = {});

// What one signed "archived" line says was stored.
struct ArchivedObject {
    std::string name;         // the recording
    int line = 0;             // 1-based
    std::string object, key;  // s3://BUCKET/KEY as the line gives it, and KEY
    std::string versionId;    // empty when the line says "-"
    int64_t size = -1;
    std::string sha256, etag;
    std::string retainUntil, mode;  // empty when the line says "-"
};

// The last signed archived line of each recording, by name.
std::map<std::string, ArchivedObject> ArchivedObjects(const ManifestCheck& check);

// The newest stored manifest.txt under location (the current version, or the newest one a
// delete marker hides): its bytes and version id. False with error when there is none or it
// cannot be read.
bool ReadBucketManifest(const S3Target& target, const S3Location& location, std::string* bytes,
                        std::string* versionId, std::string* error);

// One object version into a new file at path (created, never overwritten; fsynced), its
// SHA-256 (hex) into *sha256 as it is written. Memory: curl's buffer. False with error when it
// cannot be read or written (nothing is left at path then); *notStored when the service says
// the object or version is not there.
bool FetchObject(const S3Target& target, const std::string& key, const std::string& versionId,
                 const std::string& path, std::string* sha256, bool* notStored, std::string* error);

// An evidence bundle of a range from the folder's archive: the newest stored manifest.txt, and
// for each file of the range the object version its archived line names, each read into the
// bundle and checked against its line as a folder's files are (ExportRange: a file not archived
// or not stored is left out and named; any other failure leaves nothing). Nothing is written
// but the bundle (and the joined copy); request.folder is not used.
ExportResult ExportFromBucket(const S3Target& target, const S3Location& location,
                              ExportRequest request);

}  // namespace lx
