// One call of each position search, the gradient descent and the
// exhaustive grid, on the typical bank (15 x 15, co-prime bucket grids,
// five peaks) and on a large one (64 x 64, 250 equations, 100 peaks).
// Counters per call: the trial positions it compares (stencil cells of
// every scan, offsets of every grid), their rate, and x_rebuild, how many
// times longer the call would take if every trial position were evaluated
// by a rebuild of the system instead of an in-place move (trials times one
// rebuild, timed in the same run, over the call). The *_by_rebuild
// benchmarks run that search on the typical bank.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "bench_support.h"
#include "common/common.h"
#include "gradient/gradient.h"
#include "support/recovery_fixture.h"
#include "support/search_reference.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Bank {
    unsigned n_v, n_h;
    std::vector<FilterSetting> filters;
    unsigned num_peaks;
};

// Four filters of co-prime bucket grids with three shifts each (128 rows).
const Bank TYPICAL = {15, 15,
                      {{5, 5, 2, 1, {1, 0, 0, 1}, {3, 1}, {1, 2}},
                       {3, 3, 1, 2, {2, 1, 1, 1}, {3, 1}, {1, 2}},
                       {5, 3, 2, 1, {2, 0, 0, 7}, {3, 1}, {1, 2}},
                       {3, 5, 1, 2, {1, 2, 0, 1}, {3, 1}, {1, 2}}},
                      5};
// One filter of 16 x 16 buckets, one equation each (256 rows); large
// buckets fill the system up to 250 equations.
const Bank LARGE = {64, 64, {{16, 16, 1, 1}}, 100};

enum class Search { Gradient, Exhaustive };

// A recovery object measured on a noise-free slice of random peaks, which
// the searches start from a few hundredths away; a twin with the same bank
// and measurements serves the reference searches.
struct Fixture {
    Recovery r;
    std::unique_ptr<Gradient> twin;
    PeakList start;
    int equation_id = -1;

    explicit Fixture(const Bank& bank);
    Gradient& g() { return *r.gradient; }
    // The start peaks built in a new slot, as a round hands them over.
    void reset();
    void run(Search search, bool* update_ok) {
        if (search == Search::Gradient)
            g().singleGradientSearch(update_ok, &equation_id);
        else
            g().exhaustiveSearch(update_ok, &equation_id);
    }
};

Fixture::Fixture(const Bank& bank) : r(setUp(bank.n_v, bank.n_h, bank.filters)) {
    twin = std::make_unique<Gradient>(r.params.get());
    twin->setParameters(r.params.get());
    twin->setRecovery();
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    PeakList truth;
    for (unsigned k = 0; k < bank.num_peaks; ++k) {
        const Peaks<double> p{u(gen) * bank.n_v, u(gen) * bank.n_h, std::polar(1.0 + u(gen), 6.283185307179586 * u(gen))};
        truth.push_back(p);
        start.push_back({p.x + 0.06 * (u(gen) - 0.5), p.y + 0.06 * (u(gen) - 0.5), {}});
    }
    const std::vector<Complex> slice = sliceOf(truth);
    for (Gradient* each : {r.gradient.get(), twin.get()}) {
        each->measureSlice(slice.data());
        if (each->num_filters == 1) fillWithLargeBuckets(*each, start);
    }
}

void Fixture::reset() {
    g().peaks = start;
    g().num_peaks = static_cast<unsigned>(start.size());
    g().recover.buildInNewSlot(g().peaks, g().num_peaks, &g().residue, &equation_id);
}

// Residues by in-place moves in a slot of the twin: every node whose
// position changed since the last call is moved there. It counts the trial
// positions of the large bank, where rebuilding each would take minutes.
class InPlaceResidue {
public:
    InPlaceResidue(Gradient& twin, const PeakList& peaks) : twin_(twin), seen_(peaks) {
        PeakList list = peaks;
        twin_.recover.buildInNewSlot(list, static_cast<unsigned>(list.size()), &last_, nullptr);
    }
    double operator()(PeakList& peaks) {
        auto seen = seen_.begin();
        unsigned i = 0;
        for (const Peaks<double>& p : peaks) {
            if (p.x != seen->x || p.y != seen->y) {
                *seen = p;
                twin_.recover.updatePeak(i, static_cast<unsigned>(peaks.size()), peaks, &last_);
            }
            ++seen;
            ++i;
        }
        return last_;
    }

private:
    Gradient& twin_;
    PeakList seen_;
    double last_ = 0.0;
};

SearchOutcome reference(Fixture& fx, Search search, const TrialResidue& residue_of) {
    fx.reset();
    const Params& p = *fx.r.params;
    return search == Search::Gradient ? referenceGradientSearch(fx.g().peaks, fx.g().residue, p, residue_of)
                                      : referenceExhaustiveSearch(fx.g().peaks, fx.g().residue, p, residue_of);
}

// Seconds of one rebuild of the start peaks' system.
double rebuildSeconds(Fixture& fx) {
    unsigned runs = 0;
    const Clock::time_point begin = Clock::now();
    Clock::duration spent{};
    while (runs < 3 || spent < std::chrono::milliseconds(200)) {
        fx.reset();
        ++runs;
        spent = Clock::now() - begin;
    }
    return std::chrono::duration<double>(spent).count() / runs;
}

bool samePositions(const PeakList& a, const PeakList& b) {
    auto other = b.begin();
    for (const Peaks<double>& p : a) {
        if (p.x != other->x || p.y != other->y) return false;
        ++other;
    }
    return true;
}

void BM_Search(benchmark::State& state, const Bank* bank, Search search) {
    Fixture fx(*bank);
    // The reference gives the path and the trials: by rebuilds on the
    // typical bank, by in-place moves on the large one. The offsets of a
    // grid do not depend on the residues: the large grid only counts them.
    SearchOutcome path;
    const bool compared = bank == &TYPICAL || search == Search::Gradient;
    if (bank == &TYPICAL) {
        path = reference(fx, search, RebuildResidue(*fx.twin));
    } else if (search == Search::Gradient) {
        InPlaceResidue in_place(*fx.twin, fx.start);
        path = reference(fx, search, std::ref(in_place));
    } else {
        path = reference(fx, search, [](PeakList&) { return 0.0; });
    }
    bool update_ok = true;
    Clock::duration spent{};
    {
        // The joint gradient exit prints its progress line on every call.
        QuietOutput quiet(stdout);
        for (auto _ : state) {
            state.PauseTiming();
            fx.reset();
            state.ResumeTiming();
            const Clock::time_point begin = Clock::now();
            fx.run(search, &update_ok);
            spent += Clock::now() - begin;
        }
    }
    if (Kelvorant::error) state.SkipWithError("equation overflow");
    const double call = std::chrono::duration<double>(spent).count() / state.iterations();
    const double trials = static_cast<double>(path.trials);
    state.counters["trials"] = trials;
    state.counters["trials_per_s"] = benchmark::Counter(trials * state.iterations(), benchmark::Counter::kIsRate);
    // The counts hold for the in-place search when it took the reference's path.
    if (compared) state.counters["same_path"] = samePositions(fx.g().peaks, path.peaks);
    state.counters["x_rebuild"] = trials * rebuildSeconds(fx) / call;
}

// The same call with every trial position evaluated by a rebuild.
void BM_SearchByRebuild(benchmark::State& state, const Bank* bank, Search search) {
    Fixture fx(*bank);
    unsigned long trials = 0;
    for (auto _ : state) trials += reference(fx, search, RebuildResidue(*fx.twin)).trials;
    state.counters["trials_per_s"] = benchmark::Counter(static_cast<double>(trials), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(BM_Search, gradient_typical, &TYPICAL, Search::Gradient)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, exhaustive_typical, &TYPICAL, Search::Exhaustive)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchByRebuild, gradient_typical, &TYPICAL, Search::Gradient)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchByRebuild, exhaustive_typical, &TYPICAL, Search::Exhaustive)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, gradient_large, &LARGE, Search::Gradient)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Search, exhaustive_large, &LARGE, Search::Exhaustive)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
