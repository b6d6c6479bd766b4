// Position search over a square grid of offsets around every peak; each
// offset is tried by an in-place move of the cached system, never by a
// rebuild.
#include <algorithm>
#include <cmath>

#include "gradient/gradient.h"

namespace {

struct Offset {
    double dx = 0.0;
    double dy = 0.0;
};

// Tries every offset of peak j's grid from its start (x0, y0) and returns
// in best the one with the strictly lowest residue; the offset (0, 0) with
// the residue at the start of the grid stands for staying. Offsets are
// running sums from -range while strictly below range, so rounding decides
// whether the last one just below range is tried. False when an update
// failed: the search ends there.
bool searchGrid(Gradient& g, unsigned j, Peaks<double>& node, bool* update_ok, Offset& best) {
    const double range = g.params->range;
    const double epsilon = g.params->epsilon;
    const double x0 = node.x;
    const double y0 = node.y;
    double best_residue = g.residue;
    for (double dx = -range; range > dx; dx += epsilon) {
        for (double dy = -range; range > dy; dy += epsilon) {
            node.x = Utils::wrapPosition(x0 + dx, Kelvorant::n_v);
            node.y = Utils::wrapPosition(y0 + dy, Kelvorant::n_h);
            double candidate;
            *update_ok = g.recover.updatePeak(j, g.num_peaks, g.peaks, &candidate);
            if (!*update_ok) return false;
            if (best_residue > candidate) {
                best = {dx, dy};
                best_residue = candidate;
            }
        }
    }
    return true;
}

}  // namespace

void Gradient::exhaustiveSearch(bool* update_ok, int* equation_id) {
    // An entry miss rebuilds the system without handing its id back or
    // keeping its residue.
    if (recover.acquireSlot(*equation_id, peaks, num_peaks, nullptr, nullptr) == SlotOutcome::NotBuilt) {
        // A refusal for the peak count leaves the error flag alone; an
        // equation overflow has set it, and the round ends the slice.
        if (!Kelvorant::error) *update_ok = false;
        return;
    }
    const bool joint = !params->commit_step_by_step;
    PeakList working;
    if (joint) working = peaks;
    auto chosen = working.begin();
    double total = 0.0;
    unsigned j = 0;
    for (Peaks<double>& node : peaks) {
        const double x0 = node.x;
        const double y0 = node.y;
        Offset best;
        if (!searchGrid(*this, j, node, update_ok, best)) return;
        const double best_x = Utils::wrapPosition(x0 + best.dx, Kelvorant::n_v);
        const double best_y = Utils::wrapPosition(y0 + best.dy, Kelvorant::n_h);
        if (joint) {
            // Every peak searches with the others at their start positions.
            chosen->x = best_x;
            chosen->y = best_y;
            ++chosen;
            node.x = x0;
            node.y = y0;
            double restored;
            if (!recover.updatePeak(j, num_peaks, peaks, &restored)) return;
        } else {
            node.x = best_x;
            node.y = best_y;
            *update_ok = recover.updatePeak(j, num_peaks, peaks, &residue);
            if (!*update_ok) return;
        }
        total = (std::fabs(best.dx) + std::fabs(best.dy)) + total;
        ++j;
    }
    if (params->tolerance > total) {
        *update_ok = true;
        state = params->subtract_and_shift_enabled ? EXHAUSTIVE_STUCK : ROUNDS_END;
        return;
    }
    if (!joint) {
        state = EXHAUSTIVE_UPDATE;
        return;
    }
    // All peaks move together, on a system built afresh in a new slot whose
    // id the round takes.
    std::copy(working.begin(), working.end(), peaks.begin());
    const SlotOutcome built = recover.buildInNewSlot(peaks, num_peaks, &residue, equation_id);
    *update_ok = built == SlotOutcome::Rebuilt && num_peaks > 0;
    if (!Kelvorant::error) state = EXHAUSTIVE_UPDATE;
}
