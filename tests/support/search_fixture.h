// A recovery object set up for the position searches, measured on a
// noise-free slice of known peaks, with a twin of the same bank and
// measurements whose slots serve rebuilt residues.
#ifndef KELVORANT_TESTS_SEARCH_FIXTURE_H
#define KELVORANT_TESTS_SEARCH_FIXTURE_H

#include <memory>
#include <vector>

#include "common/common.h"
#include "gradient/gradient.h"
#include "support/recovery_fixture.h"

// Four filters of co-prime bucket grids on a 15 x 15 slice (128 rows), two
// equations a bucket.
inline const std::vector<FilterSetting> COPRIME_BANK = {{5, 5, 2, 1}, {3, 3, 1, 2}, {5, 3, 2, 1}, {3, 5, 1, 2}};

struct SearchRecovery : Recovery {
    std::unique_ptr<Gradient> twin;
    int equation_id = -1;

    Gradient& g() { return *gradient; }

    // The peaks, values cleared, become the recovery object's list, built
    // and solved in a new slot whose id goes to equation_id and residue to
    // the object.
    void startFrom(const PeakList& start);
};

// A recovery object on an n_v x n_h slice; the slice of truth is measured
// into every slot of it and of its twin.
std::unique_ptr<SearchRecovery> searchRecovery(unsigned n_v, unsigned n_h,
                                               const std::vector<FilterSetting>& bank,
                                               const PeakList& truth);

// A 16 x 16 slice without signal under one filter of 16 x 16 one-cell
// buckets with one equation each, all large but those of the cells (7, 7)
// and (0, 0) to (0, 4): a peak in a large bucket gives a system of exactly
// 250 equations, and moving it into bucket (7, 7) would take a 251st.
std::unique_ptr<SearchRecovery> fullRecovery();

#endif
