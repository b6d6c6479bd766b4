// The recovery object and the operations on the equation system of a peak
// set.
#ifndef KELVORANT_GRADIENT_H
#define KELVORANT_GRADIENT_H

#include <array>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Dense>
#include <fftw3.h>

#include "common/common.h"
#include "filter/filter.h"
#include "params/params.h"

// Which kernels generateSincTemplate writes into the sinc work buffers.
enum class SincForm {
    Dirichlet,   // the spectrum of a unit peak: D(k - x, N) per axis
    TimeDomain,  // the samples of a unit peak: exp(2 pi i k x / N) / sqrt(N) per axis
};

// sin(pi d) / sin(pi d / N) / N; NaN at d = 0 is passed back. An infinite
// ratio ends the process.
double sincN(double d, unsigned N);

// Fills Utils::verticalSinc (n_v entries, from x) and Utils::horizontalSinc
// (n_h entries, from y) for one peak position; the next call overwrites them.
void generateSincTemplate(double x, double y, SincForm form = SincForm::Dirichlet);

// The bucket of a peak in one filter: its position rounded to the nearest
// cell (halves away from zero) and wrapped into the grid. The position must
// be finite.
unsigned peakBucket(const Peaks<double>& peak, const Filter& filter);

// Measurement rows each bucket of a filter owns, one per shift but the
// first; they are also the equations of the bucket's block. A filter of one
// shift (or none) owns none. Every count of rows and equations asks here.
unsigned rowsPerBucket(const Filter& filter);

// Marks the large buckets of one filter: those whose power reaches the
// larger of hard and soft times the smallest power (powers that are not a
// number are never large and do not count as the smallest). Records both
// thresholds, the flags, the ascending list and the smallest large power.
void selectLargeBuckets(Filter& filter, double soft, double hard);

// Capacities of one equation system.
constexpr unsigned MAX_MEASUREMENT_ROWS = 320;
constexpr unsigned MAX_EQUATIONS = 250;
constexpr unsigned MAX_PEAK_COLUMNS = 100;
constexpr unsigned SYSTEM_CAPACITY = MAX_EQUATIONS * MAX_PEAK_COLUMNS;
constexpr int NUM_SLOTS = 5;

using Complex = std::complex<double>;
using TemplateMatrix = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor,
                                     MAX_MEASUREMENT_ROWS, MAX_PEAK_COLUMNS>;
using EquationVector =
    Eigen::Matrix<Complex, Eigen::Dynamic, 1, Eigen::ColMajor, MAX_EQUATIONS, 1>;
// One column, or none while a slot holds no peak.
using MeasurementVector = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor,
                                        MAX_MEASUREMENT_ROWS, 1>;
using SvdMatrix = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor,
                                MAX_EQUATIONS, MAX_PEAK_COLUMNS>;

// The two shapes of a rank-one change of the system matrix A.
enum class UpdateForm {
    Column,  // column j of A changes by update_c
    Row,     // row i of A changes by the conjugate of update_d
};

// One cached least-squares system of a peak set: which measurement rows take
// part (equations), the system matrix built from the peaks' templates, its
// pseudo-inverse, the fitted values and the model's prediction. All storage
// has its full capacity from construction on and is never reallocated.
class EquationSlot {
public:
    TemplateMatrix peak_templates;  // R x np: column p is peak p's unit template
    EquationVector eq_values;       // m x 1: measurements[eq_meas[e]]
    const MansourFilter* filters = nullptr;
    unsigned num_filters = 0;
    std::vector<std::vector<int32_t>> bucket_eq;    // [f][b]: first equation, -1 for none
    std::vector<std::vector<int32_t>> bucket_meas;  // [f][b]: first measurement row
    std::array<int32_t, MAX_EQUATIONS> eq_meas{};   // measurement row of each equation
    unsigned num_peaks = 0;
    std::array<int32_t, MAX_PEAK_COLUMNS> peak_buckets{};  // bucket of peak p in filter f at p*nf+f
    std::array<int32_t, MAX_EQUATIONS> eq_peak_count{};    // peaks of a block; 0 for a large bucket
    unsigned num_equations = 0;
    unsigned total_buckets = 0;  // R, the measurement rows
    MeasurementVector measurements;
    MeasurementVector predicted;
    double scaling_threshold = 0.0;
    unsigned eq_rows = 0;
    unsigned eq_cols = 0;
    SvdMatrix svd_input;
    std::vector<Complex> system_matrix;  // A, row-major eq_rows x eq_cols
    std::vector<Complex> pinv;           // P, row-major eq_cols x eq_rows
    std::vector<Complex> pinv_spare;
    int32_t pinv_recomputed = 0;
    std::vector<Complex> relayout_spare;
    std::vector<Complex> update_c;  // c of a rank-one update, one entry per equation
    std::vector<Complex> update_d;  // d of a rank-one update, one entry per peak
    std::array<Complex, 500> zero_row{};
    std::array<Complex, MAX_EQUATIONS> zero_column{};
    std::array<double, MAX_PEAK_COLUMNS> inv_singular_values{};
    std::array<Complex, MAX_PEAK_COLUMNS> upd_k{};
    std::array<Complex, MAX_EQUATIONS> upd_h{};
    std::array<Complex, MAX_EQUATIONS> upd_u{};
    std::array<Complex, MAX_PEAK_COLUMNS> upd_v{};
    Complex upd_beta{0.0, 0.0};
    double upd_k_norm2 = 0.0;
    double upd_h_norm2 = 0.0;
    double upd_u_norm2 = 0.0;
    double upd_v_norm2 = 0.0;
    double upd_beta_norm2 = 0.0;
    std::array<Complex, MAX_PEAK_COLUMNS> upd_w{};
    std::array<Complex, MAX_EQUATIONS> upd_q{};
    std::array<Complex, MAX_PEAK_COLUMNS> peak_values{};

    EquationSlot();
    EquationSlot(const EquationSlot&) = delete;
    EquationSlot& operator=(const EquationSlot&) = delete;

    // Binds the slot to a filter bank: R rows and one bucket table per filter.
    void bind(const std::vector<MansourFilter>& bank, unsigned rows, double threshold);

    // Element (e, i) of A and (i, e) of P in their current shapes.
    Complex& systemAt(unsigned e, unsigned i) { return system_matrix[e * eq_cols + i]; }
    Complex& pinvAt(unsigned i, unsigned e) { return pinv[i * eq_rows + e]; }

    // Column p of peak_templates from the sinc buffers of that peak's
    // position, and the first measurement row of every bucket.
    void computePeakTemplate(unsigned p);

    // Builds and solves the whole system of the first count peaks of the list;
    // the residue goes to *residue unless it is null. False when nothing was
    // solved: the list is empty (an empty, consistent system), or the build
    // was refused or stopped (the slot then holds no valid system).
    bool resetPeaks(PeakList& peaks, unsigned count, double* residue);

    // The pseudo-inverse of A by a singular value decomposition, singular
    // values at or below 1e-4 dropped, written row-major eq_cols x eq_rows
    // into target (pinv or pinv_spare).
    void recomputePinv(std::vector<Complex>& target);

    // The least-squares values pinv * eq_values into peak_values and the
    // list's nodes, the prediction over every measurement row and, unless
    // residue is null, the norm of measurements minus prediction.
    void solveAndResidue(PeakList& peaks, double* residue);

    // A += c d^H with one unit vector (Column: d = e_index, the caller filled
    // update_c; Row: c = e_index, the caller filled update_d), and P follows:
    // by the closed-form update when it applies, else by recomputation.
    // Afterwards pinv_spare holds the previous pseudo-inverse.
    void rankOneUpdate(UpdateForm form, unsigned index);

    // eq_values sized to the equations and gathered from the measurements.
    void gatherEquationValues();

    // Takes over the system held by source (the fields a clone needs; the
    // bank, the measurements and the work areas are the same in every slot
    // or rewritten before they are read).
    void copySystemFrom(const EquationSlot& source);

    // In-place edits of the held system. The list is in column order and
    // count is the slot's peak count before the edit; a peak count that
    // disagrees with the slot ends the process. The pseudo-inverse follows
    // every changed column and row by rank-one updates, and each edit ends
    // with solveAndResidue (residue through residue unless null).

    // Node update_index of the list holds the moved peak's new position: its
    // column, its buckets and the equations they own follow it. False when
    // that position is not finite (the slot untouched, nothing solved) or
    // after an equation overflow, which leaves the system half-edited.
    bool updatePeak(unsigned update_index, unsigned count, PeakList& peaks, double* residue);

    // The peak of column index has been taken out of the list: its column,
    // its bucket counts and the blocks it alone held go. False when no peak
    // is left (a consistent system without columns; nothing solved).
    bool removePeak(unsigned index, unsigned count, PeakList& peaks, double* residue);

    // The list's last node is a new peak beside the count peaks of the
    // system; it becomes the last column. False when the peak columns are
    // full or its position is not finite (*residue := +inf, the slot
    // untouched) or after an equation overflow (the system half-edited).
    bool newPeak(unsigned count, PeakList& peaks, double* residue);

    // Appends the block of bucket b of filter f, which owns none, at the end
    // of the system. False, with message as the second diagnostic line,
    // when it would pass 250 equations; nothing is recorded then. The
    // buckets of a filter that owns no rows get no block, so that moveRows
    // and removeRows find none to hand over or delete either.
    bool addRow(unsigned f, unsigned b, const char* message);

    // Hands the block of bucket old_bucket, which has lost its last peak, to
    // new_bucket, which owns none, in place. eq_values follows unless the
    // equation set has already changed (it is then gathered afterwards).
    void moveRows(unsigned f, unsigned old_bucket, unsigned new_bucket, bool rows_unchanged);

    // Deletes the block of bucket b of filter f, which has lost its last
    // peak; the later blocks move up.
    void removeRows(unsigned f, unsigned b);

private:
    // Reserves the block of bucket b of filter f after the last equation:
    // its first equation, its equations' measurement rows and the new count.
    // Tested first: a block that would pass 250 equations is reported under
    // the operation's name, sets the error flag and records nothing. A
    // filter whose buckets own no rows gets no block.
    bool reserveBlock(unsigned f, unsigned b, const char* operation);
    // Reports, under the operation's name, a peak count whose columns the
    // system has no room for.
    bool refusesColumns(unsigned count, const char* operation) const;
    bool refusesPeakSet(const PeakList& peaks, unsigned count) const;
    void clearBlocks();
    bool appendPeakBlocks(const PeakList& peaks);
    bool appendLargeBucketBlocks();
    void gatherSystemMatrix();
    void applyChange(UpdateForm form, unsigned index);
    void prepareUpdateVectors(UpdateForm form, unsigned index);
    void closedFormUpdate();

    // Helpers of the in-place edits.
    void setTemplateColumn(unsigned j);
    void setTemplateRow(unsigned e);
    void appendEquation();
    void deleteEquation(unsigned e);
    void appendPeakColumn(unsigned k);
    void deletePeakColumn(unsigned i);
    bool followPeak(unsigned f, unsigned j, const Peaks<double>& peak, bool& rows_unchanged);
    bool joinBuckets(unsigned k, const Peaks<double>& peak);
    bool releaseBuckets(unsigned i);
    bool refusesNewPeak(unsigned count, const Peaks<double>& peak, double* residue) const;
};

// How a lookup of an equation id ended.
enum class SlotOutcome {
    Hit,       // the slot holding the id is current; nothing else changed
    Rebuilt,   // a new slot under a new id holds the system of the list
    NotBuilt,  // a new slot under a new id, but its build was refused or stopped
};

// A ring of five equation systems, each known by an equation id; ids only
// grow and are never handed out twice.
class KelvoRecover {
public:
    std::array<EquationSlot, NUM_SLOTS> slots;
    int32_t oldest_slot = 0;  // its id is the eviction bound
    int32_t cur_slot = -1;
    std::array<int32_t, NUM_SLOTS> slot_ids{-1, -1, -1, -1, -1};
    int32_t next_slot_id = 0;
    // A marked slot answers to no lookup: its build or an edit of it failed,
    // or a lookup found its id below the eviction bound. Its id stays in
    // slot_ids; the next claim of the slot clears the mark.
    std::array<bool, NUM_SLOTS> slot_unusable{};

    KelvoRecover() = default;
    KelvoRecover(const KelvoRecover&) = delete;
    KelvoRecover& operator=(const KelvoRecover&) = delete;

    // The slot every equation-system operation works on. Before the first
    // claim there is none: asking for it then ends the process.
    EquationSlot& current();

    // Makes the next slot of the ring current under a new id, unmarked, and
    // returns the id.
    int claimSlot();

    // Makes current the unmarked slot that holds the system with this id, or
    // builds the system of the list in a new slot (buildInNewSlot). A key
    // found below the eviction bound marks the slot that still holds it, so
    // that the id stays evicted when the bound moves down again.
    SlotOutcome acquireSlot(int key, PeakList& peaks, unsigned count, double* residue,
                            int* id_target);

    // Claims a slot (its id through id_target unless null) and builds the
    // system of the list there (residue through residue unless null). Every
    // build in a fresh slot goes through here; a slot whose build failed
    // keeps its new id but is marked, so that no later lookup finds it.
    SlotOutcome buildInNewSlot(PeakList& peaks, unsigned count, double* residue, int* id_target);

    // Clones the current slot into a newly claimed one, which becomes
    // current; *source_id receives the source's id, the result is the clone's.
    int copySlot(int* source_id);

    // The in-place edits of the current slot (EquationSlot). An edit stopped
    // by an equation overflow leaves a half-edited system: like a failed
    // build, the slot is then marked, so that no lookup finds it.
    bool updatePeak(unsigned update_index, unsigned count, PeakList& peaks, double* residue);
    bool removePeak(unsigned index, unsigned count, PeakList& peaks, double* residue);
    bool newPeak(unsigned count, PeakList& peaks, double* residue);

private:
    bool lookUp(int key);
    bool answersTo(int slot, int key) const;
    void markEvicted(int key);
};

// The recovery object: the filter bank, the current peak set, the cache of
// equation systems, the state of the rounds and the per-cell work buffers.
// It is large: keep it on the heap and never copy it.
class Gradient {
public:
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

    explicit Gradient(Params* params);
    ~Gradient();
    Gradient(const Gradient&) = delete;
    Gradient& operator=(const Gradient&) = delete;

    // Builds the filter bank and the per-cell buffers; a bank that cannot
    // work ends the process before anything is sized from it.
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
};

#endif
