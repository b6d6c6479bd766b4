/*
 * Computes the reference spectrum term by term, with gridWave supplying each factor and mod
 * keeping its phase small, so rounding does not grow with the products of indices.
 */
#include "support/dft.h"

#include <cmath>

#include "common/common.h"

namespace {

constexpr double TWO_PI = 6.283185307179586;

}  // namespace

// The remainder takes the sign of x, hence the added size: mod(-1, 15) is (-1 + 15) % 15 = 14.
int64_t mod(int64_t x, int64_t size) { return ((x % size) + size) % size; }

std::complex<double> gridWave(int64_t a, int64_t b) {
    // Held as doubles so that the divisions below are not integer divisions.
    const double n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    return std::polar(1.0, TWO_PI * (mod(a, Kelvorant::n_v) / n_v + mod(b, Kelvorant::n_h) / n_h));
}

std::vector<std::complex<double>> spectrumOf(const std::vector<std::complex<double>>& slice) {
    const int64_t n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    std::vector<std::complex<double>> spectrum(Kelvorant::n);
    for (int64_t f_v = 0; f_v < n_v; ++f_v)
        for (int64_t f_h = 0; f_h < n_h; ++f_h) {
            std::complex<double> sum;
            for (int64_t r = 0; r < n_v; ++r)
                for (int64_t c = 0; c < n_h; ++c)
                    sum += slice[r * n_h + c] * gridWave(-f_v * r, -f_h * c);
            spectrum[f_v * n_h + f_h] = sum / std::sqrt(static_cast<double>(Kelvorant::n));
        }
    return spectrum;
}
