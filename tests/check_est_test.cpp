#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gradient/gradient.h"
#include "support/edited_slot.h"
#include "support/err_capture.h"
#include "support/merge_fixture.h"
#include "support/peak_count_fixture.h"
#include "support/recovery_fixture.h"

namespace {

// Three on-grid peaks of a noise-free slice. C shares its bucket of the
// 5 x 3 grid with A and no bucket with B.
const Peaks<double> A{7, 11, {1.0, 0.5}}, B{1, 2, {-0.7, 1.2}}, C{12, 5, {0.3, -0.4}};
const PeakList TRUTH = {A, B, C};

unsigned cellOf(double x, double y) { return static_cast<unsigned>(x) * 15 + static_cast<unsigned>(y); }

// The list misses C: C's own buckets show missing power in three filters.
std::unique_ptr<Merging> missingC() { return measuredSystem(TRUTH, peaksAt({{A.x, A.y}, {B.x, B.y}})); }

// The list misses C and holds a peak half a bin beside it instead: the fit
// gives it most of C's power, and what it spills into the cells (12, 4)
// and (12, 6) shows as excess power.
const Positions BESIDE_C = {{A.x, A.y}, {B.x, B.y}, {12.0, 4.5}};
std::unique_ptr<Merging> besideC() { return measuredSystem(TRUTH, peaksAt(BESIDE_C)); }

struct Call {
    bool result;
    std::string diagnostics;
};

Call checkEst(Merging& m) {
    ErrCapture capture;
    const bool result = m.g().checkEst(&m.update_ok, &m.equation_id);
    return {result, capture.text()};
}

// The fitted value of the peak at a position agrees with the truth.
void expectValue(const PeakList& peaks, double x, double y, Complex value) {
    for (const Peaks<double>& p : peaks)
        if (p.x == x && p.y == y) {
            EXPECT_LT(std::abs(p.value - value), 1e-9) << x << ", " << y;
            return;
        }
    ADD_FAILURE() << "no peak at " << x << ", " << y;
}

TEST(CheckEst, AddsTheMissingPeakAtItsCell) {
    auto m = missingC();
    Gradient& g = m->g();
    const double before = g.residue;
    const int id = m->equation_id;
    const Call call = checkEst(*m);
    EXPECT_TRUE(call.result);
    EXPECT_EQ(call.diagnostics, "");
    // No fitted power against the measured power: rel = -1 in each filter
    // where C has its own bucket.
    EXPECT_NEAR(g.under_power_map[cellOf(C.x, C.y)], 3.0, 1e-12);
    EXPECT_EQ(*std::max_element(g.over_power_map.begin(), g.over_power_map.end()), 0.0);
    expectPositions(m->positions(), {{A.x, A.y}, {B.x, B.y}, {C.x, C.y}});
    EXPECT_EQ(g.num_peaks, 3u);
    for (const Peaks<double>& p : TRUTH) expectValue(g.peaks, p.x, p.y, p.value);
    EXPECT_LT(g.residue, (1.0 - g.params->noticable_change) * before);
    EXPECT_LT(g.residue, 1e-9);
    EXPECT_TRUE(m->update_ok);
    // Both lookups hit: the id still names the current slot, which holds the
    // enlarged system.
    EXPECT_EQ(m->equation_id, id);
    EXPECT_EQ(g.recover.slot_ids[g.recover.cur_slot], id);
    expectMatchesRebuild(g.recover, g.peaks, g.residue);
}

// The half-bin neighbour blocks the addition at C (0.5 away, nearer than
// 0.75) and is removed: the spill costs more than the power it explains.
TEST(CheckEst, RemovesAPeakWhoseSpillCostsMoreThanItExplains) {
    auto m = besideC();
    Gradient& g = m->g();
    g.params->checkest_min_distance = 0.75;
    const double before = g.residue;
    const Call call = checkEst(*m);
    EXPECT_TRUE(call.result);
    EXPECT_EQ(call.diagnostics, "");
    expectPositions(m->positions(), {{A.x, A.y}, {B.x, B.y}});
    EXPECT_EQ(g.num_peaks, 2u);
    EXPECT_LT(g.residue, (1.0 - g.params->noticable_change) * before);
    EXPECT_TRUE(m->update_ok);
    expectMatchesRebuild(g.recover, g.peaks, g.residue);
}

// Every test of the two attempts is strict. The residue boundary is exact:
// with noticable_change 1/2 the reference residue is set to twice the new
// residue of the attempt, which the first call measures.
TEST(CheckEst, ThresholdsAreStrict) {
    // Without peaks nothing is fitted, so rel is exactly -1 in C's buckets.
    enum class Slice { Empty, MissingC, BesideC };
    enum class Reference { AsFitted, TwiceNew, AboveTwiceNew };
    struct Case {
        const char* name;
        Slice slice;
        double power_diff_threshold;
        double min_distance;
        Reference reference;
        bool result;
        Positions after;
    };
    const Positions with_c = {{A.x, A.y}, {B.x, B.y}, {C.x, C.y}};
    const Positions without_c = {{A.x, A.y}, {B.x, B.y}};
    // B, the nearest peak to C, lies 4 rows and 3 columns away.
    const double to_b = 7.0;
    const double above = std::nextafter(to_b, INF);
    const Case cases[] = {
        {"addition", Slice::MissingC, 0.5, 0.5, Reference::AsFitted, true, with_c},
        {"rel exactly the threshold is no evidence", Slice::Empty, 1.0, 0.5, Reference::AsFitted, false, {}},
        {"rel beyond the threshold", Slice::Empty, std::nextafter(1.0, 0.0), 0.5, Reference::AsFitted, true,
         {{C.x, C.y}}},
        {"candidate exactly the distance away", Slice::MissingC, 0.5, to_b, Reference::AsFitted, true, with_c},
        {"candidate nearer than the distance", Slice::MissingC, 0.5, above, Reference::AsFitted, false,
         without_c},
        {"added residue exactly the fraction", Slice::MissingC, 0.5, 0.5, Reference::TwiceNew, false, without_c},
        {"added residue below the fraction", Slice::MissingC, 0.5, 0.5, Reference::AboveTwiceNew, true, with_c},
        {"removal", Slice::BesideC, 0.5, 0.75, Reference::AsFitted, true, without_c},
        {"removal residue exactly the fraction", Slice::BesideC, 0.5, 0.75, Reference::TwiceNew, false,
         BESIDE_C},
        {"removal residue below the fraction", Slice::BesideC, 0.5, 0.75, Reference::AboveTwiceNew, true,
         without_c},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto make = [&] {
            auto m = c.slice == Slice::Empty      ? measuredSystem({C}, {})
                     : c.slice == Slice::MissingC ? missingC()
                                                  : besideC();
            m->r.params->power_diff_threshold = c.power_diff_threshold;
            m->r.params->checkest_min_distance = c.min_distance;
            return m;
        };
        // The probe goes before the object under test is made: the end of
        // a parameter record releases the sinc buffers.
        double changed = 0.0;
        if (c.reference != Reference::AsFitted) {
            auto probe = make();
            ASSERT_TRUE(checkEst(*probe).result);
            changed = probe->g().residue;
            ASSERT_GT(changed, 1e-300);
        }
        auto m = make();
        Gradient& g = m->g();
        if (c.reference != Reference::AsFitted) {
            g.params->noticable_change = 0.5;
            g.residue = 2.0 * changed;
            if (c.reference == Reference::AboveTwiceNew) g.residue = std::nextafter(g.residue, INF);
        }
        const double before = g.residue;
        EXPECT_EQ(checkEst(*m).result, c.result);
        expectPositions(m->positions(), c.after);
        EXPECT_EQ(g.num_peaks, c.after.size());
        if (!c.result) {
            EXPECT_EQ(g.residue, before);
        }
        // A system extended from the empty one holds no blocks of large
        // buckets, which a rebuild adds.
        if (c.slice == Slice::Empty) continue;
        const EquationSlot& slot = g.recover.current();
        expectMatchesRebuild(g.recover, g.peaks, (slot.measurements - slot.predicted).norm());
    }
}

// The maximum search takes the first cell of the largest evidence and gives
// up when a later cell lies within tolerance of it. Without peaks every
// bucket of a true peak has rel = -1 exactly, so each true peak's cell holds
// 4; a weak peak whose bucket of the first filter is made quiet holds 3. No
// other cell holds more than 2.
TEST(CheckEst, TieRuleOfTheMaximumSearch) {
    const Peaks<double> at48{3, 3, {}}, at116{7, 11, {}};
    struct Case {
        const char* name;
        Peaks<double> weak, strong;
        double tolerance;
        bool quiet_weak;
        Positions added;
    };
    const Case cases[] = {
        {"equal evidence: the later cell ties", at48, at116, 1e-5, false, {}},
        {"tolerance 0: an equal later cell does not tie", at48, at116, 0.0, false, {{3, 3}}},
        {"an earlier cell within tolerance does not tie", at48, at116, 1.5, true, {{7, 11}}},
        {"a later cell within tolerance ties", at116, at48, 1.5, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeakList truth = {c.weak, c.strong};
        truth.front().value = {0.6, 0.0};
        truth.back().value = {1.0, 0.5};
        auto m = measuredSystem(truth, {});
        Gradient& g = m->g();
        g.params->tolerance = c.tolerance;
        if (c.quiet_weak) {
            MansourFilter& first = g.filters[0];
            const double weak = first.bucket_power[peakBucket(truth.front(), first)];
            const double strong = first.bucket_power[peakBucket(truth.back(), first)];
            first.min_large_power = (weak + strong) / 2 / g.params->reasonable_bucket_power;
        }
        const int claims = g.recover.next_slot_id;
        EXPECT_EQ(checkEst(*m).result, !c.added.empty());
        EXPECT_EQ(g.under_power_map[cellOf(c.strong.x, c.strong.y)], 4.0);
        EXPECT_EQ(g.under_power_map[cellOf(c.weak.x, c.weak.y)], c.quiet_weak ? 3.0 : 4.0);
        expectPositions(m->positions(), c.added);
        EXPECT_EQ(g.recover.next_slot_id, claims);
    }
}

// With check_est off the call reads and writes nothing: a lookup of the
// stale id would claim a slot, and the maps keep what they held.
TEST(CheckEst, SwitchedOffTouchesNothing) {
    auto m = missingC();
    Gradient& g = m->g();
    g.params->check_est = false;
    g.params->max_change = 2;
    m->equation_id = -1;
    std::fill(g.under_power_map.begin(), g.under_power_map.end(), 7.0);
    std::fill(g.over_power_map.begin(), g.over_power_map.end(), 7.0);
    const RoundState before = roundState(*m);
    const int claims = g.recover.next_slot_id;
    EXPECT_FALSE(checkEst(*m).result);
    expectSameRound(roundState(*m), before);
    EXPECT_EQ(g.recover.next_slot_id, claims);
    EXPECT_EQ(std::count(g.under_power_map.begin(), g.under_power_map.end(), 7.0), 225);
    EXPECT_EQ(std::count(g.over_power_map.begin(), g.over_power_map.end(), 7.0), 225);
}

TEST(CheckEstDeathTest, MaxChangeOtherThanOneEndsProcessAfterTheMaps) {
    for (unsigned max_change : {0u, 2u}) {
        auto m = missingC();
        m->r.params->max_change = max_change;
        EXPECT_EXIT(m->g().checkEst(&m->update_ok, &m->equation_id), ::testing::ExitedWithCode(255),
                    "max_change = " + std::to_string(max_change) + " is NOT implemented");
    }
}

// A removal that empties the set is judged by the residue of the empty set,
// the norm of the measurements: kept only when that is noticeably lower.
// The lone peak lies beside C's cell; its spill puts the excess power at
// (12, 4), which is within 0.75. Both lookups hit.
TEST(CheckEst, EmptiedSetIsJudgedByItsTrueResidue) {
    struct Case {
        const char* name;
        Peaks<double> lone;
        bool removed;
    };
    const Case cases[] = {
        {"the empty set explains the slice no better", {12.0, 4.55, {}}, false},
        {"the empty set explains the slice noticeably better", {12.2, 4.55, {}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = measuredSystem({C}, {c.lone});
        Gradient& g = m->g();
        g.params->checkest_min_distance = 0.75;
        const double before = g.residue;
        const double empty = measurementNorm(g.recover.current());
        const int id = m->equation_id;
        const int claims = g.recover.next_slot_id;
        EXPECT_EQ(checkEst(*m).result, c.removed);
        EXPECT_GT(g.over_power_map[cellOf(12, 4)], 0.0);
        EXPECT_EQ(m->equation_id, id);
        EXPECT_EQ(g.recover.next_slot_id, claims);
        if (c.removed) {
            EXPECT_LT(empty, (1.0 - g.params->noticable_change) * before);
            EXPECT_TRUE(g.peaks.empty());
            EXPECT_EQ(g.num_peaks, 0u);
            EXPECT_NEAR(g.residue, empty, 1e-12);
            // No peak is left to refit.
            EXPECT_FALSE(m->update_ok);
        } else {
            EXPECT_GE(empty, (1.0 - g.params->noticable_change) * before);
            expectPositions(m->positions(), {{c.lone.x, c.lone.y}});
            EXPECT_EQ(g.residue, before);
            EXPECT_TRUE(m->update_ok);
            expectMatchesRebuild(g.recover, g.peaks, before);
        }
    }
}

// A slot emptied in place still holds the prediction of its last peak; the
// evidence of a set without peaks is that nothing is predicted.
TEST(CheckEst, EmptySystemPredictsNothing) {
    auto m = measuredSystem({C}, peaksAt({{C.x, C.y}}));
    Gradient& g = m->g();
    g.peaks.clear();
    g.num_peaks = 0;
    ASSERT_FALSE(g.recover.removePeak(0, 1, g.peaks, nullptr));
    ASSERT_GT(g.recover.current().predicted.norm(), 0.1);
    g.residue = measurementNorm(g.recover.current());
    EXPECT_TRUE(checkEst(*m).result);
    expectPositions(m->positions(), {{C.x, C.y}});
    expectValue(g.peaks, C.x, C.y, C.value);
    EXPECT_LT(g.residue, 1e-9);
}

// A set that no system holds, and a rebuild that fails: false, no edit. The
// entry lookup never hands its id back.
TEST(CheckEst, SetWithoutSystemChangesNothing) {
    for (const SetWithoutSystem& c : setsWithoutSystem()) {
        SCOPED_TRACE(c.name);
        auto m = c.make();
        Gradient& g = m->g();
        std::fill(g.under_power_map.begin(), g.under_power_map.end(), 7.0);
        const RoundState before = roundState(*m);
        const int claims = g.recover.next_slot_id;
        const Call call = checkEst(*m);
        EXPECT_FALSE(call.result);
        EXPECT_EQ(call.diagnostics, c.diagnostics);
        EXPECT_EQ(Kelvorant::error, c.error);
        expectSameRound(roundState(*m), before);
        EXPECT_EQ(g.recover.next_slot_id, claims + (c.diagnostics.empty() ? 0 : 1));
        EXPECT_EQ(std::count(g.under_power_map.begin(), g.under_power_map.end(), 7.0), 225);
    }
}

}  // namespace
