// The merge of one pair of close peaks, and the searches for the later peak
// a peak merges with, shared by the fast merge and the merge with residue
// test.
#ifndef KELVORANT_MERGE_PAIR_H
#define KELVORANT_MERGE_PAIR_H

#include "common/common.h"
#include "gradient/slot_cache.h"

// A later peak of the list chosen for a merge: end of the list when none
// qualifies.
struct LaterPeak {
    PeakList::iterator node;
    unsigned index;   // its list index
    double distance;  // its distance to the earlier peak
};

// The first peak after p (list index i) whose distance to p is below limit.
LaterPeak firstPeakWithin(PeakList& list, PeakList::iterator p, unsigned i, double limit);

// The peak after p (list index i) nearest to p, of those below limit; among
// equally near peaks the first in list order.
LaterPeak nearestPeakWithin(PeakList& list, PeakList::iterator p, unsigned i, double limit);

// How the merge of one pair ended.
struct PairMerge {
    bool done;                // false: the move was stopped, p is still in the list
    bool update_ok;           // the result of the column removal
    PeakList::iterator next;  // the node that followed p, now at p's index
};

// Merges the earlier peak p (index i) into the later peak q (index j) on
// the current slot of the ring, which holds the system of list with count
// columns: q moves to the midpoint of the two, its column follows, then p
// is unlinked, freed and its column removed. Both edits re-fit the list's
// values and write the residue through residue. count is lowered with the
// list.
PairMerge mergePair(KelvoRecover& ring, PeakList& list, unsigned& count, PeakList::iterator p, unsigned i,
                    PeakList::iterator q, unsigned j, double* residue);

// How a sweep of merges over a list ended.
enum class SweepEnd {
    NothingMerged,
    Merged,
    Stopped,  // a move was stopped, or the error flag was set
};

// One sweep of merges over list on the current slot of the ring: each peak
// p in list order merges with the later peak pick(list, p, i) chooses, if
// any; the node that followed a merged p is tested next at p's index, so a
// moved peak is tested again only against the peaks after it. before_first
// runs once, before the first merge. update_ok, unless null, receives the
// success of each merge's last edit (false for a stopped move).
template <typename Pick, typename BeforeFirst>
SweepEnd sweepMerges(KelvoRecover& ring, PeakList& list, unsigned& count, double* residue, Pick pick,
                     BeforeFirst before_first, bool* update_ok) {
    SweepEnd end = SweepEnd::NothingMerged;
    PeakList::iterator p = list.begin();
    unsigned i = 0;
    while (p != list.end()) {
        const LaterPeak q = pick(list, p, i);
        if (q.node == list.end()) {
            ++p;
            ++i;
            continue;
        }
        if (end == SweepEnd::NothingMerged) before_first();
        const PairMerge merged = mergePair(ring, list, count, p, i, q.node, q.index, residue);
        if (update_ok != nullptr) *update_ok = merged.done && merged.update_ok;
        if (!merged.done || Kelvorant::error) return SweepEnd::Stopped;
        end = SweepEnd::Merged;
        p = merged.next;
    }
    return end;
}

#endif
