#include "gradient/templates.h"

#include <cmath>

namespace {

constexpr double PI = 3.141592653589793;
constexpr double TWO_PI = 6.283185307179586;
constexpr double LARGEST_DOUBLE = 1.7976931348623157e308;

// D(d, N): the value at bin k of the N-point DFT, divided by N, of a unit
// exponential at frequency k - d; exactly 1 where the ratio is 0/0.
// D repeats every N bins. Within half a bin of +-N both sines of the ratio
// are near 0 and it loses its digits (D at the largest double below 15
// would come out as 0.634 instead of 1), so D is taken at the offset one
// period closer to 0, which the subtraction gives exactly.
std::complex<double> dirichlet(double d, unsigned N) {
    const double period = N;
    if (std::fabs(std::fabs(d) - period) < 0.5) d = d > 0.0 ? d - period : d + period;
    const double q = sincN(d, N);
    if (q != q) return {1.0, 0.0};
    const double t = ((static_cast<double>(N) - 1.0) * (-PI)) / N * d;
    const std::complex<double> e = std::exp(Kelvorant::I * t);
    return {q * e.real(), q * e.imag()};
}

std::complex<double> unitSample(double k, double f, unsigned N) {
    return std::exp(Kelvorant::I * ((k * TWO_PI) * f) / static_cast<double>(N)) /
           std::sqrt(static_cast<double>(N));
}

}  // namespace

double sincN(double d, unsigned N) {
    const double a = PI * d;
    const double q = std::sin(a) / std::sin(a / N) / static_cast<double>(N);
    if (std::fabs(q) > LARGEST_DOUBLE)
        Debug::fatalErrLn(Kelvorant::INFINITY_VALUE, "sincN: get infinity value");
    return q;
}

void generateSincTemplate(double x, double y, SincForm form) {
    if (Utils::horizontalSinc.empty() || Utils::verticalSinc.empty())
        Debug::fatalErrLn(Kelvorant::NULL_POINTER, "generateSincTemplate: null pointer");
    const unsigned n_v = Kelvorant::n_v;
    const unsigned n_h = Kelvorant::n_h;
    // Buffers allocated for a smaller grid would be written past their end.
    if (Utils::verticalSinc.size() < n_v || Utils::horizontalSinc.size() < n_h)
        Debug::fatalErrLn(Kelvorant::NULL_POINTER,
                          "generateSincTemplate: sinc buffers of %zu and %zu entries for a %u x %u grid",
                          Utils::verticalSinc.size(), Utils::horizontalSinc.size(), n_v, n_h);
    if (form == SincForm::Dirichlet) {
        for (unsigned k = 0; k < n_v; ++k) Utils::verticalSinc[k] = dirichlet(k - x, n_v);
        for (unsigned k = 0; k < n_h; ++k) Utils::horizontalSinc[k] = dirichlet(k - y, n_h);
    } else {
        for (unsigned k = 0; k < n_v; ++k) Utils::verticalSinc[k] = unitSample(k, x, n_v);
        for (unsigned k = 0; k < n_h; ++k) Utils::horizontalSinc[k] = unitSample(k, y, n_h);
    }
}


namespace {

// round(x) wrapped into [0, N). Wrapping the rounded double first keeps
// positions beyond the 32-bit range defined; within it the result is the
// same as wrapping the rounded integer.
int32_t wrappedCell(double x, unsigned N) {
    double r = std::fmod(std::round(x), static_cast<double>(N));
    if (r < 0) r += N;
    return static_cast<int32_t>(r);
}

}  // namespace

unsigned peakBucket(const Peaks<double>& peak, const Filter& filter) {
    const int32_t v = wrappedCell(peak.x, Kelvorant::n_v);
    const int32_t h = wrappedCell(peak.y, Kelvorant::n_h);
    return static_cast<unsigned>(filter.cell_bucket[v * Kelvorant::n_h + h]);
}

unsigned rowsPerBucket(const Filter& filter) {
    const unsigned shifts = filter.num_shifts;
    return shifts > 1 ? shifts - 1 : 0;
}
