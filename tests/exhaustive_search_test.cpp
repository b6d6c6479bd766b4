#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>

#include "common/common.h"
#include "gradient/gradient.h"
#include "support/search_checks.h"
#include "support/search_fixture.h"
#include "support/search_reference.h"

namespace {

SearchCall search(SearchRecovery& r, bool update_ok = false) {
    return callSearch(r, &Gradient::exhaustiveSearch, update_ok);
}

double wrapped(double u) { return std::fmod(u + 15.0, 15.0); }

// The k-th offset of an axis, 0 first: the running sum from -range.
double runningOffset(double range, double epsilon, unsigned k) {
    double offset = -range;
    for (unsigned i = 0; i < k; ++i) offset += epsilon;
    return offset;
}

// The default grid (range 0.1) finds an off-grid peak within epsilon.
TEST(ExhaustiveSearch, NoiseFreePeakIsFoundWithinEpsilon) {
    expectOffGridPeakFound(&Gradient::exhaustiveSearch, {7.063, 3.958, {1.0, 0.5}}, &Params::epsilon, 4, false);
}

// Every offset evaluated by a rebuild of the whole system: the in-place
// search chooses the same offsets.
TEST(ExhaustiveSearch, ChoosesTheOffsetsOfRebuiltResidues) {
    const PeakList truth = {{2.03, 11.96, {1.0, 0.5}}, {9.95, 3.04, {-0.7, 1.2}}, {12.4, 7.52, {0.6, -0.4}}};
    const PeakList start = {{2.0, 12.0, {}}, {10.0, 3.0, {}}, {12.45, 7.5, {}}};
    for (bool step_by_step : {false, true}) {
        SCOPED_TRACE(step_by_step ? "step by step" : "joint");
        auto r = searchRecovery(15, 15, COPRIME_BANK, truth);
        r->params->commit_step_by_step = step_by_step;
        r->params->range = 0.06;
        r->params->epsilon = 0.02;
        r->startFrom(start);
        const SearchOutcome expected =
            referenceExhaustiveSearch(r->g().peaks, r->g().residue, *r->params, RebuildResidue(*r->twin));
        ASSERT_EQ(expected.trials, 3u * 6 * 6);
        search(*r);
        EXPECT_EQ(r->g().state, expected.state);
        auto mine = r->g().peaks.begin();
        for (const Peaks<double>& p : expected.peaks) {
            EXPECT_EQ(mine->x, p.x);
            EXPECT_EQ(mine->y, p.y);
            ++mine;
        }
        EXPECT_NEAR(r->g().residue, expected.residue, 1e-9);
    }
}

// Offsets are running sums from -range while below range: the default grid
// has 21 per axis, the last just below 0.1 (-range + 20 epsilon would not
// lie below it); range 0.05 gives 10, without 0.05 itself. A peak beyond
// the grid's corner is found at the last offset of each axis.
TEST(ExhaustiveSearch, LastOffsetLiesJustBelowRange) {
    struct Case { double range; unsigned last; };
    const Case cases[] = {{0.1, 20}, {0.05, 9}};
    ASSERT_FALSE(0.1 > -0.1 + 20 * 0.01);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        const double last = runningOffset(c.range, 0.01, c.last);
        ASSERT_LT(last, c.range);
        ASSERT_GE(runningOffset(c.range, 0.01, c.last + 1), c.range);
        auto r = searchRecovery(15, 15, COPRIME_BANK, {{7.0 + c.range + 0.02, 4.0 + c.range + 0.02, {1.0, 0.0}}});
        r->params->range = c.range;
        r->startFrom({{7.0, 4.0, {}}});
        search(*r);
        EXPECT_EQ(r->g().peaks.front().x, wrapped(7.0 + last));
        EXPECT_EQ(r->g().peaks.front().y, wrapped(4.0 + last));
    }
}

// Offsets wrap at the grid size: from 14.98 the offset 0.05 lands near 0.03.
TEST(ExhaustiveSearch, CandidatesWrapAtTheGridEdge) {
    auto r = searchRecovery(15, 15, COPRIME_BANK, {{0.03, 14.97, {1.0, 0.0}}});
    r->startFrom({{14.98, 0.02, {}}});
    search(*r);
    const Peaks<double>& found = r->g().peaks.front();
    EXPECT_NEAR(found.x, 0.03, 1e-9);
    EXPECT_NEAR(found.y, 14.97, 1e-9);
}

// The decision on the total of |dx| + |dy|: stuck only when tolerance is
// strictly above it. A peak beyond the grid's lower corner chooses (-0.1,
// -0.1), a total of exactly 0.2; range 0 tries nothing and is stuck.
TEST(ExhaustiveSearch, StuckOnlyBelowTolerance) {
    const PeakList start = {{7.0, 4.0, {}}};
    struct Case {
        const char* name;
        double range, tolerance;
        bool step_by_step, subtract_and_shift;
        int32_t state;
        bool moved;
    };
    const Case cases[] = {
        {"joint, total equal to tolerance", 0.1, 0.2, false, false, 4, true},
        {"step by step, total equal to tolerance", 0.1, 0.2, true, false, 4, true},
        {"joint, stuck", 0.1, std::nextafter(0.2, 1.0), false, false, 8, false},
        {"step by step, stuck: commits stay", 0.1, std::nextafter(0.2, 1.0), true, false, 8, true},
        {"stuck with subtract and shift", 0.1, std::nextafter(0.2, 1.0), false, true, 3, false},
        {"range 0", 0.0, 1e-5, false, false, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = searchRecovery(15, 15, COPRIME_BANK, {{6.85, 3.85, {1.0, 0.0}}});
        r->params->range = c.range;
        r->params->tolerance = c.tolerance;
        r->params->commit_step_by_step = c.step_by_step;
        r->params->subtract_and_shift_enabled = c.subtract_and_shift;
        r->startFrom(start);
        const int entry_id = r->equation_id;
        const double entry_residue = r->g().residue;
        const SearchCall call = search(*r);
        EXPECT_TRUE(call.update_ok);
        EXPECT_EQ(r->g().state, c.state);
        const Peaks<double>& now = r->g().peaks.front();
        EXPECT_EQ(now.x, c.moved ? wrapped(7.0 - 0.1) : 7.0);
        EXPECT_EQ(now.y, c.moved ? wrapped(4.0 - 0.1) : 4.0);
        const bool joint_update = c.moved && !c.step_by_step;
        EXPECT_EQ(call.equation_id, joint_update ? entry_id + 1 : entry_id);
        if (!c.moved) {
            EXPECT_EQ(r->g().residue, entry_residue);
        }
    }
}

// Staying wins over candidates of the same residue.
TEST(ExhaustiveSearch, EqualResiduesKeepThePeak) { expectFlatResidueKeepsThePeak(&Gradient::exhaustiveSearch, 8); }

TEST(ExhaustiveSearch, EmptyPeakList) { expectEmptyListDecisions(&Gradient::exhaustiveSearch, 8, 4, false); }

// Failures end the search; an entry rebuild stopped by an equation overflow
// leaves update_ok alone.
TEST(ExhaustiveSearch, FailuresEndTheSearch) {
    expectFailuresEndTheSearch(
        &Gradient::exhaustiveSearch, [](Params& p) { p.range = p.epsilon = 1.0; }, true);
}

}  // namespace
