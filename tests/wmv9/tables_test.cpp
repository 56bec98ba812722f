// The code tables as transcribed: every code set decodable (prefix-free) and, where the standard
// fills the code space, complete; the escape helper tables agree with the run/level entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/test_seed.h"
#include "wmv9/coefficient_coding.h"
#include "wmv9/tables.h"

namespace lx::wmv9 {
namespace {

struct CodeSet {
    std::string name;
    std::vector<VlcCode> codes;
    uint64_t unusedSpace;  // code space no code takes, in units of 2^-32
};

// Kraft sum in units of 2^-32, and the first pair of codes of which one is a prefix of the other.
std::string CheckPrefixFree(const std::vector<VlcCode>& codes, uint64_t* kraft) {
    *kraft = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].bits == 0 || codes[i].bits > 32 ||
            (codes[i].bits < 32 && codes[i].code >> codes[i].bits != 0))
            return "code " + std::to_string(i) + " does not fit its length";
        *kraft += uint64_t{1} << (32 - codes[i].bits);
        for (size_t j = 0; j < codes.size(); ++j) {
            if (i == j || codes[j].bits < codes[i].bits)
                continue;
            if (codes[j].code >> (codes[j].bits - codes[i].bits) == codes[i].code)
                return "code " + std::to_string(i) + " is a prefix of code " + std::to_string(j);
        }
    }
    return "";
}

std::vector<CodeSet> AllCodeSets() {
    std::vector<CodeSet> sets;
    sets.push_back({"intra CBPCY", {kIntraCbpcy, kIntraCbpcy + 64}, 0});
    for (int t = 0; t < 2; ++t)
        for (int c = 0; c < 2; ++c)
            sets.push_back({"DC table " + std::to_string(t) + (c ? " chroma" : " luma"),
                            {kDcDiff[t][c], kDcDiff[t][c] + 120},
                            0});
    for (int s = 0; s < 8; ++s) {
        // The two mid-rate sets leave one 9-bit code unused; the others fill their space.
        const bool midRate = s == static_cast<int>(AcSet::MidRateIntra) ||
                             s == static_cast<int>(AcSet::MidRateInter);
        CodeSet set{"AC coding set " + std::to_string(s), {}, midRate ? uint64_t{1} << 23 : 0};
        for (int i = 0; i <= kAcCodingSets[s].count; ++i)
            set.codes.push_back(kAcCodingSets[s].entries[i].code);
        sets.push_back(set);
    }
    return sets;
}

TEST(Wmv9Tables, EveryCodeSetIsPrefixFreeAndFillsItsCodeSpace) {
    for (const CodeSet& set : AllCodeSets()) {
        SCOPED_TRACE(set.name);
        uint64_t kraft = 0;
        EXPECT_EQ(CheckPrefixFree(set.codes, &kraft), "");
        EXPECT_EQ(kraft + set.unusedSpace, uint64_t{1} << 32);
    }
}

TEST(Wmv9Tables, CoefficientSetsHoldEachTripleOnceAndEscapeLimitsMatchTheirEntries) {
    for (int s = 0; s < 8; ++s) {
        SCOPED_TRACE("coding set " + std::to_string(s));
        const AcCodingSet& set = kAcCodingSets[s];
        std::set<std::tuple<int, int, int>> seen;
        int maxLevel[2][64] = {};
        int maxRun[2][64] = {};
        bool lastSeen = false;
        for (int i = 0; i < set.count; ++i) {
            const AcEntry& e = set.entries[i];
            EXPECT_TRUE(seen.insert({e.last, e.run, e.level}).second) << "entry " << i;
            EXPECT_GE(e.level, 1);
            // The entries that end a block come after all the others.
            if (e.last)
                lastSeen = true;
            else
                EXPECT_FALSE(lastSeen) << "entry " << i;
            maxLevel[e.last][e.run] = std::max<int>(maxLevel[e.last][e.run], e.level);
            maxRun[e.last][e.level] = std::max<int>(maxRun[e.last][e.level], e.run);
        }
        for (int last = 0; last < 2; ++last) {
            for (int run = 0; run < set.maxLevelSize[last]; ++run)
                EXPECT_EQ(set.maxLevel[last][run], maxLevel[last][run]) << "run " << run;
            for (int run = set.maxLevelSize[last]; run < 64; ++run)
                EXPECT_EQ(maxLevel[last][run], 0) << "run " << run;
            // Level 0 never occurs; its slot is unused.
            for (int level = 1; level < set.maxRunSize[last]; ++level)
                EXPECT_EQ(set.maxRun[last][level], maxRun[last][level]) << "level " << level;
            for (int level = std::max(1, set.maxRunSize[last]); level < 64; ++level)
                EXPECT_EQ(maxRun[last][level], 0) << "level " << level;
        }
    }
}

TEST(Wmv9Tables, ScansArePermutationsStartingAtDc) {
    for (int t = 0; t < 4; ++t) {
        std::vector<int> order(kZigzag[t], kZigzag[t] + 64);
        EXPECT_EQ(order[0], 0);
        std::sort(order.begin(), order.end());
        for (int i = 0; i < 64; ++i)
            EXPECT_EQ(order[i], i) << "scan " << t;
    }
}

TEST(Wmv9Tables, CoefficientBitsCountedAreTheBitsWritten) {
    // Blocks of small levels (table entries), of long runs and large levels (the escapes), under
    // every coding set and fixed-length escapes from short to long: the count the encoder
    // chooses its sets by is what the writer then writes.
    LX_TEST_SEED(seed, 11);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> position(0, 63), small(-3, 3), large(-300, 300), many(1, 20);
    int64_t escapes = 0;
    for (int n = 0; n < 400; ++n) {
        int16_t levels[64] = {};
        const int count = n % 4 == 0 ? 1 : many(rng);
        for (int i = 0; i < count; ++i)
            levels[position(rng)] = static_cast<int16_t>(n % 3 == 2 ? large(rng) : small(rng));
        levels[n % 64] = static_cast<int16_t>(n % 5 == 0 ? 70 + n : 1);
        for (const int levelBits : {9, 11}) {
            for (int set = 0; set < 8; ++set) {
                Escape3Lengths escape;
                escape.levelBits = levelBits;
                escape.runBits = 3 + n % 4;
                escape.sent = true;  // the header is not counted
                BitWriter out;
                CoefficientForms forms;
                const int written =
                    WriteAcCoefficients(out, levels, kZigzag[0], AcSet(set), 4, escape, &forms, 0);
                escapes += forms.count[1] + forms.count[2] + forms.count[3];
                ASSERT_EQ(AcCoefficientBits(levels, kZigzag[0], AcSet(set), escape, 0), written)
                    << "block " << n << " set " << set;
                const AcSet sets[2] = {AcSet(set), AcSet((set + 3) % 8)};
                int64_t both[2] = {0, 0};
                AcCoefficientBitsPerSet(levels, kZigzag[0], sets, 2, escape, both, 0);
                EXPECT_EQ(both[0], written) << "block " << n << " set " << set;
                EXPECT_EQ(both[1], AcCoefficientBits(levels, kZigzag[0], sets[1], escape, 0));
                // The same block put in scan order first: the same bits, counted and written.
                int16_t scanned[64];
                const uint64_t nonzero = ScanLevels(levels, kZigzag[0], scanned);
                int64_t scannedBoth[2] = {0, 0};
                ScannedCoefficientBitsPerSet(scanned, nonzero, sets, 2, escape, scannedBoth);
                EXPECT_EQ(scannedBoth[0], both[0]) << "block " << n << " set " << set;
                EXPECT_EQ(scannedBoth[1], both[1]) << "block " << n << " set " << set;
                BitWriter again;
                Escape3Lengths escapeAgain = escape;
                escapeAgain.sent = false;  // the header too, the first time a picture needs it
                Escape3Lengths escapeFirst = escapeAgain;
                BitWriter first;
                WriteAcCoefficients(first, levels, kZigzag[0], AcSet(set), 4, escapeFirst, nullptr,
                                    0);
                WriteScannedCoefficients(again, scanned, nonzero, AcSet(set), 4, escapeAgain);
                ASSERT_EQ(again.BitCount(), first.BitCount()) << "block " << n << " set " << set;
                ASSERT_EQ(again.Finish(), first.Finish()) << "block " << n << " set " << set;
            }
        }
    }
    EXPECT_GT(escapes, 0);
}

}  // namespace
}  // namespace lx::wmv9
