/*
 * Turns the storage of an equation slot into matrices, maps and copies that tests can compare, and
 * holds the comparisons. A copy taken before a call and one taken after it go to the bitwise
 * comparison, which shows whether the call wrote to the slot. Pseudo-inverses are compared within
 * a tolerance instead, as two algorithms round differently. Mismatches are reported as GoogleTest
 * failures, not through return values.
 */
#include "support/slot_checks.h"

#include <gtest/gtest.h>

#include "support/recovery_fixture.h"

Eigen::MatrixXcd systemOf(EquationSlot& s) {
    Eigen::MatrixXcd a(s.eq_rows, s.eq_cols);
    for (unsigned e = 0; e < s.eq_rows; ++e)
        for (unsigned i = 0; i < s.eq_cols; ++i) a(e, i) = s.systemAt(e, i);
    return a;
}

Eigen::MatrixXcd pinvOf(EquationSlot& s) {
    Eigen::MatrixXcd p(s.eq_cols, s.eq_rows);
    for (unsigned i = 0; i < s.eq_cols; ++i)
        for (unsigned e = 0; e < s.eq_rows; ++e) p(i, e) = s.pinvAt(i, e);
    return p;
}

void setSystem(EquationSlot& s, const Eigen::MatrixXcd& a) {
    // The sizes go first because the loop bounds below read them.
    s.eq_rows = static_cast<unsigned>(a.rows());
    s.eq_cols = static_cast<unsigned>(a.cols());
    for (unsigned e = 0; e < s.eq_rows; ++e)
        for (unsigned i = 0; i < s.eq_cols; ++i) s.systemAt(e, i) = a(e, i);
}

Eigen::MatrixXcd svdPseudoInverse(const Eigen::MatrixXcd& a) {
    Eigen::BDCSVD<Eigen::MatrixXcd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd& s = svd.singularValues();
    Eigen::VectorXd inverse = Eigen::VectorXd::Zero(s.size());
    // The cutoff is relative: with singular values 2 and 1e-11 it is 2e-10, so the second keeps
    // the inverse 0. In an all-zero matrix nothing exceeds 0, and the result is zero as well.
    for (Eigen::Index i = 0; i < s.size(); ++i)
        if (s(i) > 1e-10 * s(0)) inverse(i) = 1.0 / s(i);
    return svd.matrixV() * inverse.asDiagonal() * svd.matrixU().adjoint();
}

// The bound applies to absolute Frobenius norms, so tol has to suit the scale of both matrices.
void expectPseudoInverse(const Eigen::MatrixXcd& a, const Eigen::MatrixXcd& p, double tol) {
    if (a.size() == 0) return;
    EXPECT_LT((a * p * a - a).norm(), tol);
    EXPECT_LT((p * a * p - p).norm(), tol);
    EXPECT_LT(((a * p).adjoint() - a * p).norm(), tol);
    EXPECT_LT(((p * a).adjoint() - p * a).norm(), tol);
    EXPECT_LT((p - svdPseudoInverse(a)).norm(), tol);
}

std::map<std::pair<unsigned, unsigned>, Block> blocksOf(const EquationSlot& s) {
    std::map<std::pair<unsigned, unsigned>, Block> blocks;
    // Counts how many blocks claim each equation; a gap leaves a 0 and an overlap gives a 2 or
    // more.
    std::vector<int> owners(s.num_equations, 0);
    for (unsigned f = 0; f < s.num_filters; ++f) {
        const unsigned size = rowsPerBucket(s.filters[f]);
        for (unsigned b = 0; b < s.bucket_eq[f].size(); ++b) {
            const int32_t first = s.bucket_eq[f][b];
            // A negative entry marks a bucket without equations, which gets no block in the map.
            if (first < 0) continue;
            Block block{s.eq_peak_count[first], {}};
            for (unsigned k = 0; k < size; ++k) {
                EXPECT_LT(first + k, s.num_equations) << "filter " << f << " bucket " << b;
                // EXPECT_LT does not stop the loop, so this break keeps the write to owners in
                // bounds.
                if (first + k >= s.num_equations) break;
                owners[first + k] += 1;
                block.rows.push_back(s.eq_meas[first + k]);
            }
            blocks[{f, b}] = block;
        }
    }
    // The blocks fill the equations without gaps or overlaps.
    EXPECT_EQ(owners, std::vector<int>(s.num_equations, 1));
    return blocks;
}

// The per-equation and per-peak lists are cut to the counts in use, so leftovers behind them
// cannot make two copies differ.
SystemCopy copyOf(const EquationSlot& s) {
    return {s.peak_templates, s.predicted, s.eq_values, s.bucket_eq, s.bucket_meas,
            s.num_equations, s.num_peaks, s.eq_rows, s.eq_cols,
            {s.eq_meas.begin(), s.eq_meas.begin() + s.num_equations},
            {s.peak_buckets.begin(), s.peak_buckets.begin() + s.num_peaks * s.num_filters},
            {s.eq_peak_count.begin(), s.eq_peak_count.begin() + s.num_equations},
            s.system_matrix, s.pinv};
}

void expectBitIdentical(const SystemCopy& a, const SystemCopy& b) {
    // The dimensions are asserted first because sameBits gets a single length for both buffers.
    ASSERT_EQ(a.templates.rows(), b.templates.rows());
    ASSERT_EQ(a.templates.cols(), b.templates.cols());
    EXPECT_TRUE(sameBits(a.templates.data(), b.templates.data(), a.templates.size()));
    ASSERT_EQ(a.predicted.size(), b.predicted.size());
    EXPECT_TRUE(sameBits(a.predicted.data(), b.predicted.data(), a.predicted.size()));
    ASSERT_EQ(a.eq_values.size(), b.eq_values.size());
    EXPECT_TRUE(sameBits(a.eq_values.data(), b.eq_values.data(), a.eq_values.size()));
    EXPECT_EQ(a.bucket_eq, b.bucket_eq);
    EXPECT_EQ(a.bucket_meas, b.bucket_meas);
    EXPECT_EQ(a.num_equations, b.num_equations);
    EXPECT_EQ(a.num_peaks, b.num_peaks);
    EXPECT_EQ(a.eq_rows, b.eq_rows);
    EXPECT_EQ(a.eq_cols, b.eq_cols);
    EXPECT_EQ(a.eq_meas, b.eq_meas);
    EXPECT_EQ(a.peak_buckets, b.peak_buckets);
    EXPECT_EQ(a.eq_peak_count, b.eq_peak_count);
    // The whole capacity is compared, including entries outside the eq_rows x eq_cols system.
    EXPECT_TRUE(sameBits(a.system_matrix.data(), b.system_matrix.data(), SYSTEM_CAPACITY));
    EXPECT_TRUE(sameBits(a.pinv.data(), b.pinv.data(), SYSTEM_CAPACITY));
}

std::string marksOf(const KelvoRecover& ring) {
    std::string marks;
    for (bool unusable : ring.slot_unusable) marks += unusable ? 'x' : '.';
    return marks;
}
