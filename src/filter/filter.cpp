#include "filter/filter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr double TWO_PI = 6.283185307179586;

// An index result worked out in 64 bits and kept in 32: the value itself
// when it fits, else its remainder modulo the axis size. Every reader takes
// such a value modulo that size or as a phase over it, where both agree; the
// 64-bit arithmetic keeps large offsets and shifts from overflowing.
int32_t fitIndex(int64_t value, int64_t size) {
    if (value >= std::numeric_limits<int32_t>::min() &&
        value <= std::numeric_limits<int32_t>::max())
        return static_cast<int32_t>(value);
    return Utils::wrapIndex(value, size);
}

// exp(i * 2 pi * (first / first_size + second / second_size)), each product
// reduced by fitIndex, the two quotients added in the order given.
std::complex<double> unitPhase(int64_t first, unsigned first_size, int64_t second,
                               unsigned second_size) {
    const double phi = TWO_PI * (static_cast<double>(fitIndex(first, first_size)) / first_size +
                                 static_cast<double>(fitIndex(second, second_size)) / second_size);
    return std::exp(std::complex<double>(0.0, phi));
}

// The inverse of a modulo size by the extended Euclidean algorithm on
// (size, a), or 0 when the last non-zero remainder is not 1.
int32_t inverseModulo(int64_t a, int64_t size) {
    int64_t r_prev = size, r = a;
    int64_t s_prev = 0, s = 1;
    while (r != 0) {
        const int64_t q = r_prev / r;
        const int64_t r_next = r_prev - q * r;
        const int64_t s_next = s_prev - q * s;
        r_prev = r;
        r = r_next;
        s_prev = s;
        s = s_next;
    }
    return r_prev == 1 ? Utils::wrapIndex(s_prev, size) : 0;
}

// Frees a table's storage, not only its elements.
template <typename T>
void release(std::vector<T>& table) {
    std::vector<T>().swap(table);
}

}  // namespace

Filter::~Filter() { releasePlan(); }

void Filter::releasePlan() {
    if (plan_ready) fftw_destroy_plan(plan);
    plan = nullptr;
    plan_ready = false;
}

void Filter::setSizeAndShifts(unsigned num_buckets_v, unsigned num_buckets_h, int init_shift_v,
                              int init_shift_h, unsigned num_shifts_v, unsigned num_shifts_h) {
    const unsigned shifts = num_shifts_v + num_shifts_h;
    const unsigned buckets = num_buckets_v * num_buckets_h;
    // Tables made for another shift count, bucket count or slice size are
    // released before the new sizes are stored, so no table keeps an old size.
    if (shifts != num_shifts || buckets != num_buckets ||
        (!cell_bucket.empty() && cell_bucket.size() != Kelvorant::n))
        deallocateBucketCoeffs();
    // The plan transforms one bucket grid shape; the next measurement makes
    // a new one for another shape.
    if (num_buckets_v != this->num_buckets_v || num_buckets_h != this->num_buckets_h) releasePlan();
    if (shifts != num_shifts) {
        num_shifts = shifts;
        time_shifts = std::vector<GridPair>(shifts);
    }
    this->num_shifts_v = num_shifts_v;
    this->num_shifts_h = num_shifts_h;
    this->init_shift_v = init_shift_v;
    this->init_shift_h = init_shift_h;
    calTimeShifts();
    this->num_buckets_v = num_buckets_v;
    this->num_buckets_h = num_buckets_h;
    num_buckets = buckets;
    allocateBucketCoeffs();
}

// Shift 0, then T_v shifts stepping the row, then T_h shifts stepping the
// column; the column run starts again at the first shift.
void Filter::calTimeShifts() {
    for (unsigned i = 0; i < num_shifts_v; ++i)
        time_shifts[i] = {fitIndex(int64_t{init_shift_v} + i, Kelvorant::n_v), init_shift_h};
    for (unsigned j = 0; j < num_shifts_h; ++j)
        time_shifts[num_shifts_v + j] = {init_shift_v,
                                         fitIndex(int64_t{init_shift_h} + j, Kelvorant::n_h)};
}

// A record is sized once: while any table exists this does nothing.
void Filter::allocateBucketCoeffs() {
    if (!bucket_values.empty() || !shift_coeffs.empty() || !bucket_power.empty() ||
        is_large_bucket || !bucket_cells.empty() || !cell_bucket.empty())
        return;
    bucket_values.resize(num_shifts);
    shift_coeffs.resize(num_shifts);
    for (unsigned s = 0; s < num_shifts; ++s) {
        bucket_values[s] = Utils::allocFftw(num_buckets);
        shift_coeffs[s].resize(Kelvorant::n);
    }
    bucket_power.resize(num_buckets);
    is_large_bucket = std::make_unique<bool[]>(num_buckets);
    bucket_cells.resize(Kelvorant::n);
    cell_bucket.resize(Kelvorant::n);
}

void Filter::deallocateBucketCoeffs() {
    release(bucket_values);
    release(shift_coeffs);
    release(bucket_power);
    is_large_bucket.reset();
    release(bucket_cells);
    release(cell_bucket);
}

void Filter::setInverseMatrix() {
    const int64_t n_v = Kelvorant::n_v;
    const int64_t n_h = Kelvorant::n_h;
    const int64_t p00 = perm_matrix[0], p01 = perm_matrix[1];
    const int64_t p10 = perm_matrix[2], p11 = perm_matrix[3];
    const int64_t t0 = freq_offset[0], t1 = freq_offset[1];
    is_identity = p00 == 1 && p01 == 0 && p10 == 0 && p11 == 1;
    inv_perm_matrix = {};
    inv_freq_offset = {};
    if (is_identity) {
        inv_perm_matrix = {1, 0, 0, 1};
        inv_freq_offset = {fitIndex(-t0, n_v), fitIndex(-t1, n_h)};
        return;
    }
    if (p01 == 0 && p10 == 0) {
        // Each axis is inverted on its own modulus, so the grid need not be square.
        const int64_t q00 = inverseModulo(Utils::wrapIndex(p00, n_v), n_v);
        const int64_t q11 = inverseModulo(Utils::wrapIndex(p11, n_h), n_h);
        inv_perm_matrix = {static_cast<int32_t>(q00), 0, 0, static_cast<int32_t>(q11)};
        inv_freq_offset = {fitIndex(-q00 * t0, n_v), fitIndex(-q11 * t1, n_h)};
        return;
    }
    if (n_v != n_h) {
        Debug::outErrLn(Kelvorant::NON_SQUARE_MATRIX,
                        "setInverseMatrix: permuation matrix is supposed to be square.");
        return;
    }
    // Without an inverse determinant Q and u stay zero; the bank's owner
    // refuses such a filter before it is used.
    const int64_t f = inverseModulo(Utils::wrapIndex(p00 * p11 - p01 * p10, n_v), n_v);
    if (f == 0) return;
    const int64_t q00 = Utils::wrapIndex(f * p11, n_v), q01 = Utils::wrapIndex(f * -p01, n_v);
    const int64_t q10 = Utils::wrapIndex(f * -p10, n_v), q11 = Utils::wrapIndex(f * p00, n_v);
    inv_perm_matrix = {static_cast<int32_t>(q00), static_cast<int32_t>(q01),
                       static_cast<int32_t>(q10), static_cast<int32_t>(q11)};
    inv_freq_offset = {fitIndex(-(q00 * t0 + q01 * t1), n_v),
                       fitIndex(-(q10 * t0 + q11 * t1), n_h)};
}

GridPair MansourFilter::permutedCell(int32_t r, int32_t c) const {
    if (is_identity) return {r, c};
    const auto& q = inv_perm_matrix;
    const auto& u = inv_freq_offset;
    return {Utils::wrapIndex(int64_t{q[0]} * r + int64_t{q[1]} * c + u[0], Kelvorant::n_v),
            Utils::wrapIndex(int64_t{q[2]} * r + int64_t{q[3]} * c + u[1], Kelvorant::n_h)};
}

void MansourFilter::calBucketCoeffs() {
    calShiftCoeffs();
    listBucketCells();
    mapCellsToBuckets();
}

void MansourFilter::calShiftCoeffs() {
    const unsigned n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    for (unsigned s = 0; s < num_shifts; ++s) {
        const int64_t s_v = time_shifts[s].first, s_h = time_shifts[s].second;
        for (unsigned r = 0; r < n_v; ++r)
            for (unsigned c = 0; c < n_h; ++c) {
                const GridPair cell = permutedCell(r, c);
                shift_coeffs[s][r * n_h + c] =
                    unitPhase(s_v * cell.first, n_v, s_h * cell.second, n_h);
            }
    }
}

// Bucket after bucket, the cells P * (e, l) + t of the permuted cells (e, l)
// that alias into it.
void MansourFilter::listBucketCells() {
    const int64_t n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    const auto& p = perm_matrix;
    const auto& t = freq_offset;
    size_t next = 0;
    for (unsigned u = 0; u < num_buckets_v; ++u)
        for (unsigned w = 0; w < num_buckets_h; ++w)
            for (int64_t e = u; e < n_v; e += num_buckets_v)
                for (int64_t l = w; l < n_h; l += num_buckets_h)
                    bucket_cells[next++] =
                        is_identity ? GridPair(static_cast<int32_t>(e), static_cast<int32_t>(l))
                                    : GridPair(Utils::wrapIndex(p[0] * e + p[1] * l + t[0], n_v),
                                               Utils::wrapIndex(p[2] * e + p[3] * l + t[1], n_h));
}

void MansourFilter::mapCellsToBuckets() {
    const unsigned n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    for (unsigned r = 0; r < n_v; ++r)
        for (unsigned c = 0; c < n_h; ++c) {
            const GridPair cell = permutedCell(r, c);
            cell_bucket[r * n_h + c] =
                (static_cast<unsigned>(cell.first) % num_buckets_v) * num_buckets_h +
                static_cast<unsigned>(cell.second) % num_buckets_h;
        }
}

GridPair MansourFilter::sampledPosition(const GridPair& shift, unsigned k, unsigned m) const {
    return {Utils::wrapIndex(shift.first + int64_t{k} * (Kelvorant::n_v / num_buckets_v),
                             Kelvorant::n_v),
            Utils::wrapIndex(shift.second + int64_t{m} * (Kelvorant::n_h / num_buckets_h),
                             Kelvorant::n_h)};
}

GridPair MansourFilter::sampleBehind(int64_t j, int64_t i) const {
    const auto& q = inv_perm_matrix;
    return {Utils::wrapIndex(q[0] * j + q[2] * i, Kelvorant::n_v),
            Utils::wrapIndex(q[1] * j + q[3] * i, Kelvorant::n_h)};
}

void MansourFilter::generateSamplingTable(bool* table) const {
    for (const GridPair& shift : time_shifts)
        for (unsigned k = 0; k < num_buckets_v; ++k)
            for (unsigned m = 0; m < num_buckets_h; ++m) {
                const GridPair at = sampledPosition(shift, k, m);
                const GridPair read = is_identity ? at : sampleBehind(at.first, at.second);
                table[read.first * Kelvorant::n_h + read.second] = true;
            }
}

void MansourFilter::getPermutedTimeSignal(const std::complex<double>* slice) {
    const unsigned n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    if (is_identity) {
        std::copy_n(slice, Kelvorant::n, permuted_signal.data());
        return;
    }
    if (slice == nullptr || permuted_signal.empty()) {
        Debug::outErrLn(Kelvorant::NULL_POINTER, "getPermutedTimeSignal: null pointer.");
        return;
    }
    const auto& u = inv_freq_offset;
    for (unsigned j = 0; j < n_v; ++j)
        for (unsigned i = 0; i < n_h; ++i) {
            const GridPair read = sampleBehind(j, i);
            // The column term of the phase comes first.
            const std::complex<double> phase =
                unitPhase(int64_t{u[1]} * i, n_h, int64_t{u[0]} * j, n_v);
            permuted_signal[j * n_h + i] = slice[read.first * n_h + read.second] * phase;
        }
}

void MansourFilter::runFilter(const std::complex<double>* slice) {
    getPermutedTimeSignal(slice);
    for (unsigned s = 0; s < num_shifts; ++s) {
        measureShift(s);
        scaleShift(s);
    }
    calBucketPower();
}

// Subsamples the permuted signal at shift s and transforms it into
// bucket_values[s]. The plan is made on the first call, before fft_in is
// filled (measuring overwrites the arrays it plans on), executed on its own
// arrays once, then reused on every other output array: all of them come
// from fftw_malloc and share its alignment.
void MansourFilter::measureShift(unsigned s) {
    auto* in = reinterpret_cast<fftw_complex*>(fft_in.get());
    auto* out = reinterpret_cast<fftw_complex*>(bucket_values[s].get());
    if (!plan_ready)
        plan = fftw_plan_dft_2d(num_buckets_v, num_buckets_h, in, out, FFTW_FORWARD, FFTW_MEASURE);
    const unsigned n_h = Kelvorant::n_h;
    for (unsigned k = 0; k < num_buckets_v; ++k)
        for (unsigned m = 0; m < num_buckets_h; ++m) {
            const GridPair at = sampledPosition(time_shifts[s], k, m);
            fft_in[k * num_buckets_h + m] = permuted_signal[at.first * n_h + at.second];
        }
    if (plan_ready) {
        fftw_execute_dft(plan, in, out);
    } else {
        plan_ready = true;
        fftw_execute(plan);
    }
}

void MansourFilter::scaleShift(unsigned s) {
    if (num_buckets < 1) return;
    const std::complex<double> scale(std::sqrt(static_cast<double>(Kelvorant::n)) / num_buckets,
                                     0.0);
    for (unsigned b = 0; b < num_buckets; ++b) bucket_values[s][b] *= scale;
}

// Mean magnitude over the shifts 1 .. T - 1; shift 0 is left out. One shift
// leaves nothing to average: 0 times 1 / 0.0 makes every power NaN.
void MansourFilter::calBucketPower() {
    std::fill(bucket_power.begin(), bucket_power.end(), 0.0);
    for (unsigned s = 1; s < num_shifts; ++s)
        for (unsigned b = 0; b < num_buckets; ++b) bucket_power[b] += std::abs(bucket_values[s][b]);
    const double factor = 1 / (num_shifts - 1.0);
    for (double& power : bucket_power) power *= factor;
}
