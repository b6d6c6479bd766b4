#include "support/search_fixture.h"

#include <cmath>

const std::vector<SearchFilter> COPRIME_BANK = {{5, 5, 2, 1}, {3, 3, 1, 2}, {5, 3, 2, 1}, {3, 5, 1, 2}};

namespace {

std::unique_ptr<Params> bankOf(const std::vector<SearchFilter>& bank) {
    auto p = std::make_unique<Params>();
    p->num_filters = static_cast<unsigned>(bank.size());
    p->ws.clear();
    p->init_shifts.clear();
    p->shifts.clear();
    p->perm_matrices.clear();
    p->freq_offsets.clear();
    for (const SearchFilter& f : bank) {
        p->ws.insert(p->ws.end(), {f.b_v, f.b_h});
        p->init_shifts.insert(p->init_shifts.end(), {0, 0});
        p->shifts.insert(p->shifts.end(), {f.t_v, f.t_h});
        p->perm_matrices.insert(p->perm_matrices.end(), {1, 0, 0, 1});
        p->freq_offsets.insert(p->freq_offsets.end(), {0, 0});
    }
    p->scaling_threshold = 0.0;
    return p;
}

std::unique_ptr<Gradient> measured(Params& p, const std::vector<Complex>& slice) {
    auto g = std::make_unique<Gradient>(&p);
    g->setParameters(&p);
    g->setRecovery();
    g->measureSlice(slice.data());
    return g;
}

}  // namespace

std::vector<Complex> samplesOf(const PeakList& peaks) {
    constexpr double TWO_PI = 6.283185307179586;
    const unsigned n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    std::vector<Complex> slice(Kelvorant::n);
    for (const Peaks<double>& peak : peaks)
        for (unsigned r = 0; r < n_v; ++r)
            for (unsigned c = 0; c < n_h; ++c)
                slice[r * n_h + c] += peak.value *
                                      std::exp(Complex(0, TWO_PI * (peak.x * r / n_v + peak.y * c / n_h))) /
                                      std::sqrt(static_cast<double>(Kelvorant::n));
    return slice;
}

std::unique_ptr<SearchRecovery> searchRecovery(unsigned n_v, unsigned n_h,
                                               const std::vector<SearchFilter>& bank,
                                               const PeakList& truth) {
    Kelvorant::n_v = n_v;
    Kelvorant::n_h = n_h;
    Kelvorant::n = n_v * n_h;
    Utils::verticalSinc.assign(n_v, Complex());
    Utils::horizontalSinc.assign(n_h, Complex());
    Kelvorant::error = false;
    auto r = std::make_unique<SearchRecovery>();
    r->params = bankOf(bank);
    const std::vector<Complex> slice = samplesOf(truth);
    r->gradient = measured(*r->params, slice);
    r->twin = measured(*r->params, slice);
    return r;
}

std::unique_ptr<SearchRecovery> fullRecovery() {
    auto r = searchRecovery(16, 16, {{16, 16, 1, 1}}, {});
    for (Gradient* g : {r->gradient.get(), r->twin.get()}) {
        MansourFilter& f = g->filters[0];
        f.large_buckets.clear();
        for (unsigned b = 5; b < f.num_buckets; ++b)
            if (b != 7 * 16 + 7) f.large_buckets.push_back(b);
        f.num_large_buckets = static_cast<unsigned>(f.large_buckets.size());
    }
    return r;
}

void SearchRecovery::startFrom(const PeakList& peaks) {
    Gradient& g = *gradient;
    g.peaks = peaks;
    for (Peaks<double>& p : g.peaks) p.value = Complex();
    g.num_peaks = static_cast<unsigned>(peaks.size());
    g.recover.buildInNewSlot(g.peaks, g.num_peaks, &g.residue, &equation_id);
}
