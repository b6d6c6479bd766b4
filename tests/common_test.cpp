/*
 * Checks the shared helpers: diagnostics, the exit on a failed allocation, index wrapping,
 * distances on the cyclic grid and the printing of a peak. Code that ends the process runs in
 * death tests, whose child process exits while the test program goes on. The diagnostic stream and
 * the grid sizes are globals, so a test sets what it needs before it calls a helper.
 */
#include <gtest/gtest.h>

#include <new>

#include "common/common.h"
#include "support/err_capture.h"
#include "support/memory_cap.h"

namespace {

// The code is right-aligned in 2 characters and its name in 20, so "Matrix too large" with its 16
// characters gets 4 spaces in front. The message is a printf format with its arguments.
TEST(OutErrLn, WritesCodeNameAndMessage) {
    ErrCapture capture;
    Debug::outErrLn(Kelvorant::MATRIX_TOO_LARGE, "resetPeaks: the number of equations %d is too large", 251);
    Debug::outErrLn(Kelvorant::INVALID_PARAMETER, "%s", "x");
    EXPECT_EQ(capture.text(),
              " 5[    Matrix too large]: resetPeaks: the number of equations 251 is too large\n"
              "13[   Invalid parameter]: x\n");
}

TEST(OutErrLn, NullStreamWritesNothing) {
    ErrCapture capture;
    // The stream pointer is global, so it is set back to stderr before the captured text is read.
    Debug::err = nullptr;
    Debug::outErrLn(Kelvorant::IO_ERROR, "lost");
    Debug::err = stderr;
    EXPECT_EQ(capture.text(), "");
}

TEST(OutErrLnDeathTest, FatalExitsWith255) {
    EXPECT_EXIT(Debug::fatalErrLn(Kelvorant::INFINITY_VALUE, "sincN: get infinity value"),
                ::testing::ExitedWithCode(255), "sincN: get infinity value");
}

// The diagnostic names the innermost scope that is still open.
TEST(AllocationFailureDeathTest, NamesWhatWasBeingAllocated) {
    const auto status = ::testing::ExitedWithCode(255);
    EXPECT_EXIT(Utils::failAllocation(), status,
                "^ 0\\[        Null Pointer\\]: out of memory while allocating working memory\n$");
    // The inner scope ends at its own brace before the failure, so the name has to fall back to
    // the outer one. Remembering just the scope opened last would report the indices.
    EXPECT_EXIT(
        {
            Utils::AllocationScope outer("the slice of %u x %u cells", 40000u, 40000u);
            { Utils::AllocationScope inner("the indices"); }
            Utils::failAllocation();
        },
        status, "out of memory while allocating the slice of 40000 x 40000 cells\n$");
    EXPECT_EXIT(
        {
            Utils::AllocationScope outer("the filter bank");
            Utils::AllocationScope inner("the tables of filter %u", 3u);
            Utils::failAllocation();
        },
        status, "out of memory while allocating the tables of filter 3\n$");
}

// A failed operator new and a failed fftw_malloc end the process with the
// diagnostic instead of std::bad_alloc or a null buffer.
TEST(AllocationFailureDeathTest, FailedAllocationsEndTheProcess) {
    if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "the sanitizer's allocator reports it instead";
    // 2^62 bytes is still below the largest size a std::vector<char> accepts on a 64-bit platform,
    // so the request reaches operator new instead of ending in std::length_error. Were an
    // allocation to succeed, std::exit(0) would fail the expected status of 255.
    const size_t impossible = size_t{1} << 62;
    EXPECT_EXIT(
        {
            Utils::installAllocationHandler();
            Utils::AllocationScope scope("the test buffer");
            std::vector<char> buffer(impossible);
            std::exit(0);
        },
        ::testing::ExitedWithCode(255), "out of memory while allocating the test buffer\n$");
    // No handler is installed here, because fftw_malloc reports failure by a null pointer and does
    // not pass through operator new.
    EXPECT_EXIT(
        {
            Utils::AllocationScope scope("the FFT buffer");
            Utils::allocFftw(impossible / 16);
            std::exit(0);
        },
        ::testing::ExitedWithCode(255), "out of memory while allocating the FFT buffer\n$");
}

TEST(ErrorNames, TableMatchesCodes) {
    EXPECT_STREQ(Kelvorant::ERROR_NAMES[Kelvorant::NULL_POINTER], "Null Pointer");
    EXPECT_STREQ(Kelvorant::ERROR_NAMES[Kelvorant::INVALID_PARAL_ID], "Invalid paral ID");
    EXPECT_STREQ(Kelvorant::ERROR_NAMES[Kelvorant::NEED_RECALCULATION], "Need recalculation");
}

// The % operator keeps the sign of the dividend, so -16 % 15 is -1 and has to become 14. The large
// product leaves 6; cut to 32 bits first, it would leave 5.
TEST(WrapIndex, NonNegativeRemainder) {
    struct Case { int64_t x, size; int32_t expected; };
    const Case cases[] = {
        {0, 15, 0}, {14, 15, 14}, {15, 15, 0}, {-1, 15, 14}, {-15, 15, 0}, {-16, 15, 14},
        // a product of two large 32-bit indices, beyond 32 bits
        {int64_t{2147483647} * 3, 15, static_cast<int32_t>((int64_t{2147483647} * 3) % 15)},
    };
    for (const Case& c : cases) EXPECT_EQ(Utils::wrapIndex(c.x, c.size), c.expected) << c.x;
}

// The distance is the sum of the two axis distances, each taken the shorter way round: 2.5 + 1 =
// 3.5 in the second case. Columns 0.5 and 15.5 are 1 apart on 16 columns but would coincide on 15.
// Swapping the peaks must not change the result.
TEST(PeakDistance, WrapsEachAxisOnItsOwnGrid) {
    Kelvorant::n_v = 15;
    Kelvorant::n_h = 16;
    struct Case { double x1, y1, x2, y2, expected; };
    const Case cases[] = {
        {1.0, 2.0, 1.0, 2.0, 0.0},
        {1.0, 2.0, 3.5, 1.0, 3.5},
        {0.02, 0.0, 14.99, 0.0, 0.03},   // across the row edge
        {0.0, 0.5, 0.0, 15.5, 1.0},      // across the column edge of a 16-wide grid
        {0.0, 0.0, 7.5, 8.0, 15.5},      // exactly half of each axis: no wrap
        {0.0, 0.0, 7.6, 0.0, 7.4},
    };
    for (const Case& c : cases) {
        Peaks<double> a{c.x1, c.y1, {0, 0}}, b{c.x2, c.y2, {0, 0}};
        EXPECT_NEAR(peakDistance(a, b), c.expected, 1e-12);
        EXPECT_NEAR(peakDistance(b, a), c.expected, 1e-12);
    }
}

TEST(PeaksPrint, Format) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    Peaks<double>{1.5, 2.25, {3.0, -4.125}}.print(out);
    // Closing the stream flushes it and makes buffer valid for reading; the memory then belongs to
    // the caller, who releases it with free.
    std::fclose(out);
    EXPECT_STREQ(buffer, "X: 1.500000, Y: 2.250000, with value (3.000000, -4.125000)\n");
    std::free(buffer);
}

}  // namespace
