/*
 * Builds a ready Gradient over given filters or a parameter file and supplies its inputs. Both
 * setUp forms set the global grid in Kelvorant, then let recoveryOver construct and bind the
 * object. sliceOf and spreadPeaks read that same grid, so a later setGrid changes what they
 * produce.
 */
#include "support/recovery_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "common/common.h"

void setGrid(unsigned n_v, unsigned n_h) {
    Kelvorant::n_v = n_v;
    Kelvorant::n_h = n_h;
    Kelvorant::n = n_v * n_h;
    Utils::verticalSinc.assign(n_v, Complex());
    Utils::horizontalSinc.assign(n_h, Complex());
}

// The arrays are emptied first so that filter i starts at entry 2 * i, or 4 * i in perm_matrices.
// With MIXED_BANK, filter 1 puts 3, 3 at ws[2] and 2, 1, 1, 1 at perm_matrices[4].
std::unique_ptr<Params> bankParams(const std::vector<FilterSetting>& bank) {
    auto p = std::make_unique<Params>();
    p->num_filters = static_cast<unsigned>(bank.size());
    p->ws.clear();
    p->init_shifts.clear();
    p->shifts.clear();
    p->perm_matrices.clear();
    p->freq_offsets.clear();
    for (const FilterSetting& f : bank) {
        p->ws.insert(p->ws.end(), {f.b_v, f.b_h});
        p->init_shifts.insert(p->init_shifts.end(), {f.first_shift[0], f.first_shift[1]});
        p->shifts.insert(p->shifts.end(), {f.t_v, f.t_h});
        p->perm_matrices.insert(p->perm_matrices.end(), f.p.begin(), f.p.end());
        p->freq_offsets.insert(p->freq_offsets.end(), {f.t[0], f.t[1]});
    }
    p->residue_window_size = 4;
    p->scaling_threshold = 0.0;
    return p;
}

namespace {

// A recovery object over the parameters on the grid already set.
Recovery recoveryOver(std::unique_ptr<Params> params) {
    Recovery r{std::move(params), nullptr};
    // Gradient gets a raw pointer; handing r on moves only the unique_ptr, so the parameters keep
    // their address.
    r.gradient = std::make_unique<Gradient>(r.params.get());
    r.gradient->setParameters(r.params.get());
    r.gradient->setRecovery();
    Kelvorant::error = false;
    return r;
}

}  // namespace

Recovery setUp(unsigned n_v, unsigned n_h, const std::vector<FilterSetting>& bank) {
    std::unique_ptr<Params> params = bankParams(bank);
    setGrid(n_v, n_h);
    return recoveryOver(std::move(params));
}

Recovery setUp(std::unique_ptr<Params> params) {
    setGrid(params->n_v, params->n_h);
    return recoveryOver(std::move(params));
}

// A refused file fails the test, yet the parameters are still returned. The global grid is left
// alone until setUp takes it from them.
std::unique_ptr<Params> fileParams(const std::string& path) {
    auto p = std::make_unique<Params>();
    p->writeDefaults(nullptr);
    p->constructMetaParams();
    EXPECT_TRUE(p->readAllParams(path.c_str(), nullptr)) << path;
    return p;
}

std::unique_ptr<Params> exampleParams(const char* file) {
    return fileParams(std::string(KELVORANT_SOURCE_DIR) + "/examples/" + file);
}

// A peak on a bin comes back as its value: the DFT adds n terms of value / sqrt(n), and the second
// division by sqrt(n) leaves value.
std::vector<Complex> sliceOf(const PeakList& peaks) {
    const unsigned n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    std::vector<Complex> slice(Kelvorant::n);
    for (const Peaks<double>& peak : peaks)
        for (unsigned r = 0; r < n_v; ++r)
            for (unsigned c = 0; c < n_h; ++c)
                slice[r * n_h + c] += peak.value *
                                      std::exp(Complex(0, 2 * PI * (peak.x * r / n_v + peak.y * c / n_h))) /
                                      std::sqrt(static_cast<double>(Kelvorant::n));
    return slice;
}

void randomMeasurements(Gradient& g, unsigned seed) {
    // One generator runs through the slots in turn, so a slot's values depend on the sizes of
    // those before it.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (EquationSlot& slot : g.recover.slots) {
        slot.measurements.resize(slot.total_buckets, 1);
        for (unsigned i = 0; i < slot.total_buckets; ++i) slot.measurements(i) = Complex(u(gen), u(gen));
    }
}

// fmod wraps positions into the grid: on 15 x 15, peak 4 has x = 0.37 + 14.84 = 15.21, wrapped to
// 0.21, and y = 21.1, wrapped to 6.1.
PeakList spreadPeaks(unsigned count) {
    PeakList peaks;
    for (unsigned p = 0; p < count; ++p)
        peaks.push_back({std::fmod(0.37 + 3.71 * p, Kelvorant::n_v),
                         std::fmod(0.58 + 5.13 * p, Kelvorant::n_h), Complex()});
    return peaks;
}
