// Fuzz target: a parameter file's text, then the recovery object's set-up
// as the run driver makes it (slice sizes, sinc buffers, bank, slots) and
// the measurement of one slice with the bank.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/common.h"
#include "gradient/gradient.h"
#include "harness.h"
#include "params/params.h"

namespace {

// The fuzzer grants 2 GB. The set-up's own limits (2^31 - 1 cells, 320
// rows) let a bank need far more, so larger grids and banks are skipped;
// the tests cover what lies beyond.
constexpr uint64_t MAX_CELLS = 4096;
constexpr unsigned MAX_FILTERS = 64;

bool withinBudget(const Params& p) {
    return p.n_v <= MAX_CELLS && p.n_h <= MAX_CELLS && uint64_t{p.n_v} * p.n_h <= MAX_CELLS &&
           p.num_filters <= MAX_FILTERS;
}

// Samples that differ from cell to cell, so that every bucket sees signal.
std::vector<std::complex<double>> testSlice(unsigned cells) {
    std::vector<std::complex<double>> slice(cells);
    uint32_t state = 12345;
    for (std::complex<double>& sample : slice) {
        state = state * 1103515245u + 12345u;
        sample = {(state >> 16) / 65536.0 - 0.5, (state & 0xFFFF) / 65536.0 - 0.5};
    }
    return slice;
}

void setUpAndMeasure(const uint8_t* data, size_t size) {
    const std::string file = Fuzz::writeFile("params.cfg", data, size);
    Params params;
    params.constructMetaParams();
    params.readAllParams(file.c_str(), nullptr);
    if (!withinBudget(params)) {
        Fuzz::countSkipped();
        return;
    }
    Kelvorant::n_v = params.n_v;
    Kelvorant::n_h = params.n_h;
    Kelvorant::n = params.n_v * params.n_h;
    Utils::horizontalSinc.assign(params.n_h, {});
    Utils::verticalSinc.assign(params.n_v, {});
    // One recovery object serves every input, as one serves every slice of
    // a run: its five equation slots are megabytes, and set-up rebuilds
    // the bank and rebinds the slots each time.
    static const std::unique_ptr<Gradient> gradient = std::make_unique<Gradient>(&params);
    gradient->setParameters(&params);
    gradient->setRecovery();
    const std::vector<std::complex<double>> slice = testSlice(Kelvorant::n);
    gradient->measureSlice(slice.data());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Fuzz::initialize("params_fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::runInput(setUpAndMeasure, data, size);
    return 0;
}
