#include "support/light_field.h"

#include <cmath>
#include <random>

#include "main/sfft.h"

namespace LightField {

using Complex = std::complex<double>;

namespace {

// Whether the signed frequency i on a ring of N is the ambiguous Nyquist
// one of an even N.
bool isNyquist(unsigned i, unsigned N) { return N % 2 == 0 && i == N / 2; }

// u on [0, N), for any u (a remainder just below 0 would round up to N).
double onAxis(double u, unsigned N) {
    const double r = std::fmod(u, N);
    return r < 0.0 && r + N < N ? r + N : r < 0.0 ? 0.0 : r;
}

}  // namespace

std::vector<Plane> randomPlanes(const Geometry& g, const std::vector<double>& disparities,
                                unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<Plane> planes;
    for (double d : disparities) {
        std::vector<Complex> draw(size_t{g.n_x} * g.n_y);
        for (Complex& v : draw) v = Complex(normal(gen), normal(gen));
        Plane plane{d, std::vector<Complex>(draw.size())};
        for (unsigned k = 0; k < g.n_x; ++k)
            for (unsigned l = 0; l < g.n_y; ++l) {
                if (isNyquist(k, g.n_x) || isNyquist(l, g.n_y)) continue;
                const double f = std::hypot(ringValue(static_cast<int>(k), g.n_x),
                                            ringValue(static_cast<int>(l), g.n_y));
                // A real image: the value at -f is the conjugate of the one at f.
                const unsigned mk = (g.n_x - k) % g.n_x, ml = (g.n_y - l) % g.n_y;
                const Complex hermitian = 0.5 * (draw[k * g.n_y + l] + std::conj(draw[mk * g.n_y + ml]));
                plane.texture[k * g.n_y + l] = hermitian / (1.0 + f);
            }
        planes.push_back(plane);
    }
    return planes;
}

PeakList planePeaks(const Geometry& g, const std::vector<Plane>& planes, unsigned k, unsigned l) {
    const double k_signed = ringValue(static_cast<int>(k), g.n_x);
    const double l_signed = ringValue(static_cast<int>(l), g.n_y);
    const double root_n = std::sqrt(static_cast<double>(g.n_v) * g.n_h);
    PeakList peaks;
    for (const Plane& plane : planes) {
        const double x = -plane.disparity * k_signed * g.n_v / g.n_x;
        const double y = -plane.disparity * l_signed * g.n_h / g.n_y;
        peaks.push_back({onAxis(x, g.n_v), onAxis(y, g.n_h),
                         root_n * plane.texture[size_t{k} * g.n_y + l]});
    }
    return peaks;
}

}  // namespace LightField
