#include "main/sfft.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Text parameters and arguments that are empty or "NULL" name nothing.
bool namesNothing(const char* text) {
    // The null test comes first because the other two read the text.
    return text == nullptr || text[0] == '\0' || std::strcmp(text, "NULL") == 0;
}

// The result points into the caller's text, nothing is copied, so that text must outlive its use.
const char* nameOrNull(const char* text) { return namesNothing(text) ? nullptr : text; }

// 32-bit wrap-around arithmetic of the mask, without signed overflow.
int32_t wrapped(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// |a - b| of two 32-bit indices, the difference wrapped to 32 bits first,
// reduced modulo the slice size.
unsigned ringDistance(int a, int b, unsigned size) {
    // Held in 64 bits because the wrapped difference can be INT_MIN, whose absolute value,
    // 2147483648, fits no int but does fit the unsigned result.
    const int64_t difference = wrapped(int64_t{a} - b);
    return static_cast<unsigned>(std::llabs(difference)) % size;
}

// Assumes the 1000000 clock ticks per second that POSIX fixes; the result is processor time, not
// elapsed time.
double cpuSeconds(clock_t start, clock_t end) { return static_cast<double>(end - start) / 1000000.0; }

// Where a slice's initial peaks came from, for the diagnostics.
const char* const FROM_PARAMETERS = "init_params.init_peaks";
const char* const FROM_FILE = "the initial-peaks file";
const char* const FROM_PREVIOUS_SLICE = "the previous slice";

// printf into a string of at most 255 characters.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The samples of a slice that the bank reads: how many, how many of them
// are not finite, and the largest magnitude of the finite ones.
struct ReadSamples {
    unsigned read = 0;
    unsigned non_finite = 0;
    double largest = 0.0;
};

ReadSamples readSamples(const Gradient& gradient, const std::complex<double>* slice) {
    ReadSamples samples;
    for (unsigned i = 0; i < Kelvorant::n; ++i) {
        if (!gradient.sampling_table[i]) continue;
        ++samples.read;
        if (std::isfinite(slice[i].real()) && std::isfinite(slice[i].imag()))
            samples.largest = std::max(samples.largest, std::abs(slice[i]));
        else
            ++samples.non_finite;
    }
    return samples;
}

bool allFinite(const PeakList& peaks) { return std::all_of(peaks.begin(), peaks.end(), finitePosition); }

// The vote's last pass found no cell in large buckets of enough filters.
// Its soft factor never rises above a filter's ratio of strongest to
// weakest bucket power, so a filter left without a large bucket has every
// power below hard_power_threshold.
std::string noCandidateCause(const Gradient& g) {
    const Params& p = *g.params;
    const double needed = g.num_filters * p.voting_threshold;
    if (!(needed > 0.0) || needed > g.num_filters)
        return formatted("no peak: voting_threshold = %g lies outside (0, 1], the vote counts no cell",
                         p.voting_threshold);
    unsigned below = 0;
    double strongest = 0.0;
    for (const MansourFilter& filter : g.filters) {
        if (filter.num_large_buckets > 0) continue;
        ++below;
        strongest = std::max(strongest, powerRange(filter).largest);
    }
    if (below == g.num_filters)
        return formatted("no peak: the strongest bucket power %g is below hard_power_threshold = %g", strongest,
                         p.hard_power_threshold);
    if (below > 0 && g.num_filters - below < needed)
        return formatted("no peak: in %u of the %u filters the strongest bucket power %g is below "
                         "hard_power_threshold = %g",
                         below, g.num_filters, strongest, p.hard_power_threshold);
    return formatted("no peak: no cell%s lies in large buckets of %g of the %u filters (voting_threshold = %g)",
                     p.impose_dim_gap ? " the mask allows" : "", std::ceil(needed), g.num_filters,
                     p.voting_threshold);
}

// Passes from soft_power_threshold up to the cap of the soft factor all had
// more candidates than a system of the large buckets can take, or none ran.
std::string voteGaveUpCause(const Gradient& g) {
    const Params& p = *g.params;
    const double first = p.soft_power_threshold;
    const double ratio = smallestPowerRatio(g.filters);
    if (first > p.max_soft_power_threshold)
        return formatted("the vote gave up: soft_power_threshold = %g is above max_soft_power_threshold = %g", first,
                         p.max_soft_power_threshold);
    if (first > ratio)
        return formatted("the vote gave up: soft_power_threshold = %g is above %g, the smallest ratio of a "
                         "filter's strongest to weakest bucket power",
                         first, ratio);
    return formatted("the vote gave up: no soft threshold from %g up to %g left few enough candidates for a system",
                     first, std::min(p.max_soft_power_threshold, ratio));
}

// The system of the initial peaks could not be built: those of the manual
// estimate, or those tried after a vote without candidates, where only an
// equation overflow sets the error flag.
std::string estimateFailedCause(const Gradient& g) {
    const PeakList& start = g.params->init_peaks;
    const unsigned count = static_cast<unsigned>(start.size());
    const bool is_manual = g.params->init_method == manual;
    const unsigned columns = count * g.num_filters;
    if (is_manual && columns > MAX_PEAK_COLUMNS)
        return formatted("the %u initial peaks need %u peak columns, more than %u", count, columns,
                         MAX_PEAK_COLUMNS);
    // The driver's line of initial peaks that are not finite names it.
    if (is_manual && !allFinite(start)) return "";
    return formatted("%sthe system of the %u initial peaks needs more than %u equations",
                     is_manual ? "" : "the vote found no candidate, and ", count, MAX_EQUATIONS);
}

}  // namespace

int ringValue(int i, unsigned N) {
    const uint32_t half = N / 2;
    // With N = 15, half is 7: i = 7 gives 14 - 7 = 7, i = 8 gives 0 - 7 = -7 and i = 14 gives 6 -
    // 7 = -1. The subtraction wraps below zero in unsigned arithmetic and the cast brings back the
    // negative value. N must not be 0.
    return static_cast<int32_t>((static_cast<uint32_t>(i) + half) % N - half);
}

void fillAllowedCells(bool* mask, int index0, int index1, const Params& p) {
    const bool consistent = p.camera_pixel_consistent;
    const int w_x = consistent ? ringValue(index0, p.n_x) : ringValue(index1, p.n_y);
    const int w_y = consistent ? ringValue(index1, p.n_y) : ringValue(index0, p.n_x);
    std::fprintf(stderr, "w_x = %d, w_y = %d.\n", w_x, w_y);
    const unsigned n_v = Kelvorant::n_v, n_h = Kelvorant::n_h;
    // The buffer is reused from slice to slice, so old cells must go before the early return
    // below, which sets a single one.
    std::fill_n(mask, Kelvorant::n, false);
    if (w_x == 0 && w_y == 0) {
        mask[0] = true;
        return;
    }
    // Length of the direction vector; it cannot be 0 for two zero directions, since that case has
    // returned above.
    const double norm = std::sqrt(static_cast<double>(wrapped(int64_t{w_x} * w_x + int64_t{w_y} * w_y)));
    const double thickness = p.lam_thickness;
    for (unsigned v = 0; v < n_v; ++v) {
        const int dv = ringValue(static_cast<int>(v), n_v);
        for (unsigned h = 0; h < n_h; ++h) {
            const int dh = ringValue(static_cast<int>(h), n_h);
            const int32_t offset = wrapped(int64_t{w_y} * dv + int64_t{w_x} * dh);
            // The distance of the cell from the line. For w_x = 3, w_y = 4 the norm is 5: cell dv
            // = 7, dh = 0 lies 28 / 5 = 5.6 away and is allowed at thickness 6, while dv = 7, dh =
            // 7 lies 49 / 5 = 9.8 away and is not. The comparison is strict, so a thickness of 0
            // allows no cell at all.
            mask[v * n_h + h] = thickness > std::fabs(static_cast<double>(offset)) / norm;
        }
    }
}

void wrapOntoSlice(PeakList& peaks) {
    // A coordinate already on its axis stays as it is, to the last bit.
    const auto wrap = [](double& u, unsigned size) {
        // fmod keeps the sign, so on a size of 15 a coordinate of 31 becomes 1 and -16 becomes -1
        // before wrapPosition sees it. Infinite and NaN coordinates have no place on the ring and
        // pass through unchanged.
        if (std::isfinite(u) && (u < 0.0 || u >= size)) u = Utils::wrapPosition(std::fmod(u, size), size);
    };
    for (Peaks<double>& peak : peaks) {
        wrap(peak.x, Kelvorant::n_v);
        wrap(peak.y, Kelvorant::n_h);
    }
}

bool isAdjacent(int i_x, int i_y, int index0, int index1) {
    // Only a single step along one axis counts: (3, 4) to (3, 5) gives 0 + 1, a diagonal step
    // gives 2 and equal indices give 0.
    return ringDistance(i_x, index0, Kelvorant::n_v) + ringDistance(i_y, index1, Kelvorant::n_h) == 1;
}

std::string sliceEndCause(const Gradient& g, const std::complex<double>* slice, const char* peaks_origin) {
    if (!Kelvorant::error && !g.best_peaks.empty()) return "";
    const ReadSamples samples = readSamples(g, slice);
    // Named by the driver's line of samples that are not finite.
    if (samples.non_finite > 0) return "";
    const std::string overflow = formatted(
        "the measurements overflow, no residue is finite: the largest sample magnitude the bank reads is %g",
        samples.largest);
    // Measurements that overflow explain whatever step then gave up.
    if (!g.recover.slots[0].measurements.allFinite()) return overflow;
    switch (g.early_end) {
        case Gradient::EarlyEnd::NoFiniteResidue:
            return overflow;
        case Gradient::EarlyEnd::VoteGaveUp:
            return voteGaveUpCause(g);
        case Gradient::EarlyEnd::EstimateFailed:
            return estimateFailedCause(g);
        case Gradient::EarlyEnd::NoStartingPeak:
            if (g.params->init_method == manual)
                return formatted("no peak: the manual estimate has no initial peak from %s", peaks_origin);
            return noCandidateCause(g);
        case Gradient::EarlyEnd::RoundsFailed:
            // The steps of the rounds move, merge, add and remove peaks at
            // finite positions: only an equation overflow stops them.
            return formatted("an equation system of the rounds needs more than %u equations", MAX_EQUATIONS);
        case Gradient::EarlyEnd::None:
            // The final step reconstructed a best set that the rounds
            // emptied.
            return "no peak: the rounds removed every peak";
    }
    return "";
}

SFFT::SFFT(const char* param_file_name, int paral_id, unsigned num_parals, const char* io_prefix)
    : paral_id(paral_id), num_parals(num_parals) {
    const char* file_name = nameOrNull(param_file_name);
    const bool has_prefix = io_prefix != nullptr && io_prefix[0] != '\0';
    params.writeDefaults(has_prefix ? io_prefix : nullptr);
    params.constructMetaParams();
    params.readAllParams(file_name, io_prefix);
    // Without filters every slice would come out as a zero spectrum with
    // its error flag clear.
    if (params.num_filters == 0)
        Debug::fatalErrLn(Kelvorant::INVALID_PARAMETER,
                          "SFFT: num_filters = 0: a bank without filters measures nothing");

    Kelvorant::n_v = params.n_v;
    Kelvorant::n_h = params.n_h;
    Kelvorant::n = params.n_v * params.n_h;
    {
        Utils::AllocationScope scope("the sinc buffers of %u and %u entries", Kelvorant::n_h, Kelvorant::n_v);
        Utils::horizontalSinc.assign(Kelvorant::n_h, Complex(0.0, 0.0));
        Utils::verticalSinc.assign(Kelvorant::n_v, Complex(0.0, 0.0));
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    {
        Utils::AllocationScope scope("the recovery object");
        gradient = std::make_unique<Gradient>(&params);
    }
    gradient->setParameters(&params);
    gradient->setRecovery();
    // The mask reduces slice indices modulo n_x and n_y.
    if (params.impose_dim_gap && (params.n_x == 0 || params.n_y == 0))
        Debug::fatalErrLn(Kelvorant::INVALID_PARAMETER,
                          "SFFT: n_x = %u and n_y = %u must not be 0 when impose_dim_gap is set",
                          params.n_x, params.n_y);

    createSource();
    // Refused before the sink opens its files.
    checkSliceSize();
    sink = std::make_unique<FileOutput>(paral_id, num_parals, nameOrNull(params.result_file_prefix),
                                        nameOrNull(params.debugging_file_prefix),
                                        nameOrNull(params.init_file_prefix));
    // Every output of the run (the random source's too) is open and locked:
    // only the inits below empty them, so a file that cannot be opened, an
    // output that is an input or another output, or another run writing
    // one, costs none.
    refuseSharedOutputs(openFiles());
    source->init();
    sink->init(source.get());
    if (params.impose_dim_gap) {
        Utils::AllocationScope scope("the allowed-cell mask of %u cells", Kelvorant::n);
        mask = std::make_unique<bool[]>(Kelvorant::n);
    }
}

// Left to themselves the members would go in reverse order of declaration, mask and sink before
// the source. params, declared first, is still destroyed after this body.
SFFT::~SFFT() {
    source.reset();
    sink.reset();
    mask.reset();
    gradient.reset();
}

// The source's files (inputs, or the random source's outputs), then the
// sink's outputs.
std::vector<RunFile> SFFT::openFiles() const {
    std::vector<RunFile> files;
    source->listFiles(files);
    sink->listFiles(files);
    return files;
}

std::vector<std::string> SFFT::closeOutputs() {
    std::vector<std::string> incomplete;
    source->closeOutputs(incomplete);
    sink->closeOutputs(incomplete);
    return incomplete;
}

void SFFT::createSource() {
    switch (params.input_method) {
        case file_input:
            source = std::make_unique<FileInput>(paral_id, num_parals, nameOrNull(params.input_file_prefix));
            break;
        case random_generate:
            // Refused before the random source opens its own outputs.
            RandomInput::checkRunParalId(paral_id, num_parals);
            source = std::make_unique<RandomInput>(params.n_v, params.n_h, params.n3, params.k, params.snr,
                                                   params.min_distance, nameOrNull(params.full_file),
                                                   nameOrNull(params.ground_truth_debugging));
            break;
        default:
            Debug::fatalErrLn(Kelvorant::WRONG_ENUM_NUMBER, "initializing SFFT");
    }
}

void SFFT::checkSliceSize() const {
    // Runs before source->init(), so a source must know its slice size once it is constructed.
    if (source->n_v != Kelvorant::n_v || source->n_h != Kelvorant::n_h)
        Debug::fatalErrLn(Kelvorant::INVALID_PARAMETER,
                          "Invalid paramter: n_v should be %4d, and n_h should be %4d",
                          static_cast<int>(source->n_v), static_cast<int>(source->n_h));
}

// The previous slice's best positions, their values cleared.
void SFFT::copyAdjacentPeaks(int i_x, int i_y, const int* indices) {
    std::fputs("copy from adjacent -----------------------------------------------------", stderr);
    // best_peaks still holds the previous slice's result, because the search for the current one
    // has not started.
    params.init_peaks = gradient->best_peaks;
    for (Peaks<double>& peak : params.init_peaks) peak.value = Complex(0.0, 0.0);
    params.num_init_peaks = static_cast<unsigned>(params.init_peaks.size());
    Debug::outErrLn(Kelvorant::INVALID_PARAMETER, "i_x = %u, i_y = %u, indices[0] = %u, indices[1] = %u\n",
                    static_cast<unsigned>(i_x), static_cast<unsigned>(i_y), static_cast<unsigned>(indices[0]),
                    static_cast<unsigned>(indices[1]));
    std::fputs("copy finished\n", stderr);
}

void SFFT::run() {
    const PeakList configured_peaks = params.init_peaks;
    const unsigned configured_count = params.num_init_peaks;
    // The adjacency test needs the indices as much as the mask does.
    const bool fetch_indices = params.impose_dim_gap || params.use_adjacent;
    // A slice that ended without peaks (a failed one) hands none on: the
    // next slice starts from the configured peaks as if it were the first.
    bool has_previous_peaks = false;
    int i_x = 0, i_y = 0;
    const unsigned id = static_cast<unsigned>(paral_id);
    for (int index = 0; index < MAX_SLICES; ++index) {
        std::fprintf(stderr, "index %d", index);
        std::complex<double>* slice = source->getNextSlice(id);
        if (slice == nullptr) return;  // the source ran out: nothing is left over
        const clock_t start = std::clock();
        std::fprintf(stderr, "current index is %d\n", index);

        int indices[2] = {0, 0};
        if (fetch_indices) std::copy_n(source->getCurIndices(id), 2, indices);
        bool* slice_mask = nullptr;
        if (params.impose_dim_gap) {
            fillAllowedCells(mask.get(), indices[0], indices[1], params);
            slice_mask = mask.get();
        }
        const char* peaks_origin = FROM_PARAMETERS;
        if (has_previous_peaks && params.use_adjacent && isAdjacent(i_x, i_y, indices[0], indices[1])) {
            copyAdjacentPeaks(i_x, i_y, indices);
            peaks_origin = FROM_PREVIOUS_SLICE;
        } else {
            params.init_peaks = configured_peaks;
            params.num_init_peaks = configured_count;
        }
        if (fetch_indices) {
            i_x = indices[0];
            i_y = indices[1];
        }
        if (source->getInitPeaks(params.init_peaks, params.num_init_peaks)) peaks_origin = FROM_FILE;
        wrapOntoSlice(params.init_peaks);
        reportNonFiniteSamples(index, slice);
        reportNonFiniteInitialPeaks(index, peaks_origin);

        gradient->gradientSearch(slice, slice_mask);
        double time = cpuSeconds(start, std::clock());
        reportSliceEnd(index, slice, peaks_origin);
        std::fprintf(stderr, "TOTAL TIME = %lf\n", time);
        sink->writeNextSlice(id, gradient->spectrum.get(), &gradient->best_peaks, &gradient->best_residue, &time,
                             &Kelvorant::error, &gradient->init_result_peaks, &gradient->init_result_residue);
        has_previous_peaks = !gradient->best_peaks.empty();
    }
    reportUnprocessedSlices();
}

// "slice 3 (indices 4, 7)": the slice's number in the run, from 0 as the
// "index" lines count, and the source's indices of it.
std::string SFFT::describeSlice(int index) const {
    std::string text = "slice " + std::to_string(index) + " (";
    const int* indices = source->getCurIndices(static_cast<unsigned>(paral_id));
    if (source->num_indices == 0) text += "no indices";
    for (unsigned k = 0; k < source->num_indices; ++k)
        text += (k == 0 ? "indices " : ", ") + std::to_string(indices[k]);
    return text + ")";
}

// A sample the bank reads that is not finite makes every bucket it reaches
// not a number, so that no peak set of the slice gets a finite residue and
// the slice fails; samples the bank does not read change nothing.
void SFFT::reportNonFiniteSamples(int index, const std::complex<double>* slice) const {
    const ReadSamples samples = readSamples(*gradient, slice);
    if (samples.non_finite == 0) return;
    Debug::outErrLn(Kelvorant::INVALID_PARAMETER,
                    "SFFT: %s: %u of the %u samples the bank reads are not finite (NaN or infinite)",
                    describeSlice(index).c_str(), samples.non_finite, samples.read);
}

// An initial peak whose position is not finite has no system: a manual
// estimate fails the slice, the attempt after a vote is dropped.
void SFFT::reportNonFiniteInitialPeaks(int index, const char* origin) const {
    int k = 0;
    for (const Peaks<double>& peak : params.init_peaks) {
        if (!finitePosition(peak))
            Debug::outErrLn(Kelvorant::INVALID_PARAMETER,
                            "SFFT: %s: initial peak %d (from 0) of %s is not finite: x = %g, y = %g",
                            describeSlice(index).c_str(), k, origin, peak.x, peak.y);
        ++k;
    }
}

// A slice written failed or without a peak gets one line with its cause.
void SFFT::reportSliceEnd(int index, const std::complex<double>* slice, const char* origin) const {
    const std::string cause = sliceEndCause(*gradient, slice, origin);
    if (cause.empty()) return;
    Debug::outErrLn(Kelvorant::INVALID_PARAMETER, "SFFT: %s: %s", describeSlice(index).c_str(), cause.c_str());
}

// After MAX_SLICES slices: what the source announced beyond them. Both
// sources count their slices in num_slices (the random source n3).
void SFFT::reportUnprocessedSlices() const {
    // Also protects the unsigned subtraction: 12 slices leave 2, but 8 would wrap to a huge count.
    if (source->num_slices <= static_cast<unsigned>(MAX_SLICES)) return;
    const unsigned left = source->num_slices - MAX_SLICES;
    if (params.input_method == random_generate)
        Debug::outErrLn(Kelvorant::INVALID_PARAMETER,
                        "SFFT: %u of the n3 = %u random slices are not generated: a run processes at most %d",
                        left, source->num_slices, MAX_SLICES);
    else
        Debug::outErrLn(Kelvorant::INVALID_PARAMETER,
                        "SFFT: %u of the %u slices of the data file are left unprocessed: a run processes at "
                        "most %d, another process index or data file takes them",
                        left, source->num_slices, MAX_SLICES);
}
