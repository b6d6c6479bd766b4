// The synthetic light field of the benchmarks against one built pixel by
// pixel: views of planes shifted by their disparity, then the spatial DFT
// of every view at one frequency, as the README's light-field section makes
// a slice. Its peaks must be where planePeaks puts them.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "main/sfft.h"
#include "support/light_field.h"
#include "support/recovery_fixture.h"

namespace {

using LightField::Geometry;
using LightField::Plane;

// The image of a plane in view (r, c) at pixel (p, q): its texture, shifted
// by d r and d c pixels, summed over the signed frequencies (the band-limited
// image, so that a shift by a fraction of a pixel is exact).
Complex pixel(const Geometry& g, const Plane& plane, unsigned r, unsigned c, unsigned p, unsigned q) {
    Complex sum;
    for (unsigned k = 0; k < g.n_x; ++k)
        for (unsigned l = 0; l < g.n_y; ++l) {
            const double fk = ringValue(static_cast<int>(k), g.n_x);
            const double fl = ringValue(static_cast<int>(l), g.n_y);
            const double phase = fk * (p - plane.disparity * r) / g.n_x + fl * (q - plane.disparity * c) / g.n_y;
            sum += plane.texture[k * g.n_y + l] * std::polar(1.0, 2 * PI * phase);
        }
    return sum / static_cast<double>(g.n_x * g.n_y);
}

// The slice of spatial frequency (k, l): at view (r, c) the forward DFT of
// the view's image (all planes added) at (k, l).
std::vector<Complex> sliceFromViews(const Geometry& g, const std::vector<Plane>& planes, unsigned k,
                                    unsigned l, double* largest_imaginary_pixel) {
    std::vector<Complex> slice(g.n_v * g.n_h);
    for (unsigned r = 0; r < g.n_v; ++r)
        for (unsigned c = 0; c < g.n_h; ++c)
            for (unsigned p = 0; p < g.n_x; ++p)
                for (unsigned q = 0; q < g.n_y; ++q) {
                    Complex image;
                    for (const Plane& plane : planes) image += pixel(g, plane, r, c, p, q);
                    *largest_imaginary_pixel = std::max(*largest_imaginary_pixel, std::abs(image.imag()));
                    const double phase = -static_cast<double>(k) * p / g.n_x - static_cast<double>(l) * q / g.n_y;
                    slice[r * g.n_h + c] += image * std::polar(1.0, 2 * PI * phase);
                }
    return slice;
}

// Views and pixels of unequal sizes on both axes, so that an exchanged axis
// or size shows; disparities of both signs, one of them a whole pixel.
TEST(LightField, PlanePeaksAreThoseOfTheViewsSpatialDft) {
    const Geometry g{5, 3, 8, 6};
    const std::vector<Plane> planes = LightField::randomPlanes(g, {-0.7, 1.0, 0.35}, 7);
    setGrid(g.n_v, g.n_h);
    const unsigned frequencies[][2] = {{1, 2}, {3, 5}, {6, 1}, {0, 4}, {0, 0}};
    for (const auto& f : frequencies) {
        SCOPED_TRACE(testing::Message() << "k = " << f[0] << ", l = " << f[1]);
        double imaginary = 0.0;
        const std::vector<Complex> views = sliceFromViews(g, planes, f[0], f[1], &imaginary);
        const std::vector<Complex> peaks = sliceOf(LightField::planePeaks(g, planes, f[0], f[1]));
        EXPECT_LT(imaginary, 1e-9);  // real images
        double largest = 0.0;
        for (const Complex& v : views) largest = std::max(largest, std::abs(v));
        EXPECT_GT(largest, 0.05);  // a slice of its own, not the Nyquist zeros
        for (size_t i = 0; i < views.size(); ++i) EXPECT_LT(std::abs(views[i] - peaks[i]), 1e-9) << i;
    }
}

}  // namespace
