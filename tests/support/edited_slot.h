// A system built in a slot for a test to edit in place, and the check that
// an edited slot holds what a rebuild of its peak list holds.
#ifndef KELVORANT_TESTS_EDITED_SLOT_H
#define KELVORANT_TESTS_EDITED_SLOT_H

#include <iterator>
#include <memory>
#include <vector>

#include "gradient/gradient.h"
#include "support/recovery_fixture.h"

// A recovery object, its peak list in column order and the residue
// destination of the edits.
struct Edited {
    Recovery r;
    PeakList peaks;
    double residue = -1.0;
    Gradient& g() { return *r.gradient; }
    KelvoRecover& ring() { return r.gradient->recover; }
    EquationSlot& slot() { return ring().current(); }
    unsigned count() const { return static_cast<unsigned>(peaks.size()); }
    Peaks<double>& node(unsigned j) { return *std::next(peaks.begin(), j); }
};

// A recovery object over the bank on a 15 x 15 grid with the given large
// buckets per filter, random measurements from seed and the system of the
// peaks built in slot 0.
std::unique_ptr<Edited> editedSystem(const std::vector<FilterSetting>& bank,
                                     const std::vector<std::vector<unsigned>>& large, PeakList peaks,
                                     unsigned seed = 21);

// The ring's current slot holds the system that resetPeaks builds for the
// same list: the same blocks (in any order), templates and peak buckets;
// every row the template row of its measurement, pinv its pseudo-inverse
// (within 1e-8 of its largest entry);
// the same fit, that is the values of peaks and the residue the edits
// reported. The rebuild is made in the slot after the current one, whose
// system it overwrites while its id stays.
void expectMatchesRebuild(KelvoRecover& ring, const PeakList& peaks, double residue);

// The same for the edited object's slot, list and residue.
void expectMatchesRebuild(Edited& s);

#endif
