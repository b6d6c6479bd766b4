// What several benchmarks share: a standard stream silenced while a call
// prints on every iteration, and the large buckets that fill a system.
#ifndef KELVORANT_BENCH_SUPPORT_H
#define KELVORANT_BENCH_SUPPORT_H

#include <cstdio>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "gradient/gradient.h"

// Sends a standard stream to /dev/null while the object lives, so that the
// lines a benchmarked call prints on every iteration do not flood the
// benchmark's report.
class QuietOutput {
public:
    explicit QuietOutput(FILE* stream) : stream_(stream), fd_(fileno(stream)), saved_(dup(fd_)) {
        std::fflush(stream_);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, fd_);
        close(null);
    }
    ~QuietOutput() {
        std::fflush(stream_);
        dup2(saved_, fd_);
        close(saved_);
    }
    QuietOutput(const QuietOutput&) = delete;
    QuietOutput& operator=(const QuietOutput&) = delete;

private:
    FILE* stream_;
    int fd_;
    int saved_;
};

// For a single-filter bank: large buckets beside the buckets of the peaks
// until their system has 250 equations.
inline void fillWithLargeBuckets(Gradient& g, const PeakList& peaks) {
    MansourFilter& f = g.filters[0];
    std::set<unsigned> hit;
    for (const Peaks<double>& pk : peaks) hit.insert(peakBucket(pk, f));
    const unsigned per_bucket = rowsPerBucket(f);
    for (unsigned b = 0; b < f.num_buckets && (hit.size() + f.large_buckets.size()) * per_bucket < MAX_EQUATIONS; ++b)
        if (hit.count(b) == 0) f.large_buckets.push_back(b);
    f.num_large_buckets = static_cast<unsigned>(f.large_buckets.size());
}

#endif
