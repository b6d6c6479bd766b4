// A recovery object set up for the position searches: a bank of filters
// with identity permutations, measured on a noise-free slice of known
// peaks, and a twin with the same bank and measurements whose slots serve
// rebuilt residues.
#ifndef KELVORANT_TESTS_SEARCH_FIXTURE_H
#define KELVORANT_TESTS_SEARCH_FIXTURE_H

#include <memory>
#include <vector>

#include "common/common.h"
#include "gradient/gradient.h"
#include "params/params.h"

// One filter: bucket grid and shift counts along each axis.
struct SearchFilter {
    unsigned b_v, b_h;
    unsigned t_v, t_h;
};

// Four filters of co-prime bucket grids on a 15 x 15 slice (128 rows).
extern const std::vector<SearchFilter> COPRIME_BANK;

struct SearchRecovery {
    std::unique_ptr<Params> params;
    std::unique_ptr<Gradient> gradient;
    std::unique_ptr<Gradient> twin;
    int equation_id = -1;

    Gradient& g() { return *gradient; }

    // The peak list of the recovery object, values cleared, built and solved
    // in a new slot whose id goes to equation_id and residue to the object.
    void startFrom(const PeakList& peaks);
};

// A recovery object on an n_v x n_h slice; the slice of truth is measured
// into every slot of both objects.
std::unique_ptr<SearchRecovery> searchRecovery(unsigned n_v, unsigned n_h,
                                               const std::vector<SearchFilter>& bank,
                                               const PeakList& truth);

// A 16 x 16 slice under one filter of 16 x 16 one-cell buckets with one
// equation each, all large but those of the cells (7, 7) and (0, 0) to
// (0, 4): a peak in a large bucket gives a system of exactly 250
// equations, and moving it into bucket (7, 7) would take a 251st.
std::unique_ptr<SearchRecovery> fullRecovery();

// Time samples whose spectrum (DFT / sqrt(n)) holds exactly the peaks.
std::vector<Complex> samplesOf(const PeakList& peaks);

#endif
