// The records of the filter bank: each hashes the frequency grid of a slice
// into a small grid of buckets through a 2x2 integer permutation, an offset
// and several time shifts, and measures a slice bucket by bucket.
#ifndef KELVORANT_FILTER_H
#define KELVORANT_FILTER_H

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <fftw3.h>

#include "common/common.h"

// A (row, column) pair: a time shift, a cell, a time position.
using GridPair = std::pair<int32_t, int32_t>;

class Filter {
public:
    unsigned num_buckets_v = 0;
    unsigned num_buckets_h = 0;
    unsigned num_buckets = 0;
    int32_t init_shift_v = 0;
    int32_t init_shift_h = 0;
    unsigned num_shifts_v = 0;
    unsigned num_shifts_h = 0;
    unsigned num_shifts = 0;
    std::vector<GridPair> time_shifts;
    std::vector<Utils::FftwBuffer> bucket_values;              // [shift][bucket]
    std::vector<std::vector<std::complex<double>>> shift_coeffs;  // [shift][cell]
    std::vector<double> bucket_power;
    std::vector<unsigned> large_buckets;
    unsigned num_large_buckets = 0;
    std::unique_ptr<bool[]> is_large_bucket;
    double min_large_power = 0.0;
    double hard_threshold = 0.0;
    double soft_threshold = 0.0;
    std::vector<GridPair> bucket_cells;
    std::vector<int32_t> cell_bucket;
    std::array<int32_t, 4> perm_matrix{};
    std::array<int32_t, 2> freq_offset{};
    std::array<int32_t, 4> inv_perm_matrix{};
    std::array<int32_t, 2> inv_freq_offset{};
    bool is_identity = false;
    fftw_plan plan = nullptr;
    bool plan_ready = false;
    Utils::FftwBuffer fft_in;
    std::vector<std::complex<double>> permuted_signal;

    Filter() = default;
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    ~Filter();

    void setSizeAndShifts(unsigned num_buckets_v, unsigned num_buckets_h, int init_shift_v,
                          int init_shift_h, unsigned num_shifts_v, unsigned num_shifts_h);
    void calTimeShifts();
    void allocateBucketCoeffs();
    void deallocateBucketCoeffs();
    void setInverseMatrix();

private:
    // Destroys the plan, if one was made; the next measurement makes a new one.
    void releasePlan();
};

class MansourFilter : public Filter {
public:
    void calBucketCoeffs();
    void generateSamplingTable(bool* table) const;
    void runFilter(const std::complex<double>* slice);

private:
    void getPermutedTimeSignal(const std::complex<double>* slice);

    // The permuted cell (r', c') of frequency cell (r, c); (r, c) itself for the identity.
    GridPair permutedCell(int32_t r, int32_t c) const;
    // The slice sample that lands on time position (j, i) of the permuted
    // signal: the transpose of Q applied to (j, i).
    GridPair sampleBehind(int64_t j, int64_t i) const;
    // Time position of entry (k, m) of the subsampled grid at a shift, wrapped into the slice.
    GridPair sampledPosition(const GridPair& shift, unsigned k, unsigned m) const;
    void calShiftCoeffs();
    void listBucketCells();
    void mapCellsToBuckets();
    void measureShift(unsigned s);
    void scaleShift(unsigned s);
    void calBucketPower();
};

#endif
