// lumarectix-verify: checks a recording folder, or an exported bundle, against its manifest.
//
//   lumarectix-verify FOLDER [--deep] [--expect-key FINGERPRINT]
//   lumarectix-verify --key [FOLDER]
//
// Prints one line per finding and exits 0 only when everything holds, 1 when anything does
// not, 2 on bad usage. --key shows the public key and fingerprint of FOLDER's manifest, or
// without a folder those of this recorder's own key.
#include <cstdio>
#include <cstring>
#include <string>

#include "evidence/manifest.h"
#include "evidence/verify.h"

namespace {

const char kUsage[] =
    "usage: lumarectix-verify FOLDER [--deep] [--expect-key FINGERPRINT]\n"
    "       lumarectix-verify --key [FOLDER]\n"
    "Checks a recording folder or an exported bundle against its manifest: one line per\n"
    "finding, then OK or FAILED. Exit status 0 all holds, 1 something does not, 2 bad usage.\n";

// Bad usage: one line saying what was wrong and what is accepted.
int usage(const std::string& problem) {
    std::fprintf(stderr,
                 "lumarectix-verify: %s; it takes FOLDER [--deep] [--expect-key FINGERPRINT], "
                 "--key [FOLDER], --help or --version\n",
                 problem.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    bool showKey = false;
    lx::VerifyOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--deep") {
            options.deep = true;
        } else if (a == "--key") {
            showKey = true;
        } else if (a == "--expect-key") {
            if (i + 1 >= argc)
                return usage("--expect-key needs a value: the key's fingerprint");
            options.expectFingerprint = argv[++i];
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("lumarectix-verify %s\n", LX_VERSION_STRING);
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return usage("unknown option " + a);
        } else if (folder.empty()) {
            folder = a;
        } else {
            return usage("one folder only, not also " + a);
        }
    }
    if (showKey) {
        if (folder.empty()) {
            lx::SigningKey key = lx::LoadKey(lx::DefaultKeyPath());
            if (!key.valid()) {
                std::fprintf(stderr, "%s\n", key.error.c_str());
                return 1;
            }
            std::printf("public key: %s\nfingerprint: %s\n",
                        lx::ToHex(key.publicKey.data(), key.publicKey.size()).c_str(),
                        lx::KeyFingerprint(key.publicKey).c_str());
            return 0;
        }
        lx::VerifyReport r = lx::VerifyFolder(folder);
        if (r.publicKeyHex.empty()) {
            std::fprintf(stderr, "no key in %s's manifest\n", folder.c_str());
            return 1;
        }
        std::printf("public key: %s\nfingerprint: %s\n", r.publicKeyHex.c_str(),
                    r.fingerprint.c_str());
        return 0;
    }
    if (folder.empty())
        return usage("no folder given");
    lx::VerifyReport r = lx::VerifyFolder(folder, options);
    for (const std::string& f : r.findings)
        std::printf("%s\n", f.c_str());
    for (const std::string& n : r.notes)
        std::printf("note: %s\n", n.c_str());
    std::printf("recorder: key %s, host %s, machine %s\n",
                r.fingerprint.empty() ? "-" : r.fingerprint.c_str(),
                r.host.empty() ? "(not recorded)" : r.host.c_str(),
                r.machine.empty() ? "(not recorded)" : r.machine.c_str());
    std::printf("%s: %d lines, %d files checked%s, key %s\n", r.ok() ? "OK" : "FAILED", r.lines,
                r.filesChecked, options.deep ? " (decoded)" : "",
                r.fingerprint.empty() ? "-" : r.fingerprint.c_str());
    return r.ok() ? 0 : 1;
}
