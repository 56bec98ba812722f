// The code tables as transcribed: every code set decodable (prefix-free) and, where the standard
// fills the code space, complete; the escape helper tables agree with the run/level entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace lx::wmv9
