#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>

#include "common/common.h"
#include "gradient/gradient.h"
#include "support/search_checks.h"
#include "support/search_fixture.h"
#include "support/search_reference.h"

namespace {

SearchCall search(SearchRecovery& r, bool update_ok = false) {
    return callSearch(r, &Gradient::singleGradientSearch, update_ok);
}

const Peaks<double>& nodeOf(const PeakList& peaks, unsigned i) { return *std::next(peaks.begin(), i); }

// The descent ends within a step of an off-grid peak.
TEST(GradientSearch, NoiseFreePeakIsReachedInBothModes) {
    expectOffGridPeakFound(&Gradient::singleGradientSearch, {7.37, 3.62, {1.0, 0.5}}, &Params::step, 2, true);
}

// Every stencil cell evaluated by a rebuild of the whole system, without
// the stencil cache: the in-place search takes the same path.
TEST(GradientSearch, TakesThePathOfRebuiltResidues) {
    const PeakList truth = {{2.3, 11.6, {1.0, 0.5}}, {9.72, 3.15, {-0.7, 1.2}}, {12.4, 7.9, {0.6, -0.4}}};
    const PeakList start = {{2.0, 12.0, {}}, {10.0, 3.0, {}}, {12.0, 8.0, {}}};
    struct Case { const char* name; bool step_by_step; double delta, step; };
    const Case cases[] = {
        {"joint, step equal to delta", false, 0.05, 0.05},
        {"step by step, step equal to delta", true, 0.05, 0.05},
        {"joint, step below delta", false, 0.05, 0.03},
        {"step by step, step above delta", true, 0.02, 0.07},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = searchRecovery(15, 15, COPRIME_BANK, truth);
        r->params->commit_step_by_step = c.step_by_step;
        r->params->delta = c.delta;
        r->params->step = c.step;
        r->startFrom(start);
        const SearchOutcome expected =
            referenceGradientSearch(r->g().peaks, r->g().residue, *r->params, RebuildResidue(*r->twin));
        search(*r);
        EXPECT_EQ(r->g().state, expected.state);
        for (unsigned i = 0; i < 3; ++i) {
            EXPECT_EQ(nodeOf(r->g().peaks, i).x, nodeOf(expected.peaks, i).x) << "peak " << i;
            EXPECT_EQ(nodeOf(r->g().peaks, i).y, nodeOf(expected.peaks, i).y) << "peak " << i;
        }
        EXPECT_NEAR(r->g().residue, expected.residue, 1e-9);
    }
}

// The call is stuck only when tolerance is strictly above the displacement
// total: what a stuck call leaves, in both modes.
TEST(GradientSearch, StuckOnlyBelowTolerance) {
    const PeakList truth = {{7.33, 3.71, {1.0, 0.5}}};
    const PeakList start = {{7.0, 4.0, {}}};
    for (bool step_by_step : {false, true}) {
        SCOPED_TRACE(step_by_step ? "step by step" : "joint");
        auto probe = searchRecovery(15, 15, COPRIME_BANK, truth);
        probe->params->commit_step_by_step = step_by_step;
        probe->startFrom(start);
        search(*probe);
        const PeakList moved = probe->g().peaks;
        const double total = peakDistance(start.front(), moved.front());
        ASSERT_GT(total, 0.0);

        for (double tolerance : {total, std::nextafter(total, 1.0)}) {
            const bool stuck = tolerance > total;
            SCOPED_TRACE(stuck ? "stuck" : "at the total");
            auto r = searchRecovery(15, 15, COPRIME_BANK, truth);
            r->params->commit_step_by_step = step_by_step;
            r->params->tolerance = tolerance;
            r->startFrom(start);
            const int entry_id = r->equation_id;
            const double entry_residue = r->g().residue;
            const SearchCall c = search(*r);
            EXPECT_TRUE(c.update_ok);
            EXPECT_EQ(r->g().state, stuck ? 1 : 2);
            EXPECT_EQ(c.equation_id, stuck || step_by_step ? entry_id : entry_id + 1);
            EXPECT_EQ(c.printed, stuck || step_by_step ? "" : progressLine(r->g().residue));
            const Peaks<double>& now = r->g().peaks.front();
            const Peaks<double>& expected = stuck && !step_by_step ? start.front() : moved.front();
            EXPECT_EQ(now.x, expected.x);
            EXPECT_EQ(now.y, expected.y);
            if (stuck) {
                EXPECT_EQ(r->g().residue, entry_residue);
            }
        }
    }
}

TEST(GradientSearch, FlatResidueIsNoMove) { expectFlatResidueKeepsThePeak(&Gradient::singleGradientSearch, 1); }

TEST(GradientSearch, EmptyPeakList) { expectEmptyListDecisions(&Gradient::singleGradientSearch, 1, 2, true); }

// A descent across an edge of the grid: below 0 it lands just below the
// grid size, from n - delta up it lands near 0.
TEST(GradientSearch, WrapsAtTheGridEdges) {
    struct Case { const char* name; Peaks<double> truth, start; };
    const Case cases[] = {
        {"x from 0 down", {14.97, 4.0, {1.0, 0.0}}, {0.0, 4.0, {}}},
        {"x from n - delta up", {0.02, 4.0, {1.0, 0.0}}, {14.99, 4.0, {}}},
        {"y from 0 down", {4.0, 14.97, {1.0, 0.0}}, {4.0, 0.0, {}}},
        {"y from n - delta up", {4.0, 0.02, {1.0, 0.0}}, {4.0, 14.99, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = searchRecovery(15, 15, COPRIME_BANK, {c.truth});
        r->params->commit_step_by_step = true;
        r->startFrom({c.start});
        search(*r);
        const Peaks<double>& found = r->g().peaks.front();
        EXPECT_EQ(r->g().state, 2);
        EXPECT_GE(found.x, 0.0);
        EXPECT_LT(found.x, 15.0);
        EXPECT_GE(found.y, 0.0);
        EXPECT_LT(found.y, 15.0);
        EXPECT_LE(peakDistance(found, c.truth), 2 * r->params->step);
    }
}

// The stencil cell a scan would choose at (x, y) for peak 0, by rebuilt
// residues: -1, 0 or 1 along x.
int downhillAlongX(SearchRecovery& r, double x, double y) {
    const double delta = r.params->delta;
    const double centre = rebuiltResidue(r, {{x, y, {}}});
    double best_slope = 0.0;
    int best = 0;
    for (int a = -1; a <= 1; ++a)
        for (int b = -1; b <= 1; ++b) {
            if (a == 0 && b == 0) continue;
            const double v = rebuiltResidue(r, {{x + a * delta, y + b * delta, {}}});
            const double slope = (v - centre) / (a != 0 && b != 0 ? std::sqrt(2.0) : 1.0) / delta;
            if (slope < best_slope) {
                best_slope = slope;
                best = b == 0 ? a : 9;
            }
        }
    return best;
}

// A step far above delta overshoots: from A the scan points to B = A +
// step, from B back to A, and a descent that kept every move would swing
// between them for ever. A move that does not lower the residue is taken
// back and ends the descent, so the call ends on the lower of the two.
TEST(GradientSearch, OvershootingDescentEnds) {
    const PeakList truth = {{7.36, 4.0, {1.0, 0.0}}};
    const double a_x = 7.0, b_x = 7.6;
    for (bool step_by_step : {false, true}) {
        SCOPED_TRACE(step_by_step ? "step by step" : "joint");
        auto r = searchRecovery(15, 15, COPRIME_BANK, truth);
        r->params->commit_step_by_step = step_by_step;
        r->params->delta = 0.01;
        r->params->step = b_x - a_x;
        ASSERT_EQ(downhillAlongX(*r, a_x, 4.0), 1);
        ASSERT_EQ(downhillAlongX(*r, b_x, 4.0), -1);
        const double at_a = rebuiltResidue(*r, {{a_x, 4.0, {}}});
        const double at_b = rebuiltResidue(*r, {{b_x, 4.0, {}}});
        ASSERT_LT(at_b, at_a);

        r->startFrom({{a_x, 4.0, {}}});
        const SearchCall c = search(*r);
        EXPECT_TRUE(c.update_ok);
        EXPECT_EQ(r->g().state, 2);
        const Peaks<double>& found = r->g().peaks.front();
        EXPECT_NEAR(found.x, b_x, 1e-12);
        EXPECT_EQ(found.y, 4.0);
        EXPECT_NEAR(r->g().residue, at_b, 1e-9);
    }
}

// Failures end the search at once, wherever they happen.
TEST(GradientSearch, FailuresEndTheSearch) {
    expectFailuresEndTheSearch(
        &Gradient::singleGradientSearch, [](Params& p) { p.delta = p.step = 1.0; }, false);
}

}  // namespace
