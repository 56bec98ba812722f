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

#include "evidence/export.h"

namespace {

const char kUsage[] =
    "usage: lumarectix-export --from TIME --to TIME --out DIR FOLDER [--join FILE]\n"
    "Makes an evidence bundle of a time range of a recording folder; --join FILE also makes\n"
    "one joined viewing copy. TIME: 2026-12-18T20:55:00Z, 2026-12-18T21:55:00+01:00 or local\n"
    "2026-12-18 21:55:00. Exit status 0 complete, 1 it could not be made, 2 bad usage.\n";

// Bad usage: one line saying what was wrong and what is accepted.
int usage(const std::string& problem) {
    std::fprintf(stderr,
                 "lumarectix-export: %s; it takes --from TIME --to TIME --out DIR FOLDER "
                 "[--join FILE], --help or --version\n",
                 problem.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    lx::ExportRequest req;
    std::string from, to;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool takesValue = a == "--from" || a == "--to" || a == "--out" || a == "--join";
        if (takesValue && i + 1 >= argc)
            return usage(a + " needs a value");
        if (takesValue) {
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
    lx::ExportResult r = lx::ExportRange(req);
    for (const std::string& name : r.files)
        std::printf("exported %s\n", name.c_str());
    if (!r.ok) {
        std::fprintf(stderr, "lumarectix-export: %s; nothing was exported\n", r.error.c_str());
        return 1;
    }
    std::printf("bundle: %s (%zu files); check it with: lumarectix-verify %s\n", req.outDir.c_str(),
                r.files.size(), req.outDir.c_str());
    return 0;
}
