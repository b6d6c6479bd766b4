#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <string>
#include <vector>

#include "gradient/products.h"
#include "support/recovery_fixture.h"

namespace {

// The products run in whichever compiled version the loader picked for this
// processor (products_baseline_test builds the baseline version alone).
// Each must give, bit for bit, the sums of the compiler's own complex
// products taken from 0 in index order: only then do two processors
// recover the same peaks from the same slice.

std::vector<Complex> randomEntries(std::mt19937& gen, size_t count) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Complex> v(count);
    for (Complex& z : v) z = Complex(u(gen), u(gen));
    return v;
}

// Shapes with an odd row count (the last row alone), a single row or
// column, and none at all.
struct Shape {
    unsigned rows, cols;
};
const Shape SHAPES[] = {{7, 5}, {6, 131}, {131, 15}, {1, 9}, {9, 1}, {0, 4}, {4, 0}};

std::string shapeName(const Shape& s) { return std::to_string(s.rows) + " x " + std::to_string(s.cols); }

TEST(Products, MatrixTimesVectorIsTheSumInColumnOrder) {
    std::mt19937 gen(31);
    for (const Shape& s : SHAPES) {
        SCOPED_TRACE(shapeName(s));
        const std::vector<Complex> m = randomEntries(gen, size_t{s.rows} * s.cols);
        const std::vector<Complex> x = randomEntries(gen, s.cols);
        std::vector<Complex> expected(s.rows), out(s.rows, Complex(7.0, 7.0));
        for (unsigned r = 0; r < s.rows; ++r)
            for (unsigned c = 0; c < s.cols; ++c) expected[r] += m[r * s.cols + c] * x[c];
        Products::multiply(m.data(), s.rows, s.cols, x.data(), out.data());
        EXPECT_TRUE(sameBits(out.data(), expected.data(), s.rows));
    }
}

TEST(Products, VectorTimesMatrixIsTheSumInRowOrder) {
    std::mt19937 gen(32);
    for (const Shape& s : SHAPES) {
        SCOPED_TRACE(shapeName(s));
        const std::vector<Complex> m = randomEntries(gen, size_t{s.rows} * s.cols);
        const std::vector<Complex> x = randomEntries(gen, s.rows);
        std::vector<Complex> expected(s.cols), out(s.cols, Complex(7.0, 7.0));
        for (unsigned r = 0; r < s.rows; ++r)
            for (unsigned c = 0; c < s.cols; ++c) expected[c] += x[r] * m[r * s.cols + c];
        Products::leftMultiply(x.data(), m.data(), s.rows, s.cols, out.data());
        EXPECT_TRUE(sameBits(out.data(), expected.data(), s.cols));
    }
}

TEST(Products, EntryWiseFormsMatchTheirFormulas) {
    std::mt19937 gen(33);
    for (unsigned count : {0u, 1u, 2u, 3u, 250u}) {
        SCOPED_TRACE(count);
        const std::vector<Complex> from = randomEntries(gen, count);
        const std::vector<Complex> x = randomEntries(gen, count);
        const std::vector<Complex> y = randomEntries(gen, count);
        const Complex a(0.3, -1.7), b(-2.1, 0.4);
        std::vector<Complex> two(count), one(count), entries(count);
        std::vector<Complex> expected_two(count), expected_one(count), expected_entries(count);
        for (unsigned e = 0; e < count; ++e) {
            expected_two[e] = from[e] + a * x[e] - b * y[e];
            expected_one[e] = from[e] - b * y[e];
            expected_entries[e] = x[e] * y[e];
        }
        Products::addTwoTerms(from.data(), a, x.data(), b, y.data(), count, two.data());
        Products::subtractMultiple(from.data(), b, y.data(), count, one.data());
        Products::multiplyEntries(x.data(), y.data(), count, entries.data());
        EXPECT_TRUE(sameBits(two.data(), expected_two.data(), count));
        EXPECT_TRUE(sameBits(one.data(), expected_one.data(), count));
        EXPECT_TRUE(sameBits(entries.data(), expected_entries.data(), count));
        double norm2 = 0.0;
        for (const Complex& z : x) norm2 += std::norm(z);
        EXPECT_EQ(Products::squaredNorm(x.data(), count), norm2);
        // Its own order of sums: the same value within rounding.
        EXPECT_NEAR(Products::squaredNormInParts(x.data(), count), norm2, 1e-14 * norm2);
    }
}

// Even and odd entries, real and imaginary parts, and a last odd entry all
// count: 1 + 4 + 9 + 16 + 25 + 36 = 91.
TEST(Products, SquaredNormInPartsCountsEveryPart) {
    const Complex x[] = {{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}};
    EXPECT_EQ(Products::squaredNormInParts(x, 3), 91.0);
    EXPECT_EQ(Products::squaredNormInParts(x, 2), 30.0);
    EXPECT_EQ(Products::squaredNormInParts(x, 0), 0.0);
}

}  // namespace
