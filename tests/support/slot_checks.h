// Views of an equation slot for the checks of its system: the system and its
// pseudo-inverse as matrices, its equation blocks, a copy of every field a
// clone takes over, and the ring's unusable marks.
#ifndef KELVORANT_TESTS_SLOT_CHECKS_H
#define KELVORANT_TESTS_SLOT_CHECKS_H

#include <Eigen/Dense>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gradient/gradient.h"

// The eq_rows x eq_cols system of the slot.
Eigen::MatrixXcd systemOf(EquationSlot& s);

// The eq_cols x eq_rows pseudo-inverse the slot holds.
Eigen::MatrixXcd pinvOf(EquationSlot& s);

// Makes a the slot's system, its size included; the pseudo-inverse is left
// as it is.
void setSystem(EquationSlot& s, const Eigen::MatrixXcd& a);

// V S^+ U^H by a divide-and-conquer SVD, another algorithm than the one
// under test; singular values below 1e-10 of the largest count as zero.
Eigen::MatrixXcd svdPseudoInverse(const Eigen::MatrixXcd& a);

// The four Moore-Penrose conditions, and agreement with the SVD
// pseudo-inverse.
void expectPseudoInverse(const Eigen::MatrixXcd& a, const Eigen::MatrixXcd& p, double tol);

// Equations of each block, by filter and bucket: first equation's count and
// the measurement rows in block order.
struct Block {
    int32_t count;
    std::vector<int32_t> rows;
    bool operator==(const Block& o) const { return count == o.count && rows == o.rows; }
};

// The slot's blocks by (filter, bucket); expects that they fill the counted
// equations without gaps or overlaps.
std::map<std::pair<unsigned, unsigned>, Block> blocksOf(const EquationSlot& s);

// The fields a clone takes over, as they stand.
struct SystemCopy {
    Eigen::MatrixXcd templates, predicted, eq_values;
    std::vector<std::vector<int32_t>> bucket_eq, bucket_meas;
    unsigned num_equations, num_peaks, eq_rows, eq_cols;
    std::vector<int32_t> eq_meas, peak_buckets, eq_peak_count;
    std::vector<Complex> system_matrix, pinv;
};

SystemCopy copyOf(const EquationSlot& s);

// Every field of the two copies holds the same bits.
void expectBitIdentical(const SystemCopy& a, const SystemCopy& b);

// One character per slot of the ring: x for a slot marked unusable, . else.
std::string marksOf(const KelvoRecover& ring);

#endif
