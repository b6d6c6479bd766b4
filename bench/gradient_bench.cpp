// Cost of building an equation system, of moving one of its peaks in place,
// of one rank-one update of its pseudo-inverse and of recomputing the
// pseudo-inverse, for two typical banks and for a system at the capacity of
// a slot; and of one slice's measurement, initial estimate and
// reconstruction for the typical bank of co-prime grids.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <vector>

#include "bench_support.h"
#include "common/common.h"
#include "filter/filter.h"
#include "gradient/gradient.h"
#include "params/params.h"

namespace {

constexpr double TWO_PI = 6.283185307179586;

struct Bank {
    unsigned n_v, n_h;
    // per filter: bucket rows, bucket columns, shift counts, permutation
    std::vector<std::array<unsigned, 8>> filters;
    unsigned num_peaks;
};

// 15 x 15 slice, four filters of co-prime bucket grids, three time shifts
// each (128 measurement rows), five peaks.
const Bank TYPICAL = {15, 15,
                      {{5, 5, 2, 1, 1, 0, 0, 1}, {3, 3, 1, 2, 2, 1, 1, 1}, {5, 3, 2, 1, 2, 0, 0, 7},
                       {3, 5, 1, 2, 1, 2, 0, 1}},
                      5};
// 15 x 15 slice, three filters of 5 x 5 buckets with different invertible
// permutations, three time shifts each (150 measurement rows), five peaks.
// Their buckets split the cells alike, so this bank cannot vote.
const Bank TYPICAL_5X5 = {15, 15,
                          {{5, 5, 2, 1, 1, 0, 0, 1}, {5, 5, 1, 2, 2, 1, 1, 1}, {5, 5, 2, 1, 1, 2, 0, 1}},
                          5};
// 64 x 64 slice, one filter of 16 x 16 buckets (256 rows) and 100 peaks;
// large buckets fill the system up to 250 equations.
const Bank LARGE = {64, 64, {{16, 16, 1, 1, 1, 0, 0, 1}}, 100};

// A recovery object with its bank, measured on a slice of the bank's peaks,
// and a slot holding their system.
struct Fixture {
    std::unique_ptr<Params> params = std::make_unique<Params>();
    std::unique_ptr<Gradient> gradient;
    PeakList peaks;
    std::vector<Complex> slice;
    double residue = 0.0;

    explicit Fixture(const Bank& bank);
    EquationSlot& slot() { return gradient->recover.current(); }
    bool build() { return slot().resetPeaks(peaks, bank_peaks, &residue); }

private:
    unsigned bank_peaks;
    void measure();
    void addLargeBuckets();
};

Fixture::Fixture(const Bank& bank) : bank_peaks(bank.num_peaks) {
    Kelvorant::n_v = bank.n_v;
    Kelvorant::n_h = bank.n_h;
    Kelvorant::n = bank.n_v * bank.n_h;
    Utils::verticalSinc.assign(bank.n_v, Complex());
    Utils::horizontalSinc.assign(bank.n_h, Complex());
    Params& p = *params;
    p.num_filters = static_cast<unsigned>(bank.filters.size());
    p.ws.clear();
    p.init_shifts.clear();
    p.shifts.clear();
    p.perm_matrices.clear();
    p.freq_offsets.clear();
    for (const auto& f : bank.filters) {
        p.ws.insert(p.ws.end(), {f[0], f[1]});
        p.shifts.insert(p.shifts.end(), {f[2], f[3]});
        p.perm_matrices.insert(p.perm_matrices.end(), f.begin() + 4, f.end());
        p.init_shifts.insert(p.init_shifts.end(), {1, 2});
        p.freq_offsets.insert(p.freq_offsets.end(), {3, 1});
    }
    p.residue_window_size = 4;
    p.scaling_threshold = 0.0;
    gradient = std::make_unique<Gradient>(params.get());
    gradient->setParameters(params.get());
    gradient->setRecovery();

    std::mt19937 gen(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (unsigned k = 0; k < bank.num_peaks; ++k)
        peaks.push_back({u(gen) * bank.n_v, u(gen) * bank.n_h, std::polar(1.0 + u(gen), TWO_PI * u(gen))});
    measure();
    addLargeBuckets();
    gradient->recover.claimSlot();
}

// The slice of the peaks with a little noise, measured by every filter.
void Fixture::measure() {
    const unsigned n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    slice.assign(Kelvorant::n, Complex());
    std::mt19937 gen(2);
    std::normal_distribution<double> noise(0.0, 1e-3);
    for (unsigned r = 0; r < n_v; ++r)
        for (unsigned c = 0; c < n_h; ++c) {
            Complex sum(noise(gen), noise(gen));
            for (const Peaks<double>& pk : peaks)
                sum += pk.value * std::exp(Complex(0.0, TWO_PI * (pk.x * r / n_v + pk.y * c / n_h)));
            slice[r * n_h + c] = sum / std::sqrt(static_cast<double>(Kelvorant::n));
        }
    gradient->measureSlice(slice.data());
}

void Fixture::addLargeBuckets() {
    if (gradient->num_filters == 1) fillWithLargeBuckets(*gradient, peaks);
}

void reportShape(benchmark::State& state, EquationSlot& slot) {
    state.counters["equations"] = slot.eq_rows;
    state.counters["peaks"] = slot.eq_cols;
}

void BM_ResetPeaks(benchmark::State& state, const Bank* bank) {
    Fixture fx(*bank);
    for (auto _ : state) benchmark::DoNotOptimize(fx.build());
    reportShape(state, fx.slot());
}

void BM_RecomputePinv(benchmark::State& state, const Bank* bank) {
    Fixture fx(*bank);
    if (!fx.build()) state.SkipWithError("system not built");
    EquationSlot& slot = fx.slot();
    for (auto _ : state) {
        slot.recomputePinv(slot.pinv_spare);
        benchmark::DoNotOptimize(slot.pinv_spare.data());
    }
    reportShape(state, slot);
}

// A peak moving between two positions: each update replaces its column by
// the template of the other position.
void BM_RankOneUpdate(benchmark::State& state, const Bank* bank) {
    Fixture fx(*bank);
    if (!fx.build()) state.SkipWithError("system not built");
    EquationSlot& slot = fx.slot();
    const unsigned j = 0;
    const Peaks<double>& peak = fx.peaks.front();
    std::vector<std::vector<Complex>> columns(2, std::vector<Complex>(slot.eq_rows));
    for (unsigned k = 0; k < 2; ++k) {
        generateSincTemplate(peak.x + 0.2 * k, peak.y - 0.1 * k);
        slot.computePeakTemplate(j);
        for (unsigned e = 0; e < slot.eq_rows; ++e) columns[k][e] = slot.peak_templates(slot.eq_meas[e], j);
    }
    unsigned target = 1;
    int64_t recomputed = 0;
    for (auto _ : state) {
        for (unsigned e = 0; e < slot.eq_rows; ++e) slot.update_c[e] = columns[target][e] - slot.systemAt(e, j);
        slot.rankOneUpdate(UpdateForm::Column, j);
        recomputed += slot.pinv_recomputed;
        target ^= 1u;
    }
    reportShape(state, slot);
    state.counters["recomputed"] = benchmark::Counter(static_cast<double>(recomputed), benchmark::Counter::kAvgIterations);
}

// One slice from its samples to its spectrum: the measurement by every
// filter, the initial estimate (vote) and the reconstruction of the
// estimate's peaks. Reports the peaks found and the share of the slice's
// samples that the bank reads.
void BM_SliceEstimateAndRecovery(benchmark::State& state, const Bank* bank, bool fix_time_samples) {
    Fixture fx(*bank);
    Gradient& g = *fx.gradient;
    fx.params->fix_time_samples = fix_time_samples;
    int equation_id = 0;
    bool solved = false;
    {
        QuietOutput quiet(stderr);
        for (auto _ : state) {
            solved = g.startSlice(fx.slice.data(), nullptr, &equation_id);
            g.best_peaks = g.peaks;
            g.recoverFreqDomain(fx.slice.data());
            benchmark::DoNotOptimize(g.spectrum.get());
        }
    }
    if (!solved) state.SkipWithError("initial estimate not solved");
    const bool* table = g.sampling_table.get();
    state.counters["peaks"] = g.num_peaks;
    state.counters["sampled_share"] = static_cast<double>(std::count(table, table + Kelvorant::n, true)) / Kelvorant::n;
}

BENCHMARK_CAPTURE(BM_SliceEstimateAndRecovery, typical_dirichlet, &TYPICAL, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SliceEstimateAndRecovery, typical_time_samples, &TYPICAL, true)->Unit(benchmark::kMicrosecond);
enum class Move {
    WithinBucket,  // a step of 0.1 on each axis that keeps the peak's cell
    AcrossBuckets,  // a step of one cell on each axis
};

// Offset of a step of 0.1 that keeps the rounded position.
double stepWithinCell(double x) { return x - std::round(x) < 0.0 ? 0.1 : -0.1; }

// The first peak moving to and fro: each update edits the system in place,
// where BM_ResetPeaks rebuilds the same list. With recompute_all every
// rank-one update of the move recomputes the pseudo-inverse instead.
void BM_UpdatePeak(benchmark::State& state, const Bank* bank, Move move, bool recompute_all) {
    EquationSlot::force_pinv_recompute = recompute_all;
    Fixture fx(*bank);
    if (!fx.build()) state.SkipWithError("system not built");
    Peaks<double>& peak = fx.peaks.front();
    const double dx = move == Move::WithinBucket ? stepWithinCell(peak.x) : 1.0;
    const double dy = move == Move::WithinBucket ? stepWithinCell(peak.y) : 1.0;
    const double at[2][2] = {{peak.x, peak.y}, {peak.x + dx, peak.y + dy}};
    const unsigned count = static_cast<unsigned>(fx.peaks.size());
    unsigned target = 1;
    int64_t recomputed = 0;
    for (auto _ : state) {
        peak.x = at[target][0];
        peak.y = at[target][1];
        if (!fx.gradient->recover.updatePeak(0, count, fx.peaks, &fx.residue)) {
            state.SkipWithError("equation overflow");
            break;
        }
        recomputed += fx.slot().pinv_recomputed;
        target ^= 1u;
    }
    EquationSlot::force_pinv_recompute = false;
    reportShape(state, fx.slot());
    // Of the move's last update only.
    state.counters["recomputed"] = benchmark::Counter(static_cast<double>(recomputed), benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(BM_ResetPeaks, typical, &TYPICAL)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ResetPeaks, typical_5x5, &TYPICAL_5X5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ResetPeaks, large, &LARGE)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UpdatePeak, typical_within_bucket, &TYPICAL, Move::WithinBucket, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UpdatePeak, typical_across_buckets, &TYPICAL, Move::AcrossBuckets, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UpdatePeak, typical_5x5_within_bucket, &TYPICAL_5X5, Move::WithinBucket, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UpdatePeak, typical_5x5_across_buckets, &TYPICAL_5X5, Move::AcrossBuckets, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UpdatePeak, large_within_bucket, &LARGE, Move::WithinBucket, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UpdatePeak, large_across_buckets, &LARGE, Move::AcrossBuckets, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UpdatePeak, typical_within_bucket_recomputed, &TYPICAL, Move::WithinBucket, true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UpdatePeak, typical_across_buckets_recomputed, &TYPICAL, Move::AcrossBuckets, true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RankOneUpdate, typical, &TYPICAL)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RankOneUpdate, typical_5x5, &TYPICAL_5X5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RankOneUpdate, large, &LARGE)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RecomputePinv, typical, &TYPICAL)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RecomputePinv, typical_5x5, &TYPICAL_5X5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RecomputePinv, large, &LARGE)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
