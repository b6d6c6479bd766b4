#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "gradient/gradient.h"
#include "peak_count/peak_set_capacity.h"

namespace {

// The strongest evidence in one power map, scanned in cell order: the first
// cell of the largest value, and whether a later cell lies within the
// tolerance of the maximum found so far.
struct Strongest {
    double value = 0.0;
    int32_t cell = -1;
    bool tie = false;

    void consider(double v, int32_t c, double tolerance) {
        if (v > value) {
            value = v;
            cell = c;
            tie = false;
        } else if (tolerance > std::abs(v - value)) {
            tie = true;
        }
    }

    // Worth an attempt: a positive maximum that no later cell ties.
    bool decisive() const { return !tie && value > 0.0; }
};

// The peak a candidate cell stands for: its row and column, value 0.
Peaks<double> peakAtCell(int32_t cell) {
    const unsigned c = static_cast<unsigned>(cell);
    return {static_cast<double>(c / Kelvorant::n_h), static_cast<double>(c % Kelvorant::n_h),
            Complex(0.0, 0.0)};
}

// Mean magnitude of the prediction over the rows of one bucket; a bucket
// without rows predicts nothing.
double fittedPower(const EquationSlot& slot, unsigned first_row, unsigned rows) {
    if (rows == 0) return 0.0;
    double sum = 0.0;
    for (unsigned k = 0; k < rows; ++k) sum += std::abs(slot.predicted(first_row + k));
    return sum / rows;
}

// The residue of a set without peaks: it predicts nothing, so the residue is
// the norm of the measurements. A slot left without columns by a removal
// still holds its last prediction, which describes no peak set any more.
double emptySetResidue(const EquationSlot& slot) {
    double sum = 0.0;
    for (unsigned i = 0; i < slot.total_buckets; ++i) sum += std::norm(slot.measurements(i));
    return std::sqrt(sum);
}

}  // namespace

bool Gradient::lowersResidueNoticeably(double new_residue) const {
    return new_residue < (1.0 - params->noticable_change) * residue;
}

// The relative difference of fitted and measured power of every bucket that
// is not quiet, spread over the bucket's cells: excess into over_power_map,
// the magnitude of a shortfall into under_power_map.
void Gradient::fillPowerMaps(const EquationSlot& slot) {
    std::fill(over_power_map.begin(), over_power_map.end(), 0.0);
    std::fill(under_power_map.begin(), under_power_map.end(), 0.0);
    const bool predicts = slot.num_peaks > 0;
    const double threshold = params->power_diff_threshold;
    unsigned row = 0;
    for (const MansourFilter& filter : filters) {
        const unsigned cells = Kelvorant::n / filter.num_buckets;
        const double quiet = filter.min_large_power * params->reasonable_bucket_power;
        const unsigned rows = rowsPerBucket(filter);
        for (unsigned b = 0; b < filter.num_buckets; ++b, row += rows) {
            const double fitted = predicts ? fittedPower(slot, row, rows) : 0.0;
            const double measured = filter.bucket_power[b];
            if (quiet > fitted && quiet > measured) continue;
            const double rel = (fitted - measured) / (fitted > measured ? fitted : measured);
            const bool excess = rel > threshold;
            const bool missing = rel < -threshold;
            if (!excess && !missing) continue;
            const GridPair* cell = &filter.bucket_cells[static_cast<size_t>(b) * cells];
            for (unsigned k = 0; k < cells; ++k) {
                const size_t c = static_cast<size_t>(cell[k].first) * Kelvorant::n_h + cell[k].second;
                if (excess) over_power_map[c] += rel;
                if (missing) under_power_map[c] -= rel;
            }
        }
    }
}

// A new peak at the cell, unless a peak lies nearer than
// checkest_min_distance; kept when the residue falls noticeably, else taken
// off the list and out of the slot again (a peak the slot refused for its
// columns never entered it).
Gradient::CountChange Gradient::tryAddition(int32_t cell, bool* update_ok, int* equation_id) {
    if (recover.acquireSlot(*equation_id, peaks, num_peaks, nullptr, equation_id) == SlotOutcome::NotBuilt)
        return CountChange::Stopped;
    const Peaks<double> candidate = peakAtCell(cell);
    for (const Peaks<double>& p : peaks)
        if (peakDistance(candidate, p) < params->checkest_min_distance) return CountChange::Declined;
    peaks.push_back(candidate);
    num_peaks += 1;
    double new_residue = std::numeric_limits<double>::infinity();
    const bool added = recover.newPeak(num_peaks - 1, peaks, &new_residue);
    // An equation overflow left the slot half-edited: nothing to judge or undo.
    if (Kelvorant::error) return CountChange::Stopped;
    if (lowersResidueNoticeably(new_residue)) {
        residue = new_residue;
        *update_ok = added;
        return CountChange::Kept;
    }
    peaks.pop_back();
    num_peaks -= 1;
    if (added) *update_ok = recover.removePeak(num_peaks, num_peaks + 1, peaks, nullptr);
    return CountChange::Declined;
}

// Removes the first of the peaks nearest the cell, if one lies strictly
// within checkest_min_distance; kept when the residue falls noticeably, else
// the peak comes back at the end of the list and as the slot's last column.
bool Gradient::tryRemoval(int32_t cell, bool* update_ok, int* equation_id) {
    if (recover.acquireSlot(*equation_id, peaks, num_peaks, nullptr, equation_id) == SlotOutcome::NotBuilt)
        return false;
    const Peaks<double> candidate = peakAtCell(cell);
    double nearest = params->checkest_min_distance;
    auto chosen = peaks.end();
    unsigned index = 0;
    unsigned k = 0;
    for (auto it = peaks.begin(); it != peaks.end(); ++it, ++k) {
        const double d = peakDistance(candidate, *it);
        if (d < nearest) {
            nearest = d;
            chosen = it;
            index = k;
        }
    }
    if (chosen == peaks.end()) return false;
    const Peaks<double> removed{chosen->x, chosen->y, Complex(0.0, 0.0)};
    peaks.erase(chosen);
    num_peaks -= 1;
    double new_residue = 0.0;
    const bool refitted = recover.removePeak(index, num_peaks + 1, peaks, &new_residue);
    if (num_peaks == 0) new_residue = emptySetResidue(recover.current());
    if (lowersResidueNoticeably(new_residue)) {
        residue = new_residue;
        *update_ok = refitted;
        return true;
    }
    peaks.push_back(removed);
    num_peaks += 1;
    *update_ok = recover.newPeak(num_peaks - 1, peaks, nullptr);
    return false;
}

bool Gradient::checkEst(bool* update_ok, int* equation_id) {
    if (!params->check_est) return false;
    if (exceedsSystemCapacity(num_peaks, num_filters)) return false;
    // The entry lookup keeps the caller's id: a miss rebuilds the set into a
    // slot that no id the caller holds names.
    if (recover.acquireSlot(*equation_id, peaks, num_peaks, nullptr, nullptr) == SlotOutcome::NotBuilt)
        return false;
    fillPowerMaps(recover.current());
    if (params->max_change != 1)
        Debug::fatalErrLn(Kelvorant::UNIMPLEMENTED, "max_change = %d is NOT implemented",
                          static_cast<int>(params->max_change));
    if (Kelvorant::n == 0) return false;
    Strongest under;
    Strongest over;
    const double tolerance = params->tolerance;
    for (unsigned c = 0; c < Kelvorant::n; ++c) {
        under.consider(under_power_map[c], static_cast<int32_t>(c), tolerance);
        over.consider(over_power_map[c], static_cast<int32_t>(c), tolerance);
    }
    if (under.decisive()) {
        const CountChange change = tryAddition(under.cell, update_ok, equation_id);
        if (change != CountChange::Declined) return change == CountChange::Kept;
    }
    if (!over.decisive()) return false;
    return tryRemoval(over.cell, update_ok, equation_id);
}
