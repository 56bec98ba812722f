// lumarectix-export: an evidence bundle of a time range of a recording folder.
//
//   lumarectix-export --from TIME --to TIME --out DIR FOLDER [--join FILE]
//
// --join FILE also makes one joined viewing copy of the range (labelled as a copy in its title).
// TIME: "2026-12-18T20:55:00Z", "2026-12-18T21:55:00+01:00", or local time
// "2026-12-18 21:55:00". Exit 0 when the bundle is complete, 1 when it could not be made, 2 on
// bad usage.
#include <cstdio>
#include <string>

#include "recorder/export.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: lumarectix-export --from TIME --to TIME --out DIR FOLDER [--join FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    lx::ExportRequest req;
    std::string from, to;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--from" || a == "--to" || a == "--out" || a == "--join") && i + 1 < argc) {
            std::string v = argv[++i];
            (a == "--from"  ? from
             : a == "--to"  ? to
             : a == "--out" ? req.outDir
                            : req.joinPath) = v;
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else if (req.folder.empty()) {
            req.folder = a;
        } else {
            return usage();
        }
    }
    if (from.empty() || to.empty() || req.outDir.empty() || req.folder.empty())
        return usage();
    req.fromMs = lx::ParseTimeArgument(from);
    req.toMs = lx::ParseTimeArgument(to);
    if (req.fromMs < 0 || req.toMs < 0) {
        std::fprintf(stderr, "times must look like 2026-12-18T20:55:00Z or 2026-12-18 21:55:00\n");
        return 2;
    }
    lx::ExportResult r = lx::ExportRange(req);
    for (const std::string& name : r.files)
        std::printf("exported %s\n", name.c_str());
    if (!r.ok) {
        std::fprintf(stderr, "%s\n", r.error.c_str());
        return 1;
    }
    std::printf("bundle: %s (%zu files); check it with: lumarectix-verify %s\n", req.outDir.c_str(),
                r.files.size(), req.outDir.c_str());
    return 0;
}
