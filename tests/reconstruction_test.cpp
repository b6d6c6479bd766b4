/*
 * Checks recoverFreqDomain by comparing the spectrum it writes with a reference transform of a
 * time-domain slice built from the same peaks. The first test feeds it the synthesis of the best
 * peaks alone; the second overwrites the sampled cells of that synthesis with a different slice
 * before transforming it. Both run on a square and a non-square grid, where swapped axes would
 * show up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/common.h"
#include "gradient/gradient.h"
#include "support/dft.h"
#include "support/recovery_fixture.h"

namespace {

// ---------------------------------------------------------------------------
// Frequency-domain recovery

double maxDifference(const Gradient& g, const std::vector<Complex>& expected) {
    double worst = 0.0;
    // Compares Kelvorant::n entries, so the expected vector must hold at least that many for the
    // grid set up last.
    for (unsigned i = 0; i < Kelvorant::n; ++i) worst = std::max(worst, std::abs(g.spectrum[i] - expected[i]));
    return worst;
}

// Two coinciding off-grid peaks, an on-grid one and one past the grid's edge.
const PeakList RECOVERED = {{2.37, 11.81, {1.0, 0.5}}, {2.37, 11.81, {0.5, -0.25}}, {9.0, 3.0, {-0.7, 1.2}},
                            {14.6, 15.4, {0.3, -0.4}}};

TEST(Reconstruction, DirichletSumIsDftOfSynthesisedSlice) {
    const std::pair<unsigned, unsigned> grids[] = {{15, 15}, {15, 16}};
    for (auto [n_v, n_h] : grids) {
        for (bool empty : {false, true}) {
            SCOPED_TRACE(std::to_string(n_v) + " x " + std::to_string(n_h) + (empty ? ", no peak" : ""));
            Recovery r = setUp(n_v, n_h, {});
            Gradient& g = *r.gradient;
            g.best_peaks = empty ? PeakList{} : RECOVERED;
            // An entry that the call leaves unwritten, or adds to instead of setting, keeps a
            // trace of 9 + 9i and breaks the bound, also when there is no peak.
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
            // The second entry divides n_h on both grids: 15 / 5 = 3 and 16 / 4 = 4.
            Recovery r = setUp(n_v, n_h, {{5, n_h == 16 ? 4u : 5u, 2, 2}});
            Gradient& g = *r.gradient;
            g.best_peaks = RECOVERED;
            std::vector<Complex> slice = sliceOf({{4.2, 1.7, {0.8, 0.1}}});
            std::mt19937 gen(5);
            std::normal_distribution<double> noise(0.0, 0.01);
            for (Complex& s : slice) s += Complex(noise(gen), noise(gen));

            std::vector<Complex> synthesis = sliceOf(RECOVERED);
            for (unsigned i = 0; i < Kelvorant::n; ++i) {
                // The Bank case keeps the table that setUp left; the other two overwrite each
                // cell.
                if (table != Table::Bank) g.sampling_table[i] = table == Table::AllTrue;
                if (g.sampling_table[i]) synthesis[i] = slice[i];
            }
            const std::vector<Complex> expected = spectrumOf(synthesis);
            if (table == Table::AllFalse) {
                // With no cell sampled the expected slice is the pure synthesis, so both forms
                // must meet the same reference. This call has to come before the flag is set
                // below.
                g.recoverFreqDomain(slice.data());  // the Dirichlet form
                EXPECT_LT(maxDifference(g, expected), 1e-12);
            }
            r.params->fix_time_samples = true;
            g.recoverFreqDomain(slice.data());
            EXPECT_LT(maxDifference(g, expected), 1e-12);
            const fftw_plan plan = g.time_plan;
            EXPECT_TRUE(g.time_plan_ready);
            // A copy, because the next call writes into the same spectrum buffer.
            const std::vector<Complex> first(g.spectrum.get(), g.spectrum.get() + Kelvorant::n);
            g.recoverFreqDomain(slice.data());
            // A repeated call must keep the plan and reproduce the spectrum bit for bit, so
            // nothing may carry over from the first run.
            EXPECT_EQ(g.time_plan, plan);
            EXPECT_TRUE(sameBits(first.data(), g.spectrum.get(), Kelvorant::n));
        }
    }
}

}  // namespace
