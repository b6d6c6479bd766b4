#include "gradient/products.h"

#include <algorithm>

namespace Products {

// The products are compiled twice, for processors with AVX2 and for the
// baseline instruction set, and the loader picks the one the processor
// runs. Both perform the same operations in the same order: the compiler
// does not reassociate floating-point sums, and the build turns the fusion
// of a product and a sum off. A test build of the baseline version alone
// defines KELVORANT_PRODUCTS_BASELINE_ONLY.
#if defined(__x86_64__) && defined(__ELF__) && !defined(KELVORANT_PRODUCTS_BASELINE_ONLY)
#define PRODUCT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PRODUCT_CLONES
#endif

// Two rows share a pass, so that vector units can hold both sums.
PRODUCT_CLONES void multiply(const Complex* M, unsigned rows, unsigned cols, const Complex* x, Complex* out) {
    unsigned r = 0;
    for (; r + 1 < rows; r += 2) {
        const Complex* first = M + static_cast<size_t>(r) * cols;
        const Complex* second = first + cols;
        Complex sum_first(0.0, 0.0);
        Complex sum_second(0.0, 0.0);
        for (unsigned c = 0; c < cols; ++c) {
            sum_first += times(first[c], x[c]);
            sum_second += times(second[c], x[c]);
        }
        out[r] = sum_first;
        out[r + 1] = sum_second;
    }
    if (r < rows) {
        const Complex* last = M + static_cast<size_t>(r) * cols;
        Complex sum(0.0, 0.0);
        for (unsigned c = 0; c < cols; ++c) sum += times(last[c], x[c]);
        out[r] = sum;
    }
}

// The first row's pass starts each sum from 0 itself, which spares a pass
// that clears out.
PRODUCT_CLONES void leftMultiply(const Complex* x, const Complex* M, unsigned rows, unsigned cols, Complex* out) {
    if (rows == 0) {
        std::fill_n(out, cols, Complex(0.0, 0.0));
        return;
    }
    for (unsigned c = 0; c < cols; ++c) out[c] = Complex(0.0, 0.0) + times(x[0], M[c]);
    for (unsigned r = 1; r < rows; ++r) {
        const Complex* row = M + static_cast<size_t>(r) * cols;
        const Complex s = x[r];
        for (unsigned c = 0; c < cols; ++c) out[c] += times(s, row[c]);
    }
}

PRODUCT_CLONES void addTwoTerms(const Complex* from, Complex a, const Complex* x, Complex b, const Complex* y,
                                unsigned count, Complex* out) {
    for (unsigned e = 0; e < count; ++e) out[e] = from[e] + times(a, x[e]) - times(b, y[e]);
}

PRODUCT_CLONES void subtractMultiple(const Complex* from, Complex b, const Complex* y, unsigned count,
                                     Complex* out) {
    for (unsigned e = 0; e < count; ++e) out[e] = from[e] - times(b, y[e]);
}

PRODUCT_CLONES void multiplyEntries(const Complex* a, const Complex* b, unsigned count, Complex* out) {
    for (unsigned i = 0; i < count; ++i) out[i] = times(a[i], b[i]);
}

double squaredNorm(const Complex* x, unsigned count) {
    double sum = 0.0;
    for (unsigned i = 0; i < count; ++i) sum += std::norm(x[i]);
    return sum;
}

// The parts are the real and the imaginary squares of even and of odd
// entries, which vector units add side by side.
PRODUCT_CLONES double squaredNormInParts(const Complex* x, unsigned count) {
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    unsigned i = 0;
    for (; i + 1 < count; i += 2) {
        part[0] += x[i].real() * x[i].real();
        part[1] += x[i].imag() * x[i].imag();
        part[2] += x[i + 1].real() * x[i + 1].real();
        part[3] += x[i + 1].imag() * x[i + 1].imag();
    }
    if (i < count) {
        part[0] += x[i].real() * x[i].real();
        part[1] += x[i].imag() * x[i].imag();
    }
    return (part[0] + part[1]) + (part[2] + part[3]);
}

}  // namespace Products
