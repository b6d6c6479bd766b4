// The recovery object and the operations on the equation system of a peak
// set.
#ifndef KELVORANT_GRADIENT_H
#define KELVORANT_GRADIENT_H

#include "common/common.h"

// Which kernels generateSincTemplate writes into the sinc work buffers.
enum class SincForm {
    Dirichlet,   // the spectrum of a unit peak: D(k - x, N) per axis
    TimeDomain,  // the samples of a unit peak: exp(2 pi i k x / N) / sqrt(N) per axis
};

// sin(pi d) / sin(pi d / N) / N; NaN at d = 0 is passed back. An infinite
// ratio ends the process.
double sincN(double d, unsigned N);

// Fills Utils::verticalSinc (n_v entries, from x) and Utils::horizontalSinc
// (n_h entries, from y) for one peak position; the next call overwrites them.
void generateSincTemplate(double x, double y, SincForm form = SincForm::Dirichlet);

#endif
