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

#include "recorder/manifest.h"
#include "recorder/verify.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: lumarectix-verify FOLDER [--deep] [--expect-key FINGERPRINT]\n"
                 "       lumarectix-verify --key [FOLDER]\n");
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
        } else if (a == "--expect-key" && i + 1 < argc) {
            options.expectFingerprint = argv[++i];
        } else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else if (folder.empty()) {
            folder = a;
        } else {
            return usage();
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
        return usage();
    lx::VerifyReport r = lx::VerifyFolder(folder, options);
    for (const std::string& f : r.findings)
        std::printf("%s\n", f.c_str());
    for (const std::string& n : r.notes)
        std::printf("note: %s\n", n.c_str());
    std::printf("%s: %d lines, %d files checked%s, key %s\n", r.ok() ? "OK" : "FAILED", r.lines,
                r.filesChecked, options.deep ? " (decoded)" : "",
                r.fingerprint.empty() ? "-" : r.fingerprint.c_str());
    return r.ok() ? 0 : 1;
}
