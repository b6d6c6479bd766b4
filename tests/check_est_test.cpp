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

}  // namespace
