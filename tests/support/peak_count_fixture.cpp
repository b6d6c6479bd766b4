#include "support/peak_count_fixture.h"

#include <gtest/gtest.h>

std::unique_ptr<Merging> measuredSystem(const PeakList& truth, PeakList peaks,
                                        const std::vector<FilterSetting>& bank) {
    auto m = std::make_unique<Merging>();
    m->r = setUp(15, 15, bank);
    Gradient& g = m->g();
    g.measureSlice(sliceOf(truth).data());
    for (MansourFilter& filter : g.filters) selectLargeBuckets(filter, 0.0, 0.01);
    g.peaks = std::move(peaks);
    g.num_peaks = static_cast<unsigned>(g.peaks.size());
    g.residue = measurementNorm(g.recover.slots[0]);
    EXPECT_EQ(g.recover.buildInNewSlot(g.peaks, g.num_peaks, &g.residue, &m->equation_id),
              SlotOutcome::Rebuilt);
    return m;
}

double measurementNorm(const EquationSlot& slot) { return slot.measurements.norm(); }
