// lumarectix-export: an evidence bundle of a time range of a recording folder.
//
//   lumarectix-export --from TIME --to TIME --out DIR FOLDER [--join FILE]
//   lumarectix-export --from TIME --to TIME --out DIR s3://BUCKET/PREFIX/HOST/CARD
//                     --archive-endpoint URL --archive-credentials FILE [--join FILE]
//
// From an s3:// address the range's files are read from the folder's archive (the object
// versions its manifest's archived lines name) and checked as a folder's files are.
// --join FILE also makes one joined viewing copy of the range (labelled as a copy in its title).
// TIME: "2026-12-18T20:55:00Z", "2026-12-18T21:55:00+01:00", or local time
// "2026-12-18 21:55:00". Exit 0 when the bundle is complete, 1 when it could not be made, 2 on
// bad usage.
#include <cstdio>
#include <string>

#include "archive/s3_location.h"
#include "evidence/export.h"
#include "evidence/verify_bucket.h"

namespace {

const char kUsage[] =
    "usage: lumarectix-export --from TIME --to TIME --out DIR FOLDER [--join FILE]\n"
    "       lumarectix-export --from TIME --to TIME --out DIR s3://BUCKET/PREFIX/HOST/CARD\n"
    "                         --archive-endpoint URL --archive-credentials FILE [--join FILE]\n"
    "Makes an evidence bundle of a time range of a recording folder, or of its archive in a\n"
    "bucket; --join FILE also makes one joined viewing copy. TIME: 2026-12-18T20:55:00Z,\n"
    "2026-12-18T21:55:00+01:00 or local 2026-12-18 21:55:00. Exit status 0 complete, 1 it\n"
    "could not be made, 2 bad usage.\n";

// Bad usage: one line saying what was wrong and what is accepted.
int usage(const std::string& problem) {
    std::fprintf(stderr,
                 "lumarectix-export: %s; it takes --from TIME --to TIME --out DIR FOLDER "
                 "or s3://BUCKET/PATH [--join FILE] [--archive-endpoint URL] "
                 "[--archive-credentials FILE], --help or --version\n",
                 problem.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    lx::ExportRequest req;
    std::string from, to, endpoint, credentials;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool takesValue = a == "--from" || a == "--to" || a == "--out" || a == "--join";
        const bool archive = a == "--archive-endpoint" || a == "--archive-credentials";
        if ((takesValue || archive) && i + 1 >= argc)
            return usage(a + " needs a value");
        if (archive) {
            (a == "--archive-endpoint" ? endpoint : credentials) = argv[++i];
        } else if (takesValue) {
            std::string v = argv[++i];
            (a == "--from"  ? from
             : a == "--to"  ? to
             : a == "--out" ? req.outDir
                            : req.joinPath) = v;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("lumarectix-export %s\n", LX_VERSION_STRING);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return usage("unknown option " + a);
        } else if (req.folder.empty()) {
            req.folder = a;
        } else {
            return usage("one folder only, not also " + a);
        }
    }
    if (from.empty() || to.empty() || req.outDir.empty() || req.folder.empty())
        return usage("--from, --to, --out and the folder are all needed");
    req.fromMs = lx::ParseTimeArgument(from);
    req.toMs = lx::ParseTimeArgument(to);
    if (req.fromMs < 0 || req.toMs < 0) {
        std::fprintf(stderr,
                     "lumarectix-export: bad value for %s: \"%s\"; times must look like "
                     "2026-12-18T20:55:00Z or 2026-12-18 21:55:00\n",
                     req.fromMs < 0 ? "--from" : "--to",
                     req.fromMs < 0 ? from.c_str() : to.c_str());
        return 2;
    }
    const bool bucket = req.folder.rfind("s3://", 0) == 0;
    if (!bucket && (!endpoint.empty() || !credentials.empty()))
        return usage("--archive-endpoint and --archive-credentials go with an s3:// address");
    lx::ExportResult r;
    if (bucket) {
        lx::S3Location location;
        lx::S3Target target;
        std::string error;
        switch (lx::S3AddressTarget(req.folder, endpoint, credentials, &location, &target, &error)) {
        case lx::S3AddressResult::kUsage:
            return usage(error);
        case lx::S3AddressResult::kRefused:
            std::fprintf(stderr, "lumarectix-export: %s\n", error.c_str());
            return 2;
        case lx::S3AddressResult::kOk:
            break;
        }
        r = lx::ExportFromBucket(target, location, req);
    } else {
        r = lx::ExportRange(req);
    }
    for (const std::string& name : r.files)
        std::printf("exported %s\n", name.c_str());
    if (!r.ok && r.files.empty()) {
        std::fprintf(stderr, "lumarectix-export: %s; nothing was exported\n", r.error.c_str());
        return 1;
    }
    if (!r.ok) {
        // Files of the range were left out: the bundle holds the rest, and says so.
        std::fprintf(stderr, "lumarectix-export: %s\n", r.error.c_str());
        std::printf("bundle: %s (%zu files, %zu left out); check it with: lumarectix-verify %s\n",
                    req.outDir.c_str(), r.files.size(), r.leftOut.size(), req.outDir.c_str());
        return 1;
    }
    std::printf("bundle: %s (%zu files); check it with: lumarectix-verify %s\n", req.outDir.c_str(),
                r.files.size(), req.outDir.c_str());
    return 0;
}
