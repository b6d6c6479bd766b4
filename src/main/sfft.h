// The run object: reads the parameters, sets up the recovery, the slice
// source and the result sink, and recovers the slices one after another.
#ifndef KELVORANT_SFFT_H
#define KELVORANT_SFFT_H

#include <memory>
#include <string>
#include <vector>

#include "gradient/gradient.h"
#include "io/io.h"
#include "params/params.h"

// A run processes at most this many slices.
constexpr int MAX_SLICES = 10;

// The signed value of i on a ring of N: 0 .. ceil(N/2) - 1 stay, the rest
// become i - N. Computed in unsigned 32-bit arithmetic, as the slice
// indices and grid sizes are.
int ringValue(int i, unsigned N);

// Fills the n_v * n_h allowed-cell mask of a slice from its first two
// indices: a band of half-width lam_thickness around the line through the
// zero frequency whose direction the indices give (only cell (0, 0) when
// both directions are 0). Prints the direction line.
void fillAllowedCells(bool* mask, int index0, int index1, const Params& p);

// Wraps every coordinate outside [0, n_v) x [0, n_h) onto the slice (the
// spectrum repeats every n_v and n_h bins); the others are left untouched.
void wrapOntoSlice(PeakList& peaks);

// Whether a slice with indices (index0, index1) lies next to the previous
// one at (i_x, i_y): the index differences, wrapped by the slice sizes,
// add up to 1.
bool isAdjacent(int i_x, int i_y, int index0, int index1);

// Why a slice's recovery left the error flag set or no best peak, as far as
// the recovery's state tells: the vote's thresholds against the bucket
// powers, the starting peaks, the capacity of an equation system,
// measurements that overflow (with the largest sample magnitude the bank
// reads). Empty for a slice with best peaks and no error, and for a failure
// that the driver's lines of samples or manual starting peaks that are not
// finite already name. peaks_origin names where the starting peaks came from.
std::string sliceEndCause(const Gradient& gradient, const std::complex<double>* slice, const char* peaks_origin);

class SFFT {
public:
    Params params;
    std::unique_ptr<Gradient> gradient;
    std::unique_ptr<DataSource> source;
    std::unique_ptr<DataSink> sink;
    std::unique_ptr<bool[]> mask;
    int paral_id;
    unsigned num_parals;

    // A parameter file name that is null, empty or "NULL" means none. Fatal
    // problems end the process with status 255.
    SFFT(const char* param_file_name, int paral_id, unsigned num_parals, const char* io_prefix);
    // Releases the source, the sink, the mask, the recovery object and, last,
    // the parameters.
    ~SFFT();
    SFFT(const SFFT&) = delete;
    SFFT& operator=(const SFFT&) = delete;

    // Recovers at most MAX_SLICES slices of the source and writes each one;
    // reports the slices the source holds beyond them.
    void run();
    // Closes every output (the source's, then the sink's) and returns the
    // names of those whose records are incomplete: a write, flush or close
    // of them failed.
    std::vector<std::string> closeOutputs();

private:
    std::vector<RunFile> openFiles() const;
    void createSource();
    void checkSliceSize() const;
    void reportUnprocessedSlices() const;
    std::string describeSlice(int index) const;
    void reportNonFiniteSamples(int index, const std::complex<double>* slice) const;
    void reportNonFiniteInitialPeaks(int index, const char* origin) const;
    void reportSliceEnd(int index, const std::complex<double>* slice, const char* origin) const;
    void copyAdjacentPeaks(int i_x, int i_y, const int* indices);
};

#endif
