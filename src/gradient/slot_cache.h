// The ring cache of five equation systems, each known by an equation id.
#ifndef KELVORANT_SLOT_CACHE_H
#define KELVORANT_SLOT_CACHE_H

#include <array>
#include <cstdint>

#include "common/common.h"
#include "gradient/equation_slot.h"

constexpr int NUM_SLOTS = 5;

// How a lookup of an equation id ended.
enum class SlotOutcome {
    Hit,       // the slot holding the id is current; nothing else changed
    Rebuilt,   // a new slot under a new id holds the system of the list
    NotBuilt,  // a new slot under a new id, but its build was refused or stopped
};

// A ring of five equation systems, each known by an equation id; ids only
// grow and are never handed out twice.
class KelvoRecover {
public:
    std::array<EquationSlot, NUM_SLOTS> slots;
    int32_t oldest_slot = 0;  // its id is the eviction bound
    int32_t cur_slot = -1;
    std::array<int32_t, NUM_SLOTS> slot_ids{-1, -1, -1, -1, -1};
    int32_t next_slot_id = 0;
    // A marked slot answers to no lookup: its build or an edit of it failed,
    // or a lookup found its id below the eviction bound. Its id stays in
    // slot_ids; the next claim of the slot clears the mark.
    std::array<bool, NUM_SLOTS> slot_unusable{};

    KelvoRecover() = default;
    KelvoRecover(const KelvoRecover&) = delete;
    KelvoRecover& operator=(const KelvoRecover&) = delete;

    // The slot every equation-system operation works on. Before the first
    // claim there is none: asking for it then ends the process.
    EquationSlot& current();

    // Makes the next slot of the ring current under a new id, unmarked, and
    // returns the id.
    int claimSlot();

    // Makes current the unmarked slot that holds the system with this id, or
    // builds the system of the list in a new slot (buildInNewSlot). A key
    // found below the eviction bound marks the slot that still holds it, so
    // that the id stays evicted when the bound moves down again.
    SlotOutcome acquireSlot(int key, PeakList& peaks, unsigned count, double* residue,
                            int* id_target);

    // Claims a slot (its id through id_target unless null) and builds the
    // system of the list there (residue through residue unless null). Every
    // build in a fresh slot goes through here; a slot whose build failed
    // keeps its new id but is marked, so that no later lookup finds it.
    SlotOutcome buildInNewSlot(PeakList& peaks, unsigned count, double* residue, int* id_target);

    // Clones the current slot into a newly claimed one, which becomes
    // current; *source_id receives the source's id, the result is the clone's.
    // The clone of a marked slot is marked too.
    int copySlot(int* source_id);

    // The edit count of the slot that holds this id (EquationSlot::edits),
    // or NO_SLOT_EDITS when no slot holds it.
    static constexpr uint64_t NO_SLOT_EDITS = UINT64_MAX;
    uint64_t editsOf(int id) const;

    // The in-place edits of the current slot (EquationSlot). An edit stopped
    // by an equation overflow leaves a half-edited system: like a failed
    // build, the slot is then marked, so that no lookup finds it.
    bool updatePeak(unsigned update_index, unsigned count, PeakList& peaks, double* residue);
    bool removePeak(unsigned index, unsigned count, PeakList& peaks, double* residue);
    bool newPeak(unsigned count, PeakList& peaks, double* residue);

private:
    bool lookUp(int key);
    bool answersTo(int slot, int key) const;
    void markEvicted(int key);
};

#endif
