/*
 * Prepares measured recovery objects for the searches: searchRecovery gives object and twin the
 * same bank and slice, fullRecovery then replaces their large buckets by hand, and startFrom
 * builds the system a search begins with.
 */
#include "support/search_fixture.h"

std::unique_ptr<SearchRecovery> searchRecovery(unsigned n_v, unsigned n_h,
                                               const std::vector<FilterSetting>& bank,
                                               const PeakList& truth) {
    auto r = std::make_unique<SearchRecovery>();
    // Assigning through the base reference fills params and gradient. setUp also sets the grid,
    // which sliceOf needs below.
    static_cast<Recovery&>(*r) = setUp(n_v, n_h, bank);
    r->twin = std::make_unique<Gradient>(r->params.get());
    r->twin->setParameters(r->params.get());
    r->twin->setRecovery();
    const std::vector<Complex> slice = sliceOf(truth);
    r->gradient->measureSlice(slice.data());
    r->twin->measureSlice(slice.data());
    return r;
}

std::unique_ptr<SearchRecovery> fullRecovery() {
    auto r = searchRecovery(16, 16, {{16, 16, 1, 1}}, {});
    for (Gradient* g : {r->gradient.get(), r->twin.get()}) {
        MansourFilter& f = g->filters[0];
        f.large_buckets.clear();
        // Leaving out buckets 0 to 4 and 7 * 16 + 7 = 119 makes 256 - 6 = 250 large ones.
        for (unsigned b = 5; b < f.num_buckets; ++b)
            if (b != 7 * 16 + 7) f.large_buckets.push_back(b);
        f.num_large_buckets = static_cast<unsigned>(f.large_buckets.size());
    }
    return r;
}

void SearchRecovery::startFrom(const PeakList& start) {
    Gradient& g = *gradient;
    g.peaks = start;
    for (Peaks<double>& p : g.peaks) p.value = Complex();
    g.num_peaks = static_cast<unsigned>(start.size());
    g.recover.buildInNewSlot(g.peaks, g.num_peaks, &g.residue, &equation_id);
}
