/*
 * Both searches move one node of the list at a time, ask residue_of about the whole list and
 * record the chosen position in a second list walked in step. Joint mode puts the node back before
 * the next peak, so that a peak is judged with the others at their entry positions; step-by-step
 * mode leaves it moved. RebuildResidue can serve as that callback: it solves the list anew in a
 * scratch object.
 */
#include "support/search_reference.h"

#include <cmath>
#include <iterator>
#include <limits>

namespace {

double wrapped(double u, unsigned size) { return std::fmod(u + size, static_cast<double>(size)); }

void place(Peaks<double>& node, double x, double y) {
    node.x = x;
    node.y = y;
}

// One peak's descent from its node's position; R follows the centre.
unsigned long descend(PeakList& peaks, Peaks<double>& node, double& R, const Params& p,
                      const TrialResidue& residue_of) {
    unsigned long trials = 0;
    double xc = node.x, yc = node.y;
    for (;;) {
        int a_best = 0, b_best = 0;
        // Starting from slope 0 admits just strict descents; a NaN residue compares false and
        // cannot win.
        double best_slope = 0.0, best_value = R;
        for (int a = -1; a <= 1; ++a)
            for (int b = -1; b <= 1; ++b) {
                if (a == 0 && b == 0) continue;
                place(node, wrapped(xc + a * p.delta, Kelvorant::n_v), wrapped(yc + b * p.delta, Kelvorant::n_h));
                const double v = residue_of(peaks);
                ++trials;
                // The slope is per unit length: with R = 1 and delta = 0.1, a straight trial of
                // 0.90 (slope -1) beats a diagonal one of 0.87 (about -0.92).
                const double slope = (v - R) / (a != 0 && b != 0 ? std::sqrt(2.0) : 1.0) / p.delta;
                if (slope < best_slope) {
                    best_slope = slope;
                    a_best = a;
                    b_best = b;
                    best_value = v;
                }
            }
        place(node, xc, yc);
        if (a_best == 0 && b_best == 0) return trials;
        place(node, wrapped(xc + a_best * p.step, Kelvorant::n_v), wrapped(yc + b_best * p.step, Kelvorant::n_h));
        // With step equal to delta the move lands on a trial already measured, so its residue is
        // reused.
        if (p.step == p.delta) {
            R = best_value;
        } else {
            const double moved = residue_of(peaks);
            // The negated test also stops on NaN. R falls strictly with each move kept, so the
            // centre cannot cycle.
            if (!(moved < R)) {
                place(node, xc, yc);
                return trials;
            }
            R = moved;
        }
        xc = node.x;
        yc = node.y;
    }
}

}  // namespace

SearchOutcome referenceGradientSearch(PeakList peaks, double residue, const Params& p,
                                      const TrialResidue& residue_of) {
    const bool joint = !p.commit_step_by_step;
    PeakList final_positions = peaks;
    auto final_position = final_positions.begin();
    SearchOutcome out{{}, residue, 2, 0};
    double R = residue, total = 0.0;
    for (Peaks<double>& node : peaks) {
        const Peaks<double> start = node;
        out.trials += descend(peaks, node, R, p, residue_of);
        total += peakDistance(start, node);
        place(*final_position++, node.x, node.y);
        if (joint) place(node, start.x, start.y);
        // The next descent starts from the residue of the list as it now stands: entry positions
        // in joint mode, moved ones otherwise.
        R = residue_of(peaks);
    }
    if (p.tolerance > total) {
        out.state = 1;
        out.peaks = peaks;
    } else {
        out.peaks = final_positions;
        out.residue = joint ? residue_of(out.peaks) : R;
    }
    return out;
}

SearchOutcome referenceExhaustiveSearch(PeakList peaks, double residue, const Params& p,
                                        const TrialResidue& residue_of) {
    const bool joint = !p.commit_step_by_step;
    PeakList chosen = peaks;
    auto chosen_position = chosen.begin();
    SearchOutcome out{{}, residue, 4, 0};
    double total = 0.0;
    for (Peaks<double>& node : peaks) {
        const double x0 = node.x, y0 = node.y;
        // In joint mode out.residue is still the entry residue for each peak. The offsets stay 0
        // if no trial beats it.
        double best = out.residue, bx = 0.0, by = 0.0;
        // The upper end is excluded: range 1 and epsilon 0.5 try -1, -0.5, 0 and 0.5 per axis, 16
        // trials a peak.
        for (double dx = -p.range; p.range > dx; dx += p.epsilon)
            for (double dy = -p.range; p.range > dy; dy += p.epsilon) {
                place(node, wrapped(x0 + dx, Kelvorant::n_v), wrapped(y0 + dy, Kelvorant::n_h));
                const double v = residue_of(peaks);
                ++out.trials;
                if (best > v) {
                    best = v;
                    bx = dx;
                    by = dy;
                }
            }
        place(*chosen_position++, wrapped(x0 + bx, Kelvorant::n_v), wrapped(y0 + by, Kelvorant::n_h));
        if (joint) {
            place(node, x0, y0);
        } else {
            place(node, wrapped(x0 + bx, Kelvorant::n_v), wrapped(y0 + by, Kelvorant::n_h));
            out.residue = residue_of(peaks);
        }
        // Offsets are summed unwrapped, so a move from 0.1 to 14.6 on a grid of 15 counts as 0.5.
        total = (std::fabs(bx) + std::fabs(by)) + total;
    }
    if (p.tolerance > total) {
        out.state = p.subtract_and_shift_enabled ? 3 : 8;
        out.peaks = peaks;
    } else {
        out.peaks = chosen;
        if (joint) out.residue = residue_of(out.peaks);
    }
    return out;
}

// One slot is claimed here and rebuilt by each call, so the calls themselves claim no more.
RebuildResidue::RebuildResidue(Gradient& scratch) : scratch_(scratch) { scratch_.recover.claimSlot(); }

double RebuildResidue::operator()(PeakList& peaks) {
    // A rebuild that writes no residue returns NaN, which no search accepts as an improvement.
    double residue = std::numeric_limits<double>::quiet_NaN();
    scratch_.recover.current().resetPeaks(peaks, static_cast<unsigned>(peaks.size()), &residue);
    return residue;
}
