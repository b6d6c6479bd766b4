#include "gradient/slot_cache.h"

#include <iterator>

EquationSlot& KelvoRecover::current() {
    if (cur_slot < 0) Debug::fatalErrLn(Kelvorant::NULL_POINTER, "current: no slot has been claimed");
    return slots[cur_slot];
}

int KelvoRecover::claimSlot() {
    cur_slot = (cur_slot + 1) % NUM_SLOTS;
    if (cur_slot == oldest_slot) oldest_slot = (oldest_slot + 1) % NUM_SLOTS;
    slot_ids[cur_slot] = next_slot_id;
    slot_unusable[cur_slot] = false;
    return next_slot_id++;
}

bool KelvoRecover::answersTo(int slot, int key) const {
    return slot_ids[slot] == key && !slot_unusable[slot];
}

// The bound can move down again when a claim lands on the oldest slot after
// a hit moved cur_slot back; the slot that still holds an id found evicted
// is marked so that the id never answers again. Ids are unique: at most one
// slot holds it.
void KelvoRecover::markEvicted(int key) {
    for (int k = 0; k < NUM_SLOTS; ++k)
        if (slot_ids[k] == key) slot_unusable[k] = true;
}

bool KelvoRecover::lookUp(int key) {
    if (key < 0) return false;
    if (cur_slot >= 0 && answersTo(cur_slot, key)) return true;
    if (key < slot_ids[oldest_slot]) {
        markEvicted(key);
        return false;
    }
    for (int k = 0; k < NUM_SLOTS; ++k) {
        if (answersTo(k, key)) {
            cur_slot = k;
            return true;
        }
    }
    return false;
}

SlotOutcome KelvoRecover::buildInNewSlot(PeakList& peaks, unsigned count, double* residue, int* id_target) {
    const int id = claimSlot();
    if (id_target != nullptr) *id_target = id;
    if (current().resetPeaks(peaks, count, residue) || count == 0) return SlotOutcome::Rebuilt;
    slot_unusable[cur_slot] = true;
    return SlotOutcome::NotBuilt;
}

SlotOutcome KelvoRecover::acquireSlot(int key, PeakList& peaks, unsigned count, double* residue,
                                      int* id_target) {
    if (lookUp(key)) return SlotOutcome::Hit;
    return buildInNewSlot(peaks, count, residue, id_target);
}

int KelvoRecover::copySlot(int* source_id) {
    const EquationSlot& source = current();
    const int source_slot = cur_slot;
    *source_id = slot_ids[source_slot];
    const int id = claimSlot();
    current().copySystemFrom(source);
    // A clone of a slot that holds no usable system holds none either.
    slot_unusable[cur_slot] = slot_unusable[source_slot];
    return id;
}

uint64_t KelvoRecover::editsOf(int id) const {
    if (id < 0) return NO_SLOT_EDITS;
    for (int k = 0; k < NUM_SLOTS; ++k)
        if (slot_ids[k] == id) return slots[k].edits;
    return NO_SLOT_EDITS;
}

bool KelvoRecover::updatePeak(unsigned update_index, unsigned count, PeakList& peaks, double* residue) {
    if (current().updatePeak(update_index, count, peaks, residue)) return true;
    // A refused position leaves the slot untouched; the other failure, an
    // equation overflow, leaves it half-edited.
    if (finitePosition(*std::next(peaks.begin(), update_index))) slot_unusable[cur_slot] = true;
    return false;
}

// A removal never stops half-way: without peaks the slot holds a consistent
// empty system.
bool KelvoRecover::removePeak(unsigned index, unsigned count, PeakList& peaks, double* residue) {
    return current().removePeak(index, count, peaks, residue);
}

bool KelvoRecover::newPeak(unsigned count, PeakList& peaks, double* residue) {
    EquationSlot& slot = current();
    if (slot.newPeak(count, peaks, residue)) return true;
    // A refused peak (columns full, position not finite) leaves the slot
    // untouched at count columns; an equation overflow comes after the new
    // column has been counted.
    if (slot.num_peaks != count) slot_unusable[cur_slot] = true;
    return false;
}
