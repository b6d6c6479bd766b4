/*
 * Checks the helpers that score recovered peaks, each against an answer obtained another way:
 * worked out by hand, found by trying every permutation, or taken from a closed form. The table
 * tests print the failing row's inputs or its description, so a failure can be traced without a
 * debugger. Grid sizes, noise variance and voting parameters are passed as arguments, so no test
 * here sets up global state or depends on another having run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "common/common.h"
#include "support/accuracy_metrics.h"

namespace {

constexpr double PI = 3.141592653589793;

using Accuracy::assignMinCost;
using Accuracy::matchPeaks;
using Accuracy::positionBound;
using Accuracy::votePasses;
using Accuracy::wrapOffset;

// Linear interpolation between the sorted values, in any input order; the
// ends are the extremes, and no values give NaN.
TEST(Quantile, InterpolatesBetweenTheSortedValues) {
    const std::vector<double> values = {4.0, 1.0, 3.0, 2.0};
    // A quantile q sits at position q * (count - 1) in the sorted list: for q = 0.9 and four
    // values that is 2.7, seven tenths of the way from 3 to 4, hence 3.7.
    const struct {
        double q, expected;
    } cases[] = {{0.0, 1.0}, {0.5, 2.5}, {0.9, 3.7}, {1.0, 4.0}};
    for (const auto& c : cases) EXPECT_NEAR(Accuracy::quantile(values, c.q), c.expected, 1e-12) << c.q;
    EXPECT_EQ(Accuracy::quantile({7.0}, 0.9), 7.0);
    EXPECT_TRUE(std::isnan(Accuracy::quantile({}, 0.5)));
}

TEST(WrapOffset, TakesTheShorterWayRound) {
    struct Case {
        double a, b;
        unsigned N;
        double expected;
    };
    // The result is a - b moved by one period when that is shorter: 0.2 - 14.9 = -14.7 becomes 0.3
    // on 15 cells, and 10 - 2 = 8 exceeds half of 15, so it becomes -7. The sign tells on which
    // side of b the value a lies.
    const Case cases[] = {
        {0.2, 14.9, 15, 0.3}, {14.9, 0.2, 15, -0.3}, {3.0, 1.0, 15, 2.0},
        {1.0, 3.0, 15, -2.0}, {63.5, 0.25, 64, -0.75}, {10.0, 2.0, 15, -7.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(wrapOffset(c.a, c.b, c.N), c.expected, 1e-12) << c.a << " - " << c.b;
}

// Row i is paired with column a[i]. Nothing here checks the indices, so the caller must first make
// sure that a holds valid columns.
double assignmentCost(const std::vector<std::vector<double>>& cost, const std::vector<int>& a) {
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) sum += cost[i][a[i]];
    return sum;
}

TEST(AssignMinCost, EqualsTheBestPermutation) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(0.0, 10.0);
    for (size_t N = 1; N <= 6; ++N)
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<std::vector<double>> cost(N, std::vector<double>(N));
            // Odd trials round the costs to whole numbers, which makes equal sums likely. Several
            // permutations may then be optimal, so the test compares costs and not the assignments
            // themselves.
            for (auto& row : cost)
                for (double& c : row) c = trial % 2 ? std::round(u(gen)) : u(gen);  // with ties
            const std::vector<int> a = assignMinCost(cost);
            std::vector<int> sorted = a;
            std::sort(sorted.begin(), sorted.end());
            // The identity serves twice: it is what a sorted permutation must equal, and it is the
            // ascending start that next_permutation needs to visit all N! orders (720 for N = 6)
            // before it returns false.
            std::vector<int> perm(N);
            std::iota(perm.begin(), perm.end(), 0);
            // A fatal assertion, because assignmentCost below would index outside the matrix with
            // an entry such as -1.
            ASSERT_EQ(sorted, perm) << "not a permutation, N = " << N;
            double best = std::numeric_limits<double>::infinity();
            do best = std::min(best, assignmentCost(cost, perm));
            while (std::next_permutation(perm.begin(), perm.end()));
            EXPECT_NEAR(assignmentCost(cost, a), best, 1e-9) << "N = " << N << ", trial " << trial;
        }
}

// Peaks that share one y differ only in x, so the distance between two of them can be read
// straight off the numbers in the case table.
PeakList onAxis(const std::vector<double>& xs, double y = 4.0) {
    PeakList peaks;
    for (double x : xs) peaks.push_back({x, y, {1.0, 0.0}});
    return peaks;
}

TEST(MatchPeaks, PairsOneToOneWithinTheGate) {
    // Entry i of expected is the index in found of the partner of true peak i, or -1 if it has
    // none.
    struct Case {
        const char* what;
        PeakList truth, found;
        std::vector<int> expected;
    };
    // The gate is 0.5 on the straight-line distance: offsets of 0.4 on both axes give 0.566 and
    // fail. In the summed-distance case both pairings are allowed, but 3.0 with 3.3 and 3.4 with
    // 3.1 cost 0.6, while the crossed pairing costs 0.2.
    const Case cases[] = {
        {"across the grid's edge on both axes", {{0.1, 0.1, {}}}, {{14.9, 14.95, {}}}, {0}},
        {"just outside the gate", onAxis({2.0}), onAxis({2.51}), {-1}},
        {"diagonal beyond the gate though each axis is within", {{2.0, 2.0, {}}},
         {{2.4, 2.4, {}}}, {-1}},
        // Pairing the closest pair first (1.0 with 1.2) would leave 1.5 alone.
        {"most pairs, not the closest pair first", onAxis({1.0, 1.5}), onAxis({1.2, 0.55}),
         {1, 0}},
        {"smallest summed distance among full pairings", onAxis({3.0, 3.4}), onAxis({3.3, 3.1}),
         {1, 0}},
        {"spurious recovered peaks stay unpaired", onAxis({5.0}), onAxis({9.0, 5.1, 12.0}), {1}},
        {"nothing recovered", onAxis({5.0, 8.0}), {}, {-1, -1}},
        {"two recovered near one true peak", onAxis({5.0}), onAxis({5.2, 4.9}), {1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matchPeaks(c.truth, c.found, 15, 15, 0.5), c.expected) << c.what;
}

// One peak on the full n_v x n_h grid: the x information is
// |a|^2 (2 pi / n_v)^2 n_h sum_r (r - mean)^2 / n / variance, so the bound is
// 3 variance n_v^2 / (pi^2 |a|^2 (n_v^2 - 1)), and the same with n_h for y.
double onePeakBound(unsigned N, double amplitude, double variance) {
    // For N = 15, amplitude 1 and variance 1 this is 675 / (pi^2 * 224), about 0.305. N must
    // exceed 1, since a single row or column makes the divisor zero.
    return 3.0 * variance * N * N / (PI * PI * amplitude * amplitude * (N * N - 1.0));
}

TEST(PositionBound, OnePeakOnTheFullGridHasTheClosedForm) {
    // The two sides differ so that exchanged axes would show up. The comparisons below use ratios,
    // which makes the tolerance relative to the size of the bound.
    const unsigned n_v = 15, n_h = 16;
    const double variance = 0.3;
    const PeakList peak = {{3.37, 11.8, std::polar(2.0, 0.7)}};
    const auto bound = positionBound(peak, n_v, n_h, variance, nullptr);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_NEAR(bound[0].x / onePeakBound(n_v, 2.0, variance), 1.0, 1e-9);
    EXPECT_NEAR(bound[0].y / onePeakBound(n_h, 2.0, variance), 1.0, 1e-9);
}

TEST(PositionBound, ReadingAThirdOfTheColumnsTriplesTheRowBound) {
    const unsigned n_v = 15, n_h = 15;
    // make_unique clears the array, so only the cells set below count as read. Each row keeps the
    // same 5 of its 15 columns: the spread over the rows is unchanged while the samples drop to a
    // third, which triples the x bound.
    auto table = std::make_unique<bool[]>(n_v * n_h);
    for (unsigned r = 0; r < n_v; ++r)
        for (unsigned c : {0u, 4u, 5u, 9u, 13u}) table[r * n_h + c] = true;
    const PeakList peak = {{7.6, 2.25, {0.0, 1.0}}};
    const auto bound = positionBound(peak, n_v, n_h, 1.0, table.get());
    EXPECT_NEAR(bound[0].x / onePeakBound(n_v, 1.0, 1.0), 3.0, 1e-9);
}

TEST(PositionBound, SamplesThatAliasTwoPeaksIdentifyNothing) {
    const unsigned n_v = 15, n_h = 15;
    auto every_third = std::make_unique<bool[]>(n_v * n_h);
    for (unsigned r = 0; r < n_v; r += 3)
        for (unsigned c = 0; c < n_h; c += 3) every_third[r * n_h + c] = true;
    // 5 bins apart: on rows that are multiples of 3 the two waves coincide.
    const PeakList peaks = {{2.3, 6.1, {1.0, 0.0}}, {7.3, 6.1, {0.0, 2.0}}};
    // A shift of 5 bins turns the phase by 2 pi 5 r / 15 = 2 pi r / 3, a whole number of turns for
    // r = 0, 3, 6, 9 and 12. The full grid afterwards shows that the sampling, not the pair of
    // peaks, causes the infinite bounds.
    const auto aliased = positionBound(peaks, n_v, n_h, 1.0, every_third.get());
    EXPECT_TRUE(std::isinf(aliased[0].x));
    EXPECT_TRUE(std::isinf(aliased[1].y));
    const auto full = positionBound(peaks, n_v, n_h, 1.0, nullptr);
    EXPECT_TRUE(std::isfinite(full[0].x));
    EXPECT_TRUE(std::isfinite(full[1].y));
}

// A bank whose filters hold the given bucket powers, the last pass's soft
// factor recorded in each, as the vote leaves them.
std::vector<MansourFilter> votedBank(const std::vector<std::vector<double>>& powers, double last) {
    std::vector<MansourFilter> bank(powers.size());
    for (size_t f = 0; f < powers.size(); ++f) {
        bank[f].bucket_power = powers[f];
        bank[f].soft_threshold = last;
    }
    return bank;
}

// The expected counts replay the factors from first to last. With the smallest ratio 9, first 1
// and 4 iterations the step is (9 - 1) / 4 = 2, giving 1, 3, 5, 7 and so 4 passes. With the soft
// factor capped at 5 and 2 iterations it is again 2, giving 1, 3, 5. Where the computed step would
// be tiny, min_step replaces it: 1, 1.5, 2, 2.5.
TEST(VotePasses, CountsTheFactorsFromTheFirstToTheLast) {
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<std::vector<double>> powers;
        double first, min_step, max_soft;
        unsigned max_iter;
        double last;
        unsigned expected;
    };
    // Steps and factors are exact in binary, so the replayed sums meet them.
    const Case cases[] = {
        {"the first pass solved", {{1.0, 4.0}}, 1.0, 0.5, 1000.0, 1000, 1.0, 1},
        {"the smallest step", {{1.0, 4.0}, {1.0, 8.0}}, 1.0, 0.5, 1000.0, 1000, 2.5, 4},
        {"the step from the smallest power ratio (9)", {{1.0, 9.0}, {2.0, 32.0}}, 1.0, 0.125,
         1000.0, 4, 7.0, 4},
        {"the step from the largest soft factor (5)", {{1.0, 64.0}}, 1.0, 0.125, 5.0, 2, 5.0, 3},
        {"powers that are not a number, and a filter of zero powers, are passed over",
         {{NaN, 1.0, 5.0}, {0.0, 0.0}}, 1.0, 0.125, 1000.0, 2, 5.0, 3},
    };
    for (const Case& c : cases) {
        Params p;
        p.soft_power_threshold = c.first;
        p.min_soft_threshold_step = c.min_step;
        p.max_soft_power_threshold = c.max_soft;
        p.max_voting_iter = c.max_iter;
        EXPECT_EQ(votePasses(votedBank(c.powers, c.last), p), c.expected) << c.what;
    }
}

}  // namespace
