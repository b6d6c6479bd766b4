// The round state machine of one slice: the slice start, the rounds that
// call the position searches, the merges and the peak-count revision, the
// best peak set with its restore, the residue window and its three tests,
// the listings and the final reconstruction.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gradient/gradient.h"

namespace {

// The spread of residues that counts as one value in the window tests.
bool near(double tolerance, double a, double b) { return tolerance > std::fabs(a - b); }

void printPeaks(const PeakList& peaks) {
    for (const Peaks<double>& peak : peaks) peak.print(stderr);
}

void printHyphens(int count) {
    for (int i = 0; i < count; ++i) std::fputc('-', stderr);
    std::fputc('\n', stderr);
}

}  // namespace

// The largest (or the smallest) of r and every residue in the window but
// the entry that r is about to replace.
double Gradient::windowExtremeWithout(double r, bool largest) const {
    double extreme = r;
    for (unsigned k = 0; k < residue_window.size(); ++k) {
        const double entry = residue_window[k];
        if (k == window_index || std::isnan(entry)) continue;
        extreme = largest ? std::max(extreme, entry) : std::min(extreme, entry);
    }
    return extreme;
}

void Gradient::storeInWindow(double r) {
    residue_window[window_index] = r;
    window_index = (window_index + 1) % static_cast<unsigned>(residue_window.size());
}

void Gradient::recordBest(double r, int id) {
    best_residue = r;
    best_peaks = peaks;
    best_equation_id = id;
    best_edits = recover.editsOf(id);
    best_restored = false;
}

Gradient::WindowTests Gradient::trackResidue(double r, int id) {
    if (r < best_residue) recordBest(r, id);
    const double tolerance = params->tolerance;

    const bool near_max = near(tolerance, r, window_max);
    const bool raised_max = !near_max && r > window_max;
    if (raised_max) window_max = r;
    const bool near_min = near(tolerance, r, window_min);
    const bool lowered_min = !near_min && r < window_min;
    if (lowered_min) window_min = r;

    // The extreme may be the entry that r replaces: then it is found anew,
    // unless r itself has just set or matched it.
    const double evicted = residue_window[window_index];
    const bool full = !std::isnan(evicted);
    if (full && near(tolerance, evicted, window_max) && !near_max && !raised_max)
        window_max = windowExtremeWithout(r, true);
    if (full && near(tolerance, evicted, window_min) && !near_min && !lowered_min)
        window_min = windowExtremeWithout(r, false);
    storeInWindow(r);

    WindowTests tests;
    if (!full) return tests;
    tests.stall = near_max || near_min;
    tests.fall_behind = window_min > best_residue;
    tests.flat = window_max * params->noticable_change > window_max - window_min;
    return tests;
}

bool Gradient::restoreBest(int* equation_id) {
    residue = best_residue;
    peaks = best_peaks;
    num_peaks = static_cast<unsigned>(peaks.size());
    // An in-place edit keeps a slot's id while its system no longer
    // describes the best set: such a slot is not reused.
    SlotOutcome outcome;
    if (recover.editsOf(best_equation_id) == best_edits) {
        outcome = recover.acquireSlot(best_equation_id, peaks, num_peaks, &residue, equation_id);
    } else {
        outcome = recover.buildInNewSlot(peaks, num_peaks, &residue, equation_id);
    }
    if (outcome == SlotOutcome::Hit) *equation_id = best_equation_id;

    window_min = residue;
    best_restored = true;
    const double evicted = residue_window[window_index];
    if (!std::isnan(evicted) && near(params->tolerance, evicted, window_max))
        window_max = windowExtremeWithout(residue, true);
    storeInWindow(residue);
    return outcome != SlotOutcome::NotBuilt;
}

void Gradient::subtractAndShift(bool* /*update_ok*/, int* /*equation_id*/) {
    Debug::fatalErrLn(Kelvorant::UNIMPLEMENTED, "subtractAndShift: unimplemented.");
}

void Gradient::jointGradientSearch(bool* /*update_ok*/, int* /*equation_id*/) {
    Debug::fatalErrLn(Kelvorant::UNIMPLEMENTED, "jointGradientSearch: unimplemented.");
}

void Gradient::runConfiguredMethod(bool* update_ok, int* equation_id) {
    switch (params->grad_method) {
        case gradient:
            singleGradientSearch(update_ok, equation_id);
            break;
        case exhaustive:
            exhaustiveSearch(update_ok, equation_id);
            break;
        case joint_gradient:
            // Not called: the same diagnostic ends the process here.
            Debug::fatalErrLn(Kelvorant::UNIMPLEMENTED, "jointGradientSearch: unimplemented.");
        default:
            Debug::outErrLn(Kelvorant::WRONG_ENUM_NUMBER, "readConfig: Wrong enum number");
    }
}

void Gradient::dispatch(bool* update_ok, int* equation_id, int* stuck_count) {
    const bool shift_enabled = params->subtract_and_shift_enabled;
    switch (state) {
        case INIT:
        case EXHAUSTIVE_UPDATE:
        case CHECK_UPDATED:
            std::fputs("INIT/CHECK_UPDATED/EXHAUSTIVE_UPDATE\n", stderr);
            if (shift_enabled) subtractAndShift(update_ok, equation_id);
            runConfiguredMethod(update_ok, equation_id);
            *stuck_count = 0;
            break;
        case GRADIENT_STUCK:
            std::fputs("GRADIENT_STUCK\n", stderr);
            ++*stuck_count;
            exhaustiveSearch(update_ok, equation_id);
            break;
        case GRADIENT_UPDATE:
            std::fputs("GRADIENT_UPDATE\n", stderr);
            runConfiguredMethod(update_ok, equation_id);
            *stuck_count = 0;
            break;
        case EXHAUSTIVE_STUCK:
            std::fputs("EXHAUSTIVE_STUCK\n", stderr);
            ++*stuck_count;
            if (shift_enabled && *stuck_count <= 2) subtractAndShift(update_ok, equation_id);
            state = ROUNDS_END;
            break;
        default:
            break;
    }
}

void Gradient::mergedTransition() {
    if (state == GRADIENT_STUCK) state = GRADIENT_UPDATE;
    if (state == EXHAUSTIVE_STUCK || state == ROUNDS_END) state = EXHAUSTIVE_UPDATE;
}

void Gradient::printRoundListing() const {
    printHyphens(58);
    std::fprintf(stderr, "STATE after a ROUND %d\n", state);
    std::fprintf(stderr, "currently there are %d peaks\n", static_cast<int>(num_peaks));
    printPeaks(peaks);
    std::fputc('\n', stderr);
    printHyphens(57);
}

void Gradient::printFinalListing() const {
    std::fputs("\n---------------------FINAL RESULT-------------------------------\n", stderr);
    printPeaks(best_peaks);
    std::fprintf(stderr, "THE OPTIMAL RESIDUE is %f\n", best_residue);
    printHyphens(67);
}

Gradient::RoundEnd Gradient::reviewWindow(const WindowTests& tests, int* equation_id) {
    if (tests.fall_behind) {
        if (best_restored) return RoundEnd::EndNow;
        // The best set is lost when its system cannot be built again.
        if (!restoreBest(equation_id)) {
            Kelvorant::error = true;
            return RoundEnd::Failed;
        }
    }
    if (tests.stall || tests.flat || tests.fall_behind) {
        state = try2Remove(equation_id) ? CHECK_UPDATED : ROUNDS_END;
        // A rebuild inside the trial removal that ran out of equations
        // leaves no system of the current set.
        if (Kelvorant::error) return RoundEnd::Failed;
    }
    return RoundEnd::Listing;
}

// Rounds until max_iter rounds have run, the state is ROUNDS_END or the
// window falls behind the best again after a restore. False when the slice
// has failed: the error flag is then set.
bool Gradient::runRounds(bool* update_ok, int* equation_id) {
    int stuck_count = 0;
    for (;;) {
        dispatch(update_ok, equation_id, &stuck_count);
        if (Kelvorant::error) return false;
        WindowTests tests = trackResidue(residue, *equation_id);

        const bool fast_merged = fastMerge(update_ok, equation_id);
        if (fast_merged) std::fputs("fast merge\n", stderr);
        if (Kelvorant::error) return false;
        bool merged = fast_merged && *update_ok;
        if (!merged) {
            merged = merge(update_ok, equation_id);
            if (Kelvorant::error) return false;
            if (merged) std::fputs("normal merge\n", stderr);
        }
        if (merged) {
            mergedTransition();
            tests = trackResidue(residue, *equation_id);
            stuck_count = 0;
        } else {
            const bool checked = checkEst(update_ok, equation_id);
            if (Kelvorant::error) return false;
            if (checked) {
                std::fputs("check updated\n", stderr);
                state = CHECK_UPDATED;
                tests = trackResidue(residue, *equation_id);
                stuck_count = 0;
            }
        }

        const RoundEnd end = reviewWindow(tests, equation_id);
        if (end == RoundEnd::Failed) return false;
        if (end == RoundEnd::EndNow) return true;
        printRoundListing();
        ++num_rounds;
        if (num_rounds >= params->max_iter || state == ROUNDS_END) return true;
    }
}

// A slice that stops early leaves nothing of an earlier slice behind: no
// spectrum and no best peaks, so the sink writes an empty result and the
// next slice gets no stale peaks as its adjacent start.
void Gradient::endEarly(EarlyEnd end) {
    early_end = end;
    std::fill_n(spectrum.get(), Kelvorant::n, Complex(0.0, 0.0));
    best_peaks.clear();
}

void Gradient::gradientSearch(std::complex<double>* slice, bool* mask) {
    // The best set of an earlier slice is never this slice's.
    best_peaks.clear();
    best_equation_id = -1;
    best_edits = KelvoRecover::NO_SLOT_EDITS;
    int equation_id = 0;
    bool update_ok = startSlice(slice, mask, &equation_id);
    if (Kelvorant::error) {
        // A vote that gave up has said so; any other error of the estimate
        // is a build of its starting peaks that failed.
        endEarly(early_end == EarlyEnd::None ? EarlyEnd::EstimateFailed : early_end);
        return;
    }
    state = INIT;
    if (num_peaks == 0) {
        endEarly(EarlyEnd::NoStartingPeak);
        return;
    }
    num_rounds = 0;
    trackResidue(residue, equation_id);
    if (num_rounds < params->max_iter && !runRounds(&update_ok, &equation_id)) {
        endEarly(EarlyEnd::RoundsFailed);
        return;
    }
    // A solved set always has a finite residue unless the measurements are
    // not finite (a NaN or infinite sample the bank reads) or so large that
    // their residues overflow: then no set ever became the best, and the
    // slice has failed.
    if (!std::isfinite(best_residue)) {
        Kelvorant::error = true;
        endEarly(EarlyEnd::NoFiniteResidue);
        return;
    }
    printFinalListing();
    recoverFreqDomain(slice);
}
