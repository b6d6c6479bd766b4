/*
 * Prepares a solved system for in-place edits and checks the edited result against a full rebuild.
 * editedSystem sets up the bank, large buckets and measurements before it builds, since the system
 * depends on all three. expectMatchesRebuild then solves the same peaks in the neighbouring slot
 * and compares structure first, then rows, pseudo-inverse and fit, matching equations by
 * measurement because edits may reorder them.
 */
#include "support/edited_slot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "support/slot_checks.h"

std::unique_ptr<Edited> editedSystem(const std::vector<FilterSetting>& bank,
                                     const std::vector<std::vector<unsigned>>& large, PeakList peaks,
                                     unsigned seed) {
    auto s = std::make_unique<Edited>();
    s->r = setUp(15, 15, bank);
    // setUp creates the filters that the loop below indexes, so large may list fewer filters than
    // the bank but not more.
    for (unsigned f = 0; f < large.size(); ++f) {
        s->g().filters[f].large_buckets = large[f];
        s->g().filters[f].num_large_buckets = static_cast<unsigned>(large[f].size());
    }
    randomMeasurements(s->g(), seed);
    s->peaks = std::move(peaks);
    // The key -1 matches no slot, so this call has to build.
    int id = -1;
    const SlotOutcome built = s->ring().acquireSlot(-1, s->peaks, s->count(), &s->residue, &id);
    EXPECT_EQ(built, SlotOutcome::Rebuilt);
    return s;
}

void expectMatchesRebuild(KelvoRecover& ring, const PeakList& peaks, double residue) {
    EquationSlot& edited = ring.current();
    // Wraps around the ring: with five slots, slot 4 is followed by slot 0.
    EquationSlot& fresh = ring.slots[(ring.cur_slot + 1) % NUM_SLOTS];
    // Both systems need the same right-hand side, or their fits would differ for reasons other
    // than the edits.
    fresh.measurements = edited.measurements;
    // A copy, because the rebuild writes its fitted values into the list while peaks must keep
    // those of the edits.
    PeakList list = peaks;
    double rebuilt_residue = -1.0;
    ASSERT_TRUE(fresh.resetPeaks(list, static_cast<unsigned>(peaks.size()), &rebuilt_residue));

    ASSERT_EQ(edited.num_peaks, fresh.num_peaks);
    ASSERT_EQ(edited.eq_cols, edited.num_peaks);
    ASSERT_EQ(edited.num_equations, fresh.num_equations);
    ASSERT_EQ(edited.eq_rows, edited.num_equations);
    EXPECT_TRUE(edited.peak_templates == fresh.peak_templates);
    // Only these leading entries are in use, so what lies behind them is left out of the
    // comparison.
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
    // Inverts eq_meas: if fresh.eq_meas is {7, 3}, measurement 3 maps to equation 1.
    for (unsigned e = 0; e < m; ++e) fresh_equation[fresh.eq_meas[e]] = e;
    double pinv_error = 0.0;
    double largest = 0.0;
    for (unsigned i = 0; i < edited.eq_cols; ++i)
        for (unsigned e = 0; e < m; ++e) {
            const Complex rebuilt = fresh.pinvAt(i, fresh_equation[edited.eq_meas[e]]);
            pinv_error = std::max(pinv_error, std::abs(edited.pinvAt(i, e) - rebuilt));
            largest = std::max(largest, std::abs(rebuilt));
        }
    // Relative to the largest entry: nearly singular systems have large ones.
    EXPECT_LE(pinv_error, 1e-8 * largest);

    // list began as a copy of peaks, so the two can be walked in step.
    auto mine = peaks.begin();
    for (const Peaks<double>& p : list) EXPECT_LT(std::abs((mine++)->value - p.value), 1e-9);
    EXPECT_LT((edited.predicted - fresh.predicted).norm(), 1e-9);
    EXPECT_NEAR(residue, rebuilt_residue, 1e-9);
}

void expectMatchesRebuild(Edited& s) { expectMatchesRebuild(s.ring(), s.peaks, s.residue); }
