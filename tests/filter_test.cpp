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
#include "support/err_capture.h"

namespace {

using Complex = std::complex<double>;
constexpr int32_t I32_MAX = INT32_MAX;
constexpr int32_t I32_MIN = INT32_MIN;

// Everything a record is built from: slice size, bucket grid, first shift
// and shift counts, permutation and offset.
struct RecordCase {
    const char* name;
    unsigned n_v, n_h;
    unsigned b_v, b_h;
    int shift_v, shift_h;
    unsigned t_v, t_h;
    std::array<int32_t, 4> p;
    std::array<int32_t, 2> t;
    // Shifts near the 32-bit limits give phases of about 1e9 radians, whose
    // coefficients carry rounding of that order times the double epsilon.
    double tolerance = 1e-12;
};

void setGrid(unsigned n_v, unsigned n_h) {
    Kelvorant::n_v = n_v;
    Kelvorant::n_h = n_h;
    Kelvorant::n = n_v * n_h;
}

// The set-up sequence the bank's owner runs on a default (all zero) record.
std::unique_ptr<MansourFilter> buildRecord(const RecordCase& s) {
    setGrid(s.n_v, s.n_h);
    auto f = std::make_unique<MansourFilter>();
    f->setSizeAndShifts(s.b_v, s.b_h, s.shift_v, s.shift_h, s.t_v, s.t_h);
    f->perm_matrix = s.p;
    f->freq_offset = s.t;
    f->setInverseMatrix();
    f->plan_ready = false;
    f->permuted_signal.assign(Kelvorant::n, Complex());
    f->fft_in = Utils::allocFftw(f->num_buckets);
    f->calBucketCoeffs();
    return f;
}

int64_t mod(int64_t x, int64_t size) { return ((x % size) + size) % size; }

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
};

TEST(FilterGeometry, InverseCellListsAndMapAgree) {
    for (const RecordCase& s : INVERTIBLE) {
        SCOPED_TRACE(s.name);
        ErrCapture capture;
        auto f = buildRecord(s);
        EXPECT_EQ(capture.text(), "");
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
        EXPECT_EQ(mod(qp00, n_v), 1 % n_v);
        EXPECT_EQ(mod(qp01, n_v), 0);
        EXPECT_EQ(mod(qp10, n_h), 0);
        EXPECT_EQ(mod(qp11, n_h), 1 % n_h);
        for (int k = 0; k < 4; ++k) EXPECT_GE(q[k], 0);
        EXPECT_EQ(mod(u[0] + int64_t{q[0]} * s.t[0] + int64_t{q[1]} * s.t[1], n_v), 0);
        EXPECT_EQ(mod(u[1] + int64_t{q[2]} * s.t[0] + int64_t{q[3]} * s.t[1], n_h), 0);

        // Every cell is listed exactly once, each bucket's n / B cells in
        // its own block, and the map sends each listed cell to that bucket.
        const unsigned per_bucket = Kelvorant::n / f->num_buckets;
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
            for (int64_t e = 0; e < n_v; ++e)
                for (int64_t l = 0; l < n_h; ++l) {
                    const int64_t t0 = f->is_identity ? 0 : s.t[0];
                    const int64_t t1 = f->is_identity ? 0 : s.t[1];
                    const int64_t r = mod(p[0] * e + p[1] * l + t0, n_v);
                    const int64_t c = mod(p[2] * e + p[3] * l + t1, n_h);
                    const double phi = 2 * M_PI *
                                       (static_cast<double>(mod(s_v * e, n_v)) / n_v +
                                        static_cast<double>(mod(s_h * l, n_h)) / n_h);
                    const Complex got = f->shift_coeffs[sh][r * n_h + c];
                    ASSERT_LT(std::abs(got - std::polar(1.0, phi)), s.tolerance)
                        << "shift " << sh << " cell " << e << "," << l;
                }
        }
    }
}

// The slice's spectrum by a direct 2-D DFT, divided by sqrt(n).
std::vector<Complex> spectrumOf(const std::vector<Complex>& slice) {
    const int64_t n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    std::vector<Complex> spectrum(Kelvorant::n);
    for (int64_t f_v = 0; f_v < n_v; ++f_v)
        for (int64_t f_h = 0; f_h < n_h; ++f_h) {
            Complex sum;
            for (int64_t r = 0; r < n_v; ++r)
                for (int64_t c = 0; c < n_h; ++c) {
                    const double phi = -2 * M_PI *
                                       (static_cast<double>(f_v * r % n_v) / n_v +
                                        static_cast<double>(f_h * c % n_h) / n_h);
                    sum += slice[r * n_h + c] * std::polar(1.0, phi);
                }
            spectrum[f_v * n_h + f_h] = sum / std::sqrt(static_cast<double>(Kelvorant::n));
        }
    return spectrum;
}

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
    const unsigned per_bucket = Kelvorant::n / f.num_buckets;
    for (unsigned s = 0; s < f.num_shifts; ++s)
        for (unsigned b = 0; b < f.num_buckets; ++b) {
            Complex expected;
            for (unsigned k = b * per_bucket; k < (b + 1) * per_bucket; ++k) {
                const auto [r, c] = f.bucket_cells[k];
                const unsigned cell = r * Kelvorant::n_h + c;
                expected += spectrum[cell] * f.shift_coeffs[s][cell];
            }
            ASSERT_LT(std::abs(f.bucket_values[s][b] - expected), tolerance)
                << "shift " << s << " bucket " << b;
        }
}

TEST(FilterMeasurement, BucketValuesMatchDirectTransform) {
    for (const RecordCase& s : INVERTIBLE) {
        SCOPED_TRACE(s.name);
        auto f = buildRecord(s);
        const std::vector<Complex> slice = randomSlice(17);
        f->runFilter(slice.data());
        expectMatchesModel(*f, spectrumOf(slice), s.tolerance);
    }
}

}  // namespace
