#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gradient/gradient.h"
#include "support/edited_slot.h"
#include "support/err_capture.h"
#include "support/merge_fixture.h"
#include "support/peak_count_fixture.h"
#include "support/recovery_fixture.h"
#include "support/slot_checks.h"

namespace {

// Three on-grid peaks of a noise-free slice. The lists below never hold B,
// so every fit keeps a residue well above rounding noise to compare with.
const Peaks<double> A{7, 11, {1.0, 0.5}}, B{1, 2, {-0.7, 1.2}}, C{12, 5, {0.3, -0.4}};
const PeakList TRUTH = {A, B, C};

struct Call {
    bool result;
    std::string diagnostics;
};

Call try2Remove(Merging& m) {
    ErrCapture capture;
    const bool result = m.g().try2Remove(&m.equation_id);
    return {result, capture.text()};
}

std::vector<bool> flags(const Gradient& g, unsigned count) {
    return std::vector<bool>(g.removable.begin(), g.removable.begin() + count);
}

// A peak half a bin beside C and one in an empty region cost nothing when
// they go; A and C are needed, the half-bin peak cannot stand in for C.
// Phase 1 removes both flagged peaks, the second from the column the first
// one's removal moved it into.
TEST(Try2Remove, RemovesTheHarmlessPeaksAllAtOnce) {
    auto m = measuredSystem(TRUTH, peaksAt({{12.5, 5.0}, {A.x, A.y}, {4.5, 8.0}, {C.x, C.y}}));
    Gradient& g = m->g();
    KelvoRecover& ring = g.recover;
    const int id = m->equation_id;
    const int current = ring.cur_slot;
    const SystemCopy system = copyOf(ring.current());
    const double before = g.residue;
    const int claims = ring.next_slot_id;
    const Call call = try2Remove(*m);
    EXPECT_TRUE(call.result);
    EXPECT_EQ(call.diagnostics, "");
    EXPECT_EQ(flags(g, 4), (std::vector<bool>{true, false, true, false}));
    expectPositions(m->positions(), {{A.x, A.y}, {C.x, C.y}});
    EXPECT_EQ(g.num_peaks, 2u);
    EXPECT_LT(g.residue, g.params->amend_peak_tolerance * before);
    // Four trials, then the clone of phase 1, whose id the round receives;
    // the reduced system is current and equals a rebuild.
    EXPECT_EQ(ring.next_slot_id, claims + 5);
    EXPECT_EQ(m->equation_id, claims + 4);
    EXPECT_EQ(ring.slot_ids[ring.cur_slot], m->equation_id);
    expectMatchesRebuild(ring, g.peaks, g.residue);
    // No trial or phase wrote the system of the set on entry.
    EXPECT_EQ(ring.slot_ids[current], id);
    expectBitIdentical(copyOf(ring.slots[current]), system);
}

// Two copies of C: either alone explains C, so both are flagged, and phase
// 1 would remove every peak. Phase 2 removes the one whose trial gained
// more, the copy off C's cell; with a commit bound below 1 it restores the
// list.
TEST(Try2Remove, EveryPeakFlaggedGoesToTheBestAlone) {
    struct Case {
        const char* name;
        double amend_peak_tolerance;
        bool result;
        Positions after;
    };
    const Positions copies = {{C.x, C.y}, {12.05, 5.0}};
    const Case cases[] = {
        {"committed", 2.0, true, {{C.x, C.y}}},
        {"refused", 0.5, false, copies},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = measuredSystem(TRUTH, peaksAt(copies));
        Gradient& g = m->g();
        KelvoRecover& ring = g.recover;
        g.params->amend_peak_tolerance = c.amend_peak_tolerance;
        const int id = m->equation_id;
        const int current = ring.cur_slot;
        const SystemCopy system = copyOf(ring.current());
        const RoundState before = roundState(*m);
        const int claims = ring.next_slot_id;
        EXPECT_EQ(try2Remove(*m).result, c.result);
        EXPECT_EQ(flags(g, 2), (std::vector<bool>{true, true}));
        expectPositions(m->positions(), c.after);
        // Two trials and a clone for each phase: n + 2 claims.
        EXPECT_EQ(ring.next_slot_id, claims + 4);
        EXPECT_EQ(ring.slot_ids[current], id);
        expectBitIdentical(copyOf(ring.slots[current]), system);
        if (c.result) {
            EXPECT_EQ(m->equation_id, claims + 3);
            EXPECT_LT(g.residue, c.amend_peak_tolerance * before.residue);
            expectMatchesRebuild(ring, g.peaks, g.residue);
        } else {
            // The list comes back node for node; the refused clone stays
            // current while the id names the system of the list.
            expectSameRound(roundState(*m), before);
            EXPECT_EQ(ring.slot_ids[ring.cur_slot], claims + 3);
            double residue = -1.0;
            EXPECT_EQ(ring.acquireSlot(m->equation_id, g.peaks, g.num_peaks, &residue, nullptr),
                      SlotOutcome::Hit);
            EXPECT_EQ(ring.cur_slot, current);
        }
    }
}

// Calls that remove nothing leave the set, its values, its residue and the
// round's id as they were.
TEST(Try2Remove, NothingRemovable) {
    struct Case {
        const char* name;
        Positions peaks;
        int claims;  // one clone per trial
        std::vector<bool> flagged;
    };
    const Case cases[] = {
        {"one peak: no trial, no flag written", {{C.x, C.y}}, 0, {true}},
        {"no peak: only the lookup after the trials", {}, 0, {}},
        {"every peak needed", {{A.x, A.y}, {C.x, C.y}}, 2, {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = measuredSystem(TRUTH, peaksAt(c.peaks));
        Gradient& g = m->g();
        g.removable.fill(true);
        const RoundState before = roundState(*m);
        const int claims = g.recover.next_slot_id;
        const Call call = try2Remove(*m);
        EXPECT_FALSE(call.result);
        EXPECT_EQ(call.diagnostics, "");
        expectSameRound(roundState(*m), before);
        EXPECT_EQ(g.recover.next_slot_id, claims + c.claims);
        EXPECT_EQ(flags(g, static_cast<unsigned>(c.flagged.size())), c.flagged);
    }
}

// A set that no system holds changes nothing, not even a flag; a failed
// rebuild of the current set stops the call at once with the set as it was
// and the failed slot's id in the round's id.
TEST(Try2Remove, SetWithoutSystemStopsAtOnce) {
    for (const SetWithoutSystem& c : setsWithoutSystem()) {
        SCOPED_TRACE(c.name);
        auto m = c.make();
        Gradient& g = m->g();
        const bool rebuilds = !c.diagnostics.empty();
        g.removable.fill(true);
        RoundState expected = roundState(*m);
        const int claims = g.recover.next_slot_id;
        if (rebuilds) expected.equation_id = claims;
        const Call call = try2Remove(*m);
        EXPECT_FALSE(call.result);
        EXPECT_EQ(call.diagnostics, c.diagnostics);
        EXPECT_EQ(Kelvorant::error, c.error);
        expectSameRound(roundState(*m), expected);
        EXPECT_EQ(g.recover.next_slot_id, claims + (rebuilds ? 1 : 0));
        // The flags of the set are cleared before its first lookup.
        EXPECT_EQ(std::count(g.removable.begin(), g.removable.end(), true),
                  rebuilds ? static_cast<long>(g.removable.size() - g.num_peaks) : 100L);
    }
}

}  // namespace
