#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <array>
#include <cmath>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"
#include "filter/filter.h"
#include "gradient/gradient.h"
#include "support/edited_slot.h"
#include "support/err_capture.h"
#include "support/recovery_fixture.h"
#include "support/slot_checks.h"

namespace {

// ---------------------------------------------------------------------------
// In-place edits: moving, removing and appending a peak

// One filter of 5 x 5 buckets with two equations each, bucket 12 large.
// Buckets: A and B share bucket 0, C is alone in bucket 8, D lies in the
// large bucket 12. Blocks: bucket 0 at 0, bucket 8 at 2, bucket 12 at 4.
const std::vector<FilterSetting> ONE_FILTER = {{5, 5, 1, 2}};
const std::vector<std::vector<unsigned>> LARGE_12 = {{12}};

PeakList fourPeaks() {
    return {{0.1, 0.2, {}}, {5.2, 5.1, {}}, {1.1, 3.0, {}}, {2.0, 2.1, {}}};
}

struct MoveCase {
    const char* name;
    unsigned index;
    double x, y;
    unsigned old_bucket, new_bucket;
    unsigned equations;
    int32_t old_first, new_first, new_count, large_first;
};

const MoveCase MOVE_CASES[] = {
    {"stays in its bucket", 2, 1.3, 2.8, 8, 8, 6, 2, 2, 1, 4},
    {"alone, into an empty bucket: the block is handed over", 2, 3.0, 4.0, 8, 19, 6, -1, 2, 1, 4},
    {"alone, across the grid edge into an empty bucket", 2, 14.6, -0.6, 8, 4, 6, -1, 2, 1, 4},
    {"alone, into a bucket with equations: the block goes", 2, 10.2, 9.8, 8, 0, 4, -1, 0, 3, 2},
    {"alone, into the large bucket: no count is added", 2, 7.1, 6.9, 8, 12, 4, -1, 2, 0, 2},
    {"shared, into an empty bucket: a block is appended", 1, 4.1, 1.2, 0, 21, 8, 0, 6, 1, 4},
    {"shared, into a bucket with equations", 1, 6.1, 8.2, 0, 8, 6, 0, 2, 2, 4},
    {"large, into an empty bucket: a block is appended", 3, 3.9, 0.1, 12, 20, 8, 4, 6, 1, 4},
    {"large, into a bucket with equations", 3, 11.0, 13.0, 12, 8, 6, 4, 2, 2, 4},
};

TEST(UpdatePeak, CasesOfMovingBetweenBuckets) {
    for (const MoveCase& c : MOVE_CASES) {
        SCOPED_TRACE(c.name);
        auto s = editedSystem(ONE_FILTER, LARGE_12, fourPeaks());
        const int id = s->ring().slot_ids[s->ring().cur_slot];
        s->node(c.index).x = c.x;
        s->node(c.index).y = c.y;
        ErrCapture capture;
        ASSERT_TRUE(s->ring().updatePeak(c.index, 4, s->peaks, &s->residue));
        EXPECT_EQ(capture.text(), "");
        const EquationSlot& slot = s->slot();
        EXPECT_EQ(slot.peak_buckets[c.index], static_cast<int32_t>(c.new_bucket));
        EXPECT_EQ(slot.num_equations, c.equations);
        EXPECT_EQ(slot.bucket_eq[0][c.old_bucket], c.old_first);
        EXPECT_EQ(slot.bucket_eq[0][c.new_bucket], c.new_first);
        EXPECT_EQ(slot.eq_peak_count[c.new_first], c.new_count);
        EXPECT_EQ(slot.bucket_eq[0][12], c.large_first);
        EXPECT_EQ(slot.eq_peak_count[c.large_first], 0);
        EXPECT_EQ(s->ring().slot_ids[s->ring().cur_slot], id);
        expectMatchesRebuild(*s);
    }
}

TEST(UpdatePeak, PeakInEveryFilterOfAMixedBank) {
    // Peak 1 alone in its buckets of some filters, sharing them in others.
    auto s = editedSystem(MIXED_BANK, {{3, 17}, {}, {5}, {}},
                          {{2.37, 11.81, {}}, {9.6, 3.2, {}}, {12.05, 7.5, {}}, {9.4, 3.4, {}}});
    const std::pair<double, double> positions[] = {{9.8, 3.0}, {0.4, 14.7}, {2.4, 11.2}, {-0.45, 7.6}};
    for (auto [x, y] : positions) {
        SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
        s->node(1).x = x;
        s->node(1).y = y;
        ASSERT_TRUE(s->ring().updatePeak(1, 4, s->peaks, &s->residue));
        expectMatchesRebuild(*s);
    }
}

struct RemoveCase {
    const char* name;
    unsigned index;
    unsigned bucket;
    unsigned equations;
    int32_t first, count, large_first;
};

const RemoveCase REMOVE_CASES[] = {
    {"alone: its block goes and the later blocks move up", 2, 8, 4, -1, 0, 2},
    {"shared: one peak fewer", 0, 0, 6, 0, 1, 4},
    {"in the large bucket, last column: the block stays", 3, 12, 6, 4, 0, 4},
};

TEST(RemovePeak, CountCases) {
    for (const RemoveCase& c : REMOVE_CASES) {
        SCOPED_TRACE(c.name);
        auto s = editedSystem(ONE_FILTER, LARGE_12, fourPeaks());
        s->peaks.erase(std::next(s->peaks.begin(), c.index));
        ASSERT_TRUE(s->ring().removePeak(c.index, 4, s->peaks, &s->residue));
        const EquationSlot& slot = s->slot();
        EXPECT_EQ(slot.num_equations, c.equations);
        EXPECT_EQ(slot.bucket_eq[0][c.bucket], c.first);
        if (c.first >= 0) {
            EXPECT_EQ(slot.eq_peak_count[c.first], c.count);
        }
        EXPECT_EQ(slot.bucket_eq[0][12], c.large_first);
        expectMatchesRebuild(*s);
    }
}

TEST(RemovePeak, OnlyPeakLeavesLargeBucketEquations) {
    auto s = editedSystem(ONE_FILTER, LARGE_12, {{1.1, 3.0, {}}});
    s->peaks.clear();
    const double before = s->residue;
    EXPECT_FALSE(s->ring().removePeak(0, 1, s->peaks, &s->residue));
    EXPECT_EQ(s->residue, before);
    const EquationSlot& slot = s->slot();
    EXPECT_EQ(slot.num_peaks, 0u);
    EXPECT_EQ(slot.eq_cols, 0u);
    EXPECT_EQ(slot.peak_templates.cols(), 0);
    EXPECT_EQ(slot.num_equations, 2u);
    EXPECT_EQ(slot.eq_rows, 2u);
    std::vector<int32_t> expected(25, -1);
    expected[12] = 0;
    EXPECT_EQ(slot.bucket_eq[0], expected);
    EXPECT_EQ(slot.eq_values.rows(), 2);
    EXPECT_EQ(slot.eq_values(1), slot.measurements(slot.eq_meas[1]));
    // The emptied system takes a peak again.
    s->peaks.push_back({6.2, 8.4, {}});
    ASSERT_TRUE(s->ring().newPeak(0, s->peaks, &s->residue));
    expectMatchesRebuild(*s);
}

struct AppendCase {
    const char* name;
    double x, y;
    unsigned bucket;
    unsigned equations;
    int32_t first, count;
};

const AppendCase APPEND_CASES[] = {
    {"into a bucket with equations: one peak more", 5.9, 8.1, 8, 6, 2, 2},
    {"into an empty bucket: a block is appended", 3.1, 4.2, 19, 8, 6, 1},
    {"into the large bucket: the count stays 0", 12.2, 12.1, 12, 6, 4, 0},
};

TEST(NewPeak, BucketCases) {
    for (const AppendCase& c : APPEND_CASES) {
        SCOPED_TRACE(c.name);
        auto s = editedSystem(ONE_FILTER, LARGE_12, fourPeaks());
        s->peaks.push_back({c.x, c.y, {}});
        ASSERT_TRUE(s->ring().newPeak(4, s->peaks, &s->residue));
        const EquationSlot& slot = s->slot();
        EXPECT_EQ(slot.num_peaks, 5u);
        EXPECT_EQ(slot.peak_buckets[4], static_cast<int32_t>(c.bucket));
        EXPECT_EQ(slot.num_equations, c.equations);
        EXPECT_EQ(slot.bucket_eq[0][c.bucket], c.first);
        EXPECT_EQ(slot.eq_peak_count[c.first], c.count);
        expectMatchesRebuild(*s);
    }
}

TEST(NewPeak, FirstPeakOfASystemWithoutEquations) {
    auto s = editedSystem(MIXED_BANK, {}, {});
    ASSERT_EQ(s->slot().eq_rows, 0u);
    s->peaks.push_back({4.3, 10.6, {}});
    ASSERT_TRUE(s->ring().newPeak(0, s->peaks, &s->residue));
    expectMatchesRebuild(*s);
}

TEST(NewPeak, ThenRemovingItRestoresTheSystem) {
    auto s = editedSystem(MIXED_BANK, {{3}, {}, {}, {}},
                          {{2.37, 11.81, {}}, {9.6, 3.2, {}}, {12.05, 7.5, {}}});
    const SystemCopy before = copyOf(s->slot());
    const PeakList fitted = s->peaks;
    const double residue = s->residue;
    s->peaks.push_back({6.6, 0.7, {}});
    ASSERT_TRUE(s->ring().newPeak(3, s->peaks, &s->residue));
    ASSERT_GT(s->slot().num_equations, before.num_equations);
    s->peaks.pop_back();
    ASSERT_TRUE(s->ring().removePeak(3, 4, s->peaks, &s->residue));

    const SystemCopy after = copyOf(s->slot());
    EXPECT_TRUE(after.templates == before.templates);
    EXPECT_EQ(after.bucket_eq, before.bucket_eq);
    EXPECT_EQ(after.eq_meas, before.eq_meas);
    EXPECT_EQ(after.eq_peak_count, before.eq_peak_count);
    EXPECT_EQ(after.peak_buckets, before.peak_buckets);
    EXPECT_TRUE(after.eq_values == before.eq_values);
    const size_t entries = size_t{after.eq_rows} * after.eq_cols;
    for (size_t i = 0; i < entries; ++i) {
        EXPECT_LT(std::abs(after.system_matrix[i] - before.system_matrix[i]), 1e-12);
        EXPECT_LT(std::abs(after.pinv[i] - before.pinv[i]), 1e-9);
    }
    auto was = fitted.begin();
    for (const Peaks<double>& p : s->peaks) EXPECT_LT(std::abs(p.value - (was++)->value), 1e-9);
    EXPECT_NEAR(s->residue, residue, 1e-9);
}

// One equation per bucket and six peaks in six buckets: appending a
// seventh first widens the system to 6 x 7, then its new row completes a
// square one (smallest singular value 0.055). That row's v, the part
// outside the row space of the wide system, is small (|v|^2 = 0.0066) but
// carries the new direction: neglected, it left entries of P off by 6.8.
TEST(NewPeak, RowCompletingASquareSystemIsNotNeglected) {
    auto s = editedSystem({{5, 5, 1, 1}}, {},
                          {{7.1, 3.6, {}}, {9.0, 8.9, {}}, {1.4, 4.5, {}}, {11.9, 0.3, {}}, {4.6, 5.4, {}},
                           {9.9, 12.1, {}}});
    s->peaks.push_back({10.4, 0.6, {}});
    ASSERT_TRUE(s->ring().newPeak(6, s->peaks, &s->residue));
    EquationSlot& slot = s->slot();
    ASSERT_EQ(slot.eq_rows, 7u);
    ASSERT_EQ(slot.eq_cols, 7u);
    EXPECT_GT(slot.upd_v_norm2, 0.005);  // the last update: within the bound the closed form neglects
    EXPECT_LE(slot.upd_v_norm2, 0.01);
    const Eigen::MatrixXcd inverse = systemOf(slot).inverse();
    EXPECT_LT((pinvOf(slot) - inverse).cwiseAbs().maxCoeff(), 1e-8 * inverse.cwiseAbs().maxCoeff());
    expectMatchesRebuild(*s);
}

// Filter 0: a 15 x 15 grid of one-equation buckets, filter 1: 5 x 5 buckets
// of two equations. Peaks at cell (0, 0) hold bucket 0 of both; a peak at
// cell (7, 7) needs bucket 112 of filter 0 and bucket 12 of filter 1, which
// own no equations: 1 + 2 equations more. Large buckets make up the rest.
const std::vector<FilterSetting> CAPACITY_BANK = {{15, 15, 1, 1}, {5, 5, 2, 1}};

// A position kind for the random sequences: anywhere, a small step, next
// to another peak (sharing its buckets), inside a large bucket, or just
// across the grid edge.
Peaks<double> positionOfKind(std::mt19937& gen, const Edited& s, const Peaks<double>& from) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    const auto step = [&](double width) { return (u(gen) - 0.5) * width; };
    switch (std::uniform_int_distribution<int>(0, 4)(gen)) {
        case 0: return {u(gen) * n_v, u(gen) * n_h, {}};
        case 1: return {std::fmod(from.x + step(0.8) + n_v, n_v), std::fmod(from.y + step(0.8) + n_h, n_h), {}};
        case 2: {
            const Peaks<double>& other = *std::next(s.peaks.begin(), gen() % s.peaks.size());
            return {std::fmod(other.x + step(0.9) + n_v, n_v), other.y, {}};
        }
        case 3: {
            const MansourFilter& f = s.r.gradient->filters[0];
            if (f.large_buckets.empty()) return {u(gen) * n_v, u(gen) * n_h, {}};
            const unsigned bucket = f.large_buckets[gen() % f.large_buckets.size()];
            const unsigned cells = Kelvorant::n / f.num_buckets;
            const GridPair cell = f.bucket_cells[bucket * cells + gen() % cells];
            return {cell.first + step(0.8), cell.second + step(0.8), {}};
        }
        default: return {u(gen) < 0.5 ? -0.45 : n_v - 0.4, u(gen) < 0.5 ? -0.3 : n_h - 0.45, {}};
    }
}

// A position of a random kind at least separation away from every peak
// but the one at index skip: nearly equal templates make the system nearly
// singular, where the closed-form update and a fresh decomposition may
// legitimately part.
Peaks<double> randomPosition(std::mt19937& gen, const Edited& s, const Peaks<double>& from, unsigned skip,
                             double separation) {
    for (;;) {
        const Peaks<double> to = positionOfKind(gen, s, from);
        unsigned k = 0;
        bool apart = true;
        for (auto it = s.peaks.begin(); it != s.peaks.end(); ++it, ++k)
            apart = apart && (k == skip || peakDistance(to, *it) >= separation);
        if (apart) return to;
    }
}

// The typical bank: four co-prime bucket grids of three shifts each.
const std::vector<FilterSetting> TYPICAL_BANK = {
    {5, 5, 2, 1, {1, 0, 0, 1}, {3, 1}, {1, 2}}, {3, 3, 1, 2, {2, 1, 1, 1}, {3, 1}, {1, 2}},
    {5, 3, 2, 1, {2, 0, 0, 7}, {3, 1}, {1, 2}}, {3, 5, 1, 2, {1, 2, 0, 1}, {3, 1}, {1, 2}}};

// Filter 0 of the capacity bank with 200 large buckets, filter 1 with 10:
// with at most 6 peaks the systems hold 220 to 238 equations.
std::vector<std::vector<unsigned>> nearCapacityLarge() {
    std::vector<std::vector<unsigned>> large(2);
    for (unsigned b = 0; b < 200; ++b) large[0].push_back(b * 7 % 225);
    for (unsigned b = 0; b < 10; ++b) large[1].push_back(2 * b);
    return large;
}

// Long chains of edits, as a search makes them. Debug builds run the
// sanitizers over fewer steps.
#ifdef NDEBUG
constexpr unsigned LONG_CHAIN = 10000;
#else
constexpr unsigned LONG_CHAIN = 400;
#endif

struct EditSequence {
    const char* name;
    std::vector<FilterSetting> bank;
    std::vector<std::vector<unsigned>> large;
    unsigned seeds, steps;
    double separation;
    unsigned min_peaks, start_peaks, max_peaks;
    unsigned moves;  // per 1000 steps; removals and additions share the rest
};

const EditSequence EDIT_SEQUENCES[] = {
    {"mixed bank with large buckets", MIXED_BANK, {{3, 17, 24}, {}, {5}, {2}}, 3, 40, 0.3, 1, 4, 8, 600},
    // the second filter has a single shift and owns no equations
    {"bank with a one-shift filter", {{5, 5, 1, 2}, {3, 3, 1, 0}, {3, 5, 1, 2}}, {{7}, {4}, {}}, 3, 40, 0.3, 1, 4, 8,
     600},
    // Mostly moves: their intermediate systems, with the moved column
    // changed before the rows follow it, can be nearly singular, and an
    // error of the closed form grows there unless it is caught. Removals and
    // additions recompute the pseudo-inverse (their column updates have
    // beta = 0 or |v|^2 = 1), so five peaks only move on the typical bank.
    {"long chain on the typical bank", TYPICAL_BANK, {}, 1, LONG_CHAIN, 1.5, 5, 5, 5, 1000},
    {"long chain on a bank of one-shift and large-bucket filters",
     {{5, 5, 2, 1, {1, 0, 0, 1}, {3, 1}, {1, 2}}, {3, 3, 1, 0}, {3, 5, 1, 2, {1, 2, 0, 1}, {2, 2}, {4, 4}}},
     {{3, 17, 24}, {4}, {2, 9}}, 1, LONG_CHAIN, 1.5, 3, 5, 7, 990},
    {"chain near the equation capacity", CAPACITY_BANK, nearCapacityLarge(), 1, LONG_CHAIN / 5, 1.5, 3, 5, 6, 990},
};

// After every edit the slot holds what a rebuild holds: the pseudo-inverse
// within 1e-8 of a fresh one (relative to its largest entry), the values
// and the residue within 1e-9.
TEST(Edits, RandomSequencesEqualRebuilds) {
    for (const EditSequence& seq : EDIT_SEQUENCES) {
        for (unsigned seed = 1; seed <= seq.seeds; ++seed) {
            SCOPED_TRACE(std::string(seq.name) + ", seed " + std::to_string(seed));
            std::mt19937 gen(seed);
            setGrid(15, 15);  // the grid the spread peaks wrap on
            auto s = editedSystem(seq.bank, seq.large, spreadPeaks(seq.start_peaks), seed);
            const unsigned removals = seq.moves + (1000 - seq.moves) / 2;
            for (unsigned step = 0; step < seq.steps && !HasFailure(); ++step) {
                SCOPED_TRACE("step " + std::to_string(step));
                const unsigned count = s->count();
                const unsigned op = gen() % 1000;
                if (op < seq.moves) {
                    const unsigned j = gen() % count;
                    const Peaks<double> to = randomPosition(gen, *s, s->node(j), j, seq.separation);
                    s->node(j).x = to.x;
                    s->node(j).y = to.y;
                    ASSERT_TRUE(s->ring().updatePeak(j, count, s->peaks, &s->residue));
                } else if (op < removals && count > seq.min_peaks) {
                    const unsigned i = gen() % count;
                    s->peaks.erase(std::next(s->peaks.begin(), i));
                    ASSERT_TRUE(s->ring().removePeak(i, count, s->peaks, &s->residue));
                } else if (count < seq.max_peaks) {
                    s->peaks.push_back(randomPosition(gen, *s, s->node(gen() % count), count, seq.separation));
                    ASSERT_TRUE(s->ring().newPeak(count, s->peaks, &s->residue));
                }
                expectMatchesRebuild(*s);
            }
            EXPECT_FALSE(Kelvorant::error);
        }
    }
}

std::vector<std::vector<unsigned>> capacityLarge(unsigned first_filter) {
    std::vector<std::vector<unsigned>> large(2);
    for (unsigned b = 1; large[0].size() < first_filter; ++b)
        if (b != 112) large[0].push_back(b);
    for (unsigned b = 1; b < 25; ++b)
        if (b != 12) large[1].push_back(b);  // 23 buckets, 46 equations
    return large;
}

struct CapacityCase {
    const char* name;
    bool append;       // newPeak of a peak at (7, 7); else updatePeak moving the second peak there
    unsigned large_0;  // large buckets of filter 0
    bool edited;
    unsigned equations;
    int32_t first_0, first_1;  // blocks of the buckets of (7, 7) afterwards
    std::vector<std::string> lines;
};

const std::string MOVE_TEXT = "This is not expected in this updatePeak";
const std::string APPEND_TEXT = "This is not expected in this newPeak";

// Before the edit: 3 + large_0 + 46 equations.
const CapacityCase CAPACITY_CASES[] = {
    {"move reaching 250", false, 198, true, 250, 247, 248, {}},
    {"move passing 250 in the second filter", false, 199, false, 249, 248, -1,
     {errLine(5, "addRow: the number of equations 251 is too large"), errLine(8, MOVE_TEXT)}},
    {"move passing 250 in the first filter", false, 201, false, 250, -1, -1,
     {errLine(5, "addRow: the number of equations 251 is too large"), errLine(8, MOVE_TEXT)}},
    {"append reaching 250", true, 198, true, 250, 247, 248, {}},
    {"append passing 250 in the second filter", true, 199, false, 249, 248, -1,
     {errLine(5, "addRow: the number of equations 251 is too large"), errLine(8, APPEND_TEXT)}},
    {"append passing 250 in the first filter", true, 201, false, 250, -1, -1,
     {errLine(5, "addRow: the number of equations 251 is too large"), errLine(8, APPEND_TEXT)}},
};

TEST(Edits, EquationCapacity) {
    for (const CapacityCase& c : CAPACITY_CASES) {
        SCOPED_TRACE(c.name);
        PeakList peaks = {{0.2, 0.2, {}}};
        if (!c.append) peaks.push_back({-0.3, 0.3, {}});
        auto s = editedSystem(CAPACITY_BANK, capacityLarge(c.large_0), peaks);
        const unsigned count = s->count();
        const int32_t id = s->ring().slot_ids[s->ring().cur_slot];
        const double residue = s->residue;
        const PeakList fitted = s->peaks;
        ErrCapture capture;
        bool done;
        if (c.append) {
            s->peaks.push_back({7.0, 7.0, {}});
            done = s->ring().newPeak(count, s->peaks, &s->residue);
        } else {
            s->node(1).x = s->node(1).y = 7.0;
            done = s->ring().updatePeak(1, count, s->peaks, &s->residue);
        }
        EXPECT_EQ(done, c.edited);
        std::string expected;
        for (const std::string& line : c.lines) expected += line;
        EXPECT_EQ(capture.text(), expected);
        EXPECT_EQ(Kelvorant::error, !c.edited);
        const EquationSlot& slot = s->slot();
        EXPECT_EQ(slot.num_equations, c.equations);
        EXPECT_EQ(slot.bucket_eq[0][112], c.first_0);
        EXPECT_EQ(slot.bucket_eq[1][12], c.first_1);
        if (c.edited) {
            EXPECT_EQ(s->ring().slot_ids[s->ring().cur_slot], id);
            expectMatchesRebuild(*s);
            continue;
        }
        // Nothing solved; the half-edited slot keeps its id but answers to
        // no lookup.
        EXPECT_EQ(s->residue, residue);
        auto now = s->peaks.begin();
        for (const Peaks<double>& p : fitted) EXPECT_EQ((now++)->value, p.value);
        EXPECT_EQ(s->ring().slot_ids, (std::array<int32_t, 5>{0, -1, -1, -1, -1}));
        EXPECT_EQ(marksOf(s->ring()), "x....");
        PeakList list = s->peaks;
        EXPECT_EQ(s->ring().acquireSlot(id, list, s->count(), nullptr, nullptr), SlotOutcome::NotBuilt);
        EXPECT_EQ(s->ring().cur_slot, 1);
    }
}

// A system brought to 250 equations by the move above loses blocks again:
// the removed peak was alone in the first blocks, the moved one alone in
// the last blocks and lands in large buckets.
TEST(Edits, DeletionsAtEquationCapacity) {
    struct Case { const char* name; bool remove; unsigned index; double x, y; };
    const Case cases[] = {
        {"removing the peak alone in the first blocks", true, 0, 0.0, 0.0},
        {"moving the peak alone in the last blocks into large buckets", false, 1, 0.1, 1.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = editedSystem(CAPACITY_BANK, capacityLarge(198), {{0.2, 0.2, {}}, {-0.3, 0.3, {}}});
        s->node(1).x = s->node(1).y = 7.0;
        ASSERT_TRUE(s->ring().updatePeak(1, 2, s->peaks, &s->residue));
        ASSERT_EQ(s->slot().num_equations, 250u);
        if (c.remove) {
            s->peaks.erase(std::next(s->peaks.begin(), c.index));
            ASSERT_TRUE(s->ring().removePeak(c.index, 2, s->peaks, &s->residue));
        } else {
            s->node(c.index).x = c.x;
            s->node(c.index).y = c.y;
            ASSERT_TRUE(s->ring().updatePeak(c.index, 2, s->peaks, &s->residue));
        }
        EXPECT_EQ(s->slot().num_equations, 247u);
        EXPECT_FALSE(Kelvorant::error);
        expectMatchesRebuild(*s);
    }
}

TEST(NewPeak, ColumnCapacity) {
    struct Case { unsigned filters, count; bool appended; std::string message; };
    const Case cases[] = {
        {4, 24, true, ""},
        {4, 25, false, errLine(5, "newPeak: the size of peak_buckets 104 is too large")},
        // Without filters the column capacity still holds.
        {0, 99, true, ""},
        {0, 100, false, errLine(5, "newPeak: the number of peaks 101 is too large")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.filters) + " filters, " + std::to_string(c.count) + " peaks");
        setGrid(15, 15);
        auto s = editedSystem(std::vector<FilterSetting>(c.filters, FilterSetting{5, 5, 1, 1}), {},
                              spreadPeaks(c.count));
        const int32_t id = s->ring().slot_ids[s->ring().cur_slot];
        const SystemCopy before = copyOf(s->slot());
        s->peaks.push_back({7.7, 3.3, {}});
        ErrCapture capture;
        double residue = -1.0;
        EXPECT_EQ(s->ring().newPeak(c.count, s->peaks, &residue), c.appended);
        EXPECT_EQ(capture.text(), c.message);
        EXPECT_EQ(s->ring().slot_ids[s->ring().cur_slot], id);
        EXPECT_EQ(marksOf(s->ring()), ".....");  // a refused peak leaves the slot usable
        EXPECT_FALSE(Kelvorant::error);
        if (c.appended) {
            s->residue = residue;
            expectMatchesRebuild(*s);
        } else {
            EXPECT_EQ(residue, INF);
            expectBitIdentical(copyOf(s->slot()), before);
        }
    }
}

// A moved or appended peak whose position is not finite lies in no cell:
// the edit is refused before it changes anything, and the slot stays usable.
// The list holds that position now, so the error flag ends the slice.
TEST(Edits, NonFinitePositionIsRefused) {
    struct Case { const char* name; bool append; double x, y; std::string message; };
    const Case cases[] = {
        {"move to NaN", false, NaN, 2.0, errLine(5, "updatePeak: peak 2 has a position that is not finite")},
        {"move to -inf", false, 3.0, -INF, errLine(5, "updatePeak: peak 2 has a position that is not finite")},
        {"append at +inf", true, INF, 1.0, errLine(5, "newPeak: peak 4 has a position that is not finite")},
        {"append at NaN", true, 1.0, NaN, errLine(5, "newPeak: peak 4 has a position that is not finite")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = editedSystem(ONE_FILTER, LARGE_12, fourPeaks());
        KelvoRecover& ring = s->ring();
        const int32_t id = ring.slot_ids[ring.cur_slot];
        const SystemCopy before = copyOf(s->slot());
        const PeakList fitted = s->peaks;
        const double residue = s->residue;
        ErrCapture capture;
        bool done;
        if (c.append) {
            s->peaks.push_back({c.x, c.y, {}});
            done = ring.newPeak(4, s->peaks, &s->residue);
        } else {
            s->node(2).x = c.x;
            s->node(2).y = c.y;
            done = ring.updatePeak(2, 4, s->peaks, &s->residue);
        }
        EXPECT_FALSE(done);
        EXPECT_EQ(capture.text(), c.message);
        EXPECT_TRUE(Kelvorant::error);
        expectBitIdentical(copyOf(s->slot()), before);
        // An infinite residue tells the caller of newPeak that nothing changed.
        EXPECT_EQ(s->residue, c.append ? INF : residue);
        auto now = s->peaks.begin();
        for (const Peaks<double>& p : fitted) EXPECT_EQ((now++)->value, p.value);
        EXPECT_EQ(marksOf(ring), ".....");
        PeakList list = fitted;
        EXPECT_EQ(ring.acquireSlot(id, list, 4, nullptr, nullptr), SlotOutcome::Hit);
    }
}

// The buckets of a one-shift filter own no rows: an edit of one of them
// records no block, which would start where the next block starts.
TEST(Edits, OneShiftFilterGetsNoBlock) {
    auto s = editedSystem({{5, 5, 1, 2}, {3, 3, 1, 0}}, {{7}, {4}}, {{0.2, 0.3, {}}, {6.9, 8.1, {}}});
    EquationSlot& slot = s->slot();
    const SystemCopy before = copyOf(slot);
    ErrCapture capture;
    EXPECT_TRUE(slot.addRow(1, 2, APPEND_TEXT.c_str()));
    slot.moveRows(1, 0, 3, true);
    slot.removeRows(1, 5);
    EXPECT_EQ(capture.text(), "");
    expectBitIdentical(copyOf(slot), before);
}

TEST(EditsDeathTest, PeakCountOrIndexOutsideTheSystemEndsProcess) {
    auto s = editedSystem(ONE_FILTER, LARGE_12, fourPeaks());
    KelvoRecover& ring = s->ring();
    PeakList& peaks = s->peaks;
    EXPECT_EXIT(ring.updatePeak(0, 5, peaks, nullptr), ::testing::ExitedWithCode(255),
                "updatePeak: number of peaks from 4 to 5");
    EXPECT_EXIT(ring.updatePeak(4, 4, peaks, nullptr), ::testing::ExitedWithCode(255),
                "updatePeak: num_peaks = 4, update_index = 4");
    EXPECT_EXIT(ring.removePeak(0, 3, peaks, nullptr), ::testing::ExitedWithCode(255),
                "removePeak: number of peaks from 4 to 2");
    EXPECT_EXIT(ring.newPeak(5, peaks, nullptr), ::testing::ExitedWithCode(255),
                "newPeak: number of peaks from 4 to 6");
}

}  // namespace
