// lumarectix-verify: checks a recording folder, or an exported bundle, against its manifest.
//
//   lumarectix-verify FOLDER [--deep] [--expect-key FINGERPRINT]
//   lumarectix-verify s3://BUCKET/PREFIX/HOST/CARD --archive-endpoint URL
//                     --archive-credentials FILE [--deep] [--expect-key FINGERPRINT]
//   lumarectix-verify --key [FOLDER]
//
// Prints one line per finding and exits 0 only when everything holds, 1 when anything does
// not, 2 on bad usage. --key shows the public key and fingerprint of FOLDER's manifest, or
// without a folder those of this recorder's own key.
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/s3_location.h"
#include "evidence/manifest.h"
#include "evidence/verify.h"
#include "evidence/verify_bucket.h"

namespace {

// Reads the command line, checks a folder or a bucket against its manifest and prints the result.
// The arguments are taken in any order, and most combinations are judged only after the loop.
// --key then branches off and ends early; otherwise VerifyFolder or VerifyBucket fills one
// VerifyReport, which supplies the findings, the summary and the exit status.
const char kUsage[] =
    "usage: lumarectix-verify FOLDER [--deep] [--expect-key FINGERPRINT]\n"
    "       lumarectix-verify s3://BUCKET/PREFIX/HOST/CARD --archive-endpoint URL\n"
    "                         --archive-credentials FILE [--deep] [--expect-key FINGERPRINT]\n"
    "       lumarectix-verify --key [FOLDER]\n"
    "Checks a recording folder, an exported bundle, or a folder's archive in a bucket against\n"
    "its manifest: one line per finding, then OK or FAILED. Exit status 0 all holds, 1\n"
    "something does not, 2 bad usage.\n";

// Bad usage: one line saying what was wrong and what is accepted.
int usage(const std::string& problem) {
    std::fprintf(
        stderr,
        "lumarectix-verify: %s; it takes FOLDER or s3://BUCKET/PATH [--deep] "
        "[--expect-key FINGERPRINT] [--archive-endpoint URL] [--archive-credentials FILE], "
        "--key [FOLDER], --help or --version\n",
        problem.c_str());
    // Handing back the exit status lets main stop with a plain return usage(...) wherever it finds
    // a mistake.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder, endpoint, credentials;
    bool showKey = false;
    lx::VerifyOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--deep") {
            options.deep = true;
        } else if (a == "--key") {
            showKey = true;
        } else if (a == "--expect-key") {
            // Checked before ++i, which would otherwise reach the null pointer at argv[argc];
            // building a string from that is undefined.
            if (i + 1 >= argc)
                return usage("--expect-key needs a value: the key's fingerprint");
            options.expectFingerprint = argv[++i];
        } else if (a == "--archive-endpoint" || a == "--archive-credentials") {
            if (i + 1 >= argc)
                return usage(a + (a == "--archive-endpoint" ? " needs a value: the service's URL"
                                                            : " needs a value: a file"));
            (a == "--archive-endpoint" ? endpoint : credentials) = argv[++i];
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
    if (showKey && folder.rfind("s3://", 0) == 0)
        return usage("--key takes a folder; for an archive, its recorder: line gives the key");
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
        // Runs the whole check with default options, though only the key is used: findings are not
        // printed, and status 0 here means just that a key was found.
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
    const bool bucket = folder.rfind("s3://", 0) == 0;
    // A local folder uses neither value, so giving one is refused as bad usage rather than
    // silently ignored.
    if (!bucket && (!endpoint.empty() || !credentials.empty()))
        return usage("--archive-endpoint and --archive-credentials go with an s3:// address");
    lx::VerifyReport r;
    if (bucket) {
        lx::S3Location location;
        lx::S3Target target;
        std::string error;
        // Both failures exit with 2 before anything is checked: kUsage adds the list of accepted
        // options, kRefused prints just the reason. On this path status 1 is left for a check that
        // failed.
        switch (lx::S3AddressTarget(folder, endpoint, credentials, &location, &target, &error)) {
        case lx::S3AddressResult::kUsage:
            return usage(error);
        case lx::S3AddressResult::kRefused:
            std::fprintf(stderr, "lumarectix-verify: %s\n", error.c_str());
            return 2;
        case lx::S3AddressResult::kOk:
            break;
        }
        r = lx::VerifyBucket(target, location, options);
    } else {
        r = lx::VerifyFolder(folder, options);
    }
    for (const std::string& f : r.findings)
        std::printf("%s\n", f.c_str());
    for (const std::string& n : r.notes)
        std::printf("note: %s\n", n.c_str());
    // A dash or (not recorded) takes the place of an empty field, so the line keeps its shape.
    std::printf("recorder: key %s, host %s, machine %s\n",
                r.fingerprint.empty() ? "-" : r.fingerprint.c_str(),
                r.host.empty() ? "(not recorded)" : r.host.c_str(),
                r.machine.empty() ? "(not recorded)" : r.machine.c_str());
    // ok() chooses the word here and the exit status below, so the two agree. A failed deep check
    // of 3 objects and 12 lines without a key reads: FAILED: 12 lines, 3 objects checked
    // (decoded), key -
    std::printf("%s: %d lines, %d %s checked%s, key %s\n", r.ok() ? "OK" : "FAILED", r.lines,
                r.filesChecked, bucket ? "objects" : "files", options.deep ? " (decoded)" : "",
                r.fingerprint.empty() ? "-" : r.fingerprint.c_str());
    return r.ok() ? 0 : 1;
}
