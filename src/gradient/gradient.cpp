#include "gradient/gradient.h"

#include <algorithm>
#include <cmath>
#include <limits>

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
uint64_t addFilterRows(uint64_t rows, uint32_t num_shifts, uint32_t num_buckets) {
    const uint32_t filter_rows = (num_shifts - 1) * num_buckets;
    return rows + filter_rows;
}

uint64_t measurementRows(const std::vector<MansourFilter>& bank) {
    uint64_t rows = 0;
    for (const MansourFilter& filter : bank)
        rows = addFilterRows(rows, filter.num_shifts, filter.num_buckets);
    return rows;
}

// The rows the bank of the parameters will have, before any of it is built.
uint64_t measurementRows(const Params& p) {
    uint64_t rows = 0;
    for (unsigned i = 0; i < p.num_filters; ++i)
        rows = addFilterRows(rows, p.shifts[2 * i] + p.shifts[2 * i + 1], p.ws[2 * i] * p.ws[2 * i + 1]);
    return rows;
}

// More rows than a slot holds end the process. The message shows the 32-bit
// total through %d, so that a lone filter without shifts shows as -B; a
// total beyond 32 bits saturates at 2^32 - 1 and shows as -1.
void refuseRowsBeyondCapacity(uint64_t rows) {
    if (rows <= MAX_MEASUREMENT_ROWS) return;
    const uint32_t shown = static_cast<uint32_t>(std::min<uint64_t>(rows, UINT32_MAX));
    Debug::fatalErrLn(Kelvorant::MATRIX_TOO_LARGE,
                      "the total number of buckets %d clearly exceeds the allowed matrix size.",
                      static_cast<int>(shown));
}

void requireInRange(const char* key, unsigned value, unsigned low, unsigned high) {
    if (value < low || value > high)
        Debug::fatalErrLn(Kelvorant::INVALID_PARAMETER, "setParameters: %s = %u is outside %u to %u",
                          key, value, low, high);
}

// Every cell index is a signed 32-bit value, and the per-cell tables are
// sized by the 32-bit cell count.
void requireSliceSize() {
    const unsigned n_v = Kelvorant::n_v;
    const unsigned n_h = Kelvorant::n_h;
    requireInRange("n_v", n_v, 1, INT32_MAX);
    requireInRange("n_h", n_h, 1, INT32_MAX);
    const uint64_t cells = uint64_t{n_v} * n_h;
    if (cells > static_cast<uint64_t>(INT32_MAX))
        Debug::fatalErrLn(Kelvorant::INVALID_PARAMETER,
                          "setParameters: a slice of n_v x n_h = %u x %u has %llu cells, more "
                          "than %d",
                          n_v, n_h, static_cast<unsigned long long>(cells), INT32_MAX);
}

// Every check runs before anything is sized from the parameters.
void refuseUnusableBank(const Params& p) {
    requireSliceSize();
    requireInRange("residue_window_size", p.residue_window_size, 1, MAX_RESIDUE_WINDOW);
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
    refuseRowsBeyondCapacity(measurementRows(p));
}

// A stencil width, a move or a grid spacing of the position searches that
// is not a positive finite number would never end a descent or a grid.
void requirePositiveFinite(const char* name, double value) {
    if (!(value > 0.0) || !std::isfinite(value))
        Debug::fatalErrLn(Kelvorant::INVALID_PARAMETER,
                          "setParameters: %s is %g, not a positive finite number", name, value);
}

// Settings with which a position search would never end. The exhaustive
// grid runs from -range while below range by adding epsilon: an infinite
// range never ends it, and neither does an epsilon of at most half the
// spacing of doubles at range, which rounding can drop from an offset of
// that magnitude (below half the spacing range + epsilon == range; at
// exactly half, rounding to even keeps some offsets unchanged). A range of
// 0 or below tries no offset at all.
void refuseUnusableSearch(const Params& p) {
    requirePositiveFinite("delta", p.delta);
    requirePositiveFinite("step", p.step);
    requirePositiveFinite("epsilon", p.epsilon);
    if (!std::isfinite(p.range))
        Debug::fatalErrLn(Kelvorant::INVALID_PARAMETER, "setParameters: range is %g, not a finite number",
                          p.range);
    const double spacing = std::nextafter(p.range, std::numeric_limits<double>::infinity()) - p.range;
    if (p.range > 0.0 && 2.0 * p.epsilon <= spacing)
        Debug::fatalErrLn(Kelvorant::INVALID_PARAMETER,
                          "setParameters: epsilon is %g, too small to change an offset of range %g",
                          p.epsilon, p.range);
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
    Utils::AllocationScope scope("the tables of filter %u", i);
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
    Utils::AllocationScope scope("the per-cell buffers of the recovery");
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
    refuseUnusableSearch(*p);
    deallocateBuffers();
    num_filters = p->num_filters;
    params = p;
    {
        Utils::AllocationScope scope("the bank of %u filters", num_filters);
        filters = std::vector<MansourFilter>(num_filters);
    }
    for (unsigned i = 0; i < num_filters; ++i) setUpFilter(i);
    allocateCellBuffers();
}

void Gradient::setRecovery() {
    if (!hasBank()) Debug::fatalErrLn(Kelvorant::NULL_POINTER, "resetFilters: null pointer");
    const uint64_t rows = measurementRows(filters);
    refuseRowsBeyondCapacity(rows);
    Utils::AllocationScope scope("the bucket tables of the equation slots");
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
