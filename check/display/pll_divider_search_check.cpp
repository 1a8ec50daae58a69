// Checks of pll_divider_search: its reference table, its search at the
// 540 MHz boundary, and the program's report on a table that disagrees.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "subprocess.h"

// The program itself, without its main: the table and the search.
#define PLL_DIVIDER_SEARCH_NO_MAIN
#include "pll_divider_search.cpp"

namespace {

constexpr size_t kRows = sizeof(wrpll_tmds_clock_table) / sizeof(wrpll_tmds_clock_table[0]);

struct Budgeted {
    uint32_t clock;
    unsigned budget;
};

// Every clock with a tolerance other than the default of 1000.
const Budgeted kBudgeted[] = {
    {25175000, 0},    {25200000, 0},    {27000000, 0},    {27027000, 0},
    {37762500, 0},    {37800000, 0},    {40500000, 0},    {40541000, 0},
    {54000000, 0},    {54054000, 0},    {59341000, 0},    {59400000, 0},
    {72000000, 0},    {74176000, 0},    {74250000, 0},    {81000000, 0},
    {81081000, 0},    {89012000, 0},    {89100000, 0},    {108000000, 0},
    {108108000, 0},   {111264000, 0},   {111375000, 0},   {148352000, 0},
    {148500000, 0},   {162000000, 0},   {162162000, 0},   {222525000, 0},
    {222750000, 0},   {296703000, 0},   {297000000, 0},
    {233500000, 1500}, {245250000, 1500}, {247750000, 1500}, {253250000, 1500},
    {298000000, 1500},
    {169128000, 2000}, {169500000, 2000}, {179500000, 2000}, {202000000, 2000},
    {256250000, 4000}, {262500000, 4000}, {270000000, 4000}, {272500000, 4000},
    {273750000, 4000}, {280750000, 4000}, {281250000, 4000}, {286000000, 4000},
    {291750000, 4000},
    {267250000, 5000}, {268500000, 5000},
};

// Rows whose dividers are given: clock, p, n2, r2.
const wrpll_tmds_clock kGivenRows[] = {
    {19750000, 38, 25, 18},  {25000000, 36, 25, 15},  {25175000, 26, 40, 33},
    {25200000, 30, 21, 15},  {74250000, 10, 22, 16},  {148500000, 6, 33, 20},
    {202000000, 4, 112, 75}, {262500000, 2, 31, 32},  {267250000, 2, 66, 67},
    {270000000, 2, 14, 14},  {297000000, 2, 22, 20},  {298000000, 2, 21, 19},
};

const wrpll_tmds_clock *find_row(uint32_t clock)
{
    for (const auto &row : wrpll_tmds_clock_table)
        if (row.clock == clock)
            return &row;
    return nullptr;
}

TEST(PllTable, HasItsRowsInAscendingOrder)
{
    ASSERT_EQ(kRows, 373u);
    EXPECT_EQ(wrpll_tmds_clock_table[0].clock, 19750000u);
    EXPECT_EQ(wrpll_tmds_clock_table[kRows - 1].clock, 298000000u);
    for (size_t i = 1; i < kRows; i++)
        EXPECT_LT(wrpll_tmds_clock_table[i - 1].clock, wrpll_tmds_clock_table[i].clock)
            << "row " << i;
}

TEST(PllTable, EveryDividerIsInRange)
{
    for (const auto &row : wrpll_tmds_clock_table) {
        SCOPED_TRACE(row.clock);
        EXPECT_EQ(row.p % 2, 0);
        EXPECT_GE(row.p, 2);
        EXPECT_LE(row.p, 48);
        EXPECT_GE(row.n2, 13);
        EXPECT_LE(row.n2, 173);
        EXPECT_GE(row.r2, 14);
        EXPECT_LE(row.r2, 111);
    }
}

TEST(PllTable, HoldsEveryBudgetedClockWithItsBudget)
{
    std::set<uint32_t> budgeted;
    for (const auto &b : kBudgeted) {
        budgeted.insert(b.clock);
        EXPECT_NE(find_row(b.clock), nullptr) << b.clock << " Hz is not in the table";
        EXPECT_EQ(wrpll_get_budget_for_freq(b.clock), b.budget) << b.clock;
    }
    ASSERT_EQ(budgeted.size(), 51u);
    // Every other row has the default tolerance.
    for (const auto &row : wrpll_tmds_clock_table) {
        if (!budgeted.count(row.clock)) {
            EXPECT_EQ(wrpll_get_budget_for_freq(row.clock), 1000u) << row.clock;
        }
    }
}

TEST(PllTable, HoldsTheGivenRows)
{
    for (const auto &given : kGivenRows) {
        SCOPED_TRACE(given.clock);
        const wrpll_tmds_clock *row = find_row(given.clock);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->p, given.p);
        EXPECT_EQ(row->n2, given.n2);
        EXPECT_EQ(row->r2, given.r2);
    }
}

// Around 540 MHz: every clock whose hundreds of Hz are 5,400,000 is the
// fixed (2, 2, 1); its neighbours are searched (dividers from the generator:
// no candidate is within the budget there, so the smallest error wins).
TEST(PllSearch, Boundary540MHz)
{
    struct Case {
        int clock;
        unsigned r2, n2, p;
    } cases[] = {
        {539999999, 18, 32, 2},
        {540000000, 2, 2, 1},
        {540000001, 2, 2, 1},
        {540000050, 2, 2, 1},
        {540000099, 2, 2, 1},
        {540000100, 18, 32, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clock);
        unsigned r2 = 0, n2 = 0, p = 0;
        wrpll_compute_rnp(c.clock, &r2, &n2, &p);
        EXPECT_EQ(r2, c.r2);
        EXPECT_EQ(n2, c.n2);
        EXPECT_EQ(p, c.p);
    }
}

// Clocks below and above the table's, where the search's far ends count
// (p 64 at 7.5 MHz); dividers from the generator.
TEST(PllSearch, ClocksOutsideTheTable)
{
    struct Case {
        int clock;
        unsigned r2, n2, p;
    } cases[] = {
        {7500000, 109, 97, 64},
        {10000000, 14, 14, 54},
        {12000000, 15, 20, 60},
        {600000000, 18, 32, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clock);
        unsigned r2 = 0, n2 = 0, p = 0;
        wrpll_compute_rnp(c.clock, &r2, &n2, &p);
        EXPECT_EQ(r2, c.r2);
        EXPECT_EQ(n2, c.n2);
        EXPECT_EQ(p, c.p);
    }
}

TEST(PllSearch, FirstOfferIsTakenUnconditionally)
{
    // Even a candidate that misses the clock by far, with a budget of 0.
    wrpll_rnp best = {0, 0, 0};
    wrpll_update_rnp(1000000, 0, 14, 13, 2, &best);
    EXPECT_EQ(best.r2, 14u);
    EXPECT_EQ(best.n2, 13u);
    EXPECT_EQ(best.p, 2u);
}

TEST(PllSearch, Decisions)
{
    // freq2k 2,700,000 (270 MHz): (r2, n2, p) = (14, 14, 2) is exact,
    // (15, 15, 2) is exact too with a smaller n2 / r2^2, (14, 15, 2) is 7% off
    // and (14, 16, 2) is 14% off.
    const uint64_t f = 2700000;
    struct Case {
        const char *what;
        unsigned budget;
        wrpll_rnp best;              // p, n2, r2
        unsigned r2, n2, p;          // the offer
        wrpll_rnp expected;
    } cases[] = {
        {"budget 0: exact offer beats an inexact best", 0, {2, 15, 14}, 14, 14, 2, {2, 14, 14}},
        {"budget 0: inexact offer loses to an exact best", 0, {2, 14, 14}, 14, 15, 2, {2, 14, 14}},
        {"both within: larger n2/r2^2 wins", 0, {2, 15, 15}, 14, 14, 2, {2, 14, 14}},
        {"both within: smaller n2/r2^2 loses", 0, {2, 14, 14}, 15, 15, 2, {2, 14, 14}},
        // (28, 56, 4) is exact too, with the same n2 / r2^2 as (14, 14, 2).
        {"both within: a tie keeps the earlier", 0, {2, 14, 14}, 28, 56, 4, {2, 14, 14}},
        {"both outside: smaller error wins", 0, {2, 16, 14}, 14, 15, 2, {2, 15, 14}},
        {"both outside: larger error loses", 0, {2, 15, 14}, 14, 16, 2, {2, 15, 14}},
        // (28, 30, 2) misses by the same 7%.
        {"both outside: a tie keeps the earlier", 0, {2, 15, 14}, 28, 30, 2, {2, 15, 14}},
        // 7.1% is within a budget of 80,000 ppm but not of 70,000.
        {"within a wide budget: larger n2/r2^2 wins", 80000, {2, 14, 14}, 14, 15, 2, {2, 15, 14}},
        {"outside a narrower budget: exact best stays", 70000, {2, 14, 14}, 14, 15, 2, {2, 14, 14}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        wrpll_rnp best = c.best;
        wrpll_update_rnp(f, c.budget, c.r2, c.n2, c.p, &best);
        EXPECT_EQ(best.p, c.expected.p);
        EXPECT_EQ(best.n2, c.expected.n2);
        EXPECT_EQ(best.r2, c.expected.r2);
    }
}

TEST(PllProgram, PassesSilently)
{
    check::Result r = check::run({PLL_PROGRAM});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// The line of the program's comparison, as its report shows it.
int assertion_line()
{
    std::ifstream src(PLL_SOURCE);
    std::string line;
    for (int n = 1; std::getline(src, line); n++)
        if (line.find("vrk_assert_f(") != std::string::npos)
            return n;
    return -1;
}

TEST(PllProgram, ReportsTheFirstMismatchingRow)
{
    const int line = assertion_line();
    ASSERT_GT(line, 0);
    const std::string header = "Test assertion failure function main, file pll_divider_search.cpp:" +
                               std::to_string(line) +
                               ":\nFailed assertion: !(ref->r2 != r2 || ref->n2 != n2 || ref->p != p)\n";
    struct Case {
        const char *program;
        const char *explanation;
    } cases[] = {
        {PLL_ALTERED_MIDDLE, "Computed value differs for 74250000 Hz:\n"
                             "  Reference: (17,22,10)\n"
                             "  Computed:  (16,22,10)\n"},
        {PLL_ALTERED_LAST, "Computed value differs for 298000000 Hz:\n"
                           "  Reference: (19,21,4)\n"
                           "  Computed:  (19,21,2)\n"},
        {PLL_ALTERED_TWO, "Computed value differs for 19750000 Hz:\n"
                          "  Reference: (18,26,38)\n"
                          "  Computed:  (18,25,38)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        check::Result r = check::run({c.program});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exit_status, 99);
        EXPECT_EQ(r.out, header + c.explanation);
        EXPECT_EQ(r.err, "");
    }
}

} // namespace
