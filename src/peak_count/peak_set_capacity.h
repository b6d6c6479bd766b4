// The capacity test both peak-count revisions make before they touch a slot.
#ifndef KELVORANT_PEAK_SET_CAPACITY_H
#define KELVORANT_PEAK_SET_CAPACITY_H

#include <cstdint>

#include "gradient/equation_slot.h"

// A set that no slot can hold: more peaks than peak columns, or more peak
// bucket entries (peaks times filters) than a system keeps. A lookup can
// still name the slot claimed for such a set, which holds no valid system of
// it, and one flag per peak would run past the 100 flags of a trial removal.
inline bool exceedsSystemCapacity(unsigned num_peaks, unsigned num_filters) {
    return num_peaks > MAX_PEAK_COLUMNS || uint64_t{num_peaks} * num_filters > MAX_PEAK_COLUMNS;
}

#endif
