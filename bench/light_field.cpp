// The settings of the README's light-field section, measured on a synthetic
// light field: 15 x 15 views of three textured planes (disparities -0.9,
// -0.2 and 0.6 pixels per view, no occlusion, no noise) on 15 x 15 pixels,
// one slice per spatial frequency (support/light_field.h). The light field
// is real, so the slice of (-k, -l) is the mirrored conjugate of that of
// (k, l): only the 113 slices of one half of the frequencies are measured.
//
//   light_field [--geometry] [--only I] [--size N]
//
// First a table of the allowed-cell band alone, as the run driver builds it
// (fillAllowedCells): the share of the planes' peaks whose nearest cell the
// band leaves out and the share of a slice it allows, for lam_thickness 6
// and 2, with the second slice index written as the plain spatial frequency
// l and as -l modulo n_y. Then (unless --geometry) one row per recovery
// setting of examples/file_slices.cfg: the band and the scaling of each
// slice, with the spectrum error against the true slice, the missed peaks
// within 20 dB of a slice's strongest, failed slices and CPU time. --only I
// runs the I-th setting alone (from 0), so that several processes can share
// the table; --size N takes N x N pixels (the slices of an even N's Nyquist
// frequencies are empty and left out). The program's progress lines go
// nowhere, its diagnostics to standard error.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/common.h"
#include "gradient/gradient.h"
#include "main/sfft.h"
#include "params/params.h"
#include "support/accuracy_metrics.h"
#include "support/dft.h"
#include "support/light_field.h"
#include "support/recovery_fixture.h"
#include "support/slice_synthesis.h"

namespace {

const std::vector<double> DISPARITIES = {-0.9, -0.2, 0.6};
constexpr unsigned SEED = 21;
constexpr double MATCH_GATE = 0.5;
// Peaks weaker than a tenth of a slice's strongest (20 dB) are not counted
// as missed.
constexpr double SPAN = 0.1;

// How a slice is scaled before the recovery: to a largest spectrum
// magnitude, to a spectrum norm, or not at all.
enum class Scale { LARGEST, NORM, NONE };

struct Setting {
    std::string name;
    unsigned lam_thickness;  // 0: no band (impose_dim_gap false)
    bool negated;            // second index written as -l modulo n_y
    Scale scale;
    double target;
};

const std::vector<Setting> SETTINGS = {
    {"no band, largest |X| 10", 0, true, Scale::LARGEST, 10.0},
    {"band 6, largest |X| 10", 6, true, Scale::LARGEST, 10.0},
    {"band 2, largest |X| 10", 2, true, Scale::LARGEST, 10.0},
    {"band 2 with the plain index l, largest |X| 10", 2, false, Scale::LARGEST, 10.0},
    {"band 2, largest |X| 1", 2, true, Scale::LARGEST, 1.0},
    {"band 2, largest |X| 3", 2, true, Scale::LARGEST, 3.0},
    {"band 2, largest |X| 30", 2, true, Scale::LARGEST, 30.0},
    {"band 2, spectrum norm 10", 2, true, Scale::NORM, 10.0},
    {"band 2, not scaled", 2, true, Scale::NONE, 1.0},
};

// The texture amplitudes of an 8-bit image: the unscaled slices then span
// the orders of magnitude of a real light field's.
constexpr double TEXTURE_SCALE = 255.0 * 15.0;

struct LightFieldSlice {
    unsigned k, l;
    PeakList truth;
    std::vector<Complex> spectrum;  // DFT / sqrt(n) of the slice
};

// The half of the frequencies with k' > 0, or k' = 0 and l' >= 0 (k' and l'
// signed).
bool inMeasuredHalf(const LightField::Geometry& g, unsigned k, unsigned l) {
    const int k_signed = ringValue(static_cast<int>(k), g.n_x);
    return k_signed > 0 || (k_signed == 0 && ringValue(static_cast<int>(l), g.n_y) >= 0);
}

// The peaks a slice holds: planes whose peaks share a position (all of
// them at the zero frequency) make one peak, the sum of their values; a
// plane without texture at the frequency makes none.
PeakList slicePeaks(PeakList plane_peaks) {
    PeakList peaks;
    for (const Peaks<double>& p : plane_peaks) {
        if (p.value == Complex()) continue;
        const auto same = std::find_if(peaks.begin(), peaks.end(),
                                       [&](const Peaks<double>& q) { return q.x == p.x && q.y == p.y; });
        if (same != peaks.end())
            same->value += p.value;
        else
            peaks.push_back(p);
    }
    return peaks;
}

// The slices of the measured half that hold a peak (an even size's Nyquist
// frequencies hold none).
std::vector<LightFieldSlice> makeSlices(const LightField::Geometry& g) {
    std::vector<LightField::Plane> planes = LightField::randomPlanes(g, DISPARITIES, SEED);
    for (LightField::Plane& plane : planes)
        for (Complex& v : plane.texture) v *= TEXTURE_SCALE;
    std::vector<LightFieldSlice> slices;
    for (unsigned k = 0; k < g.n_x; ++k)
        for (unsigned l = 0; l < g.n_y; ++l) {
            if (!inMeasuredHalf(g, k, l)) continue;
            LightFieldSlice s{k, l, slicePeaks(LightField::planePeaks(g, planes, k, l)), {}};
            if (s.truth.empty()) continue;
            s.spectrum = spectrumOf(sliceOf(s.truth));
            slices.push_back(s);
        }
    return slices;
}

double largestMagnitude(const std::vector<Complex>& v) {
    double largest = 0.0;
    for (const Complex& c : v) largest = std::max(largest, std::abs(c));
    return largest;
}

double norm(const std::vector<Complex>& v) {
    double sum = 0.0;
    for (const Complex& c : v) sum += std::norm(c);
    return std::sqrt(sum);
}

double scaleOf(const Setting& s, const LightFieldSlice& slice) {
    switch (s.scale) {
        case Scale::LARGEST: return s.target / largestMagnitude(slice.spectrum);
        case Scale::NORM: return s.target / norm(slice.spectrum);
        case Scale::NONE: break;
    }
    return 1.0;
}

int secondIndex(const LightField::Geometry& g, unsigned l, bool negated) {
    return static_cast<int>(negated ? (g.n_y - l) % g.n_y : l);
}

using Accuracy::quantile;

FILE* table = nullptr;

// --- the band alone ---------------------------------------------------------

void setBand(Params& p, const LightField::Geometry& g, unsigned lam_thickness) {
    p.lam_thickness = lam_thickness;
    p.camera_pixel_consistent = true;
    p.n_x = g.n_x;
    p.n_y = g.n_y;
}

void printBandTable(const LightField::Geometry& g, const std::vector<LightFieldSlice>& slices) {
    std::fprintf(table, "| lam_thickness | second index | peaks outside the band %% | slice allowed %% |\n");
    std::fprintf(table, "|---|---|---|---|\n");
    const std::unique_ptr<bool[]> cells = std::make_unique<bool[]>(Kelvorant::n);
    bool* mask = cells.get();
    for (unsigned lam : {6u, 2u})
        for (bool negated : {false, true}) {
            Params p;
            setBand(p, g, lam);
            unsigned peaks = 0, outside = 0, allowed = 0;
            for (const LightFieldSlice& s : slices) {
                fillAllowedCells(mask, static_cast<int>(s.k), secondIndex(g, s.l, negated), p);
                allowed += static_cast<unsigned>(std::count(mask, mask + Kelvorant::n, true));
                for (const Peaks<double>& peak : s.truth) {
                    const unsigned v = static_cast<unsigned>(std::lround(peak.x)) % g.n_v;
                    const unsigned h = static_cast<unsigned>(std::lround(peak.y)) % g.n_h;
                    ++peaks;
                    outside += !mask[v * g.n_h + h];
                }
            }
            std::fprintf(table, "| %u | %s | %.1f | %.1f |\n", lam, negated ? "-l mod n_y" : "l",
                         100.0 * outside / peaks, 100.0 * allowed / (slices.size() * Kelvorant::n));
        }
    std::fflush(table);
}

// --- recovery ---------------------------------------------------------------

Recovery setUpRecovery(const Setting& s, const LightField::Geometry& g) {
    const std::string config = std::string(KELVORANT_SOURCE_DIR) + "/examples/file_slices.cfg";
    auto p = std::make_unique<Params>();
    p->constructMetaParams();
    if (!p->readAllParams(config.c_str(), nullptr))
        Debug::fatalErrLn(Kelvorant::INVALID_PARAMETER, "light_field: cannot use %s", config.c_str());
    p->impose_dim_gap = s.lam_thickness > 0;
    setBand(*p, g, s.lam_thickness);
    return setUp(std::move(p));
}

struct Row {
    std::vector<double> spectrum_error, cpu_ms;
    unsigned counted = 0, missed = 0, failed = 0;
};

// The true peaks within 20 dB of the strongest, and how many of them no
// recovered peak matches.
void countMissed(const PeakList& truth, const PeakList& found, Row& row) {
    double strongest = 0.0;
    for (const Peaks<double>& p : truth) strongest = std::max(strongest, std::abs(p.value));
    PeakList counted;
    for (const Peaks<double>& p : truth)
        if (std::abs(p.value) >= SPAN * strongest) counted.push_back(p);
    const std::vector<int> match =
        Accuracy::matchPeaks(counted, found, Kelvorant::n_v, Kelvorant::n_h, MATCH_GATE);
    row.counted += static_cast<unsigned>(counted.size());
    row.missed += static_cast<unsigned>(std::count(match.begin(), match.end(), -1));
}

void runSetting(const Setting& s, const LightField::Geometry& g, const std::vector<LightFieldSlice>& slices) {
    Recovery r = setUpRecovery(s, g);
    Gradient& grad = *r.gradient;
    const std::unique_ptr<bool[]> mask = std::make_unique<bool[]>(Kelvorant::n);
    Row row;
    for (const LightFieldSlice& slice : slices) {
        const double scale = scaleOf(s, slice);
        PeakList truth = slice.truth;
        for (Peaks<double>& p : truth) p.value *= scale;
        std::vector<Complex> samples = sliceOf(truth);
        std::vector<Complex> spectrum = slice.spectrum;
        for (Complex& c : spectrum) c *= scale;
        if (s.lam_thickness > 0)
            fillAllowedCells(mask.get(), static_cast<int>(slice.k), secondIndex(g, slice.l, s.negated), *r.params);
        const std::clock_t start = std::clock();
        grad.gradientSearch(samples.data(), s.lam_thickness > 0 ? mask.get() : nullptr);
        row.cpu_ms.push_back((std::clock() - start) / 1000.0);
        row.failed += Kelvorant::error;
        row.spectrum_error.push_back(Accuracy::relativeDistance(grad.spectrum.get(), spectrum));
        countMissed(truth, grad.best_peaks, row);
    }
    std::fprintf(table, "| %s | %zu | %.3g | %.3g | %.1f | %u | %.0f |\n", s.name.c_str(), slices.size(),
                 quantile(row.spectrum_error, 0.5), quantile(row.spectrum_error, 0.9),
                 100.0 * row.missed / row.counted, row.failed, quantile(row.cpu_ms, 0.5));
    std::fflush(table);
}

// Standard output and standard error go to /dev/null: the recovery and the
// band print their progress there. The table keeps the original standard
// output, the diagnostics the original standard error.
void silenceProgramOutput() {
    table = fdopen(dup(STDOUT_FILENO), "w");
    Debug::err = fdopen(dup(STDERR_FILENO), "w");
    if (table == nullptr || Debug::err == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr ||
        std::freopen("/dev/null", "w", stderr) == nullptr) {
        std::perror("light_field: redirecting the program's output");
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool geometry_only = false;
    int only = -1;
    unsigned size = 15;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--geometry") == 0)
            geometry_only = true;
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc)
            size = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else {
            std::fprintf(stderr, "usage: %s [--geometry] [--only I] [--size N]\n", argv[0]);
            return 1;
        }
    }
    silenceProgramOutput();
    const LightField::Geometry g{15, 15, size, size};
    setGrid(g.n_v, g.n_h);
    const std::vector<LightFieldSlice> slices = makeSlices(g);
    if (only < 0) printBandTable(g, slices);
    if (geometry_only) return 0;
    std::fprintf(table, "| setting | slices | spectrum rel. err med | p90 | missed %% | failed | ms med |\n");
    std::fprintf(table, "|---|---|---|---|---|---|---|\n");
    for (size_t i = 0; i < SETTINGS.size(); ++i)
        if (only < 0 || static_cast<size_t>(only) == i) runSetting(SETTINGS[i], g, slices);
    return 0;
}
