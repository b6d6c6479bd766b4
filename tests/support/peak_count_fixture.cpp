/*
 * Supplies starting states for tests that change the number of peaks. measuredSystem measures a
 * known set of peaks and solves for another, leaving a built system in the ring. setsWithoutSystem
 * lists the opposite cases, in which the current peaks have no usable system: either a build has
 * already been refused, or no id is known and the rebuild will fail with the listed line.
 */
#include "support/peak_count_fixture.h"

#include <gtest/gtest.h>

#include "support/err_capture.h"

std::unique_ptr<Merging> measuredSystem(const PeakList& truth, PeakList peaks,
                                        const std::vector<FilterSetting>& bank) {
    auto m = std::make_unique<Merging>();
    m->r = setUp(15, 15, bank);
    Gradient& g = m->g();
    g.measureSlice(sliceOf(truth).data());
    // Follows measureSlice because the choice of large buckets depends on the measurements.
    for (MansourFilter& filter : g.filters) selectLargeBuckets(filter, 0.0, 0.01);
    g.peaks = std::move(peaks);
    g.num_peaks = static_cast<unsigned>(g.peaks.size());
    // What is left unexplained with no peaks at all; the build below replaces it with the residue
    // of the fit.
    g.residue = measurementNorm(g.recover.slots[0]);
    EXPECT_EQ(g.recover.buildInNewSlot(g.peaks, g.num_peaks, &g.residue, &m->equation_id),
              SlotOutcome::Rebuilt);
    return m;
}

double measurementNorm(const EquationSlot& slot) { return slot.measurements.norm(); }

namespace {

// A recovery object over the bank on a 15 x 15 grid with random
// measurements in every slot and the peaks as the current set, residue 1.
std::unique_ptr<Merging> withPeaks(const std::vector<FilterSetting>& bank, PeakList peaks) {
    auto m = std::make_unique<Merging>();
    m->r = setUp(15, 15, bank);
    Gradient& g = m->g();
    randomMeasurements(g, 9);
    // A later build may land in any slot of the ring, so all of them need the same measurements.
    for (EquationSlot& slot : g.recover.slots) slot.measurements = g.recover.slots[0].measurements;
    g.peaks = std::move(peaks);
    g.num_peaks = static_cast<unsigned>(g.peaks.size());
    g.residue = 1.0;
    return m;
}

std::unique_ptr<Merging> oversizedSet(const std::vector<FilterSetting>& bank, unsigned count) {
    auto m = withPeaks(bank, {});
    Gradient& g = m->g();
    // Spread over the grid that the set-up has just set.
    g.peaks = spreadPeaks(count);
    g.num_peaks = count;
    ErrCapture capture;
    // The refusal is expected here and its line is captured. No residue destination is passed, so
    // g.residue stays 1.
    EXPECT_EQ(g.recover.buildInNewSlot(g.peaks, g.num_peaks, nullptr, &m->equation_id), SlotOutcome::NotBuilt);
    return m;
}

std::unique_ptr<Merging> uncached(const std::vector<FilterSetting>& bank, PeakList peaks) {
    auto m = withPeaks(bank, std::move(peaks));
    // No slot answers to -1, so whoever needs the system has to rebuild it.
    m->equation_id = -1;
    return m;
}

// 3 x 3 buckets of 35 equations each: the eighth peak in a bucket of its own
// needs 280 equations.
PeakList eightPeaks() {
    PeakList eight;
    // b / 3 and b % 3 are integer operations, giving each peak its own cell: b = 7 lies at (2.2,
    // 0.9). Seven such buckets give 245 equations, and the eighth brings 280.
    for (unsigned b = 0; b < 8; ++b) eight.push_back({b / 3 + 0.2, b % 3 - 0.1, {}});
    return eight;
}

}  // namespace

// Each set is a function, so its recovery object is made when a test calls it and not when the
// list is built.
std::vector<SetWithoutSystem> setsWithoutSystem() {
    return {
        {"26 peaks over 4 filters", [] { return oversizedSet(COPRIME_BANK, 26); }, false, ""},
        {"101 peaks without filters", [] { return oversizedSet({}, 101); }, false, ""},
        {"rebuild refused", [] { return uncached(COPRIME_BANK, {{1.0, 2.0, {}}, {INF, 3.0, {}}}); }, false,
         errLine(5, "resetPeaks: peak 1 has a position that is not finite")},
        {"rebuild stopped by the equation limit", [] { return uncached({{3, 3, 18, 18}}, eightPeaks()); }, true,
         errLine(5, "resetPeaks: the number of equations 280 is too large")},
    };
}
