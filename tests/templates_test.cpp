#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "common/common.h"
#include "filter/filter.h"
#include "gradient/gradient.h"
#include "support/recovery_fixture.h"

namespace {

// ---------------------------------------------------------------------------
// Dirichlet kernel and sinc templates

// (1/N) sum_t exp(2 pi i x t / N) exp(-2 pi i k t / N): bin k of the DFT of
// a unit exponential at frequency x, divided by N.
Complex directDft(double x, unsigned k, unsigned N) {
    Complex sum;
    for (unsigned t = 0; t < N; ++t) sum += std::exp(Complex(0, 2 * PI * (x - k) * t / N));
    return sum / static_cast<double>(N);
}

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

// The kernel by the direct sum in long double, whose phases keep their
// digits at offsets near a whole period, where the closed form's two sines
// both nearly vanish.
Complex exactKernel(double x, unsigned k, unsigned N) {
    const long double two_pi = 6.283185307179586476925286766559L;
    std::complex<long double> sum;
    for (unsigned t = 0; t < N; ++t)
        sum += std::exp(std::complex<long double>(0, two_pi * (static_cast<long double>(x) - k) * t / N));
    return Complex(static_cast<double>(sum.real() / N), static_cast<double>(sum.imag() / N));
}

// Positions just below the slice's far edge put bin 0 within a hair of one
// period from the peak; odd and even sizes, on both axes (not a power of
// two, whose division of the angle is exact).
TEST(DirichletKernel, ExactJustBelowTheSlicesEdge) {
    for (unsigned N : {15u, 14u}) {
        setGrid(N, N);
        const double n = N;
        const double positions[] = {0.0, n - 1e-13, n - 1e-6, std::nextafter(n, 0.0), n - 0.5000001};
        for (double pos : positions) {
            generateSincTemplate(pos, pos);
            for (unsigned k = 0; k < N; ++k) {
                const Complex exact = exactKernel(pos, k, N);
                EXPECT_LT(std::abs(Utils::verticalSinc[k] - exact), 1e-13) << N << " " << pos << " " << k;
                EXPECT_LT(std::abs(Utils::horizontalSinc[k] - exact), 1e-13) << N << " " << pos << " " << k;
            }
        }
    }
}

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

// Buffers sized for another grid than the 15 x 16 one: missing, or too
// short to hold an axis, whose kernel would be written past their end.
TEST(SincTemplateDeathTest, MissingOrShortBufferEndsProcess) {
    struct Case { size_t vertical, horizontal; const char* message; };
    const Case cases[] = {
        {15, 0, "generateSincTemplate: null pointer"},
        {0, 16, "generateSincTemplate: null pointer"},
        {15, 15, "generateSincTemplate: sinc buffers of 15 and 15 entries for a 15 x 16 grid"},
        {14, 16, "generateSincTemplate: sinc buffers of 14 and 16 entries for a 15 x 16 grid"},
    };
    for (const Case& c : cases) {
        setGrid(15, 16);
        Utils::verticalSinc.resize(c.vertical);
        Utils::horizontalSinc.resize(c.horizontal);
        EXPECT_EXIT(generateSincTemplate(1.0, 2.0), ::testing::ExitedWithCode(255), c.message);
    }
    setGrid(15, 16);
}

TEST(SincNDeathTest, InfiniteRatioEndsProcess) {
    // pi times the smallest subnormal survives, its sixteenth underflows to 0.
    EXPECT_EXIT(sincN(5e-324, 16), ::testing::ExitedWithCode(255), "sincN: get infinity value");
}

// ---------------------------------------------------------------------------
// Peak buckets

TEST(PeakBucket, RoundsHalvesAwayFromZeroAndWraps) {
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

}  // namespace
