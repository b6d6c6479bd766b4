// The 2-D DFT of a slice by direct summation: the reference the tests hold
// the filter's measurements and the reconstructed spectra against.
#ifndef KELVORANT_TESTS_DFT_H
#define KELVORANT_TESTS_DFT_H

#include <complex>
#include <cstdint>
#include <vector>

// Non-negative remainder of x modulo size.
int64_t mod(int64_t x, int64_t size);

// exp(2 pi i (a / n_v + b / n_h)), a and b reduced onto the grid first.
std::complex<double> gridWave(int64_t a, int64_t b);

// The slice's spectrum by a direct 2-D DFT, divided by sqrt(n).
std::vector<std::complex<double>> spectrumOf(const std::vector<std::complex<double>>& slice);

#endif
