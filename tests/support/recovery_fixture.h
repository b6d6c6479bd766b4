// A recovery object over a bank of filters, set up as the program sets it up,
// and the inputs the tests feed it: the grid, the parameter arrays of a bank,
// a slice that holds given peaks and random measurements.
#ifndef KELVORANT_TESTS_RECOVERY_FIXTURE_H
#define KELVORANT_TESTS_RECOVERY_FIXTURE_H

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gradient/gradient.h"
#include "params/params.h"

constexpr double PI = 3.141592653589793;
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Sets the slice grid to n_v x n_h and sizes the two sinc templates for it.
void setGrid(unsigned n_v, unsigned n_h);

// One filter as the parameter arrays describe it.
struct FilterSetting {
    unsigned b_v, b_h;  // bucket grid
    unsigned t_v, t_h;  // shift counts
    std::array<unsigned, 4> p = {1, 0, 0, 1};
    std::array<int, 2> t = {0, 0};
    std::array<int, 2> first_shift = {0, 0};
};

// Parameters whose filter arrays describe the bank, in bank order; a residue
// window of 4 and no scaling threshold, the rest at the defaults.
std::unique_ptr<Params> bankParams(const std::vector<FilterSetting>& bank);

// The parameters outlive the recovery object that points at them.
struct Recovery {
    std::unique_ptr<Params> params;
    std::unique_ptr<Gradient> gradient;
};

// The grid set, then a recovery object over the bank with its parameters
// read and its slots bound, as the program does before the first slice; the
// error flag cleared.
Recovery setUp(unsigned n_v, unsigned n_h, const std::vector<FilterSetting>& bank);

// The same over parameters of one's own, the grid their n_v x n_h.
Recovery setUp(std::unique_ptr<Params> params);

// The parameters of a parameter file, read as the program reads them; a
// peak count or an array length the reader refuses fails the test.
std::unique_ptr<Params> fileParams(const std::string& path);

// The same for a shipped example file (a name in examples/).
std::unique_ptr<Params> exampleParams(const char* file);

// Four filters of co-prime or equal grids: identity, general and diagonal
// permutations, offsets and first shifts away from 0. Inline, so that it is
// built before the tables of a test file that copy it.
inline const std::vector<FilterSetting> MIXED_BANK = {
    {5, 5, 2, 2, {1, 0, 0, 1}, {0, 0}, {1, 2}},
    {3, 3, 1, 2, {2, 1, 1, 1}, {1, 0}, {3, 1}},
    {5, 3, 2, 1, {2, 0, 0, 7}, {3, 4}, {0, 5}},
    {3, 5, 1, 2, {1, 2, 0, 1}, {2, 2}, {4, 4}},
};

// Time samples of a sum of peaks, as a slice whose spectrum (DFT / sqrt(n))
// holds exactly those peaks. Synthesised on the grid set last.
std::vector<Complex> sliceOf(const PeakList& peaks);

// Uniform random measurements in [-1, 1) + i [-1, 1) for every slot, from
// the given seed: systems to build and edit without measuring a slice.
void randomMeasurements(Gradient& g, unsigned seed);

// count peaks spread over the grid set last, value 0.
PeakList spreadPeaks(unsigned count);

// Whether count elements hold the same bits.
template <typename T>
bool sameBits(const T* a, const T* b, size_t count) {
    // An empty copy has no storage; memcmp must not see its null pointer.
    return count == 0 || std::memcmp(a, b, count * sizeof(T)) == 0;
}

#endif
