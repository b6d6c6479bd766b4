// The sinc templates of a peak and the bucket geometry the equation systems
// read: the Dirichlet kernel, the two sinc work buffers of a peak position,
// the bucket a peak falls into and the rows a bucket owns.
#ifndef KELVORANT_TEMPLATES_H
#define KELVORANT_TEMPLATES_H

#include "common/common.h"
#include "filter/filter.h"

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
// A buffer that is missing or shorter than its axis ends the process.
void generateSincTemplate(double x, double y, SincForm form = SincForm::Dirichlet);

// The bucket of a peak in one filter: its position rounded to the nearest
// cell (halves away from zero) and wrapped into the grid. The position must
// be finite.
unsigned peakBucket(const Peaks<double>& peak, const Filter& filter);

// Measurement rows each bucket of a filter owns, one per shift but the
// first; they are also the equations of the bucket's block. A filter of one
// shift (or none) owns none. Every count of rows and equations asks here.
unsigned rowsPerBucket(const Filter& filter);

#endif
