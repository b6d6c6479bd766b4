// One cached least-squares system of a peak set: its build, solve,
// pseudo-inverse and rank-one update, and the in-place edits that move,
// remove and append peaks.
#ifndef KELVORANT_EQUATION_SLOT_H
#define KELVORANT_EQUATION_SLOT_H

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

#include "common/common.h"
#include "filter/filter.h"

// Capacities of one equation system.
constexpr unsigned MAX_MEASUREMENT_ROWS = 320;
constexpr unsigned MAX_EQUATIONS = 250;
constexpr unsigned MAX_PEAK_COLUMNS = 100;
constexpr unsigned SYSTEM_CAPACITY = MAX_EQUATIONS * MAX_PEAK_COLUMNS;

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
    // Counts every build, copy and in-place edit of the held system. An
    // in-place edit keeps the slot's equation id, so the id alone cannot
    // tell whether the system still describes the peak set it was named for.
    uint64_t edits = 0;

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
    // by the closed-form update when it applies and its result passes a
    // check of the least-squares property, else by recomputation
    // (pinv_recomputed 1). Afterwards pinv_spare holds the previous
    // pseudo-inverse.
    void rankOneUpdate(UpdateForm form, unsigned index);

    // Column j of A becomes zero and P follows, as a column-form rank-one
    // update with c = -(column j) would leave them, pinv_spare included.
    // Where A has full column rank P loses row j's projection in closed
    // form, checked like the rank-one formula; else P is recomputed.
    void zeroColumn(unsigned j);

    // Benchmark-only switch, not a parameter: every rank-one update
    // recomputes the pseudo-inverse, to measure what the closed form saves.
    // Nothing in the tool sets it.
    static bool force_pinv_recompute;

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
    // that position is not finite (the slot untouched, nothing solved, the
    // error flag set) or after an equation overflow, which leaves the system
    // half-edited.
    bool updatePeak(unsigned update_index, unsigned count, PeakList& peaks, double* residue);

    // The peak of column index has been taken out of the list: its column,
    // its bucket counts and the blocks it alone held go. False when no peak
    // is left (a consistent system without columns; nothing solved).
    bool removePeak(unsigned index, unsigned count, PeakList& peaks, double* residue);

    // The list's last node is a new peak beside the count peaks of the
    // system; it becomes the last column. False when the peak columns are
    // full or its position is not finite (*residue := +inf, the slot
    // untouched; the error flag set for the position) or after an equation
    // overflow (the system half-edited).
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
    // P' y for a fixed probe y and |P'|_F^2 of a new pseudo-inverse P'.
    struct ProbeImage {
        std::array<Complex, MAX_PEAK_COLUMNS> z{};
        double norm2 = 0.0;
    };
    bool closedFormApplies(UpdateForm form) const;
    bool vVanishes(double d_norm2) const;
    void closedFormUpdate(ProbeImage& image);
    void multiplyByConjugateOfH();
    void projectOutRow(unsigned j, ProbeImage& image);
    // The probe image of the new pseudo-inverse in pinv_spare.
    void imageOfNewPinv(ProbeImage& image) const;
    // Whether P', seen through its probe image, is the pseudo-inverse of A.
    bool pinvHolds(const ProbeImage& image) const;
    // P' in pinv_spare is kept when checked, else recomputed there; then
    // it changes place with P.
    void keepOrRecompute(bool checked);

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

// A position that is not finite lies in no cell: rounding it into an index
// is undefined. Every placement of a peak in a system asks here first.
bool finitePosition(const Peaks<double>& peak);

// Reports, under the operation's name, a peak whose position is not finite.
bool refusesPosition(const Peaks<double>& peak, const char* operation, unsigned index);

#endif
