// A recovery object set for the peak-count revisions: a noise-free slice of
// given true peaks measured by a bank of co-prime bucket grids, its large
// buckets chosen as the initial estimate chooses them, and the solved system
// of a peak list in the current slot under the round's equation id.
#ifndef KELVORANT_TESTS_PEAK_COUNT_FIXTURE_H
#define KELVORANT_TESTS_PEAK_COUNT_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "gradient/gradient.h"
#include "support/merge_fixture.h"
#include "support/recovery_fixture.h"

// Co-prime bucket grids on a 15 x 15 slice, one measurement row per bucket:
// together they tell every cell apart, so that a cell's evidence is counted
// once per filter.
inline const std::vector<FilterSetting> COPRIME_BANK = {{5, 5, 2, 1}, {3, 3, 1, 2}, {5, 3, 2, 1}, {3, 5, 1, 2}};

// The slice of the true peaks measured by the bank on a 15 x 15 grid; the
// buckets of power 0.01 or more large; the peaks (values fitted) with their
// count and residue in the recovery object and their system built in a
// newly claimed slot whose id is the round's equation id. An empty list
// gets the empty system and the residue of the empty set.
std::unique_ptr<Merging> measuredSystem(const PeakList& truth, PeakList peaks,
                                        const std::vector<FilterSetting>& bank = COPRIME_BANK);

// The norm of the measurements: the residue of a set without peaks.
double measurementNorm(const EquationSlot& slot);

// A set of count spread peaks that no system can hold over the bank (count
// times the filters above 100, or more than 100 peaks), with random
// measurements, as a refused build leaves it: the round's equation id names
// the slot claimed for it, the residue is 1.
std::unique_ptr<Merging> oversizedSet(const std::vector<FilterSetting>& bank, unsigned count);

// How the rebuild of a set whose id is no longer cached fails.
enum class RebuildFailure {
    Refused,   // a position that is not finite: refused, the error flag clear
    Overflow,  // 280 equations: stopped, the error flag set
};

// A set whose system is not cached (the round's equation id is -1) and whose
// rebuild fails; residue 1, random measurements.
std::unique_ptr<Merging> failingRebuild(RebuildFailure failure);

// The lines the failing rebuild writes.
std::string rebuildFailureLines(RebuildFailure failure);

#endif
