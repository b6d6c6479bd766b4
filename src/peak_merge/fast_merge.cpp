#include "gradient/gradient.h"
#include "peak_merge/merge_pair.h"

namespace {

// The earlier peak of a pair and its later partner.
struct PeakPair {
    PeakList::iterator p;
    unsigned i;
    LaterPeak q;
};

// The closest pair of the list below limit: end of the list for p when
// none is. Equally close pairs go to the smaller index of the earlier peak,
// then of the later one.
PeakPair closestPair(PeakList& list, double limit) {
    PeakPair best{list.end(), 0, {list.end(), 0, limit}};
    unsigned i = 0;
    for (PeakList::iterator p = list.begin(); p != list.end(); ++p, ++i) {
        const LaterPeak q = nearestPeakWithin(list, p, i, best.q.distance);
        if (q.node != list.end()) best = {p, i, q};
    }
    return best;
}

// A slot whose build was refused (a peak set beyond the column capacity) or
// stopped, or whose edit was stopped, is marked: it holds no system that
// could be edited.
bool currentSlotUsable(const KelvoRecover& ring) {
    return ring.cur_slot >= 0 && !ring.slot_unusable[ring.cur_slot];
}

}  // namespace

bool Gradient::fastMerge(bool* update_ok, int* equation_id) {
    // The first pass edits the current slot without a lookup, trusting the
    // position step to have left the system of the peaks there. Without a
    // usable system its edits would run past the slot's capacities.
    if (!currentSlotUsable(recover)) return false;
    const double tolerance = params->tolerance;
    const auto first_within = [tolerance](PeakList& list, PeakList::iterator p, unsigned i) {
        return firstPeakWithin(list, p, i, tolerance);
    };
    const SweepEnd first_pass =
        sweepMerges(recover, peaks, num_peaks, &residue, first_within, [] {}, update_ok);
    // Merges of the first pass are not reported; the second pass is for a
    // round whose last update of the system failed.
    if (first_pass != SweepEnd::NothingMerged || *update_ok) return false;
    return mergeClosestPair(update_ok, equation_id);
}

bool Gradient::mergeClosestPair(bool* update_ok, int* equation_id) {
    const PeakPair pair = closestPair(peaks, params->min_peak_distance);
    if (pair.p == peaks.end()) return false;
    if (recover.acquireSlot(*equation_id, peaks, num_peaks, &residue, equation_id) == SlotOutcome::NotBuilt)
        return false;
    const PairMerge merged = mergePair(recover, peaks, num_peaks, pair.p, pair.i, pair.q.node, pair.q.index, &residue);
    *update_ok = merged.done && merged.update_ok;
    return merged.done && !Kelvorant::error;
}
