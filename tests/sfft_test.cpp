#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/common.h"
#include "main/sfft.h"
#include "params/params.h"

namespace {

void setGrid(unsigned n_v, unsigned n_h) {
    Kelvorant::n_v = n_v;
    Kelvorant::n_h = n_h;
    Kelvorant::n = n_v * n_h;
}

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

}  // namespace
