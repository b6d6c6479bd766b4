// Measures of a recovered peak set against the true one: the optimal
// one-to-one matching of recovered to true peaks on the torus of the grid,
// and the Cramer-Rao bound of the true positions for the slice model
//   slice[r, c] = sum_k a_k exp(2 pi i (x_k r / n_v + y_k c / n_h)) / sqrt(n) + noise
// with circular complex Gaussian noise.
#ifndef KELVORANT_BENCH_ACCURACY_METRICS_H
#define KELVORANT_BENCH_ACCURACY_METRICS_H

#include <vector>

#include "common/common.h"
#include "filter/filter.h"
#include "params/params.h"

namespace Accuracy {

// The q-quantile of the values, linearly interpolated; NaN without any.
double quantile(std::vector<double> values, double q);

// The shortest signed offset from b to a on a ring of size N, in [-N/2, N/2].
double wrapOffset(double a, double b, unsigned N);

// The wrap-around Euclidean distance of two peak positions on an n_v x n_h
// grid.
double torusDistance(const Peaks<double>& a, const Peaks<double>& b, unsigned n_v, unsigned n_h);

// The minimum-cost assignment of a square cost matrix (Hungarian method):
// entry i is the column given to row i.
std::vector<int> assignMinCost(const std::vector<std::vector<double>>& cost);

// Pairs recovered peaks with true peaks one to one so that the number of
// pairs is largest and, among such pairings, the summed distance smallest;
// only pairs whose wrap-around Euclidean distance is at most gate count.
// Entry i is the recovered peak matched to true peak i, or -1 (missed).
std::vector<int> matchPeaks(const PeakList& truth, const PeakList& found, unsigned n_v,
                            unsigned n_h, double gate);

// Variance bounds of one peak's position, in squared bins.
struct PositionBound {
    double x;
    double y;
};

// The Cramer-Rao bound of every peak position of the model, with all peak
// positions and complex values unknown, from the samples marked in samples
// (n_v * n_h flags, row-major; null: every sample). noise_variance is the
// variance of each real component of the noise. Positions that the marked
// samples cannot identify (a singular Fisher information) get +inf.
std::vector<PositionBound> positionBound(const PeakList& peaks, unsigned n_v, unsigned n_h,
                                         double noise_variance, const bool* samples);

// The passes the vote made on the slice the bank last measured. Its soft
// factor starts at soft_power_threshold and rises by max(min_soft_threshold_step,
// (cap - start) / max_voting_iter), cap the smaller of max_soft_power_threshold
// and the smallest ratio of largest to smallest bucket power over the filters;
// every pass leaves its factor in each filter's soft_threshold, so the last
// pass's factor says how many passes ran.
unsigned votePasses(const std::vector<MansourFilter>& bank, const Params& p);

}  // namespace Accuracy

#endif
