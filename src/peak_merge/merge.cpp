#include "gradient/gradient.h"
#include "peak_merge/merge_pair.h"

bool Gradient::merge(bool* update_ok, int* equation_id) {
    PeakList working = peaks;
    unsigned working_count = num_peaks;
    // Receives the residue of a rebuild at entry, then of every edit.
    double trial_residue = 0.0;
    if (recover.acquireSlot(*equation_id, peaks, num_peaks, &trial_residue, equation_id) == SlotOutcome::NotBuilt)
        return false;

    // The pairs are merged on a copy of the system, taken before the first
    // one, so that the system of the unmerged peaks stays cached under its id.
    int scratch_id = -1;
    const auto copy_system = [this, equation_id, &scratch_id] { scratch_id = recover.copySlot(equation_id); };
    const double limit = params->min_peak_distance;
    const auto nearest_within = [limit](PeakList& list, PeakList::iterator p, unsigned i) {
        return nearestPeakWithin(list, p, i, limit);
    };
    const SweepEnd sweep =
        sweepMerges(recover, working, working_count, &trial_residue, nearest_within, copy_system, nullptr);
    if (sweep != SweepEnd::Merged) return false;

    if (residue * params->amend_peak_tolerance > trial_residue) {
        peaks.swap(working);
        num_peaks = working_count;
        residue = trial_residue;
        *update_ok = true;
        *equation_id = scratch_id;
        return true;
    }
    // The unmerged system is current again; only a ring that has dropped it
    // rebuilds it.
    recover.acquireSlot(*equation_id, peaks, num_peaks, &residue, equation_id);
    return false;
}
