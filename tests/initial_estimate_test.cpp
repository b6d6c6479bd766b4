#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "filter/filter.h"
#include "gradient/gradient.h"
#include "params/params.h"
#include "support/err_capture.h"
#include "support/recovery_fixture.h"

namespace {

// ---------------------------------------------------------------------------
// Large buckets

TEST(SelectLargeBuckets, ThresholdIsFloorOrFactorTimesSmallestPower) {
    struct Case {
        const char* name;
        std::vector<double> powers;
        double soft, hard;
        std::vector<unsigned> large;
        double min_large;
    };
    const Case cases[] = {
        {"factor 1 with floor 0 marks all", {3.0, 1.0, 4.0, 2.0}, 1.0, 0.0, {0, 1, 2, 3}, 1.0},
        {"factor above the smallest", {3.0, 1.0, 4.0, 2.0}, 2.5, 0.0, {0, 2}, 3.0},
        {"a power equal to the threshold is large", {3.0, 1.0, 4.0, 2.0}, 2.0, 0.0, {0, 2, 3}, 2.0},
        {"the floor wins over the factor", {3.0, 1.0, 4.0, 2.0}, 1.0, 3.0, {0, 2}, 3.0},
        {"NaN is never large nor the smallest", {NaN, 2.0, 4.0, NaN}, 1.5, 0.0, {2}, 4.0},
        {"only NaN: nothing is large", {NaN, NaN}, 1.0, 0.0, {}, INF},
        {"all zero powers reach a zero threshold", {0.0, 0.0, 0.0}, 5.0, 0.0, {0, 1, 2}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Filter f;
        f.num_buckets = static_cast<unsigned>(c.powers.size());
        f.bucket_power = c.powers;
        f.is_large_bucket = std::make_unique<bool[]>(f.num_buckets);
        for (unsigned b = 0; b < f.num_buckets; ++b) f.is_large_bucket[b] = true;
        f.large_buckets = {7, 8, 9};  // a previous selection
        f.num_large_buckets = 3;
        selectLargeBuckets(f, c.soft, c.hard);
        EXPECT_EQ(f.large_buckets, c.large);
        EXPECT_EQ(f.num_large_buckets, c.large.size());
        for (unsigned b = 0; b < f.num_buckets; ++b)
            EXPECT_EQ(f.is_large_bucket[b], std::count(c.large.begin(), c.large.end(), b) == 1) << b;
        EXPECT_EQ(f.min_large_power, c.min_large);
        EXPECT_EQ(f.soft_threshold, c.soft);
        EXPECT_EQ(f.hard_threshold, c.hard);
    }
}

// ---------------------------------------------------------------------------
// Slice start and initial estimate

// What one slice start left behind.
struct Estimate {
    bool success;
    int equation_id;
    std::string listing;      // standard error
    std::string diagnostics;  // Debug::err
};

Estimate startSlice(Gradient& g, std::vector<Complex>& slice, bool* mask = nullptr) {
    ErrCapture capture;
    testing::internal::CaptureStderr();
    Estimate e{false, -7, "", ""};
    e.success = g.startSlice(slice.data(), mask, &e.equation_id);
    e.listing = testing::internal::GetCapturedStderr();
    e.diagnostics = capture.text();
    return e;
}

std::vector<std::pair<double, double>> positionsOf(const PeakList& peaks) {
    std::vector<std::pair<double, double>> positions;
    for (const Peaks<double>& p : peaks) positions.emplace_back(p.x, p.y);
    return positions;
}

// The value of the peak of truth at a position, or 0.
Complex valueAt(const PeakList& truth, double x, double y) {
    for (const Peaks<double>& p : truth)
        if (p.x == x && p.y == y) return p.value;
    return Complex();
}

void expectTrueValues(const PeakList& fitted, const PeakList& truth) {
    for (const Peaks<double>& p : fitted)
        EXPECT_LT(std::abs(p.value - valueAt(truth, p.x, p.y)), 1e-9) << p.x << ", " << p.y;
}

// Co-prime bucket grids on a 15 x 15 slice: together they tell every cell
// apart, so on-grid peaks that share no bucket pattern are voted exactly.
const std::vector<FilterSetting> VOTE_BANK = {{5, 5, 2, 1}, {3, 3, 1, 2}, {5, 3, 2, 1}, {3, 5, 1, 2}};
// Listed out of row-major order; no fourth cell lies in large buckets of all filters.
const PeakList ON_GRID = {{7, 11, {1.0, 0.5}}, {1, 2, {-0.7, 1.2}}, {12, 5, {0.3, -0.4}}};
const std::vector<std::pair<double, double>> ON_GRID_ROW_MAJOR = {{1, 2}, {7, 11}, {12, 5}};

// The vote bank with a power floor far above rounding noise, so that only
// buckets holding a peak are large.
Recovery voteSetUp() {
    Recovery r = setUp(15, 15, VOTE_BANK);
    r.params->hard_power_threshold = 0.01;
    return r;
}

TEST(Vote, FindsSeparatedOnGridPeaksWithTrueValues) {
    Recovery r = voteSetUp();
    Gradient& g = *r.gradient;
    r.params->init_peaks.clear();
    std::vector<Complex> slice = sliceOf(ON_GRID);
    const Estimate e = startSlice(g, slice);
    EXPECT_TRUE(e.success);
    EXPECT_FALSE(Kelvorant::error);
    EXPECT_EQ(e.equation_id, 0);
    EXPECT_EQ(g.num_peaks, 3u);
    EXPECT_EQ(positionsOf(g.peaks), ON_GRID_ROW_MAJOR);
    expectTrueValues(g.peaks, ON_GRID);
    EXPECT_LT(g.residue, 1e-9);
    EXPECT_EQ(positionsOf(g.init_result_peaks), ON_GRID_ROW_MAJOR);
    EXPECT_EQ(g.init_result_residue, g.residue);
    // Only the peaks' buckets are large: 2 + 3 distinct buckets in the
    // grids of 3 rows, 3 + 2 in those of 5.
    EXPECT_EQ(g.filters[0].num_large_buckets, 3u);
    EXPECT_EQ(g.filters[1].num_large_buckets, 2u);
    EXPECT_EQ(g.filters[2].num_large_buckets, 2u);
    EXPECT_EQ(g.filters[3].num_large_buckets, 3u);
    EXPECT_EQ(e.diagnostics, "");
    EXPECT_EQ(e.listing,
              "----------------------------step one result------------------------------------\n"
              "a new set num_peaks = 3\n"
              "the 0th peak with pos X: 1.000000, Y: 2.000000\n"
              "the 1th peak with pos X: 7.000000, Y: 11.000000\n"
              "the 2th peak with pos X: 12.000000, Y: 5.000000\n"
              "-------------------------------------------------------------------------\n");
}

// The vote and the configured initial peaks. The masked case hides the
// peak at (7, 11) from the vote, which then finds the other two and leaves
// that peak's power unexplained.
TEST(Vote, InitialPeaksAttempt) {
    const PeakList wrong = {{4.3, 8.6, {}}, {10.2, 0.7, {}}};
    setGrid(15, 15);  // the 26 spread peaks below (104 columns in four filters) lie on this grid
    struct Case {
        const char* name;
        bool optimism;
        double voting_threshold;  // above 1 no cell reaches the needed votes
        bool mask_one;
        PeakList init_peaks;
        bool success;
        std::vector<std::pair<double, double>> positions;
        bool exact;  // true values and residue near 0
        int equation_id;
        std::string diagnostics;
    };
    const Case cases[] = {
        {"no candidate, no initial peaks", true, 2.0, false, {}, false, {}, false, 0, ""},
        {"no candidate: the attempt stands on its own", false, 2.0, false, ON_GRID, true,
         positionsOf(ON_GRID), true, 0, ""},
        {"no candidate: an attempt that cannot be built changes nothing", true, 2.0, false, spreadPeaks(26), false,
         {}, false, 0, errLine(5, "resetPeaks: the size of peak_buckets 104 is too large")},
        {"optimism off: the vote is kept, the masked cell is no candidate", false, 1.0, true, ON_GRID, true, {{1, 2}, {12, 5}}, false, 0,
         ""},
        {"optimism on: the better initial peaks replace the vote", true, 1.0, true, ON_GRID, true,
         positionsOf(ON_GRID), true, 1, ""},
        {"optimism on: worse initial peaks are rejected", true, 1.0, false, wrong, true, ON_GRID_ROW_MAJOR,
         true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recovery r = voteSetUp();
        Gradient& g = *r.gradient;
        r.params->optimism = c.optimism;
        r.params->voting_threshold = c.voting_threshold;
        r.params->init_peaks = c.init_peaks;
        auto mask = std::make_unique<bool[]>(Kelvorant::n);
        for (unsigned i = 0; i < Kelvorant::n; ++i) mask[i] = !(c.mask_one && i == 7 * 15 + 11);
        g.residue = 0.0;  // what a first slice finds
        std::vector<Complex> slice = sliceOf(ON_GRID);
        const Estimate e = startSlice(g, slice, mask.get());
        EXPECT_EQ(e.success, c.success);
        EXPECT_FALSE(Kelvorant::error);
        EXPECT_EQ(positionsOf(g.peaks), c.positions);
        EXPECT_EQ(g.num_peaks, c.positions.size());
        EXPECT_EQ(e.equation_id, c.equation_id);
        if (c.exact) {
            expectTrueValues(g.peaks, ON_GRID);
            EXPECT_LT(g.residue, 1e-9);
        } else if (c.success) {
            EXPECT_GT(g.residue, 0.1);
        }
        EXPECT_EQ(positionsOf(g.init_result_peaks), c.positions);
        EXPECT_EQ(e.diagnostics, c.diagnostics);
    }
}

// An attempt over 250 equations: one identity filter of 8 x 8 buckets and 5
// shifts on a 16 x 16 slice gives each bucket 4 equations, and 64 initial
// peaks, one in each bucket, need 256. Without a solved vote the attempt is
// the estimate, so the flag it sets ends the slice; the optional attempt
// after a solved vote leaves the vote's result and the flag as they were.
TEST(Vote, InitialPeaksBeyondTheEquationCapacity) {
    PeakList one_per_bucket;
    for (unsigned r = 0; r < 8; ++r)
        for (unsigned c = 0; c < 8; ++c) one_per_bucket.push_back({double(r), double(c), {}});
    const std::string overflow = errLine(5, "resetPeaks: the number of equations 252 is too large");
    struct Case {
        const char* name;
        double voting_threshold;  // above 1 no cell reaches the needed votes
        bool success, error;
        std::string diagnostics;
    };
    const Case cases[] = {
        {"after a vote without candidates", 2.0, false, true, overflow},
        {"after a solved vote", 1.0, true, false, overflow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recovery r = setUp(16, 16, {{8, 8, 5, 0}});
        Gradient& g = *r.gradient;
        r.params->hard_power_threshold = 0.01;
        r.params->voting_threshold = c.voting_threshold;
        r.params->init_peaks = one_per_bucket;
        std::vector<Complex> slice = sliceOf({{0, 0, {1.0, 0.0}}});
        const Estimate e = startSlice(g, slice);
        EXPECT_EQ(e.success, c.success);
        EXPECT_EQ(Kelvorant::error, c.error);
        EXPECT_EQ(g.num_peaks, c.success ? 4u : 0u);  // the vote's candidates share bucket 0
        EXPECT_EQ(e.diagnostics, c.diagnostics);
    }
}

// A vote that gives up has solved no system of this slice either, so the
// attempt that optimism makes then is judged on its own too; the error flag
// still ends the slice, whose step-one record shows the attempt's peaks.
TEST(Vote, GivenUpVoteStillTriesInitialPeaks) {
    Recovery r = voteSetUp();
    Gradient& g = *r.gradient;
    r.params->soft_power_threshold = 2.0;
    r.params->max_soft_power_threshold = 1.0;
    r.params->init_peaks = ON_GRID;
    std::vector<Complex> slice = sliceOf(ON_GRID);
    const Estimate e = startSlice(g, slice);
    EXPECT_TRUE(e.success);
    EXPECT_TRUE(Kelvorant::error);
    EXPECT_EQ(positionsOf(g.init_result_peaks), positionsOf(ON_GRID));
    expectTrueValues(g.peaks, ON_GRID);
    EXPECT_EQ(e.equation_id, 0);
}

// A vote that cannot lower its candidates below the large buckets'
// equations. On a zero slice every bucket is large at every factor, so every
// pass has 225 candidates for 113 equations.
TEST(Vote, GivingUpAlwaysEnds) {
    struct Case {
        const char* name;
        double soft, max_soft, min_step;
        unsigned max_iter;
        std::string diagnostics;
    };
    const Case cases[] = {
        {"factor above its cap at once", 2.0, 1.0, 0.1, 1000, ""},
        {"cap reached", 1.0, 1.5, 0.1, 1000, ""},
        {"no passes configured: an infinite step", 1.0, 1000.0, 0.1, 0, ""},
        {"zero step at the cap",
         1.0, 1.0, 0.0, 1000,
         errLine(13, "voting: the step 0 cannot raise the soft threshold 1, the vote gives up")},
        {"negative step at the cap",
         1.0, 1.0, -0.5, 1000,
         errLine(13, "voting: the step 0 cannot raise the soft threshold 1, the vote gives up")},
        {"infinite cap", 1.0, INF, 0.1, 1000,
         errLine(13, "voting: the step inf cannot raise the soft threshold inf, the vote gives up")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recovery r = setUp(15, 15, VOTE_BANK);
        Gradient& g = *r.gradient;
        Params& p = *r.params;
        p.soft_power_threshold = c.soft;
        p.max_soft_power_threshold = c.max_soft;
        p.min_soft_threshold_step = c.min_step;
        p.max_voting_iter = c.max_iter;
        p.init_peaks.clear();
        std::vector<Complex> slice(Kelvorant::n);
        const Estimate e = startSlice(g, slice);
        EXPECT_FALSE(e.success);
        EXPECT_TRUE(Kelvorant::error);
        EXPECT_TRUE(g.peaks.empty());
        EXPECT_EQ(g.num_peaks, c.soft > c.max_soft ? 0u : 225u);
        EXPECT_EQ(e.diagnostics, c.diagnostics);
    }
}

// One filter of 10 x 10 single-cell buckets with three equations each: a
// pass that marks more than 83 buckets large needs more than 250 equations,
// and so does an initial-peaks attempt of 84 peaks in distinct cells.
TEST(Vote, OversizedPassOnlyRaisesTheFactor) {
    struct Case {
        const char* name;
        double weak;  // magnitude of the cells that are not a multiple of 5
        unsigned attempt_peaks;  // initial peaks tried with optimism after the vote
        bool success;
        unsigned candidates;
    };
    const Case cases[] = {
        {"a later pass keeps the 20 strong cells", 1.0, 0, true, 20},
        {"an oversized optimism attempt leaves the solved vote standing", 1.0, 84, true, 20},
        {"every pass too large: the vote gives up", 4.0, 0, false, 100},
    };
    const std::string too_large = errLine(5, "resetPeaks: the number of equations 252 is too large");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recovery r = setUp(10, 10, {{10, 10, 2, 2}});
        Gradient& g = *r.gradient;
        r.params->init_peaks.clear();
        for (unsigned i = 0; i < c.attempt_peaks; ++i)
            r.params->init_peaks.push_back({static_cast<double>(i / 10), static_cast<double>(i % 10), {}});
        r.params->optimism = c.attempt_peaks > 0;
        PeakList truth;
        for (unsigned i = 0; i < 100; ++i)
            truth.push_back({static_cast<double>(i / 10), static_cast<double>(i % 10),
                             std::polar(i % 5 == 0 ? 4.0 : c.weak, 0.7 * i)});
        std::vector<Complex> slice = sliceOf(truth);
        const Estimate e = startSlice(g, slice);
        EXPECT_EQ(e.success, c.success);
        EXPECT_EQ(Kelvorant::error, !c.success);
        EXPECT_EQ(g.num_peaks, c.candidates);
        EXPECT_EQ(e.diagnostics, c.attempt_peaks > 0 ? too_large + too_large : too_large);
        if (c.success) {
            EXPECT_EQ(g.peaks.size(), 20u);
            for (const Peaks<double>& p : g.peaks) EXPECT_EQ(static_cast<int>(p.x * 10 + p.y) % 5, 0);
            expectTrueValues(g.peaks, truth);
            // The id handed to the rounds names the vote's system.
            EXPECT_EQ(g.recover.acquireSlot(e.equation_id, g.peaks, g.num_peaks, nullptr, nullptr), SlotOutcome::Hit);
        }
    }
}

// Two filters of 10 x 10 single-cell buckets; every cell has magnitude 1
// but cell (3, 7), which has 4 and is masked out. The first pass marks every
// bucket large: 99 candidates, 198 peak columns, refused. The second (factor
// 2.5) marks only the masked cell's buckets: no candidate, and no peak of
// the refused pass may stay behind in the list or the step-one record.
TEST(Vote, NoCandidateAfterARefusedPassLeavesNoPeaks) {
    Recovery r = setUp(10, 10, {{10, 10, 1, 1}, {10, 10, 1, 1}});
    Gradient& g = *r.gradient;
    r.params->init_peaks.clear();
    r.params->max_voting_iter = 2;
    const unsigned masked = 3 * 10 + 7;
    PeakList truth;
    for (unsigned i = 0; i < 100; ++i)
        truth.push_back({static_cast<double>(i / 10), static_cast<double>(i % 10),
                         std::polar(i == masked ? 4.0 : 1.0, 0.3 * i)});
    auto mask = std::make_unique<bool[]>(100);
    for (unsigned i = 0; i < 100; ++i) mask[i] = i != masked;
    std::vector<Complex> slice = sliceOf(truth);
    const Estimate e = startSlice(g, slice, mask.get());
    EXPECT_FALSE(e.success);
    EXPECT_FALSE(Kelvorant::error);
    EXPECT_EQ(e.diagnostics, errLine(5, "resetPeaks: the size of peak_buckets 198 is too large"));
    EXPECT_EQ(g.num_peaks, 0u);
    EXPECT_TRUE(g.peaks.empty());
    EXPECT_TRUE(g.init_result_peaks.empty());
    EXPECT_EQ(e.listing,
              "----------------------------step one result------------------------------------\n"
              "a new set num_peaks = 0\n"
              "-------------------------------------------------------------------------\n");
}

TEST(ManualEstimate, TrueOffGridPositionsGiveTrueValues) {
    Recovery r = setUp(15, 15, MIXED_BANK);
    Gradient& g = *r.gradient;
    const PeakList truth = {{2.37, 11.81, {1.0, 0.5}}, {9.6, 3.2, {-0.7, 1.2}}, {12.05, 7.5, {0.3, -0.4}}};
    r.params->init_method = manual;
    r.params->init_peaks = truth;
    for (Peaks<double>& p : r.params->init_peaks) p.value = Complex();
    std::vector<Complex> slice = sliceOf(truth);
    const Estimate e = startSlice(g, slice);
    EXPECT_TRUE(e.success);
    EXPECT_FALSE(Kelvorant::error);
    EXPECT_EQ(e.equation_id, 0);
    EXPECT_EQ(positionsOf(g.peaks), positionsOf(truth));
    auto fitted = g.peaks.begin();
    for (const Peaks<double>& t : truth) EXPECT_LT(std::abs((fitted++)->value - t.value), 1e-9);
    EXPECT_LT(g.residue, 1e-9);
    // Factor 1 and floor 0: every bucket is large, every row an equation.
    EXPECT_EQ(g.recover.current().num_equations, g.recover.current().total_buckets);
    EXPECT_EQ(e.diagnostics, "");
}

// A start a hair below the slice's far edge is the peak at 0, one period
// away: its template and so its fitted value must be those of the peak.
TEST(ManualEstimate, StartJustBelowTheEdgeFitsThePeakAtZero) {
    for (double x : {14.999999999999844, std::nextafter(15.0, 0.0)}) {
        SCOPED_TRACE(x);
        Recovery r = setUp(15, 15, MIXED_BANK);
        Gradient& g = *r.gradient;
        r.params->init_method = manual;
        r.params->init_peaks = {{x, 3.0, {}}};
        std::vector<Complex> slice = sliceOf({{0.0, 3.0, {1.0, 0.0}}});
        const Estimate e = startSlice(g, slice);
        ASSERT_TRUE(e.success);
        EXPECT_LT(std::abs(g.peaks.front().value - Complex(1.0, 0.0)), 1e-9);
        EXPECT_LT(g.residue, 1e-9);
    }
}

TEST(ManualEstimate, SetWithoutSystemGivesNoSuccess) {
    struct Case {
        const char* name;
        unsigned count;
        bool error;
        std::string diagnostics;
    };
    const Case cases[] = {
        {"empty set: nothing to solve, the slice ends without peaks", 0, false, ""},
        {"more columns than a system holds: the slice fails", 26, true,
         errLine(5, "resetPeaks: the size of peak_buckets 104 is too large")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recovery r = setUp(15, 15, MIXED_BANK);
        Gradient& g = *r.gradient;
        r.params->init_method = manual;
        r.params->init_peaks = spreadPeaks(c.count);
        g.residue = 7.5;  // what an earlier slice left
        std::vector<Complex> slice = sliceOf(ON_GRID);
        const Estimate e = startSlice(g, slice);
        EXPECT_FALSE(e.success);
        EXPECT_EQ(Kelvorant::error, c.error);
        EXPECT_EQ(g.num_peaks, c.count);
        EXPECT_EQ(g.residue, INFINITY);
        EXPECT_EQ(g.init_result_residue, INFINITY);
        EXPECT_EQ(e.diagnostics, c.diagnostics);
        EXPECT_NE(e.listing.find("\na new set num_peaks = " + std::to_string(c.count) + "\n"), std::string::npos);
    }
}

TEST(InitStateDeathTest, UnimplementedOrUnknownMethodEndsProcess) {
    Recovery r = setUp(15, 15, VOTE_BANK);
    std::vector<Complex> slice(Kelvorant::n);
    int id = 0;
    r.params->init_method = ofdm_trick;
    EXPECT_EXIT(r.gradient->startSlice(slice.data(), nullptr, &id), ::testing::ExitedWithCode(255),
                "ofdmTrick: to be implemented.");
    r.params->init_method = static_cast<INIT_METHOD>(7);
    EXPECT_EXIT(r.gradient->startSlice(slice.data(), nullptr, &id), ::testing::ExitedWithCode(255),
                "setInitState: wrong enum state 7.");
}

TEST(SliceStart, ResetsSliceStateAndFillsEverySlot) {
    Recovery r = setUp(15, 15, MIXED_BANK);
    Gradient& g = *r.gradient;
    r.params->init_method = manual;
    r.params->init_peaks = {{2.0, 3.0, {}}};
    g.window_index = 3;
    g.window_max = 5.0;
    g.window_min = 0.5;
    g.best_residue = 1.0;
    g.best_restored = true;
    std::fill(g.residue_window.begin(), g.residue_window.end(), 1.0);
    Kelvorant::error = true;
    std::vector<Complex> slice = sliceOf(ON_GRID);
    const Estimate e = startSlice(g, slice);
    EXPECT_TRUE(e.success);
    EXPECT_FALSE(Kelvorant::error);
    EXPECT_EQ(g.window_index, 0u);
    EXPECT_EQ(g.window_max, 0.0);
    EXPECT_EQ(g.window_min, INF);
    EXPECT_EQ(g.best_residue, INF);
    EXPECT_FALSE(g.best_restored);
    const uint64_t all_bits = ~uint64_t{0};
    for (double entry : g.residue_window) EXPECT_TRUE(sameBits(&entry, reinterpret_cast<const double*>(&all_bits), 1));
    const MeasurementVector& first = g.recover.slots[0].measurements;
    ASSERT_EQ(first.rows(), 153);
    for (const EquationSlot& slot : g.recover.slots) EXPECT_TRUE(slot.measurements == first);
}

// Rows follow the filters, each filter's buckets and each bucket's shifts
// but the first: filter 0 has two rows per bucket, the one-shift filter 1
// none, filter 2 one; together the rows the set-up bound.
TEST(SliceStart, MeasurementRowsFollowFiltersBucketsAndShifts) {
    Recovery r = setUp(15, 15, {{5, 5, 1, 2}, {3, 3, 1, 0}, {3, 5, 1, 1}});
    Gradient& g = *r.gradient;
    r.params->init_method = manual;
    r.params->init_peaks.clear();
    std::vector<Complex> slice = sliceOf(ON_GRID);
    startSlice(g, slice);
    const EquationSlot& slot = g.recover.slots[0];
    ASSERT_EQ(slot.total_buckets, 65u);
    ASSERT_EQ(slot.measurements.rows(), 65);
    const MansourFilter* f = g.filters.data();
    for (unsigned b = 0; b < 25; ++b)
        for (unsigned s = 1; s <= 2; ++s)
            EXPECT_EQ(slot.measurements(2 * b + s - 1), f[0].bucket_values[s][b]) << "bucket " << b << " shift " << s;
    for (unsigned b = 0; b < 15; ++b) EXPECT_EQ(slot.measurements(50 + b), f[2].bucket_values[1][b]) << "bucket " << b;
}

}  // namespace
