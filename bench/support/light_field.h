// A synthetic light field of fronto-parallel planes and its slices, as the
// README's light-field section describes them. Views (r, c) lie on an
// n_v x n_h grid, pixels (p, q) on an n_x x n_y grid; a plane at disparity d
// shows the point of pixel (p, q) of view (0, 0) at pixel (p + d r, q + d c)
// of view (r, c). The slice of the spatial frequency (k, l) holds, at view
// (r, c), the views' spatial DFT at (k, l) (forward sign, unnormalised):
// its rows are the views along n_v.
#ifndef KELVORANT_BENCH_LIGHT_FIELD_H
#define KELVORANT_BENCH_LIGHT_FIELD_H

#include <complex>
#include <vector>

#include "common/common.h"

namespace LightField {

struct Geometry {
    unsigned n_v, n_h;  // views
    unsigned n_x, n_y;  // pixels
};

// One plane: its disparity in pixels per view and the spatial DFT of its
// image in view (0, 0), n_x * n_y values, row-major over (k, l).
struct Plane {
    double disparity;
    std::vector<std::complex<double>> texture;
};

// Planes at the given disparities with seeded random real textures: the
// amplitude of frequency f falls as 1 / (1 + |f|), like that of natural
// images; the Nyquist rows and columns are 0, so that a shift of the real
// image by any disparity stays real.
std::vector<Plane> randomPlanes(const Geometry& g, const std::vector<double>& disparities,
                                unsigned seed);

// The peaks of the slice of spatial frequency (k, l): one per plane, at
// x = -d k' n_v / n_x and y = -d l' n_h / n_y (modulo n_v and n_h), with k'
// and l' the signed frequencies of k and l, and the value sqrt(n_v n_h)
// times the plane's texture at (k, l).
PeakList planePeaks(const Geometry& g, const std::vector<Plane>& planes, unsigned k, unsigned l);

}  // namespace LightField

#endif
