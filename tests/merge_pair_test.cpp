#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>

#include "peak_merge/merge_pair.h"
#include "support/edited_slot.h"
#include "support/err_capture.h"
#include "support/merge_fixture.h"
#include "support/slot_checks.h"

namespace {

// mergePair of nodes i and j of the recovery object's list, on its current
// slot, residue into the object's residue.
PairMerge mergeNodes(Merging& m, unsigned i, unsigned j) {
    Gradient& g = m.g();
    return mergePair(g.recover, g.peaks, g.num_peaks, std::next(g.peaks.begin(), i), i,
                     std::next(g.peaks.begin(), j), j, &g.residue);
}

// The plain average of two coordinates, wrapped as fmod does.
double average(double a, double b) { return std::fmod(0.5 * (a + b) + 15.0, 15.0); }

struct MidpointCase {
    const char* name;
    Peaks<double> p, q;
    double x, y;
    bool exact;  // the average itself, to the bit
};

const MidpointCase MIDPOINT_CASES[] = {
    {"inside the grid: the average", {2.3, 4.1, {}}, {2.9, 4.7, {}}, average(2.3, 2.9), average(4.1, 4.7),
     true},
    {"half an axis apart is not across the edge", {3.0, 5.0, {}}, {10.5, 5.2, {}}, 6.75, average(5.0, 5.2),
     true},
    {"a negative coordinate wraps", {-0.3, 6.0, {}}, {0.1, 6.0, {}}, 14.9, 6.0, false},
    {"across the edge of x", {0.02, 7.0, {}}, {14.99, 7.0, {}}, 0.005, 7.0, false},
    {"across the edge of y, just below the edge", {4.0, 14.97, {}}, {4.0, 0.01, {}}, 4.0, 14.99, false},
    {"across both edges", {14.98, 0.03, {}}, {0.01, 14.99, {}}, 14.995, 0.01, false},
};

// The later peak moves to the midpoint along the shorter way round on each
// axis, as the distance of the two peaks is measured, and the system then
// holds the one merged peak.
TEST(MergePair, MidpointAlongTheShorterWayRound) {
    for (const MidpointCase& c : MIDPOINT_CASES) {
        SCOPED_TRACE(c.name);
        auto m = mergingSystem({c.p, c.q});
        const PairMerge merged = mergeNodes(*m, 0, 1);
        ASSERT_TRUE(merged.done);
        EXPECT_TRUE(merged.update_ok);
        EXPECT_EQ(merged.next, m->g().peaks.begin());
        ASSERT_EQ(m->g().num_peaks, 1u);
        ASSERT_EQ(m->g().peaks.size(), 1u);
        const Peaks<double>& survivor = m->g().peaks.front();
        if (c.exact) {
            EXPECT_EQ(survivor.x, c.x);
            EXPECT_EQ(survivor.y, c.y);
        } else {
            EXPECT_NEAR(survivor.x, c.x, 1e-12);
            EXPECT_NEAR(survivor.y, c.y, 1e-12);
        }
        EXPECT_GE(survivor.x, 0.0);
        EXPECT_LT(survivor.x, 15.0);
        EXPECT_GE(survivor.y, 0.0);
        EXPECT_LT(survivor.y, 15.0);
        expectMatchesRebuild(m->ring(), m->g().peaks, m->g().residue);
    }
}

// The later peak keeps its place in the list and its column; the earlier
// one goes, and the node after it comes back as the one now at its index.
TEST(MergePair, LaterPeakSurvivesInItsPlace) {
    struct Case { const char* name; unsigned i, j; Positions after; unsigned next; };
    const Case cases[] = {
        {"a pair with a peak between", 0, 2, {{9.2, 1.7}, {average(2.0, 2.4), average(3.0, 3.2)}}, 0},
        {"neighbours: the later peak is the next node", 1, 2,
         {{2.0, 3.0}, {average(9.2, 2.4), average(1.7, 3.2)}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = mergingSystem({{2.0, 3.0, {}}, {9.2, 1.7, {}}, {2.4, 3.2, {}}});
        const PairMerge merged = mergeNodes(*m, c.i, c.j);
        ASSERT_TRUE(merged.done);
        EXPECT_TRUE(merged.update_ok);
        EXPECT_EQ(m->g().num_peaks, 2u);
        EXPECT_EQ(m->positions(), c.after);
        EXPECT_EQ(merged.next, std::next(m->g().peaks.begin(), c.next));
        expectMatchesRebuild(m->ring(), m->g().peaks, m->g().residue);
    }
}

// A move that would pass the 250 equations stops the merge: the earlier
// peak stays in the list, the count is unchanged and the half-edited slot
// answers to no lookup.
TEST(MergePair, StoppedMoveKeepsBothPeaks) {
    auto m = overflowingMerge();
    ErrCapture capture;
    const PairMerge merged = mergeNodes(*m, 0, 1);
    EXPECT_FALSE(merged.done);
    EXPECT_TRUE(Kelvorant::error);
    EXPECT_EQ(capture.text(), overflowLines());
    EXPECT_EQ(m->g().num_peaks, 2u);
    EXPECT_EQ(m->positions(), (Positions{{1.6, 0.0}, {1.0, 0.0}}));
    EXPECT_EQ(marksOf(m->ring()), "x....");
}

}  // namespace
