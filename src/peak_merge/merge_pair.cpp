#include "peak_merge/merge_pair.h"

#include <cmath>
#include <iterator>

namespace {

// The midpoint of two coordinates on an axis of size cells, wrapped into
// [0, size). A pair close only across the edge of the grid, which the peak
// distance measures the shorter way round, meets on that side of the edge
// rather than in the middle of the axis.
double midpoint(double a, double b, unsigned size) {
    const double n = static_cast<double>(size);
    double mid = 0.5 * (a + b);
    if (std::fabs(a - b) > n / 2.0) mid += n / 2.0;
    return Utils::wrapPosition(mid, size);
}

// The later peaks of p in list order with their distance to p, until visit
// returns true.
template <typename Visit>
void forLaterPeaks(PeakList& list, PeakList::iterator p, unsigned i, Visit visit) {
    unsigned j = i + 1;
    for (auto q = std::next(p); q != list.end(); ++q, ++j)
        if (visit(q, j, peakDistance(*p, *q))) return;
}

}  // namespace

LaterPeak firstPeakWithin(PeakList& list, PeakList::iterator p, unsigned i, double limit) {
    LaterPeak found{list.end(), 0, limit};
    forLaterPeaks(list, p, i, [&](PeakList::iterator q, unsigned j, double d) {
        if (!(limit > d)) return false;
        found = {q, j, d};
        return true;
    });
    return found;
}

LaterPeak nearestPeakWithin(PeakList& list, PeakList::iterator p, unsigned i, double limit) {
    LaterPeak found{list.end(), 0, limit};
    forLaterPeaks(list, p, i, [&](PeakList::iterator q, unsigned j, double d) {
        if (found.distance > d) found = {q, j, d};
        return false;
    });
    return found;
}

PairMerge mergePair(KelvoRecover& ring, PeakList& list, unsigned& count, PeakList::iterator p, unsigned i,
                    PeakList::iterator q, unsigned j, double* residue) {
    const double x = midpoint(p->x, q->x, Kelvorant::n_v);
    const double y = midpoint(p->y, q->y, Kelvorant::n_h);
    q->x = x;
    q->y = y;
    // A move the slot refused (a position that is not finite) or stopped
    // (an equation overflow, which sets the error flag) ends the merge with
    // p still in the list.
    if (!ring.updatePeak(j, count, list, residue)) return {false, false, p};
    count -= 1;
    const PeakList::iterator next = list.erase(p);
    const bool removed = ring.removePeak(i, count + 1, list, residue);
    return {true, removed, next};
}
