#include "gradient/gradient.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 6.283185307179586;
constexpr double LARGEST_DOUBLE = 1.7976931348623157e308;

// D(d, N): the value at bin k of the N-point DFT, divided by N, of a unit
// exponential at frequency k - d; exactly 1 where the ratio is 0/0.
std::complex<double> dirichlet(double d, unsigned N) {
    const double q = sincN(d, N);
    if (q != q) return {1.0, 0.0};
    const double t = ((static_cast<double>(N) - 1.0) * (-PI)) / N * d;
    const std::complex<double> e = std::exp(Kelvorant::I * t);
    return {q * e.real(), q * e.imag()};
}

std::complex<double> unitSample(double k, double f, unsigned N) {
    return std::exp(Kelvorant::I * ((k * TWO_PI) * f) / static_cast<double>(N)) /
           std::sqrt(static_cast<double>(N));
}

}  // namespace

double sincN(double d, unsigned N) {
    const double a = PI * d;
    const double q = std::sin(a) / std::sin(a / N) / static_cast<double>(N);
    if (std::fabs(q) > LARGEST_DOUBLE)
        Debug::fatalErrLn(Kelvorant::INFINITY_VALUE, "sincN: get infinity value");
    return q;
}

void generateSincTemplate(double x, double y, SincForm form) {
    if (Utils::horizontalSinc.empty() || Utils::verticalSinc.empty())
        Debug::fatalErrLn(Kelvorant::NULL_POINTER, "generateSincTemplate: null pointer");
    const unsigned n_v = Kelvorant::n_v;
    const unsigned n_h = Kelvorant::n_h;
    if (form == SincForm::Dirichlet) {
        for (unsigned k = 0; k < n_v; ++k) Utils::verticalSinc[k] = dirichlet(k - x, n_v);
        for (unsigned k = 0; k < n_h; ++k) Utils::horizontalSinc[k] = dirichlet(k - y, n_h);
    } else {
        for (unsigned k = 0; k < n_v; ++k) Utils::verticalSinc[k] = unitSample(k, x, n_v);
        for (unsigned k = 0; k < n_h; ++k) Utils::horizontalSinc[k] = unitSample(k, y, n_h);
    }
}

// ---------------------------------------------------------------------------
// Peak templates and the equation system of a peak set

namespace {

constexpr double SINGULAR_VALUE_CUT = 1e-4;
// The closed-form pseudo-inverse update neglects a residual v up to this
// squared norm and needs |beta|^2 above the second bound.
constexpr double MAX_NEGLECTED_V_NORM2 = 0.01;
constexpr double MIN_BETA_NORM2 = 1e-6;

using Svd = Eigen::JacobiSVD<SvdMatrix, Eigen::ColPivHouseholderQRPreconditioner>;
using RowMajorView = Eigen::Map<const Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// The decomposition keeps several megabytes of work storage at the full
// capacity of a system; one instance serves every slot (one thread), so that
// no recomputation allocates or puts it on the stack.
Svd& sharedSvd() {
    static Svd svd;
    return svd;
}

// round(x) wrapped into [0, N). Wrapping the rounded double first keeps
// positions beyond the 32-bit range defined; within it the result is the
// same as wrapping the rounded integer.
int32_t wrappedCell(double x, unsigned N) {
    double r = std::fmod(std::round(x), static_cast<double>(N));
    if (r < 0) r += N;
    return static_cast<int32_t>(r);
}

// The five Eigen members start zero-filled and empty.
template <typename Matrix>
void zeroFillEmpty(Matrix& m) {
    m.setZero(Matrix::MaxRowsAtCompileTime, Matrix::MaxColsAtCompileTime);
    m.resize(0, Matrix::ColsAtCompileTime == 1 ? 1 : 0);
}

// A position that is not finite lies in no cell: rounding it into an index
// is undefined. Every placement of a peak in a system asks here first.
bool finitePosition(const Peaks<double>& peak) { return std::isfinite(peak.x) && std::isfinite(peak.y); }

bool refusesPosition(const Peaks<double>& peak, const char* operation, unsigned index) {
    if (finitePosition(peak)) return false;
    Debug::outErrLn(Kelvorant::MATRIX_TOO_LARGE, "%s: peak %u has a position that is not finite", operation,
                    index);
    return true;
}

}  // namespace

unsigned peakBucket(const Peaks<double>& peak, const Filter& filter) {
    const int32_t v = wrappedCell(peak.x, Kelvorant::n_v);
    const int32_t h = wrappedCell(peak.y, Kelvorant::n_h);
    return static_cast<unsigned>(filter.cell_bucket[v * Kelvorant::n_h + h]);
}

unsigned rowsPerBucket(const Filter& filter) {
    const unsigned shifts = filter.num_shifts;
    return shifts > 1 ? shifts - 1 : 0;
}

EquationSlot::EquationSlot()
    : system_matrix(SYSTEM_CAPACITY),
      pinv(SYSTEM_CAPACITY),
      pinv_spare(SYSTEM_CAPACITY),
      relayout_spare(SYSTEM_CAPACITY),
      update_c(MAX_EQUATIONS),
      update_d(MAX_PEAK_COLUMNS) {
    zeroFillEmpty(peak_templates);
    zeroFillEmpty(eq_values);
    zeroFillEmpty(measurements);
    zeroFillEmpty(predicted);
    zeroFillEmpty(svd_input);
}

void EquationSlot::bind(const std::vector<MansourFilter>& bank, unsigned rows, double threshold) {
    scaling_threshold = threshold;
    filters = bank.data();
    num_filters = static_cast<unsigned>(bank.size());
    total_buckets = rows;
    bucket_eq.assign(num_filters, {});
    bucket_meas.assign(num_filters, {});
    for (unsigned f = 0; f < num_filters; ++f) {
        bucket_eq[f].assign(bank[f].num_buckets, -1);
        bucket_meas[f].assign(bank[f].num_buckets, 0);
    }
}

void EquationSlot::computePeakTemplate(unsigned p) {
    const unsigned n_h = Kelvorant::n_h;
    const std::vector<Complex>& vertical = Utils::verticalSinc;
    const std::vector<Complex>& horizontal = Utils::horizontalSinc;
    int32_t row = 0;
    for (unsigned f = 0; f < num_filters; ++f) {
        const MansourFilter& filter = filters[f];
        const unsigned buckets = filter.num_buckets;
        if (buckets == 0) continue;
        const unsigned cells = Kelvorant::n / buckets;
        const unsigned rows = rowsPerBucket(filter);
        for (unsigned b = 0; b < buckets; ++b) {
            const GridPair* cell = &filter.bucket_cells[static_cast<size_t>(b) * cells];
            for (unsigned k = 0; k < rows; ++k) {
                const std::vector<Complex>& coeffs = filter.shift_coeffs[k + 1];
                Complex sum(0.0, 0.0);
                for (unsigned c = 0; c < cells; ++c) {
                    const int32_t v = cell[c].first;
                    const int32_t h = cell[c].second;
                    sum += (horizontal[h] * vertical[v]) * coeffs[v * n_h + h];
                }
                peak_templates(row + k, p) = sum;
            }
            bucket_meas[f][b] = row;
            row += static_cast<int32_t>(rows);
        }
    }
}

bool EquationSlot::refusesColumns(unsigned count, const char* operation) const {
    const unsigned columns = count * num_filters;
    if (columns > MAX_PEAK_COLUMNS) {
        Debug::outErrLn(Kelvorant::MATRIX_TOO_LARGE, "%s: the size of peak_buckets %d is too large", operation,
                        static_cast<int>(columns));
        return true;
    }
    // Without filters the product above is 0 whatever the count; the template
    // matrix still has room for 100 peak columns only.
    if (count > MAX_PEAK_COLUMNS) {
        Debug::outErrLn(Kelvorant::MATRIX_TOO_LARGE, "%s: the number of peaks %u is too large", operation, count);
        return true;
    }
    return false;
}

bool EquationSlot::refusesPeakSet(const PeakList& peaks, unsigned count) const {
    if (refusesColumns(count, "resetPeaks")) return true;
    unsigned p = 0;
    for (auto it = peaks.begin(); p < count; ++it, ++p)
        if (refusesPosition(*it, "resetPeaks", p)) return true;
    return false;
}

void EquationSlot::clearBlocks() {
    for (std::vector<int32_t>& table : bucket_eq) std::fill(table.begin(), table.end(), -1);
    eq_peak_count.fill(0);
    num_equations = 0;
}

bool EquationSlot::reserveBlock(unsigned f, unsigned b, const char* operation) {
    const unsigned size = rowsPerBucket(filters[f]);
    // A block of no equations would start where the next block starts.
    if (size == 0) return true;
    const unsigned first = num_equations;
    const unsigned total = first + size;
    if (total > MAX_EQUATIONS) {
        Debug::outErrLn(Kelvorant::MATRIX_TOO_LARGE, "%s: the number of equations %d is too large", operation,
                        static_cast<int>(total));
        Kelvorant::error = true;
        return false;
    }
    bucket_eq[f][b] = static_cast<int32_t>(first);
    for (unsigned k = 0; k < size; ++k) eq_meas[first + k] = bucket_meas[f][b] + static_cast<int32_t>(k);
    num_equations = total;
    return true;
}

// Blocks of the buckets the peaks hit, in order of first hit.
bool EquationSlot::appendPeakBlocks(const PeakList& peaks) {
    unsigned p = 0;
    for (auto it = peaks.begin(); p < num_peaks; ++it, ++p) {
        for (unsigned f = 0; f < num_filters; ++f) {
            const unsigned bucket = peakBucket(*it, filters[f]);
            peak_buckets[p * num_filters + f] = static_cast<int32_t>(bucket);
            if (bucket_eq[f][bucket] < 0 && !reserveBlock(f, bucket, "resetPeaks")) return false;
            const unsigned size = rowsPerBucket(filters[f]);
            for (unsigned k = 0; k < size; ++k) eq_peak_count[bucket_eq[f][bucket] + k] += 1;
        }
    }
    return true;
}

// Every large bucket keeps equations, marked by the peak count 0.
bool EquationSlot::appendLargeBucketBlocks() {
    for (unsigned f = 0; f < num_filters; ++f) {
        const MansourFilter& filter = filters[f];
        for (unsigned l = 0; l < filter.num_large_buckets; ++l) {
            const unsigned bucket = filter.large_buckets[l];
            const int32_t first = bucket_eq[f][bucket];
            if (first < 0) {
                if (!reserveBlock(f, bucket, "resetPeaks")) return false;
            } else {
                std::fill_n(eq_peak_count.begin() + first, rowsPerBucket(filter), 0);
            }
        }
    }
    return true;
}

void EquationSlot::gatherEquationValues() {
    eq_values.resize(num_equations);
    for (unsigned e = 0; e < num_equations; ++e) eq_values(e) = measurements(eq_meas[e]);
}

void EquationSlot::gatherSystemMatrix() {
    for (unsigned e = 0; e < eq_rows; ++e)
        for (unsigned p = 0; p < eq_cols; ++p) systemAt(e, p) = peak_templates(eq_meas[e], p);
}

bool EquationSlot::resetPeaks(PeakList& peaks, unsigned count, double* residue) {
    num_peaks = count;
    if (refusesPeakSet(peaks, count)) return false;
    peak_templates.resize(total_buckets, count);
    predicted.resize(total_buckets, 1);
    unsigned p = 0;
    for (auto it = peaks.begin(); p < count; ++it, ++p) {
        generateSincTemplate(it->x, it->y);
        computePeakTemplate(p);
    }
    clearBlocks();
    if (count == 0) {
        peak_templates.resize(total_buckets, 0);
        predicted.resize(total_buckets, 0);
        eq_values.resize(0);
        eq_rows = 0;
        eq_cols = 0;
        return false;
    }
    if (!appendPeakBlocks(peaks) || !appendLargeBucketBlocks()) return false;
    gatherEquationValues();
    eq_rows = num_equations;
    eq_cols = count;
    gatherSystemMatrix();
    recomputePinv(pinv);
    solveAndResidue(peaks, residue);
    return true;
}

void EquationSlot::recomputePinv(std::vector<Complex>& target) {
    const unsigned m = eq_rows;
    const unsigned np = eq_cols;
    svd_input = RowMajorView(system_matrix.data(), m, np);
    const unsigned k = std::min(m, np);
    if (k == 0) return;  // the pseudo-inverse has no entries
    Svd& svd = sharedSvd();
    svd.compute(svd_input, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const auto& singular = svd.singularValues();
    for (unsigned i = 0; i < k; ++i)
        inv_singular_values[i] = singular(i) > SINGULAR_VALUE_CUT ? 1.0 / singular(i) : 0.0;
    const auto& u = svd.matrixU();
    const auto& v = svd.matrixV();
    for (unsigned r = 0; r < np; ++r) {
        for (unsigned e = 0; e < m; ++e) {
            Complex sum(0.0, 0.0);
            for (unsigned i = 0; i < k; ++i)
                sum += (v(r, i) * std::conj(u(e, i))) * inv_singular_values[i];
            target[r * m + e] = sum;
        }
    }
}

void EquationSlot::solveAndResidue(PeakList& peaks, double* residue) {
    for (unsigned k = 0; k < eq_cols; ++k) {
        Complex sum(0.0, 0.0);
        for (unsigned e = 0; e < eq_rows; ++e) sum += pinvAt(k, e) * eq_values(e);
        peak_values[k] = sum;
    }
    unsigned k = 0;
    for (auto it = peaks.begin(); k < num_peaks; ++it, ++k) it->value = peak_values[k];
    // A system that was extended from an empty one has no prediction column yet.
    predicted.resize(total_buckets, 1);
    predicted.setZero();
    for (unsigned p = 0; p < num_peaks; ++p)
        for (unsigned i = 0; i < total_buckets; ++i) predicted(i) += peak_values[p] * peak_templates(i, p);
    if (residue == nullptr) return;
    double sum = 0.0;
    for (unsigned i = 0; i < total_buckets; ++i) {
        const Complex d = measurements(i) - predicted(i);
        sum += d.real() * d.real();
        sum += d.imag() * d.imag();
    }
    *residue = std::sqrt(sum);
}

// ---------------------------------------------------------------------------
// Rank-one update of the pseudo-inverse

// The unit vector of the form, then k = P c, h = d^H P, u = c - A k,
// v = d^H - h A and beta = 1 + h c with their squared norms.
void EquationSlot::prepareUpdateVectors(UpdateForm form, unsigned index) {
    const unsigned m = eq_rows;
    const unsigned n = eq_cols;
    std::vector<Complex>& c = update_c;
    std::vector<Complex>& d = update_d;
    if (form == UpdateForm::Column) {
        std::fill_n(d.begin(), n, Complex(0.0, 0.0));
        d[index] = 1.0;
    } else {
        std::fill_n(c.begin(), m, Complex(0.0, 0.0));
        c[index] = 1.0;
    }
    upd_k_norm2 = 0.0;
    for (unsigned i = 0; i < n; ++i) {
        Complex sum(0.0, 0.0);
        for (unsigned e = 0; e < m; ++e) sum += pinvAt(i, e) * c[e];
        upd_k[i] = sum;
        upd_k_norm2 += std::norm(sum);
    }
    upd_h_norm2 = 0.0;
    for (unsigned e = 0; e < m; ++e) {
        Complex sum(0.0, 0.0);
        for (unsigned i = 0; i < n; ++i) sum += std::conj(d[i]) * pinvAt(i, e);
        upd_h[e] = sum;
        upd_h_norm2 += std::norm(sum);
    }
    upd_u_norm2 = 0.0;
    for (unsigned e = 0; e < m; ++e) {
        Complex sum(0.0, 0.0);
        for (unsigned i = 0; i < n; ++i) sum += systemAt(e, i) * upd_k[i];
        upd_u[e] = c[e] - sum;
        upd_u_norm2 += std::norm(upd_u[e]);
    }
    upd_v_norm2 = 0.0;
    for (unsigned i = 0; i < n; ++i) {
        Complex sum(0.0, 0.0);
        for (unsigned e = 0; e < m; ++e) sum += upd_h[e] * systemAt(e, i);
        upd_v[i] = std::conj(d[i]) - sum;
        upd_v_norm2 += std::norm(upd_v[i]);
    }
    Complex hc(0.0, 0.0);
    for (unsigned e = 0; e < m; ++e) hc += upd_h[e] * c[e];
    upd_beta = 1.0 + hc;
    upd_beta_norm2 = upd_beta.real() * upd_beta.real() + upd_beta.imag() * upd_beta.imag();
}

// Meyer's update for v = 0 and beta != 0, into pinv_spare:
// P' = P + (1/conj(beta)) w u^H - (conj(beta)/sigma) p q with w = P h^H,
// p = -(|u|^2/conj(beta)) w - k, q = -(|h|^2/conj(beta)) u^H - h.
void EquationSlot::closedFormUpdate() {
    const unsigned m = eq_rows;
    const unsigned n = eq_cols;
    for (unsigned i = 0; i < n; ++i) {
        Complex sum(0.0, 0.0);
        for (unsigned e = 0; e < m; ++e) sum += pinvAt(i, e) * std::conj(upd_h[e]);
        upd_w[i] = sum;
    }
    const double beta2 = upd_beta_norm2;
    const Complex g(upd_beta.real() / beta2, upd_beta.imag() / beta2);
    const double sigma = upd_h_norm2 * upd_u_norm2 + beta2;
    const Complex factor(upd_beta.real() / sigma, -(upd_beta.imag() / sigma));
    for (unsigned e = 0; e < m; ++e) upd_q[e] = -(upd_h_norm2 * g) * std::conj(upd_u[e]) - upd_h[e];
    for (unsigned r = 0; r < n; ++r) {
        const Complex p = -(upd_u_norm2 * g) * upd_w[r] - upd_k[r];
        const Complex s = factor * p;
        const Complex gw = g * upd_w[r];
        for (unsigned e = 0; e < m; ++e)
            pinv_spare[r * m + e] = pinvAt(r, e) + gw * std::conj(upd_u[e]) - s * upd_q[e];
    }
}

void EquationSlot::applyChange(UpdateForm form, unsigned index) {
    if (form == UpdateForm::Column) {
        for (unsigned e = 0; e < eq_rows; ++e) systemAt(e, index) += update_c[e];
    } else {
        for (unsigned p = 0; p < eq_cols; ++p) systemAt(index, p) += std::conj(update_d[p]);
    }
}

void EquationSlot::rankOneUpdate(UpdateForm form, unsigned index) {
    prepareUpdateVectors(form, index);
    if (upd_v_norm2 > MAX_NEGLECTED_V_NORM2 || upd_beta_norm2 <= MIN_BETA_NORM2) {
        pinv_recomputed = 1;
        applyChange(form, index);
        recomputePinv(pinv_spare);
    } else {
        closedFormUpdate();
        pinv_recomputed = 0;
        applyChange(form, index);
    }
    std::swap(pinv, pinv_spare);
}

void EquationSlot::copySystemFrom(const EquationSlot& source) {
    peak_templates = source.peak_templates;
    predicted = source.predicted;
    eq_values = source.eq_values;
    for (unsigned f = 0; f < source.num_filters; ++f) {
        std::copy(source.bucket_eq[f].begin(), source.bucket_eq[f].end(), bucket_eq[f].begin());
        std::copy(source.bucket_meas[f].begin(), source.bucket_meas[f].end(), bucket_meas[f].begin());
    }
    num_equations = source.num_equations;
    num_peaks = source.num_peaks;
    std::copy_n(source.eq_meas.begin(), num_equations, eq_meas.begin());
    std::copy_n(source.peak_buckets.begin(), num_peaks * num_filters, peak_buckets.begin());
    std::copy_n(source.eq_peak_count.begin(), num_equations, eq_peak_count.begin());
    eq_cols = source.eq_cols;
    eq_rows = source.eq_rows;
    system_matrix = source.system_matrix;
    pinv = source.pinv;
}

// ---------------------------------------------------------------------------
// In-place edits of a system: moving, removing and appending a peak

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

// Column i of A is zeroed by a column update, then column i of A and row i
// of P are deleted.
void EquationSlot::deletePeakColumn(unsigned i) {
    for (unsigned e = 0; e < eq_rows; ++e) update_c[e] = -systemAt(e, i);
    rankOneUpdate(UpdateForm::Column, i);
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
    if (num_peaks != count)
        Debug::fatalErrLn(Kelvorant::PEAK_NUM_MISMATCH, "updatePeak: number of peaks from %u to %d",
                          num_peaks, static_cast<int>(count));
    if (update_index >= count)
        Debug::fatalErrLn(Kelvorant::PEAK_NUM_MISMATCH, "updatePeak: num_peaks = %d, update_index = %d",
                          static_cast<int>(count), static_cast<int>(update_index));
    const Peaks<double>& peak = *std::next(peaks.begin(), update_index);
    if (refusesPosition(peak, "updatePeak", update_index)) return false;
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
    if (!refusesColumns(count + 1, "newPeak") && !refusesPosition(peak, "newPeak", count)) return false;
    // An infinite residue tells the caller that the slot was not touched.
    if (residue != nullptr) *residue = std::numeric_limits<double>::infinity();
    return true;
}

bool EquationSlot::newPeak(unsigned count, PeakList& peaks, double* residue) {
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

// ---------------------------------------------------------------------------
// The slot cache

EquationSlot& KelvoRecover::current() {
    if (cur_slot < 0) Debug::fatalErrLn(Kelvorant::NULL_POINTER, "current: no slot has been claimed");
    return slots[cur_slot];
}

int KelvoRecover::claimSlot() {
    cur_slot = (cur_slot + 1) % NUM_SLOTS;
    if (cur_slot == oldest_slot) oldest_slot = (oldest_slot + 1) % NUM_SLOTS;
    slot_ids[cur_slot] = next_slot_id;
    slot_unusable[cur_slot] = false;
    return next_slot_id++;
}

bool KelvoRecover::answersTo(int slot, int key) const {
    return slot_ids[slot] == key && !slot_unusable[slot];
}

// The bound can move down again when a claim lands on the oldest slot after
// a hit moved cur_slot back; the slot that still holds an id found evicted
// is marked so that the id never answers again. Ids are unique: at most one
// slot holds it.
void KelvoRecover::markEvicted(int key) {
    for (int k = 0; k < NUM_SLOTS; ++k)
        if (slot_ids[k] == key) slot_unusable[k] = true;
}

bool KelvoRecover::lookUp(int key) {
    if (key < 0) return false;
    if (cur_slot >= 0 && answersTo(cur_slot, key)) return true;
    if (key < slot_ids[oldest_slot]) {
        markEvicted(key);
        return false;
    }
    for (int k = 0; k < NUM_SLOTS; ++k) {
        if (answersTo(k, key)) {
            cur_slot = k;
            return true;
        }
    }
    return false;
}

SlotOutcome KelvoRecover::buildInNewSlot(PeakList& peaks, unsigned count, double* residue, int* id_target) {
    const int id = claimSlot();
    if (id_target != nullptr) *id_target = id;
    if (current().resetPeaks(peaks, count, residue) || count == 0) return SlotOutcome::Rebuilt;
    slot_unusable[cur_slot] = true;
    return SlotOutcome::NotBuilt;
}

SlotOutcome KelvoRecover::acquireSlot(int key, PeakList& peaks, unsigned count, double* residue,
                                      int* id_target) {
    if (lookUp(key)) return SlotOutcome::Hit;
    return buildInNewSlot(peaks, count, residue, id_target);
}

int KelvoRecover::copySlot(int* source_id) {
    const EquationSlot& source = current();
    *source_id = slot_ids[cur_slot];
    const int id = claimSlot();
    current().copySystemFrom(source);
    return id;
}

bool KelvoRecover::updatePeak(unsigned update_index, unsigned count, PeakList& peaks, double* residue) {
    if (current().updatePeak(update_index, count, peaks, residue)) return true;
    // A refused position leaves the slot untouched; the other failure, an
    // equation overflow, leaves it half-edited.
    if (finitePosition(*std::next(peaks.begin(), update_index))) slot_unusable[cur_slot] = true;
    return false;
}

// A removal never stops half-way: without peaks the slot holds a consistent
// empty system.
bool KelvoRecover::removePeak(unsigned index, unsigned count, PeakList& peaks, double* residue) {
    return current().removePeak(index, count, peaks, residue);
}

bool KelvoRecover::newPeak(unsigned count, PeakList& peaks, double* residue) {
    EquationSlot& slot = current();
    if (slot.newPeak(count, peaks, residue)) return true;
    // A refused peak (columns full, position not finite) leaves the slot
    // untouched at count columns; an equation overflow comes after the new
    // column has been counted.
    if (slot.num_peaks != count) slot_unusable[cur_slot] = true;
    return false;
}

// ---------------------------------------------------------------------------
// The recovery object and its set-up

namespace {

// Entries of a parameter array the bank reads.
void requireEntries(const char* name, size_t held, unsigned per_filter, unsigned num_filters) {
    const size_t needed = static_cast<size_t>(per_filter) * num_filters;
    if (held < needed)
        Debug::fatalErrLn(Kelvorant::INVALID_PARAMETER,
                          "setParameters: %s holds %zu entries, %u filters need %zu", name, held,
                          num_filters, needed);
}

void requireDividingGrid(unsigned i, unsigned rows, unsigned cols) {
    const unsigned n_v = Kelvorant::n_v;
    const unsigned n_h = Kelvorant::n_h;
    if (rows == 0 || cols == 0 || n_v % rows != 0 || n_h % cols != 0)
        Debug::fatalErrLn(Kelvorant::INVALID_PARAMETER,
                          "setParameters: filter %u has a %u x %u bucket grid, which does not "
                          "divide the %u x %u slice",
                          i, rows, cols, n_v, n_h);
}

void loadPermutation(Filter& filter, const Params& p, unsigned i) {
    for (unsigned k = 0; k < 4; ++k)
        filter.perm_matrix[k] = static_cast<int32_t>(p.perm_matrices[4 * i + k]);
    filter.freq_offset = {p.freq_offsets[2 * i], p.freq_offsets[2 * i + 1]};
}

// Q P must be the identity modulo the grid (rows modulo n_v, columns modulo
// n_h); otherwise the cell lists and the cell-to-bucket map disagree and the
// measurements cannot match the model.
void requireInvertiblePermutation(const Params& p, unsigned i) {
    Filter probe;
    loadPermutation(probe, p, i);
    probe.setInverseMatrix();
    const std::array<int32_t, 4>& P = probe.perm_matrix;
    const std::array<int32_t, 4>& Q = probe.inv_perm_matrix;
    const auto entry = [&](int row, int col) {
        return int64_t{Q[2 * row]} * P[col] + int64_t{Q[2 * row + 1]} * P[2 + col];
    };
    const int64_t n_v = Kelvorant::n_v;
    const int64_t n_h = Kelvorant::n_h;
    const bool inverse = Utils::wrapIndex(entry(0, 0), n_v) == 1 % n_v &&
                         Utils::wrapIndex(entry(0, 1), n_v) == 0 &&
                         Utils::wrapIndex(entry(1, 0), n_h) == 0 &&
                         Utils::wrapIndex(entry(1, 1), n_h) == 1 % n_h;
    if (!inverse)
        Debug::fatalErrLn(Kelvorant::INVALID_PARAMETER,
                          "setParameters: the permutation of filter %u has no inverse on the %u x "
                          "%u grid",
                          i, Kelvorant::n_v, Kelvorant::n_h);
}

// Each filter counts (T - 1) B rows in unsigned 32-bit arithmetic, so a
// filter without shifts counts 2^32 - B. The sum is taken in 64 bits: such a
// filter keeps the total past the capacity whatever the others add, where a
// 32-bit sum could wrap back under it while the slice start writes every
// row of the others.
uint64_t measurementRows(const std::vector<MansourFilter>& bank) {
    uint64_t rows = 0;
    for (const MansourFilter& filter : bank) {
        const uint32_t filter_rows = (filter.num_shifts - 1) * filter.num_buckets;
        rows += filter_rows;
    }
    return rows;
}

// The count as the message shows it: the 32-bit total through %d, so that a
// lone filter without shifts shows as -B; a total beyond 32 bits saturates
// at 2^32 - 1 and shows as -1.
int shownRowCount(uint64_t rows) {
    return static_cast<int>(static_cast<uint32_t>(std::min<uint64_t>(rows, UINT32_MAX)));
}

void refuseUnusableBank(const Params& p) {
    const unsigned nf = p.num_filters;
    requireEntries("ws", p.ws.size(), 2, nf);
    requireEntries("init_shifts", p.init_shifts.size(), 2, nf);
    requireEntries("shifts", p.shifts.size(), 2, nf);
    requireEntries("perm_matrices", p.perm_matrices.size(), 4, nf);
    requireEntries("freq_offsets", p.freq_offsets.size(), 2, nf);
    for (unsigned i = 0; i < nf; ++i) {
        requireDividingGrid(i, p.ws[2 * i], p.ws[2 * i + 1]);
        requireInvertiblePermutation(p, i);
    }
}

}  // namespace

Gradient::Gradient(Params* params) : params(params) {}

Gradient::~Gradient() {
    deallocateBuffers();
    if (time_plan_ready) {
        fftw_destroy_plan(time_plan);
        time_plan_ready = false;
    }
}

// The bank and the per-cell buffers are made and released together, so the
// sampling table tells whether a bank exists (an empty bank included).
bool Gradient::hasBank() const { return sampling_table != nullptr; }

void Gradient::setUpFilter(unsigned i) {
    const Params& p = *params;
    MansourFilter& filter = filters[i];
    filter.setSizeAndShifts(p.ws[2 * i], p.ws[2 * i + 1], p.init_shifts[2 * i],
                            p.init_shifts[2 * i + 1], p.shifts[2 * i], p.shifts[2 * i + 1]);
    loadPermutation(filter, p, i);
    filter.setInverseMatrix();
    filter.plan_ready = false;
    filter.permuted_signal.assign(Kelvorant::n, Complex(0.0, 0.0));
    filter.fft_in = Utils::allocFftw(filter.num_buckets);
    filter.calBucketCoeffs();
}

void Gradient::allocateCellBuffers() {
    const unsigned n = Kelvorant::n;
    votes.assign(n, 0);
    residue_window.assign(params->residue_window_size, 0.0);
    spectrum = Utils::allocFftw(n);
    time_buf = Utils::allocFftw(n);
    sampling_table = std::make_unique<bool[]>(n);
    for (const MansourFilter& filter : filters) filter.generateSamplingTable(sampling_table.get());
    under_power_map.assign(n, 0.0);
    over_power_map.assign(n, 0.0);
}

void Gradient::setParameters(Params* p) {
    refuseUnusableBank(*p);
    deallocateBuffers();
    num_filters = p->num_filters;
    params = p;
    filters = std::vector<MansourFilter>(num_filters);
    for (unsigned i = 0; i < num_filters; ++i) setUpFilter(i);
    allocateCellBuffers();
}

void Gradient::setRecovery() {
    if (!hasBank()) Debug::fatalErrLn(Kelvorant::NULL_POINTER, "resetFilters: null pointer");
    const uint64_t rows = measurementRows(filters);
    if (rows > MAX_MEASUREMENT_ROWS)
        Debug::fatalErrLn(Kelvorant::MATRIX_TOO_LARGE,
                          "the total number of buckets %d clearly exceeds the allowed matrix size.",
                          shownRowCount(rows));
    for (EquationSlot& slot : recover.slots)
        slot.bind(filters, static_cast<unsigned>(rows), params->scaling_threshold);
    recover.slot_ids.fill(-1);
}

void Gradient::deallocateBuffers() {
    std::vector<MansourFilter>().swap(filters);
    std::vector<int32_t>().swap(votes);
    std::vector<double>().swap(residue_window);
    spectrum.reset();
    time_buf.reset();
    sampling_table.reset();
    std::vector<double>().swap(under_power_map);
    std::vector<double>().swap(over_power_map);
}

// ---------------------------------------------------------------------------
// Slice start and initial estimate

namespace {

const double INF = std::numeric_limits<double>::infinity();

// The largest (at least 0) and the smallest (+inf without any) bucket power
// of a filter; powers that are not a number are passed over.
struct PowerRange {
    double largest = 0.0;
    double smallest = INF;
};

PowerRange powerRange(const Filter& filter) {
    PowerRange range;
    for (double power : filter.bucket_power) {
        if (std::isnan(power)) continue;
        range.largest = std::max(range.largest, power);
        range.smallest = std::min(range.smallest, power);
    }
    return range;
}

// The smallest ratio of largest to smallest bucket power over the bank; a
// filter whose ratio is not a number (all powers 0) does not count.
double smallestPowerRatio(const std::vector<MansourFilter>& bank) {
    double smallest = INF;
    for (const MansourFilter& filter : bank) {
        const PowerRange range = powerRange(filter);
        const double ratio = range.largest / range.smallest;
        if (!std::isnan(ratio)) smallest = std::min(smallest, ratio);
    }
    return smallest;
}

// An empty entry of the residue window: a NaN with every bit set.
double emptyWindowEntry() {
    const uint64_t bits = ~uint64_t{0};
    double entry;
    std::memcpy(&entry, &bits, sizeof entry);
    return entry;
}

}  // namespace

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
    best_residue = INF;
    window_min = INF;
    std::fill(residue_window.begin(), residue_window.end(), emptyWindowEntry());
    Kelvorant::error = false;
    *equation_id = 0;
    best_restored = false;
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
// attempt that cannot be built changes nothing, the error flag included.
void Gradient::tryInitialPeaks(int* equation_id, bool* success) {
    PeakList& list = params->init_peaks;
    const unsigned count = static_cast<unsigned>(list.size());
    double attempt_residue = 0.0;
    int attempt_id = 0;
    if (!trialInNewSlot(list, count, &attempt_residue, &attempt_id)) return;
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

// ---------------------------------------------------------------------------
// Frequency-domain recovery

// Adds value times the separable template of every best peak, cell by cell.
void Gradient::addBestPeakTemplates(Complex* target, SincForm form) {
    const unsigned n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    for (const Peaks<double>& peak : best_peaks) {
        generateSincTemplate(peak.x, peak.y, form);
        for (unsigned v = 0; v < n_v; ++v)
            for (unsigned h = 0; h < n_h; ++h)
                target[v * n_h + h] += peak.value * (Utils::horizontalSinc[h] * Utils::verticalSinc[v]);
    }
}

// The plan is made on the first call, before the buffer is filled
// (measuring overwrites both arrays), and reused from then on.
void Gradient::recoverFromTimeSamples(const Complex* slice) {
    const unsigned n = Kelvorant::n;
    auto* in = reinterpret_cast<fftw_complex*>(time_buf.get());
    auto* out = reinterpret_cast<fftw_complex*>(spectrum.get());
    if (!time_plan_ready)
        time_plan = fftw_plan_dft_2d(static_cast<int>(Kelvorant::n_v), static_cast<int>(Kelvorant::n_h), in,
                                     out, FFTW_FORWARD, FFTW_MEASURE);
    std::fill_n(time_buf.get(), n, Complex(0.0, 0.0));
    addBestPeakTemplates(time_buf.get(), SincForm::TimeDomain);
    for (unsigned i = 0; i < n; ++i)
        if (sampling_table[i]) time_buf[i] = slice[i];
    if (time_plan_ready) {
        fftw_execute_dft(time_plan, in, out);
    } else {
        fftw_execute(time_plan);
        time_plan_ready = true;
    }
    const double scale = 1.0 / std::sqrt(static_cast<double>(n));
    for (unsigned i = 0; i < n; ++i) spectrum[i] *= scale;
}

void Gradient::recoverFreqDomain(std::complex<double>* slice) {
    if (params->fix_time_samples) {
        recoverFromTimeSamples(slice);
        return;
    }
    std::fill_n(spectrum.get(), Kelvorant::n, Complex(0.0, 0.0));
    addBestPeakTemplates(spectrum.get(), SincForm::Dirichlet);
}
