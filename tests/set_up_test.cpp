/*
 * Checks how a Gradient takes over its settings: which filter banks, grids and search settings it
 * accepts, what the recovery's slots hold right afterwards, and how the process ends on the rest.
 * Some tests go through setUp in one step; others build a Params with bankParams, set the grid
 * with setGrid, construct a Gradient and call setParameters. The grid size is global, so these set
 * their own before constructing the Gradient. A refusal ends the process, so it runs as a death
 * test in a child process, whose exit code and error output are matched.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "gradient/gradient.h"
#include "params/params.h"
#include "support/memory_cap.h"
#include "support/recovery_fixture.h"

namespace {

// ---------------------------------------------------------------------------
// Set-up

TEST(SetUp, BankOf320RowsIsBound) {
    // A filter given as {rows, columns, a, b} contributes (a + b - 1) * rows * columns equations:
    // 1 * 256 and 1 * 64 here, 320 together. One row more is refused, see the 321 rows in
    // TooManyRowsEndProcess.
    Recovery r = setUp(16, 16, {{16, 16, 1, 1}, {8, 8, 1, 1}});
    const Gradient& g = *r.gradient;
    EXPECT_EQ(g.num_filters, 2u);
    for (const EquationSlot& slot : g.recover.slots) {
        EXPECT_EQ(slot.total_buckets, 320u);
        EXPECT_EQ(slot.num_filters, 2u);
        // The slots point into the gradient's own array instead of holding a copy, so anything
        // that reallocates g.filters has to bind the slots again.
        EXPECT_EQ(slot.filters, g.filters.data());
        ASSERT_EQ(slot.bucket_eq.size(), 2u);
        EXPECT_EQ(slot.bucket_eq[0].size(), 256u);
        EXPECT_EQ(slot.bucket_meas[1].size(), 64u);
    }
    // No slice has been taken yet: -1 stands in every id and in cur_slot, and differs from 0, the
    // first id to be handed out.
    EXPECT_EQ(g.recover.slot_ids, (std::array<int32_t, 5>{-1, -1, -1, -1, -1}));
    EXPECT_EQ(g.recover.cur_slot, -1);
    EXPECT_EQ(g.recover.oldest_slot, 0);
    EXPECT_EQ(g.recover.next_slot_id, 0);
}

TEST(SetUp, EmptyBankBindsSlotsWithoutRows) {
    Recovery r = setUp(15, 15, {});
    const Gradient& g = *r.gradient;
    EXPECT_TRUE(g.filters.empty());
    for (const EquationSlot& slot : g.recover.slots) {
        EXPECT_EQ(slot.total_buckets, 0u);
        EXPECT_EQ(slot.num_filters, 0u);
    }
    // The table has one entry per cell of the grid, 225 here, even when no filter marks a cell as
    // sampled. The assertion stops the test before the loop would read through a null pointer.
    ASSERT_NE(g.sampling_table, nullptr);
    for (unsigned i = 0; i < Kelvorant::n; ++i) EXPECT_FALSE(g.sampling_table[i]);
    EXPECT_EQ(g.recover.slot_ids, (std::array<int32_t, 5>{-1, -1, -1, -1, -1}));
}

TEST(SetUpDeathTest, TooManyRowsEndProcess) {
    struct Case { const char* name; unsigned n_v, n_h; std::vector<FilterSetting> bank; const char* count; };
    // The count is the total as the message prints it, signed: 256 + 64 + 1 = 321, and 1000000 + 0
    // - 1 = 999999 for a 1 x 1 grid. In the last case the first filter adds (1 + 0 - 1) * 25 = 0
    // rows, so the second alone makes up the 999999999.
    const Case cases[] = {
        {"321 rows", 16, 16, {{16, 16, 1, 1}, {8, 8, 1, 1}, {1, 1, 1, 1}}, "321"},
        // No shifts: (0 - 1) * 25 rows in unsigned 32-bit arithmetic.
        {"a filter without shifts", 15, 15, {{5, 5, 0, 0}}, "-25"},
        // In 32 bits the later filter would bring the total back to 16 and
        // 0 rows, while the slice start writes 25 and 225.
        {"a filter without shifts before one of 25 rows", 15, 15, {{3, 3, 0, 0}, {5, 5, 1, 1}}, "-1"},
        {"a filter without shifts before one of 225 rows", 15, 15, {{15, 15, 0, 0}, {15, 15, 2, 1}}, "-1"},
        // Refused before the gigabytes of their coefficient tables are sized
        // (memory is capped at 1 GiB).
        {"a million shifts", 15, 15, {{1, 1, 1000000, 0}}, "999999"},
        {"a billion shifts", 15, 15, {{5, 5, 1, 0}, {1, 1, 500000000, 500000000}}, "999999999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The comma operator sets the cap before setUp runs, and both run in the child, so the cap
        // doesn't reach the tests that follow. The pattern may match anywhere in the output, but
        // the words on either side of the count keep -1 from matching within another number.
        EXPECT_EXIT((capMemory(size_t{1} << 30), setUp(c.n_v, c.n_h, c.bank)), ::testing::ExitedWithCode(255),
                    std::string(" 5\\[ *Matrix too large\\]: the total number of buckets ") + c.count +
                        " clearly exceeds the allowed matrix size\\.");
    }
}

TEST(SetUp, ResidueWindowAtItsBounds) {
    // Both ends of the accepted range; the values just outside, 0 and 10001, are refused in
    // UnusableBankIsRefused.
    for (unsigned size : {1u, MAX_RESIDUE_WINDOW}) {
        SCOPED_TRACE(size);
        // Declared before the Gradient and so destroyed after it: the raw pointer handed over
        // below stays valid for the Gradient's whole life.
        auto params = bankParams({});
        params->residue_window_size = size;
        setGrid(15, 15);
        auto g = std::make_unique<Gradient>(params.get());
        g->setParameters(params.get());
        EXPECT_EQ(g->residue_window.size(), size);
    }
}

// A grid the checks accept but the machine cannot hold (1.6e9 cells, memory
// capped at 1 GiB): the failed allocation is named.
TEST(SetUpDeathTest, GridBeyondMemoryNamesWhatWasAllocated) {
    // GTEST_SKIP returns from the test body, so neither expectation below runs.
    if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "the sanitizer's allocator reports it instead";
    // The filter has (2 + 0 - 1) * 1 = 1 row and the 1.6e9 cells stay below 2147483647, so the
    // checks pass and the allocation is reached. Even one byte per cell exceeds the cap of
    // 1073741824 bytes. With ^ and $ the message has to be the entire error output.
    EXPECT_EXIT((capMemory(size_t{1} << 30), setUp(40000, 40000, {{1, 1, 2, 0}})), ::testing::ExitedWithCode(255),
                "^ 0\\[ *Null Pointer\\]: out of memory while allocating the tables of filter 0\n$");
    // Without filters there are no filter tables to fail first, so the recovery's own buffers are
    // the ones named.
    EXPECT_EXIT((capMemory(size_t{1} << 30), setUp(40000, 40000, {})), ::testing::ExitedWithCode(255),
                "out of memory while allocating the per-cell buffers of the recovery\n$");
}

TEST(SetUpDeathTest, RecoveryWithoutBankEndsProcess) {
    setGrid(15, 15);
    auto params = bankParams({});
    auto g = std::make_unique<Gradient>(params.get());
    // setParameters is left out on purpose: it has to come before setRecovery, which otherwise
    // finds no filters to work on.
    EXPECT_EXIT(g->setRecovery(), ::testing::ExitedWithCode(255), "resetFilters: null pointer");
}

TEST(SetUpDeathTest, UnusableBankIsRefused) {
    struct Case { const char* name; unsigned n_v, n_h; std::vector<FilterSetting> bank; void (*spoil)(Params&); const char* message; };
    // A null spoil means that the bank or the slice is itself what gets refused. Some numbers are
    // picked to slip through a weaker check: 3 shares a factor with 15 and so has no inverse
    // modulo 15; {2, 1, 1, 1} has determinant 1 and fails only because 15 x 16 is not square;
    // 65537 * 65537 would wrap to 131073 in 32 bits; 65536 * 32768 is just one cell over the
    // limit.
    const Case cases[] = {
        {"short ws", 15, 15, {{5, 5, 1, 1}, {3, 3, 1, 1}}, [](Params& p) { p.ws.resize(3); },
         "setParameters: ws holds 3 entries, 2 filters need 4"},
        {"missing permutations", 15, 15, {{5, 5, 1, 1}}, [](Params& p) { p.perm_matrices.clear(); },
         "setParameters: perm_matrices holds 0 entries, 1 filters need 4"},
        {"short shifts", 15, 15, {{5, 5, 1, 1}}, [](Params& p) { p.shifts.pop_back(); },
         "setParameters: shifts holds 1 entries, 1 filters need 2"},
        {"short first shifts", 15, 15, {{5, 5, 1, 1}}, [](Params& p) { p.init_shifts.pop_back(); },
         "setParameters: init_shifts holds 1 entries, 1 filters need 2"},
        {"short offsets", 15, 15, {{5, 5, 1, 1}, {3, 3, 1, 1}}, [](Params& p) { p.freq_offsets.resize(3); },
         "setParameters: freq_offsets holds 3 entries, 2 filters need 4"},
        {"grid of size 0", 15, 15, {{0, 5, 1, 1}}, nullptr,
         "setParameters: filter 0 has a 0 x 5 bucket grid, which does not divide the 15 x 15 slice"},
        {"grid of no columns", 15, 15, {{5, 0, 1, 1}}, nullptr,
         "setParameters: filter 0 has a 5 x 0 bucket grid, which does not divide the 15 x 15 slice"},
        {"grid that does not divide", 15, 15, {{5, 5, 1, 1}, {5, 4, 1, 1}}, nullptr,
         "setParameters: filter 1 has a 5 x 4 bucket grid, which does not divide the 15 x 15 slice"},
        {"diagonal entry without inverse", 15, 15, {{5, 5, 1, 1, {3, 0, 0, 1}}}, nullptr,
         "setParameters: the permutation of filter 0 has no inverse on the 15 x 15 grid"},
        {"second diagonal entry without inverse", 15, 15, {{5, 5, 1, 1, {1, 0, 0, 3}}}, nullptr,
         "setParameters: the permutation of filter 0 has no inverse on the 15 x 15 grid"},
        {"general permutation with determinant 0", 15, 15, {{5, 5, 1, 1, {1, 1, 1, 1}}}, nullptr,
         "setParameters: the permutation of filter 0 has no inverse on the 15 x 15 grid"},
        {"general permutation on a grid that is not square", 15, 16, {{5, 4, 1, 1, {2, 1, 1, 1}}}, nullptr,
         "setParameters: the permutation of filter 0 has no inverse on the 15 x 16 grid"},
        {"slice without rows", 0, 15, {{1, 5, 1, 1}}, nullptr, "setParameters: n_v = 0 is outside 1 to 2147483647"},
        {"slice without columns", 15, 0, {}, nullptr, "setParameters: n_h = 0 is outside 1 to 2147483647"},
        {"slice past 32-bit cells", 65537, 65537, {{1, 1, 1, 1}}, nullptr,
         "setParameters: a slice of n_v x n_h = 65537 x 65537 has 4295098369 cells, more than 2147483647"},
        {"slice of 2^31 cells", 65536, 32768, {}, nullptr,
         "setParameters: a slice of n_v x n_h = 65536 x 32768 has 2147483648 cells, more than 2147483647"},
        {"residue window of 0", 15, 15, {{5, 5, 1, 1}}, [](Params& p) { p.residue_window_size = 0; },
         "setParameters: residue_window_size = 0 is outside 1 to 10000"},
        {"residue window past its bound", 15, 15, {}, [](Params& p) { p.residue_window_size = 10001; },
         "setParameters: residue_window_size = 10001 is outside 1 to 10000"},
        {"residue window of 2^32 - 1", 15, 15, {}, [](Params& p) { p.residue_window_size = 4294967295u; },
         "setParameters: residue_window_size = 4294967295 is outside 1 to 10000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto params = bankParams(c.bank);
        // bankParams yields arrays that fit the bank, so the one change made here is the only
        // thing wrong with them.
        if (c.spoil != nullptr) c.spoil(*params);
        setGrid(c.n_v, c.n_h);
        auto g = std::make_unique<Gradient>(params.get());
        // Only setParameters runs inside the death test. The grid and the constructor have to
        // accept even a slice of size 0 without ending the process, since they run in the test
        // itself.
        EXPECT_EXIT(g->setParameters(params.get()), ::testing::ExitedWithCode(255),
                    std::string("13\\[ *Invalid parameter\\]: ") + c.message);
    }
}

// Settings with which a descent or a grid of the position searches would
// never end are refused before any slice; a range of 0 or below is fine (no
// offset is tried), whatever epsilon.
TEST(SetUpDeathTest, SearchSettingsThatNeverEndAreRefused) {
    const double range_above_1 = std::nextafter(1.0, 2.0);
    // Half the spacing of doubles at range: adding it moves range itself,
    // but rounding to even keeps an offset of 1, just below range, at 1.
    const double half_spacing = std::ldexp(1.0, -53);
    // The sum lies halfway between two doubles and goes to the one with an even last bit: 1 +
    // 2^-52 is odd, so it moves up to 1 + 2^-51, while 1 is even and stays. The two assertions
    // make sure the arithmetic behaves like this here, as the half-spacing case below depends on
    // it.
    ASSERT_NE(range_above_1 + half_spacing, range_above_1);
    ASSERT_EQ(1.0 + half_spacing, 1.0);
    // A null message: the settings are accepted.
    struct Case { const char* name; void (*spoil)(Params&); const char* message; };
    // The lambdas become plain function pointers and so can't capture the two constants above; the
    // half-spacing case computes them again. Its range prints as 1 because the message shows six
    // digits. Doubles near 0.1 are about 1.4e-17 apart, so adding 1e-18 changes nothing. An
    // epsilon just above 2^-53 is past the halfway point and moves 1 to the next double, so it is
    // accepted.
    const Case cases[] = {
        {"delta 0", [](Params& p) { p.delta = 0.0; }, "setParameters: delta is 0, not a positive finite number"},
        {"negative delta", [](Params& p) { p.delta = -0.01; }, "setParameters: delta is -0.01, not a positive finite number"},
        {"delta not a number", [](Params& p) { p.delta = NaN; }, "setParameters: delta is nan, not a positive finite number"},
        {"step 0", [](Params& p) { p.step = 0.0; }, "setParameters: step is 0, not a positive finite number"},
        {"infinite step", [](Params& p) { p.step = INF; }, "setParameters: step is inf, not a positive finite number"},
        {"negative epsilon", [](Params& p) { p.epsilon = -0.01; }, "setParameters: epsilon is -0.01, not a positive finite number"},
        {"epsilon 0 with range 0", [](Params& p) { p.epsilon = 0.0; p.range = 0.0; },
         "setParameters: epsilon is 0, not a positive finite number"},
        {"infinite range", [](Params& p) { p.range = INF; }, "setParameters: range is inf, not a finite number"},
        {"range of minus infinity", [](Params& p) { p.range = -INF; }, "setParameters: range is -inf, not a finite number"},
        {"range not a number", [](Params& p) { p.range = NaN; }, "setParameters: range is nan, not a finite number"},
        {"epsilon lost in range", [](Params& p) { p.epsilon = 1e-18; },
         "setParameters: epsilon is 1e-18, too small to change an offset of range 0.1"},
        {"epsilon of half the spacing at range",
         [](Params& p) { p.range = std::nextafter(1.0, 2.0); p.epsilon = std::ldexp(1.0, -53); },
         "setParameters: epsilon is 1.11022e-16, too small to change an offset of range 1"},
        {"defaults", [](Params&) {}, nullptr},
        {"range 0, epsilon lost in any range", [](Params& p) { p.range = 0.0; p.epsilon = 1e-300; }, nullptr},
        {"negative range", [](Params& p) { p.range = -1e300; p.epsilon = 1e-300; }, nullptr},
        {"epsilon just above half the spacing at range",
         [](Params& p) { p.range = 1.0; p.epsilon = std::nextafter(std::ldexp(1.0, -53), 1.0); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto params = bankParams({{5, 5, 1, 1}});
        // Called without a null check, unlike in UnusableBankIsRefused: each case has a function,
        // and the one for the defaults is empty.
        c.spoil(*params);
        setGrid(15, 15);
        auto g = std::make_unique<Gradient>(params.get());
        // Accepted settings are loaded in the test process itself, and the filter count shows that
        // the bank was taken over. The continue keeps the null message from reaching the string
        // concatenation below.
        if (c.message == nullptr) {
            g->setParameters(params.get());
            EXPECT_EQ(g->num_filters, 1u);
            continue;
        }
        EXPECT_EXIT(g->setParameters(params.get()), ::testing::ExitedWithCode(255),
                    std::string("13\\[ *Invalid parameter\\]: ") + c.message);
    }
}

}  // namespace
