// Exporting a range from a folder's archive: the bundle made by ExportRange from a folder that
// holds only the bucket's manifest, each covering file read from its archived object version.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "evidence/manifest.h"
#include "evidence/verify_bucket.h"

namespace lx {

namespace {

// A new folder beside the bundle's for the bucket's manifest, so that ExportRange reads it
// where it reads a folder's.
std::string ManifestFolder(const std::string& outDir, std::string* error) {
    std::filesystem::path out(outDir);
    while (out.has_relative_path() && out.filename().empty())
        out = out.parent_path();
    std::filesystem::path parent = out.parent_path();
    std::error_code ec;
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
    std::string pattern = (parent.empty() ? std::string() : parent.string() + "/") + "." +
                          out.filename().string() + ".bucket-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        *error = "cannot create a folder beside " + outDir + ": " + std::strerror(errno);
        return {};
    }
    return std::string(buf.data()) + "/";
}

}  // namespace

ExportResult ExportFromBucket(const S3Target& target, const S3Location& location,
                              ExportRequest request) {
    ExportResult result;
    std::string bytes, versionId;
    if (!ReadBucketManifest(target, location, &bytes, &versionId, &result.error))
        return result;
    const std::string folder = ManifestFolder(request.outDir, &result.error);
    if (folder.empty())
        return result;
    const std::string manifestPath = folder + kManifestName;
    std::error_code ec;
    FILE* out = std::fopen(manifestPath.c_str(), "wbx");
    const bool written = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (out)
        std::fclose(out);
    if (!written) {
        result.error = "cannot write " + manifestPath + ": " + std::strerror(errno);
        std::filesystem::remove_all(folder, ec);
        return result;
    }
    VerifyReport lines;
    const std::map<std::string, ArchivedObject> archived =
        ArchivedObjects(CheckManifestText(SplitManifest(bytes), {}, &lines));
    request.folder = folder;
    request.source = location.url() + kManifestName + " version " + versionId;
    request.fetch = [&](const std::string& name, const std::string& path, std::string* why) {
        const auto a = archived.find(name);
        if (a == archived.end()) {
            *why = "not archived (no signed archived line names it)";
            return ExportRequest::Fetched::Missing;
        }
        if (a->second.key != location.prefix + name) {
            *why = "archived as " + a->second.object + ", outside " + location.url();
            return ExportRequest::Fetched::Missing;
        }
        std::string sha;
        bool notStored = false;
        if (FetchObject(target, a->second.key, a->second.versionId, path, &sha, &notStored, why))
            return ExportRequest::Fetched::Done;
        if (notStored) {
            *why = "the version archived at line " + std::to_string(a->second.line) +
                   " is not in the bucket (" + *why + ")";
            return ExportRequest::Fetched::Missing;
        }
        return ExportRequest::Fetched::Failed;
    };
    result = ExportRange(request);
    std::filesystem::remove_all(folder, ec);
    return result;
}

}  // namespace lx
