// Test slices of the benchmark's own, beside those of the system's random
// source: peaks of given amplitudes at off-grid positions, their time samples
// under the slice model of accuracy_metrics.h, noise added the way the random
// source adds it, and the relative distance of two spectra or sample sets.
#ifndef KELVORANT_BENCH_SLICE_SYNTHESIS_H
#define KELVORANT_BENCH_SLICE_SYNTHESIS_H

#include <complex>
#include <random>
#include <vector>

#include "common/common.h"

namespace Accuracy {

// One peak per amplitude, each with a uniform phase and a position uniform
// on the n_v x n_h grid, redrawn until its wrap-around Euclidean distance to
// every earlier peak is at least min_distance.
PeakList spreadPeaks(std::mt19937& gen, unsigned n_v, unsigned n_h,
                     const std::vector<double>& amplitudes, double min_distance);

// The noise-free time samples of the peaks, row-major:
//   sum_k a_k exp(2 pi i (x_k r / n_v + y_k c / n_h)) / sqrt(n).
std::vector<std::complex<double>> modelSamples(const PeakList& peaks, unsigned n_v, unsigned n_h);

// Adds complex Gaussian noise at snr dB as the random source does: sigma^2 =
// 10^(-snr / 10) E / n with E the energy of the samples, and a standard
// deviation of sigma / 2 per component. Returns the variance per component
// (0 for an infinite snr, which adds nothing).
double addSourceNoise(std::vector<std::complex<double>>& samples, double snr, std::mt19937& gen);

// The spectrum of row-major samples: their 2-D DFT divided by sqrt(n).
std::vector<std::complex<double>> unitarySpectrum(const std::vector<std::complex<double>>& samples,
                                                  unsigned n_v, unsigned n_h);

// ||a - b|| / ||b|| over the size of b.
double relativeDistance(const std::complex<double>* a, const std::vector<std::complex<double>>& b);

}  // namespace Accuracy

#endif
