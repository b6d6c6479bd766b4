// One call of a position search as a round makes it, and the checks that
// both searches share: a flat residue, an empty peak list and the failures
// that end a search.
#ifndef KELVORANT_TESTS_SEARCH_CHECKS_H
#define KELVORANT_TESTS_SEARCH_CHECKS_H

#include <cstdint>
#include <string>

#include "gradient/gradient.h"
#include "params/params.h"
#include "support/search_fixture.h"

using SearchStep = void (Gradient::*)(bool* update_ok, int* equation_id);

// Set as the state before a call, so that a call that leaves it shows.
constexpr int32_t UNTOUCHED_STATE = 42;

struct SearchCall {
    bool update_ok;
    int equation_id;
    std::string printed;  // standard output
};

// The search from r's equation_id with update_ok preset, standard output
// captured.
SearchCall callSearch(SearchRecovery& r, SearchStep search, bool update_ok = false);

// The progress line of the joint gradient exit.
std::string progressLine(double residue);

// The residue of the peaks by a rebuild of their system in the twin.
double rebuiltResidue(SearchRecovery& r, PeakList peaks);

// A noise-free slice of one off-grid peak, searched from the nearest
// integer position (7, 4) in both modes: the peak ends within the parameter
// `within` of it per axis with a residue far lower and equal to that of its
// rebuilt system, and the state is update_state. Joint mode hands back the
// id of a new slot and keeps the entry slot cached; step-by-step mode edits
// the entry slot under its id. Only a gradient search's joint exit prints.
void expectOffGridPeakFound(SearchStep search, const Peaks<double>& truth, double Params::*within,
                            int32_t update_state, bool joint_prints);

// Without signal every trial fits 0 exactly: no trial beats the peak's own
// residue, so in both modes nothing moves and the call is stuck.
void expectFlatResidueKeepsThePeak(SearchStep search, int32_t stuck_state);

// An empty list: stuck with a positive tolerance; without one, step-by-step
// mode sets the update state and leaves update_ok false, joint mode rebuilds
// the empty list in a new slot, which solves nothing (update_ok false), and
// the gradient search prints its line.
void expectEmptyListDecisions(SearchStep search, int32_t stuck_state, int32_t update_state, bool joint_prints);

// On fullRecovery: an equation overflow of the first trial, which
// trials_one_cell_away makes the cell (7, 7) of a peak at (8, 8); an entry
// rebuild over 250 equations; an entry rebuild refused for 101 peaks. Each
// ends the search with the state, the residue and the id as they were,
// update_ok false (after the entry overflow: entry_overflow_update_ok) and
// the diagnostics of the failed operation.
void expectFailuresEndTheSearch(SearchStep search, void (*trials_one_cell_away)(Params&),
                                bool entry_overflow_update_ok);

#endif
