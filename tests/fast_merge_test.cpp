#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/edited_slot.h"
#include "support/err_capture.h"
#include "support/merge_fixture.h"
#include "support/slot_checks.h"

namespace {

// Two copies of the one peak of a noise-free slice: the first pass merges
// them in the current slot, which keeps its id and now holds the system of
// the merged peak with its true value.
TEST(FastMerge, CopiesOfOnePeakMergeInPlace) {
    const PeakList truth = {{3.3, 7.6, {1.0, 0.5}}};
    auto m = mergingSystem({{3.3, 7.6, {}}, {3.3, 7.6, {}}}, {MIXED_BANK, {}, &truth, 0});
    const int id = m->equation_id;
    const int slot = m->ring().cur_slot;
    EXPECT_FALSE(m->g().fastMerge(&m->update_ok, &m->equation_id));
    EXPECT_TRUE(m->update_ok);
    EXPECT_EQ(m->equation_id, id);
    EXPECT_EQ(m->ring().cur_slot, slot);
    EXPECT_EQ(m->ring().next_slot_id, id + 1);
    ASSERT_EQ(m->g().num_peaks, 1u);
    expectPositions(m->positions(), {{3.3, 7.6}});
    EXPECT_LT(std::abs(m->g().peaks.front().value - Complex(1.0, 0.5)), 1e-9);
    EXPECT_LT(m->g().residue, 1e-9);
    expectMatchesRebuild(m->ring(), m->g().peaks, m->g().residue);
}

struct Case {
    const char* name;
    Positions before;
    bool update_ok;  // on entry
    bool result;
    bool update_ok_after;
    Positions after;
};

const Case CASES[] = {
    {"b and c within the tolerance of a, c nearer: a merges with b, then the moved b with c",
     {{5, 5}, {5 + 3 * U, 5}, {5 + U, 5}}, true, false, true, {{5 + 1.25 * U, 5}}},
    {"three pairwise close peaks become one",
     {{9, 3}, {9, 3 + U}, {9 + U, 3 + U}}, true, false, true, {{9 + 0.5 * U, 3 + 0.75 * U}}},
    {"a moved peak is not tested against the peaks before it",
     {{5, 5}, {5 + 2.5 * U, 5 + 1.5 * U}, {5 + 2.5 * U, 5 - 1.5 * U}}, true, false, true,
     {{5, 5}, {5 + 2.5 * U, 5}}},
    {"exactly the tolerance apart, and the flag set: nothing changes",
     {{5, 5}, {5 + 4 * U, 5}}, true, false, true, {{5, 5}, {5 + 4 * U, 5}}},
    {"across the edge of the grid: the midpoint stays at the edge",
     {{0.02, 7}, {14.99, 7}}, true, false, true, {{0.005, 7}}},
    {"a first-pass merge: no second pass, although another pair lies close",
     {{2, 2}, {2 + U, 2}, {8, 8}, {8 + 5 * U, 8}}, false, false, true,
     {{2 + 0.5 * U, 2}, {8, 8}, {8 + 5 * U, 8}}},
    {"second pass: the closest pair under the merge distance",
     {{2, 2}, {8, 8}, {2 + 6 * U, 2}, {8 + 5 * U, 8}}, false, true, true,
     {{2, 2}, {2 + 6 * U, 2}, {8 + 2.5 * U, 8}}},
    {"second pass: equal pairs go to the smaller index of the earlier peak",
     {{2, 2}, {8, 8}, {2 + 6 * U, 2}, {8 + 6 * U, 8}}, false, true, true,
     {{8, 8}, {2 + 3 * U, 2}, {8 + 6 * U, 8}}},
    {"second pass: equal pairs go to the smaller index of the later peak",
     {{5, 5}, {5 + 6 * U, 5}, {5 - 6 * U, 5}}, false, true, true, {{5 + 3 * U, 5}, {5 - 6 * U, 5}}},
    {"second pass across the edge of the grid",
     {{0.02, 7}, {14.96, 7}}, false, true, true, {{14.99, 7}}},
    {"exactly the merge distance apart: nothing changes",
     {{5, 5}, {5 + 8 * U, 5}}, false, false, false, {{5, 5}, {5 + 8 * U, 5}}},
    {"a single peak", {{5, 5}}, false, false, false, {{5, 5}}},
    {"no peak", {}, false, false, false, {}},
};

// Every case finds the system of the round's id current, so nothing is
// looked up, claimed or rebuilt.
TEST(FastMerge, WhichPairsMerge) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        auto m = mergingSystem(peaksAt(c.before));
        m->update_ok = c.update_ok;
        const RoundState before = roundState(*m);
        const int next_id = m->ring().next_slot_id;
        ErrCapture capture;
        EXPECT_EQ(m->g().fastMerge(&m->update_ok, &m->equation_id), c.result);
        EXPECT_EQ(capture.text(), "");
        EXPECT_EQ(m->update_ok, c.update_ok_after);
        EXPECT_EQ(m->equation_id, before.equation_id);
        EXPECT_EQ(m->ring().next_slot_id, next_id);
        EXPECT_EQ(m->g().num_peaks, c.after.size());
        expectPositions(m->positions(), c.after);
        if (c.after.size() == c.before.size())
            expectSameRound(roundState(*m), before);
        else
            expectMatchesRebuild(m->ring(), m->g().peaks, m->g().residue);
    }
}

// The second pass looks the round's id up: when the ring has dropped it, the
// system is rebuilt in a new slot, whose id the round receives, and the
// pair is merged there.
TEST(FastMerge, SecondPassRebuildsADroppedSystem) {
    auto m = mergingSystem(peaksAt({{2, 2}, {2 + 6 * U, 2}}));
    int source = -1;
    for (int k = 0; k < NUM_SLOTS; ++k) m->ring().copySlot(&source);
    const int fresh = m->ring().next_slot_id;
    EXPECT_TRUE(m->g().fastMerge(&m->update_ok, &m->equation_id));
    EXPECT_TRUE(m->update_ok);
    EXPECT_EQ(m->equation_id, fresh);
    EXPECT_EQ(m->ring().slot_ids[m->ring().cur_slot], fresh);
    expectPositions(m->positions(), {{2 + 3 * U, 2}});
    expectMatchesRebuild(m->ring(), m->g().peaks, m->g().residue);
}

// A merge whose move would pass the 250 equations ends the call in either
// pass: the flag is cleared, the pair stays in the list and the error flag
// ends the slice.
TEST(FastMerge, StoppedMoveEndsTheCall) {
    struct Stop { const char* name; double tolerance; };
    const Stop stops[] = {{"first pass", 1.25}, {"second pass", 1.0}};
    for (const Stop& s : stops) {
        SCOPED_TRACE(s.name);
        auto m = overflowingMerge();
        m->r.params->tolerance = s.tolerance;
        const int id = m->equation_id;
        ErrCapture capture;
        EXPECT_FALSE(m->g().fastMerge(&m->update_ok, &m->equation_id));
        EXPECT_EQ(capture.text(), overflowLines());
        EXPECT_TRUE(Kelvorant::error);
        EXPECT_FALSE(m->update_ok);
        EXPECT_EQ(m->equation_id, id);
        EXPECT_EQ(m->g().num_peaks, 2u);
        EXPECT_EQ(m->positions(), (Positions{{1.6, 0.0}, {1.0, 0.0}}));
    }
}

// A peak set beyond the column capacity has no system: the current slot
// holds none of it, and the first pass, which edits that slot without a
// lookup, must leave it and the peaks alone.
TEST(FastMerge, FirstPassWithoutASystemMergesNothing) {
    auto m = mergingSystem(peaksAt({{2, 2}}));
    PeakList peaks = spreadPeaks(25);
    peaks.push_back(peaks.back());  // 26 peaks in 4 filters: 104 columns
    m->g().peaks = peaks;
    m->g().num_peaks = 26;
    {
        ErrCapture capture;
        ASSERT_EQ(m->ring().buildInNewSlot(m->g().peaks, 26, &m->g().residue, &m->equation_id),
                  SlotOutcome::NotBuilt);
    }
    m->update_ok = false;
    const RoundState before = roundState(*m);
    const int next_id = m->ring().next_slot_id;
    ErrCapture capture;
    EXPECT_FALSE(m->g().fastMerge(&m->update_ok, &m->equation_id));
    EXPECT_EQ(capture.text(), "");
    expectSameRound(roundState(*m), before);
    EXPECT_EQ(m->ring().next_slot_id, next_id);
    EXPECT_FALSE(Kelvorant::error);
}

}  // namespace
