#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "gradient/gradient.h"
#include "support/err_capture.h"
#include "support/recovery_fixture.h"
#include "support/slot_checks.h"

namespace {

// ---------------------------------------------------------------------------
// The model against the filter

TEST(ModelMatchesFilter, TemplateColumnEqualsMeasurementsOfUnitPeak) {
    Recovery r = setUp(15, 15, MIXED_BANK);
    Gradient& g = *r.gradient;
    const std::pair<double, double> positions[] = {{2.37, 11.81}, {14.6, 0.2}, {7.5, 7.5}, {0.0, 4.0}};
    for (auto [x, y] : positions) {
        PeakList peak = {{x, y, {1.0, 0.0}}};
        g.measureSlice(sliceOf(peak).data());
        g.recover.claimSlot();
        EquationSlot& slot = g.recover.current();
        ASSERT_TRUE(slot.resetPeaks(peak, 1, nullptr));
        ASSERT_EQ(slot.peak_templates.rows(), 153);
        for (unsigned row = 0; row < slot.total_buckets; ++row)
            EXPECT_LT(std::abs(slot.peak_templates(row, 0) - slot.measurements(row)), 1e-12)
                << x << ", " << y << " row " << row;
    }
    // First row of every bucket: rows of earlier filters, then b (T - 1).
    const EquationSlot& slot = g.recover.current();
    EXPECT_EQ(slot.bucket_meas[0][24], 24 * 3);
    EXPECT_EQ(slot.bucket_meas[1][0], 75);
    EXPECT_EQ(slot.bucket_meas[2][14], 75 + 18 + 14 * 2);
    EXPECT_EQ(slot.bucket_meas[3][1], 75 + 18 + 30 + 2);
}

TEST(ModelMatchesFilter, NoiseFreeSliceGivesTrueValues) {
    Recovery r = setUp(15, 15, MIXED_BANK);
    Gradient& g = *r.gradient;
    const PeakList truth = {{2.37, 11.81, {1.0, 0.5}}, {9.6, 3.2, {-0.7, 1.2}}, {12.05, 7.5, {0.3, -0.4}}};
    g.measureSlice(sliceOf(truth).data());
    PeakList peaks = truth;
    for (Peaks<double>& p : peaks) p.value = Complex();
    double residue = -1.0;
    int id = 0;
    ASSERT_EQ(g.recover.acquireSlot(0, peaks, 3, &residue, &id), SlotOutcome::Rebuilt);
    auto fitted = peaks.begin();
    for (const Peaks<double>& t : truth) EXPECT_LT(std::abs((fitted++)->value - t.value), 1e-9);
    const EquationSlot& slot = g.recover.current();
    EXPECT_LT(residue, 1e-9 * slot.measurements.norm());
    EXPECT_LT((slot.predicted - slot.measurements).norm(), 1e-9);
}

// ---------------------------------------------------------------------------
// Building a system

TEST(ResetPeaks, BlocksFollowPeaksThenLargeBuckets) {
    Recovery r = setUp(15, 15, {{5, 5, 1, 2}});
    Gradient& g = *r.gradient;
    MansourFilter& f = g.filters[0];
    f.large_buckets = {7, 12};
    f.num_large_buckets = 2;
    // Only row 40 (bucket 20, no equation of the system) is measured.
    for (EquationSlot& s : g.recover.slots) {
        s.measurements.setZero(s.total_buckets, 1);
        s.measurements(40) = Complex(3.0, 4.0);
    }
    // Buckets 0, 0 (cell (5, 10)) and 7; bucket 7 is large.
    PeakList peaks = {{0.2, 0.3, {9, 9}}, {5.1, 10.2, {9, 9}}, {1.4, 2.4, {9, 9}}};
    double residue = -1.0;
    g.recover.claimSlot();
    EquationSlot& slot = g.recover.current();
    ASSERT_TRUE(slot.resetPeaks(peaks, 3, &residue));

    EXPECT_EQ(slot.num_equations, 6u);
    EXPECT_EQ(slot.eq_rows, 6u);
    EXPECT_EQ(slot.eq_cols, 3u);
    const std::vector<int32_t> expected_eq = [] {
        std::vector<int32_t> e(25, -1);
        e[0] = 0, e[7] = 2, e[12] = 4;
        return e;
    }();
    EXPECT_EQ(slot.bucket_eq[0], expected_eq);
    EXPECT_EQ(std::vector<int32_t>(slot.eq_meas.begin(), slot.eq_meas.begin() + 6),
              (std::vector<int32_t>{0, 1, 14, 15, 24, 25}));
    EXPECT_EQ(std::vector<int32_t>(slot.eq_peak_count.begin(), slot.eq_peak_count.begin() + 6),
              (std::vector<int32_t>{2, 2, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<int32_t>(slot.peak_buckets.begin(), slot.peak_buckets.begin() + 3),
              (std::vector<int32_t>{0, 0, 7}));
    for (unsigned e = 0; e < 6; ++e)
        for (unsigned p = 0; p < 3; ++p) EXPECT_EQ(slot.systemAt(e, p), slot.peak_templates(slot.eq_meas[e], p));
    expectPseudoInverse(systemOf(slot), pinvOf(slot), 1e-9);
    // Nothing of the system is measured: every value is 0 and the one
    // measured row outside the system is the whole residue.
    for (const Peaks<double>& p : peaks) EXPECT_EQ(p.value, Complex());
    EXPECT_DOUBLE_EQ(residue, 5.0);
}

TEST(ResetPeaks, ColumnCapacity) {
    struct Case { unsigned filters, count; bool built; std::string message; };
    const Case cases[] = {
        {4, 25, true, ""},
        {4, 26, false, errLine(5, "resetPeaks: the size of peak_buckets 104 is too large")},
        {1, 100, true, ""},
        {1, 101, false, errLine(5, "resetPeaks: the size of peak_buckets 101 is too large")},
        // Without filters the column capacity still holds.
        {0, 100, true, ""},
        {0, 101, false, errLine(5, "resetPeaks: the number of peaks 101 is too large")},
    };
    for (const Case& c : cases) {
        Recovery r = setUp(15, 15, std::vector<FilterSetting>(c.filters, FilterSetting{5, 5, 1, 1}));
        Gradient& g = *r.gradient;
        randomMeasurements(g, 3);
        PeakList peaks = spreadPeaks(c.count);
        ErrCapture capture;
        g.recover.claimSlot();
        EquationSlot& slot = g.recover.current();
        EXPECT_EQ(slot.resetPeaks(peaks, c.count, nullptr), c.built) << c.filters << " " << c.count;
        EXPECT_EQ(capture.text(), c.message);
        EXPECT_EQ(slot.num_peaks, c.count);
        EXPECT_FALSE(Kelvorant::error);
    }
}

TEST(ResetPeaks, NonFinitePositionIsRefused) {
    Recovery r = setUp(15, 15, {{5, 5, 1, 1}});
    Gradient& g = *r.gradient;
    randomMeasurements(g, 4);
    const std::pair<double, double> bad[] = {{NaN, 2.0}, {3.0, -INF}};
    for (auto [x, y] : bad) {
        PeakList peaks = {{1.0, 1.0, {}}, {x, y, {}}};
        ErrCapture capture;
        int id = -1;
        EXPECT_EQ(g.recover.acquireSlot(-1, peaks, 2, nullptr, &id), SlotOutcome::NotBuilt);
        EXPECT_EQ(capture.text(), errLine(5, "resetPeaks: peak 1 has a position that is not finite"));
        EXPECT_FALSE(Kelvorant::error);
    }
}

// The blocks of large buckets and of peaks alike stop at 250 equations.
TEST(ResetPeaks, EquationCapacity) {
    // A 15 x 15 grid of single-row buckets and a 5 x 5 grid of two-row
    // buckets: one peak gives 1 + 2 equations, each large bucket of the first
    // filter one more and of the second two more.
    const std::vector<FilterSetting> large_bank = {{15, 15, 1, 1}, {5, 5, 2, 1}};
    // 3 x 3 buckets of 35 equations each: 8 peaks in distinct buckets need
    // 280 equations, the eighth peak's block passes the capacity.
    const std::vector<FilterSetting> wide_blocks = {{3, 3, 18, 18}};
    PeakList eight;
    for (unsigned b = 0; b < 8; ++b) eight.push_back({b / 3 + 0.2, b % 3 - 0.1, {}});
    struct Case {
        const char* name;
        std::vector<FilterSetting> bank;
        std::vector<unsigned> large;  // large buckets 1, 2, ... of each filter
        PeakList peaks;
        SlotOutcome outcome;
        unsigned equations;  // a refused block is neither counted nor recorded
        std::string message;
    };
    const Case cases[] = {
        {"large buckets reach 250", large_bank, {223, 12}, {{0.2, 0.2, {}}}, SlotOutcome::Rebuilt, 250, ""},
        {"a large bucket passes 250", large_bank, {224, 12}, {{0.2, 0.2, {}}}, SlotOutcome::NotBuilt, 249,
         errLine(5, "resetPeaks: the number of equations 251 is too large")},
        {"a peak's bucket passes 250", wide_blocks, {0}, eight, SlotOutcome::NotBuilt, 245,
         errLine(5, "resetPeaks: the number of equations 280 is too large")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recovery r = setUp(15, 15, c.bank);
        Gradient& g = *r.gradient;
        randomMeasurements(g, 5);
        for (unsigned f = 0; f < c.large.size(); ++f) {
            for (unsigned b = 1; b <= c.large[f]; ++b) g.filters[f].large_buckets.push_back(b);
            g.filters[f].num_large_buckets = c.large[f];
        }
        PeakList peaks = c.peaks;
        const unsigned count = static_cast<unsigned>(peaks.size());
        ErrCapture capture;
        int id = -1;
        double residue = -1.0;
        EXPECT_EQ(g.recover.acquireSlot(-1, peaks, count, &residue, &id), c.outcome);
        EXPECT_EQ(capture.text(), c.message);
        EXPECT_EQ(g.recover.current().num_equations, c.equations);
        blocksOf(g.recover.current());  // the recorded blocks fill the counted equations
        EXPECT_EQ(id, 0);
        EXPECT_EQ(Kelvorant::error, c.outcome == SlotOutcome::NotBuilt);
        EXPECT_EQ(residue >= 0.0, c.outcome == SlotOutcome::Rebuilt);  // a failed build writes none
        // The failed slot keeps its id but is marked: looking it up builds again.
        EXPECT_EQ(g.recover.slot_ids[0], 0);
        EXPECT_EQ(g.recover.slot_unusable[0], c.outcome == SlotOutcome::NotBuilt);
        EXPECT_EQ(g.recover.acquireSlot(id, peaks, count, nullptr, nullptr) == SlotOutcome::Hit,
                  c.outcome == SlotOutcome::Rebuilt);
    }
}

TEST(ResetPeaks, EmptyListLeavesEmptySystem) {
    Recovery r = setUp(15, 15, {{5, 5, 1, 2}});
    Gradient& g = *r.gradient;
    randomMeasurements(g, 6);
    PeakList peaks = spreadPeaks(3);
    g.recover.claimSlot();
    EquationSlot& slot = g.recover.current();
    ASSERT_TRUE(slot.resetPeaks(peaks, 3, nullptr));
    ASSERT_GT(slot.eq_rows, 0u);

    PeakList empty;
    double residue = -1.0;
    EXPECT_FALSE(slot.resetPeaks(empty, 0, &residue));
    EXPECT_EQ(residue, -1.0);
    EXPECT_EQ(slot.num_peaks, 0u);
    EXPECT_EQ(slot.num_equations, 0u);
    EXPECT_EQ(slot.eq_rows, 0u);
    EXPECT_EQ(slot.eq_cols, 0u);
    EXPECT_EQ(slot.peak_templates.rows(), 50);
    EXPECT_EQ(slot.peak_templates.cols(), 0);
    EXPECT_EQ(slot.predicted.cols(), 0);
    EXPECT_EQ(slot.eq_values.rows(), 0);
    EXPECT_EQ(slot.bucket_eq[0], std::vector<int32_t>(25, -1));
    // A lookup that rebuilds an empty list succeeds.
    EXPECT_EQ(g.recover.acquireSlot(-1, empty, 0, &residue, nullptr), SlotOutcome::Rebuilt);
    EXPECT_EQ(residue, -1.0);
}

TEST(ResetPeaks, OneShiftFilterOwnsNoEquations) {
    Recovery r = setUp(15, 15, {{5, 5, 1, 1}, {3, 3, 1, 0}});
    Gradient& g = *r.gradient;
    randomMeasurements(g, 7);
    g.filters[1].large_buckets = {4};
    g.filters[1].num_large_buckets = 1;
    PeakList peaks = {{0.2, 0.3, {}}, {6.9, 8.1, {}}};
    double residue = -1.0;
    int id = -1;
    ASSERT_EQ(g.recover.acquireSlot(-1, peaks, 2, &residue, &id), SlotOutcome::Rebuilt);
    const EquationSlot& slot = g.recover.current();
    EXPECT_EQ(slot.total_buckets, 25u);
    EXPECT_EQ(slot.bucket_eq[1], std::vector<int32_t>(9, -1));
    EXPECT_EQ(slot.num_equations, 2u);
    EXPECT_EQ(slot.peak_buckets[1], 0);  // peak 0 in filter 1: cell (0, 0)
    EXPECT_EQ(slot.peak_buckets[3], 5);  // peak 1 in filter 1: cell (7, 8)
    EXPECT_GE(residue, 0.0);
}

TEST(RecomputePinv, SingularValueCutIsAbsoluteAndInclusive) {
    auto slot = std::make_unique<EquationSlot>();
    struct Case { double small; double inverse; };
    const Case cases[] = {{1e-4, 0.0}, {1.0001e-4, 1.0 / 1.0001e-4}};
    for (const Case& c : cases) {
        Eigen::MatrixXcd a = Eigen::MatrixXcd::Zero(3, 2);
        a(0, 0) = 2.0;
        a(2, 1) = c.small;
        setSystem(*slot, a);
        slot->recomputePinv(slot->pinv);
        EXPECT_DOUBLE_EQ(slot->inv_singular_values[0], 0.5);
        EXPECT_DOUBLE_EQ(slot->inv_singular_values[1], c.inverse);
        EXPECT_NEAR(std::abs(slot->pinvAt(1, 2)), c.inverse, 1e-6 * c.inverse + 1e-12);
    }
}

// ---------------------------------------------------------------------------
// Rank-one update of the pseudo-inverse

struct UpdateCase {
    const char* name;
    unsigned m, n;
    UpdateForm form;
    unsigned index;
    // StrayPinv: P is the pseudo-inverse plus a term that vanishes on the
    // range of A, so that v stays 0.
    enum Shape { Random, DuplicateColumn, ZeroRowAtIndex, StrayPinv, Given } shape;
    enum Change { RandomChange, ZeroIt } change;
    int recomputed;  // the path the update has to take
    // Given: A and P row-major, and the change (c or d) entered as is.
    std::vector<Complex> given_a{}, given_pinv{}, given_change{};
};

const UpdateCase UPDATE_CASES[] = {
    {"column of a full-rank system", 8, 3, UpdateForm::Column, 1, UpdateCase::Random, UpdateCase::RandomChange, 0},
    {"row of a full-rank system", 8, 3, UpdateForm::Row, 5, UpdateCase::Random, UpdateCase::RandomChange, 0},
    {"appended zero row filled", 8, 3, UpdateForm::Row, 7, UpdateCase::ZeroRowAtIndex, UpdateCase::RandomChange, 0},
    {"row zeroed before its deletion", 8, 3, UpdateForm::Row, 4, UpdateCase::Random, UpdateCase::ZeroIt, 0},
    {"square system, column", 4, 4, UpdateForm::Column, 3, UpdateCase::Random, UpdateCase::RandomChange, 0},
    // |v|^2 = 0.5: the column has an identical twin
    {"column with an identical twin", 8, 3, UpdateForm::Column, 0, UpdateCase::DuplicateColumn, UpdateCase::RandomChange, 1},
    // beta = 0: the column of a full-rank system becomes zero
    {"column zeroed before its deletion", 8, 3, UpdateForm::Column, 2, UpdateCase::Random, UpdateCase::ZeroIt, 1},
    // v = e_j^H, |v|^2 = 1: no equations
    {"column of a system without equations", 0, 2, UpdateForm::Column, 1, UpdateCase::Random, UpdateCase::RandomChange, 1},
    // A = [1] becomes [0.001i]: beta = 0.001i, |beta|^2 exactly 1e-6
    {"|beta|^2 at its bound recomputes", 1, 1, UpdateForm::Column, 0, UpdateCase::Given, UpdateCase::RandomChange, 1,
     {1.0}, {1.0}, {Complex(-1.0, 0.001)}},
    // A = [1 0] becomes [1 0.06-0.08i]: h = 0, v = conj(d), |v|^2 exactly
    // 0.01. The absolute bound lets the closed form through, but v is all of
    // d, a direction the formula cannot see.
    {"|v|^2 at its bound, all of d, recomputes", 1, 2, UpdateForm::Row, 0, UpdateCase::Given,
     UpdateCase::RandomChange, 1, {1.0, 0.0}, {1.0, 0.0}, {0.0, Complex(0.06, 0.08)}},
    // The closed form carries the stray term along; the check of its result
    // finds that P y no longer solves the least-squares problem.
    {"closed form from a stray P recomputes", 8, 3, UpdateForm::Column, 1, UpdateCase::StrayPinv,
     UpdateCase::RandomChange, 1},
    // A wide system, whose fresh P is checked too: its rows have full rank
    // but P A is no identity, so v is large.
    {"row of a wide system", 3, 7, UpdateForm::Row, 1, UpdateCase::Random, UpdateCase::RandomChange, 1},
};

// Moves P off the pseudo-inverse of A by a small term outside the range of
// A, which the closed forms carry along and the check of their result finds.
template <typename Random>
void addStrayPinv(EquationSlot& slot, const Eigen::MatrixXcd& a, Random& random) {
    const Eigen::Index m = a.rows(), n = a.cols();
    Eigen::VectorXcd outside = Eigen::VectorXcd::NullaryExpr(m, random);
    outside -= a * (pinvOf(slot) * outside);  // orthogonal to the range of A
    const Eigen::MatrixXcd stray = 1e-3 * Eigen::VectorXcd::NullaryExpr(n, random) * outside.adjoint();
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index e = 0; e < m; ++e)
            slot.pinvAt(static_cast<unsigned>(i), static_cast<unsigned>(e)) += stray(i, e);
}

// After an update: A changed only where expected, P its pseudo-inverse, by
// the closed form or recomputed as said, and the spare the previous P.
void expectUpdated(EquationSlot& slot, const Eigen::MatrixXcd& expected, const Eigen::MatrixXcd& before,
                   int recomputed) {
    EXPECT_EQ(slot.pinv_recomputed, recomputed);
    EXPECT_TRUE(systemOf(slot) == expected);
    expectPseudoInverse(expected, pinvOf(slot), 1e-9);
    std::swap(slot.pinv, slot.pinv_spare);
    EXPECT_TRUE(pinvOf(slot) == before);
}

TEST(RankOneUpdate, PseudoInverseFollowsEachChange) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const auto random = [&] { return Complex(u(gen), u(gen)); };
    auto slot = std::make_unique<EquationSlot>();
    for (const UpdateCase& c : UPDATE_CASES) {
        SCOPED_TRACE(c.name);
        const bool given = c.shape == UpdateCase::Given;
        Eigen::MatrixXcd a(c.m, c.n);
        for (Eigen::Index i = 0; i < a.size(); ++i) a(i) = random();
        if (c.shape == UpdateCase::DuplicateColumn) a.col(1) = a.col(0);
        if (c.shape == UpdateCase::ZeroRowAtIndex) a.row(c.index).setZero();
        using RowMajor = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
        if (given) a = Eigen::Map<const RowMajor>(c.given_a.data(), c.m, c.n);
        setSystem(*slot, a);
        if (given) {
            std::copy(c.given_pinv.begin(), c.given_pinv.end(), slot->pinv.begin());
        } else {
            slot->recomputePinv(slot->pinv);
        }
        if (c.shape == UpdateCase::StrayPinv) addStrayPinv(*slot, a, random);
        const Eigen::MatrixXcd before = pinvOf(*slot);
        if (c.shape != UpdateCase::StrayPinv) expectPseudoInverse(a, before, 1e-9);

        Eigen::MatrixXcd expected = a;
        const auto change = [&](unsigned k, Complex zeroing) {
            return given ? c.given_change[k] : c.change == UpdateCase::ZeroIt ? zeroing : random();
        };
        if (c.form == UpdateForm::Column) {
            for (unsigned e = 0; e < c.m; ++e) {
                slot->update_c[e] = change(e, -a(e, c.index));
                expected(e, c.index) += slot->update_c[e];
            }
        } else {
            for (unsigned p = 0; p < c.n; ++p) {
                slot->update_d[p] = given ? change(p, 0.0) : std::conj(change(p, -a(c.index, p)));
                expected(c.index, p) += std::conj(slot->update_d[p]);
            }
        }
        slot->rankOneUpdate(c.form, c.index);
        expectUpdated(*slot, expected, before, c.recomputed);
    }
}

TEST(RankOneUpdate, ChainOfUpdatesStaysPseudoInverse) {
    std::mt19937 gen(12);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto slot = std::make_unique<EquationSlot>();
    Eigen::MatrixXcd a(12, 4);
    for (Eigen::Index i = 0; i < a.size(); ++i) a(i) = Complex(u(gen), u(gen));
    setSystem(*slot, a);
    slot->recomputePinv(slot->pinv);
    for (unsigned step = 0; step < 20; ++step) {
        if (step % 2 == 0) {
            const unsigned j = step / 2 % 4;
            for (unsigned e = 0; e < 12; ++e) slot->update_c[e] = 0.3 * Complex(u(gen), u(gen));
            slot->rankOneUpdate(UpdateForm::Column, j);
        } else {
            const unsigned i = step % 12;
            for (unsigned p = 0; p < 4; ++p) slot->update_d[p] = 0.3 * Complex(u(gen), u(gen));
            slot->rankOneUpdate(UpdateForm::Row, i);
        }
        EXPECT_EQ(slot->pinv_recomputed, 0) << step;
    }
    expectPseudoInverse(systemOf(*slot), pinvOf(*slot), 1e-8);
}

// A zeroed column of a full-column-rank system takes the closed form of a
// deletion; where that cannot hold, the pseudo-inverse is recomputed. Either
// way P is the pseudo-inverse of A with the column zeroed, and the spare
// holds the one before.
TEST(ZeroColumn, PseudoInverseOfTheRemainingColumns) {
    struct Case {
        const char* name;
        unsigned m, n, column;
        bool twin;     // column 1 equals column 0
        bool stray;    // P off the pseudo-inverse outside the range of A
        int recomputed;
    };
    const Case cases[] = {
        {"full column rank", 8, 3, 1, false, false, 0},
        {"last column of a square system", 4, 4, 3, false, false, 0},
        {"the only column", 5, 1, 0, false, false, 0},
        // v is large: the other columns lose a direction with this one
        {"column with an identical twin", 8, 3, 1, true, false, 1},
        // Only the test of v keeps the closed form out: it would zero the
        // twin's row too, and a P of 0 passes the check of the result.
        {"one of two identical columns", 8, 2, 0, true, false, 1},
        // v stays 0, but the check of the result finds P y off
        {"stray pseudo-inverse", 8, 3, 2, false, true, 1},
        {"no equations", 0, 2, 1, false, false, 1},
    };
    std::mt19937 gen(13);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const auto random = [&] { return Complex(u(gen), u(gen)); };
    auto slot = std::make_unique<EquationSlot>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::MatrixXcd a = Eigen::MatrixXcd::NullaryExpr(c.m, c.n, random);
        if (c.twin) a.col(1) = a.col(0);
        setSystem(*slot, a);
        slot->recomputePinv(slot->pinv);
        if (c.stray) addStrayPinv(*slot, a, random);
        const Eigen::MatrixXcd before = pinvOf(*slot);
        slot->zeroColumn(c.column);
        Eigen::MatrixXcd expected = a;
        expected.col(c.column).setZero();
        expectUpdated(*slot, expected, before, c.recomputed);
    }
}

}  // namespace
