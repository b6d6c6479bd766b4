#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/common.h"
#include "main/sfft.h"
#include "params/params.h"
#include "support/light_field.h"
#include "support/recovery_fixture.h"

namespace {

TEST(RingValue, SignedValueOnTheRing) {
    struct Case {
        int i;
        unsigned N;
        int expected;
    };
    const Case cases[] = {{0, 480, 0},    {1, 480, 1},  {239, 480, 239}, {240, 480, -240},
                          {479, 480, -1}, {7, 15, 7},   {8, 15, -7},     {14, 15, -1},
                          {-1, 15, -1},   {481, 480, 1}};
    for (const Case& c : cases) EXPECT_EQ(ringValue(c.i, c.N), c.expected) << c.i << " on " << c.N;
}

// The cells a mask allows, as one string per row ('#' allowed).
std::vector<std::string> maskRows(int index0, int index1, bool consistent) {
    setGrid(15, 15);
    Params p;
    p.lam_thickness = 6;
    p.camera_pixel_consistent = consistent;
    p.n_x = 480;
    p.n_y = 640;
    std::vector<char> cells(Kelvorant::n);
    bool* mask = reinterpret_cast<bool*>(cells.data());
    testing::internal::CaptureStderr();
    fillAllowedCells(mask, index0, index1, p);
    testing::internal::GetCapturedStderr();
    std::vector<std::string> rows;
    for (unsigned v = 0; v < 15; ++v) {
        std::string row;
        for (unsigned h = 0; h < 15; ++h) row += mask[v * 15 + h] ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

TEST(AllowedCells, BandAroundTheLineOfTheIndices) {
    // Indices (1, 0) give w_x = 1, w_y = 0: the columns with |dh| < 6.
    const std::string band = "######....#####";
    EXPECT_EQ(maskRows(1, 0, true), std::vector<std::string>(15, band));
    // Without camera-pixel consistency the two indices swap roles: rows.
    std::vector<std::string> rows;
    for (char c : band) rows.push_back(std::string(15, c));
    EXPECT_EQ(maskRows(1, 0, false), rows);
}

TEST(AllowedCells, ZeroDirectionAllowsTheZeroCellOnly) {
    std::vector<std::string> only_zero(15, std::string(15, '.'));
    only_zero[0][0] = '#';
    EXPECT_EQ(maskRows(0, 0, true), only_zero);
    // 480 and 640 lie on the rings of n_x and n_y at 0.
    EXPECT_EQ(maskRows(480, 640, true), only_zero);
}

TEST(AllowedCells, DirectionLineIsPrinted) {
    setGrid(15, 15);
    Params p;
    p.camera_pixel_consistent = true;
    std::vector<char> cells(Kelvorant::n);
    testing::internal::CaptureStderr();
    fillAllowedCells(reinterpret_cast<bool*>(cells.data()), 240, 0, p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "w_x = -240, w_y = 0.\n");
}

TEST(Adjacency, IndexDifferencesWrapBySliceSize) {
    setGrid(15, 15);
    struct Case {
        int index0, index1;
        bool adjacent;
    };
    // Previous slice at (3, 7).
    const Case cases[] = {{4, 7, true},  {2, 7, true},   {3, 8, true},   {3, 6, true}, {3, 7, false},
                          {19, 7, true}, {4, 8, false}, {18, 7, false}, {3, 23, true}};
    for (const Case& c : cases)
        EXPECT_EQ(isAdjacent(3, 7, c.index0, c.index1), c.adjacent) << c.index0 << ", " << c.index1;
}

// x on 15 rows, y on 10 columns. A coordinate on its axis keeps every bit
// (0.1 + 15 - 15 would not); the others land in [0, size).
TEST(WrapOntoSlice, CoordinatesOffTheSliceLandOnIt) {
    setGrid(15, 10);
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double u, wrapped_x, wrapped_y;
    };
    const Case cases[] = {
        {0.1, 0.1, 0.1},      {0.0, 0.0, 0.0},         {9.75, 9.75, 9.75},   {14.5, 14.5, 4.5},
        {15.0, 0.0, 5.0},     {18.75, 3.75, 8.75},     {-7.5, 7.5, 2.5},     {-37.5, 7.5, 2.5},
        {-1e-17, 0.0, 0.0},   {-0.25, 14.75, 9.75},    {inf, inf, inf},      {-inf, -inf, -inf},
    };
    for (const Case& c : cases) {
        PeakList peaks = {{c.u, c.u, {1.0, 2.0}}};
        wrapOntoSlice(peaks);
        EXPECT_EQ(peaks.front().x, c.wrapped_x) << c.u;
        EXPECT_EQ(peaks.front().y, c.wrapped_y) << c.u;
        EXPECT_EQ(peaks.front().value, Complex(1.0, 2.0));
    }
    PeakList not_a_number = {{std::nan(""), 3.0, {}}};
    wrapOntoSlice(not_a_number);
    EXPECT_TRUE(std::isnan(not_a_number.front().x));
    EXPECT_EQ(not_a_number.front().y, 3.0);
}

// ---------------------------------------------------------------------------
// The band and the slices of a light field (README, "A light field"): the
// slice of spatial frequency (k, l) holds the peaks of planes at every
// disparity on the line through the zero frequency along (k, l), scaled by
// the view and pixel sizes. The index paired with the slice's columns must
// be negated for the band to follow that line: index 1 (-l modulo n_y) when
// camera_pixel_consistent holds, index 0 (-k modulo n_x) when it does not
// (the slice's rows are then the views along the second pixel axis).

struct LightFieldCase {
    unsigned n_x, n_y;  // pixels
    unsigned k, l;      // spatial frequency
    bool consistent;    // camera_pixel_consistent
};

// A plane at each disparity, no peak wrapping around the 15 x 15 slice.
const std::vector<double> DISPARITIES = {-0.9, -0.6, -0.3, -0.1, 0.2, 0.5, 0.7, 0.9};

LightField::Plane flatPlane(const LightField::Geometry& g, double disparity) {
    return {disparity, std::vector<Complex>(size_t{g.n_x} * g.n_y, Complex(1.0, 0.0))};
}

// The peaks of one plane per disparity in the slice of (k, l). Without
// camera-pixel consistency the rows are the views along the second pixel
// axis: the slice is that of the light field with both pixel axes exchanged.
PeakList slicePeaks(const LightFieldCase& c, const std::vector<double>& disparities) {
    const LightField::Geometry g = c.consistent ? LightField::Geometry{15, 15, c.n_x, c.n_y}
                                                : LightField::Geometry{15, 15, c.n_y, c.n_x};
    std::vector<LightField::Plane> planes;
    for (double d : disparities) planes.push_back(flatPlane(g, d));
    return c.consistent ? LightField::planePeaks(g, planes, c.k, c.l) : LightField::planePeaks(g, planes, c.l, c.k);
}

// The slice indices the README prescribes, or the plain (k, l).
std::pair<int, int> sliceIndices(const LightFieldCase& c, bool negated) {
    if (!negated) return {static_cast<int>(c.k), static_cast<int>(c.l)};
    if (c.consistent) return {static_cast<int>(c.k), static_cast<int>((c.n_y - c.l) % c.n_y)};
    return {static_cast<int>((c.n_x - c.k) % c.n_x), static_cast<int>(c.l)};
}

// The band of the slice under the settings p, with lam_thickness. (A
// parameter record of its own would release the sinc buffers with it.)
std::vector<char> bandOf(const LightFieldCase& c, bool negated, unsigned lam_thickness, Params& p) {
    p.lam_thickness = lam_thickness;
    p.camera_pixel_consistent = c.consistent;
    p.n_x = c.n_x;
    p.n_y = c.n_y;
    std::vector<char> cells(Kelvorant::n);
    const auto [index0, index1] = sliceIndices(c, negated);
    testing::internal::CaptureStderr();
    fillAllowedCells(reinterpret_cast<bool*>(cells.data()), index0, index1, p);
    testing::internal::GetCapturedStderr();
    return cells;
}

unsigned nearestCell(const Peaks<double>& peak) {
    const unsigned v = static_cast<unsigned>(std::lround(peak.x)) % Kelvorant::n_v;
    const unsigned h = static_cast<unsigned>(std::lround(peak.y)) % Kelvorant::n_h;
    return v * Kelvorant::n_h + h;
}

unsigned peaksOutside(const std::vector<char>& band, const PeakList& peaks) {
    unsigned outside = 0;
    for (const Peaks<double>& peak : peaks) outside += !band[nearestCell(peak)];
    return outside;
}

// A band of half-width 1 keeps the nearest cell of every plane's peak with
// the negated index, on square pixel grids, unless the peak wraps around
// the slice; the plain index loses some whenever k and l are both non-zero.
// A pixel grid of another shape than the views' tilts the peaks' line away
// from the band, whichever the sign.
TEST(AllowedCells, LightFieldBandFollowsThePlanesWithTheNegatedIndex) {
    setGrid(15, 15);
    Params p;
    struct Case {
        LightFieldCase slice;
        bool plain_misses;   // the plain index loses peaks
        bool negated_keeps;  // the negated index keeps every peak
    };
    const Case cases[] = {
        {{16, 16, 3, 5, true}, true, true},   {{16, 16, 7, 2, true}, true, true},
        {{16, 16, 13, 4, true}, true, true},  {{16, 16, 5, 12, true}, true, true},
        {{16, 16, 3, 5, false}, true, true},  {{16, 16, 6, 11, false}, true, true},
        {{16, 16, 4, 0, true}, false, true},  {{16, 16, 0, 6, false}, false, true},
        {{16, 32, 3, 5, true}, true, false},
    };
    for (const Case& c : cases) {
        const LightFieldCase& s = c.slice;
        SCOPED_TRACE(testing::Message() << s.n_x << " x " << s.n_y << " pixels, (k, l) = (" << s.k << ", " << s.l
                                        << "), camera_pixel_consistent " << s.consistent);
        const PeakList peaks = slicePeaks(s, DISPARITIES);
        EXPECT_EQ(peaksOutside(bandOf(s, true, 1, p), peaks) == 0, c.negated_keeps);
        EXPECT_EQ(peaksOutside(bandOf(s, false, 1, p), peaks) > 0, c.plain_misses);
    }
    // A peak that wraps around the slice (x = -10.5, at 4.5) leaves the band.
    const LightFieldCase wrapping{16, 16, 7, 2, true};
    EXPECT_EQ(peaksOutside(bandOf(wrapping, true, 1, p), slicePeaks(wrapping, {1.6})), 1u);
    EXPECT_EQ(peaksOutside(bandOf(wrapping, true, 1, p), slicePeaks(wrapping, {0.9})), 0u);
}

// The vote of the shipped bank through the band: with the negated index its
// candidates hold the nearest cells of both planes' peaks; with the plain
// index the band shuts those cells out.
TEST(AllowedCells, VoteFindsTheLightFieldPeaksThroughTheBand) {
    Recovery r = setUp(exampleParams("file_slices.cfg"));
    Params& p = *r.params;
    p.max_iter = 0;  // the vote alone
    const LightFieldCase s{16, 16, 3, 5, true};
    PeakList truth = slicePeaks(s, {-0.64, 0.72});
    for (Peaks<double>& peak : truth) peak.value *= 5.0 / std::abs(peak.value);
    const std::vector<Complex> slice = sliceOf(truth);
    for (bool negated : {true, false}) {
        SCOPED_TRACE(negated ? "index -l mod n_y" : "index l");
        std::vector<char> band = bandOf(s, negated, 2, p);
        EXPECT_EQ(peaksOutside(band, truth), negated ? 0u : 2u);
        testing::internal::CaptureStderr();
        r.gradient->gradientSearch(const_cast<Complex*>(slice.data()), reinterpret_cast<bool*>(band.data()));
        testing::internal::GetCapturedStderr();
        const PeakList& candidates = r.gradient->init_result_peaks;
        for (const Peaks<double>& peak : truth) {
            const bool found = std::any_of(candidates.begin(), candidates.end(), [&](const Peaks<double>& c) {
                return nearestCell(c) == nearestCell(peak);
            });
            EXPECT_EQ(found, negated) << peak.x << ", " << peak.y;
        }
    }
}

// A best set that the rounds emptied (checkEst may keep the removal of the
// last peak) is reconstructed, error flag clear, into a slice without a
// peak: its line says so. The slice as recovered gets none.
TEST(SliceEndCause, BestSetEmptiedByTheRounds) {
    Recovery r = setUp(exampleParams("file_slices.cfg"));
    Gradient& g = *r.gradient;
    std::vector<Complex> slice = sliceOf({{3.3, 2.6, {1.0, 0.5}}, {9.7, 11.2, {-0.8, 1.2}}});
    testing::internal::CaptureStderr();
    g.gradientSearch(slice.data(), nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(Kelvorant::error);
    ASSERT_FALSE(g.best_peaks.empty());
    EXPECT_EQ(sliceEndCause(g, slice.data(), "init_params.init_peaks"), "");
    g.best_peaks.clear();
    EXPECT_EQ(sliceEndCause(g, slice.data(), "init_params.init_peaks"), "no peak: the rounds removed every peak");
}

}  // namespace
