#include "support/accuracy_metrics.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include <Eigen/Dense>

namespace Accuracy {

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(v.begin(), v.end());
    const double at = q * (v.size() - 1);
    const size_t lo = static_cast<size_t>(at);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (at - lo) * (v[hi] - v[lo]);
}

double torusDistance(const Peaks<double>& a, const Peaks<double>& b, unsigned n_v, unsigned n_h) {
    return std::hypot(wrapOffset(a.x, b.x, n_v), wrapOffset(a.y, b.y, n_h));
}

namespace {

constexpr double TWO_PI = 6.283185307179586;
constexpr double INF = std::numeric_limits<double>::infinity();
// Stands for "no pair" in the matching's cost matrix: larger than any
// distance on a grid of a few hundred bins, and still exact in sums.
constexpr double NO_PAIR = 1e9;
// Eigenvalues of the Fisher information below this share of the largest
// count as zero: the parameters are not identifiable from the samples.
constexpr double SINGULAR_SHARE = 1e-12;
// Parameters of one peak in the Fisher information: x, y, Re a, Im a.
constexpr int PARAMS_PER_PEAK = 4;


// The vote's own reading of the bucket powers (NaN powers passed over, a
// filter whose ratio is not a number left out).
double smallestPowerRatio(const std::vector<MansourFilter>& bank) {
    double smallest_ratio = INF;
    for (const MansourFilter& filter : bank) {
        double largest = 0.0, smallest = INF;
        for (double power : filter.bucket_power) {
            if (std::isnan(power)) continue;
            largest = std::max(largest, power);
            smallest = std::min(smallest, power);
        }
        const double ratio = largest / smallest;
        if (!std::isnan(ratio)) smallest_ratio = std::min(smallest_ratio, ratio);
    }
    return smallest_ratio;
}

}  // namespace

double wrapOffset(double a, double b, unsigned N) {
    const double size = N;
    double d = std::fmod(a - b, size);
    if (d > size / 2) d -= size;
    if (d < -size / 2) d += size;
    return d;
}

// Shortest augmenting paths with row and column potentials, O(N^3); rows
// and columns are numbered from 1 inside, column 0 is the path's root.
std::vector<int> assignMinCost(const std::vector<std::vector<double>>& cost) {
    const size_t N = cost.size();
    std::vector<double> row_pot(N + 1, 0.0), col_pot(N + 1, 0.0);
    std::vector<size_t> row_of_col(N + 1, 0), way(N + 1, 0);
    for (size_t i = 1; i <= N; ++i) {
        row_of_col[0] = i;
        size_t col = 0;
        std::vector<double> min_slack(N + 1, INF);
        std::vector<bool> used(N + 1, false);
        do {
            used[col] = true;
            const size_t row = row_of_col[col];
            double delta = INF;
            size_t next = 0;
            for (size_t j = 1; j <= N; ++j) {
                if (used[j]) continue;
                const double slack = cost[row - 1][j - 1] - row_pot[row] - col_pot[j];
                if (slack < min_slack[j]) {
                    min_slack[j] = slack;
                    way[j] = col;
                }
                if (min_slack[j] < delta) {
                    delta = min_slack[j];
                    next = j;
                }
            }
            for (size_t j = 0; j <= N; ++j) {
                if (used[j]) {
                    row_pot[row_of_col[j]] += delta;
                    col_pot[j] -= delta;
                } else {
                    min_slack[j] -= delta;
                }
            }
            col = next;
        } while (row_of_col[col] != 0);
        do {
            const size_t prev = way[col];
            row_of_col[col] = row_of_col[prev];
            col = prev;
        } while (col != 0);
    }
    std::vector<int> assignment(N, -1);
    for (size_t j = 1; j <= N; ++j) assignment[row_of_col[j] - 1] = static_cast<int>(j - 1);
    return assignment;
}

// Rows: the true peaks, then one stand-in per recovered peak; columns: the
// recovered peaks, then one stand-in per true peak. A peak left unmatched
// costs `alone` (paired with a stand-in), two stand-ins cost nothing, so a
// pair at distance d within the gate saves 2 alone - d. With alone above
// half of any pairing's summed distance (at most min(T, F) gate), one pair
// more always wins: the optimum has the most pairs and among them the
// smallest summed distance.
std::vector<int> matchPeaks(const PeakList& truth, const PeakList& found, unsigned n_v,
                            unsigned n_h, double gate) {
    const size_t T = truth.size(), F = found.size(), N = T + F;
    const double alone = gate * static_cast<double>(N);
    std::vector<std::vector<double>> cost(N, std::vector<double>(N, 0.0));
    size_t i = 0;
    for (const Peaks<double>& t : truth) {
        size_t j = 0;
        for (const Peaks<double>& f : found) {
            const double d = torusDistance(t, f, n_v, n_h);
            cost[i][j++] = d <= gate ? d : NO_PAIR;
        }
        for (; j < N; ++j) cost[i][j] = alone;
        ++i;
    }
    for (; i < N; ++i)
        for (size_t j = 0; j < F; ++j) cost[i][j] = alone;

    const std::vector<int> assignment = assignMinCost(cost);
    std::vector<int> match(T, -1);
    for (size_t t = 0; t < T; ++t) {
        const int j = assignment[t];
        if (static_cast<size_t>(j) < F && cost[t][j] < NO_PAIR) match[t] = j;
    }
    return match;
}

// Fisher information of the real parameters for unit noise variance per
// component: Re(J^H J) over the marked samples, J the derivatives of the
// complex model samples. The bound is its inverse times the variance.
std::vector<PositionBound> positionBound(const PeakList& peaks, unsigned n_v, unsigned n_h,
                                         double noise_variance, const bool* samples) {
    const int K = static_cast<int>(peaks.size());
    const int P = PARAMS_PER_PEAK * K;
    const double norm = 1.0 / std::sqrt(static_cast<double>(n_v) * n_h);
    Eigen::MatrixXcd jacobian_row(1, P);
    Eigen::MatrixXd fisher = Eigen::MatrixXd::Zero(P, P);
    for (unsigned r = 0; r < n_v; ++r)
        for (unsigned c = 0; c < n_h; ++c) {
            if (samples != nullptr && !samples[r * n_h + c]) continue;
            int k = 0;
            for (const Peaks<double>& peak : peaks) {
                const double phase = TWO_PI * (peak.x * r / n_v + peak.y * c / n_h);
                const std::complex<double> e = std::polar(norm, phase);
                const std::complex<double> i_ae = Kelvorant::I * peak.value * e;
                jacobian_row(0, PARAMS_PER_PEAK * k) = i_ae * (TWO_PI * r / n_v);
                jacobian_row(0, PARAMS_PER_PEAK * k + 1) = i_ae * (TWO_PI * c / n_h);
                jacobian_row(0, PARAMS_PER_PEAK * k + 2) = e;
                jacobian_row(0, PARAMS_PER_PEAK * k + 3) = Kelvorant::I * e;
                ++k;
            }
            fisher += (jacobian_row.adjoint() * jacobian_row).real();
        }

    std::vector<PositionBound> bounds(K, PositionBound{INF, INF});
    if (K == 0) return bounds;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(fisher);
    const Eigen::VectorXd& lambda = eigen.eigenvalues();  // ascending
    if (!(lambda(0) > SINGULAR_SHARE * lambda(P - 1))) return bounds;
    const Eigen::MatrixXd inverse =
        eigen.eigenvectors() * lambda.cwiseInverse().asDiagonal() * eigen.eigenvectors().transpose();
    for (int k = 0; k < K; ++k) {
        bounds[k].x = noise_variance * inverse(PARAMS_PER_PEAK * k, PARAMS_PER_PEAK * k);
        bounds[k].y = noise_variance * inverse(PARAMS_PER_PEAK * k + 1, PARAMS_PER_PEAK * k + 1);
    }
    return bounds;
}

// The factors are replayed by the vote's own additions, so the last one is
// met exactly.
unsigned votePasses(const std::vector<MansourFilter>& bank, const Params& p) {
    if (bank.empty()) return 0;
    const double first = p.soft_power_threshold;
    const double cap = std::min(p.max_soft_power_threshold, smallestPowerRatio(bank));
    const double step =
        std::max(p.min_soft_threshold_step, (cap - first) / static_cast<double>(p.max_voting_iter));
    const double last = bank.front().soft_threshold;
    unsigned passes = 1;
    for (double soft = first; soft < last && soft + step > soft; soft += step) ++passes;
    return passes;
}

}  // namespace Accuracy
