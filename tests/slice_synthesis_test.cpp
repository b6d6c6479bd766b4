/*
 * Checks the helpers that make synthetic slices for accuracy tests, and the measure that scores
 * them. spreadPeaks draws peaks, modelSamples turns peaks into samples, addSourceNoise disturbs
 * the samples in place, unitarySpectrum transforms them, and relativeDistance compares a result
 * with the truth. The generators have fixed seeds, and each is passed by hand through the calls
 * that draw from it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <iterator>
#include <random>
#include <vector>

#include "common/common.h"
#include "support/accuracy_metrics.h"
#include "support/dft.h"
#include "support/recovery_fixture.h"
#include "support/slice_synthesis.h"

namespace {

using Complex = std::complex<double>;
using Accuracy::addSourceNoise;
using Accuracy::modelSamples;
using Accuracy::relativeDistance;
using Accuracy::spreadPeaks;
using Accuracy::unitarySpectrum;

TEST(SpreadPeaks, KeepsTheAmplitudesInOrderOnTheGridAndApart) {
    std::mt19937 gen(5);
    const std::vector<double> amplitudes = {10.0, 3.16, 1.0};
    // Unequal sides, so that a mix-up of rows and columns would put some y beyond 9.
    const unsigned n_v = 15, n_h = 9;
    for (int slice = 0; slice < 200; ++slice) {
        const PeakList peaks = spreadPeaks(gen, n_v, n_h, amplitudes, 1.0);
        ASSERT_EQ(peaks.size(), amplitudes.size());
        size_t k = 0;
        for (auto p = peaks.begin(); p != peaks.end(); ++p, ++k) {
            EXPECT_NEAR(std::abs(p->value), amplitudes[k], 1e-12);
            EXPECT_TRUE(p->x >= 0.0 && p->x < n_v && p->y >= 0.0 && p->y < n_h) << p->x << ", " << p->y;
            for (auto q = std::next(p); q != peaks.end(); ++q)
                EXPECT_GE(std::hypot(Accuracy::wrapOffset(p->x, q->x, n_v), Accuracy::wrapOffset(p->y, q->y, n_h)),
                          1.0);
        }
    }
}

TEST(SpreadPeaksDeathTest, EndsWhenTheGridHasNoRoom) {
    std::mt19937 gen(5);
    // Peaks 2 apart need disjoint discs of radius 1, and four of them cover 12.6 cells where the
    // grid has 9, so no draw can succeed.
    EXPECT_EXIT(spreadPeaks(gen, 3, 3, std::vector<double>(4, 1.0), 2.0), testing::ExitedWithCode(255),
                "no room for 4 peaks");
}

// On-grid peaks: the spectrum holds each value in its own bin and nothing
// elsewhere, so the model's sign, scale and axes agree with the recovery's.
TEST(ModelSamples, OnGridPeaksFillTheirOwnBins) {
    const unsigned n_v = 15, n_h = 12;
    const PeakList peaks = {{3.0, 4.0, {2.0, -1.0}}, {10.0, 0.0, {0.0, 0.5}}};
    const std::vector<Complex> spectrum = unitarySpectrum(modelSamples(peaks, n_v, n_h), n_v, n_h);
    std::vector<Complex> expected(n_v * n_h);
    // Bins are stored row by row: x = 3, y = 4 on 12 columns is bin 40. The other bins start at
    // zero, so the loop also catches energy that leaked elsewhere.
    expected[3 * n_h + 4] = {2.0, -1.0};
    expected[10 * n_h + 0] = {0.0, 0.5};
    for (unsigned j = 0; j < n_v * n_h; ++j)
        EXPECT_NEAR(std::abs(spectrum[j] - expected[j]), 0.0, 1e-12) << "bin " << j;
}

TEST(UnitarySpectrum, EqualsTheDirectDft) {
    // spectrumOf takes no sizes, so the global grid has to match the 15 x 10 given to the other
    // calls.
    setGrid(15, 10);
    const PeakList peaks = {{2.37, 8.9, {1.0, 0.3}}, {11.5, 0.25, {-3.0, 0.0}}};
    const std::vector<Complex> samples = modelSamples(peaks, 15, 10);
    const std::vector<Complex> fast = unitarySpectrum(samples, 15, 10);
    const std::vector<Complex> direct = spectrumOf(samples);
    EXPECT_LT(relativeDistance(fast.data(), direct), 1e-12);
}

TEST(RelativeDistance, IsTheNormOfTheDifferenceOverTheNormOfTheTruth) {
    const std::vector<Complex> truth = {{3.0, 0.0}, {0.0, 4.0}};
    struct Case {
        std::vector<Complex> estimate;
        double expected;
    };
    // The truth has norm 5. Zero and the doubled truth are both off by 5, giving 1; the last
    // estimate is off by 3, giving 0.6.
    const Case cases[] = {{truth, 0.0}, {{{0.0, 0.0}, {0.0, 0.0}}, 1.0}, {{{6.0, 0.0}, {0.0, 8.0}}, 1.0},
                          {{{3.0, 0.0}, {0.0, 1.0}}, 0.6}};
    for (const Case& c : cases) EXPECT_NEAR(relativeDistance(c.estimate.data(), truth), c.expected, 1e-12);
}

// The random source's noise: sigma^2 = 10^(-snr/10) E / n, sigma / 2 per
// component, so the samples' relative error is about sqrt(10^(-snr/10) / 2).
TEST(AddSourceNoise, MatchesTheRandomSourcesLevel) {
    std::mt19937 gen(11);
    const unsigned n_v = 64, n_h = 64;
    const std::vector<Complex> clean = modelSamples({{3.3, 40.6, {2.0, 0.0}}, {50.1, 7.5, {0.0, 1.0}}}, n_v, n_h);
    double energy = 0.0;
    for (const Complex& s : clean) energy += std::norm(s);
    for (double snr : {30.0, 20.0, 10.0}) {
        std::vector<Complex> noisy = clean;
        const double variance = addSourceNoise(noisy, snr, gen);
        // The returned variance is that of one component, sigma^2 / 4. At 20 dB that is 0.0025 E /
        // n, and the two components together give a relative error of sqrt(0.005), about 0.07.
        EXPECT_NEAR(variance, std::pow(10.0, -snr / 10.0) * energy / (n_v * n_h) / 4.0, 1e-15) << snr;
        double re = 0.0, im = 0.0;
        for (size_t j = 0; j < clean.size(); ++j) {
            re += std::pow((noisy[j] - clean[j]).real(), 2);
            im += std::pow((noisy[j] - clean[j]).imag(), 2);
        }
        // Over 4096 samples, the measured variance of normal noise scatters by about 2 percent, so
        // a tolerance of 0.1 leaves ample margin.
        EXPECT_NEAR(re / clean.size() / variance, 1.0, 0.1) << snr;
        EXPECT_NEAR(im / clean.size() / variance, 1.0, 0.1) << snr;
        EXPECT_NEAR(relativeDistance(noisy.data(), clean) / std::sqrt(std::pow(10.0, -snr / 10.0) / 2.0), 1.0, 0.05)
            << snr;
    }
    std::vector<Complex> untouched = clean;
    // An infinite ratio makes 10^(-snr/10) exactly 0, so the samples are compared bit for bit,
    // without a tolerance.
    EXPECT_EQ(addSourceNoise(untouched, INFINITY, gen), 0.0);
    EXPECT_EQ(untouched, clean);
}

}  // namespace
