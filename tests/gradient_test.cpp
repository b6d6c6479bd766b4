/*
 * Checks the recovery object against independent references: direct Fourier sums, an SVD
 * pseudo-inverse, hand-counted blocks and complete rebuilds. setUp flattens a filter bank into
 * parameters, sets the global grid and binds the slots; sliceOf or randomMeasurements then supply
 * data, and a slot builds, edits or caches a system from it. The grid, the sinc buffers and
 * Kelvorant::error are process-wide, so a test sets the grid before it makes peaks or slices.
 * ErrCapture collects the diagnostics, which are compared word for word.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/common.h"
#include "filter/filter.h"
#include "gradient/gradient.h"
#include "params/params.h"
#include "support/dft.h"
#include "support/err_capture.h"

namespace {

constexpr double PI = 3.141592653589793;
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// The kernel buffers get one zeroed entry per row and per column, as generateSincTemplate fills
// them. Anything that reads the grid, such as sliceOf and spreadPeaks, takes the size set last, so
// the order of calls matters across a whole test.
void setGrid(unsigned n_v, unsigned n_h) {
    Kelvorant::n_v = n_v;
    Kelvorant::n_h = n_h;
    Kelvorant::n = n_v * n_h;
    Utils::verticalSinc.assign(n_v, Complex());
    Utils::horizontalSinc.assign(n_h, Complex());
}

// One filter as the parameter arrays describe it.
struct FilterSetting {
    unsigned b_v, b_h;  // bucket grid
    // Together they give t_v + t_h - 1 equations per bucket, the first shift being left out: {5,
    // 5, 2, 2} has 25 buckets of 3 rows, 75 in all, and {3, 3, 1, 0} has none.
    unsigned t_v, t_h;  // shift counts
    // A 2 x 2 matrix with the diagonal at indices 0 and 3. With the default identity and no
    // offset, a cell's bucket is (row mod b_v) * b_h + column mod b_h, the formula the block tests
    // count with.
    std::array<unsigned, 4> p = {1, 0, 0, 1};
    std::array<int, 2> t = {0, 0};
    std::array<int, 2> first_shift = {0, 0};
};

// Flattens the filters into the parallel arrays of Params: two entries per filter in ws,
// init_shifts, shifts and freq_offsets, four in perm_matrices, so filter f starts at 2f or 4f.
// setParameters refuses arrays that are too short for the number of filters.
std::unique_ptr<Params> bankParams(const std::vector<FilterSetting>& bank) {
    auto p = std::make_unique<Params>();
    p->num_filters = static_cast<unsigned>(bank.size());
    // Entries present after construction would push the filters away from the positions their
    // index gives.
    p->ws.clear();
    p->init_shifts.clear();
    p->shifts.clear();
    p->perm_matrices.clear();
    p->freq_offsets.clear();
    for (const FilterSetting& f : bank) {
        p->ws.insert(p->ws.end(), {f.b_v, f.b_h});
        p->init_shifts.insert(p->init_shifts.end(), {f.first_shift[0], f.first_shift[1]});
        p->shifts.insert(p->shifts.end(), {f.t_v, f.t_h});
        p->perm_matrices.insert(p->perm_matrices.end(), f.p.begin(), f.p.end());
        p->freq_offsets.insert(p->freq_offsets.end(), {f.t[0], f.t[1]});
    }
    p->residue_window_size = 4;
    p->scaling_threshold = 0.0;
    return p;
}

// The parameters outlive the recovery object that points at them.
struct Recovery {
    // Members are destroyed in reverse order, so params has to stay declared before gradient,
    // which holds a raw pointer to it. Tests rely on that pointer too: they change r.params after
    // setUp, and the next slice start sees the new values.
    std::unique_ptr<Params> params;
    std::unique_ptr<Gradient> gradient;
};

// The order is fixed: the grid before the Gradient is made, then setParameters, which makes the
// filters, then setRecovery, which binds the slots to them; without a bank setRecovery ends the
// process. The error flag is global and may be left raised by an earlier test, so it is lowered
// last.
Recovery setUp(unsigned n_v, unsigned n_h, const std::vector<FilterSetting>& bank) {
    Recovery r{bankParams(bank), nullptr};
    setGrid(n_v, n_h);
    r.gradient = std::make_unique<Gradient>(r.params.get());
    r.gradient->setParameters(r.params.get());
    r.gradient->setRecovery();
    Kelvorant::error = false;
    return r;
}

// Time samples of a sum of peaks, as a slice whose spectrum (DFT / sqrt(n))
// holds exactly those peaks.
std::vector<Complex> sliceOf(const PeakList& peaks) {
    // x runs with the rows and y with the columns. Each sample of a peak has magnitude |value| /
    // sqrt(n), so a transform divided by sqrt(n) adds n of them in phase at an on-grid peak and
    // returns n * value / n = value. An empty list gives a zero slice.
    const unsigned n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    std::vector<Complex> slice(Kelvorant::n);
    for (const Peaks<double>& peak : peaks)
        for (unsigned r = 0; r < n_v; ++r)
            for (unsigned c = 0; c < n_h; ++c)
                slice[r * n_h + c] += peak.value *
                                      std::exp(Complex(0, 2 * PI * (peak.x * r / n_v + peak.y * c / n_h))) /
                                      std::sqrt(static_cast<double>(Kelvorant::n));
    return slice;
}

// One generator runs on through the slots, so each slot gets different numbers, and a comparison
// between two slots must copy the measurements first, as expectMatchesRebuild does. The sizes come
// from total_buckets, so the slots have to be bound before.
void randomMeasurements(Gradient& g, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (EquationSlot& slot : g.recover.slots) {
        slot.measurements.resize(slot.total_buckets, 1);
        for (unsigned i = 0; i < slot.total_buckets; ++i) slot.measurements(i) = Complex(u(gen), u(gen));
    }
}

// count peaks spread over the grid, value 0.
PeakList spreadPeaks(unsigned count) {
    // The positions wrap on the grid set at the time of the call: with 15 rows, peak 4 has x =
    // 0.37 + 14.84 = 15.21, which becomes 0.21. A call made while an earlier test's grid still
    // stands gives other peaks, hence the setGrid calls before some of the uses.
    PeakList peaks;
    for (unsigned p = 0; p < count; ++p)
        peaks.push_back({std::fmod(0.37 + 3.71 * p, Kelvorant::n_v),
                         std::fmod(0.58 + 5.13 * p, Kelvorant::n_h), Complex()});
    return peaks;
}

// Reads through systemAt, so the tests compare matrices by row and column and do not depend on how
// the slot lays out its storage.
Eigen::MatrixXcd systemOf(EquationSlot& s) {
    Eigen::MatrixXcd a(s.eq_rows, s.eq_cols);
    for (unsigned e = 0; e < s.eq_rows; ++e)
        for (unsigned i = 0; i < s.eq_cols; ++i) a(e, i) = s.systemAt(e, i);
    return a;
}

// pinv has the transposed shape: one row per peak column, one column per equation.
Eigen::MatrixXcd pinvOf(EquationSlot& s) {
    Eigen::MatrixXcd p(s.eq_cols, s.eq_rows);
    for (unsigned i = 0; i < s.eq_cols; ++i)
        for (unsigned e = 0; e < s.eq_rows; ++e) p(i, e) = s.pinvAt(i, e);
    return p;
}

// Loads a bare matrix and its dimensions. num_equations, the blocks and the measurements stay as
// they were, so a slot filled this way serves recomputePinv and rankOneUpdate but not a solve.
void setSystem(EquationSlot& s, const Eigen::MatrixXcd& a) {
    s.eq_rows = static_cast<unsigned>(a.rows());
    s.eq_cols = static_cast<unsigned>(a.cols());
    for (unsigned e = 0; e < s.eq_rows; ++e)
        for (unsigned i = 0; i < s.eq_cols; ++i) s.systemAt(e, i) = a(e, i);
}

// Equations of each block, by filter and bucket: first equation's count and
// the measurement rows in block order.
struct Block {
    int32_t count;
    std::vector<int32_t> rows;
    bool operator==(const Block& o) const { return count == o.count && rows == o.rows; }
};

// Keys each block by filter and bucket, which makes two slots comparable even when their blocks
// sit in different places of the equation list. On the way it counts the owners of every equation:
// 0 would be a gap, 2 an overlap, and either fails the comparison with all ones.
std::map<std::pair<unsigned, unsigned>, Block> blocksOf(const EquationSlot& s) {
    std::map<std::pair<unsigned, unsigned>, Block> blocks;
    std::vector<int> owners(s.num_equations, 0);
    for (unsigned f = 0; f < s.num_filters; ++f) {
        const unsigned size = rowsPerBucket(s.filters[f]);
        for (unsigned b = 0; b < s.bucket_eq[f].size(); ++b) {
            const int32_t first = s.bucket_eq[f][b];
            if (first < 0) continue;
            Block block{s.eq_peak_count[first], {}};
            for (unsigned k = 0; k < size; ++k) {
                // The failure is recorded first; the break then keeps owners and eq_meas from
                // being read past the equations in use.
                EXPECT_LT(first + k, s.num_equations) << "filter " << f << " bucket " << b;
                if (first + k >= s.num_equations) break;
                owners[first + k] += 1;
                block.rows.push_back(s.eq_meas[first + k]);
            }
            blocks[{f, b}] = block;
        }
    }
    // The blocks fill the equations without gaps or overlaps.
    EXPECT_EQ(owners, std::vector<int>(s.num_equations, 1));
    return blocks;
}

// V S^+ U^H by a divide-and-conquer SVD, another algorithm than the one
// under test; singular values below 1e-10 of the largest count as zero.
Eigen::MatrixXcd svdPseudoInverse(const Eigen::MatrixXcd& a) {
    // Thin factors are enough, since the further columns of U and V would be paired with no
    // singular value. The values come sorted from largest to smallest, so s(0) is the scale of the
    // cut.
    Eigen::BDCSVD<Eigen::MatrixXcd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd& s = svd.singularValues();
    Eigen::VectorXd inverse = Eigen::VectorXd::Zero(s.size());
    for (Eigen::Index i = 0; i < s.size(); ++i)
        if (s(i) > 1e-10 * s(0)) inverse(i) = 1.0 / s(i);
    return svd.matrixV() * inverse.asDiagonal() * svd.matrixU().adjoint();
}

// The four Moore-Penrose conditions, and agreement with the SVD
// pseudo-inverse.
void expectPseudoInverse(const Eigen::MatrixXcd& a, const Eigen::MatrixXcd& p, double tol) {
    // An empty matrix has nothing to check and is kept from the SVD. The reference cuts singular
    // values at 1e-10 of the largest while the slot cuts at 1e-4 absolute, so the two can agree
    // only if a test matrix has no singular value between these cuts. tol is an absolute bound on
    // the Frobenius norm of each difference.
    if (a.size() == 0) return;
    EXPECT_LT((a * p * a - a).norm(), tol);
    EXPECT_LT((p * a * p - p).norm(), tol);
    EXPECT_LT(((a * p).adjoint() - a * p).norm(), tol);
    EXPECT_LT(((p * a).adjoint() - p * a).norm(), tol);
    EXPECT_LT((p - svdPseudoInverse(a)).norm(), tol);
}

// ---------------------------------------------------------------------------
// Dirichlet kernel and sinc templates

// (1/N) sum_t exp(2 pi i x t / N) exp(-2 pi i k t / N): bin k of the DFT of
// a unit exponential at frequency x, divided by N.
Complex directDft(double x, unsigned k, unsigned N) {
    // The sum runs over all N samples and uses no closed form, so it shares no formula with the
    // kernel. For x = k each term is 1 and the result is N / N = 1.
    Complex sum;
    for (unsigned t = 0; t < N; ++t) sum += std::exp(Complex(0, 2 * PI * (x - k) * t / N));
    return sum / static_cast<double>(N);
}

// 15 and 16 cover an odd and an even length. Each position goes to both axes: 2.37 + 15 is one
// period off for the rows, 2.37 + 16 for the columns, and the direct sum repeats in the same way
// because t is an integer.
TEST(DirichletKernel, MatchesDirectDftOfUnitExponential) {
    setGrid(15, 16);
    // on-grid, off-grid, negative, and one period away
    const double positions[] = {3.0, 2.37, -0.6, 2.37 + 15.0, 2.37 + 16.0, 14.999};
    for (double pos : positions) {
        generateSincTemplate(pos, pos);
        for (unsigned k = 0; k < 15; ++k)
            EXPECT_LT(std::abs(Utils::verticalSinc[k] - directDft(pos, k, 15)), 1e-12) << pos << " " << k;
        for (unsigned k = 0; k < 16; ++k)
            EXPECT_LT(std::abs(Utils::horizontalSinc[k] - directDft(pos, k, 16)), 1e-12) << pos << " " << k;
    }
}

// On a grid point the kernel's quotient is 0/0 in the peak's own bin and must be replaced by its
// limit 1 without rounding. One bin further the sine of a multiple of pi comes out as a tiny
// rounding remainder, so the neighbour is nearly but not exactly 0.
TEST(DirichletKernel, ZeroOverZeroIsExactlyOne) {
    setGrid(15, 16);
    generateSincTemplate(4.0, 0.0);
    EXPECT_EQ(Utils::verticalSinc[4], Complex(1.0, 0.0));
    EXPECT_EQ(Utils::horizontalSinc[0], Complex(1.0, 0.0));
    EXPECT_NE(Utils::verticalSinc[5], Complex(0.0, 0.0));  // small, not exactly zero
    EXPECT_LT(std::abs(Utils::verticalSinc[5]), 1e-14);
    // A coordinate that is not a number makes every ratio 0/0-like.
    generateSincTemplate(NaN, 1.5);
    for (const Complex& v : Utils::verticalSinc) EXPECT_EQ(v, Complex(1.0, 0.0));
}

// The two buffers are factors of one sample: row entry r times column entry c has magnitude 1 /
// (sqrt(15) * 4) = 1 / sqrt(240), the value sliceOf gives a unit peak on this 15 x 16 grid. So
// each axis carries its own 1 / sqrt(N).
TEST(SincTemplate, TimeDomainFormHoldsUnitSamples) {
    setGrid(15, 16);
    generateSincTemplate(2.37, 11.5, SincForm::TimeDomain);
    for (unsigned k = 0; k < 15; ++k)
        EXPECT_LT(std::abs(Utils::verticalSinc[k] - std::exp(Complex(0, 2 * PI * k * 2.37 / 15)) / std::sqrt(15.0)),
                  1e-13);
    for (unsigned k = 0; k < 16; ++k)
        EXPECT_LT(std::abs(Utils::horizontalSinc[k] - std::exp(Complex(0, 2 * PI * k * 11.5 / 16)) / 4.0),
                  1e-13);
}

// An empty vector stands for the missing buffer. EXPECT_EXIT runs the call in a child process, so
// the parent goes on, and setGrid restores both buffers before the second one is emptied, which
// lets each half test a single missing buffer. The test ends with an empty row buffer, so a later
// test has to set its own grid first.
TEST(SincTemplateDeathTest, MissingBufferEndsProcess) {
    setGrid(15, 16);
    Utils::horizontalSinc.clear();
    EXPECT_EXIT(generateSincTemplate(1.0, 2.0), ::testing::ExitedWithCode(255),
                "generateSincTemplate: null pointer");
    setGrid(15, 16);
    Utils::verticalSinc.clear();
    EXPECT_EXIT(generateSincTemplate(1.0, 2.0), ::testing::ExitedWithCode(255),
                "generateSincTemplate: null pointer");
}

// In units of the smallest subnormal, pi times the argument rounds to 3, and 3/16 rounds to 0. The
// quotient is then nonzero over zero, which is infinite, unlike the 0/0 of an on-grid bin that
// yields 1.
TEST(SincNDeathTest, InfiniteRatioEndsProcess) {
    // pi times the smallest subnormal survives, its sixteenth underflows to 0.
    EXPECT_EXIT(sincN(5e-324, 16), ::testing::ExitedWithCode(255), "sincN: get infinity value");
}

// ---------------------------------------------------------------------------
// Peak buckets

TEST(PeakBucket, RoundsHalvesAwayFromZeroAndWraps) {
    // The filter uses the identity, so the expected bucket follows from the wrapped cell. (2.5,
    // -2.5) rounds to (3, -3), wraps to (3, 12) and lies in bucket 3 * 5 + 2 = 17; -0.6 rounds to
    // -1, which is row 14 and bucket 20.
    Recovery r = setUp(15, 15, {{5, 5, 1, 1}});
    const Filter& f = r.gradient->filters[0];
    struct Case { double x, y; unsigned row, col; };
    const Case cases[] = {
        {-0.4, 0.0, 0, 0}, {-0.6, 0.0, 14, 0}, {14.6, 0.0, 0, 0}, {2.5, -2.5, 3, 12},
        {1e12, 0.4, 10, 0},  // far beyond the 32-bit range: 10^12 mod 15 = 10
    };
    for (const Case& c : cases)
        EXPECT_EQ(peakBucket({c.x, c.y, {}}, f), (c.row % 5) * 5 + c.col % 5) << c.x << ", " << c.y;
}

// ---------------------------------------------------------------------------
// The model against the filter

// Four filters of co-prime or equal grids: identity, general and diagonal
// permutations, offsets and first shifts away from 0.
const std::vector<FilterSetting> MIXED_BANK = {
    {5, 5, 2, 2, {1, 0, 0, 1}, {0, 0}, {1, 2}},
    {3, 3, 1, 2, {2, 1, 1, 1}, {1, 0}, {3, 1}},
    {5, 3, 2, 1, {2, 0, 0, 7}, {3, 4}, {0, 5}},
    {3, 5, 1, 2, {1, 2, 0, 1}, {2, 2}, {4, 4}},
};

// Ties two computations of the same numbers together: the filter measures a slice holding one unit
// peak, and the slot predicts that peak's column from its position. A disagreement about
// permutation, offset or shift order shows as a difference in some row. measureSlice comes before
// claimSlot, and the claimed slot already holds the new measurements.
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
        // Rows per filter: 25 * 3, 9 * 2, 15 * 2 and 15 * 2, so 75 + 18 + 30 + 30 = 153.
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

// The system gets positions alone; the values are cleared so that the ones compared can come only
// from the solve. Even a single peak brings 3 + 2 + 2 + 2 = 9 equations, so the three unknowns are
// overdetermined and a noise-free slice must be fitted down to rounding.
TEST(ModelMatchesFilter, NoiseFreeSliceGivesTrueValues) {
    Recovery r = setUp(15, 15, MIXED_BANK);
    Gradient& g = *r.gradient;
    const PeakList truth = {{2.37, 11.81, {1.0, 0.5}}, {9.6, 3.2, {-0.7, 1.2}}, {12.05, 7.5, {0.3, -0.4}}};
    g.measureSlice(sliceOf(truth).data());
    PeakList peaks = truth;
    for (Peaks<double>& p : peaks) p.value = Complex();
    double residue = -1.0;
    int id = 0;
    // Key 0 on a fresh ring matches no slot, so the list is built in a new slot and the fitted
    // values are written back into peaks in list order.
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
    // Two equations per bucket: bucket b measures rows 2b and 2b + 1. Peaks come first in list
    // order, buckets 0 and 7, and a bucket met again adds to a count but no block. Of the large
    // buckets, 7 is already in and 12 is appended, which gives the starts 0, 2 and 4 and the rows
    // 0, 1, 14, 15, 24, 25.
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
    // Claiming comes first, as current ends the process on a ring without a claimed slot.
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
    // Bucket 0 counts its two peaks. Bucket 7 holds a peak yet counts 0, because a large bucket's
    // equations stay whatever the peaks do; the edit tests further down check that such a block
    // outlives the peaks in it.
    EXPECT_EQ(std::vector<int32_t>(slot.eq_peak_count.begin(), slot.eq_peak_count.begin() + 6),
              (std::vector<int32_t>{2, 2, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<int32_t>(slot.peak_buckets.begin(), slot.peak_buckets.begin() + 3),
              (std::vector<int32_t>{0, 0, 7}));
    // A system row is the template row of the measurement it stands for, selected through eq_meas.
    for (unsigned e = 0; e < 6; ++e)
        for (unsigned p = 0; p < 3; ++p) EXPECT_EQ(slot.systemAt(e, p), slot.peak_templates(slot.eq_meas[e], p));
    expectPseudoInverse(systemOf(slot), pinvOf(slot), 1e-9);
    // Nothing of the system is measured: every value is 0 and the one
    // measured row outside the system is the whole residue.
    for (const Peaks<double>& p : peaks) EXPECT_EQ(p.value, Complex());
    // The residue is taken over all 50 rows and not over the six equations: |3 + 4i| = 5 comes
    // from a row the system does not contain.
    EXPECT_DOUBLE_EQ(residue, 5.0);
}

// peak_buckets holds one entry per peak and filter, 100 at most: 4 * 25 = 100 fits, 4 * 26 = 104
// does not. With no filter that product is 0 for any count, so the columns need a limit of their
// own. A list refused for its size leaves Kelvorant::error down, while num_peaks already shows the
// refused count.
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

// A position that is NaN or infinite lies in no cell and so has no bucket, and the list is
// refused. The two cases put the bad number in x and in y. The message names the index of the bad
// peak, and the global error flag stays down as it does for too many columns.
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
    // Integer quotient and remainder place the peaks in cells (0, 0) to (2, 1), one in each of the
    // buckets 0 to 7; -0.1 still rounds to column 0. Seven blocks make 7 * 35 = 245 equations, the
    // eighth would make 280.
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
    // One peak brings 3 equations and twelve large buckets of the second filter 24, so 223 single
    // ones reach 250. With 224 the count stands at 3 + 224 + 22 = 249 when the last two-row block
    // would make it 251.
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
            // The selection is written by hand, list and count together, in place of
            // selectLargeBuckets. Numbering starts at 1 because bucket 0 already holds the peak
            // and would add no equations.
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
        // Unlike a refusal for too many columns, running out of equations raises the global flag.
        EXPECT_EQ(Kelvorant::error, c.outcome == SlotOutcome::NotBuilt);
        EXPECT_EQ(residue >= 0.0, c.outcome == SlotOutcome::Rebuilt);  // a failed build writes none
        // The failed slot keeps its id but is marked: looking it up builds again.
        EXPECT_EQ(g.recover.slot_ids[0], 0);
        EXPECT_EQ(g.recover.slot_unusable[0], c.outcome == SlotOutcome::NotBuilt);
        // A hit needs a slot that was built; for a refused list the lookup passes over the marked
        // slot and tries the build again in another one.
        EXPECT_EQ(g.recover.acquireSlot(id, peaks, count, nullptr, nullptr) == SlotOutcome::Hit,
                  c.outcome == SlotOutcome::Rebuilt);
    }
}

// resetPeaks returns false both for a refused list and for an empty one, which leaves nothing to
// solve. acquireSlot tells them apart and reports the empty system as Rebuilt. The slot keeps its
// 50 template rows with no columns, the old blocks are gone, and the residue target is not
// written.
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

// One shift in total leaves 1 - 1 = 0 rows per bucket. The large bucket 4 and the peaks' buckets
// of that filter therefore record no block, and the 2 equations come from buckets 0 and 13 of the
// first filter.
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
    // peak_buckets is laid out by peak, then filter: entry p * 2 + f. The one-shift filter still
    // has its entries, so the index formula holds for every filter. Cell (7, 8) gives (7 mod 3) *
    // 3 + 8 mod 3 = 5.
    EXPECT_EQ(slot.peak_buckets[1], 0);  // peak 0 in filter 1: cell (0, 0)
    EXPECT_EQ(slot.peak_buckets[3], 5);  // peak 1 in filter 1: cell (7, 8)
    EXPECT_GE(residue, 0.0);
}

// The matrix has the singular values 2 and c.small by construction. A value of exactly 1e-4 is
// dropped and one just above is inverted to about 9999, whatever the largest is; a relative cut
// would have depended on the 2.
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
        // A relative bound for the kept value; the added 1e-12 covers the dropped one, whose
        // expected entry is 0.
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
    // DuplicateColumn makes column 1 equal to column 0, ZeroRowAtIndex clears the row about to
    // change, and Given takes A and P from the fields below.
    enum Shape { Random, DuplicateColumn, ZeroRowAtIndex, Given } shape;
    // ZeroIt enters the negative of the current column or row, so the update leaves zeros there,
    // the state a line has to be in before it can be deleted.
    enum Change { RandomChange, ZeroIt } change;
    int recomputed;  // the path the update has to take
    // Given: A and P row-major, and the change (c or d) entered as is.
    std::vector<Complex> given_a{}, given_pinv{}, given_change{};
    bool neglects_v = false;  // the closed form keeps P although v is not 0
};

// The update takes the closed form when the changed row lies almost in the row space, |v|^2 at
// most 0.01, and the divisor beta is not near 0, |beta|^2 above 1e-6; otherwise it decomposes the
// new matrix afresh. At the bounds, d = 0.06 + 0.08i gives |v|^2 = 0.0036 + 0.0064 = 0.01, still
// the closed form, and beta = 1 + (-1 + 0.001i) = 0.001i gives 1e-6, which recomputes.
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
    // A = [1 0] becomes [1 0.06-0.08i]: h = 0, v = conj(d), |v|^2 exactly 0.01
    {"|v|^2 at its bound takes the closed form", 1, 2, UpdateForm::Row, 0, UpdateCase::Given, UpdateCase::RandomChange, 0,
     {1.0, 0.0}, {1.0, 0.0}, {0.0, Complex(0.06, 0.08)}, true},
    // A wide system, whose fresh P is checked too: its rows have full rank
    // but P A is no identity, so v is large.
    {"row of a wide system", 3, 7, UpdateForm::Row, 1, UpdateCase::Random, UpdateCase::RandomChange, 1},
};

// Each case starts from a checked pseudo-inverse, changes one column or row and compares with a
// matrix changed by hand. pinv_recomputed pins the path taken, so a case that fell back to the
// decomposition unasked would fail even with the right result.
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
        // The given entries are written row by row, while Eigen stores by column unless told
        // otherwise.
        if (given) a = Eigen::Map<const RowMajor>(c.given_a.data(), c.m, c.n);
        setSystem(*slot, a);
        if (given) {
            // The cases at the bounds depend on a P without rounding, so it is entered rather than
            // computed.
            std::copy(c.given_pinv.begin(), c.given_pinv.end(), slot->pinv.begin());
        } else {
            slot->recomputePinv(slot->pinv);
        }
        const Eigen::MatrixXcd before = pinvOf(*slot);
        expectPseudoInverse(a, before, 1e-9);

        Eigen::MatrixXcd expected = a;
        // k counts along the changed column or row. A given value wins, then the one that makes
        // the entry 0, then a random one.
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
                // The row changes by the conjugate of d, so an entry meant to be added as it
                // stands is conjugated on the way in; given values are already d.
                slot->update_d[p] = given ? change(p, 0.0) : std::conj(change(p, -a(c.index, p)));
                expected(c.index, p) += std::conj(slot->update_d[p]);
            }
        }
        slot->rankOneUpdate(c.form, c.index);

        EXPECT_EQ(slot->pinv_recomputed, c.recomputed);
        // Exact equality can be asked because the expected matrix takes one addition per changed
        // entry, the same the slot has to make, and the other entries must not be touched.
        EXPECT_TRUE(systemOf(*slot) == expected);  // only the changed column or row
        // The true pseudo-inverse of the changed matrix differs by the neglected v, so the four
        // conditions are not asked in that case.
        if (c.neglects_v) {
            EXPECT_TRUE(pinvOf(*slot) == before);  // u = 0 and h = 0: nothing to add
        } else {
            expectPseudoInverse(expected, pinvOf(*slot), 1e-9);
        }
        std::swap(slot->pinv, slot->pinv_spare);
        EXPECT_TRUE(pinvOf(*slot) == before);  // the spare holds the previous pseudo-inverse
    }
}

// No fresh decomposition may step in, so the rounding errors of twenty closed-form updates pile
// up, and the last check allows 1e-8 where a single update is held to 1e-9. The even steps take
// columns 0, 1, 2, 3, 0 and so on, the odd ones rows 1, 3, 5 up to 11 and then 1 again.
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

// ---------------------------------------------------------------------------
// Slot cache

// A small bank whose systems build fast, with lists that build and one that
// is refused.
struct Cache {
    Recovery r;
    PeakList good;
    // 101 peaks with one filter need 101 entries of peak_buckets, one above its capacity.
    PeakList too_many;
    KelvoRecover& ring() { return r.gradient->recover; }
};

std::unique_ptr<Cache> makeCache() {
    auto cache = std::make_unique<Cache>();
    // setUp has to come first: spreadPeaks wraps on the grid it sets, and the measurements need
    // bound slots.
    cache->r = setUp(15, 15, {{5, 5, 1, 1}});
    cache->good = spreadPeaks(2);
    cache->too_many = spreadPeaks(101);
    randomMeasurements(*cache->r.gradient, 8);
    return cache;
}

enum class Op {
    Claims,         // key claims in a row; result: the last id
    LookUp,         // acquireSlot(key) of a list that builds; result: the id target after it
    LookUpRefused,  // the same with a list whose build is refused
    BuildRefused,   // buildInNewSlot of that list; result: the id target after it
    Copy,           // copySlot; key: the source id it reports, result: the clone's id
};

struct Step {
    Op op;
    int key;
    int result;
    // Claims and copies have no outcome; their rows carry Hit as a filler that is not compared.
    SlotOutcome outcome;  // of a lookup or a build
    // The expected ids after the step, slot by slot; -1 is a slot not claimed yet.
    std::array<int32_t, 5> ids;
    const char* marks;  // x for a slot marked unusable
    // A claim takes the slot after cur. oldest moves on when the claimed slot is the oldest one,
    // so a claim made after a lookup has gone back to an earlier slot reuses that slot's neighbour
    // and leaves oldest in place. The id in the oldest slot is the eviction bound of the lookups.
    int cur, oldest;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

std::string marksOf(const KelvoRecover& ring) {
    std::string marks;
    for (bool unusable : ring.slot_unusable) marks += unusable ? 'x' : '.';
    return marks;
}

using O = SlotOutcome;
// Each claim draws the next higher id. A lookup misses at once for a negative key or one below the
// id in the oldest slot, and then marks a slot still holding that key; otherwise it looks among
// the unmarked slots. In the fourth sequence, with ids 6, 3, 2, 4, 5 and oldest at slot 1, key 2
// is below 3: slot 2 is marked and slot 1 takes id 7. The next lookup of 2 passes the bound, now
// 2, but finds a marked slot.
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
    {"a direct build that is refused: a lookup of its id misses",
     {{Op::BuildRefused, -1, 0, O::NotBuilt, {0, -1, -1, -1, -1}, "x....", 0, 1},
      {Op::LookUp, 0, 1, O::Rebuilt, {0, 1, -1, -1, -1}, "x....", 1, 2}}},
    {"a refused build's slot is not found by the scan either",
     {{Op::Claims, 2, 1, O::Hit, {0, 1, -1, -1, -1}, ".....", 1, 2},
      {Op::LookUpRefused, -1, 2, O::NotBuilt, {0, 1, 2, -1, -1}, "..x..", 2, 3},
      {Op::LookUp, 0, 0, O::Hit, {0, 1, 2, -1, -1}, "..x..", 0, 3},
      {Op::LookUp, 2, 3, O::Rebuilt, {0, 3, 2, -1, -1}, "..x..", 1, 3}}},
};

// A fresh cache runs each sequence, and after every step the ids, the marks and both positions are
// compared, so a wrong move shows at the step that made it. The capture is made anew per step for
// the same reason.
TEST(SlotCache, OperationSequences) {
    for (const Sequence& seq : SEQUENCES) {
        SCOPED_TRACE(seq.name);
        auto cache = makeCache();
        KelvoRecover& ring = cache->ring();
        for (size_t i = 0; i < seq.steps.size(); ++i) {
            const Step& step = seq.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            ErrCapture capture;
            if (step.op == Op::Claims) {
                int id = -1;
                for (int k = 0; k < step.key; ++k) id = ring.claimSlot();
                EXPECT_EQ(id, step.result);
            } else if (step.op == Op::Copy) {
                // -99 can be no id, so the comparison shows that copySlot wrote the source.
                int source = -99;
                EXPECT_EQ(ring.copySlot(&source), step.result);
                EXPECT_EQ(source, step.key);
            } else {
                // Claims and copies are handled above, so an operation other than LookUp uses the
                // list that cannot be built.
                const bool refused = step.op != Op::LookUp;
                PeakList& list = refused ? cache->too_many : cache->good;
                const unsigned count = static_cast<unsigned>(list.size());
                // The target starts as the key: after a hit it must still be the key, while a
                // build replaces it with the new id, even when the list is refused.
                int target = step.key;
                double residue = -1.0;
                const SlotOutcome outcome = step.op == Op::BuildRefused
                                                ? ring.buildInNewSlot(list, count, &residue, &target)
                                                : ring.acquireSlot(step.key, list, count, &residue, &target);
                EXPECT_EQ(outcome, step.outcome);
                EXPECT_EQ(target, step.result);
                EXPECT_EQ(capture.text(),
                          refused ? errLine(5, "resetPeaks: the size of peak_buckets 101 is too large") : "");
                // -1 survives a hit and a refused build; a solve writes a norm, which is not
                // negative.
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
    // The calls run in child processes, so none of them changes the ring the next one sees.
    // cur_slot is -1 here; cloning and editing both go through current, whose check ends the
    // process with the same message.
    auto cache = makeCache();
    KelvoRecover& ring = cache->ring();
    int id = 0;
    EXPECT_EXIT(ring.current(), ::testing::ExitedWithCode(255), "current: no slot has been claimed");
    EXPECT_EXIT(ring.copySlot(&id), ::testing::ExitedWithCode(255), "current: no slot has been claimed");
    EXPECT_EXIT(ring.updatePeak(0, 2, cache->good, nullptr), ::testing::ExitedWithCode(255),
                "current: no slot has been claimed");
}

// The fields a clone takes over, as they stand.
struct SystemCopy {
    // Matrices and vectors copy their contents, so later edits of the slot do not reach the copy.
    // measurements is not among the fields; a slice start gives every slot the same ones.
    Eigen::MatrixXcd templates, predicted, eq_values;
    std::vector<std::vector<int32_t>> bucket_eq, bucket_meas;
    unsigned num_equations, num_peaks, eq_rows, eq_cols;
    std::vector<int32_t> eq_meas, peak_buckets, eq_peak_count;
    std::vector<Complex> system_matrix, pinv;
};

// eq_meas, peak_buckets and eq_peak_count are cut to the part in use, so leftovers of earlier
// systems behind it cannot disturb a comparison. The system matrix and pinv are taken whole.
SystemCopy copyOf(const EquationSlot& s) {
    return {s.peak_templates, s.predicted, s.eq_values, s.bucket_eq, s.bucket_meas,
            s.num_equations, s.num_peaks, s.eq_rows, s.eq_cols,
            {s.eq_meas.begin(), s.eq_meas.begin() + s.num_equations},
            {s.peak_buckets.begin(), s.peak_buckets.begin() + s.num_peaks * s.num_filters},
            {s.eq_peak_count.begin(), s.eq_peak_count.begin() + s.num_equations},
            s.system_matrix, s.pinv};
}

template <typename T>
bool sameBits(const T* a, const T* b, size_t count) {
    // An empty copy has no storage; memcmp must not see its null pointer.
    return count == 0 || std::memcmp(a, b, count * sizeof(T)) == 0;
}

void expectBitIdentical(const SystemCopy& a, const SystemCopy& b) {
    // The shapes are asserted first, since the byte comparison reads as many entries from b as a
    // has.
    ASSERT_EQ(a.templates.rows(), b.templates.rows());
    ASSERT_EQ(a.templates.cols(), b.templates.cols());
    EXPECT_TRUE(sameBits(a.templates.data(), b.templates.data(), a.templates.size()));
    ASSERT_EQ(a.predicted.size(), b.predicted.size());
    EXPECT_TRUE(sameBits(a.predicted.data(), b.predicted.data(), a.predicted.size()));
    ASSERT_EQ(a.eq_values.size(), b.eq_values.size());
    EXPECT_TRUE(sameBits(a.eq_values.data(), b.eq_values.data(), a.eq_values.size()));
    EXPECT_EQ(a.bucket_eq, b.bucket_eq);
    EXPECT_EQ(a.bucket_meas, b.bucket_meas);
    EXPECT_EQ(a.num_equations, b.num_equations);
    EXPECT_EQ(a.num_peaks, b.num_peaks);
    EXPECT_EQ(a.eq_rows, b.eq_rows);
    EXPECT_EQ(a.eq_cols, b.eq_cols);
    EXPECT_EQ(a.eq_meas, b.eq_meas);
    EXPECT_EQ(a.peak_buckets, b.peak_buckets);
    EXPECT_EQ(a.eq_peak_count, b.eq_peak_count);
    // All SYSTEM_CAPACITY entries count, also those beyond eq_rows * eq_cols, so a hit or an edit
    // of a clone may not even touch the unused part.
    EXPECT_TRUE(sameBits(a.system_matrix.data(), b.system_matrix.data(), SYSTEM_CAPACITY));
    EXPECT_TRUE(sameBits(a.pinv.data(), b.pinv.data(), SYSTEM_CAPACITY));
}

// Every output gets a value that a build would overwrite: 7 + 7i in the peaks, -1 as the residue.
// next_slot_id ends at 2 from the build and the claim, so the hit drew no id.
TEST(SlotCache, HitWritesNothing) {
    auto cache = makeCache();
    KelvoRecover& ring = cache->ring();
    double residue = -1.0;
    ASSERT_EQ(ring.acquireSlot(0, cache->good, 2, &residue, nullptr), SlotOutcome::Rebuilt);
    ring.claimSlot();  // current moves on, so the hit below comes from the scan
    const SystemCopy before = copyOf(ring.slots[0]);
    for (Peaks<double>& p : cache->good) p.value = Complex(7, 7);
    residue = -1.0;
    int target = 0;
    EXPECT_EQ(ring.acquireSlot(0, cache->good, 2, &residue, &target), SlotOutcome::Hit);
    EXPECT_EQ(ring.cur_slot, 0);
    EXPECT_EQ(target, 0);
    EXPECT_EQ(residue, -1.0);
    for (const Peaks<double>& p : cache->good) EXPECT_EQ(p.value, Complex(7, 7));
    expectBitIdentical(copyOf(ring.slots[0]), before);
    EXPECT_EQ(ring.next_slot_id, 2);
}

// Edits several kinds of storage in the clone, the matrix, the templates, the nested bucket lists
// and the counts, then compares the source again. A member copied as a pointer, or a solve writing
// through shared storage, would show there.
TEST(SlotCache, CopyIsIndependentClone) {
    auto cache = makeCache();
    KelvoRecover& ring = cache->ring();
    double residue = -1.0;
    int id = 0;
    ASSERT_EQ(ring.acquireSlot(id, cache->good, 2, &residue, &id), SlotOutcome::Rebuilt);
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
    clone.solveAndResidue(cache->good, &residue);
    expectBitIdentical(copyOf(ring.slots[0]), source);
}

// ---------------------------------------------------------------------------
// Set-up

TEST(SetUp, BankOf320RowsIsBound) {
    // 16 * 16 + 8 * 8 = 320 rows is the largest bank allowed. The slots keep a pointer to the
    // Gradient's filters and not a copy, so that vector must not be reallocated while the slots
    // are in use.
    Recovery r = setUp(16, 16, {{16, 16, 1, 1}, {8, 8, 1, 1}});
    const Gradient& g = *r.gradient;
    EXPECT_EQ(g.num_filters, 2u);
    for (const EquationSlot& slot : g.recover.slots) {
        EXPECT_EQ(slot.total_buckets, 320u);
        EXPECT_EQ(slot.num_filters, 2u);
        EXPECT_EQ(slot.filters, g.filters.data());
        ASSERT_EQ(slot.bucket_eq.size(), 2u);
        EXPECT_EQ(slot.bucket_eq[0].size(), 256u);
        EXPECT_EQ(slot.bucket_meas[1].size(), 64u);
    }
    EXPECT_EQ(g.recover.slot_ids, (std::array<int32_t, 5>{-1, -1, -1, -1, -1}));
    EXPECT_EQ(g.recover.cur_slot, -1);
    EXPECT_EQ(g.recover.oldest_slot, 0);
    EXPECT_EQ(g.recover.next_slot_id, 0);
}

// Zero filters are a valid bank: the slots have no rows, and the sampling table is still made,
// with no cell marked as sampled. The first reconstruction test builds on this set-up.
TEST(SetUp, EmptyBankBindsSlotsWithoutRows) {
    Recovery r = setUp(15, 15, {});
    const Gradient& g = *r.gradient;
    EXPECT_TRUE(g.filters.empty());
    for (const EquationSlot& slot : g.recover.slots) {
        EXPECT_EQ(slot.total_buckets, 0u);
        EXPECT_EQ(slot.num_filters, 0u);
    }
    ASSERT_NE(g.sampling_table, nullptr);
    for (unsigned i = 0; i < Kelvorant::n; ++i) EXPECT_FALSE(g.sampling_table[i]);
    EXPECT_EQ(g.recover.slot_ids, (std::array<int32_t, 5>{-1, -1, -1, -1, -1}));
}

// The first case counts 256 + 64 + 1 = 321. A filter without shifts has 0 - 1 rows per bucket,
// which wraps to a huge unsigned number and prints as negative: -1 * 25 = -25. For 3 x 3 buckets,
// -9 + 25 would wrap back to 16 and pass the limit, so the running sum must not wrap; the message
// then shows -1.
TEST(SetUpDeathTest, TooManyRowsEndProcess) {
    struct Case { const char* name; unsigned n_v, n_h; std::vector<FilterSetting> bank; const char* count; };
    const Case cases[] = {
        {"321 rows", 16, 16, {{16, 16, 1, 1}, {8, 8, 1, 1}, {1, 1, 1, 1}}, "321"},
        // No shifts: (0 - 1) * 25 rows in unsigned 32-bit arithmetic.
        {"a filter without shifts", 15, 15, {{5, 5, 0, 0}}, "-25"},
        // In 32 bits the later filter would bring the total back to 16 and
        // 0 rows, while the slice start writes 25 and 225.
        {"a filter without shifts before one of 25 rows", 15, 15, {{3, 3, 0, 0}, {5, 5, 1, 1}}, "-1"},
        {"a filter without shifts before one of 225 rows", 15, 15, {{15, 15, 0, 0}, {15, 15, 2, 1}}, "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pattern allows any padding inside the brackets and escapes the characters special to
        // a regular expression.
        EXPECT_EXIT(setUp(c.n_v, c.n_h, c.bank), ::testing::ExitedWithCode(255),
                    std::string(" 5\\[ *Matrix too large\\]: the total number of buckets ") + c.count +
                        " clearly exceeds the allowed matrix size\\.");
    }
}

// setParameters is not called, so setRecovery finds no filters to bind. An empty bank is a
// different case: it has been set and merely holds none.
TEST(SetUpDeathTest, RecoveryWithoutBankEndsProcess) {
    setGrid(15, 15);
    auto params = bankParams({});
    auto g = std::make_unique<Gradient>(params.get());
    EXPECT_EXIT(g->setRecovery(), ::testing::ExitedWithCode(255), "resetFilters: null pointer");
}

// Each case breaks one precondition of setParameters. spoil shortens an array after bankParams has
// filled it, which a FilterSetting cannot express; the others are wrong by their values. 3 shares
// a factor with 15 and so has no inverse modulo 15, {1, 1, 1, 1} has determinant 1 - 1 = 0, and a
// matrix with off-diagonal entries needs a square grid, which 15 x 16 is not.
TEST(SetUpDeathTest, UnusableBankIsRefused) {
    struct Case { const char* name; unsigned n_v, n_h; std::vector<FilterSetting> bank; void (*spoil)(Params&); const char* message; };
    const Case cases[] = {
        {"short ws", 15, 15, {{5, 5, 1, 1}, {3, 3, 1, 1}}, [](Params& p) { p.ws.resize(3); },
         "setParameters: ws holds 3 entries, 2 filters need 4"},
        {"missing permutations", 15, 15, {{5, 5, 1, 1}}, [](Params& p) { p.perm_matrices.clear(); },
         "setParameters: perm_matrices holds 0 entries, 1 filters need 4"},
        {"short shifts", 15, 15, {{5, 5, 1, 1}}, [](Params& p) { p.shifts.pop_back(); },
         "setParameters: shifts holds 1 entries, 1 filters need 2"},
        {"short first shifts", 15, 15, {{5, 5, 1, 1}}, [](Params& p) { p.init_shifts.pop_back(); },
         "setParameters: init_shifts holds 1 entries, 1 filters need 2"},
        {"short offsets", 15, 15, {{5, 5, 1, 1}, {3, 3, 1, 1}}, [](Params& p) { p.freq_offsets.resize(3); },
         "setParameters: freq_offsets holds 3 entries, 2 filters need 4"},
        {"grid of size 0", 15, 15, {{0, 5, 1, 1}}, nullptr,
         "setParameters: filter 0 has a 0 x 5 bucket grid, which does not divide the 15 x 15 slice"},
        {"grid of no columns", 15, 15, {{5, 0, 1, 1}}, nullptr,
         "setParameters: filter 0 has a 5 x 0 bucket grid, which does not divide the 15 x 15 slice"},
        {"grid that does not divide", 15, 15, {{5, 5, 1, 1}, {5, 4, 1, 1}}, nullptr,
         "setParameters: filter 1 has a 5 x 4 bucket grid, which does not divide the 15 x 15 slice"},
        {"diagonal entry without inverse", 15, 15, {{5, 5, 1, 1, {3, 0, 0, 1}}}, nullptr,
         "setParameters: the permutation of filter 0 has no inverse on the 15 x 15 grid"},
        {"second diagonal entry without inverse", 15, 15, {{5, 5, 1, 1, {1, 0, 0, 3}}}, nullptr,
         "setParameters: the permutation of filter 0 has no inverse on the 15 x 15 grid"},
        {"general permutation with determinant 0", 15, 15, {{5, 5, 1, 1, {1, 1, 1, 1}}}, nullptr,
         "setParameters: the permutation of filter 0 has no inverse on the 15 x 15 grid"},
        {"general permutation on a grid that is not square", 15, 16, {{5, 4, 1, 1, {2, 1, 1, 1}}}, nullptr,
         "setParameters: the permutation of filter 0 has no inverse on the 15 x 16 grid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto params = bankParams(c.bank);
        if (c.spoil != nullptr) c.spoil(*params);
        setGrid(c.n_v, c.n_h);
        auto g = std::make_unique<Gradient>(params.get());
        EXPECT_EXIT(g->setParameters(params.get()), ::testing::ExitedWithCode(255),
                    std::string("13\\[ *Invalid parameter\\]: ") + c.message);
    }
}

// ---------------------------------------------------------------------------
// Large buckets

TEST(SelectLargeBuckets, ThresholdIsFloorOrFactorTimesSmallestPower) {
    // The threshold is the larger of hard and soft times the smallest power, and a power that
    // reaches it is large. With powers 3, 1, 4, 2 and soft 2.5 it is 2.5, so buckets 0 and 2
    // qualify; with soft 1 and hard 3 the floor decides, and a power of exactly 3 still counts.
    struct Case {
        const char* name;
        std::vector<double> powers;
        double soft, hard;
        std::vector<unsigned> large;
        // The smallest power among the large buckets, infinite when there is none.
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
        // Marks, list and count start from another selection, so the function has to clear what it
        // does not select.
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
    // Two captures run at once, because the step-one listing goes to stderr and the diagnostics go
    // to Debug::err. A null mask hides no cell from the vote.
    ErrCapture capture;
    testing::internal::CaptureStderr();
    // -7 is no slot id, so a test notices an equation id that was not written.
    Estimate e{false, -7, "", ""};
    e.success = g.startSlice(slice.data(), mask, &e.equation_id);
    e.listing = testing::internal::GetCapturedStderr();
    e.diagnostics = capture.text();
    return e;
}

// Positions are compared as exact doubles, which works since voted cells are whole numbers and
// initial peaks are carried over unchanged.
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

// A fitted peak at a position where truth has none must get the value 0, so extra candidates are
// allowed but may not carry signal. A missing peak goes unnoticed here; the callers check the
// positions or the count.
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
    // The floor goes in after setUp and still counts, because the Gradient reads the parameters
    // through its pointer at the slice start.
    Recovery r = setUp(15, 15, VOTE_BANK);
    r.params->hard_power_threshold = 0.01;
    return r;
}

TEST(Vote, FindsSeparatedOnGridPeaksWithTrueValues) {
    Recovery r = voteSetUp();
    Gradient& g = *r.gradient;
    // Without initial peaks no attempt can help or replace the vote, so the result is the vote's
    // own.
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
    // In the 3 x 3 grid the cells (1, 2) and (7, 11) both reduce to (1, 2) while (12, 5) gives (0,
    // 2), hence two buckets. In the 5 x 3 grid (7, 11) and (12, 5) meet in (2, 2).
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
    // An attempt with the initial peaks has two uses. If the vote solved nothing, it is judged on
    // its own; if the vote succeeded, it counts with optimism alone and replaces the vote when its
    // residue is lower. The equation id follows the system kept: 0 for the vote or a lone attempt,
    // 1 when an attempt replaces a vote.
    const PeakList wrong = {{4.3, 8.6, {}}, {10.2, 0.7, {}}};
    setGrid(15, 15);  // the 26 spread peaks below (104 columns in four filters) lie on this grid
    struct Case {
        const char* name;
        // Lets the initial peaks compete with a vote that succeeded.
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
        // The mask has one entry per cell, row by row, and false hides the cell: 7 * 15 + 11 = 116
        // is the peak at (7, 11).
        for (unsigned i = 0; i < Kelvorant::n; ++i) mask[i] = !(c.mask_one && i == 7 * 15 + 11);
        // A leftover of 0 is the hardest start: no attempt could be better than it, so the case
        // where an attempt stands on its own shows that the old residue is not consulted.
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
            // The hidden peak stays unexplained and leaves its power in the residue.
            EXPECT_GT(g.residue, 0.1);
        }
        EXPECT_EQ(positionsOf(g.init_result_peaks), c.positions);
        EXPECT_EQ(e.diagnostics, c.diagnostics);
    }
}

// A vote that gives up has solved no system of this slice either, so the
// attempt that optimism makes then is judged on its own too; the error flag
// still ends the slice, whose step-one record shows the attempt's peaks.
TEST(Vote, GivenUpVoteStillTriesInitialPeaks) {
    // The start factor 2 already exceeds the cap 1, so the vote gives up before its first pass and
    // raises the error flag. The attempt still succeeds and gets id 0, the first one drawn.
    // Success and the flag are then both true, so a caller has to look at the flag as well.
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
    // The bank has 50 + 18 + 30 + 30 = 128 rows, fewer than the 225 candidates, and zero powers
    // reach a zero threshold at any finite factor, so raising the factor cannot help. The vote has
    // to stop at its cap or by noticing that the step no longer moves the factor.
    struct Case {
        const char* name;
        double soft, max_soft, min_step;
        unsigned max_iter;
        std::string diagnostics;
    };
    // A configured minimum step of -0.5 is reported as 0, so the minimum can lengthen the step but
    // not turn it back. With an infinite cap the factor itself becomes infinite, and adding
    // another step to infinity changes nothing.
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
        // num_peaks keeps the candidate count of the last pass although the list is emptied; it is
        // 0 where the start factor exceeds the cap and no pass ran.
        EXPECT_EQ(g.num_peaks, c.soft > c.max_soft ? 0u : 225u);
        EXPECT_EQ(e.diagnostics, c.diagnostics);
    }
}

// One filter of 10 x 10 single-cell buckets with three equations each: a
// pass that marks more than 83 buckets large needs more than 250 equations,
// and so does an initial-peaks attempt of 84 peaks in distinct cells.
TEST(Vote, OversizedPassOnlyRaisesTheFactor) {
    // With one bucket per cell, every marked bucket is a candidate with three equations, so 84 of
    // them need 252. The strong cells are columns 0 and 5 of the ten rows: 20 cells, 60 equations.
    // At magnitude 4 they have sixteen times the power of cells at 1, which lets a higher factor
    // separate them.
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
        // The vote's refused pass and the refused attempt print the same line, since both stop at
        // the 84th block.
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
    // Index 37 in row-major order, the layout of both truth and mask; magnitude 4 against 1 gives
    // this cell sixteen times the power of the others.
    const unsigned masked = 3 * 10 + 7;
    PeakList truth;
    for (unsigned i = 0; i < 100; ++i)
        truth.push_back({static_cast<double>(i / 10), static_cast<double>(i % 10),
                         std::polar(i == masked ? 4.0 : 1.0, 0.3 * i)});
    auto mask = std::make_unique<bool[]>(100);
    for (unsigned i = 0; i < 100; ++i) mask[i] = i != masked;
    std::vector<Complex> slice = sliceOf(truth);
    const Estimate e = startSlice(g, slice, mask.get());
    // Finding no candidate is an ordinary result, not an error: the slice ends without peaks and
    // the flag stays down.
    EXPECT_FALSE(e.success);
    EXPECT_FALSE(Kelvorant::error);
    EXPECT_EQ(e.diagnostics, errLine(5, "resetPeaks: the size of peak_buckets 198 is too large"));
    EXPECT_EQ(g.num_peaks, 0u);
    // The refused pass had 99 cells as candidates; the count, the list, the step-one record and
    // the listing must all be empty again.
    EXPECT_TRUE(g.peaks.empty());
    EXPECT_TRUE(g.init_result_peaks.empty());
    EXPECT_EQ(e.listing,
              "----------------------------step one result------------------------------------\n"
              "a new set num_peaks = 0\n"
              "-------------------------------------------------------------------------\n");
}

TEST(ManualEstimate, TrueOffGridPositionsGiveTrueValues) {
    // The manual method takes the configured positions as they are, off the grid and in the order
    // given, and the slice start fits their values. The configured values are cleared so that the
    // result cannot have been copied from them.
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

TEST(ManualEstimate, SetWithoutSystemGivesNoSuccess) {
    // Both cases return false, and the flag separates them: an empty set is a slice with nothing
    // to fit, while 26 peaks in four filters need 104 entries and fail the slice. Nothing was
    // solved, so the residue 7.5 from before stays and is what the step-one record gets.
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
        g.residue = 7.5;
        std::vector<Complex> slice = sliceOf(ON_GRID);
        const Estimate e = startSlice(g, slice);
        EXPECT_FALSE(e.success);
        EXPECT_EQ(Kelvorant::error, c.error);
        EXPECT_EQ(g.num_peaks, c.count);
        EXPECT_EQ(g.residue, 7.5);
        EXPECT_EQ(g.init_result_residue, 7.5);
        EXPECT_EQ(e.diagnostics, c.diagnostics);
        EXPECT_NE(e.listing.find("\na new set num_peaks = " + std::to_string(c.count) + "\n"), std::string::npos);
    }
}

TEST(InitStateDeathTest, UnimplementedOrUnknownMethodEndsProcess) {
    // The method is changed between the two calls on one object; each call runs in a child
    // process, so the first exit does not disturb the second. The cast makes a value with no
    // method behind it to reach the branch for unknown ones.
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
    // These are values a previous slice could leave behind. The minimum and the best residue have
    // to return to infinity, so that the first residue of a new slice is below them, and the
    // maximum to 0; a kept best residue of 1.0 would shut out every worse result of the new slice.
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
    // A double with all bits set is a NaN, which equals nothing, itself included, so the entries
    // are compared bit by bit.
    const uint64_t all_bits = ~uint64_t{0};
    for (double entry : g.residue_window) EXPECT_TRUE(sameBits(&entry, reinterpret_cast<const double*>(&all_bits), 1));
    // All five slots get the measurements, so a slot claimed later in the slice can build without
    // copying them.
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
    // With an empty list the slice start has nothing to solve, but the measurements are written
    // all the same, and they are what this test reads.
    r.params->init_peaks.clear();
    std::vector<Complex> slice = sliceOf(ON_GRID);
    startSlice(g, slice);
    const EquationSlot& slot = g.recover.slots[0];
    // 25 * 2 + 9 * 0 + 15 * 1 = 65, so the third filter starts at row 50.
    ASSERT_EQ(slot.total_buckets, 65u);
    ASSERT_EQ(slot.measurements.rows(), 65);
    const MansourFilter* f = g.filters.data();
    // Shift 0 has no row of its own: bucket 3 with shift 2 is row 2 * 3 + 2 - 1 = 7.
    for (unsigned b = 0; b < 25; ++b)
        for (unsigned s = 1; s <= 2; ++s)
            EXPECT_EQ(slot.measurements(2 * b + s - 1), f[0].bucket_values[s][b]) << "bucket " << b << " shift " << s;
    for (unsigned b = 0; b < 15; ++b) EXPECT_EQ(slot.measurements(50 + b), f[2].bucket_values[1][b]) << "bucket " << b;
}

// ---------------------------------------------------------------------------
// Frequency-domain recovery

double maxDifference(const Gradient& g, const std::vector<Complex>& expected) {
    // Largest deviation over all cells of the current grid; expected must hold Kelvorant::n
    // entries.
    double worst = 0.0;
    for (unsigned i = 0; i < Kelvorant::n; ++i) worst = std::max(worst, std::abs(g.spectrum[i] - expected[i]));
    return worst;
}

// Two coinciding off-grid peaks, an on-grid one and one past the grid's edge.
const PeakList RECOVERED = {{2.37, 11.81, {1.0, 0.5}}, {2.37, 11.81, {0.5, -0.25}}, {9.0, 3.0, {-0.7, 1.2}},
                            {14.6, 15.4, {0.3, -0.4}}};

// The spectrum comes straight from the Dirichlet kernels of best_peaks, while the reference
// synthesises a slice from the same peaks and transforms it. The old content of 9 + 9i has to be
// overwritten, also when there is no peak and the result is 0. The two coinciding peaks must add
// up to 1.5 + 0.25i.
TEST(Reconstruction, DirichletSumIsDftOfSynthesisedSlice) {
    const std::pair<unsigned, unsigned> grids[] = {{15, 15}, {15, 16}};
    for (auto [n_v, n_h] : grids) {
        for (bool empty : {false, true}) {
            SCOPED_TRACE(std::to_string(n_v) + " x " + std::to_string(n_h) + (empty ? ", no peak" : ""));
            Recovery r = setUp(n_v, n_h, {});
            Gradient& g = *r.gradient;
            g.best_peaks = empty ? PeakList{} : RECOVERED;
            std::fill_n(g.spectrum.get(), Kelvorant::n, Complex(9, 9));
            std::vector<Complex> slice = sliceOf(g.best_peaks);
            g.recoverFreqDomain(slice.data());
            EXPECT_LT(maxDifference(g, spectrumOf(slice)), 1e-12);
        }
    }
}

// The sampled cells take the slice's values and the others the peaks'
// synthesis; the slice here holds other peaks and a little noise.
TEST(Reconstruction, TimeSamplesReplaceSynthesisWhereSampled) {
    enum class Table { AllFalse, AllTrue, Bank };
    const std::pair<unsigned, unsigned> grids[] = {{15, 15}, {15, 16}};
    for (auto [n_v, n_h] : grids) {
        for (Table table : {Table::AllFalse, Table::AllTrue, Table::Bank}) {
            SCOPED_TRACE(std::to_string(n_v) + " x " + std::to_string(n_h) + " table " +
                         std::to_string(static_cast<int>(table)));
            // Four bucket columns for the 16-column grid, because 5 does not divide 16 and
            // setParameters would refuse the bank.
            Recovery r = setUp(n_v, n_h, {{5, n_h == 16 ? 4u : 5u, 2, 2}});
            Gradient& g = *r.gradient;
            g.best_peaks = RECOVERED;
            std::vector<Complex> slice = sliceOf({{4.2, 1.7, {0.8, 0.1}}});
            std::mt19937 gen(5);
            std::normal_distribution<double> noise(0.0, 0.01);
            for (Complex& s : slice) s += Complex(noise(gen), noise(gen));

            std::vector<Complex> synthesis = sliceOf(RECOVERED);
            for (unsigned i = 0; i < Kelvorant::n; ++i) {
                // Bank keeps the table that set-up made for the filter; the other two overwrite it
                // to reach the pure cases.
                if (table != Table::Bank) g.sampling_table[i] = table == Table::AllTrue;
                if (g.sampling_table[i]) synthesis[i] = slice[i];
            }
            const std::vector<Complex> expected = spectrumOf(synthesis);
            // With no sampled cell both forms must agree, so the same expected spectrum checks the
            // Dirichlet form before fix_time_samples is switched on.
            if (table == Table::AllFalse) {
                g.recoverFreqDomain(slice.data());  // the Dirichlet form
                EXPECT_LT(maxDifference(g, expected), 1e-12);
            }
            r.params->fix_time_samples = true;
            g.recoverFreqDomain(slice.data());
            EXPECT_LT(maxDifference(g, expected), 1e-12);
            // The transform plan is kept between calls: the second call must leave the same plan
            // in place and, from equal input, give the same bits.
            const fftw_plan plan = g.time_plan;
            EXPECT_TRUE(g.time_plan_ready);
            const std::vector<Complex> first(g.spectrum.get(), g.spectrum.get() + Kelvorant::n);
            g.recoverFreqDomain(slice.data());
            EXPECT_EQ(g.time_plan, plan);
            EXPECT_TRUE(sameBits(first.data(), g.spectrum.get(), Kelvorant::n));
        }
    }
}

// ---------------------------------------------------------------------------
// In-place edits: moving, removing and appending a peak

// A recovery object, its peak list in column order and the residue
// destination of the edits.
struct Edited {
    Recovery r;
    PeakList peaks;
    double residue = -1.0;
    Gradient& g() { return *r.gradient; }
    KelvoRecover& ring() { return r.gradient->recover; }
    // Whichever slot is current at the call, so a reference taken earlier can mean another slot
    // after a lookup or a claim.
    EquationSlot& slot() { return ring().current(); }
    unsigned count() const { return static_cast<unsigned>(peaks.size()); }
    Peaks<double>& node(unsigned j) { return *std::next(peaks.begin(), j); }
};

// A recovery object over the bank with the given large buckets per filter,
// random measurements and the system of the peaks built in slot 0.
std::unique_ptr<Edited> editedSystem(const std::vector<FilterSetting>& bank,
                                     const std::vector<std::vector<unsigned>>& large, PeakList peaks,
                                     unsigned seed = 21) {
    // The large buckets have to be set before the build, which turns them into blocks. peaks is
    // made by the caller before setUp runs here, so a caller using spreadPeaks sets the grid
    // itself first. The key -1 cannot hit, and on the fresh ring the system lands in slot 0 with
    // id 0.
    auto s = std::make_unique<Edited>();
    s->r = setUp(15, 15, bank);
    for (unsigned f = 0; f < large.size(); ++f) {
        s->g().filters[f].large_buckets = large[f];
        s->g().filters[f].num_large_buckets = static_cast<unsigned>(large[f].size());
    }
    randomMeasurements(s->g(), seed);
    s->peaks = std::move(peaks);
    int id = -1;
    const SlotOutcome built = s->ring().acquireSlot(-1, s->peaks, s->count(), &s->residue, &id);
    // An empty list counts as built too, so a test can start from a system without peaks.
    EXPECT_EQ(built, SlotOutcome::Rebuilt);
    return s;
}

// The edited slot holds the system that resetPeaks builds for the same list:
// the same blocks (in any order), templates and peak buckets; every row the
// template row of its measurement, pinv its pseudo-inverse; the same fit.
void expectMatchesRebuild(Edited& s) {
    EquationSlot& edited = s.slot();
    // The rebuild borrows the slot after the current one without claiming it: ids, marks and
    // cur_slot stay as they are, but whatever system that slot held is lost.
    EquationSlot& fresh = s.ring().slots[(s.ring().cur_slot + 1) % NUM_SLOTS];
    // randomMeasurements gave each slot other numbers, and two fits are comparable only on the
    // same ones.
    fresh.measurements = edited.measurements;
    // A copy, so the rebuilt fit does not overwrite the edited values that are compared at the
    // end.
    PeakList list = s.peaks;
    double residue = -1.0;
    ASSERT_TRUE(fresh.resetPeaks(list, s.count(), &residue));

    ASSERT_EQ(edited.num_peaks, fresh.num_peaks);
    ASSERT_EQ(edited.eq_cols, edited.num_peaks);
    ASSERT_EQ(edited.num_equations, fresh.num_equations);
    ASSERT_EQ(edited.eq_rows, edited.num_equations);
    // Templates follow from the positions and must match exactly; the system rows below have gone
    // through rank-one additions and may be off by rounding.
    EXPECT_TRUE(edited.peak_templates == fresh.peak_templates);
    const unsigned entries = edited.num_peaks * edited.num_filters;
    EXPECT_EQ(std::vector<int32_t>(edited.peak_buckets.begin(), edited.peak_buckets.begin() + entries),
              std::vector<int32_t>(fresh.peak_buckets.begin(), fresh.peak_buckets.begin() + entries));
    EXPECT_TRUE(blocksOf(edited) == blocksOf(fresh));

    const unsigned m = edited.eq_rows;
    ASSERT_EQ(edited.eq_values.rows(), m);
    double row_error = 0.0;
    for (unsigned e = 0; e < m; ++e) {
        EXPECT_EQ(edited.eq_values(e), edited.measurements(edited.eq_meas[e])) << "equation " << e;
        for (unsigned p = 0; p < edited.eq_cols; ++p)
            row_error = std::max(row_error, std::abs(edited.systemAt(e, p) - edited.peak_templates(edited.eq_meas[e], p)));
    }
    EXPECT_LT(row_error, 1e-12);
    // The edited rows are the rebuilt ones in another order, so pinv holds
    // the rebuilt pseudo-inverse's columns in that order.
    std::map<int32_t, unsigned> fresh_equation;
    // Maps a measurement row to its equation in the rebuilt slot. If row 24 is equation 2 in the
    // edited slot and equation 4 in the rebuilt one, column 2 of the edited pinv is compared with
    // column 4 of the other.
    for (unsigned e = 0; e < m; ++e) fresh_equation[fresh.eq_meas[e]] = e;
    double pinv_error = 0.0;
    for (unsigned i = 0; i < edited.eq_cols; ++i)
        for (unsigned e = 0; e < m; ++e)
            pinv_error = std::max(pinv_error, std::abs(edited.pinvAt(i, e) - fresh.pinvAt(i, fresh_equation[edited.eq_meas[e]])));
    EXPECT_LT(pinv_error, 1e-8);

    auto mine = s.peaks.begin();
    for (const Peaks<double>& p : list) EXPECT_LT(std::abs((mine++)->value - p.value), 1e-9);
    EXPECT_LT((edited.predicted - fresh.predicted).norm(), 1e-9);
    EXPECT_NEAR(s.residue, residue, 1e-9);
}

// One filter of 5 x 5 buckets with two equations each, bucket 12 large.
// Buckets: A and B share bucket 0, C is alone in bucket 8, D lies in the
// large bucket 12. Blocks: bucket 0 at 0, bucket 8 at 2, bucket 12 at 4.
const std::vector<FilterSetting> ONE_FILTER = {{5, 5, 1, 2}};
const std::vector<std::vector<unsigned>> LARGE_12 = {{12}};

// The cells are (0, 0), (5, 5), (1, 3) and (2, 2), which gives a shared bucket, a lone peak and a
// peak in a large bucket, the three situations a removal or a move can start from.
PeakList fourPeaks() {
    return {{0.1, 0.2, {}}, {5.2, 5.1, {}}, {1.1, 3.0, {}}, {2.0, 2.1, {}}};
}

struct MoveCase {
    const char* name;
    unsigned index;
    double x, y;
    unsigned old_bucket, new_bucket;
    unsigned equations;
    // First equations of the blocks after the move, -1 for a bucket that lost its block. new_count
    // stays 0 for the large bucket, which counts no peaks.
    int32_t old_first, new_first, new_count, large_first;
};

// Each block is two equations, and the start has three blocks. A lone peak moving to an empty
// bucket hands its block over in place, so the count stays 6 and the block stays at 2; if the
// target has equations, the old block is deleted and the one behind moves from 4 to 2. A peak
// leaving a shared or large bucket for an empty one leaves the old block and appends a new one at
// 6.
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
        // The new position is written to the list before the call; the slot still holds the old
        // bucket in peak_buckets and so knows where the peak comes from.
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
        // An edit works in place: no slot is claimed, and the id held by the caller stays good.
        EXPECT_EQ(s->ring().slot_ids[s->ring().cur_slot], id);
        expectMatchesRebuild(*s);
    }
}

TEST(UpdatePeak, PeakInEveryFilterOfAMixedBank) {
    // Peak 1 alone in its buckets of some filters, sharing them in others.
    auto s = editedSystem(MIXED_BANK, {{3, 17}, {}, {5}, {}},
                          {{2.37, 11.81, {}}, {9.6, 3.2, {}}, {12.05, 7.5, {}}, {9.4, 3.4, {}}});
    // The four moves act on one slot in turn, so each after the first starts from an edited
    // system. (0.4, 14.7) rounds to column 15, which wraps to 0, and x = -0.45 lies below the grid
    // but still belongs to row 0.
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

// Removing the lone peak 2 deletes the block of bucket 8 at 2, so 6 - 2 = 4 equations remain and
// the large block moves from 4 to 2. In the other two cases the block is still needed, by the
// second peak or by the large bucket.
const RemoveCase REMOVE_CASES[] = {
    {"alone: its block goes and the later blocks move up", 2, 8, 4, -1, 0, 2},
    {"shared: one peak fewer", 0, 0, 6, 0, 1, 4},
    {"in the large bucket, last column: the block stays", 3, 12, 6, 4, 0, 4},
};

TEST(RemovePeak, CountCases) {
    for (const RemoveCase& c : REMOVE_CASES) {
        SCOPED_TRACE(c.name);
        auto s = editedSystem(ONE_FILTER, LARGE_12, fourPeaks());
        // The list loses the peak first; the index and the count passed to removePeak describe the
        // state before that, which is what the slot still holds.
        s->peaks.erase(std::next(s->peaks.begin(), c.index));
        ASSERT_TRUE(s->ring().removePeak(c.index, 4, s->peaks, &s->residue));
        const EquationSlot& slot = s->slot();
        EXPECT_EQ(slot.num_equations, c.equations);
        EXPECT_EQ(slot.bucket_eq[0][c.bucket], c.first);
        // A first of -1 says that the block is gone and is no index into eq_peak_count.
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
    // With no column left there is nothing to solve, so the call returns false and leaves the
    // residue alone. That is no failure here: the two equations of large bucket 12 remain, moved
    // up from 2 to 0 after the peak's block went.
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

// (5.9, 8.1) rounds to (6, 8) and bucket 1 * 5 + 3 = 8, which already has equations. (3.1, 4.2)
// needs the empty bucket 19, whose block goes behind the six equations. The large bucket takes a
// peak without counting it.
const AppendCase APPEND_CASES[] = {
    {"into a bucket with equations: one peak more", 5.9, 8.1, 8, 6, 2, 2},
    {"into an empty bucket: a block is appended", 3.1, 4.2, 19, 8, 6, 1},
    {"into the large bucket: the count stays 0", 12.2, 12.1, 12, 6, 4, 0},
};

TEST(NewPeak, BucketCases) {
    for (const AppendCase& c : APPEND_CASES) {
        SCOPED_TRACE(c.name);
        auto s = editedSystem(ONE_FILTER, LARGE_12, fourPeaks());
        // A new peak goes to the end of the list, because its column is the last one; the index
        // passed equals the old count.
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
    // The start has no rows and no columns, so the first column has to be made together with its
    // rows. The peak needs one block in each filter, 3 + 2 + 2 + 2 = 9 equations.
    auto s = editedSystem(MIXED_BANK, {}, {});
    ASSERT_EQ(s->slot().eq_rows, 0u);
    s->peaks.push_back({4.3, 10.6, {}});
    ASSERT_TRUE(s->ring().newPeak(0, s->peaks, &s->residue));
    expectMatchesRebuild(*s);
}

TEST(NewPeak, ThenRemovingItRestoresTheSystem) {
    // The new blocks are appended and then deleted from the end, so the equations return to their
    // former order and the integer fields can be compared exactly. The matrix and the
    // pseudo-inverse went through updates there and back, which leaves rounding.
    auto s = editedSystem(MIXED_BANK, {{3}, {}, {}, {}},
                          {{2.37, 11.81, {}}, {9.6, 3.2, {}}, {12.05, 7.5, {}}});
    const SystemCopy before = copyOf(s->slot());
    const PeakList fitted = s->peaks;
    const double residue = s->residue;
    s->peaks.push_back({6.6, 0.7, {}});
    ASSERT_TRUE(s->ring().newPeak(3, s->peaks, &s->residue));
    // Without new blocks the removal would have none to delete, and the test would miss that path.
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
    // Entries beyond rows * columns may hold leftovers of the larger system in between and are not
    // compared.
    const size_t entries = size_t{after.eq_rows} * after.eq_cols;
    for (size_t i = 0; i < entries; ++i) {
        EXPECT_LT(std::abs(after.system_matrix[i] - before.system_matrix[i]), 1e-12);
        EXPECT_LT(std::abs(after.pinv[i] - before.pinv[i]), 1e-9);
    }
    auto was = fitted.begin();
    for (const Peaks<double>& p : s->peaks) EXPECT_LT(std::abs(p.value - (was++)->value), 1e-9);
    EXPECT_NEAR(s->residue, residue, 1e-9);
}

// A position kind for the random sequences: anywhere, a small step, next
// to another peak (sharing its buckets), inside a large bucket, or just
// across the grid edge.
Peaks<double> positionOfKind(std::mt19937& gen, const Edited& s, const Peaks<double>& from) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    // Centred on 0: a width of 0.8 moves by at most 0.4 either way.
    const auto step = [&](double width) { return (u(gen) - 0.5) * width; };
    switch (std::uniform_int_distribution<int>(0, 4)(gen)) {
        case 0: return {u(gen) * n_v, u(gen) * n_h, {}};
        // Adding n before fmod keeps a step below 0 from giving a negative remainder.
        case 1: return {std::fmod(from.x + step(0.8) + n_v, n_v), std::fmod(from.y + step(0.8) + n_h, n_h), {}};
        case 2: {
            const Peaks<double>& other = *std::next(s.peaks.begin(), gen() % s.peaks.size());
            return {std::fmod(other.x + step(0.9) + n_v, n_v), other.y, {}};
        }
        case 3: {
            const MansourFilter& f = s.r.gradient->filters[0];
            if (f.large_buckets.empty()) return {u(gen) * n_v, u(gen) * n_h, {}};
            const unsigned bucket = f.large_buckets[gen() % f.large_buckets.size()];
            // bucket_cells lists the cells bucket by bucket, 225 / 25 = 9 each for a 5 x 5 grid,
            // so entry bucket * cells + k is a cell of the chosen bucket for each k below cells.
            // The offset of at most 0.4 rounds back to that cell.
            const unsigned cells = Kelvorant::n / f.num_buckets;
            const GridPair cell = f.bucket_cells[bucket * cells + gen() % cells];
            return {cell.first + step(0.8), cell.second + step(0.8), {}};
        }
        // Each of these coordinates belongs to cell 0 of its axis: -0.45 rounds there directly,
        // 14.6 by way of 15.
        default: return {u(gen) < 0.5 ? -0.45 : n_v - 0.4, u(gen) < 0.5 ? -0.3 : n_h - 0.45, {}};
    }
}

// A position of a random kind at least 0.3 away from every peak but the
// one at index skip: nearly equal templates make the system nearly
// singular, where the closed-form update and a fresh decomposition may
// legitimately part.
Peaks<double> randomPosition(std::mt19937& gen, const Edited& s, const Peaks<double>& from, unsigned skip) {
    // Draws until a position fits. A moved peak may stay close to its old place, so its own index
    // is skipped; for an appended peak skip is the count, which matches no index. The sequences
    // hold at most eight peaks on 225 cells, which leaves ample room for a draw to succeed.
    for (;;) {
        const Peaks<double> to = positionOfKind(gen, s, from);
        unsigned k = 0;
        bool apart = true;
        for (auto it = s.peaks.begin(); it != s.peaks.end(); ++it, ++k)
            apart = apart && (k == skip || peakDistance(to, *it) >= 0.3);
        if (apart) return to;
    }
}

struct SequenceBank {
    const char* name;
    std::vector<FilterSetting> bank;
    std::vector<std::vector<unsigned>> large;
};

const SequenceBank SEQUENCE_BANKS[] = {
    {"mixed bank with large buckets", MIXED_BANK, {{3, 17, 24}, {}, {5}, {2}}},
    // the second filter has a single shift and owns no equations
    {"bank with a one-shift filter", {{5, 5, 1, 2}, {3, 3, 1, 0}, {3, 5, 1, 2}}, {{7}, {4}, {}}},
};

TEST(Edits, RandomSequencesEqualRebuilds) {
    for (const SequenceBank& bank : SEQUENCE_BANKS) {
        for (unsigned seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(bank.name) + ", seed " + std::to_string(seed));
            std::mt19937 gen(seed);
            // The grid has to stand before the argument spreadPeaks(4) is evaluated, which happens
            // ahead of the setUp inside editedSystem.
            setGrid(15, 15);  // the grid the spread peaks wrap on
            auto s = editedSystem(bank.bank, bank.large, spreadPeaks(4), seed);
            // Stops at the first failure, since each later step would start from the broken
            // system. Without one, up to 40 edits work on the same slot, each on the result of the
            // one before.
            for (unsigned step = 0; step < 40 && !HasFailure(); ++step) {
                SCOPED_TRACE("step " + std::to_string(step));
                const unsigned count = s->count();
                const unsigned op = gen() % 5;
                // Three fifths of the draws move a peak. A removal drawn with one peak left falls
                // through to an append, which keeps the list from becoming empty, and at eight
                // peaks an append is skipped, so a step may edit nothing.
                if (op < 3) {
                    const unsigned j = gen() % count;
                    const Peaks<double> to = randomPosition(gen, *s, s->node(j), j);
                    s->node(j).x = to.x;
                    s->node(j).y = to.y;
                    ASSERT_TRUE(s->ring().updatePeak(j, count, s->peaks, &s->residue));
                } else if (op == 3 && count > 1) {
                    const unsigned i = gen() % count;
                    s->peaks.erase(std::next(s->peaks.begin(), i));
                    ASSERT_TRUE(s->ring().removePeak(i, count, s->peaks, &s->residue));
                } else if (count < 8) {
                    s->peaks.push_back(randomPosition(gen, *s, s->node(gen() % count), count));
                    ASSERT_TRUE(s->ring().newPeak(count, s->peaks, &s->residue));
                }
                expectMatchesRebuild(*s);
            }
            EXPECT_FALSE(Kelvorant::error);
        }
    }
}

// Filter 0: a 15 x 15 grid of one-equation buckets, filter 1: 5 x 5 buckets
// of two equations. Peaks at cell (0, 0) hold bucket 0 of both; a peak at
// cell (7, 7) needs bucket 112 of filter 0 and bucket 12 of filter 1, which
// own no equations: 1 + 2 equations more. Large buckets make up the rest.
const std::vector<FilterSetting> CAPACITY_BANK = {{15, 15, 1, 1}, {5, 5, 2, 1}};

std::vector<std::vector<unsigned>> capacityLarge(unsigned first_filter) {
    // Bucket 0 holds the first peaks, and 112 = 7 * 15 + 7 and 12 = 2 * 5 + 2 are the targets of
    // the edit. They are left out of the large buckets, because a large target would already have
    // its equations and the edit would need no new ones there.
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
    // -1 where the block was refused; a block added before the refusal stays recorded.
    int32_t first_0, first_1;  // blocks of the buckets of (7, 7) afterwards
    // Expected diagnostics in order: the refused block first, then the edit that failed because of
    // it.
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

// The edit needs 1 equation in filter 0 and then 2 in filter 1. With 198 large buckets the start
// has 3 + 198 + 46 = 247 and the edit reaches 250. With 199 the first block goes to 248 and the
// second would make 251. With 201 the start is already at 250 and even the first block does not
// fit.
TEST(Edits, EquationCapacity) {
    for (const CapacityCase& c : CAPACITY_CASES) {
        SCOPED_TRACE(c.name);
        PeakList peaks = {{0.2, 0.2, {}}};
        // The second peak shares cell (0, 0) with the first, so its move frees no block, and the
        // edit needs the same three new equations as the append.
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
        // The lookup passes over the marked slot and builds in slot 1, where the same peaks again
        // need more than 250 equations and are refused.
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
        // With 198 large buckets the start has 247 equations and the move brings it to 250, the
        // full capacity, so the deletion has to work with no spare row behind the last equation.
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
        // Either edit gives up one block of 1 and one of 2 equations. (0.1, 1.1) lies in cell (0,
        // 1), whose bucket 1 is large in both filters, so the move needs no new equations.
        EXPECT_EQ(s->slot().num_equations, 247u);
        EXPECT_FALSE(Kelvorant::error);
        expectMatchesRebuild(*s);
    }
}

TEST(NewPeak, ColumnCapacity) {
    struct Case { unsigned filters, count; bool appended; std::string message; };
    // The new peak counts too: 24 + 1 peaks in 4 filters fill the 100 entries of peak_buckets, 25
    // + 1 need 104. Without filters the limit is 100 columns.
    const Case cases[] = {
        {4, 24, true, ""},
        {4, 25, false, errLine(5, "newPeak: the size of peak_buckets 104 is too large")},
        // Without filters the column capacity still holds.
        {0, 99, true, ""},
        {0, 100, false, errLine(5, "newPeak: the number of peaks 101 is too large")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.filters) + " filters, " + std::to_string(c.count) + " peaks");
        // spreadPeaks is evaluated before editedSystem sets the grid, so the grid has to be set
        // here.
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
            // newPeak reports this refusal by an infinite residue and leaves the slot as it was,
            // so a caller can go on with the old system. Running out of equations is different: it
            // is met half way through the edit and leaves the slot marked.
            EXPECT_EQ(residue, INF);
            expectBitIdentical(copyOf(s->slot()), before);
        }
    }
}

// A moved or appended peak whose position is not finite lies in no cell:
// the edit is refused before it changes anything, and the slot stays usable.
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
        EXPECT_FALSE(Kelvorant::error);
        // Not one bit of the system may differ, which is what allows the slot to stay unmarked and
        // the same id to hit at the end.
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
    // The block functions are called directly for filter 1, which has 0 rows per bucket; bucket 5
    // is the one of the second peak. addRow must report success without a message, since no room
    // is needed.
    EXPECT_TRUE(slot.addRow(1, 2, APPEND_TEXT.c_str()));
    slot.moveRows(1, 0, 3, true);
    slot.removeRows(1, 5);
    EXPECT_EQ(capture.text(), "");
    expectBitIdentical(copyOf(slot), before);
}

TEST(EditsDeathTest, PeakCountOrIndexOutsideTheSystemEndsProcess) {
    // The count passed must be the slot's own and the index must lie below it; with a mismatch,
    // list and columns no longer correspond and an edit would change the wrong column. removePeak
    // and newPeak print the count after the edit: 3 - 1 = 2 and 5 + 1 = 6.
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
