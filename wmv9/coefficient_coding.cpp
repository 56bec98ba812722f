// Coding a block's AC coefficients (run/level/last with escapes) and counting its bits.
#include "wmv9/coefficient_coding.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace lx::wmv9 {
namespace {

// Turns the nonzero levels of a block into run/level/last codes, or prices them without writing.
// Two visitors, one reading through a scan table and one using levels already in scan order with a
// mask, hand each coefficient either to WriteCoefficient or to CodeBits. Both rest on Choose,
// which picks a table entry or one of three escapes; CodeBits takes most of that answer from a
// table built at first use. The counted and written sizes therefore agree, apart from the
// escape-length header, which goes out once and is tracked by the caller's Escape3Lengths.
constexpr int kMaxRun = 64;
constexpr int kMaxTableLevel = 64;

// index[last][run][level] of each coding set's entry, -1 where the set has none.
struct EntryIndex {
    std::vector<int16_t> index[8];
    // The loop stops before entries[count], which holds the set's escape code, so a lookup cannot
    // return the escape as if it were a coefficient.
    EntryIndex() {
        for (int s = 0; s < 8; ++s) {
            index[s].assign(2 * kMaxRun * kMaxTableLevel, -1);
            const AcCodingSet& set = kAcCodingSets[s];
            for (int i = 0; i < set.count; ++i) {
                const AcEntry& e = set.entries[i];
                // Flattened as (last * 64 + run) * 64 + level: last 1, run 2, level 3 lands at 66
                // * 64 + 3 = 4227 of 8192 slots.
                index[s][(e.last * kMaxRun + e.run) * kMaxTableLevel + e.level] =
                    static_cast<int16_t>(i);
            }
        }
    }
    // Choose passes reduced runs and levels that may be negative or zero, and these must give -1
    // rather than index outside the vector. last is not checked and must be 0 or 1.
    int Find(int s, int last, int run, int level) const {
        if (run < 0 || run >= kMaxRun || level <= 0 || level >= kMaxTableLevel)
            return -1;
        return index[s][(last * kMaxRun + run) * kMaxTableLevel + level];
    }
};

// Built on the first call; the language makes that initialisation happen once even with several
// threads.
const EntryIndex& Index() {
    static const EntryIndex index;
    return index;
}

// A run beyond the table gives 0, which Choose takes to mean that no level escape is possible.
int TableValue(const uint8_t* table, int size, int i) {
    return i >= 0 && i < size ? table[i] : 0;
}

// One coefficient's code: which form and what to send.
struct CoefficientCode {
    int mode = -1;   // -1 direct, 0 level escape, 1 run escape, 2 fixed length
    int entry = -1;  // table entry (forms -1, 0, 1)
    int bits = 0;    // total bits, sign included, escape-3 header excluded
};

// Picks the form for one coefficient. A table entry wins without any comparison; otherwise the
// fixed-length form is the starting bid, and the level and then the run escape replace it only
// when strictly cheaper. magnitude must be above 0, as the sign is sent apart.
CoefficientCode Choose(int s, int last, int run, int magnitude, const Escape3Lengths& escape) {
    const AcCodingSet& set = kAcCodingSets[s];
    const EntryIndex& index = Index();
    const int escapeBits = set.entries[set.count].code.bits;
    CoefficientCode best;
    const int direct = index.Find(s, last, run, magnitude);
    if (direct >= 0) {
        best.entry = direct;
        best.bits = set.entries[direct].code.bits + 1;
        return best;
    }
    best.mode = 2;
    // Escape code, two mode bits, last flag, run, sign, level. With 3-bit run and 5-bit level that
    // is escapeBits + 12.
    best.bits = escapeBits + 2 + 1 + escape.runBits + 1 + escape.levelBits;
    const int maxLevel = TableValue(set.maxLevel[last], set.maxLevelSize[last], run);
    // The level escape sends the entry for the level less the largest one the table has for this
    // run: with a maximum of 10, magnitude 13 is sent as level 3. The mode takes one bit.
    if (maxLevel > 0) {
        const int e = index.Find(s, last, run, magnitude - maxLevel);
        if (e >= 0 && escapeBits + 1 + set.entries[e].code.bits + 1 < best.bits)
            best = {0, e, escapeBits + 1 + set.entries[e].code.bits + 1};
    }
    if (magnitude < set.maxRunSize[last]) {
        // The run escape shortens the run by the longest one the table has for this level, plus
        // one: with a maximum of 5, run 8 is sent as run 2. A run within the maximum turns
        // negative here and finds nothing.
        const int e = index.Find(s, last, run - set.maxRun[last][magnitude] - 1, magnitude);
        if (e >= 0 && escapeBits + 2 + set.entries[e].code.bits + 1 < best.bits)
            best = {1, e, escapeBits + 2 + set.entries[e].code.bits + 1};
    }
    return best;
}

// The bits of every (last, run, level) below kMaxRun and kMaxTableLevel in every set by the
// forms that do not depend on the picture: the table entry when there is one (which Choose
// always takes), else the cheaper of the level and run escapes, else none. Choose against the
// fixed-length escape is then one comparison.
struct FixedBits {
    // The top bit marks a table entry and the low seven hold the bit count, so a stored count must
    // stay below kNone.
    static constexpr uint8_t kDirect = 0x80;
    static constexpr uint8_t kNone = 0x7f;
    std::vector<uint8_t> bits;  // [set][last][run][level]: bits, | kDirect for a table entry
    FixedBits() : bits(8 * 2 * kMaxRun * kMaxTableLevel, kNone) {
        // With a fixed-length form dearer than any other, Choose gives the best of the rest.
        Escape3Lengths dear;
        // Used for pricing alone and far above the real range of 1 to 11, so mode 2 comes back
        // just when no other form exists.
        dear.levelBits = 200;
        for (int s = 0; s < 8; ++s)
            for (int last = 0; last < 2; ++last)
                for (int run = 0; run < kMaxRun; ++run)
                    for (int level = 1; level < kMaxTableLevel; ++level) {
                        const CoefficientCode c = Choose(s, last, run, level, dear);
                        uint8_t& b = bits[At(s, last, run, level)];
                        // Mode 2 leaves kNone in place, because its cost depends on the picture's
                        // escape lengths.
                        if (c.mode == -1)
                            b = static_cast<uint8_t>(kDirect | c.bits);
                        else if (c.mode != 2)
                            b = static_cast<uint8_t>(c.bits);
                    }
    }
    // Level 0 keeps a slot so that the magnitude can index directly; the constructor leaves those
    // slots at kNone.
    static size_t At(int s, int last, int run, int level) {
        return ((static_cast<size_t>(s) * 2 + last) * kMaxRun + run) * kMaxTableLevel + level;
    }
};

// The first call also builds the entry index, since filling this table goes through Choose.
const FixedBits& Fixed() {
    static const FixedBits fixed;
    return fixed;
}

// Choose(...).bits, by the table where it reaches.
inline int CodeBits(const FixedBits& fixed, int s, int last, int run, int magnitude,
                    const Escape3Lengths& escape) {
    // Magnitudes of 64 and more lie outside the table but may still have a level escape, so Choose
    // has to work them out.
    if (run >= kMaxRun || magnitude >= kMaxTableLevel)
        return Choose(s, last, run, magnitude, escape).bits;
    const int b = fixed.bits[FixedBits::At(s, last, run, magnitude)];
    // Returned without looking at the fixed length, even if that were shorter, to match what
    // Choose would send.
    if (b & FixedBits::kDirect)
        return b & ~FixedBits::kDirect;
    const AcCodingSet& set = kAcCodingSets[s];
    const int fixedLength =
        set.entries[set.count].code.bits + 2 + 1 + escape.runBits + 1 + escape.levelBits;
    // kNone is a marker and not a price, so it must not enter the minimum.
    return b == FixedBits::kNone ? fixedLength : std::min(b, fixedLength);
}

void PutCode(BitWriter& out, const VlcCode& code) {
    out.Put(code.code, code.bits);
}

// Finds the last nonzero position first, because each visit must already say whether it is the
// final one. From position 1, the levels 5, 0, 0, -2 and then zeros give visits (0, 0, 5) and (1,
// 2, -2). A block of zeros gives no visit.
template <typename Visit>
void ForEachCoefficient(const int16_t levels[64], const uint8_t scan[64], int first, Visit visit) {
    int lastPos = 0;
    for (int i = 63; i >= first; --i)
        if (levels[scan[i]] != 0) {
            lastPos = i;
            break;
        }
    int run = 0;
    for (int i = first; i <= lastPos; ++i) {
        const int level = levels[scan[i]];
        if (level == 0) {
            ++run;
            continue;
        }
        visit(i == lastPos ? 1 : 0, run, level);
        run = 0;
    }
}

// The same visit over levels already in scan order, with bit i of `nonzero` set where
// scanned[i] is not 0: runs are the gaps between set bits.
template <typename Visit>
void ForEachScanned(const int16_t scanned[64], uint64_t nonzero, Visit visit) {
    int next = 0;
    // The loop condition also guards __builtin_ctzll, whose result is undefined for 0.
    while (nonzero) {
        const int i = __builtin_ctzll(nonzero);
        // Clears the lowest set bit, so an empty mask at the visit below means this is the last
        // coefficient. Bits 0 and 3 set give runs 0 and 2.
        nonzero &= nonzero - 1;
        visit(nonzero == 0 ? 1 : 0, i - next, scanned[i]);
        next = i + 1;
    }
}

}  // namespace

uint64_t ScanLevels(const int16_t levels[64], const uint8_t scan[64], int16_t scanned[64]) {
    uint64_t nonzero = 0;
    for (int i = 0; i < 64; ++i) {
        scanned[i] = levels[scan[i]];
        // Widened to 64 bits before the shift, since i goes up to 63.
        nonzero |= uint64_t{scanned[i] != 0} << i;
    }
    return nonzero;
}

// These are the largest values that fit in 11 and 8 bits, the longest level fields of the two
// header forms.
int MaxEscapeLevel(int pictureQuantiser) {
    return pictureQuantiser < 8 ? 2047 : 255;
}

// Counts the bits that hold maxLevel: 5 needs 3, 255 needs 8. From quantiser 8 on the minimum is
// 2, because the header there sends levelBits - 2 zeros.
int EscapeLevelBits(int maxLevel, int pictureQuantiser) {
    int bits = 1;
    while ((1 << bits) <= maxLevel)
        ++bits;
    return std::max(bits, pictureQuantiser < 8 ? 1 : 2);
}

namespace {

// One coefficient's code into `out`.
inline void WriteCoefficient(BitWriter& out, int s, int last, int run, int level,
                             int pictureQuantiser, Escape3Lengths& escape,
                             CoefficientForms* forms) {
    const AcCodingSet& codes = kAcCodingSets[s];
    const int magnitude = std::abs(level);
    const CoefficientCode c = Choose(s, last, run, magnitude, escape);
    // Modes run from -1 to 2, so adding one gives the index into count.
    if (forms)
        ++forms->count[c.mode + 1];
    if (c.mode == -1) {
        PutCode(out, codes.entries[c.entry].code);
    } else {
        PutCode(out, codes.entries[codes.count].code);
        // The mode follows the escape code as 1 for level, 01 for run and 00 for fixed length.
        if (c.mode == 0) {
            out.Put(1, 1);
        } else if (c.mode == 1) {
            out.Put(1, 2);
        } else {
            out.Put(0, 2);
        }
        if (c.mode == 2) {
            // The fixed-length form uses no table entry, so it has to carry the last flag itself.
            out.PutBit(last != 0);
            // Both lengths go out with the first such escape. The flag lives in the caller's
            // object, which must therefore be shared by the blocks of a picture, with its lengths
            // unchanged once sent.
            if (!escape.sent) {
                if (pictureQuantiser < 8) {
                    // Lengths 1 to 7 go directly in three bits; 8 to 11 go as three zeros and a
                    // two-bit offset, so 10 is sent as 000 10.
                    if (escape.levelBits >= 8) {
                        out.Put(0, 3);
                        out.Put(static_cast<uint32_t>(escape.levelBits - 8), 2);
                    } else {
                        out.Put(static_cast<uint32_t>(escape.levelBits), 3);
                    }
                } else {
                    // (levelBits - 2) zeros, ended by a one below the longest form
                    out.Put(0, escape.levelBits - 2);
                    // Length 5 becomes 0001, while 8 is six zeros with no closing one.
                    if (escape.levelBits < 8)
                        out.Put(1, 1);
                }
                out.Put(static_cast<uint32_t>(escape.runBits - 3), 2);
                escape.sent = true;
            }
            // run and magnitude must fit their fields, because Put silently drops higher bits.
            out.Put(static_cast<uint32_t>(run), escape.runBits);
            out.PutBit(level < 0);
            out.Put(static_cast<uint32_t>(magnitude), escape.levelBits);
            // The sign has already gone out ahead of the level here, so the shared sign bit at the
            // end must be skipped.
            return;
        }
        // For the level and run escapes this is the entry of the reduced level or run, not of the
        // original coefficient.
        PutCode(out, codes.entries[c.entry].code);
    }
    out.PutBit(level < 0);
}

}  // namespace

// The result is the growth of the stream, so it includes the escape-length header if this block
// was the one to send it.
int WriteAcCoefficients(BitWriter& out, const int16_t levels[64], const uint8_t scan[64], AcSet set,
                        int pictureQuantiser, Escape3Lengths& escape, CoefficientForms* forms,
                        int first) {
    const int s = static_cast<int>(set);
    const int64_t start = out.BitCount();
    ForEachCoefficient(levels, scan, first, [&](int last, int run, int level) {
        WriteCoefficient(out, s, last, run, level, pictureQuantiser, escape, forms);
    });
    return static_cast<int>(out.BitCount() - start);
}

int WriteScannedCoefficients(BitWriter& out, const int16_t scanned[64], uint64_t nonzero, AcSet set,
                             int pictureQuantiser, Escape3Lengths& escape,
                             CoefficientForms* forms) {
    const int s = static_cast<int>(set);
    const int64_t start = out.BitCount();
    ForEachScanned(scanned, nonzero, [&](int last, int run, int level) {
        WriteCoefficient(out, s, last, run, level, pictureQuantiser, escape, forms);
    });
    return static_cast<int>(out.BitCount() - start);
}

// Takes escape as const and leaves sent alone, so pricing a block does not disturb a later write.
int AcCoefficientBits(const int16_t levels[64], const uint8_t scan[64], AcSet set,
                      const Escape3Lengths& escape, int first) {
    const int s = static_cast<int>(set);
    const FixedBits& fixed = Fixed();
    int bits = 0;
    ForEachCoefficient(levels, scan, first, [&](int last, int run, int level) {
        bits += CodeBits(fixed, s, last, run, std::abs(level), escape);
    });
    return bits;
}

// Adds to bits[i] without clearing it, so totals can build up over several blocks; the caller must
// set the starting values.
void AcCoefficientBitsPerSet(const int16_t levels[64], const uint8_t scan[64], const AcSet* sets,
                             int count, const Escape3Lengths& escape, int64_t* bits, int first) {
    const FixedBits& fixed = Fixed();
    ForEachCoefficient(levels, scan, first, [&](int last, int run, int level) {
        const int magnitude = std::abs(level);
        for (int i = 0; i < count; ++i)
            bits[i] += CodeBits(fixed, static_cast<int>(sets[i]), last, run, magnitude, escape);
    });
}

// Adds to bits[i] in the same way. nonzero must match scanned, as ScanLevels returns it, since the
// zeros are skipped by the mask alone.
void ScannedCoefficientBitsPerSet(const int16_t scanned[64], uint64_t nonzero, const AcSet* sets,
                                  int count, const Escape3Lengths& escape, int64_t* bits) {
    const FixedBits& fixed = Fixed();
    ForEachScanned(scanned, nonzero, [&](int last, int run, int level) {
        const int magnitude = std::abs(level);
        for (int i = 0; i < count; ++i)
            bits[i] += CodeBits(fixed, static_cast<int>(sets[i]), last, run, magnitude, escape);
    });
}

}  // namespace lx::wmv9
