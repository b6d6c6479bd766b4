// A recovery object set for the peak-count revisions: a noise-free slice of
// given true peaks measured by a bank of co-prime bucket grids, its large
// buckets chosen as the initial estimate chooses them, and the solved system
// of a peak list in the current slot under the round's equation id.
#ifndef KELVORANT_TESTS_PEAK_COUNT_FIXTURE_H
#define KELVORANT_TESTS_PEAK_COUNT_FIXTURE_H

#include <functional>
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

// A current set without a system, residue 1, random measurements: a set
// that no slot can hold (peaks times filters above 100, or more than 100
// peaks), whose equation id names the slot its refused build claimed; or a
// set whose id is no longer cached (-1) and whose rebuild fails.
struct SetWithoutSystem {
    const char* name;
    std::function<std::unique_ptr<Merging>()> make;
    bool error;               // the failing rebuild sets the error flag
    std::string diagnostics;  // the lines the failing rebuild writes; none without a rebuild
};

// Both oversized sets, a rebuild refused for a position that is not finite
// and one stopped by the equation limit.
std::vector<SetWithoutSystem> setsWithoutSystem();

#endif
