// Shared vocabulary of the whole program: error codes and the diagnostic
// line, the global slice sizes and error flag, the sinc work buffers, the
// peak record and the wrap-around distance of two peaks.
#ifndef KELVORANT_COMMON_H
#define KELVORANT_COMMON_H

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <vector>

#include <fftw3.h>

namespace Kelvorant {

enum ERROR {
    NULL_POINTER = 0,
    UNIMPLEMENTED = 1,
    NEGATIVE_VALUE = 2,
    NON_SQUARE_MATRIX = 3,
    WRONG_ENUM_NUMBER = 4,
    MATRIX_TOO_LARGE = 5,
    INFINITY_VALUE = 6,
    PEAK_NUM_MISMATCH = 7,
    INTERNAL_ERROR = 8,
    CANNOT_OPEN_FILE = 9,
    IO_ERROR = 10,
    DIM_UNSUPPORTED = 11,
    INVALID_PARAL_ID = 12,
    INVALID_PARAMETER = 13,
    FORMAT_ERROR = 14,
    NEED_RECALCULATION = 15,
};

constexpr int NUM_ERRORS = 16;
extern const char* const ERROR_NAMES[NUM_ERRORS];

// Slice rows, columns and cells; set once by the run driver.
extern unsigned n_v;
extern unsigned n_h;
extern unsigned n;

// Set by any step that gives up on the current slice.
extern bool error;

extern const std::complex<double> I;

}  // namespace Kelvorant

namespace Debug {

// Destination of diagnostic lines; standard error unless redirected (tests
// point it at a memory stream). Null silences every diagnostic.
extern FILE* err;

// Writes "%2d[%20s]: " with the code and its name, the formatted message and
// a newline to Debug::err, then flushes.
void outErrLn(Kelvorant::ERROR code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// outErrLn followed by exit(-1): for the failures after which the run
// cannot go on (exit status 255).
[[noreturn]] void fatalErrLn(Kelvorant::ERROR code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace Debug

namespace Utils {

// Sinc work buffers of one peak position: n_h and n_v entries. Allocated by
// the run driver, released with the parameter record; empty means absent.
extern std::vector<std::complex<double>> horizontalSinc;
extern std::vector<std::complex<double>> verticalSinc;

// Non-negative remainder of x modulo a positive grid size. Taking 64-bit
// arguments lets callers form index products without 32-bit overflow.
inline int32_t wrapIndex(int64_t x, int64_t size) {
    int64_t r = x % size;
    return static_cast<int32_t>(r < 0 ? r + size : r);
}

// A peak coordinate u moved along an axis of the given size: the size is
// added once first, so a position just below 0 lands just below the size.
inline double wrapPosition(double u, unsigned size) {
    const double n = size;
    return std::fmod(u + n, n);
}

// Owner of a buffer from fftw_malloc: FFT inputs and outputs must share the
// FFT library's alignment so one plan can serve several arrays.
struct FftwFree {
    void operator()(void* p) const { fftw_free(p); }
};
using FftwBuffer = std::unique_ptr<std::complex<double>[], FftwFree>;

// count complex doubles from fftw_malloc, contents undefined. A failed
// allocation ends the process through failAllocation.
FftwBuffer allocFftw(size_t count);

// Names what the program allocates while the scope lives (printf-style,
// cut to 159 characters); scopes nest, and a failed allocation is reported
// with the innermost name.
class AllocationScope {
public:
    explicit AllocationScope(const char* format, ...) __attribute__((format(printf, 2, 3)));
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    const char* what() const { return what_; }

private:
    char what_[160];
    const AllocationScope* enclosing_;
};

// Reports "out of memory while allocating <what>" with the innermost
// scope's name (code 0) and exits with status 255. It allocates nothing, so
// it can run when memory is exhausted.
[[noreturn]] void failAllocation();

// Makes a failed operator new (std::vector, std::list, ...) end the process
// through failAllocation instead of throwing std::bad_alloc. The run driver
// calls it first thing in main.
void installAllocationHandler();

}  // namespace Utils

template <typename T>
struct Peaks {
    T x;
    T y;
    std::complex<T> value;

    // "X: %f, Y: %f, with value (%f, %f)\n"
    void print(FILE* out) const {
        std::fprintf(out, "X: %f, Y: %f, with value (%f, %f)\n", static_cast<double>(x),
                     static_cast<double>(y), static_cast<double>(value.real()),
                     static_cast<double>(value.imag()));
    }
};

using PeakList = std::list<Peaks<double>>;

// Distance of two peaks on the torus of the slice grid: per axis the shorter
// way round, the two axes added.
double peakDistance(const Peaks<double>& a, const Peaks<double>& b);

#endif
