#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/edited_slot.h"
#include "support/err_capture.h"
#include "support/merge_fixture.h"
#include "support/slot_checks.h"

namespace {

// Two true peaks 0.04 apart in a noise-free slice fit it exactly; merged,
// they do not. The merge is rejected and leaves the round as it was: the
// system of its id is current again, untouched, and the next claim takes
// the scratch slot.
TEST(Merge, TruePeaksAreKept) {
    const PeakList truth = {{4.3, 6.2, {1.0, 0.0}}, {4.34, 6.2, {-0.8, 0.5}}};
    auto m = mergingSystem(peaksAt({{4.3, 6.2}, {4.34, 6.2}}), {MIXED_BANK, {}, &truth, 0});
    ASSERT_LT(m->g().residue, 1e-9);
    const RoundState before = roundState(*m);
    const int slot = m->ring().cur_slot;
    const int scratch_id = m->ring().next_slot_id;
    const SystemCopy system = copyOf(m->ring().current());
    EXPECT_FALSE(m->g().merge(&m->update_ok, &m->equation_id));
    expectSameRound(roundState(*m), before);
    EXPECT_EQ(m->ring().cur_slot, slot);
    expectBitIdentical(copyOf(m->ring().current()), system);
    EXPECT_EQ(m->ring().slot_ids[(slot + 1) % NUM_SLOTS], scratch_id);
    EXPECT_EQ(m->ring().claimSlot(), scratch_id + 1);
    EXPECT_EQ(m->ring().cur_slot, (slot + 1) % NUM_SLOTS);
}

// Two copies of one peak merge into the true peak. The round's id then names
// the scratch slot, which holds the merged system; the system of the two
// copies stays cached under the old id.
TEST(Merge, CopiesOfOnePeakAreAccepted) {
    const PeakList truth = {{3.3, 7.6, {1.0, 0.5}}};
    auto m = mergingSystem(peaksAt({{3.3, 7.6}, {3.3, 7.6}}), {MIXED_BANK, {}, &truth, 0});
    const int old_id = m->equation_id;
    const int old_slot = m->ring().cur_slot;
    const SystemCopy old_system = copyOf(m->ring().current());
    EXPECT_TRUE(m->g().merge(&m->update_ok, &m->equation_id));
    EXPECT_TRUE(m->update_ok);
    EXPECT_EQ(m->equation_id, old_id + 1);
    EXPECT_EQ(m->ring().slot_ids[m->ring().cur_slot], m->equation_id);
    ASSERT_EQ(m->g().num_peaks, 1u);
    expectPositions(m->positions(), {{3.3, 7.6}});
    EXPECT_LT(std::abs(m->g().peaks.front().value - Complex(1.0, 0.5)), 1e-9);
    EXPECT_LT(m->g().residue, 1e-9);
    expectBitIdentical(copyOf(m->ring().slots[old_slot]), old_system);
    expectMatchesRebuild(m->ring(), m->g().peaks, m->g().residue);
}

struct Case {
    const char* name;
    Positions before;
    double distance;  // the merge distance
    Positions after;
};

const Case CASES[] = {
    {"b and c equally near a: a merges with b, the moved b then with c",
     {{5, 5}, {5 + 4 * U, 5}, {5 - 4 * U, 5}}, 8 * U, {{5 - U, 5}}},
    {"c nearer a than b: a merges with c, then b with the moved c",
     {{5, 5}, {5 + 6 * U, 5}, {5 + 2 * U, 5}}, 8 * U, {{5 + 3.5 * U, 5}}},
    {"three pairwise close peaks fold into the place of the last",
     {{2, 2}, {9, 3}, {9, 3 + 2 * U}, {9 + 2 * U, 3 + U}}, 8 * U, {{2, 2}, {9 + U, 3 + U}}},
    {"across the edge of x", {{0.02, 7}, {14.99, 7}}, 8 * U, {{0.005, 7}}},
    {"across the edge of y", {{4, 14.97}, {4, 0.01}}, 8 * U, {{4, 14.99}}},
    {"exactly the merge distance apart", {{5, 5}, {5 + 8 * U, 5}}, 8 * U, {{5, 5}, {5 + 8 * U, 5}}},
    {"a merge distance of 0 merges not even copies", {{5, 5}, {5, 5}}, 0.0, {{5, 5}, {5, 5}}},
    {"a single peak", {{5, 5}}, 8 * U, {{5, 5}}},
    {"no peak", {}, 8 * U, {}},
};

// With an acceptance factor that takes any merged set, the pairs merged are
// those of the scan alone. One scratch slot serves all pairs of a call; a
// call without a pair copies none.
TEST(Merge, WhichPairsMerge) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        auto m = mergingSystem(peaksAt(c.before));
        m->r.params->min_peak_distance = c.distance;
        m->r.params->amend_peak_tolerance = 1e6;
        const RoundState before = roundState(*m);
        const int next_id = m->ring().next_slot_id;
        const bool merged = c.after.size() < c.before.size();
        ErrCapture capture;
        EXPECT_EQ(m->g().merge(&m->update_ok, &m->equation_id), merged);
        EXPECT_EQ(capture.text(), "");
        EXPECT_EQ(m->g().num_peaks, c.after.size());
        expectPositions(m->positions(), c.after);
        EXPECT_EQ(m->ring().next_slot_id, merged ? next_id + 1 : next_id);
        if (!merged) {
            expectSameRound(roundState(*m), before);
            continue;
        }
        EXPECT_TRUE(m->update_ok);
        EXPECT_EQ(m->equation_id, next_id);
        expectMatchesRebuild(m->ring(), m->g().peaks, m->g().residue);
    }
}

// The merged set is kept only when the round's residue times the factor
// exceeds the merged residue: equal is rejected, and so is a residue that
// is not a number.
TEST(Merge, AcceptanceIsStrict) {
    const Positions pair = {{5, 5}, {5 + 6 * U, 5}};
    double merged_residue;
    {
        auto probe = mergingSystem(peaksAt(pair));
        probe->r.params->amend_peak_tolerance = 1e6;
        ASSERT_TRUE(probe->g().merge(&probe->update_ok, &probe->equation_id));
        merged_residue = probe->g().residue;
    }
    struct Test { const char* name; double factor, residue_share; bool accepted; };
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    const Test tests[] = {
        {"equal", 1.0, 1.0, false},
        {"just above", std::nextafter(1.0, 2.0), 1.0, true},
        {"exactly doubled", 2.0, 0.5, false},
        {"less than doubled", 2.0, std::nextafter(0.5, 1.0), true},
        {"no number", 2.0, NaN, false},
    };
    for (const Test& t : tests) {
        SCOPED_TRACE(t.name);
        auto m = mergingSystem(peaksAt(pair));
        m->r.params->amend_peak_tolerance = t.factor;
        m->g().residue = merged_residue * t.residue_share;
        EXPECT_EQ(m->g().merge(&m->update_ok, &m->equation_id), t.accepted);
        EXPECT_EQ(m->g().num_peaks, t.accepted ? 1u : 2u);
        EXPECT_EQ(m->update_ok, t.accepted);
    }
}

// An entry lookup that misses builds the system of the peaks in a new slot,
// whose id the round receives, without touching the round's residue; a
// peak set beyond the column capacity gets no system, and nothing is merged.
TEST(Merge, EntryLookupThatMisses) {
    setGrid(15, 15);
    PeakList too_many = spreadPeaks(25);
    too_many.push_back(too_many.back());  // 26 peaks in 4 filters: 104 columns
    struct Test { const char* name; PeakList peaks; std::string lines; };
    const Test tests[] = {
        {"rebuilt", peaksAt({{5, 5}, {5 + 6 * U, 5}}), ""},
        {"not built", too_many, errLine(5, "resetPeaks: the size of peak_buckets 104 is too large")},
    };
    for (const Test& t : tests) {
        SCOPED_TRACE(t.name);
        auto m = mergingSystem({});
        m->g().peaks = t.peaks;
        m->g().num_peaks = static_cast<unsigned>(t.peaks.size());
        m->g().residue = 123.0;
        m->equation_id = -1;  // names no system
        m->r.params->min_peak_distance = 0.0;
        const int fresh = m->ring().next_slot_id;
        ErrCapture capture;
        EXPECT_FALSE(m->g().merge(&m->update_ok, &m->equation_id));
        EXPECT_EQ(capture.text(), t.lines);
        EXPECT_EQ(m->equation_id, fresh);
        EXPECT_EQ(m->ring().next_slot_id, fresh + 1);
        EXPECT_EQ(m->g().residue, 123.0);
        EXPECT_FALSE(m->update_ok);
    }
}

// A move that would pass the 250 equations ends the call with the round's
// peak set, residue and flag untouched and the old id kept; the half-edited
// scratch slot is current and answers to no lookup.
TEST(Merge, StoppedMoveLeavesTheRoundAlone) {
    auto m = overflowingMerge();
    m->update_ok = true;
    const RoundState before = roundState(*m);
    ErrCapture capture;
    EXPECT_FALSE(m->g().merge(&m->update_ok, &m->equation_id));
    EXPECT_EQ(capture.text(), overflowLines());
    EXPECT_TRUE(Kelvorant::error);
    expectSameRound(roundState(*m), before);
    EXPECT_EQ(m->ring().cur_slot, 1);
    EXPECT_EQ(marksOf(m->ring()), ".x...");
}

}  // namespace
