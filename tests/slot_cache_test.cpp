/*
 * Tests the ring of five equation slots as a cache: which slot a claim, clone, lookup or build
 * takes and which ids can still be found afterwards. The first test replays a table of step
 * sequences, each on a ring of its own, and compares the ids, marks, current slot and oldest slot
 * after every step, so what a step expects depends on the steps before it. The other tests check
 * that a fresh ring ends the process when its current slot is used, that a hit writes nothing, and
 * that editing a clone leaves its source alone.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "gradient/gradient.h"
#include "support/err_capture.h"
#include "support/recovery_fixture.h"
#include "support/slot_checks.h"

namespace {

// ---------------------------------------------------------------------------
// Slot cache

// A small bank whose systems build fast, with lists that build and one that
// is refused.
struct Cache {
    Recovery r;
    PeakList good;
    PeakList too_many;
    KelvoRecover& ring() { return r.gradient->recover; }
};

std::unique_ptr<Cache> makeCache() {
    auto cache = std::make_unique<Cache>();
    cache->r = setUp(15, 15, {{5, 5, 1, 1}});
    // setUp has to come first: it sets the grid over which spreadPeaks places the peaks.
    cache->good = spreadPeaks(2);
    // With the one filter of this bank, 101 peaks ask for 101 peak buckets, the size the refusal
    // line names.
    cache->too_many = spreadPeaks(101);
    randomMeasurements(*cache->r.gradient, 8);
    return cache;
}

// Claims and Copy have branches of their own in the test. The other three share one, where the op
// picks the list and the call.
enum class Op {
    Claims,         // key claims in a row; result: the last id
    LookUp,         // acquireSlot(key) of a list that builds; result: the id target after it
    LookUpRefused,  // the same with a list whose build is refused
    BuildRefused,   // buildInNewSlot of that list; result: the id target after it
    Copy,           // copySlot; key: the source id it reports, result: the clone's id
};

// The table fills the fields by position, so their order matters. ids, marks, cur and oldest
// describe the ring once the step is done.
struct Step {
    Op op;
    // For lookups and builds this is also the starting value of the id target.
    int key;
    int result;
    // Claims and Copy rows carry O::Hit only to fill the field; it is not compared for them.
    SlotOutcome outcome;  // of a lookup or a build
    // Indexed by slot, with -1 where nothing has been claimed yet.
    std::array<int32_t, 5> ids;
    // Character i stands for slot i, so "..x.." marks slot 2.
    const char* marks;  // x for a slot marked unusable
    // A claim takes the slot after cur, wrapping at five, and a hit makes its own slot current.
    // oldest advances only when a claim takes the oldest slot itself: from cur 0 and oldest 3, one
    // claim takes slot 1 and oldest stays 3, while three claims from cur 2 take slots 3, 4 and 0
    // and bring it to 1.
    int cur, oldest;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

using O = SlotOutcome;
// The id in the oldest slot is the eviction bound: a lower key counts as evicted even if a slot
// still holds it. In the fourth sequence the bound is id 3 in slot 1 when key 2 is looked up, so
// the lookup rebuilds as id 7 and marks slot 2, which still holds id 2. The bound is then 2, which
// key 2 passes, and only the mark keeps the next lookup from hitting. A refused build leaves the
// same mark on its slot, and a later successful build in that slot clears it.
const Sequence SEQUENCES[] = {
    {"fresh ring: key 0 passes the bound, finds nothing and takes slot 0",
     {{Op::LookUp, 0, 0, O::Rebuilt, {0, -1, -1, -1, -1}, ".....", 0, 1}}},
    {"a sixth claim evicts id 0, whose lookup then misses without a scan",
     {{Op::Claims, 5, 4, O::Hit, {0, 1, 2, 3, 4}, ".....", 4, 0},
      {Op::Claims, 1, 5, O::Hit, {5, 1, 2, 3, 4}, ".....", 0, 1},
      {Op::LookUp, 0, 6, O::Rebuilt, {5, 6, 2, 3, 4}, ".....", 1, 2}}},
    {"clone and reject: the next clone takes the rejected clone's slot",
     {{Op::Claims, 5, 4, O::Hit, {0, 1, 2, 3, 4}, ".....", 4, 0},
      {Op::Copy, 4, 5, O::Hit, {5, 1, 2, 3, 4}, ".....", 0, 1},
      {Op::LookUp, 4, 4, O::Hit, {5, 1, 2, 3, 4}, ".....", 4, 1},
      {Op::Copy, 4, 6, O::Hit, {6, 1, 2, 3, 4}, ".....", 0, 1}}},
    {"eviction bound above a cached id; once found evicted it stays evicted",
     {{Op::Claims, 3, 2, O::Hit, {0, 1, 2, -1, -1}, ".....", 2, 3},
      {Op::LookUp, 0, 0, O::Hit, {0, 1, 2, -1, -1}, ".....", 0, 3},
      {Op::Claims, 1, 3, O::Hit, {0, 3, 2, -1, -1}, ".....", 1, 3},
      {Op::LookUp, 2, 2, O::Hit, {0, 3, 2, -1, -1}, ".....", 2, 3},
      {Op::Claims, 3, 6, O::Hit, {6, 3, 2, 4, 5}, ".....", 0, 1},
      {Op::LookUp, 2, 7, O::Rebuilt, {6, 7, 2, 4, 5}, "..x..", 1, 2},
      // the bound has dropped back to slot 2, whose id was found evicted
      {Op::LookUp, 2, 8, O::Rebuilt, {6, 7, 8, 4, 5}, ".....", 2, 3}}},
    {"the same with id 3's build refused: its slot keeps the bound at 3",
     {{Op::Claims, 3, 2, O::Hit, {0, 1, 2, -1, -1}, ".....", 2, 3},
      {Op::LookUp, 0, 0, O::Hit, {0, 1, 2, -1, -1}, ".....", 0, 3},
      {Op::BuildRefused, -1, 3, O::NotBuilt, {0, 3, 2, -1, -1}, ".x...", 1, 3},
      {Op::LookUp, 2, 2, O::Hit, {0, 3, 2, -1, -1}, ".x...", 2, 3},
      {Op::Claims, 3, 6, O::Hit, {6, 3, 2, 4, 5}, ".x...", 0, 1},
      {Op::LookUp, 2, 7, O::Rebuilt, {6, 7, 2, 4, 5}, "..x..", 1, 2}}},
    {"a key below the bound that no slot holds leaves the cached ids alone",
     {{Op::Claims, 4, 3, O::Hit, {0, 1, 2, 3, -1}, ".....", 3, 4},
      {Op::LookUp, 0, 0, O::Hit, {0, 1, 2, 3, -1}, ".....", 0, 4},
      {Op::Claims, 1, 4, O::Hit, {0, 4, 2, 3, -1}, ".....", 1, 4},
      {Op::LookUp, 3, 3, O::Hit, {0, 4, 2, 3, -1}, ".....", 3, 4},
      {Op::LookUp, 1, 5, O::Rebuilt, {0, 4, 2, 3, 5}, ".....", 4, 0},
      {Op::LookUp, 1, 6, O::Rebuilt, {6, 4, 2, 3, 5}, ".....", 0, 1},
      {Op::LookUp, 1, 7, O::Rebuilt, {6, 7, 2, 3, 5}, ".....", 1, 2},
      {Op::LookUp, 2, 2, O::Hit, {6, 7, 2, 3, 5}, ".....", 2, 2}}},
    {"a negative key misses, also beside empty slots holding -1",
     {{Op::Claims, 2, 1, O::Hit, {0, 1, -1, -1, -1}, ".....", 1, 2},
      {Op::LookUp, -1, 2, O::Rebuilt, {0, 1, 2, -1, -1}, ".....", 2, 3}}},
    {"a refused build hands its id out, but the current slot never answers to it",
     {{Op::LookUpRefused, 0, 0, O::NotBuilt, {0, -1, -1, -1, -1}, "x....", 0, 1},
      {Op::LookUp, 0, 1, O::Rebuilt, {0, 1, -1, -1, -1}, "x....", 1, 2}}},
    {"the clone of a refused build holds no system either: a lookup of its id misses",
     {{Op::BuildRefused, -1, 0, O::NotBuilt, {0, -1, -1, -1, -1}, "x....", 0, 1},
      {Op::Copy, 0, 1, O::Hit, {0, 1, -1, -1, -1}, "xx...", 1, 2},
      {Op::LookUp, 1, 2, O::Rebuilt, {0, 1, 2, -1, -1}, "xx...", 2, 3}}},
    {"a direct build that is refused: a lookup of its id misses",
     {{Op::BuildRefused, -1, 0, O::NotBuilt, {0, -1, -1, -1, -1}, "x....", 0, 1},
      {Op::LookUp, 0, 1, O::Rebuilt, {0, 1, -1, -1, -1}, "x....", 1, 2}}},
    {"a refused build's slot is not found by the scan either",
     {{Op::Claims, 2, 1, O::Hit, {0, 1, -1, -1, -1}, ".....", 1, 2},
      {Op::LookUpRefused, -1, 2, O::NotBuilt, {0, 1, 2, -1, -1}, "..x..", 2, 3},
      {Op::LookUp, 0, 0, O::Hit, {0, 1, 2, -1, -1}, "..x..", 0, 3},
      {Op::LookUp, 2, 3, O::Rebuilt, {0, 3, 2, -1, -1}, "..x..", 1, 3}}},
};

TEST(SlotCache, OperationSequences) {
    for (const Sequence& seq : SEQUENCES) {
        SCOPED_TRACE(seq.name);
        // A new cache for each sequence, so ids start again at 0.
        auto cache = makeCache();
        KelvoRecover& ring = cache->ring();
        for (size_t i = 0; i < seq.steps.size(); ++i) {
            const Step& step = seq.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            // A new capture for each step, so the text compared below holds this step's lines
            // alone.
            ErrCapture capture;
            if (step.op == Op::Claims) {
                int id = -1;
                for (int k = 0; k < step.key; ++k) id = ring.claimSlot();
                EXPECT_EQ(id, step.result);
            } else if (step.op == Op::Copy) {
                // -99 differs even from the -1 of an empty slot, so a source id that was not
                // written shows up.
                int source = -99;
                EXPECT_EQ(ring.copySlot(&source), step.result);
                EXPECT_EQ(source, step.key);
            } else {
                // Claims and Copy are handled above, so anything but LookUp here uses the list
                // that is too long.
                const bool refused = step.op != Op::LookUp;
                PeakList& list = refused ? cache->too_many : cache->good;
                const unsigned count = static_cast<unsigned>(list.size());
                int target = step.key;
                // A residue is not negative, so a surviving -1 shows that none was reported: a hit
                // or a refusal must leave it, a rebuild must replace it.
                double residue = -1.0;
                const SlotOutcome outcome = step.op == Op::BuildRefused
                                                ? ring.buildInNewSlot(list, count, &residue, &target)
                                                : ring.acquireSlot(step.key, list, count, &residue, &target);
                EXPECT_EQ(outcome, step.outcome);
                EXPECT_EQ(target, step.result);
                // The whole text is compared, so a hit or an accepted build must write no line at
                // all.
                EXPECT_EQ(capture.text(),
                          refused ? errLine(5, "resetPeaks: the size of peak_buckets 101 is too large") : "");
                EXPECT_EQ(residue >= 0.0, step.outcome == O::Rebuilt);
            }
            EXPECT_EQ(ring.slot_ids, step.ids);
            EXPECT_EQ(marksOf(ring), step.marks);
            EXPECT_EQ(ring.cur_slot, step.cur);
            EXPECT_EQ(ring.oldest_slot, step.oldest);
        }
    }
}

// Before the first claim no slot is current: asking for it, cloning it or
// editing it ends the process instead of reaching outside the ring.
TEST(SlotCacheDeathTest, FreshRingHasNoCurrentSlot) {
    auto cache = makeCache();
    KelvoRecover& ring = cache->ring();
    int id = 0;
    // EXPECT_EXIT runs its statement in a child process, so the ring here stays fresh for all
    // three checks.
    EXPECT_EXIT(ring.current(), ::testing::ExitedWithCode(255), "current: no slot has been claimed");
    EXPECT_EXIT(ring.copySlot(&id), ::testing::ExitedWithCode(255), "current: no slot has been claimed");
    EXPECT_EXIT(ring.updatePeak(0, 2, cache->good, nullptr), ::testing::ExitedWithCode(255),
                "current: no slot has been claimed");
}

TEST(SlotCache, HitWritesNothing) {
    auto cache = makeCache();
    KelvoRecover& ring = cache->ring();
    double residue = -1.0;
    ASSERT_EQ(ring.acquireSlot(0, cache->good, 2, &residue, nullptr), SlotOutcome::Rebuilt);
    ring.claimSlot();  // current moves on, so the hit below comes from the scan
    const SystemCopy before = copyOf(ring.slots[0]);
    // Values unlike the fitted ones, so a hit that solved again and wrote into the list would be
    // noticed.
    for (Peaks<double>& p : cache->good) p.value = Complex(7, 7);
    residue = -1.0;
    int target = 0;
    EXPECT_EQ(ring.acquireSlot(0, cache->good, 2, &residue, &target), SlotOutcome::Hit);
    // The claim had left slot 1 current; the hit makes slot 0 current again.
    EXPECT_EQ(ring.cur_slot, 0);
    EXPECT_EQ(target, 0);
    EXPECT_EQ(residue, -1.0);
    for (const Peaks<double>& p : cache->good) EXPECT_EQ(p.value, Complex(7, 7));
    expectBitIdentical(copyOf(ring.slots[0]), before);
    // The build took id 0 and the claim id 1; the hit must not use up another.
    EXPECT_EQ(ring.next_slot_id, 2);
}

TEST(SlotCache, CopyIsIndependentClone) {
    auto cache = makeCache();
    KelvoRecover& ring = cache->ring();
    double residue = -1.0;
    int id = 0;
    // id serves as key and as destination: key 0 finds nothing in the fresh ring, and the build
    // hands out 0 as its first id.
    ASSERT_EQ(ring.acquireSlot(id, cache->good, 2, &residue, &id), SlotOutcome::Rebuilt);
    // Taken before copySlot, which makes the clone the current slot.
    const SystemCopy source = copyOf(ring.current());
    int source_id = -1;
    const int clone_id = ring.copySlot(&source_id);
    EXPECT_EQ(source_id, 0);
    EXPECT_EQ(clone_id, 1);
    EquationSlot& clone = ring.current();
    expectBitIdentical(copyOf(clone), source);

    // A trial edit of the clone: a moved column, other blocks, other values.
    for (unsigned e = 0; e < clone.eq_rows; ++e) clone.update_c[e] = Complex(0.1 * e, 0.2);
    clone.rankOneUpdate(UpdateForm::Column, 1);
    clone.peak_templates(0, 0) += 1.0;
    clone.bucket_eq[0][3] = 9;
    clone.eq_meas[0] += 1;
    clone.num_equations = 1;
    // The solve writes its results too, so storage shared between the two slots would show in the
    // comparison of slot 0.
    clone.solveAndResidue(cache->good, &residue);
    expectBitIdentical(copyOf(ring.slots[0]), source);
}

}  // namespace
