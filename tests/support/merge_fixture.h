// A recovery object set for the peak merges: its current slot holds the
// solved system of its peak list under the round's equation id, as the
// position step of a round leaves it; and the round state a merge may
// change, to tell what a call changed.
#ifndef KELVORANT_TESTS_MERGE_FIXTURE_H
#define KELVORANT_TESTS_MERGE_FIXTURE_H

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gradient/gradient.h"
#include "support/recovery_fixture.h"

// Merge distances that are exact in binary, so that two peaks can lie
// exactly at them.
constexpr double MERGE_TOLERANCE = 1.0 / 32;
constexpr double MERGE_DISTANCE = 1.0 / 16;

// A unit of test positions: the tolerance is 4 U, the merge distance 8 U,
// and sums and halves of positions in steps of U are exact.
constexpr double U = 1.0 / 128;

using Positions = std::vector<std::pair<double, double>>;

// Peaks at the positions, value 0.
PeakList peaksAt(const Positions& positions);

// The positions agree to 1e-12, in list order.
void expectPositions(const Positions& got, const Positions& want);

// A recovery object and the two round variables the merges receive.
struct Merging {
    Recovery r;
    bool update_ok = false;
    int equation_id = -1;
    Gradient& g() { return *r.gradient; }
    KelvoRecover& ring() { return r.gradient->recover; }
    // The positions of the peak list in list order.
    Positions positions() const;
};

// How the system of the peaks is measured and built.
struct MergeSetting {
    std::vector<FilterSetting> bank = MIXED_BANK;
    // The large buckets per filter, chosen once the bank is built; none
    // when empty.
    std::function<std::vector<std::vector<unsigned>>(const Gradient&)> large;
    const PeakList* truth = nullptr;           // measure its slice; else random measurements
    unsigned seed = 5;
};

// The bank on a 15 x 15 grid with the merge distances above; the peaks
// (values fitted) with their count and residue in the recovery object, their
// system built in a newly claimed slot whose id is the round's equation id.
std::unique_ptr<Merging> mergingSystem(PeakList peaks, const MergeSetting& setting = {});

// Two peaks 1.2 apart whose merge needs one equation more than the 250 the
// system already holds: the later one leaves a large bucket for a bucket
// without equations. The merge distances are raised to 1.25.
std::unique_ptr<Merging> overflowingMerge();

// The lines the overflowing move writes.
std::string overflowLines();

// What a merge may change of the peak set and the round variables.
struct RoundState {
    std::vector<std::pair<double, double>> positions;
    std::vector<Complex> values;
    unsigned num_peaks;
    double residue;
    bool update_ok;
    int equation_id;
};

RoundState roundState(Merging& m);

// The two states hold the same bits.
void expectSameRound(const RoundState& a, const RoundState& b);

#endif
