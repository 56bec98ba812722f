// lumarectix-verify's time per manifest line, from 10,000 to 1,000,000 lines: a normal chain
// (a year of one-minute files is about half a million file lines) and a hostile one (one signed
// line copied over and over). The time per line should stay flat as the manifest grows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "evidence/manifest.h"
#include "evidence/verify.h"

namespace {

// A folder with a manifest of n lines signed by a fresh key: the first line, then file lines
// that name no file present (as after retention, each followed by its expiry) or, hostile, the
// same line n-1 times.
std::string makeFolder(int64_t n, bool hostile) {
    char pattern[] = "/tmp/lx-verify-bench-XXXXXX";
    const std::string dir = std::string(mkdtemp(pattern)) + "/";
    lx::SigningKey key = lx::LoadOrCreateKey(dir + "key");
    std::ofstream out(dir + lx::kManifestName, std::ios::binary);
    std::string prev(64, '0');
    auto emit = [&](lx::ManifestLine l, int64_t seq) {
        lx::ManifestLine full;
        full.set("seq", seq);
        for (const auto& f : l.fields)
            full.set(f.first, f.second);
        full.set("prev", prev);
        std::string text = lx::FormatLine(full);
        text += " sig=" + lx::SignText(key, text);
        out << text << '\n';
        prev = lx::Sha256Hex(text);
        return text;
    };
    lx::ManifestLine first;
    first.set("ev", "manifest");
    first.set("at", lx::FormatUtc(0));
    first.set("version", 1);
    first.set("key", lx::ToHex(key.publicKey.data(), 32));
    first.set("fpr", lx::KeyFingerprint(key.publicKey));
    emit(first, 0);
    std::string copy;
    for (int64_t i = 1; i < n; ++i) {
        if (hostile && !copy.empty()) {
            out << copy << '\n';
            continue;
        }
        lx::ManifestLine l;
        const int64_t num = i / 2;
        char name[64];
        std::snprintf(name, sizeof name, "%05lld-20270101000000.wmv", (long long)(num % 100000));
        l.set("ev", i % 2 ? "file" : "expire");
        l.set("at", lx::FormatUtc(num * 60000));
        l.set("name", name);
        if (i % 2) {
            l.set("num", num % 100000);
            l.set("first_utc", lx::FormatUtc(num * 60000));
            l.set("last_utc", lx::FormatUtc(num * 60000 + 59960));
            l.set("frames", 1500);
            l.set("samples", 2646000);
            l.set("frame_100ns", 400000);
            l.set("size", 12345678);
            l.set("sha256", std::string(64, 'a'));
        }
        std::string text = emit(l, i);
        if (hostile)
            copy = text;
    }
    return dir;
}

void verifyLines(benchmark::State& state, bool hostile) {
    const std::string dir = makeFolder(state.range(0), hostile);
    for (auto _ : state) {
        lx::VerifyReport r = lx::VerifyFolder(dir);
        benchmark::DoNotOptimize(r.findings.size());
    }
    state.counters["ns_per_line"] =
        benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
    std::filesystem::remove_all(dir);
}

void Normal(benchmark::State& state) {
    verifyLines(state, false);
}
void Hostile(benchmark::State& state) {
    verifyLines(state, true);
}

BENCHMARK(Normal)
    ->RangeMultiplier(10)
    ->Range(10'000, 1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(Hostile)
    ->RangeMultiplier(10)
    ->Range(10'000, 1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
