// The dense complex products of the equation systems: matrix times vector
// from either side, entry-wise products, a row plus two scaled vectors.
// Each product of two entries is the schoolbook formula and each sum runs
// from 0 in index order, the same IEEE operations on every processor, so
// that results do not depend on the instruction set the products run on.
#ifndef KELVORANT_PRODUCTS_H
#define KELVORANT_PRODUCTS_H

#include <array>
#include <complex>
#include <cstddef>

using Complex = std::complex<double>;

namespace Products {

// a * b. The compiler's complex product follows the same formula with a
// test that recovers infinities from a NaN + NaN i result; for finite
// operands both give the same bits, and without the test the loops of the
// products are branch-free.
inline Complex times(const Complex& a, const Complex& b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// out[r] = the sum over c of M(r, c) x[c], for M row-major rows x cols.
void multiply(const Complex* M, unsigned rows, unsigned cols, const Complex* x, Complex* out);

// out[c] = the sum over r of x[r] M(r, c), for M row-major rows x cols.
void leftMultiply(const Complex* x, const Complex* M, unsigned rows, unsigned cols, Complex* out);

// out[e] = from[e] + a x[e] - b y[e] for e < count.
void addTwoTerms(const Complex* from, Complex a, const Complex* x, Complex b, const Complex* y,
                 unsigned count, Complex* out);

// out[e] = from[e] - b y[e] for e < count.
void subtractMultiple(const Complex* from, Complex b, const Complex* y, unsigned count, Complex* out);

// out[i] = a[i] b[i] for i < count.
void multiplyEntries(const Complex* a, const Complex* b, unsigned count, Complex* out);

// The sum of |x[i]|^2 for i < count.
double squaredNorm(const Complex* x, unsigned count);

// The same sum in four partial sums, an order of its own: for bounds that
// only a threshold reads.
double squaredNormInParts(const Complex* x, unsigned count);

// to[i] = conj(from[i]) for i < count.
template <size_t N>
void conjugate(const Complex* from, unsigned count, std::array<Complex, N>& to) {
    for (unsigned i = 0; i < count; ++i) to[i] = std::conj(from[i]);
}

}  // namespace Products

#endif
