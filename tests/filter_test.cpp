/*
 * Checks MansourFilter, which gathers the spectrum cells of a 2D slice into buckets under a
 * permutation and a set of time shifts. Tests describe a filter by a RecordCase; buildRecord sets
 * the global grid and runs the set-up steps, and runFilter then measures a slice into
 * bucket_values and bucket_power. The geometry tests hold the inverse matrix, cell lists, cell map
 * and coefficients against plain 64-bit modular arithmetic, while the measurement tests hold
 * bucket values against a direct transform of the slice. Grid sizes live in Kelvorant globals, so
 * a record can be used only while its own grid is the one set.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "filter/filter.h"
#include "support/dft.h"
#include "support/err_capture.h"

namespace {

using Complex = std::complex<double>;
// Offsets and shifts at these limits force 64-bit sums. I32_MIN has no 32-bit negation, which is
// why the case that needs an inverse offset of exactly I32_MAX starts from I32_MIN + 1.
constexpr int32_t I32_MAX = INT32_MAX;
constexpr int32_t I32_MIN = INT32_MIN;

// Everything a record is built from: slice size, bucket grid, first shift
// and shift counts, permutation and offset.
struct RecordCase {
    const char* name;
    // Rows and columns of the slice; cell (r, c) is stored at index r * n_h + c.
    unsigned n_v, n_h;
    // Bucket rows and columns. They divide n_v and n_h in all records here, because the checks
    // count exactly n / (b_v * b_h) cells per bucket.
    unsigned b_v, b_h;
    int shift_v, shift_h;
    // t_v shifts step along the rows and t_h along the columns, so the record has t_v + t_h shifts
    // in all.
    unsigned t_v, t_h;
    // Row-major: the permuted cell (e, l) comes from row p[0] * e + p[1] * l and column p[2] * e +
    // p[3] * l, before the offset t is added.
    std::array<int32_t, 4> p;
    std::array<int32_t, 2> t;
    // Shifts near the 32-bit limits give phases of about 1e9 radians, whose
    // coefficients carry rounding of that order times the double epsilon.
    double tolerance = 1e-12;
};

// The three globals must change together: tables are sized by n, while cell indices are built from
// n_h.
void setGrid(unsigned n_v, unsigned n_h) {
    Kelvorant::n_v = n_v;
    Kelvorant::n_h = n_h;
    Kelvorant::n = n_v * n_h;
}

// The set-up sequence the bank's owner runs on a default (all zero) record.
std::unique_ptr<MansourFilter> buildRecord(const RecordCase& s) {
    // The grid comes first because setSizeAndShifts gives each shift a coefficient table of
    // Kelvorant::n entries.
    setGrid(s.n_v, s.n_h);
    auto f = std::make_unique<MansourFilter>();
    f->setSizeAndShifts(s.b_v, s.b_h, s.shift_v, s.shift_h, s.t_v, s.t_h);
    f->perm_matrix = s.p;
    f->freq_offset = s.t;
    // The inverse is taken from the matrix and the offset, so both have to be in place by now;
    // calBucketCoeffs below in turn depends on the inverse.
    f->setInverseMatrix();
    // Cleared so that the first runFilter makes a plan for this record's bucket grid.
    f->plan_ready = false;
    f->permuted_signal.assign(Kelvorant::n, Complex());
    f->fft_in = Utils::allocFftw(f->num_buckets);
    f->calBucketCoeffs();
    return f;
}

// Needs setGrid to have run, since the slice takes its size from Kelvorant::n. A fixed seed gives
// the same slice on each run, with both parts of a sample in [-0.5, 0.5].
std::vector<Complex> randomSlice(unsigned seed) {
    std::srand(seed);
    std::vector<Complex> slice(Kelvorant::n);
    for (Complex& x : slice)
        x = {std::rand() / double(RAND_MAX) - 0.5, std::rand() / double(RAND_MAX) - 0.5};
    return slice;
}

// Every bucket value equals the sum over the bucket's cells of the spectrum
// times the shift's coefficient.
void expectMatchesModel(const MansourFilter& f, const std::vector<Complex>& spectrum,
                        double tolerance) {
    // bucket_cells is one flat list in which bucket b owns the entries from b * per_bucket up to
    // (b + 1) * per_bucket.
    const unsigned per_bucket = Kelvorant::n / f.num_buckets;
    for (unsigned s = 0; s < f.num_shifts; ++s)
        for (unsigned b = 0; b < f.num_buckets; ++b) {
            Complex expected;
            for (unsigned k = b * per_bucket; k < (b + 1) * per_bucket; ++k) {
                const auto [r, c] = f.bucket_cells[k];
                const unsigned cell = r * Kelvorant::n_h + c;
                expected += spectrum[cell] * f.shift_coeffs[s][cell];
            }
            // A failed ASSERT returns from this helper alone; the calling test carries on with its
            // next record.
            ASSERT_LT(std::abs(f.bucket_values[s][b] - expected), tolerance)
                << "shift " << s << " bucket " << b;
        }
}

// Records whose P is invertible on their grid.
const RecordCase INVERTIBLE[] = {
    {"identity with offset", 15, 15, 5, 5, 1, 2, 3, 2, {1, 0, 0, 1}, {4, -7}},
    {"diagonal", 15, 15, 3, 5, -2, 0, 2, 2, {2, 0, 0, 7}, {3, 1}},
    {"general 2111", 15, 15, 5, 3, 0, 0, 2, 2, {2, 1, 1, 1}, {1, 0}},
    {"general with negative entry", 16, 16, 4, 8, 3, -5, 1, 2, {1, -3, 2, 1}, {-6, 9}},
    {"diagonal on non-square grid", 12, 20, 4, 5, 1, 1, 2, 1, {7, 0, 0, 3}, {5, -2}},
    {"identity on non-square grid", 12, 20, 3, 4, 0, 3, 1, 2, {1, 0, 0, 1}, {0, 0}},
    // Offsets and shifts whose index products and sums leave 32 bits.
    {"general, extreme offset and shifts", 15, 15, 5, 5, I32_MAX - 1, I32_MAX, 3, 2,
     {2, 1, 1, 1}, {I32_MAX, I32_MIN}, 1e-6},
    {"diagonal, extreme offset and shifts", 12, 20, 4, 5, I32_MIN, I32_MIN + 1, 2, 2,
     {7, 0, 0, 3}, {I32_MIN, I32_MAX}, 1e-6},
    // u0 = INT32_MAX fits as it is; cell sums and phases built on it do not.
    {"diagonal, inverse offset at the 32-bit limit", 12, 20, 4, 5, 0, 0, 1, 2, {1, 0, 0, 3},
     {I32_MIN + 1, I32_MAX}, 1e-6},
};

TEST(FilterGeometry, InverseCellListsAndMapAgree) {
    for (const RecordCase& s : INVERTIBLE) {
        SCOPED_TRACE(s.name);
        ErrCapture capture;
        auto f = buildRecord(s);
        EXPECT_EQ(capture.text(), "");
        // Widened to 64 bits so that the products and sums below cannot overflow and negative
        // values reach mod() with their sign.
        const int64_t n_v = s.n_v, n_h = s.n_h;
        const auto& p = f->perm_matrix;
        const auto& q = f->inv_perm_matrix;
        const auto& u = f->inv_freq_offset;
        EXPECT_EQ(f->is_identity, p == (std::array<int32_t, 4>{1, 0, 0, 1}));

        // Q * P is the identity, row 0 modulo n_v and row 1 modulo n_h; Q
        // holds non-negative remainders; u is -Q * t on the same moduli.
        const int64_t qp00 = int64_t{q[0]} * p[0] + int64_t{q[1]} * p[2];
        const int64_t qp01 = int64_t{q[0]} * p[1] + int64_t{q[1]} * p[3];
        const int64_t qp10 = int64_t{q[2]} * p[0] + int64_t{q[3]} * p[2];
        const int64_t qp11 = int64_t{q[2]} * p[1] + int64_t{q[3]} * p[3];
        // For the matrix 2 1 1 1 on a 15 x 15 grid, Q is 1 14 14 2: the products are 1*2 + 14*1 =
        // 16, 1*1 + 14*1 = 15, 14*2 + 2*1 = 30 and 14*1 + 2*1 = 16, which leave 1, 0, 0, 1 modulo
        // 15.
        EXPECT_EQ(mod(qp00, n_v), 1 % n_v);
        EXPECT_EQ(mod(qp01, n_v), 0);
        EXPECT_EQ(mod(qp10, n_h), 0);
        EXPECT_EQ(mod(qp11, n_h), 1 % n_h);
        for (int k = 0; k < 4; ++k) EXPECT_GE(q[k], 0);
        // Tested as a congruence because u is stored without reduction and may be negative or
        // larger than the grid.
        EXPECT_EQ(mod(u[0] + int64_t{q[0]} * s.t[0] + int64_t{q[1]} * s.t[1], n_v), 0);
        EXPECT_EQ(mod(u[1] + int64_t{q[2]} * s.t[0] + int64_t{q[3]} * s.t[1], n_h), 0);

        // Every cell is listed exactly once, each bucket's n / B cells in
        // its own block, and the map sends each listed cell to that bucket.
        const unsigned per_bucket = Kelvorant::n / f->num_buckets;
        // With the list length equal to n and each count equal to 1, the list is a permutation of
        // the grid: no cell is missing or doubled.
        std::vector<int> seen(Kelvorant::n, 0);
        ASSERT_EQ(f->bucket_cells.size(), Kelvorant::n);
        for (size_t k = 0; k < f->bucket_cells.size(); ++k) {
            const GridPair cell = f->bucket_cells[k];
            ASSERT_GE(cell.first, 0);
            ASSERT_LT(cell.first, n_v);
            ASSERT_GE(cell.second, 0);
            ASSERT_LT(cell.second, n_h);
            const size_t index = cell.first * n_h + cell.second;
            ++seen[index];
            EXPECT_EQ(f->cell_bucket[index], static_cast<int32_t>(k / per_bucket)) << k;
        }
        for (int count : seen) EXPECT_EQ(count, 1);

        // The coefficient of the cell P * (e, l) + t at a shift is the phase
        // of the permuted cell (e, l) at that shift (t is ignored for the identity).
        for (unsigned sh = 0; sh < f->num_shifts; ++sh) {
            const auto [s_v, s_h] = f->time_shifts[sh];
            // The loops walk permuted cells, but the coefficient table is indexed by the original
            // cell. With the matrix 2 1 1 1 and t = (1, 0) on 15 x 15, the permuted cell (2, 3) is
            // the original cell (2*2 + 3 + 1, 2 + 3) = (8, 5), so entry 8*15 + 5 = 125 must hold
            // the phase of (2, 3).
            for (int64_t e = 0; e < n_v; ++e)
                for (int64_t l = 0; l < n_h; ++l) {
                    const int64_t t0 = f->is_identity ? 0 : s.t[0];
                    const int64_t t1 = f->is_identity ? 0 : s.t[1];
                    const int64_t r = mod(p[0] * e + p[1] * l + t0, n_v);
                    const int64_t c = mod(p[2] * e + p[3] * l + t1, n_h);
                    const Complex got = f->shift_coeffs[sh][r * n_h + c];
                    ASSERT_LT(std::abs(got - gridWave(s_v * e, s_h * l)), s.tolerance)
                        << "shift " << sh << " cell " << e << "," << l;
                }
        }
    }
}

TEST(FilterGeometry, IdentityListsCellsInGridOrder) {
    // The offset (5, 6) is deliberately not zero: the expected lists do not contain it, so an
    // identity record that applied it would fail.
    auto f = buildRecord({"identity", 12, 20, 3, 4, 0, 0, 1, 1, {1, 0, 0, 1}, {5, 6}});
    const unsigned rows = 12 / 3, cols = 20 / 4;
    for (unsigned b = 0; b < f->num_buckets; ++b)
        for (unsigned k = 0; k < rows; ++k)
            for (unsigned m = 0; m < cols; ++m) {
                // Bucket b takes the rows congruent to b / 4 modulo 3 and the columns congruent to
                // b % 4 modulo 4. Bucket 5 with k = 1 and m = 2 gives the cell (1 + 3, 1 + 8) =
                // (4, 9) at list position 5*20 + 1*5 + 2 = 107.
                const GridPair expected(b / 4 + k * 3, b % 4 + m * 4);
                EXPECT_EQ(f->bucket_cells[b * rows * cols + k * cols + m], expected);
            }
}

TEST(FilterGeometry, InverseOfSpecialMatrices) {
    struct Case {
        RecordCase record;
        std::array<int32_t, 4> q;
        std::array<int32_t, 2> u;
        std::string message;
    };
    // In the diagonal case 7 * -2 = -14 is 1 modulo 15 and 13 * 5 = 65 is 1 modulo 16, so u is
    // (-7*1, -13*2) = (-7, -26). The next two have no inverse: 3 shares a factor with 15 and 2
    // with 16, and the determinant 2*2 - 1*1 = 3 shares one with 15. They yield zeros without a
    // message, while a general matrix on a non-square grid also reports an error.
    const Case cases[] = {
        {{"identity keeps -t", 15, 15, 5, 5, 0, 0, 1, 1, {1, 0, 0, 1}, {4, -7}},
         {1, 0, 0, 1}, {-4, 7}, ""},
        {{"general 2111, u not reduced", 15, 15, 5, 5, 0, 0, 1, 1, {2, 1, 1, 1}, {1, 0}},
         {1, 14, 14, 2}, {-1, -14}, ""},
        {{"diagonal with negative entry", 15, 16, 5, 4, 0, 0, 1, 1, {-2, 0, 0, 5}, {1, 2}},
         {7, 0, 0, 13}, {-7, -26}, ""},
        {{"diagonal without inverses", 15, 16, 5, 4, 0, 0, 1, 1, {3, 0, 0, 2}, {1, 1}},
         {0, 0, 0, 0}, {0, 0}, ""},
        {{"general, determinant without inverse", 15, 15, 5, 5, 0, 0, 1, 1, {2, 1, 1, 2}, {1, 1}},
         {0, 0, 0, 0}, {0, 0}, ""},
        {{"general on non-square grid", 15, 16, 5, 4, 0, 0, 1, 1, {2, 1, 1, 1}, {1, 0}},
         {0, 0, 0, 0}, {0, 0},
         errLine(Kelvorant::NON_SQUARE_MATRIX,
                 "setInverseMatrix: permuation matrix is supposed to be square.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record.name);
        ErrCapture capture;
        auto f = buildRecord(c.record);
        EXPECT_EQ(capture.text(), c.message);
        EXPECT_EQ(f->inv_perm_matrix, c.q);
        EXPECT_EQ(f->inv_freq_offset, c.u);
    }
}

// A general matrix on a non-square grid leaves Q and u at zero, so each cell maps to the permuted
// cell (0, 0). That cell lies in bucket 0 and has phase 0 at any shift, hence coefficients of
// exactly 1.
TEST(FilterGeometry, NonSquareGeneralPutsEveryCellInBucketZero) {
    ErrCapture capture;
    auto f = buildRecord({"general", 15, 16, 5, 4, 1, 1, 2, 1, {2, 1, 1, 1}, {1, 0}});
    for (int32_t bucket : f->cell_bucket) EXPECT_EQ(bucket, 0);
    for (const auto& coeffs : f->shift_coeffs)
        for (const Complex& coeff : coeffs) EXPECT_EQ(coeff, Complex(1.0, 0.0));
}

// The list holds the t_v row steps first and then the t_h column steps, both starting at the first
// shift. That shift therefore appears twice when both counts are positive, as (1, 2) does in the
// first case.
TEST(FilterGeometry, TimeShifts) {
    struct Case {
        int shift_v, shift_h;
        unsigned t_v, t_h;
        std::vector<GridPair> expected;
    };
    // In the last case I32_MAX + 1 = 2^31 leaves 8 modulo 15 and 0 modulo 16. Shifts that still
    // fit in 32 bits stay as they are, even when far larger than the grid.
    const Case cases[] = {
        {1, 2, 3, 2, {{1, 2}, {2, 2}, {3, 2}, {1, 2}, {1, 3}}},
        {-4, -1, 0, 3, {{-4, -1}, {-4, 0}, {-4, 1}}},
        {5, 0, 2, 0, {{5, 0}, {6, 0}}},
        {0, 0, 0, 0, {}},
        // Sums past the 32-bit range are kept as their remainders on the grid.
        {I32_MAX, I32_MAX - 1, 2, 3,
         {{I32_MAX, I32_MAX - 1},
          {int32_t((int64_t{I32_MAX} + 1) % 15), I32_MAX - 1},
          {I32_MAX, I32_MAX - 1},
          {I32_MAX, I32_MAX},
          {I32_MAX, int32_t((int64_t{I32_MAX} + 1) % 16)}}},
    };
    // No buildRecord here, so the grid is set by hand; the remainders and table sizes depend on
    // it.
    setGrid(15, 16);
    for (const Case& c : cases) {
        MansourFilter f;
        f.setSizeAndShifts(5, 4, c.shift_v, c.shift_h, c.t_v, c.t_h);
        EXPECT_EQ(f.num_shifts, c.expected.size());
        EXPECT_EQ(f.time_shifts, c.expected) << c.shift_v << "," << c.shift_h;
        EXPECT_EQ(f.bucket_values.size(), c.expected.size());
        EXPECT_EQ(f.shift_coeffs.size(), c.expected.size());
    }
}

// Sizing a record anew after it has measured a slice: tables made for other
// sizes are replaced, tables of the same sizes are kept, and a plan made for
// another bucket grid shape is not reused.
TEST(FilterGeometry, ResizingReplacesTablesOfOtherSizes) {
    struct Case {
        const char* name;
        unsigned base_b_v, base_b_h;
        unsigned b_v, b_h, t_v, t_h;
        bool kept;
    };
    // Tables count as the same size when the number of shifts and the number of buckets agree.
    // Each base record has 2 + 1 = 3 shifts, so 1 + 2 keeps them, and so does turning 5 x 3 into 3
    // x 5 with 15 buckets either way; in that last case only the plan no longer fits.
    const Case cases[] = {
        {"more shifts", 5, 5, 5, 5, 4, 3, false},
        {"fewer shifts", 5, 5, 5, 5, 1, 0, false},
        {"other bucket grid", 5, 5, 3, 5, 2, 1, false},
        {"larger bucket grid", 3, 5, 5, 5, 2, 1, false},
        {"transposed bucket grid", 5, 3, 3, 5, 2, 1, true},
        {"same sizes", 5, 5, 5, 5, 1, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = buildRecord(
            {"general", 15, 15, c.base_b_v, c.base_b_h, 0, 0, 2, 1, {2, 1, 1, 1}, {1, 0}});
        // Measuring once before the resize leaves a plan made for the old bucket grid in the
        // record.
        f->runFilter(randomSlice(2).data());
        // Coefficients are phases of magnitude 1, so a value of 42 after the resize can only be
        // the entry written here.
        const Complex marker(42.0, 0.0);
        f->shift_coeffs[0][0] = marker;
        f->setSizeAndShifts(c.b_v, c.b_h, 1, 1, c.t_v, c.t_h);
        const unsigned shifts = c.t_v + c.t_h;
        const unsigned buckets = c.b_v * c.b_h;
        ASSERT_EQ(f->bucket_values.size(), shifts);
        ASSERT_EQ(f->shift_coeffs.size(), shifts);
        for (const auto& coeffs : f->shift_coeffs) EXPECT_EQ(coeffs.size(), Kelvorant::n);
        EXPECT_EQ(f->bucket_power.size(), buckets);
        EXPECT_EQ(f->shift_coeffs[0][0] == marker, c.kept);
        // The resized record measures correctly (the sanitizer build checks
        // every table access).
        f->fft_in = Utils::allocFftw(buckets);
        // Recomputes the cell lists and coefficients for the new sizes and overwrites the marker.
        // The inverse needs no new computation, as matrix and offset have not changed.
        f->calBucketCoeffs();
        const std::vector<Complex> slice = randomSlice(3);
        f->runFilter(slice.data());
        expectMatchesModel(*f, spectrumOf(slice), 1e-12);
    }
}

TEST(FilterGeometry, DeallocateReleasesEveryTable) {
    auto f = buildRecord({"diagonal", 15, 15, 3, 5, 0, 0, 2, 2, {2, 0, 0, 7}, {3, 1}});
    f->deallocateBucketCoeffs();
    EXPECT_TRUE(f->bucket_values.empty());
    EXPECT_TRUE(f->shift_coeffs.empty());
    EXPECT_TRUE(f->bucket_power.empty());
    EXPECT_EQ(f->is_large_bucket, nullptr);
    EXPECT_TRUE(f->bucket_cells.empty());
    EXPECT_TRUE(f->cell_bucket.empty());
    // The release keeps the record's sizes, so allocating again brings back 2 + 2 = 4 shifts and 3
    // * 5 = 15 buckets without another setSizeAndShifts.
    f->allocateBucketCoeffs();
    EXPECT_EQ(f->bucket_values.size(), 4u);
    EXPECT_EQ(f->bucket_power.size(), 15u);
    EXPECT_NE(f->is_large_bucket, nullptr);
}

// Random slices fill the whole spectrum, so a cell credited to the wrong bucket or with the wrong
// phase shows up in the sums.
TEST(FilterMeasurement, BucketValuesMatchDirectTransform) {
    for (const RecordCase& s : INVERTIBLE) {
        SCOPED_TRACE(s.name);
        auto f = buildRecord(s);
        const std::vector<Complex> slice = randomSlice(17);
        f->runFilter(slice.data());
        expectMatchesModel(*f, spectrumOf(slice), s.tolerance);
    }
}

// Each permutation path once, on a square and a non-square grid.
const RecordCase PATHS[] = {
    {"identity", 12, 20, 3, 4, -1, 2, 2, 2, {1, 0, 0, 1}, {3, 3}},
    {"diagonal", 12, 20, 4, 5, 1, -3, 2, 1, {7, 0, 0, 3}, {5, -2}},
    {"general", 15, 15, 5, 3, 2, 1, 2, 2, {2, 1, 1, 1}, {1, 0}},
};

// A wave at exactly one grid frequency puts its whole energy in one spectrum cell, so the bucket
// holding that cell gets a times the coefficient and the others must stay at zero.
TEST(FilterMeasurement, OnGridExponentialFillsOneBucket) {
    const Complex a(0.75, -1.25);
    for (const RecordCase& s : PATHS) {
        SCOPED_TRACE(s.name);
        auto f = buildRecord(s);
        const unsigned f_v = 7, f_h = 11 % s.n_h;
        std::vector<Complex> slice(Kelvorant::n);
        // Dividing by sqrt(n) makes the value of the spectrum cell a itself, which lets the
        // expectations below use a without a scale factor.
        for (unsigned r = 0; r < s.n_v; ++r)
            for (unsigned c = 0; c < s.n_h; ++c)
                slice[r * s.n_h + c] =
                    a * gridWave(f_v * r, f_h * c) / std::sqrt(double(Kelvorant::n));
        f->runFilter(slice.data());
        const unsigned cell = f_v * s.n_h + f_h;
        const int32_t home = f->cell_bucket[cell];
        for (unsigned b = 0; b < f->num_buckets; ++b) {
            const bool at_home = static_cast<int32_t>(b) == home;
            for (unsigned sh = 0; sh < f->num_shifts; ++sh) {
                const Complex expected = at_home ? a * f->shift_coeffs[sh][cell] : Complex();
                EXPECT_LT(std::abs(f->bucket_values[sh][b] - expected), 1e-12) << b;
            }
            // The coefficients have magnitude 1, so the home bucket shows |a| at each shift and
            // averaging the magnitudes gives |a| again.
            EXPECT_NEAR(f->bucket_power[b], at_home ? std::abs(a) : 0.0, 1e-12) << b;
        }
    }
}

// Compares exactly, without a tolerance: running the same plan on the same samples must repeat the
// values bit for bit.
bool sameBucketValues(const MansourFilter& x, const std::vector<std::vector<Complex>>& values) {
    for (unsigned s = 0; s < x.num_shifts; ++s)
        for (unsigned b = 0; b < x.num_buckets; ++b)
            if (x.bucket_values[s][b] != values[s][b]) return false;
    return true;
}

// A deep copy is needed because the next runFilter writes into the same buffers. They are bare
// arrays without a length, so the end comes from num_buckets.
std::vector<std::vector<Complex>> copyBucketValues(const MansourFilter& f) {
    std::vector<std::vector<Complex>> values;
    for (const auto& shift : f.bucket_values)
        values.emplace_back(shift.get(), shift.get() + f.num_buckets);
    return values;
}

// The table marks exactly the samples a measurement reads: clearing the
// others changes nothing, changing any marked one changes some bucket value.
TEST(FilterMeasurement, SamplingTableHoldsExactlyTheSamplesRead) {
    for (const RecordCase& s : PATHS) {
        SCOPED_TRACE(s.name);
        auto f = buildRecord(s);
        // The trailing () clears the table. generateSamplingTable only adds marks, so a table that
        // starts uncleared would hold stray ones.
        std::unique_ptr<bool[]> table(new bool[Kelvorant::n]());
        f->generateSamplingTable(table.get());
        std::vector<Complex> slice = randomSlice(5);
        f->runFilter(slice.data());
        const auto measured = copyBucketValues(*f);

        unsigned marked = 0;
        for (unsigned k = 0; k < Kelvorant::n; ++k)
            if (table[k]) ++marked; else slice[k] = 0.0;
        // Were all samples marked, nothing would have been cleared and the comparison below would
        // pass without testing anything.
        EXPECT_LT(marked, Kelvorant::n);
        f->runFilter(slice.data());
        EXPECT_TRUE(sameBucketValues(*f, measured));

        for (unsigned k = 0; k < Kelvorant::n; ++k) {
            if (!table[k]) continue;
            // The other marked samples keep their measured values, so a failure names the single
            // sample that had no effect.
            slice[k] += 1.0;
            f->runFilter(slice.data());
            EXPECT_FALSE(sameBucketValues(*f, measured)) << "sample " << k;
            slice[k] -= 1.0;
        }
    }
}

// Both records share the 15 x 15 grid, as the last setGrid governs them both. The shared table
// must be the union of the separate ones, which fails if the second call clears marks of the
// first.
TEST(FilterMeasurement, SamplingTableCollectsTheWholeBank) {
    auto first = buildRecord({"general", 15, 15, 5, 5, 0, 0, 2, 1, {2, 1, 1, 1}, {1, 0}});
    auto second = buildRecord({"identity", 15, 15, 3, 5, 4, 2, 1, 2, {1, 0, 0, 1}, {0, 0}});
    std::unique_ptr<bool[]> own_first(new bool[Kelvorant::n]());
    std::unique_ptr<bool[]> own_second(new bool[Kelvorant::n]());
    std::unique_ptr<bool[]> shared(new bool[Kelvorant::n]());
    first->generateSamplingTable(own_first.get());
    second->generateSamplingTable(own_second.get());
    first->generateSamplingTable(shared.get());
    second->generateSamplingTable(shared.get());
    for (unsigned k = 0; k < Kelvorant::n; ++k)
        EXPECT_EQ(shared[k], own_first[k] || own_second[k]) << k;
}

TEST(FilterMeasurement, LaterSlicesReuseThePlan) {
    for (const RecordCase& s : PATHS) {
        SCOPED_TRACE(s.name);
        auto f = buildRecord(s);
        const std::vector<Complex> first = randomSlice(11), second = randomSlice(12);
        f->runFilter(first.data());
        // A handle is worth comparing only once the first run has really made a plan.
        ASSERT_TRUE(f->plan_ready);
        const fftw_plan plan = f->plan;
        const auto measured = copyBucketValues(*f);
        f->runFilter(second.data());
        EXPECT_EQ(f->plan, plan);
        expectMatchesModel(*f, spectrumOf(second), 1e-12);
        // Going back to the first slice must give the first values again, which shows that no data
        // of the second slice stays behind in the record's buffers.
        f->runFilter(first.data());
        EXPECT_TRUE(sameBucketValues(*f, measured));
    }
}

// One shift leaves nothing to average (0 times 1 / 0.0 is NaN); two shifts
// give the magnitude of the second.
TEST(FilterMeasurement, BucketPowerOfOneAndTwoShifts) {
    for (unsigned shifts : {1u, 2u}) {
        SCOPED_TRACE(shifts);
        // With t_h = 0 all shifts step along the rows: (1, 1), then (2, 1). The mean leaves out
        // the first shift, so two shifts divide by 1 and the power is the second magnitude
        // unchanged.
        auto f = buildRecord({"diagonal", 15, 15, 3, 5, 1, 1, shifts, 0, {2, 0, 0, 7}, {3, 1}});
        const std::vector<Complex> slice = randomSlice(9);
        f->runFilter(slice.data());
        for (unsigned b = 0; b < f->num_buckets; ++b) {
            if (shifts == 1)
                EXPECT_TRUE(std::isnan(f->bucket_power[b])) << b;
            else
                EXPECT_DOUBLE_EQ(f->bucket_power[b], std::abs(f->bucket_values[1][b])) << b;
        }
    }
}

TEST(FilterMeasurement, NullSliceIsReportedOnThePermutingPath) {
    auto f = buildRecord({"general", 15, 15, 5, 5, 0, 0, 2, 1, {2, 1, 1, 1}, {1, 0}});
    // A recognizable non-zero signal, so that clearing or overwriting the buffer after the null
    // check would be noticed.
    const std::vector<Complex> earlier(Kelvorant::n, Complex(0.5, 2.0));
    f->permuted_signal = earlier;
    ErrCapture capture;
    f->runFilter(nullptr);
    EXPECT_EQ(capture.text(),
              errLine(Kelvorant::NULL_POINTER, "getPermutedTimeSignal: null pointer."));
    EXPECT_EQ(f->permuted_signal, earlier);
}

}  // namespace
