#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/common.h"
#include "gradient/gradient.h"
#include "params/params.h"
#include "support/dft.h"
#include "support/err_capture.h"
#include "support/recovery_fixture.h"

namespace {

using State = Gradient::SearchState;

// The residue window of a fresh slice, as the slice start leaves it.
void startWindow(Gradient& g, unsigned size, double tolerance, double noticable) {
    g.params->residue_window_size = size;
    g.params->tolerance = tolerance;
    g.params->noticable_change = noticable;
    g.residue_window.assign(size, NaN);
    g.window_index = 0;
    g.window_max = 0.0;
    g.window_min = INF;
    g.best_residue = INF;
    g.best_restored = false;
}

// One peak per residue of a sequence, so that the best set shows which
// residue recorded it.
PeakList stepPeaks(size_t step) { return {{static_cast<double>(step), 1.0, Complex()}}; }

std::string hyphens(int count) { return std::string(count, '-') + "\n"; }

std::string peakLines(const PeakList& peaks) {
    std::string lines;
    char line[160];
    for (const Peaks<double>& p : peaks) {
        std::snprintf(line, sizeof line, "X: %f, Y: %f, with value (%f, %f)\n", p.x, p.y, p.value.real(),
                      p.value.imag());
        lines += line;
    }
    return lines;
}

std::string finalListing(const Gradient& g) {
    char residue[80];
    std::snprintf(residue, sizeof residue, "THE OPTIMAL RESIDUE is %f\n", g.best_residue);
    return "\n---------------------FINAL RESULT-------------------------------\n" + peakLines(g.best_peaks) +
           residue + hyphens(67);
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

bool allZero(const Gradient& g) {
    return std::all_of(g.spectrum.get(), g.spectrum.get() + Kelvorant::n,
                       [](const Complex& c) { return c == Complex(0.0, 0.0); });
}

// ---------------------------------------------------------------------------
// The residue window

struct WindowCase {
    const char* name;
    unsigned size;
    double tolerance;
    double noticable;
    std::vector<double> residues;  // the first one is the hand-over's
    double max, min;               // the extremes after the last residue
    bool stall, fall_behind, flat;  // the tests of the last residue
    size_t best_step;              // the residue that the best set is from
};

const WindowCase WINDOW_CASES[] = {
    // The entry leaving the window is never within a zero tolerance of an
    // extreme: no rescan, the largest stays although 10 has left.
    {"tolerance 0: max only grows, min only falls", 2, 0.0, 0.05, {10, 8, 9, 7}, 10, 7, false, false, false, 3},
    // Every residue after the first finds the one entry full; a rescan
    // sees no other entry and takes the new residue.
    {"window size 1", 1, 1e-5, 0.05, {10, 12, 11}, 11, 11, false, true, true, 0},
    // 5 leaves while it is the smallest (6 is the smallest of the rest),
    // then 9 leaves while it is the largest (7 is the largest of the rest).
    {"rescan when an extreme leaves", 3, 0.01, 0.01, {5, 9, 7, 6, 6.5}, 7, 6, false, true, false, 0},
    {"stall near the smallest", 2, 0.1, 0.0, {4, 3, 3.05}, 3.05, 3, true, false, false, 1},
    {"flat window", 2, 1e-5, 0.1, {10, 9.5, 9.8}, 9.8, 9.5, false, false, true, 1},
    {"a residue equal to the best keeps the first best", 1, 0.0, 0.0, {2, 2}, 2, 2, false, false, false, 0},
};

TEST(ResidueWindow, TableOfResidueSequences) {
    Recovery r = setUp(15, 15, MIXED_BANK);
    Gradient& g = *r.gradient;
    for (const WindowCase& c : WINDOW_CASES) {
        SCOPED_TRACE(c.name);
        startWindow(g, c.size, c.tolerance, c.noticable);
        Gradient::WindowTests tests;
        for (size_t step = 0; step < c.residues.size(); ++step) {
            g.peaks = stepPeaks(step);
            tests = g.trackResidue(c.residues[step], static_cast<int>(step));
            // The tests start with the (size + 1)-th residue, the first one
            // that finds every entry filled.
            if (step < c.size) {
                EXPECT_FALSE(tests.stall || tests.fall_behind || tests.flat) << "step " << step;
            }
        }
        EXPECT_EQ(g.window_max, c.max);
        EXPECT_EQ(g.window_min, c.min);
        EXPECT_EQ(tests.stall, c.stall);
        EXPECT_EQ(tests.fall_behind, c.fall_behind);
        EXPECT_EQ(tests.flat, c.flat);
        EXPECT_EQ(g.best_residue, c.residues[c.best_step]);
        EXPECT_EQ(g.best_equation_id, static_cast<int>(c.best_step));
        ASSERT_EQ(g.best_peaks.size(), 1u);
        EXPECT_EQ(g.best_peaks.front().x, static_cast<double>(c.best_step));
    }
}

// ---------------------------------------------------------------------------
// Restoring the best set

class RestoreTest : public testing::Test {
protected:
    void SetUp() override {
        r_ = Recovery();  // the old parameters release the sinc buffers
        r_ = setUp(15, 15, MIXED_BANK);
        // Every slot holds the same measurements, as after a slice start.
        const std::vector<Complex> slice = sliceOf({{1.4, 2.6, {1.0, -0.5}}, {8.3, 9.1, {0.7, 0.9}}});
        g().measureSlice(slice.data());
        g().peaks = spreadPeaks(2);
        g().num_peaks = 2;
        ASSERT_EQ(g().recover.buildInNewSlot(g().peaks, 2, &g().residue, &id_), SlotOutcome::Rebuilt);
        startWindow(g(), 2, 1e-5, 0.0);
    }
    Gradient& g() { return *r_.gradient; }

    // The residue and values that a fresh build of the best set gives.
    double freshResidue(PeakList* fitted) {
        *fitted = g().best_peaks;
        double fresh = NaN;
        int id = 0;
        EXPECT_EQ(g().recover.buildInNewSlot(*fitted, static_cast<unsigned>(fitted->size()), &fresh, &id),
                  SlotOutcome::Rebuilt);
        return fresh;
    }

    Recovery r_;
    int id_ = -1;
};

// In-place edits of the current slot, as the step-by-step searches, the
// fast merge and the estimate check make them: the slot keeps its id.
struct InPlaceEdit {
    const char* name;
    void (*edit)(Gradient&);
};

const InPlaceEdit IN_PLACE_EDITS[] = {
    {"move a peak",
     [](Gradient& g) {
         g.peaks.front().x += 0.3;
         ASSERT_TRUE(g.recover.updatePeak(0, 2, g.peaks, &g.residue));
     }},
    {"remove a peak",
     [](Gradient& g) {
         g.peaks.pop_front();
         g.num_peaks = 1;
         ASSERT_TRUE(g.recover.removePeak(0, 2, g.peaks, &g.residue));
     }},
    {"append a peak",
     [](Gradient& g) {
         g.peaks.push_back({7.2, 11.6, Complex()});
         g.num_peaks = 3;
         ASSERT_TRUE(g.recover.newPeak(2, g.peaks, &g.residue));
     }},
};

TEST_F(RestoreTest, UneditedSlotIsReusedWithoutBuild) {
    g().trackResidue(g().residue, id_);
    const PeakList best = g().peaks;
    g().peaks.clear();
    g().num_peaks = 0;
    g().residue = 99.0;
    const int next_id = g().recover.next_slot_id;
    int equation_id = 12345;
    EXPECT_TRUE(g().restoreBest(&equation_id));
    EXPECT_EQ(equation_id, id_);
    EXPECT_EQ(g().recover.next_slot_id, next_id);
    EXPECT_EQ(g().recover.slot_ids[g().recover.cur_slot], id_);
    EXPECT_EQ(g().residue, g().best_residue);
    EXPECT_EQ(g().num_peaks, 2u);
    EXPECT_EQ(g().peaks.size(), 2u);
    EXPECT_TRUE(g().best_restored);
    EXPECT_EQ(g().window_min, g().residue);
}

// The best set recorded, then its slot edited in place under the same id: a
// restore must not pair the best peaks with the edited system, whose peak
// count may differ (the next edit would end the process) or whose values
// belong to other peaks.
TEST_F(RestoreTest, SlotEditedAfterTheBestIsRebuilt) {
    for (const InPlaceEdit& e : IN_PLACE_EDITS) {
        SCOPED_TRACE(e.name);
        SetUp();
        g().trackResidue(g().residue, id_);
        e.edit(g());
        const int next_id = g().recover.next_slot_id;
        int equation_id = id_;
        EXPECT_TRUE(g().restoreBest(&equation_id));
        EXPECT_EQ(equation_id, next_id);
        EXPECT_EQ(g().recover.current().num_peaks, 2u);
        PeakList fitted;
        const double fresh = freshResidue(&fitted);
        EXPECT_NEAR(g().residue, fresh, 1e-12 * (1.0 + fresh));
        auto p = g().peaks.begin();
        for (const Peaks<double>& f : fitted) EXPECT_NEAR(std::abs(p++->value - f.value), 0.0, 1e-9);
        // The restored system takes edits of the best set's peak count.
        ASSERT_TRUE(g().recover.acquireSlot(equation_id, g().peaks, 2, &g().residue, &equation_id) ==
                    SlotOutcome::Hit);
        g().peaks.back().y += 0.2;
        EXPECT_TRUE(g().recover.updatePeak(1, 2, g().peaks, &g().residue));
    }
}

// Edits before the best is recorded are part of the recorded system.
TEST_F(RestoreTest, EditBeforeTheBestKeepsTheSlot) {
    IN_PLACE_EDITS[0].edit(g());
    g().trackResidue(g().residue, id_);
    int equation_id = -1;
    EXPECT_TRUE(g().restoreBest(&equation_id));
    EXPECT_EQ(equation_id, id_);
}

// A best set whose system cannot be built ends the slice as a failed one.
TEST_F(RestoreTest, FailedRebuildFailsTheSlice) {
    g().best_peaks = spreadPeaks(26);  // 26 peaks x 4 filters > 100 columns
    g().best_equation_id = -1;
    g().best_residue = 1.0;
    ErrCapture capture;
    int equation_id = 0;
    EXPECT_FALSE(g().restoreBest(&equation_id));
    EXPECT_EQ(capture.text(), errLine(5, "resetPeaks: the size of peak_buckets 104 is too large"));
    EXPECT_EQ(g().residue, 1.0);

    Gradient::WindowTests fall_behind;
    fall_behind.fall_behind = true;
    g().best_restored = false;
    Kelvorant::error = false;
    EXPECT_EQ(g().reviewWindow(fall_behind, &equation_id), Gradient::RoundEnd::Failed);
    EXPECT_TRUE(Kelvorant::error);
    Kelvorant::error = false;
}

// The window falls behind: the best set comes back and the trial removal
// (nothing to remove from one peak) ends the rounds after the listing. When
// it falls behind again before the best improves, the rounds end at once.
TEST_F(RestoreTest, FallingBehindTwiceEndsTheRounds) {
    g().peaks.pop_back();
    g().num_peaks = 1;
    ASSERT_EQ(g().recover.buildInNewSlot(g().peaks, 1, &g().residue, &id_), SlotOutcome::Rebuilt);
    const double r0 = g().residue;
    int equation_id = id_;
    g().trackResidue(r0, equation_id);
    const auto review = [&](double r) { return g().reviewWindow(g().trackResidue(r, equation_id), &equation_id); };

    g().state = State::INIT;
    EXPECT_EQ(review(r0 + 1), Gradient::RoundEnd::Listing);  // window not full
    EXPECT_EQ(g().state, State::INIT);
    EXPECT_EQ(review(r0 + 2), Gradient::RoundEnd::Listing);  // behind: restore
    EXPECT_TRUE(g().best_restored);
    EXPECT_EQ(g().state, State::ROUNDS_END);
    EXPECT_EQ(equation_id, id_);
    EXPECT_EQ(g().residue, r0);
    g().state = State::CHECK_UPDATED;
    EXPECT_EQ(review(r0 + 3), Gradient::RoundEnd::Listing);  // the restored residue is in the window
    EXPECT_EQ(g().state, State::CHECK_UPDATED);
    EXPECT_EQ(review(r0 + 4), Gradient::RoundEnd::EndNow);
    EXPECT_EQ(g().state, State::CHECK_UPDATED);
}

// ---------------------------------------------------------------------------
// Dispatch on the search state

struct DispatchCase {
    const char* name;
    int32_t state;
    int method;
    bool shift_enabled;
    int stuck_before;
    const char* line;
    bool wrong_enum;               // the diagnostic of a method outside the table
    std::set<int32_t> states_after;  // what the step may leave
    int stuck_after;
};

const char* const UPDATE_LINE = "INIT/CHECK_UPDATED/EXHAUSTIVE_UPDATE\n";
const int NO_METHOD = 5;

const DispatchCase DISPATCH_CASES[] = {
    {"init runs the gradient search", State::INIT, gradient, false, 3, UPDATE_LINE, false,
     {State::GRADIENT_STUCK, State::GRADIENT_UPDATE}, 0},
    {"exhaustive update runs the exhaustive search", State::EXHAUSTIVE_UPDATE, exhaustive, false, 3, UPDATE_LINE, false,
     {State::EXHAUSTIVE_STUCK, State::EXHAUSTIVE_UPDATE, State::ROUNDS_END}, 0},
    {"gradient update runs the configured method", State::GRADIENT_UPDATE, exhaustive, false, 3, "GRADIENT_UPDATE\n",
     false, {State::EXHAUSTIVE_STUCK, State::EXHAUSTIVE_UPDATE, State::ROUNDS_END}, 0},
    {"gradient stuck runs the exhaustive search", State::GRADIENT_STUCK, gradient, false, 1, "GRADIENT_STUCK\n", false,
     {State::EXHAUSTIVE_STUCK, State::EXHAUSTIVE_UPDATE, State::ROUNDS_END}, 2},
    {"exhaustive stuck ends the rounds", State::EXHAUSTIVE_STUCK, gradient, false, 0, "EXHAUSTIVE_STUCK\n", false,
     {State::ROUNDS_END}, 1},
    {"exhaustive stuck past two rounds ends them with subtract-and-shift", State::EXHAUSTIVE_STUCK, gradient, true, 2,
     "EXHAUSTIVE_STUCK\n", false, {State::ROUNDS_END}, 3},
    {"init with a method outside the table", State::INIT, NO_METHOD, false, 3, UPDATE_LINE, true, {State::INIT}, 0},
    {"check updated with a method outside the table", State::CHECK_UPDATED, NO_METHOD, false, 3, UPDATE_LINE, true,
     {State::CHECK_UPDATED}, 0},
    {"gradient update with a method outside the table", State::GRADIENT_UPDATE, NO_METHOD, false, 3,
     "GRADIENT_UPDATE\n", true, {State::GRADIENT_UPDATE}, 0},
};

// A noise-free slice of two peaks, its system solved for peaks near them.
class DispatchTest : public testing::Test {
protected:
    void SetUp() override {
        r_ = Recovery();  // the old parameters release the sinc buffers
        r_ = setUp(15, 15, MIXED_BANK);
        const PeakList truth = {{3.3, 4.6, {1.0, 0.5}}, {10.2, 11.7, {-0.8, 1.1}}};
        slice_ = sliceOf(truth);
        g().measureSlice(slice_.data());
        g().peaks = {{3.2, 4.7, {}}, {10.3, 11.6, {}}};
        g().num_peaks = 2;
        ASSERT_EQ(g().recover.buildInNewSlot(g().peaks, 2, &g().residue, &equation_id_), SlotOutcome::Rebuilt);
        startWindow(g(), 4, 1e-5, 0.05);
    }
    Gradient& g() { return *r_.gradient; }
    void configure(const DispatchCase& c) {
        g().state = c.state;
        g().params->grad_method = static_cast<GRAD_METHOD>(c.method);
        g().params->subtract_and_shift_enabled = c.shift_enabled;
    }

    Recovery r_;
    std::vector<Complex> slice_;
    int equation_id_ = -1;
    bool update_ok_ = true;
};

using DispatchDeathTest = DispatchTest;

TEST_F(DispatchTest, TableOfStates) {
    for (const DispatchCase& c : DISPATCH_CASES) {
        SCOPED_TRACE(c.name);
        SetUp();
        configure(c);
        int stuck = c.stuck_before;
        std::string diagnostics;
        testing::internal::CaptureStderr();
        {
            ErrCapture capture;
            g().dispatch(&update_ok_, &equation_id_, &stuck);
            diagnostics = capture.text();
        }
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed.substr(0, std::string(c.line).size()), c.line);
        EXPECT_EQ(printed.find("INIT/", 1) == std::string::npos, true) << printed;
        EXPECT_EQ(diagnostics.find(errLine(4, "readConfig: Wrong enum number")) != std::string::npos, c.wrong_enum)
            << diagnostics;
        EXPECT_EQ(c.states_after.count(g().state), 1u) << "state " << g().state;
        EXPECT_EQ(stuck, c.stuck_after);
        EXPECT_FALSE(Kelvorant::error);
    }
}

struct ExitCase {
    const char* name;
    int32_t state;
    int method;
    int stuck_before;
    const char* message;
};

const ExitCase EXIT_CASES[] = {
    {"init with subtract-and-shift", State::INIT, gradient, 0, "subtractAndShift: unimplemented\\."},
    {"exhaustive update with subtract-and-shift", State::EXHAUSTIVE_UPDATE, exhaustive, 0,
     "subtractAndShift: unimplemented\\."},
    {"check updated with subtract-and-shift", State::CHECK_UPDATED, gradient, 0, "subtractAndShift: unimplemented\\."},
    {"second exhaustive stuck with subtract-and-shift", State::EXHAUSTIVE_STUCK, gradient, 1,
     "subtractAndShift: unimplemented\\."},
    {"init with joint gradient", State::INIT, joint_gradient, 0, "jointGradientSearch: unimplemented\\."},
    {"gradient update with joint gradient", State::GRADIENT_UPDATE, joint_gradient, 0,
     "jointGradientSearch: unimplemented\\."},
};

TEST_F(DispatchDeathTest, UnimplementedMethodsEndTheProcess) {
    for (const ExitCase& c : EXIT_CASES) {
        SCOPED_TRACE(c.name);
        g().state = c.state;
        g().params->grad_method = static_cast<GRAD_METHOD>(c.method);
        g().params->subtract_and_shift_enabled = c.method != joint_gradient;
        int stuck = c.stuck_before;
        EXPECT_EXIT(g().dispatch(&update_ok_, &equation_id_, &stuck), testing::ExitedWithCode(255),
                    std::string(" 1\\[ *Unimplemented\\]: ") + c.message);
    }
    EXPECT_EXIT(g().subtractAndShift(&update_ok_, &equation_id_), testing::ExitedWithCode(255),
                "subtractAndShift: unimplemented\\.");
    EXPECT_EXIT(g().jointGradientSearch(&update_ok_, &equation_id_), testing::ExitedWithCode(255),
                "jointGradientSearch: unimplemented\\.");
}

// ---------------------------------------------------------------------------
// One slice

class SliceTest : public testing::Test {
protected:
    void SetUp() override { r_ = setUp(15, 15, MIXED_BANK); }
    Gradient& g() { return *r_.gradient; }
    Params& p() { return *r_.params; }

    // Recovers the slice of the peaks from the manual initial peaks, max_iter
    // rounds at most; returns what the recovery printed.
    std::string recover(const PeakList& truth, const PeakList& start, unsigned max_iter) {
        prepare(truth, start, max_iter);
        testing::internal::CaptureStderr();
        g().gradientSearch(slice_.data(), nullptr);
        return testing::internal::GetCapturedStderr();
    }

    void prepare(const PeakList& truth, const PeakList& start, unsigned max_iter) {
        p().init_method = manual;
        p().init_peaks = start;
        p().num_init_peaks = static_cast<unsigned>(start.size());
        p().max_iter = max_iter;
        slice_ = sliceOf(truth);
    }

    Recovery r_;
    std::vector<Complex> slice_;
};

using SliceDeathTest = SliceTest;

const PeakList ON_GRID = {{2.0, 3.0, {1.5, -0.5}}, {9.0, 12.0, {-1.0, 2.0}}};

TEST_F(SliceTest, NoRoundWithMaxIterZero) {
    PeakList start = ON_GRID;
    for (Peaks<double>& peak : start) peak.value = Complex();
    const std::string printed = recover(ON_GRID, start, 0);
    EXPECT_EQ(printed.find("INIT/CHECK_UPDATED"), std::string::npos);
    EXPECT_EQ(printed.find("STATE after a ROUND"), std::string::npos);
    ASSERT_GE(printed.size(), finalListing(g()).size());
    EXPECT_EQ(printed.substr(printed.size() - finalListing(g()).size()), finalListing(g()));
    // The initial peaks are the truth: the fit gives its values, and the
    // spectrum is the slice's.
    ASSERT_EQ(g().best_peaks.size(), 2u);
    auto truth = ON_GRID.begin();
    for (const Peaks<double>& peak : g().best_peaks) EXPECT_NEAR(std::abs(peak.value - truth++->value), 0.0, 1e-9);
    EXPECT_NEAR(g().best_residue, 0.0, 1e-9);
    const std::vector<Complex> expected = spectrumOf(slice_);
    for (unsigned i = 0; i < Kelvorant::n; ++i) EXPECT_NEAR(std::abs(g().spectrum[i] - expected[i]), 0.0, 1e-9) << i;
}

// A slice that ends before its final step writes nothing of an earlier
// slice: a zero spectrum and no best peak.
TEST_F(SliceTest, EarlyEndLeavesNothingOfTheSliceBefore) {
    struct Case {
        const char* name;
        PeakList start;
        bool error;
    };
    const Case cases[] = {
        {"no initial peak", {}, false},
        {"initial peaks beyond the system's columns", spreadPeaks(26), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recover(ON_GRID, ON_GRID, 0);
        ASSERT_EQ(g().best_peaks.size(), 2u);
        ASSERT_FALSE(allZero(g()));
        ErrCapture quiet;
        recover(ON_GRID, c.start, 0);
        EXPECT_EQ(Kelvorant::error, c.error);
        EXPECT_TRUE(g().best_peaks.empty());
        EXPECT_EQ(g().best_residue, INF);
        EXPECT_TRUE(allZero(g()));
        Kelvorant::error = false;
    }
}

TEST_F(SliceDeathTest, FirstRoundWithSubtractAndShiftEndsTheProcess) {
    p().subtract_and_shift_enabled = true;
    prepare(ON_GRID, ON_GRID, 5);
    EXPECT_EXIT(g().gradientSearch(slice_.data(), nullptr), testing::ExitedWithCode(255), "subtractAndShift: unimplemented\\.");
}

// One round: its dispatch line, one listing of the current peaks between
// the hyphen lines, then the final listing.
TEST_F(SliceTest, OneRoundIsListed) {
    PeakList start = {{2.2, 2.9, {}}, {8.8, 12.1, {}}};
    const std::string printed = recover(ON_GRID, start, 1);
    EXPECT_EQ(occurrences(printed, UPDATE_LINE), 1u);
    EXPECT_EQ(occurrences(printed, "STATE after a ROUND "), 1u);
    // The line of 58 hyphens, not the tail of the step-one listing's longer line.
    const size_t begin = printed.find("\n" + hyphens(58)) + 1;
    ASSERT_NE(begin, 0u);
    char header[120];
    std::snprintf(header, sizeof header, "STATE after a ROUND %d\ncurrently there are %d peaks\n", g().state,
                  static_cast<int>(g().num_peaks));
    const std::string listing = hyphens(58) + header + peakLines(g().peaks) + "\n" + hyphens(57);
    EXPECT_EQ(printed.substr(begin, listing.size()), listing);
    EXPECT_EQ(printed.substr(printed.size() - finalListing(g()).size()), finalListing(g()));
}

// After the position step a merge ends the round's revisions: the merged
// transition, no estimate check. Without a merge an accepted estimate check
// sets CHECK_UPDATED. Both show in the round listing. A little noise keeps
// the residue above 0, so that a merged set can be accepted.
TEST_F(SliceTest, MergeOrEstimateCheckEndsTheRound) {
    struct Case {
        const char* name;
        PeakList start;
        const char* printed;  // the revision line of the round
        const char* absent;   // the line the round must not print
        int32_t state;        // the state the listing shows
        unsigned peaks;       // the peaks the listing shows
    };
    const Case cases[] = {
        {"a duplicated peak is merged", {{2.0, 3.0, {}}, {9.0, 12.0, {}}, {2.004, 3.0, {}}}, "normal merge\n",
         "check updated\n", State::GRADIENT_UPDATE, 2},
        {"a missing peak is added", {{2.0, 3.0, {}}}, "check updated\n", "normal merge\n", State::CHECK_UPDATED, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(ON_GRID, c.start, 1);
        p().min_peak_distance = 0.5;
        std::mt19937 gen(7);
        std::normal_distribution<double> noise(0.0, 1e-3);
        for (Complex& sample : slice_) sample += Complex(noise(gen), noise(gen));
        testing::internal::CaptureStderr();
        g().gradientSearch(slice_.data(), nullptr);
        const std::string printed = testing::internal::GetCapturedStderr();
        char header[120];
        std::snprintf(header, sizeof header, "%s%sSTATE after a ROUND %d\ncurrently there are %u peaks\n",
                      c.printed, hyphens(58).c_str(), c.state, c.peaks);
        EXPECT_NE(printed.find(header), std::string::npos) << printed;
        EXPECT_EQ(printed.find(c.absent), std::string::npos);
        EXPECT_EQ(printed.find("fast merge\n"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// End to end with the shipped bank

// count off-grid peaks at least min_gap apart, amplitudes 1 to 3, random phases.
PeakList randomPeaks(std::mt19937& gen, unsigned count, double min_gap) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    PeakList peaks;
    while (peaks.size() < count) {
        Peaks<double> peak{15.0 * u(gen), 15.0 * u(gen), std::polar(1.0 + 2.0 * u(gen), 2 * PI * u(gen))};
        const bool apart = std::all_of(peaks.begin(), peaks.end(),
                                       [&](const Peaks<double>& q) { return peakDistance(peak, q) >= min_gap; });
        if (apart) peaks.push_back(peak);
    }
    return peaks;
}

double axisError(double a, double b, double size) {
    const double d = std::fabs(a - b);
    return std::min(d, size - d);
}

// A recovered peak counts when its value reaches half the smallest true
// amplitude (1): the best set keeps small extra peaks that lower the
// residue a little.
constexpr double SIGNIFICANT = 0.5;

struct SliceFigures {
    size_t found = 0;        // every best peak
    size_t significant = 0;  // best peaks of value at least SIGNIFICANT
    double worst_axis_error = INF;  // of the true peaks, each matched to the nearest best peak
    double spectrum_error = INF;    // |X - X_true| / |X_true|
};

SliceFigures compare(const Gradient& g, const PeakList& truth, const std::vector<Complex>& slice) {
    SliceFigures f;
    f.found = g.best_peaks.size();
    f.significant = static_cast<size_t>(std::count_if(g.best_peaks.begin(), g.best_peaks.end(),
                                                      [](const Peaks<double>& b) { return std::abs(b.value) >= SIGNIFICANT; }));
    f.worst_axis_error = 0.0;
    for (const Peaks<double>& t : truth) {
        double nearest = INF, ex = INF, ey = INF;
        for (const Peaks<double>& b : g.best_peaks) {
            if (peakDistance(t, b) >= nearest) continue;
            nearest = peakDistance(t, b);
            ex = axisError(t.x, b.x, 15.0);
            ey = axisError(t.y, b.y, 15.0);
        }
        f.worst_axis_error = std::max({f.worst_axis_error, ex, ey});
    }
    const std::vector<Complex> expected = spectrumOf(slice);
    double diff = 0.0, norm = 0.0;
    for (unsigned i = 0; i < Kelvorant::n; ++i) {
        diff += std::norm(g.spectrum[i] - expected[i]);
        norm += std::norm(expected[i]);
    }
    f.spectrum_error = std::sqrt(diff / norm);
    return f;
}

// Seeded noise-free slices of 3, 4 and 5 peaks at least 3 bins apart,
// recovered with the whole round logic and the shipped settings. The bounds
// are the figures these seeds reach.
TEST(EndToEnd, SeededNoiseFreeSlicesWithTheShippedBank) {
#ifndef NDEBUG
    GTEST_SKIP() << "the figures are checked in the optimised build; unoptimised, the searches take minutes";
#endif
    const Recovery r = setUp(exampleParams("random_slices.cfg"));
    Gradient* g = r.gradient.get();
    std::mt19937 gen(20261226);
    const unsigned num_slices = 6;
    unsigned right_counts = 0, located = 0;
    std::vector<double> spectrum_errors;
    for (unsigned s = 0; s < num_slices; ++s) {
        const PeakList truth = randomPeaks(gen, 3 + s % 3, 3.0);
        const std::vector<Complex> slice = sliceOf(truth);
        testing::internal::CaptureStderr();
        g->gradientSearch(const_cast<Complex*>(slice.data()), nullptr);
        testing::internal::GetCapturedStderr();
        ASSERT_FALSE(Kelvorant::error) << "slice " << s;
        const SliceFigures f = compare(*g, truth, slice);
        right_counts += f.significant == truth.size();
        located += f.worst_axis_error < 0.02;
        spectrum_errors.push_back(f.spectrum_error);
        std::printf("slice %u: %zu true peaks, %zu found (%zu significant), worst axis error %.3g, "
                    "spectrum error %.3g\n",
                    s, truth.size(), f.found, f.significant, f.worst_axis_error, f.spectrum_error);
    }
    std::sort(spectrum_errors.begin(), spectrum_errors.end());
    std::printf("significant count right in %u of %u, every peak within 0.02 bins in %u, median spectrum "
                "error %.3g\n",
                right_counts, num_slices, located, spectrum_errors[num_slices / 2]);
    // Measured: the significant count right in 4 of the 6 slices, every true
    // peak within 0.02 bins per axis in 5 (0.002 to 0.019), a median spectrum
    // error of 0.0042. One slice misses a peak, one keeps a split peak.
    EXPECT_GE(right_counts, 4u);
    EXPECT_GE(located, 5u);
    EXPECT_LE(spectrum_errors[num_slices / 2], 0.005);
}

}  // namespace
