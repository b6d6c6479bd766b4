#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "gradient/gradient.h"

namespace {

const double INF = std::numeric_limits<double>::infinity();

// An empty entry of the residue window: a NaN with every bit set.
double emptyWindowEntry() {
    const uint64_t bits = ~uint64_t{0};
    double entry;
    std::memcpy(&entry, &bits, sizeof entry);
    return entry;
}

}  // namespace

PowerRange powerRange(const Filter& filter) {
    PowerRange range;
    for (double power : filter.bucket_power) {
        if (std::isnan(power)) continue;
        range.largest = std::max(range.largest, power);
        range.smallest = std::min(range.smallest, power);
    }
    return range;
}

double smallestPowerRatio(const std::vector<MansourFilter>& bank) {
    double smallest = INF;
    for (const MansourFilter& filter : bank) {
        const PowerRange range = powerRange(filter);
        const double ratio = range.largest / range.smallest;
        if (!std::isnan(ratio)) smallest = std::min(smallest, ratio);
    }
    return smallest;
}

void selectLargeBuckets(Filter& filter, double soft, double hard) {
    filter.hard_threshold = hard;
    filter.soft_threshold = soft;
    const double threshold = std::max(hard, soft * powerRange(filter).smallest);
    filter.min_large_power = INF;
    std::vector<unsigned> large;
    for (unsigned b = 0; b < filter.num_buckets; ++b) {
        const double power = filter.bucket_power[b];
        filter.is_large_bucket[b] = power >= threshold;
        if (!filter.is_large_bucket[b]) continue;
        large.push_back(b);
        filter.min_large_power = std::min(filter.min_large_power, power);
    }
    filter.num_large_buckets = static_cast<unsigned>(large.size());
    filter.large_buckets.swap(large);
}

void Gradient::resetSliceState(int* equation_id) {
    window_index = 0;
    window_max = 0.0;
    // Nothing of this slice is solved yet: an estimate that solves nothing
    // leaves +inf in its record, as the best set does.
    residue = INF;
    best_residue = INF;
    window_min = INF;
    std::fill(residue_window.begin(), residue_window.end(), emptyWindowEntry());
    Kelvorant::error = false;
    *equation_id = 0;
    best_restored = false;
    early_end = EarlyEnd::None;
}

void Gradient::measureSlice(const std::complex<double>* slice) {
    for (MansourFilter& filter : filters) filter.runFilter(slice);
    MeasurementVector& first = recover.slots[0].measurements;
    first.resize(recover.slots[0].total_buckets, 1);
    unsigned row = 0;
    for (const MansourFilter& filter : filters) {
        const unsigned rows = rowsPerBucket(filter);
        for (unsigned b = 0; b < filter.num_buckets; ++b)
            for (unsigned k = 0; k < rows; ++k) first(row++) = filter.bucket_values[k + 1][b];
    }
    for (int k = 1; k < NUM_SLOTS; ++k) recover.slots[k].measurements = first;
}

bool Gradient::startSlice(std::complex<double>* slice, bool* mask, int* equation_id) {
    resetSliceState(equation_id);
    measureSlice(slice);
    return setInitState(mask, equation_id);
}

bool Gradient::setInitState(bool* mask, int* equation_id) {
    peaks.clear();
    num_peaks = 0;
    bool success = false;
    switch (params->init_method) {
        case voting:
            success = voteWithInitialPeaks(mask, equation_id);
            break;
        case manual:
            success = manualEstimate(equation_id);
            break;
        case ofdm_trick:
            Debug::fatalErrLn(Kelvorant::UNIMPLEMENTED, "ofdmTrick: to be implemented.\n");
        default:
            Debug::fatalErrLn(Kelvorant::WRONG_ENUM_NUMBER, "setInitState: wrong enum state %d.",
                              static_cast<int>(params->init_method));
    }
    recordStepOne();
    return success;
}

// The configured initial peaks are tried after a vote without candidates,
// and after any other vote when optimism is set.
bool Gradient::voteWithInitialPeaks(const bool* mask, int* equation_id) {
    const VoteOutcome outcome = vote(mask, equation_id);
    bool success = outcome == VoteOutcome::Solved;
    const bool attempt = outcome == VoteOutcome::NoCandidate || params->optimism;
    if (attempt && !params->init_peaks.empty()) tryInitialPeaks(equation_id, &success);
    return success;
}

// Passes with a rising soft factor until the cells in large buckets of
// enough filters are no more than the large buckets' equations and their
// system is solved. num_peaks counts the candidates of each pass.
Gradient::VoteOutcome Gradient::vote(const bool* mask, int* equation_id) {
    const Params& p = *params;
    double soft = p.soft_power_threshold;
    const double cap = std::min(p.max_soft_power_threshold, smallestPowerRatio(filters));
    const double step =
        std::max(p.min_soft_threshold_step, (cap - soft) / static_cast<double>(p.max_voting_iter));
    const double needed = num_filters * p.voting_threshold;
    while (!(soft > cap)) {
        num_peaks = castVotes(soft, needed, mask);
        if (num_peaks == 0) {
            // The candidates of an earlier, refused pass are no estimate.
            peaks.clear();
            return VoteOutcome::NoCandidate;
        }
        // A system too large for this pass means too many candidates, as a
        // refused size does: a later pass may still succeed.
        if (num_peaks <= largeBucketEquations() && buildCandidates(needed, equation_id))
            return VoteOutcome::Solved;
        const double raised = soft + step;
        if (!(raised > soft)) {
            Debug::outErrLn(Kelvorant::INVALID_PARAMETER,
                            "voting: the step %g cannot raise the soft threshold %g, the vote gives up",
                            step, soft);
            break;
        }
        soft = raised;
    }
    Kelvorant::error = true;
    early_end = EarlyEnd::VoteGaveUp;
    return VoteOutcome::GaveUp;
}

// One pass: the large buckets of every filter at this factor, then one vote
// for each allowed cell of each large bucket. Returns the cells whose votes
// reached the needed count.
unsigned Gradient::castVotes(double soft, double needed, const bool* mask) {
    std::fill(votes.begin(), votes.end(), 0);
    const unsigned n_h = Kelvorant::n_h;
    unsigned candidates = 0;
    for (MansourFilter& filter : filters) {
        selectLargeBuckets(filter, soft, params->hard_power_threshold);
        const unsigned cells = Kelvorant::n / filter.num_buckets;
        for (unsigned b : filter.large_buckets) {
            const GridPair* cell = &filter.bucket_cells[static_cast<size_t>(b) * cells];
            for (unsigned c = 0; c < cells; ++c) {
                const unsigned index = cell[c].first * n_h + cell[c].second;
                if (mask != nullptr && !mask[index]) continue;
                const double before = votes[index]++;
                if (before < needed && needed <= before + 1) ++candidates;
            }
        }
    }
    return candidates;
}

unsigned Gradient::largeBucketEquations() const {
    unsigned equations = 0;
    for (const MansourFilter& filter : filters) equations += rowsPerBucket(filter) * filter.num_large_buckets;
    return equations;
}

// The candidates in row-major cell order, built and solved in a new slot.
bool Gradient::buildCandidates(double needed, int* equation_id) {
    const unsigned n_h = Kelvorant::n_h;
    peaks.clear();
    for (unsigned i = 0; i < Kelvorant::n; ++i)
        if (votes[i] >= needed) peaks.push_back({static_cast<double>(i / n_h), static_cast<double>(i % n_h), {}});
    return trialInNewSlot(peaks, num_peaks, &residue, equation_id);
}

// The configured peaks in a slot of their own. After a solved vote they
// replace its result only with a strictly lower residue; otherwise they
// stand on their own, since the residue then held is not this slice's. An
// attempt that cannot be built changes nothing else. Only the optional
// attempt after a solved vote puts the error flag back as it was; without a
// solved vote, more than 250 equations leave it set and end the slice.
void Gradient::tryInitialPeaks(int* equation_id, bool* success) {
    PeakList& list = params->init_peaks;
    const unsigned count = static_cast<unsigned>(list.size());
    double attempt_residue = 0.0;
    int attempt_id = 0;
    const bool built = *success ? trialInNewSlot(list, count, &attempt_residue, &attempt_id)
                                : solveInNewSlot(list, count, &attempt_residue, &attempt_id);
    if (!built) return;
    if (*success && !(attempt_residue < residue)) return;
    residue = attempt_residue;
    peaks = list;
    num_peaks = count;
    *equation_id = attempt_id;
    *success = true;
}

// The configured peaks alone. A non-empty set whose system cannot be built
// ends the slice: no slot holds a system of these peaks for the rounds.
bool Gradient::manualEstimate(int* equation_id) {
    const Params& p = *params;
    peaks = p.init_peaks;
    num_peaks = static_cast<unsigned>(peaks.size());
    for (MansourFilter& filter : filters)
        selectLargeBuckets(filter, p.soft_power_threshold, p.hard_power_threshold);
    const bool solved = solveInNewSlot(peaks, num_peaks, &residue, equation_id);
    if (!solved && num_peaks > 0) Kelvorant::error = true;
    return solved;
}

// Builds the system of the first count peaks of the list in a new slot,
// whose id goes to *equation_id; true when it was solved.
bool Gradient::solveInNewSlot(PeakList& list, unsigned count, double* residue_target, int* equation_id) {
    const SlotOutcome outcome = recover.buildInNewSlot(list, count, residue_target, equation_id);
    return outcome == SlotOutcome::Rebuilt && count > 0;
}

// A build that a vote pass or the initial-peaks attempt tries: when it
// fails (a refused size, more than 250 equations) the error flag is put back
// as it was, since only a vote that gives up condemns the slice.
bool Gradient::trialInNewSlot(PeakList& list, unsigned count, double* residue_target, int* equation_id) {
    const bool error_before = Kelvorant::error;
    if (solveInNewSlot(list, count, residue_target, equation_id)) return true;
    Kelvorant::error = error_before;
    return false;
}

void Gradient::recordStepOne() {
    init_result_peaks = peaks;
    init_result_residue = residue;
    std::fprintf(stderr, "----------------------------step one result------------------------------------\n");
    std::fprintf(stderr, "a new set num_peaks = %d\n", static_cast<int>(num_peaks));
    if (num_peaks != 0) {
        int index = 0;
        for (const Peaks<double>& peak : peaks)
            std::fprintf(stderr, "the %dth peak with pos X: %f, Y: %f\n", index++, peak.x, peak.y);
    }
    std::fprintf(stderr, "-------------------------------------------------------------------------\n");
}
