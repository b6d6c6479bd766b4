// The recovery object: its set-up, the slice start and initial estimate,
// the rounds with their strategies, and the frequency-domain reconstruction.
#ifndef KELVORANT_GRADIENT_H
#define KELVORANT_GRADIENT_H

#include <array>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <fftw3.h>

#include "common/common.h"
#include "filter/filter.h"
#include "gradient/equation_slot.h"
#include "gradient/slot_cache.h"
#include "gradient/templates.h"
#include "params/params.h"

// The longest residue window set-up accepts (residue_window_size).
constexpr unsigned MAX_RESIDUE_WINDOW = 10000;

// Marks the large buckets of one filter: those whose power reaches the
// larger of hard and soft times the smallest power (powers that are not a
// number are never large and do not count as the smallest). Records both
// thresholds, the flags, the ascending list and the smallest large power.
void selectLargeBuckets(Filter& filter, double soft, double hard);

// The largest (at least 0) and the smallest (+inf without any) bucket power
// of a filter; powers that are not a number are passed over.
struct PowerRange {
    double largest = 0.0;
    double smallest = std::numeric_limits<double>::infinity();
};
PowerRange powerRange(const Filter& filter);

// The smallest ratio of largest to smallest bucket power over the bank
// (powers that are not a number passed over, a filter whose ratio is not a
// number left out; +inf without any): the vote's soft factor never rises
// above it.
double smallestPowerRatio(const std::vector<MansourFilter>& bank);

// The recovery object: the filter bank, the current peak set, the cache of
// equation systems, the state of the rounds and the per-cell work buffers.
// It is large: keep it on the heap and never copy it.
class Gradient {
public:
    // The search states of the rounds (codes 5 and 6 are not used).
    enum SearchState : int32_t {
        INIT = 0,
        GRADIENT_STUCK = 1,
        GRADIENT_UPDATE = 2,
        EXHAUSTIVE_STUCK = 3,
        EXHAUSTIVE_UPDATE = 4,
        CHECK_UPDATED = 7,
        ROUNDS_END = 8,
    };

    unsigned num_filters = 0;
    std::vector<MansourFilter> filters;
    Params* params;
    PeakList peaks;
    unsigned num_peaks = 0;
    double residue = 0.0;
    KelvoRecover recover;
    std::vector<int32_t> votes;
    int32_t state = 0;
    unsigned num_rounds = 0;
    std::array<bool, MAX_PEAK_COLUMNS> removable{};
    std::vector<double> residue_window;
    unsigned window_index = 0;
    double best_residue = std::numeric_limits<double>::infinity();
    PeakList best_peaks;
    int32_t best_equation_id = 0;
    Utils::FftwBuffer spectrum;
    double window_max = 0.0;
    double window_min = std::numeric_limits<double>::infinity();
    bool best_restored = false;
    fftw_plan time_plan = nullptr;
    Utils::FftwBuffer time_buf;
    bool time_plan_ready = false;
    std::unique_ptr<bool[]> sampling_table;
    std::vector<double> under_power_map;
    std::vector<double> over_power_map;
    PeakList init_result_peaks;
    double init_result_residue = 0.0;
    // The edit count of the best set's slot when the best was recorded: a
    // restore reuses that slot only while the count is unchanged.
    uint64_t best_edits = KelvoRecover::NO_SLOT_EDITS;

    // Where the recovery of the last slice stopped before its final step,
    // for the run driver to name why a slice was written failed or without
    // a peak.
    enum class EarlyEnd {
        None,             // the final step reconstructed the best set
        VoteGaveUp,       // no soft factor left few enough candidates (error flag)
        EstimateFailed,   // the starting peaks' system could not be built (error flag)
        NoStartingPeak,   // the initial estimate left no peak
        RoundsFailed,     // a step of the rounds set the error flag
        NoFiniteResidue,  // no peak set got a finite residue (error flag)
    };
    EarlyEnd early_end = EarlyEnd::None;

    explicit Gradient(Params* params);
    ~Gradient();
    Gradient(const Gradient&) = delete;
    Gradient& operator=(const Gradient&) = delete;

    // Builds the filter bank and the per-cell buffers. Parameters that cannot
    // work end the process before anything is sized from them: a slice
    // without rows or columns or of more than 2^31 - 1 cells, a residue
    // window outside 1 to MAX_RESIDUE_WINDOW, a bank whose arrays, bucket
    // grids or permutations do not fit the slice, or more than 320
    // measurement rows.
    void setParameters(Params* p);

    // Binds the five slots to the bank; more than 320 measurement rows end
    // the process, and so does a filter without shifts, which counts 2^32 - B.
    void setRecovery();

    // Releases the bank and the per-cell buffers.
    void deallocateBuffers();

    // The start of a slice's recovery: clears the per-slice state (the round's
    // *equation_id included), measures the slice with every filter, gives
    // every slot its measurement vector and forms the initial estimate.
    // Returns the estimate's success flag.
    bool startSlice(std::complex<double>* slice, bool* mask, int* equation_id);

    // Measures the slice with every filter and gives every slot the same
    // measurement vector: the bucket values of shifts 1 to T - 1, filter by
    // filter, bucket by bucket, shift by shift.
    void measureSlice(const std::complex<double>* slice);

    // The first peak set of the slice, fitted in a newly claimed slot whose
    // id goes to *equation_id: by voting over the large buckets (cells
    // outside a non-null mask get no votes), possibly replaced by the
    // configured initial peaks, or from those peaks alone (manual). Ends with
    // the step-one record and listing; true when its system was solved.
    bool setInitState(bool* mask, int* equation_id);

    // Writes the spectrum of best_peaks: their Dirichlet templates, or with
    // fix_time_samples their time samples with the sampled slice values put
    // back, transformed and scaled by 1 / sqrt(n).
    void recoverFreqDomain(std::complex<double>* slice);

    // The rounds of one slice (src/gradient/rounds.cpp): the slice start,
    // the rounds until the residue stops improving or max_iter rounds have
    // run, the final listing and the reconstruction of the best peak set. A
    // slice that fails (error flag set) or starts without a peak ends with a
    // zero spectrum and no best peak; early_end says where it stopped.
    void gradientSearch(std::complex<double>* slice, bool* mask);
    // Methods that are not implemented: they end the process.
    [[noreturn]] void subtractAndShift(bool* update_ok, int* equation_id);
    [[noreturn]] void jointGradientSearch(bool* update_ok, int* equation_id);

    // The three tests of the residue window; all false until the window is full.
    struct WindowTests {
        bool stall = false;        // the residue lies within tolerance of the window's extreme
        bool fall_behind = false;  // the window's smallest residue is worse than the best
        bool flat = false;         // the window's spread is below noticable_change of its largest
    };

    // Records r as the best when it is lower (with the current peaks and id),
    // puts r into the residue window, keeps the window's extremes and returns
    // the window tests.
    WindowTests trackResidue(double r, int id);

    // Makes the best set current again with its system: the cached slot
    // when no edit has touched it since the best was recorded, else a new
    // build, whose id goes to *equation_id. Puts the residue into the
    // window. False when the build failed.
    bool restoreBest(int* equation_id);

    // How a round goes on after its window tests.
    enum class RoundEnd {
        Listing,  // the round is listed and counted
        EndNow,   // the window fell behind again after a restore: the final step follows
        Failed,   // the slice has failed (error flag set)
    };
    // After the window tests of a round: a fall-behind restores the best set
    // (or, when it has been restored since the best last improved, ends the
    // rounds); any test then lets try2Remove choose CHECK_UPDATED or
    // ROUNDS_END.
    RoundEnd reviewWindow(const WindowTests& tests, int* equation_id);

    // One position step of the rounds, chosen by the search state; counts
    // the stuck rounds in *stuck_count.
    void dispatch(bool* update_ok, int* equation_id, int* stuck_count);

    // Position search by descent of the residue (src/gradient_search).
    void singleGradientSearch(bool* update_ok, int* equation_id);

    // Position search over a grid of offsets (src/exhaustive_search).
    void exhaustiveSearch(bool* update_ok, int* equation_id);

    // Merging of close peaks (src/peak_merge).
    bool fastMerge(bool* update_ok, int* equation_id);
    bool merge(bool* update_ok, int* equation_id);

    // Revision of the number of peaks (src/peak_count).

    // Compares, bucket by bucket, the power the fit of the current slot
    // predicts with the measured power; adds one peak at the cell with the
    // strongest evidence of missing power or, failing that, removes the peak
    // strictly within checkest_min_distance of the cell with the strongest
    // evidence of excess power, and keeps the change only when the residue
    // falls below (1 - noticable_change) times the residue. Edits the current
    // slot in place and undoes a rejected change on it. True when a change
    // was kept; *update_ok then (and after an undo) holds the success of the
    // last edit. False at once, nothing changed, with check_est off or a set
    // that no system can hold. A set emptied by a removal is judged by its
    // true residue, the norm of the measurements. The entry lookup keeps the
    // caller's id; a miss of an attempt's lookup hands its new id back.
    // Kelvorant::error set on return (an equation overflow in a rebuild or in
    // the added peak's edit; the added peak then stays in the list) means the
    // slice must stop.
    bool checkEst(bool* update_ok, int* equation_id);

    // Removes each peak in turn from a clone of the current set's system and
    // flags those whose removal raises the residue by less than
    // noticable_change times the residue; then removes all flagged peaks at
    // once (never all peaks) or else the best flagged one alone, and commits
    // when the new residue stays below amend_peak_tolerance times the
    // residue. The current set's system is never written. True when a
    // removal was committed: the list, num_peaks and residue describe the
    // reduced set and *equation_id names its system, the current slot.
    //
    // False leaves the list and num_peaks as on entry, and *equation_id
    // names their system or an id whose next lookup rebuilds it; the current
    // slot may be a discarded clone, so the caller must look *equation_id up
    // before it uses a system. The residue and the values are those on entry
    // unless a lookup rebuilt the same set's system. False without any
    // change, not even of a flag: one peak, or a set that no system can hold.
    // A rebuild of the current set that fails (a position refused, or the
    // equation limit) returns false at once, without a clone of that slot:
    // *equation_id then holds the failed slot's id, which no lookup finds
    // again. After the equation limit Kelvorant::error is set: the caller
    // must test it as soon as this returns and stop the slice.
    bool try2Remove(int* equation_id);

private:
    bool hasBank() const;
    void setUpFilter(unsigned i);
    void allocateCellBuffers();

    // How a vote ended.
    enum class VoteOutcome { NoCandidate, Solved, GaveUp };

    void resetSliceState(int* equation_id);
    bool voteWithInitialPeaks(const bool* mask, int* equation_id);
    VoteOutcome vote(const bool* mask, int* equation_id);
    unsigned castVotes(double soft, double needed, const bool* mask);
    unsigned largeBucketEquations() const;
    bool buildCandidates(double needed, int* equation_id);
    void tryInitialPeaks(int* equation_id, bool* success);
    bool manualEstimate(int* equation_id);
    bool solveInNewSlot(PeakList& list, unsigned count, double* residue_target, int* equation_id);
    bool trialInNewSlot(PeakList& list, unsigned count, double* residue_target, int* equation_id);
    void recordStepOne();
    void addBestPeakTemplates(Complex* target, SincForm form);
    void recoverFromTimeSamples(const Complex* slice);

    // Rounds.
    double windowExtremeWithout(double r, bool largest) const;
    void storeInWindow(double r);
    void recordBest(double r, int id);
    void runConfiguredMethod(bool* update_ok, int* equation_id);
    void mergedTransition();
    bool runRounds(bool* update_ok, int* equation_id);
    void printRoundListing() const;
    void printFinalListing() const;
    void endEarly(EarlyEnd end);

    // Gradient position search.

    // Exhaustive position search.

    // Peak merging.
    // The second pass of the fast merge: the closest pair below
    // min_peak_distance, on the system that *equation_id names.
    bool mergeClosestPair(bool* update_ok, int* equation_id);

    // Peak-count revision.

    // How a trial change of the peak count ended.
    enum class CountChange { Kept, Declined, Stopped };
    // Flags of the trial removals: how many, and the first with the best gain.
    struct RemovalFlags {
        unsigned count = 0;
        double best_gain = -std::numeric_limits<double>::infinity();
        unsigned best_index = 0;
    };

    void fillPowerMaps(const EquationSlot& slot);
    CountChange tryAddition(int32_t cell, bool* update_ok, int* equation_id);
    bool tryRemoval(int32_t cell, bool* update_ok, int* equation_id);
    bool lowersResidueNoticeably(double new_residue) const;
    bool lookUpCurrentSet(int* equation_id);
    bool flagRemovablePeaks(int* equation_id, RemovalFlags* flags);
    bool removeFlaggedPeaks(int* equation_id);
    bool removeBestPeak(unsigned best_index, int* equation_id);
};

#endif
