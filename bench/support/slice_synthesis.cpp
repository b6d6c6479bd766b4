/*
 * Makes test slices for the benchmark and compares spectra. Peaks drawn from the caller's
 * generator become samples, which take noise in place and pass through a forward DFT. Synthesis
 * and DFT each carry a factor 1 / sqrt(n), so a peak on a whole bin comes back with its own
 * complex value. Each draw advances the generator, so the order of calls decides what a seed
 * yields.
 */
#include "support/slice_synthesis.h"

#include <cmath>
#include <memory>

#include <fftw3.h>

#include "support/accuracy_metrics.h"

namespace Accuracy {

namespace {

constexpr double TWO_PI = 6.283185307179586;
// Position draws per peak before the grid counts as too crowded.
constexpr unsigned MAX_POSITION_DRAWS = 100000;

bool keepsDistance(const Peaks<double>& peak, const PeakList& earlier, unsigned n_v, unsigned n_h,
                   double min_distance) {
    for (const Peaks<double>& q : earlier)
        if (torusDistance(peak, q, n_v, n_h) < min_distance)
            return false;
    return true;
}

}  // namespace

PeakList spreadPeaks(std::mt19937& gen, unsigned n_v, unsigned n_h,
                     const std::vector<double>& amplitudes, double min_distance) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    PeakList peaks;
    for (double amplitude : amplitudes) {
        Peaks<double> peak{0.0, 0.0, std::polar(amplitude, TWO_PI * unit(gen))};
        unsigned draws = 0;
        do {
            // The first peak meets an empty list and passes at once. A later one may test
            // MAX_POSITION_DRAWS positions; needing one more ends the process, so a crowded grid
            // cannot loop forever.
            if (++draws > MAX_POSITION_DRAWS)
                Debug::fatalErrLn(Kelvorant::INVALID_PARAMETER,
                                  "spreadPeaks: no room for %zu peaks %g apart on %u x %u",
                                  amplitudes.size(), min_distance, n_v, n_h);
            peak.x = n_v * unit(gen);
            peak.y = n_h * unit(gen);
        } while (!keepsDistance(peak, peaks, n_v, n_h, min_distance));
        peaks.push_back(peak);
    }
    return peaks;
}

std::vector<std::complex<double>> modelSamples(const PeakList& peaks, unsigned n_v, unsigned n_h) {
    const double norm = 1.0 / std::sqrt(static_cast<double>(n_v) * n_h);
    std::vector<std::complex<double>> samples(size_t{n_v} * n_h);
    for (const Peaks<double>& peak : peaks)
        for (unsigned r = 0; r < n_v; ++r)
            for (unsigned c = 0; c < n_h; ++c)
                samples[size_t{r} * n_h + c] +=
                    peak.value * std::polar(norm, TWO_PI * (peak.x * r / n_v + peak.y * c / n_h));
    return samples;
}

double addSourceNoise(std::vector<std::complex<double>>& samples, double snr, std::mt19937& gen) {
    if (std::isinf(snr)) return 0.0;
    double energy = 0.0;
    for (const std::complex<double>& s : samples) energy += std::norm(s);
    // With a mean power of 4 and 20 dB, sigma2 is 0.01 * 4 = 0.04, the deviation per component 0.2
    // / 2 = 0.1 and the returned variance 0.04 / 4 = 0.01.
    const double sigma2 = std::pow(10.0, -snr / 10.0) * energy / static_cast<double>(samples.size());
    std::normal_distribution<double> noise(0.0, std::sqrt(sigma2) / 2.0);
    for (std::complex<double>& s : samples) s += std::complex<double>(noise(gen), noise(gen));
    return sigma2 / 4.0;
}

std::vector<std::complex<double>> unitarySpectrum(const std::vector<std::complex<double>>& samples,
                                                  unsigned n_v, unsigned n_h) {
    std::vector<std::complex<double>> in = samples, out(samples.size());
    // FFTW_ESTIMATE plans without overwriting the arrays, so the input can be filled first; it is
    // a copy because FFTW takes a non-const pointer.
    const std::unique_ptr<fftw_plan_s, decltype(&fftw_destroy_plan)> plan(
        fftw_plan_dft_2d(static_cast<int>(n_v), static_cast<int>(n_h),
                         reinterpret_cast<fftw_complex*>(in.data()),
                         reinterpret_cast<fftw_complex*>(out.data()), FFTW_FORWARD, FFTW_ESTIMATE),
        &fftw_destroy_plan);
    fftw_execute(plan.get());
    const double scale = 1.0 / std::sqrt(static_cast<double>(n_v) * n_h);
    for (std::complex<double>& v : out) v *= scale;
    return out;
}

double relativeDistance(const std::complex<double>* a, const std::vector<std::complex<double>>& b) {
    // Both sums hold squared magnitudes, so one root gives the ratio of norms; a needs at least
    // b.size() values.
    double diff = 0.0, norm = 0.0;
    for (size_t j = 0; j < b.size(); ++j) {
        diff += std::norm(a[j] - b[j]);
        norm += std::norm(b[j]);
    }
    return std::sqrt(diff / norm);
}

}  // namespace Accuracy
