// Exporting a range from a folder's archive: the bundle made by ExportRange from the bucket's
// manifest, each covering file read from its archived object version.

#include "evidence/manifest.h"
#include "evidence/verify_bucket.h"

namespace lx {

// Replaces manifest, source and fetch in its own copy of request and leaves the choice of files,
// the hash checks and the signing to ExportRange. A manifest that cannot be read ends it before
// ExportRange is called.
ExportResult ExportFromBucket(const S3Target& target, const S3Location& location,
                              ExportRequest request) {
    ExportResult result;
    std::string bytes, versionId;
    if (!ReadBucketManifest(target, location, &bytes, &versionId, &result.error))
        return result;
    VerifyReport lines;
    const std::map<std::string, ArchivedObject> archived =
        ArchivedObjects(CheckManifestText(SplitManifest(bytes), {}, &lines));
    request.manifest = bytes;
    request.source = location.url() + kManifestName + " version " + versionId;
    // Captures by reference, which holds because ExportRange runs before these locals go out of
    // scope.
    request.fetch = [&](const std::string& name, const std::string& path, std::string* why) {
        const auto a = archived.find(name);
        if (a == archived.end()) {
            *why = "not archived (no signed archived line names it)";
            return ExportRequest::Fetched::Missing;
        }
        // The signed line must name exactly this folder's object: with prefix "cam1/" and name
        // "a.wmv", only the key "cam1/a.wmv" is fetched.
        if (a->second.key != location.prefix + name) {
            *why = "archived as " + a->second.object + ", outside " + location.url();
            return ExportRequest::Fetched::Missing;
        }
        std::string sha;
        bool notStored = false;
        if (FetchObject(target, a->second.key, a->second.versionId, path, &sha, &notStored, why))
            return ExportRequest::Fetched::Done;
        // Only an absent version counts as Missing, which drops this one file; another fetch error
        // is Failed and ends the whole export.
        if (notStored) {
            *why = "the version archived at line " + std::to_string(a->second.line) +
                   " is not in the bucket (" + *why + ")";
            return ExportRequest::Fetched::Missing;
        }
        return ExportRequest::Fetched::Failed;
    };
    return ExportRange(request);
}

}  // namespace lx
