/*
 * Runs a position search, passed as a member pointer, and asserts what it leaves behind, so that
 * the same checks serve more than one search. Each check builds a fresh object per case, presets
 * what the call may change, goes through callSearch and compares the outcome. Values such as 42,
 * 3.5 and 2.5 are planted to tell an untouched field from a rewritten one.
 */
#include "support/search_checks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "support/err_capture.h"
#include "support/search_reference.h"

SearchCall callSearch(SearchRecovery& r, SearchStep search, bool update_ok) {
    // The search works on a copy of the id, so r.equation_id still names the entry system
    // afterwards.
    SearchCall c{update_ok, r.equation_id, ""};
    r.g().state = UNTOUCHED_STATE;
    testing::internal::CaptureStdout();
    (r.g().*search)(&c.update_ok, &c.equation_id);
    c.printed = testing::internal::GetCapturedStdout();
    return c;
}

std::string progressLine(double residue) {
    char line[128];
    std::snprintf(line, sizeof line, "iterates a new round the new residue is %f\n", residue);
    return line;
}

double rebuiltResidue(SearchRecovery& r, PeakList peaks) {
    // The list is a copy and the system is built in the twin's ring, so the check leaves the
    // searched object's slots as they are.
    RebuildResidue residue_of(*r.twin);
    return residue_of(peaks);
}

void expectOffGridPeakFound(SearchStep search, const Peaks<double>& truth, double Params::*within,
                            int32_t update_state, bool joint_prints) {
    for (bool step_by_step : {false, true}) {
        SCOPED_TRACE(step_by_step ? "step by step" : "joint");
        auto r = searchRecovery(15, 15, COPRIME_BANK, {truth});
        r->params->commit_step_by_step = step_by_step;
        r->startFrom({{7.0, 4.0, {}}});
        const int entry_id = r->equation_id;
        const double entry_residue = r->g().residue;
        const SearchCall c = callSearch(*r, search);
        EXPECT_TRUE(c.update_ok);
        EXPECT_EQ(r->g().state, update_state);
        const Peaks<double>& found = r->g().peaks.front();
        EXPECT_LE(std::fabs(found.x - truth.x), (*r->params).*within);
        EXPECT_LE(std::fabs(found.y - truth.y), (*r->params).*within);
        EXPECT_LT(r->g().residue, 0.1 * entry_residue);
        EXPECT_NEAR(r->g().residue, rebuiltResidue(*r, r->g().peaks), 1e-9);
        const KelvoRecover& ring = r->g().recover;
        // Joint mode claims one more slot and with it the next id. Slot 0 must hold the entry
        // system in both modes, since startFrom made the first build.
        const int id = step_by_step ? entry_id : entry_id + 1;
        EXPECT_EQ(c.equation_id, id);
        EXPECT_EQ(ring.slot_ids[ring.cur_slot], id);
        EXPECT_EQ(ring.slot_ids[0], entry_id);
        EXPECT_EQ(c.printed, !step_by_step && joint_prints ? progressLine(r->g().residue) : "");
    }
}

void expectFlatResidueKeepsThePeak(SearchStep search, int32_t stuck_state) {
    for (bool step_by_step : {false, true}) {
        SCOPED_TRACE(step_by_step ? "step by step" : "joint");
        auto r = searchRecovery(15, 15, COPRIME_BANK, {});
        r->params->commit_step_by_step = step_by_step;
        r->startFrom({{7.0, 4.0, {}}});
        // An exact 0 is the precondition here: a residue is a norm, so no trial can be lower and
        // the position must come back exactly.
        ASSERT_EQ(r->g().residue, 0.0);
        const SearchCall call = callSearch(*r, search);
        EXPECT_TRUE(call.update_ok);
        EXPECT_EQ(r->g().state, stuck_state);
        EXPECT_EQ(r->g().peaks.front().x, 7.0);
        EXPECT_EQ(r->g().peaks.front().y, 4.0);
    }
}

void expectEmptyListDecisions(SearchStep search, int32_t stuck_state, int32_t update_state, bool joint_prints) {
    struct Case { const char* name; double tolerance; bool step_by_step; bool stuck; };
    // An empty list moves by 0 in total: 1e-5 > 0 is stuck, whereas 0 > 0 is false and the search
    // goes on to its update.
    const Case cases[] = {
        {"positive tolerance", 1e-5, false, true},
        {"no tolerance, step by step", 0.0, true, false},
        {"no tolerance, joint", 0.0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = searchRecovery(15, 15, COPRIME_BANK, {});
        r->params->tolerance = c.tolerance;
        r->params->commit_step_by_step = c.step_by_step;
        r->startFrom({});
        // Set after startFrom, whose build writes a residue of its own; 3.5 must survive even the
        // joint rebuild.
        r->g().residue = 3.5;
        const int entry_id = r->equation_id;
        const SearchCall call = callSearch(*r, search, false);
        const bool rebuilt = !c.stuck && !c.step_by_step;
        EXPECT_EQ(r->g().state, c.stuck ? stuck_state : update_state);
        EXPECT_EQ(call.update_ok, c.stuck);
        EXPECT_EQ(call.equation_id, rebuilt ? entry_id + 1 : entry_id);
        EXPECT_EQ(call.printed, rebuilt && joint_prints ? progressLine(3.5) : "");
        EXPECT_EQ(r->g().residue, 3.5);
    }
}

void expectFailuresEndTheSearch(SearchStep search, void (*trials_one_cell_away)(Params&),
                                bool entry_overflow_update_ok) {
    const std::string move_lines = errLine(5, "addRow: the number of equations 251 is too large") +
                                   errLine(8, "This is not expected in this updatePeak");
    struct Case { const char* name; unsigned peaks; double at; bool entry_hit; bool error; bool update_ok; std::string lines; };
    // fullRecovery makes 250 of 256 buckets large. A peak at (8, 8) lies in large bucket 136 and
    // enters with 250 equations; its trial at (7, 7) adds bucket 119 for 251, and a peak that
    // starts there has 251 at once. With one filter, 101 peaks need 101 peak buckets, above the
    // limit of 100.
    const Case cases[] = {
        {"equation overflow of a trial", 1, 8.0, true, true, false, move_lines},
        {"entry rebuild over 250 equations", 1, 7.0, false, true, entry_overflow_update_ok,
         errLine(5, "resetPeaks: the number of equations 251 is too large")},
        {"entry rebuild refused for capacity", 101, 8.0, false, false, false,
         errLine(5, "resetPeaks: the size of peak_buckets 101 is too large")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = fullRecovery();
        trials_one_cell_away(*r->params);
        PeakList peaks(c.peaks, Peaks<double>{c.at, c.at, {}});
        if (c.entry_hit) {
            r->startFrom(peaks);
        } else {
            // Here the search itself must do the entry rebuild: the list is set without a system,
            // and id -1 names no cached slot.
            r->g().peaks = peaks;
            r->g().num_peaks = c.peaks;
            r->equation_id = -1;
        }
        r->g().residue = 2.5;
        // Capturing starts after the set-up, so the text holds just the lines of the search.
        ErrCapture capture;
        const SearchCall call = callSearch(*r, search, true);
        EXPECT_EQ(call.update_ok, c.update_ok);
        EXPECT_EQ(r->g().state, UNTOUCHED_STATE);
        EXPECT_EQ(r->g().residue, 2.5);
        EXPECT_EQ(call.equation_id, r->equation_id);
        EXPECT_EQ(Kelvorant::error, c.error);
        EXPECT_EQ(capture.text(), c.lines);
        EXPECT_EQ(call.printed, "");
    }
}
