#include "support/merge_fixture.h"

#include <gtest/gtest.h>

#include "support/err_capture.h"

PeakList peaksAt(const Positions& positions) {
    PeakList peaks;
    for (auto [x, y] : positions) peaks.push_back({x, y, {}});
    return peaks;
}

void expectPositions(const Positions& got, const Positions& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_NEAR(got[k].first, want[k].first, 1e-12) << "peak " << k;
        EXPECT_NEAR(got[k].second, want[k].second, 1e-12) << "peak " << k;
    }
}

Positions Merging::positions() const {
    Positions list;
    for (const Peaks<double>& p : r.gradient->peaks) list.emplace_back(p.x, p.y);
    return list;
}

std::unique_ptr<Merging> mergingSystem(PeakList peaks, const MergeSetting& setting) {
    auto m = std::make_unique<Merging>();
    m->r = setUp(15, 15, setting.bank);
    m->r.params->tolerance = MERGE_TOLERANCE;
    m->r.params->min_peak_distance = MERGE_DISTANCE;
    Gradient& g = m->g();
    if (setting.large) {
        const std::vector<std::vector<unsigned>> large = setting.large(g);
        for (unsigned f = 0; f < large.size(); ++f) {
            g.filters[f].large_buckets = large[f];
            g.filters[f].num_large_buckets = static_cast<unsigned>(large[f].size());
        }
    }
    if (setting.truth != nullptr) {
        g.measureSlice(sliceOf(*setting.truth).data());
    } else {
        // Every slot holds the same measurements, as a slice start leaves
        // them: the merges move systems between slots.
        randomMeasurements(g, setting.seed);
        for (EquationSlot& slot : g.recover.slots) slot.measurements = g.recover.slots[0].measurements;
    }
    g.peaks = std::move(peaks);
    g.num_peaks = static_cast<unsigned>(g.peaks.size());
    EXPECT_EQ(g.recover.buildInNewSlot(g.peaks, g.num_peaks, &g.residue, &m->equation_id),
              SlotOutcome::Rebuilt);
    return m;
}

namespace {

// Filter 0 gives every cell its own bucket of one equation, filter 1 has
// 5 x 5 buckets of two.
const std::vector<FilterSetting> OVERFLOW_BANK = {{15, 15, 1, 1}, {5, 5, 2, 1}};
const Peaks<double> EARLIER{1.6, 0.0, {}}, LATER{0.4, 0.0, {}}, MIDDLE{1.0, 0.0, {}};

// The later peak lies in a large bucket of filter 0, the midpoint in a
// bucket without equations. Before the merge: 223 large buckets and the
// earlier peak's bucket in filter 0, the two peaks' buckets and 11 large
// buckets in filter 1: 224 + 26 = 250 equations.
std::vector<std::vector<unsigned>> overflowLarge(const Gradient& g) {
    std::vector<std::vector<unsigned>> large(2);
    for (unsigned f = 0; f < 2; ++f) {
        const Filter& filter = g.filters[f];
        const unsigned earlier = peakBucket(EARLIER, filter), later = peakBucket(LATER, filter),
                       middle = peakBucket(MIDDLE, filter);
        const size_t wanted = f == 0 ? 223 : 11;
        for (unsigned b = 0; large[f].size() < wanted; ++b)
            if (b != earlier && b != middle && (f == 0 || b != later)) large[f].push_back(b);
    }
    return large;
}

}  // namespace

std::unique_ptr<Merging> overflowingMerge() {
    auto m = mergingSystem({EARLIER, LATER}, {OVERFLOW_BANK, overflowLarge, nullptr, 5});
    m->r.params->tolerance = 1.25;
    m->r.params->min_peak_distance = 1.25;
    EXPECT_EQ(m->ring().current().num_equations, 250u);
    return m;
}

std::string overflowLines() {
    return errLine(5, "addRow: the number of equations 251 is too large") +
           errLine(8, "This is not expected in this updatePeak");
}

RoundState roundState(Merging& m) {
    RoundState s{m.positions(), {}, m.g().num_peaks, m.g().residue, m.update_ok, m.equation_id};
    for (const Peaks<double>& p : m.g().peaks) s.values.push_back(p.value);
    return s;
}

void expectSameRound(const RoundState& a, const RoundState& b) {
    EXPECT_EQ(a.positions, b.positions);
    ASSERT_EQ(a.values.size(), b.values.size());
    EXPECT_TRUE(sameBits(a.values.data(), b.values.data(), a.values.size()));
    EXPECT_EQ(a.num_peaks, b.num_peaks);
    EXPECT_TRUE(sameBits(&a.residue, &b.residue, 1));
    EXPECT_EQ(a.update_ok, b.update_ok);
    EXPECT_EQ(a.equation_id, b.equation_id);
}
