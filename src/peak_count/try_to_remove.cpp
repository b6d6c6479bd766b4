#include <algorithm>
#include <iterator>
#include <limits>

#include "gradient/gradient.h"
#include "peak_count/peak_set_capacity.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// A copy of the list without node i: it takes the fitted values of a trial,
// so that the current list keeps its own.
PeakList withoutPeak(const PeakList& peaks, unsigned i) {
    PeakList scratch = peaks;
    scratch.erase(std::next(scratch.begin(), i));
    return scratch;
}

}  // namespace

// Makes the current set's system current, rebuilding it on a miss (values
// into the list, residue into residue, the new id into *equation_id). False
// when that rebuild failed: the slot then holds no system to clone.
bool Gradient::lookUpCurrentSet(int* equation_id) {
    return recover.acquireSlot(*equation_id, peaks, num_peaks, &residue, equation_id) !=
           SlotOutcome::NotBuilt;
}

// The trial removal of each peak alone, each on its own clone of the current
// set's system (the clones' ids are dropped), then the lookup that makes the
// current set's system current again. A peak is flagged when its removal
// raises the residue by less than noticable_change times the residue (a
// trial residue that is not a number never is); the first of the largest
// gains is the best. False when a lookup could not rebuild the system.
bool Gradient::flagRemovablePeaks(int* equation_id, RemovalFlags* flags) {
    for (unsigned i = 0; i < num_peaks; ++i) {
        if (!lookUpCurrentSet(equation_id)) return false;
        recover.copySlot(equation_id);
        PeakList scratch = withoutPeak(peaks, i);
        double trial_residue = NaN;
        recover.removePeak(i, num_peaks, scratch, &trial_residue);
        // A lookup that rebuilt the system has refreshed the residue.
        const double gain = residue - trial_residue;
        if (!(gain > -params->noticable_change * residue)) continue;
        removable[i] = true;
        flags->count += 1;
        if (gain > flags->best_gain) {
            flags->best_gain = gain;
            flags->best_index = i;
        }
    }
    return lookUpCurrentSet(equation_id);
}

// All flagged peaks off one clone, in list order. Committed when a peak is
// left and the residue stays below amend_peak_tolerance times the residue.
bool Gradient::removeFlaggedPeaks(int* equation_id) {
    const int clone_id = recover.copySlot(equation_id);
    PeakList reduced = peaks;
    unsigned count = num_peaks;
    unsigned column = 0;
    double trial_residue = NaN;
    unsigned k = 0;
    for (auto it = reduced.begin(); it != reduced.end(); ++k) {
        if (!removable[k]) {
            ++it;
            ++column;
            continue;
        }
        // The next node moves into this column.
        it = reduced.erase(it);
        count -= 1;
        recover.removePeak(column, count + 1, reduced, &trial_residue);
    }
    if (count == 0 || !(residue * params->amend_peak_tolerance > trial_residue)) return false;
    peaks.swap(reduced);
    num_peaks = count;
    residue = trial_residue;
    *equation_id = clone_id;
    return true;
}

// The best flagged peak alone, off a fresh clone. Refused: the list comes
// back as it was before, node for node.
bool Gradient::removeBestPeak(unsigned best_index, int* equation_id) {
    PeakList backup = peaks;
    if (!lookUpCurrentSet(equation_id)) return false;
    const int clone_id = recover.copySlot(equation_id);
    peaks.erase(std::next(peaks.begin(), best_index));
    num_peaks -= 1;
    double trial_residue = NaN;
    recover.removePeak(best_index, num_peaks + 1, peaks, &trial_residue);
    if (residue * params->amend_peak_tolerance > trial_residue) {
        residue = trial_residue;
        *equation_id = clone_id;
        return true;
    }
    peaks.swap(backup);
    num_peaks += 1;
    return false;
}

bool Gradient::try2Remove(int* equation_id) {
    if (exceedsSystemCapacity(num_peaks, num_filters) || num_peaks == 1) return false;
    std::fill_n(removable.begin(), num_peaks, false);
    RemovalFlags flags;
    if (!flagRemovablePeaks(equation_id, &flags) || flags.count == 0) return false;
    if (removeFlaggedPeaks(equation_id)) return true;
    return removeBestPeak(flags.best_index, equation_id);
}
