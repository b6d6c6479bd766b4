// Position search by descent of the residue: every peak walks downhill on a
// 3 x 3 stencil of residues until no neighbour lowers it. Every residue is
// that of an in-place move of the cached system; a rebuild happens only at
// the joint exit (and on an entry miss).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "gradient/gradient.h"

namespace {

const double EMPTY = std::numeric_limits<double>::quiet_NaN();

// Cell (a, b) of the stencil, a along x and b along y, each in -1..1.
constexpr unsigned cellIndex(int a, int b) { return static_cast<unsigned>(3 * (a + 1) + (b + 1)); }
constexpr unsigned CENTRE = cellIndex(0, 0);

using Stencil = std::array<double, 9>;

// The descent of the peaks of one call: the running residue R (that of the
// peak set with the current peak at the centre of its scan) and the stencil
// of the current peak.
class Descent {
public:
    Descent(Gradient& g, bool* update_ok, double running)
        : g_(g), delta_(g.params->delta), step_(g.params->step), update_ok_(update_ok), running_(running) {}

    double running() const { return running_; }

    // Walks peak i, whose node is given, downhill until no stencil cell
    // lowers the residue; the node ends on the last centre, the system on
    // the last position evaluated. False when an update failed: the search
    // ends there.
    bool walk(unsigned i, Peaks<double>& node);

    // Brings the system to the node's position; R := its residue.
    bool settle(unsigned i) {
        *update_ok_ = evaluate(i, &running_);
        return *update_ok_;
    }

private:
    Gradient& g_;
    const double delta_;
    const double step_;
    bool* update_ok_;
    double running_;
    Stencil cache_{};   // residues known for the next scan, EMPTY where unknown
    Stencil values_{};  // residues of the last scan; the centre's is R

    bool evaluate(unsigned i, double* residue) {
        return g_.recover.updatePeak(i, g_.num_peaks, g_.peaks, residue);
    }
    bool scan(unsigned i, Peaks<double>& node, double xc, double yc, unsigned& best);
    void shiftCache(int a_best, int b_best);
};

// Every non-centre cell in scan order; a cell wins only with a slope below
// the best so far, so the most negative slope wins, the first of equal ones,
// and a slope of 0 or NaN never does. Diagonal slopes are divided by sqrt 2.
bool Descent::scan(unsigned i, Peaks<double>& node, double xc, double yc, unsigned& best) {
    values_[CENTRE] = running_;
    best = CENTRE;
    double best_slope = 0.0;
    for (int a = -1; a <= 1; ++a) {
        for (int b = -1; b <= 1; ++b) {
            const unsigned cell = cellIndex(a, b);
            if (cell == CENTRE) continue;
            double v = cache_[cell];
            if (std::isnan(v)) {
                node.x = Utils::wrapPosition(xc + a * delta_, Kelvorant::n_v);
                node.y = Utils::wrapPosition(yc + b * delta_, Kelvorant::n_h);
                if (!evaluate(i, &v)) {
                    *update_ok_ = false;
                    return false;
                }
            }
            values_[cell] = v;
            const double d = (a != 0 && b != 0) ? std::sqrt(2.0) : 1.0;
            const double slope = (v - running_) / d / delta_;
            if (slope < best_slope) {
                best_slope = slope;
                best = cell;
            }
        }
    }
    return true;
}

// After a move by (a_best, b_best) of exactly one stencil width, the cells
// the old and the new stencil share keep their residues, and the new
// centre's residue is the one the winning cell had.
void Descent::shiftCache(int a_best, int b_best) {
    for (int a = -1; a <= 1; ++a) {
        for (int b = -1; b <= 1; ++b) {
            const int sa = a + a_best;
            const int sb = b + b_best;
            const bool shared = sa >= -1 && sa <= 1 && sb >= -1 && sb <= 1;
            cache_[cellIndex(a, b)] = shared ? values_[cellIndex(sa, sb)] : EMPTY;
        }
    }
    running_ = values_[cellIndex(a_best, b_best)];
}

// With step equal to delta a move lands on a cell whose lower residue is
// known, so every move lowers R. With another step the residue at the new
// centre is evaluated and can be higher; moves that keep raising and
// lowering it could then cycle between positions without end. A move that
// does not lower R below the lowest residue of this descent (the current R,
// as every kept move lowers it) is therefore taken back and ends the
// descent: R falls strictly along every descent, so none visits a position
// twice and every descent ends.
bool Descent::walk(unsigned i, Peaks<double>& node) {
    cache_.fill(EMPTY);
    double xc = node.x;
    double yc = node.y;
    for (;;) {
        unsigned best;
        if (!scan(i, node, xc, yc, best)) return false;
        node.x = xc;
        node.y = yc;
        *update_ok_ = true;
        if (best == CENTRE) return true;
        const int a_best = static_cast<int>(best / 3) - 1;
        const int b_best = static_cast<int>(best % 3) - 1;
        node.x = Utils::wrapPosition(xc + a_best * step_, Kelvorant::n_v);
        node.y = Utils::wrapPosition(yc + b_best * step_, Kelvorant::n_h);
        if (step_ == delta_) {
            shiftCache(a_best, b_best);
        } else {
            double moved;
            *update_ok_ = evaluate(i, &moved);
            if (!*update_ok_) return false;
            cache_.fill(EMPTY);
            if (!(moved < running_)) {
                node.x = xc;
                node.y = yc;
                return true;
            }
            running_ = moved;
        }
        xc = node.x;
        yc = node.y;
    }
}

}  // namespace

void Gradient::singleGradientSearch(bool* update_ok, int* equation_id) {
    double running = residue;
    // An entry miss rebuilds the system but does not hand its id back: only
    // the joint exit does.
    if (recover.acquireSlot(*equation_id, peaks, num_peaks, &running, nullptr) == SlotOutcome::NotBuilt) {
        *update_ok = false;
        return;
    }
    const bool joint = !params->commit_step_by_step;
    PeakList final_positions;
    if (joint) final_positions = peaks;
    auto final_position = final_positions.begin();
    Descent descent(*this, update_ok, running);
    double total = 0.0;
    unsigned i = 0;
    for (Peaks<double>& node : peaks) {
        const double x0 = node.x;
        const double y0 = node.y;
        if (!descent.walk(i, node)) return;
        const double displacement = peakDistance({x0, y0, {}}, node);
        // In joint mode every peak searches with the others at their entry
        // positions: its final position is kept aside and it goes back.
        if (joint) {
            final_position->x = node.x;
            final_position->y = node.y;
            ++final_position;
            node.x = x0;
            node.y = y0;
        }
        if (!descent.settle(i)) return;
        total += displacement;
        ++i;
    }
    if (params->tolerance > total) {
        *update_ok = true;
        state = GRADIENT_STUCK;
        return;
    }
    if (!joint) {
        residue = descent.running();
        state = GRADIENT_UPDATE;
        return;
    }
    // The slot of the entry peak set keeps its system; the moved set is
    // built in a new one, whose id the round takes.
    std::copy(final_positions.begin(), final_positions.end(), peaks.begin());
    const SlotOutcome built = recover.buildInNewSlot(peaks, num_peaks, &residue, equation_id);
    *update_ok = built == SlotOutcome::Rebuilt && num_peaks > 0;
    std::printf("iterates a new round the new residue is %f\n", residue);
    if (!Kelvorant::error) state = GRADIENT_UPDATE;
}
