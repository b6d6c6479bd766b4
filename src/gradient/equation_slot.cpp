#include "gradient/equation_slot.h"

#include <algorithm>
#include <cmath>

#include "gradient/products.h"
#include "gradient/templates.h"

using Products::addTwoTerms;
using Products::conjugate;
using Products::leftMultiply;
using Products::multiply;
using Products::multiplyEntries;
using Products::squaredNorm;
using Products::subtractMultiple;
using Products::times;

namespace {

constexpr double SINGULAR_VALUE_CUT = 1e-4;
// The closed-form pseudo-inverse update neglects a residual v up to this
// squared norm and needs |beta|^2 above the second bound.
constexpr double MAX_NEGLECTED_V_NORM2 = 0.01;
constexpr double MIN_BETA_NORM2 = 1e-6;
// The closed form holds for v = 0 only. v = d^H (I - P A) is d's part
// outside the row space of A, so |v|^2 / |d|^2 is the squared sine of the
// angle between them: beyond rounding, the change adds a direction that
// the formula cannot see (a wide or rank-deficient A).
constexpr double MAX_V_SINE2 = 1e-16;
// Bound on |A^H (y - A P y)| |P|_F / |y| for the probe y (pinvHolds).
constexpr double MAX_NORMAL_RESIDUE = 1e-10;

using Svd = Eigen::JacobiSVD<SvdMatrix, Eigen::ColPivHouseholderQRPreconditioner>;
using RowMajorView = Eigen::Map<const Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// The decomposition keeps several megabytes of work storage at the full
// capacity of a system; one instance serves every slot (one thread), so that
// no recomputation allocates or puts it on the stack.
Svd& sharedSvd() {
    static Svd svd;
    return svd;
}

// The five Eigen members start zero-filled and empty.
template <typename Matrix>
void zeroFillEmpty(Matrix& m) {
    m.setZero(Matrix::MaxRowsAtCompileTime, Matrix::MaxColsAtCompileTime);
    m.resize(0, Matrix::ColsAtCompileTime == 1 ? 1 : 0);
}

// A fixed probe of unit entries with scattered phases, one per equation:
// generic enough that no error of a pseudo-inverse is blind to it.
const std::array<Complex, MAX_EQUATIONS>& probe() {
    static const std::array<Complex, MAX_EQUATIONS> y = [] {
        std::array<Complex, MAX_EQUATIONS> v{};
        for (unsigned e = 0; e < MAX_EQUATIONS; ++e) {
            const double t = e * 0.7548776662466927 + e * e * 0.5698402909980532;
            v[e] = std::polar(1.0, 6.283185307179586 * (t - std::floor(t)));
        }
        return v;
    }();
    return y;
}

// The spectrum of a unit peak at the position of the sinc buffers, cell
// (v, h) at v * n_h + h: the product of the two kernels, which every filter
// and shift of a template weighs with its own coefficients. One buffer
// serves every slot (one thread).
const std::vector<Complex>& unitPeakSpectrum() {
    static std::vector<Complex> spectrum;
    const unsigned n_h = Kelvorant::n_h;
    spectrum.resize(Kelvorant::n);
    for (unsigned v = 0; v < Kelvorant::n_v; ++v)
        for (unsigned h = 0; h < n_h; ++h)
            spectrum[v * n_h + h] = times(Utils::horizontalSinc[h], Utils::verticalSinc[v]);
    return spectrum;
}

// Work buffer of one cell-wise product of the unit peak spectrum with the
// coefficients of one shift.
std::vector<Complex>& weightedSpectrum() {
    static std::vector<Complex> weighted;
    weighted.resize(Kelvorant::n);
    return weighted;
}

}  // namespace

bool EquationSlot::force_pinv_recompute = false;

bool finitePosition(const Peaks<double>& peak) { return std::isfinite(peak.x) && std::isfinite(peak.y); }

bool refusesPosition(const Peaks<double>& peak, const char* operation, unsigned index) {
    if (finitePosition(peak)) return false;
    Debug::outErrLn(Kelvorant::MATRIX_TOO_LARGE, "%s: peak %u has a position that is not finite", operation,
                    index);
    return true;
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
    const std::vector<Complex>& spectrum = unitPeakSpectrum();
    std::vector<Complex>& weighted = weightedSpectrum();
    const unsigned n_h = Kelvorant::n_h;
    Complex* column = peak_templates.col(p).data();
    int32_t row = 0;
    for (unsigned f = 0; f < num_filters; ++f) {
        const MansourFilter& filter = filters[f];
        const unsigned buckets = filter.num_buckets;
        if (buckets == 0) continue;
        const unsigned cells = Kelvorant::n / buckets;
        const unsigned rows = rowsPerBucket(filter);
        for (unsigned k = 0; k < rows; ++k) {
            multiplyEntries(spectrum.data(), filter.shift_coeffs[k + 1].data(), Kelvorant::n, weighted.data());
            const GridPair* cell = filter.bucket_cells.data();
            for (unsigned b = 0; b < buckets; ++b, cell += cells) {
                Complex sum(0.0, 0.0);
                for (unsigned c = 0; c < cells; ++c)
                    sum += weighted[static_cast<size_t>(cell[c].first) * n_h + cell[c].second];
                column[row + b * rows + k] = sum;
            }
        }
        for (unsigned b = 0; b < buckets; ++b) bucket_meas[f][b] = row + static_cast<int32_t>(b * rows);
        row += static_cast<int32_t>(buckets * rows);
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
    ++edits;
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
                sum += times(v(r, i), std::conj(u(e, i))) * inv_singular_values[i];
            target[r * m + e] = sum;
        }
    }
}

void EquationSlot::solveAndResidue(PeakList& peaks, double* residue) {
    multiply(pinv.data(), eq_cols, eq_rows, eq_values.data(), peak_values.data());
    unsigned k = 0;
    for (auto it = peaks.begin(); k < num_peaks; ++it, ++k) it->value = peak_values[k];
    // A system that was extended from an empty one has no prediction column yet.
    predicted.resize(total_buckets, 1);
    // Column p of the templates is row p of their row-major transpose.
    leftMultiply(peak_values.data(), peak_templates.data(), num_peaks, total_buckets, predicted.data());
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
    // One of c and d is a unit vector: k = P c is then column index of P,
    // h = d^H P row index of P, and h c entry index of h. Reading them off
    // gives the same values as the products, without their passes over P.
    if (form == UpdateForm::Row) {
        for (unsigned i = 0; i < n; ++i) upd_k[i] = pinvAt(i, index);
        static std::array<Complex, MAX_PEAK_COLUMNS> d_conj;  // rewritten before read: not cleared per call
        conjugate(d.data(), n, d_conj);
        leftMultiply(d_conj.data(), pinv.data(), n, m, upd_h.data());
    } else {
        multiply(pinv.data(), n, m, c.data(), upd_k.data());
        std::copy_n(pinv.begin() + static_cast<size_t>(index) * m, m, upd_h.begin());
    }
    upd_k_norm2 = squaredNorm(upd_k.data(), n);
    upd_h_norm2 = squaredNorm(upd_h.data(), m);
    // A k, then u = c - A k in place.
    multiply(system_matrix.data(), m, n, upd_k.data(), upd_u.data());
    for (unsigned e = 0; e < m; ++e) upd_u[e] = c[e] - upd_u[e];
    upd_u_norm2 = squaredNorm(upd_u.data(), m);
    // h A, then v = d^H - h A in place.
    leftMultiply(upd_h.data(), system_matrix.data(), m, n, upd_v.data());
    for (unsigned i = 0; i < n; ++i) upd_v[i] = std::conj(d[i]) - upd_v[i];
    upd_v_norm2 = squaredNorm(upd_v.data(), n);
    Complex hc(0.0, 0.0);
    if (form == UpdateForm::Row)
        hc = upd_h[index];
    else
        multiply(upd_h.data(), 1, m, c.data(), &hc);
    upd_beta = 1.0 + hc;
    upd_beta_norm2 = upd_beta.real() * upd_beta.real() + upd_beta.imag() * upd_beta.imag();
}

// Meyer's update for v = 0 and beta != 0, into pinv_spare:
// P' = P + (1/conj(beta)) w u^H - (conj(beta)/sigma) p q with w = P h^H,
// p = -(|u|^2/conj(beta)) w - k, q = -(|h|^2/conj(beta)) u^H - h.
// Then what the check of P' needs: P' y for the probe y and the squared
// Frobenius norm of P'.
void EquationSlot::closedFormUpdate(ProbeImage& image) {
    const unsigned m = eq_rows;
    const unsigned n = eq_cols;
    multiplyByConjugateOfH();
    const double beta2 = upd_beta_norm2;
    const Complex g(upd_beta.real() / beta2, upd_beta.imag() / beta2);
    const double sigma = upd_h_norm2 * upd_u_norm2 + beta2;
    const Complex factor(upd_beta.real() / sigma, -(upd_beta.imag() / sigma));
    static std::array<Complex, MAX_EQUATIONS> u_conj;  // rewritten before read: not cleared per call
    conjugate(upd_u.data(), m, u_conj);
    for (unsigned e = 0; e < m; ++e) upd_q[e] = times(-(upd_h_norm2 * g), u_conj[e]) - upd_h[e];
    for (unsigned r = 0; r < n; ++r) {
        const Complex p = times(-(upd_u_norm2 * g), upd_w[r]) - upd_k[r];
        const Complex s = times(factor, p);
        const Complex gw = times(g, upd_w[r]);
        const size_t row = static_cast<size_t>(r) * m;
        addTwoTerms(&pinv[row], gw, u_conj.data(), s, upd_q.data(), m, &pinv_spare[row]);
    }
    imageOfNewPinv(image);
}

// w = P h^H.
void EquationSlot::multiplyByConjugateOfH() {
    static std::array<Complex, MAX_EQUATIONS> h_conj;  // rewritten before read: not cleared per call
    conjugate(upd_h.data(), eq_rows, h_conj);
    multiply(pinv.data(), eq_cols, eq_rows, h_conj.data(), upd_w.data());
}

void EquationSlot::imageOfNewPinv(ProbeImage& image) const {
    multiply(pinv_spare.data(), eq_cols, eq_rows, probe().data(), image.z.data());
    image.norm2 = Products::squaredNormInParts(pinv_spare.data(), eq_cols * eq_rows);
}

// Without column j, the pseudo-inverse of a full-column-rank A is P less,
// in each remaining row r, its projection on row j: P'_r = P_r - (P_r
// P_j^H / |P_j|^2) P_j, and row j of P' is 0. upd_h holds P_j, upd_w is P
// P_j^H. Formed in pinv_spare.
void EquationSlot::projectOutRow(unsigned j, ProbeImage& image) {
    const unsigned m = eq_rows;
    const unsigned n = eq_cols;
    multiplyByConjugateOfH();
    for (unsigned r = 0; r < n; ++r) {
        const size_t row = static_cast<size_t>(r) * m;
        if (r == j) {
            std::fill_n(pinv_spare.begin() + row, m, Complex(0.0, 0.0));
            continue;
        }
        const Complex share = upd_w[r] / upd_h_norm2;
        subtractMultiple(&pinv[row], share, upd_h.data(), m, &pinv_spare[row]);
    }
    imageOfNewPinv(image);
}

void EquationSlot::applyChange(UpdateForm form, unsigned index) {
    if (form == UpdateForm::Column) {
        for (unsigned e = 0; e < eq_rows; ++e) systemAt(e, index) += update_c[e];
    } else {
        for (unsigned p = 0; p < eq_cols; ++p) systemAt(index, p) += std::conj(update_d[p]);
    }
}

// The branch rule first: |v|^2 above 0.01 or |beta|^2 at most 1e-6
// recompute. Then v must vanish against the scale of d, or the closed form
// would drop a direction that the change adds.
bool EquationSlot::closedFormApplies(UpdateForm form) const {
    if (force_pinv_recompute) return false;
    if (upd_v_norm2 > MAX_NEGLECTED_V_NORM2 || upd_beta_norm2 <= MIN_BETA_NORM2) return false;
    double d_norm2 = 1.0;  // d = e_j in the column form
    if (form == UpdateForm::Row) {
        d_norm2 = 0.0;
        for (unsigned i = 0; i < eq_cols; ++i) d_norm2 += std::norm(update_d[i]);
    }
    return vVanishes(d_norm2);
}

// v = d^H (I - P A) is zero within rounding of |d|^2: P A acts as the
// identity on d, as it does everywhere when A has full column rank.
bool EquationSlot::vVanishes(double d_norm2) const { return upd_v_norm2 <= MAX_V_SINE2 * d_norm2; }

// A pseudo-inverse P of A maps every y to a least-squares solution z = P y:
// A^H (y - A z) = 0. For the probe y the residue g of these normal
// equations bounds the error of z by |g| |P|_2^2, |P|_2 being 1 / the
// smallest singular value of A and at most |P|_F; the test asks for
// |g| |P|_F <= 1e-10 |y|, an error of z within 1e-10 |P|_F |y|. An error
// the formula amplified in a nearly singular system, or a neglected v,
// fails here. Blind only to errors in the null space of A (a wide or
// rank-deficient A), which the test of v keeps out.
bool EquationSlot::pinvHolds(const ProbeImage& image) const {
    const unsigned m = eq_rows;
    const unsigned n = eq_cols;
    const std::array<Complex, MAX_EQUATIONS>& y = probe();
    // Work vectors rewritten before they are read: not cleared per call.
    static std::array<Complex, MAX_EQUATIONS> r_conj;
    static std::array<Complex, MAX_PEAK_COLUMNS> g_conj;
    // A z, then the conjugate of the residue r = y - A z in place, and the
    // conjugate of g = A^H r from it.
    multiply(system_matrix.data(), m, n, image.z.data(), r_conj.data());
    for (unsigned e = 0; e < m; ++e) r_conj[e] = std::conj(y[e] - r_conj[e]);
    leftMultiply(r_conj.data(), system_matrix.data(), m, n, g_conj.data());
    const double g_norm2 = squaredNorm(g_conj.data(), n);
    // |y|^2 = m: unit entries. NaN fails.
    return g_norm2 * image.norm2 <= MAX_NORMAL_RESIDUE * MAX_NORMAL_RESIDUE * m;
}

void EquationSlot::rankOneUpdate(UpdateForm form, unsigned index) {
    prepareUpdateVectors(form, index);
    const bool closed_form = closedFormApplies(form);
    ProbeImage image;
    if (closed_form) closedFormUpdate(image);
    applyChange(form, index);
    keepOrRecompute(closed_form && pinvHolds(image));
}

// The change c = -(column j) has beta = 0 on a full-column-rank A, where
// the rank-one formula does not apply; the deletion's own closed form does.
void EquationSlot::zeroColumn(unsigned j) {
    for (unsigned e = 0; e < eq_rows; ++e) update_c[e] = -systemAt(e, j);
    prepareUpdateVectors(UpdateForm::Column, j);
    // Full column rank shows as v = 0 for d = e_j (|d|^2 = 1).
    const bool closed_form = !force_pinv_recompute && vVanishes(1.0) && upd_h_norm2 > 0.0;
    ProbeImage image;
    if (closed_form) projectOutRow(j, image);
    applyChange(UpdateForm::Column, j);
    keepOrRecompute(closed_form && pinvHolds(image));
}

void EquationSlot::keepOrRecompute(bool checked) {
    pinv_recomputed = checked ? 0 : 1;
    if (pinv_recomputed == 1) recomputePinv(pinv_spare);
    std::swap(pinv, pinv_spare);
}

void EquationSlot::copySystemFrom(const EquationSlot& source) {
    ++edits;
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
    // A refused build leaves the refused peak count, whose entries would
    // pass the table's end; such a slot is marked and never read.
    const size_t entries = std::min<size_t>(size_t{num_peaks} * num_filters, peak_buckets.size());
    std::copy_n(source.peak_buckets.begin(), entries, peak_buckets.begin());
    std::copy_n(source.eq_peak_count.begin(), num_equations, eq_peak_count.begin());
    eq_cols = source.eq_cols;
    eq_rows = source.eq_rows;
    system_matrix = source.system_matrix;
    pinv = source.pinv;
}
