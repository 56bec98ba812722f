// The motion search's early stop at the picture's noise floor: on a noisy pan it saves most of
// the positions a full search looks at while the matches it settles for are about as good.
#include <gtest/gtest.h>

#include "tests/wmv9/test_pictures.h"
#include "wmv9/motion_compensation.h"
#include "wmv9/motion_search.h"

namespace lx::wmv9::test {
namespace {

struct SearchRun {
    SearchStats stats;
    int64_t sad = 0;
};

// Every macroblock of frame 1 of a noisy pan searched against frame 0, candidates the zero
// vector and the left neighbour's vector.
SearchRun SearchPicture(int noiseFloor) {
    const int w = 352, h = 288;
    const OwnedPicture a = PanPicture(w, h, 0, 8), b = PanPicture(w, h, 1, 8);
    MacroblockPicture reference, source;
    reference.Allocate(w / 16, h / 16);
    source.Allocate(w / 16, h / 16);
    PadToMacroblocks(a.View(), w, h, reference);
    PadToMacroblocks(b.View(), w, h, source);
    ReferencePlanes planes;
    BuildReferencePlanes(reference, false, planes);
    MacroblockSearch s;
    s.source = &source;
    s.reference = &reference;
    s.planes = &planes;
    s.lambda = 6;
    s.goodEnough = 64 * 6;
    s.noiseFloor = noiseFloor;
    SearchRun run;
    for (int mbY = 0; mbY < h / 16; ++mbY) {
        MotionVector left{};
        for (int mbX = 0; mbX < w / 16; ++mbX) {
            int sad = 0;
            left = SearchMacroblock(s, mbX, mbY, &left, 1, left, &run.stats, &sad);
            run.sad += sad;
        }
    }
    return run;
}

TEST(MotionSearch, StopsAtTheNoiseFloorWithMatchesAboutAsGood) {
    const SearchRun full = SearchPicture(0);
    ASSERT_GT(full.stats.macroblocks, 0);
    // A floor just above what the full search's matches leave: the noise. The candidates
    // reach it at once on a pan, and the search ends there with matches as good.
    const int floor = int(full.sad / full.stats.macroblocks * 11 / 10);
    const SearchRun stopped = SearchPicture(floor);
    EXPECT_GT(stopped.stats.stoppedEarly, full.stats.stoppedEarly);
    EXPECT_LT(stopped.stats.points * 2, full.stats.points)
        << stopped.stats.points << " of " << full.stats.points << " positions";
    EXPECT_LT(double(stopped.sad), 1.05 * double(full.sad));
    // A floor no match reaches changes nothing.
    const SearchRun unreachable = SearchPicture(1);
    EXPECT_EQ(unreachable.stats.points, full.stats.points);
    EXPECT_EQ(unreachable.sad, full.sad);
}

}  // namespace
}  // namespace lx::wmv9::test
