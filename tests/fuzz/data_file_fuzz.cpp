// Fuzz target: a slice data file and its initial-peaks file, read slice by
// slice as the run driver reads them (at most 10 slices, the initial peaks
// of each) and written back through the result sink, which copies the
// header and asks for each slice's indices.
//
// Input layout: a 4-byte little-endian length L, then L bytes of the data
// file (fewer when the input ends first), then the initial-peaks file; no
// bytes left means no initial-peaks file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/common.h"
#include "harness.h"
#include "io/io.h"

namespace {

constexpr int MAX_SLICES = 10;

void readSlices(const uint8_t* data, size_t size) {
    uint32_t data_length = 0;
    std::memcpy(&data_length, data, std::min(size, sizeof data_length));
    const size_t offset = std::min(size, sizeof data_length);
    const size_t data_size = std::min<size_t>(data_length, size - offset);
    const size_t init_size = size - offset - data_size;
    Fuzz::writeFile("x_0000.dat", data + offset, data_size);
    const std::string init_name = Fuzz::directory() + "x_init_0000.dat";
    std::remove(init_name.c_str());
    if (init_size > 0) Fuzz::writeFile("x_init_0000.dat", data + offset + data_size, init_size);

    const std::string input_prefix = Fuzz::directory() + "x";
    const std::string result_prefix = Fuzz::directory() + "y";
    FileInput input(0, 1, input_prefix.c_str());
    FileOutput output(0, 1, result_prefix.c_str(), nullptr, nullptr);
    input.init();
    output.init(&input);
    PeakList peaks;
    unsigned count = 0;
    const double residue = 0.0, time = 0.0;
    const bool error = false;
    for (int s = 0; s < MAX_SLICES; ++s) {
        const std::complex<double>* slice = input.getNextSlice(0);
        if (slice == nullptr) break;
        input.getInitPeaks(peaks, count);
        if (count != peaks.size()) std::abort();
        output.writeNextSlice(0, slice, &peaks, &residue, &time, &error, &peaks, &residue);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::initialize("data_file_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::runInput(readSlices, data, size);
    return 0;
}
