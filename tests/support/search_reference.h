// Plain versions of the two position searches of a round: the same rules of
// scan, verdict, wrap and decision, but every trial position is handed to
// a residue function of the caller's (a rebuild of the whole system, say),
// without a stencil cache and without the cached slot. The searches of the
// recovery object must take the same path and end on the same positions.
#ifndef KELVORANT_TESTS_SEARCH_REFERENCE_H
#define KELVORANT_TESTS_SEARCH_REFERENCE_H

#include <cstdint>
#include <functional>

#include "common/common.h"
#include "gradient/gradient.h"
#include "params/params.h"

// The residue of a peak set; it may write fitted values into the nodes.
using TrialResidue = std::function<double(PeakList& peaks)>;

struct SearchOutcome {
    PeakList peaks;           // final positions
    double residue;           // what the search leaves in Gradient::residue
    int32_t state;            // 1 or 2; 3, 4 or 8
    unsigned long trials;     // positions compared: stencil cells, grid offsets
};

// singleGradientSearch from the peak set and its residue.
SearchOutcome referenceGradientSearch(PeakList peaks, double residue, const Params& p,
                                      const TrialResidue& residue_of);

// exhaustiveSearch from the peak set and its residue.
SearchOutcome referenceExhaustiveSearch(PeakList peaks, double residue, const Params& p,
                                        const TrialResidue& residue_of);

// The residue of a peak set by a build of its whole system in a slot of a
// recovery object of the caller's, which must hold the same bank and
// measurements as the one under test.
class RebuildResidue {
public:
    explicit RebuildResidue(Gradient& scratch);
    double operator()(PeakList& peaks);

private:
    Gradient& scratch_;
};

#endif
