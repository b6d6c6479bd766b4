#include <algorithm>
#include <iterator>

#include "gradient/equation_slot.h"
#include "gradient/templates.h"

namespace {

// Row-major rows x cols in from, written into to with one more entry, a
// zero, closing every row.
void widenRows(const std::vector<Complex>& from, std::vector<Complex>& to, unsigned rows,
               unsigned cols) {
    for (unsigned r = 0; r < rows; ++r) {
        std::copy_n(from.begin() + r * cols, cols, to.begin() + r * (cols + 1));
        to[r * (cols + 1) + cols] = Complex(0.0, 0.0);
    }
}

// Row-major rows x cols in from, written into to without entry col of
// every row.
void narrowRows(const std::vector<Complex>& from, std::vector<Complex>& to, unsigned rows,
                unsigned cols, unsigned col) {
    for (unsigned r = 0; r < rows; ++r) {
        const auto row = from.begin() + r * cols;
        const auto rest = std::copy(row, row + col, to.begin() + r * (cols - 1));
        std::copy(row + col + 1, row + cols, rest);
    }
}

// Deletes one row of a row-major rows x cols matrix in place.
void dropRow(std::vector<Complex>& matrix, unsigned rows, unsigned cols, unsigned row) {
    std::copy(matrix.begin() + (row + 1) * cols, matrix.begin() + rows * cols,
              matrix.begin() + row * cols);
}

// One more peak in the bucket whose block starts at first, if it has one;
// a large bucket's count stays 0.
void countOneMore(std::array<int32_t, MAX_EQUATIONS>& counts, int32_t first) {
    if (first >= 0 && counts[first] > 0) counts[first] += 1;
}

// The peaks of the bucket whose block starts at first. A bucket without a
// block (of a filter whose buckets own no rows) counts 0, like a large
// bucket: nothing of it is ever deleted or handed over.
int32_t peaksInBlock(const std::array<int32_t, MAX_EQUATIONS>& counts, int32_t first) {
    return first >= 0 ? counts[first] : 0;
}

// A moved or appended peak whose position is not finite: the slot stays
// untouched, and the error flag ends the slice, whose peak list now holds
// that position.
bool refusesEditedPosition(const Peaks<double>& peak, const char* operation, unsigned index) {
    if (!refusesPosition(peak, operation, index)) return false;
    Kelvorant::error = true;
    return true;
}

}  // namespace

// Column j of A becomes peak j's template over the equations.
void EquationSlot::setTemplateColumn(unsigned j) {
    for (unsigned e = 0; e < eq_rows; ++e) update_c[e] = peak_templates(eq_meas[e], j) - systemAt(e, j);
    rankOneUpdate(UpdateForm::Column, j);
}

// Row e of A becomes the template row of equation e's measurement row.
void EquationSlot::setTemplateRow(unsigned e) {
    for (unsigned p = 0; p < eq_cols; ++p)
        update_d[p] = std::conj(peak_templates(eq_meas[e], p) - systemAt(e, p));
    rankOneUpdate(UpdateForm::Row, e);
}

// A zero row appended to A and a zero column to P keep P the pseudo-inverse
// of A; the row update then fills the row of the next reserved equation.
void EquationSlot::appendEquation() {
    const unsigned e = eq_rows;
    eq_peak_count[e] = 1;
    std::fill_n(system_matrix.begin() + e * eq_cols, eq_cols, Complex(0.0, 0.0));
    widenRows(pinv, relayout_spare, eq_cols, eq_rows);
    std::swap(pinv, relayout_spare);
    eq_rows += 1;
    setTemplateRow(e);
}

// Row e of A is zeroed by a row update, then row e of A and column e of P
// are deleted.
void EquationSlot::deleteEquation(unsigned e) {
    for (unsigned p = 0; p < eq_cols; ++p) update_d[p] = std::conj(-systemAt(e, p));
    rankOneUpdate(UpdateForm::Row, e);
    dropRow(system_matrix, eq_rows, eq_cols, e);
    narrowRows(pinv, relayout_spare, eq_cols, eq_rows, e);
    std::swap(pinv, relayout_spare);
    eq_rows -= 1;
}

// A zero column appended to A and a zero row to P, then the column update
// fills in peak k's template.
void EquationSlot::appendPeakColumn(unsigned k) {
    widenRows(system_matrix, relayout_spare, eq_rows, eq_cols);
    std::swap(system_matrix, relayout_spare);
    std::fill_n(pinv.begin() + eq_cols * eq_rows, eq_rows, Complex(0.0, 0.0));
    eq_cols += 1;
    setTemplateColumn(k);
}

// Column i of A is zeroed, then column i of A and row i of P are deleted.
void EquationSlot::deletePeakColumn(unsigned i) {
    zeroColumn(i);
    narrowRows(system_matrix, relayout_spare, eq_rows, eq_cols, i);
    std::swap(system_matrix, relayout_spare);
    dropRow(pinv, eq_cols, eq_rows, i);
    eq_cols -= 1;
}

bool EquationSlot::addRow(unsigned f, unsigned b, const char* message) {
    const unsigned first = num_equations;
    if (!reserveBlock(f, b, "addRow")) {
        Debug::outErrLn(Kelvorant::INTERNAL_ERROR, "%s", message);
        return false;
    }
    for (unsigned e = first; e < num_equations; ++e) appendEquation();
    return true;
}

void EquationSlot::moveRows(unsigned f, unsigned old_bucket, unsigned new_bucket, bool rows_unchanged) {
    const int32_t first = bucket_eq[f][old_bucket];
    bucket_eq[f][old_bucket] = -1;
    bucket_eq[f][new_bucket] = first;
    const unsigned size = rowsPerBucket(filters[f]);
    for (unsigned k = 0; k < size; ++k) {
        const unsigned e = static_cast<unsigned>(first) + k;
        eq_meas[e] = bucket_meas[f][new_bucket] + static_cast<int32_t>(k);
        eq_peak_count[e] = 1;
        setTemplateRow(e);
        if (rows_unchanged) eq_values(e) = measurements(eq_meas[e]);
    }
}

void EquationSlot::removeRows(unsigned f, unsigned b) {
    const int32_t first = bucket_eq[f][b];
    const unsigned size = rowsPerBucket(filters[f]);
    const int32_t after = first + static_cast<int32_t>(size);
    bucket_eq[f][b] = -1;
    for (std::vector<int32_t>& table : bucket_eq)
        for (int32_t& start : table)
            if (start >= after) start -= static_cast<int32_t>(size);
    num_equations -= size;
    for (unsigned e = static_cast<unsigned>(first); e < num_equations; ++e) {
        eq_meas[e] = eq_meas[e + size];
        eq_peak_count[e] = eq_peak_count[e + size];
    }
    // Each deletion moves the block's next row up into the first one.
    for (unsigned k = 0; k < size; ++k) deleteEquation(static_cast<unsigned>(first));
}

// Peak j's bucket in filter f follows its new position, and with it the
// block of equations and the peak counts: the old bucket's block is handed
// over to a new bucket without one, or deleted when the new bucket has one;
// a new bucket without a block whose old bucket keeps it gets a new block.
bool EquationSlot::followPeak(unsigned f, unsigned j, const Peaks<double>& peak, bool& rows_unchanged) {
    int32_t& bucket = peak_buckets[j * num_filters + f];
    const unsigned old_bucket = static_cast<unsigned>(bucket);
    const unsigned new_bucket = peakBucket(peak, filters[f]);
    bucket = static_cast<int32_t>(new_bucket);
    const int32_t new_first = bucket_eq[f][new_bucket];
    const int32_t old_first = bucket_eq[f][old_bucket];
    countOneMore(eq_peak_count, new_first);
    const int32_t old_count = peaksInBlock(eq_peak_count, old_first);
    if (old_count == 1) {
        if (new_first < 0) {
            moveRows(f, old_bucket, new_bucket, rows_unchanged);
        } else {
            removeRows(f, old_bucket);
            rows_unchanged = false;
        }
        return true;
    }
    if (old_count > 1) eq_peak_count[old_first] = old_count - 1;
    if (new_first >= 0) return true;
    rows_unchanged = false;
    return addRow(f, new_bucket, "This is not expected in this updatePeak");
}

bool EquationSlot::updatePeak(unsigned update_index, unsigned count, PeakList& peaks, double* residue) {
    ++edits;
    if (num_peaks != count)
        Debug::fatalErrLn(Kelvorant::PEAK_NUM_MISMATCH, "updatePeak: number of peaks from %u to %d",
                          num_peaks, static_cast<int>(count));
    if (update_index >= count)
        Debug::fatalErrLn(Kelvorant::PEAK_NUM_MISMATCH, "updatePeak: num_peaks = %d, update_index = %d",
                          static_cast<int>(count), static_cast<int>(update_index));
    const Peaks<double>& peak = *std::next(peaks.begin(), update_index);
    if (refusesEditedPosition(peak, "updatePeak", update_index)) return false;
    generateSincTemplate(peak.x, peak.y);
    computePeakTemplate(update_index);
    setTemplateColumn(update_index);
    bool rows_unchanged = true;
    for (unsigned f = 0; f < num_filters; ++f)
        if (!followPeak(f, update_index, peak, rows_unchanged)) return false;
    if (!rows_unchanged) gatherEquationValues();
    solveAndResidue(peaks, residue);
    return true;
}

// The removed peak i leaves its bucket in every filter; a bucket it held
// alone loses its block, a large bucket keeps it. True when a block went.
bool EquationSlot::releaseBuckets(unsigned i) {
    bool rows_changed = false;
    for (unsigned f = 0; f < num_filters; ++f) {
        const unsigned bucket = static_cast<unsigned>(peak_buckets[i * num_filters + f]);
        const int32_t first = bucket_eq[f][bucket];
        const int32_t peaks_in = peaksInBlock(eq_peak_count, first);
        if (peaks_in == 1) {
            removeRows(f, bucket);
            rows_changed = true;
        } else if (peaks_in > 1) {
            eq_peak_count[first] = peaks_in - 1;
        }
    }
    return rows_changed;
}

bool EquationSlot::removePeak(unsigned index, unsigned count, PeakList& peaks, double* residue) {
    ++edits;
    if (num_peaks != count)
        Debug::fatalErrLn(Kelvorant::PEAK_NUM_MISMATCH, "removePeak: number of peaks from %u to %d",
                          num_peaks, static_cast<int>(count - 1));
    num_peaks = count - 1;
    for (unsigned k = index; k < num_peaks; ++k) peak_templates.col(k) = peak_templates.col(k + 1);
    // The remaining columns keep their values.
    peak_templates.conservativeResize(total_buckets, num_peaks);
    deletePeakColumn(index);
    const bool rows_changed = releaseBuckets(index);
    std::copy(peak_buckets.begin() + (index + 1) * num_filters, peak_buckets.begin() + count * num_filters,
              peak_buckets.begin() + index * num_filters);
    if (rows_changed) gatherEquationValues();
    if (num_peaks == 0) return false;
    solveAndResidue(peaks, residue);
    return true;
}

// Peak k, new beside k peaks, joins its bucket in every filter: one more
// peak for a bucket with a block (a large bucket's count stays 0), a new
// block for one without.
bool EquationSlot::joinBuckets(unsigned k, const Peaks<double>& peak) {
    bool rows_added = false;
    for (unsigned f = 0; f < num_filters; ++f) {
        const unsigned bucket = peakBucket(peak, filters[f]);
        peak_buckets[k * num_filters + f] = static_cast<int32_t>(bucket);
        const int32_t first = bucket_eq[f][bucket];
        if (first >= 0) {
            countOneMore(eq_peak_count, first);
            continue;
        }
        if (!addRow(f, bucket, "This is not expected in this newPeak")) return false;
        rows_added = true;
    }
    if (rows_added) gatherEquationValues();
    return true;
}

bool EquationSlot::refusesNewPeak(unsigned count, const Peaks<double>& peak, double* residue) const {
    if (!refusesColumns(count + 1, "newPeak") && !refusesEditedPosition(peak, "newPeak", count)) return false;
    // An infinite residue tells the caller that the slot was not touched.
    if (residue != nullptr) *residue = std::numeric_limits<double>::infinity();
    return true;
}

bool EquationSlot::newPeak(unsigned count, PeakList& peaks, double* residue) {
    ++edits;
    if (num_peaks != count)
        Debug::fatalErrLn(Kelvorant::PEAK_NUM_MISMATCH, "newPeak: number of peaks from %u to %d", num_peaks,
                          static_cast<int>(count + 1));
    const Peaks<double>& peak = peaks.back();
    if (refusesNewPeak(count, peak, residue)) return false;
    num_peaks = count + 1;
    // The existing columns keep their values.
    peak_templates.conservativeResize(total_buckets, num_peaks);
    generateSincTemplate(peak.x, peak.y);
    computePeakTemplate(count);
    appendPeakColumn(count);
    if (!joinBuckets(count, peak)) return false;
    solveAndResidue(peaks, residue);
    return true;
}
