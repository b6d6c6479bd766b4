#include <algorithm>
#include <cmath>

#include "gradient/gradient.h"

// Adds value times the separable template of every best peak, cell by cell.
void Gradient::addBestPeakTemplates(Complex* target, SincForm form) {
    const unsigned n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    for (const Peaks<double>& peak : best_peaks) {
        generateSincTemplate(peak.x, peak.y, form);
        for (unsigned v = 0; v < n_v; ++v)
            for (unsigned h = 0; h < n_h; ++h)
                target[v * n_h + h] += peak.value * (Utils::horizontalSinc[h] * Utils::verticalSinc[v]);
    }
}

// The plan is made on the first call, before the buffer is filled
// (measuring overwrites both arrays), and reused from then on.
void Gradient::recoverFromTimeSamples(const Complex* slice) {
    const unsigned n = Kelvorant::n;
    auto* in = reinterpret_cast<fftw_complex*>(time_buf.get());
    auto* out = reinterpret_cast<fftw_complex*>(spectrum.get());
    if (!time_plan_ready)
        time_plan = fftw_plan_dft_2d(static_cast<int>(Kelvorant::n_v), static_cast<int>(Kelvorant::n_h), in,
                                     out, FFTW_FORWARD, FFTW_MEASURE);
    std::fill_n(time_buf.get(), n, Complex(0.0, 0.0));
    addBestPeakTemplates(time_buf.get(), SincForm::TimeDomain);
    for (unsigned i = 0; i < n; ++i)
        if (sampling_table[i]) time_buf[i] = slice[i];
    if (time_plan_ready) {
        fftw_execute_dft(time_plan, in, out);
    } else {
        fftw_execute(time_plan);
        time_plan_ready = true;
    }
    const double scale = 1.0 / std::sqrt(static_cast<double>(n));
    for (unsigned i = 0; i < n; ++i) spectrum[i] *= scale;
}

void Gradient::recoverFreqDomain(std::complex<double>* slice) {
    if (params->fix_time_samples) {
        recoverFromTimeSamples(slice);
        return;
    }
    std::fill_n(spectrum.get(), Kelvorant::n, Complex(0.0, 0.0));
    addBestPeakTemplates(spectrum.get(), SincForm::Dirichlet);
}
