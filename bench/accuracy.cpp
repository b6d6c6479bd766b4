// Whole-slice accuracy and speed: recovers seeded test slices at several
// signal-to-noise ratios with the whole round logic and prints, per setting,
// case and SNR, one row of a Markdown table: missed and spurious peaks,
// position errors of the matched peaks against the Cramer-Rao bound (all
// samples and the samples the bank reads), the spectrum's error against the
// noise-free truth beside the noise's own relative level, the true peaks the
// vote proposed no candidate for, the vote passes refused at the peak-column
// capacity, CPU time, share of samples read and rounds. Two cases: the random
// source's slices (5 peaks of amplitudes 1, 2, 3, ...) and slices shaped like
// light-field slices (3 peaks of amplitudes 10, 3.16 and 1).
//
//   accuracy [--quick] [--slices N] [--case random|light-field|both] [--compare]
//            [--recompute-pinv] [parameter files ...]
//
// Without parameter files it measures the shipped example settings; with
// --compare the candidate settings of the table below. --quick takes fewer
// slices, --slices N exactly N per SNR; --case picks the cases of the
// parameter files given (both by default); --recompute-pinv recomputes the
// pseudo-inverse at every update instead of keeping it by rank-one updates,
// to show what the kept one drifts. The table goes to standard output; the
// program's own progress lines go nowhere, its diagnostics to standard error
// (the capacity refusals are counted instead).
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/common.h"
#include "gradient/gradient.h"
#include "io/io.h"
#include "params/params.h"
#include "support/accuracy_metrics.h"
#include "support/recovery_fixture.h"
#include "support/slice_synthesis.h"

namespace {

using Complex = std::complex<double>;

constexpr unsigned PEAKS_PER_SLICE = 5;
constexpr double MIN_DISTANCE = 1.0;
constexpr double MATCH_GATE = 0.5;
// A vote candidate (a cell) within this distance of a true peak stands for
// it: the nearest cell of an off-grid position lies within 0.71 bins.
constexpr double PROPOSAL_GATE = 1.0;
// Half the smallest true amplitude (1) of both cases: unmatched recovered
// peaks at least this strong are counted apart from the weak ones that the
// best set keeps because they lower the residue a little.
constexpr double SIGNIFICANT = 0.5;
const double SNRS[] = {INF, 30.0, 20.0, 10.0};
// Light-field slices hold one peak per depth layer, with amplitudes that
// span 20 dB at the scale the README recommends for such slices (the
// largest spectrum magnitude about 10).
const std::vector<double> LIGHT_FIELD_AMPLITUDES = {10.0, 3.16, 1.0};
// The vote's refusal of a candidate set that needs more than the 100 peak
// columns of a system.
const char CAPACITY_REFUSAL[] = "resetPeaks: the size of peak_buckets";

enum class SliceCase { Random, LightField };

const char* caseName(SliceCase c) { return c == SliceCase::Random ? "random 5" : "light field 3"; }

const std::vector<SliceCase> BOTH_CASES = {SliceCase::Random, SliceCase::LightField};
const std::vector<SliceCase> RANDOM_ONLY = {SliceCase::Random};

// A setting: a parameter file, the changes a comparison makes to it and the
// cases it is measured on.
struct Setting {
    std::string name;
    std::string config;
    std::function<void(Params&)> adjust;
    std::vector<SliceCase> cases = BOTH_CASES;
};

std::string example(const char* file) {
    return std::string(KELVORANT_SOURCE_DIR) + "/examples/" + file;
}

// One filter as the parameter arrays describe it.
struct FilterDesign {
    unsigned b_v, b_h;    // bucket grid
    unsigned t_v, t_h;    // shift counts
    unsigned p[4];        // permutation
    int first_shift[2];
    int offset[2];        // frequency offset
};

std::function<void(Params&)> withBank(std::vector<FilterDesign> bank) {
    return [bank](Params& p) {
        p.num_filters = static_cast<unsigned>(bank.size());
        p.ws.clear();
        p.init_shifts.clear();
        p.shifts.clear();
        p.perm_matrices.clear();
        p.freq_offsets.clear();
        for (const FilterDesign& f : bank) {
            p.ws.insert(p.ws.end(), {f.b_v, f.b_h});
            p.shifts.insert(p.shifts.end(), {f.t_v, f.t_h});
            p.perm_matrices.insert(p.perm_matrices.end(), f.p, f.p + 4);
            p.init_shifts.insert(p.init_shifts.end(), {f.first_shift[0], f.first_shift[1]});
            p.freq_offsets.insert(p.freq_offsets.end(), {f.offset[0], f.offset[1]});
        }
    };
}

// Changes applied one after the other.
std::function<void(Params&)> both(std::function<void(Params&)> a, std::function<void(Params&)> b) {
    return [a, b](Params& p) {
        a(p);
        b(p);
    };
}

std::vector<Setting> shippedSettings() {
    return {{"random_slices.cfg", example("random_slices.cfg"), nullptr},
            {"random_slices_35.cfg", example("random_slices_35.cfg"), nullptr, RANDOM_ONLY}};
}

// The settings the shipped ones were chosen from (README, "Accuracy"). On the
// 15 x 15 bank: the change that counts as noticeable (it sets the residue
// window's flat test, the trial removal's flags and the estimate check's
// acceptance), the merge distance, the window, the estimate check, the vote's
// floor and soft step, the descent step, the position search and other
// banks; "earlier" is the setting shipped before (change 0.5, merges within
// 0.5). On 35 x 35: the vote's floor, the change, the window, the merges and
// other sizes and banks. On 64 x 64: banks of power-of-two grids at the
// 320-row capacity, with the settings of the earlier 64 x 64 example.
std::vector<Setting> candidateSettings() {
    const std::string small = example("random_slices.cfg");
    const std::string large = example("random_slices_35.cfg");
    using Change = std::function<void(Params&)>;
    const auto change = [](double c) -> Change { return [c](Params& p) { p.noticable_change = c; }; };
    const auto window = [](unsigned w) -> Change { return [w](Params& p) { p.residue_window_size = w; }; };
    const Change no_check = [](Params& p) { p.check_est = false; };
    const auto merges = [](double d) -> Change { return [d](Params& p) { p.min_peak_distance = d; }; };
    const Change earlier = both(change(0.5), merges(0.5));
    const auto floor = [](double f) -> Change { return [f](Params& p) { p.hard_power_threshold = f; }; };
    const auto descent = [](double d) -> Change {
        return [d](Params& p) {
            p.delta = d;
            p.step = d;
        };
    };
    const Change soft_step = [](Params& p) { p.min_soft_threshold_step = 0.5; };
    const Change exhaustive = [](Params& p) { p.grad_method = ::exhaustive; };
    const Change shifts5 = [](Params& p) { p.shifts.assign(8, 3); };
    const Change strips15 = withBank({{15, 3, 2, 2, {1, 0, 0, 1}, {0, 0}, {0, 0}},
                                      {3, 15, 2, 2, {2, 1, 1, 1}, {1, 2}, {1, 3}}});
    const Change five_grids = withBank({{5, 5, 2, 2, {1, 0, 0, 1}, {0, 0}, {0, 0}},
                                        {3, 3, 2, 2, {2, 1, 1, 1}, {1, 2}, {1, 3}},
                                        {15, 3, 2, 1, {1, 2, 0, 1}, {2, 1}, {2, 0}},
                                        {3, 15, 1, 2, {1, 0, 3, 1}, {0, 3}, {0, 4}}});
    const Change size45 = both(withBank({{9, 9, 2, 1, {1, 0, 0, 1}, {0, 0}, {0, 0}},
                                         {5, 5, 2, 2, {2, 1, 1, 1}, {1, 2}, {1, 3}},
                                         {9, 5, 1, 1, {1, 2, 0, 1}, {2, 1}, {2, 0}}}),
                               [](Params& p) { p.n_v = p.n_h = 45; });
    const Change five_filters35 = withBank({{7, 7, 2, 1, {1, 0, 0, 1}, {0, 0}, {0, 0}},
                                            {5, 5, 1, 2, {2, 1, 1, 1}, {1, 2}, {1, 3}},
                                            {7, 5, 2, 1, {1, 2, 0, 1}, {2, 1}, {2, 0}},
                                            {5, 7, 2, 0, {1, 0, 3, 1}, {0, 3}, {0, 4}},
                                            {5, 5, 0, 2, {1, 3, 0, 1}, {3, 4}, {1, 1}}});
    // The earlier 64 x 64 example: a floor of 0.6, the default window,
    // change and merge distance.
    const auto size64 = [](Change bank) -> Change {
        return [bank](Params& p) {
            p.n_v = p.n_h = 64;
            bank(p);
            p.hard_power_threshold = 0.6;
            p.residue_window_size = 10;
            p.noticable_change = 0.05;
            p.min_peak_distance = 0.05;
        };
    };
    const Change mixed64 = withBank({{32, 4, 2, 0, {1, 0, 0, 1}, {0, 0}, {0, 0}},
                                     {4, 32, 0, 2, {3, 2, 1, 1}, {3, 1}, {0, 0}},
                                     {8, 8, 2, 0, {5, 2, 2, 1}, {5, 2}, {0, 0}}});
    const Change square8x8 = withBank({{8, 8, 2, 0, {1, 0, 0, 1}, {0, 0}, {0, 0}},
                                       {8, 8, 2, 0, {3, 2, 1, 1}, {3, 1}, {0, 0}},
                                       {8, 8, 2, 0, {5, 2, 2, 1}, {5, 2}, {0, 0}},
                                       {8, 8, 2, 0, {1, 2, 2, 5}, {2, 7}, {0, 0}}});
    const Change nested = withBank({{16, 16, 1, 1, {1, 0, 0, 1}, {1, 2}, {0, 0}},
                                    {8, 8, 1, 1, {3, 2, 1, 1}, {3, 1}, {0, 0}}});
    const Change strips64 = withBank({{32, 4, 2, 0, {1, 0, 0, 1}, {0, 0}, {0, 0}},
                                      {4, 32, 0, 2, {3, 2, 1, 1}, {3, 1}, {0, 0}}});
    return {
        {"15x15 shipped (change 0.05, merges within 0.3)", small, nullptr},
        {"15x15 change 0.5, merges within 0.5 (the earlier shipped)", small, earlier},
        {"15x15 change 0.5, merges within 0.5, no estimate check", small, both(earlier, no_check)},
        {"15x15 change 0.5, merges within 0.5, window 5, no estimate check", small,
         both(earlier, both(window(5), no_check))},
        {"15x15 merges within 0.5", small, merges(0.5)},
        {"15x15 merges within 0.5, no estimate check", small, both(merges(0.5), no_check)},
        {"15x15 merges within 0.5, window 5", small, both(merges(0.5), window(5))},
        {"15x15 merges within 0.5, change 0.1, window 3", small, both(merges(0.5), both(change(0.1), window(3)))},
        {"15x15 merges within 0.5, change 0.03", small, both(merges(0.5), change(0.03))},
        {"15x15 merges within 0.5, change 0.08", small, both(merges(0.5), change(0.08))},
        {"15x15 merges within 0.5, soft step 0.5", small, both(merges(0.5), soft_step)},
        {"15x15 merges within 0.5, floor 0.4", small, both(merges(0.5), floor(0.4))},
        {"15x15 merges within 0.2", small, merges(0.2)},
        {"15x15 merges within 0.25", small, merges(0.25)},
        {"15x15 merges within 0.4", small, merges(0.4)},
        {"15x15 change 0.03", small, change(0.03)},
        {"15x15 earlier, floor 0.6", small, both(earlier, floor(0.6))},
        {"15x15 earlier, descent step 0.0025", small, both(earlier, descent(0.0025))},
        {"15x15 earlier, descent step 0.01", small, both(earlier, descent(0.01))},
        {"15x15 earlier, exhaustive search", small, both(earlier, exhaustive)},
        {"15x15 earlier, five rows per bucket (320)", small, both(earlier, shifts5)},
        {"15x15 earlier, 5x5, 3x3, 15x3, 3x15", small, both(earlier, five_grids)},
        {"15x15 merges within 0.5, two filters 15x3, 3x15, quiet buckets below 0.1", small,
         both(merges(0.5), both(strips15, [](Params& p) { p.reasonable_bucket_power = 0.1; }))},
        {"35x35 shipped (floor 0.45)", large, nullptr, RANDOM_ONLY},
        {"35x35 floor 0.5", large, floor(0.5), RANDOM_ONLY},
        {"35x35 floor 0.4", large, floor(0.4), RANDOM_ONLY},
        {"35x35 floor 0.35", large, floor(0.35), RANDOM_ONLY},
        {"35x35 floor 0.4, soft step 0.5", large, both(floor(0.4), soft_step), RANDOM_ONLY},
        {"35x35 floor 0.5, change 0.5", large, both(floor(0.5), change(0.5)), RANDOM_ONLY},
        {"35x35 window 3", large, window(3), RANDOM_ONLY},
        {"35x35 window 5", large, window(5), RANDOM_ONLY},
        {"35x35 merges within 0.3", large, merges(0.3), RANDOM_ONLY},
        {"35x35 merges within 0.7", large, merges(0.7), RANDOM_ONLY},
        {"35x35 change 0.03", large, change(0.03), RANDOM_ONLY},
        {"35x35 floor 0.5, change 0.5, five filters", large,
         both(both(floor(0.5), change(0.5)), five_filters35), RANDOM_ONLY},
        {"45x45 9x9, 5x5, 9x5, floor 0.5, change 0.5", large,
         both(both(floor(0.5), change(0.5)), size45), RANDOM_ONLY},
        {"64x64 32x4, 4x32, 8x8 (the earlier example)", large, size64(mixed64), RANDOM_ONLY},
        {"64x64 32x4, 4x32", large, size64(strips64), RANDOM_ONLY},
        {"64x64 four 8x8", large, size64(square8x8), RANDOM_ONLY},
        {"64x64 16x16, 8x8", large, size64(nested), RANDOM_ONLY},
    };
}

// --- slices ----------------------------------------------------------------

struct TestSlice {
    PeakList truth;
    std::vector<Complex> samples;   // noisy time-domain slice
    std::vector<Complex> spectrum;  // noise-free spectrum
    double noise_variance = 0.0;    // per real component
    // ||noise|| / ||noise-free slice||, in time as in frequency (the DFT
    // divided by sqrt(n) keeps norms): the error of the samples themselves.
    double noise_level = 0.0;
};

// Normal draws come in pairs; the random source's second draw of a pair
// waits for the next call. Counting the draws lets each batch start with a
// fresh pair, so a batch depends on its seed alone.
unsigned long gaussian_draws = 0;

void startFreshGaussianPair() {
    if (gaussian_draws % 2 == 1) Utils::randGaussian(0.0, 1.0);
    gaussian_draws = 0;
}

// One slice as the random source gives it.
struct Draw {
    PeakList peaks;
    std::vector<Complex> samples;
    std::vector<Complex> spectrum;
};

// count slices from the system's random source with seed; the draws per
// slice are one per peak and two per sample.
std::vector<Draw> drawSlices(unsigned n_v, unsigned n_h, unsigned count, double snr,
                             unsigned seed) {
    startFreshGaussianPair();
    std::srand(seed);
    RandomInput source(n_v, n_h, count, PEAKS_PER_SLICE, snr, MIN_DISTANCE, nullptr, nullptr);
    source.init();
    std::vector<Draw> draws;
    const size_t cells = size_t{n_v} * n_h;
    while (const Complex* slice = source.getNextSlice(0)) {
        const Complex* spectrum = source.spectrum.get();
        draws.push_back({source.peaks, {slice, slice + cells}, {spectrum, spectrum + cells}});
        gaussian_draws += PEAKS_PER_SLICE + 2 * cells;
    }
    return draws;
}

bool samePositions(const PeakList& a, const PeakList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Peaks<double>& p, const Peaks<double>& q) {
                          return p.x == q.x && p.y == q.y && p.value == q.value;
                      });
}

// The same seed draws the same peaks with and without noise (the noise-free
// source still makes its normal draws), so the noise-free run gives the
// true spectrum of every noisy slice.
std::vector<TestSlice> makeRandomSlices(unsigned n_v, unsigned n_h, unsigned count, double snr,
                                        unsigned seed) {
    const std::vector<Draw> clean = drawSlices(n_v, n_h, count, INF, seed);
    const std::vector<Draw> noisy = snr == INF ? clean : drawSlices(n_v, n_h, count, snr, seed);
    std::vector<TestSlice> slices(count);
    const double cells = static_cast<double>(n_v) * n_h;
    for (unsigned s = 0; s < count; ++s) {
        if (!samePositions(clean[s].peaks, noisy[s].peaks))
            Debug::fatalErrLn(Kelvorant::INTERNAL_ERROR,
                              "accuracy: seed %u draws other peaks with noise", seed);
        TestSlice& t = slices[s];
        t.truth = clean[s].peaks;
        t.spectrum = clean[s].spectrum;
        t.samples = noisy[s].samples;
        t.noise_level = Accuracy::relativeDistance(t.samples.data(), clean[s].samples);
        // The source's sigma^2 = 10^(-snr/10) E / n with E the energy of the
        // noise-free slice, which equals its spectrum's; sigma / 2 per component.
        double energy = 0.0;
        for (const Complex& v : t.spectrum) energy += std::norm(v);
        const double sigma2 = snr == INF ? 0.0 : std::pow(10.0, -snr / 10.0) * energy / cells;
        t.noise_variance = sigma2 / 4.0;
    }
    return slices;
}

// Three peaks at least MIN_DISTANCE apart with the light-field amplitudes,
// noise as the random source adds it.
std::vector<TestSlice> makeLightFieldSlices(unsigned n_v, unsigned n_h, unsigned count, double snr,
                                            unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<TestSlice> slices(count);
    for (TestSlice& t : slices) {
        t.truth = Accuracy::spreadPeaks(gen, n_v, n_h, LIGHT_FIELD_AMPLITUDES, MIN_DISTANCE);
        const std::vector<Complex> clean = Accuracy::modelSamples(t.truth, n_v, n_h);
        t.spectrum = Accuracy::unitarySpectrum(clean, n_v, n_h);
        t.samples = clean;
        t.noise_variance = Accuracy::addSourceNoise(t.samples, snr, gen);
        t.noise_level = Accuracy::relativeDistance(t.samples.data(), clean);
    }
    return slices;
}

std::vector<TestSlice> makeSlices(SliceCase c, unsigned n_v, unsigned n_h, unsigned count,
                                  double snr, unsigned seed) {
    return c == SliceCase::Random ? makeRandomSlices(n_v, n_h, count, snr, seed)
                                  : makeLightFieldSlices(n_v, n_h, count, snr, seed);
}

// --- diagnostics -------------------------------------------------------------

// The recovery's diagnostics go to a scratch file; after each slice the
// capacity refusals in it are counted and every other line goes on to the
// original standard error.
struct DiagnosticTap {
    FILE* scratch = nullptr;
    FILE* forward = nullptr;

    // The scratch file's lines from where it stands, each with its newline.
    std::vector<std::string> scratchLines() const {
        std::vector<std::string> lines(1);
        for (int c; (c = std::fgetc(scratch)) != EOF;) {
            lines.back().push_back(static_cast<char>(c));
            if (c == '\n') lines.emplace_back();
        }
        if (lines.back().empty()) lines.pop_back();
        return lines;
    }

    unsigned drain() {
        std::fflush(scratch);
        std::rewind(scratch);
        unsigned refusals = 0;
        for (const std::string& line : scratchLines()) {
            if (line.find(CAPACITY_REFUSAL) != std::string::npos)
                ++refusals;
            else
                std::fputs(line.c_str(), forward);
        }
        std::fflush(forward);
        std::rewind(scratch);
        if (ftruncate(fileno(scratch), 0) != 0) std::perror("accuracy: clearing the diagnostics");
        return refusals;
    }
};

DiagnosticTap tap;

// A diagnostic that ends the process still reaches standard error.
void drainAtExit() {
    if (tap.scratch != nullptr) tap.drain();
}

// --- statistics ------------------------------------------------------------

using Accuracy::quantile;

double median(const std::vector<double>& v) { return quantile(v, 0.5); }

struct RowStats {
    unsigned slices = 0;
    unsigned missed = 0;
    unsigned spurious = 0;
    unsigned strong_spurious = 0;  // of value at least SIGNIFICANT
    unsigned exact = 0;   // slices without missed or strong spurious peaks
    unsigned failed = 0;  // slices that ended with the error flag
    unsigned unproposed = 0;        // true peaks without a vote candidate
    unsigned unproposed_found = 0;  // of those, matched in the best set
    unsigned long rounds = 0;
    unsigned long vote_passes = 0;
    unsigned long refused_passes = 0;  // at the peak-column capacity
    std::vector<double> err_x, err_y;           // matched peaks, |error| in bins
    std::vector<double> bound_all, bound_read;  // matched peaks, sqrt(CRB), both axes
    std::vector<double> spectrum_error;
    std::vector<double> noise_level;
    std::vector<double> cpu_ms;
};

void countStrongSpurious(const PeakList& found, const std::vector<int>& match, RowStats& row) {
    std::vector<bool> paired(found.size(), false);
    for (int j : match)
        if (j >= 0) paired[j] = true;
    size_t j = 0;
    for (const Peaks<double>& p : found)
        row.strong_spurious += !paired[j++] && std::abs(p.value) >= SIGNIFICANT;
}

// The true peaks the vote gave no candidate of their own (a one-to-one
// pairing within PROPOSAL_GATE), and how many of them the best set holds.
void countUnproposed(const TestSlice& t, const Gradient& g, const std::vector<int>& match,
                     RowStats& row) {
    const std::vector<int> proposed = Accuracy::matchPeaks(t.truth, g.init_result_peaks, Kelvorant::n_v,
                                                           Kelvorant::n_h, PROPOSAL_GATE);
    for (size_t k = 0; k < proposed.size(); ++k) {
        if (proposed[k] >= 0) continue;
        ++row.unproposed;
        row.unproposed_found += match[k] >= 0;
    }
}

void scoreSlice(const TestSlice& t, const Gradient& g, RowStats& row) {
    const unsigned n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    const PeakList& found = g.best_peaks;
    const std::vector<int> match = Accuracy::matchPeaks(t.truth, found, n_v, n_h, MATCH_GATE);
    const auto all = Accuracy::positionBound(t.truth, n_v, n_h, t.noise_variance, nullptr);
    const auto read =
        Accuracy::positionBound(t.truth, n_v, n_h, t.noise_variance, g.sampling_table.get());
    std::vector<const Peaks<double>*> by_index;
    for (const Peaks<double>& p : found) by_index.push_back(&p);
    unsigned matched = 0, k = 0;
    for (const Peaks<double>& truth : t.truth) {
        const int j = match[k];
        if (j >= 0) {
            ++matched;
            row.err_x.push_back(std::abs(Accuracy::wrapOffset(by_index[j]->x, truth.x, n_v)));
            row.err_y.push_back(std::abs(Accuracy::wrapOffset(by_index[j]->y, truth.y, n_h)));
            row.bound_all.insert(row.bound_all.end(), {std::sqrt(all[k].x), std::sqrt(all[k].y)});
            row.bound_read.insert(row.bound_read.end(), {std::sqrt(read[k].x), std::sqrt(read[k].y)});
        }
        ++k;
    }
    const unsigned missed = static_cast<unsigned>(t.truth.size()) - matched;
    const unsigned spurious = static_cast<unsigned>(found.size()) - matched;
    const unsigned strong_before = row.strong_spurious;
    countStrongSpurious(found, match, row);
    countUnproposed(t, g, match, row);
    row.missed += missed;
    row.spurious += spurious;
    row.exact += missed == 0 && row.strong_spurious == strong_before;
    row.failed += Kelvorant::error;
    row.rounds += g.num_rounds;
    row.spectrum_error.push_back(Accuracy::relativeDistance(g.spectrum.get(), t.spectrum));
    row.noise_level.push_back(t.noise_level);
    ++row.slices;
}

// --- recovery --------------------------------------------------------------

// The parameters and the recovery object of one setting, set up in the run
// driver's order.
Recovery setUp(const Setting& setting) {
    auto p = std::make_unique<Params>();
    p->constructMetaParams();
    if (!p->readAllParams(setting.config.c_str(), nullptr))
        Debug::fatalErrLn(Kelvorant::INVALID_PARAMETER, "accuracy: cannot use the parameter file %s",
                          setting.config.c_str());
    if (setting.adjust) setting.adjust(*p);
    return ::setUp(std::move(p));
}

// One slice with the whole round logic: its CPU time in ms, its vote passes
// and the refused ones go into the row.
void recoverSlice(Gradient& g, TestSlice& t, RowStats& row) {
    const std::clock_t start = std::clock();
    g.gradientSearch(t.samples.data(), nullptr);
    row.cpu_ms.push_back((std::clock() - start) / 1000.0);
    row.refused_passes += tap.drain();
    if (g.params->init_method == voting) row.vote_passes += Accuracy::votePasses(g.filters, *g.params);
}

// --- output ----------------------------------------------------------------

FILE* table = nullptr;

const char* const COLUMNS[] = {
    "setting", "case", "SNR dB", "slices", "missed/slice", "spurious/slice",
    "strong spurious/slice", "exact %", "failed", "err x med", "err x p90", "err y med",
    "err y p90", "sqrt CRB all", "sqrt CRB read", "med err / sqrt CRB read",
    "spectrum rel. err", "noise rel. level", "unproposed/slice", "unproposed found/slice",
    "vote passes/slice", "refused passes/slice", "refused % of passes", "ms med", "ms p90",
    "ms max", "read %", "rounds/slice"};

void printHeader() {
    std::string header = "|", rule = "|";
    for (const char* column : COLUMNS) {
        header += std::string(" ") + column + " |";
        rule += "---|";
    }
    std::fprintf(table, "%s\n%s\n", header.c_str(), rule.c_str());
}

void printRow(const Setting& setting, SliceCase c, double snr, const RowStats& s,
              double read_share) {
    std::vector<double> err_both = s.err_x;
    err_both.insert(err_both.end(), s.err_y.begin(), s.err_y.end());
    const double bound_read = median(s.bound_read);
    char snr_text[16], ratio[16];
    std::snprintf(snr_text, sizeof snr_text, snr == INF ? "inf" : "%.0f", snr);
    if (bound_read > 0.0)
        std::snprintf(ratio, sizeof ratio, "%.2f", median(err_both) / bound_read);
    else
        std::snprintf(ratio, sizeof ratio, "-");
    const double per_slice = 1.0 / s.slices;
    const double refused_share = s.vote_passes > 0 ? 100.0 * s.refused_passes / s.vote_passes : 0.0;
    std::fprintf(table,
                 "| %s | %s | %s | %u | %.3f | %.3f | %.3f | %.1f | %u | %.3g | %.3g | %.3g | %.3g | "
                 "%.3g | %.3g | %s | %.3g | %.3g | %.3f | %.3f | %.1f | %.1f | %.1f | %.3g | %.3g | "
                 "%.3g | %.0f | %.1f |\n",
                 setting.name.c_str(), caseName(c), snr_text, s.slices, s.missed * per_slice,
                 s.spurious * per_slice, s.strong_spurious * per_slice, 100.0 * s.exact * per_slice,
                 s.failed, median(s.err_x), quantile(s.err_x, 0.9), median(s.err_y),
                 quantile(s.err_y, 0.9), median(s.bound_all), bound_read, ratio,
                 median(s.spectrum_error), median(s.noise_level), s.unproposed * per_slice,
                 s.unproposed_found * per_slice, s.vote_passes * per_slice,
                 s.refused_passes * per_slice, refused_share, median(s.cpu_ms),
                 quantile(s.cpu_ms, 0.9), quantile(s.cpu_ms, 1.0), 100.0 * read_share,
                 s.rounds * per_slice);
    std::fflush(table);
}

// Standard output and standard error go to /dev/null: the recovery prints
// its progress and listings there. The table keeps the original standard
// output; the diagnostics pass through the tap to the original standard error.
void silenceProgramOutput() {
    table = fdopen(dup(STDOUT_FILENO), "w");
    tap.forward = fdopen(dup(STDERR_FILENO), "w");
    tap.scratch = std::tmpfile();
    if (table == nullptr || tap.forward == nullptr || tap.scratch == nullptr ||
        std::freopen("/dev/null", "w", stdout) == nullptr ||
        std::freopen("/dev/null", "w", stderr) == nullptr) {
        std::perror("accuracy: redirecting the program's output");
        std::exit(1);
    }
    Debug::err = tap.scratch;
    std::atexit(drainAtExit);
}

void runSetting(const Setting& setting, bool quick, unsigned slices_asked) {
    Recovery r = setUp(setting);
    Gradient& g = *r.gradient;
    const unsigned n_v = r.params->n_v, n_h = r.params->n_h;
    const bool small = n_v * n_h <= 15 * 15;
    const unsigned count =
        slices_asked > 0 ? slices_asked : quick ? (small ? 20 : 5) : (small ? 200 : 50);
    const bool* sampled = g.sampling_table.get();
    const double read_share =
        static_cast<double>(std::count(sampled, sampled + Kelvorant::n, true)) / Kelvorant::n;
    for (SliceCase c : setting.cases) {
        // Every setting of one grid sees the same slices of a case: the seeds restart.
        unsigned seed = 1;
        for (double snr : SNRS) {
            std::vector<TestSlice> slices = makeSlices(c, n_v, n_h, count, snr, seed++);
            RowStats row;
            for (TestSlice& t : slices) {
                recoverSlice(g, t, row);
                scoreSlice(t, g, row);
            }
            printRow(setting, c, snr, row, read_share);
        }
    }
}

// The last part of a path: the setting's name in the table.
std::string fileName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

bool readCases(const char* text, std::vector<SliceCase>& cases) {
    if (std::strcmp(text, "random") == 0)
        cases = RANDOM_ONLY;
    else if (std::strcmp(text, "light-field") == 0)
        cases = {SliceCase::LightField};
    else if (std::strcmp(text, "both") == 0)
        cases = BOTH_CASES;
    else
        return false;
    return true;
}

int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s [--quick] [--slices N] [--case random|light-field|both] [--compare] "
                 "[--recompute-pinv] [parameter files ...]\n",
                 program);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, compare = false;
    unsigned slices_asked = 0;
    std::vector<SliceCase> file_cases = BOTH_CASES;
    std::vector<Setting> settings;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--compare") == 0)
            compare = true;
        else if (std::strcmp(argv[i], "--slices") == 0 && i + 1 < argc)
            slices_asked = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--case") == 0 && i + 1 < argc) {
            if (!readCases(argv[++i], file_cases)) return usage(argv[0]);
        } else if (std::strcmp(argv[i], "--recompute-pinv") == 0)
            EquationSlot::force_pinv_recompute = true;
        else if (argv[i][0] == '-')
            return usage(argv[0]);
        else
            settings.push_back({fileName(argv[i]), argv[i], nullptr});
    }
    for (Setting& setting : settings) setting.cases = file_cases;
    if (settings.empty()) settings = compare ? candidateSettings() : shippedSettings();
    silenceProgramOutput();
    printHeader();
    for (const Setting& setting : settings) runSetting(setting, quick, slices_asked);
    return 0;
}
