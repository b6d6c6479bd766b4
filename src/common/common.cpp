/*
 * Defines the program's shared globals and two ways to report trouble: a diagnostic line after
 * which the caller goes on, and one that ends the process. Failed allocations, from FFTW or, once
 * the handler is installed, operator new, take the second way and name the innermost live scope.
 * The peak distance reads the global grid sizes, so these must be set first.
 */
#include "common/common.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <new>

namespace Kelvorant {

// Indexed by the ERROR value, so the order must follow the enum: entry 13 names INVALID_PARAMETER.
const char* const ERROR_NAMES[NUM_ERRORS] = {
    "Null Pointer",      "Unimplemented",   "Negative Value", "Non-square matrix",
    "Wrong enum number", "Matrix too large", "Infinity value", "Peak-num mismatch",
    "Internal error",    "Cannot open file", "IO error",       "Dim unsupported",
    "Invalid paral ID",  "Invalid parameter", "Format error",  "Need recalculation",
};

unsigned n_v = 0;
unsigned n_h = 0;
unsigned n = 0;
bool error = false;
const std::complex<double> I(0.0, 1.0);

}  // namespace Kelvorant

namespace Debug {

FILE* err = stderr;

namespace {

void writeLine(Kelvorant::ERROR code, const char* format, va_list args) {
    if (err == nullptr) return;
    const int index = static_cast<int>(code);
    const char* name =
        (index >= 0 && index < Kelvorant::NUM_ERRORS) ? Kelvorant::ERROR_NAMES[index] : "";
    std::fprintf(err, "%2d[%20s]: ", index, name);
    std::vfprintf(err, format, args);
    std::fputc('\n', err);
    std::fflush(err);
}

}  // namespace

void outErrLn(Kelvorant::ERROR code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(code, format, args);
    va_end(args);
}

void fatalErrLn(Kelvorant::ERROR code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(code, format, args);
    va_end(args);
    std::exit(-1);
}

}  // namespace Debug

namespace Utils {

std::vector<std::complex<double>> horizontalSinc;
std::vector<std::complex<double>> verticalSinc;

FftwBuffer allocFftw(size_t count) {
    FftwBuffer buffer(
        reinterpret_cast<std::complex<double>*>(fftw_malloc(sizeof(std::complex<double>) * count)));
    // fftw_malloc may return null for a count of 0, which is no failure.
    if (!buffer && count > 0) failAllocation();
    return buffer;
}

namespace {

const AllocationScope* innermost_scope = nullptr;

// Must not return: operator new would retry and call a returning handler again.
void newHandler() { failAllocation(); }

}  // namespace

AllocationScope::AllocationScope(const char* format, ...) : what_{}, enclosing_(innermost_scope) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(what_, sizeof what_, format, args);
    va_end(args);
    // The destructor puts the enclosing scope back, so scopes must end in reverse order of
    // creation.
    innermost_scope = this;
}

AllocationScope::~AllocationScope() { innermost_scope = enclosing_; }

void failAllocation() {
    Debug::fatalErrLn(Kelvorant::NULL_POINTER, "out of memory while allocating %s",
                      innermost_scope != nullptr ? innermost_scope->what() : "working memory");
}

void installAllocationHandler() { std::set_new_handler(newHandler); }

}  // namespace Utils

namespace {

// Expects both coordinates in [0, size]: 1 and 15 on a ring of 16 differ by 14, more than 8,
// giving 2.
double wrappedAxisDistance(double a, double b, unsigned size) {
    double d = std::fabs(a - b);
    if (d > size / 2.0) d = size - d;
    return d;
}

}  // namespace

double peakDistance(const Peaks<double>& a, const Peaks<double>& b) {
    return wrappedAxisDistance(a.x, b.x, Kelvorant::n_v) +
           wrappedAxisDistance(a.y, b.y, Kelvorant::n_h);
}
