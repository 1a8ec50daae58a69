/*
 * Checks the divider search of the display engine's WRPLL clock generator.
 *
 * For every TMDS clock of the reference table the search below computes the
 * divider triple (r2, n2, p) and the program compares it with the table. The
 * table was produced by an independent formulation of the same selection
 * rule (tools/pll_table/), so the search's iteration order, its 64-bit
 * integer arithmetic, its per-clock tolerance and its tie-breaks all have to
 * match it exactly.
 *
 * No device is opened and the harness is not started: the first mismatch
 * fails the harness assertion, which ends the program with 99.
 */
#include <stdint.h>

#include "vrk_core.h"

/* The reference table; a build may substitute another copy of it. */
#ifndef PLL_DIVIDER_SEARCH_TABLE
#define PLL_DIVIDER_SEARCH_TABLE "pll_divider_search_table.inc"
#endif

/* One row of the reference table: a TMDS clock and its expected dividers. */
struct wrpll_tmds_clock {
    uint32_t clock; /* in Hz */
    uint16_t p;
    uint16_t n2;
    uint16_t r2;
};

static const struct wrpll_tmds_clock wrpll_tmds_clock_table[] = {
#include PLL_DIVIDER_SEARCH_TABLE
};

static_assert(sizeof(wrpll_tmds_clock_table) / sizeof(wrpll_tmds_clock_table[0]) == 373,
              "the reference table has 373 clocks");

/* The best candidate so far; p == 0 means that none was taken yet. */
struct wrpll_rnp {
    unsigned p, n2, r2;
};

/* The reference frequency, 2700 MHz, doubled and in units of 100 Hz. */
#define LC_FREQ_2K 5400000ULL

/*
 * The tolerance, in parts per million, that a clock's dividers may miss it
 * by. Clocks that can be hit exactly (the TV clocks and their 1000/1001
 * variants) must be; a few high clocks need more slack than the default.
 */
static unsigned wrpll_get_budget_for_freq(int clock)
{
    switch (clock) {
    case 25175000:
    case 25200000:
    case 27000000:
    case 27027000:
    case 37762500:
    case 37800000:
    case 40500000:
    case 40541000:
    case 54000000:
    case 54054000:
    case 59341000:
    case 59400000:
    case 72000000:
    case 74176000:
    case 74250000:
    case 81000000:
    case 81081000:
    case 89012000:
    case 89100000:
    case 108000000:
    case 108108000:
    case 111264000:
    case 111375000:
    case 148352000:
    case 148500000:
    case 162000000:
    case 162162000:
    case 222525000:
    case 222750000:
    case 296703000:
    case 297000000:
        return 0;
    case 233500000:
    case 245250000:
    case 247750000:
    case 253250000:
    case 298000000:
        return 1500;
    case 169128000:
    case 169500000:
    case 179500000:
    case 202000000:
        return 2000;
    case 256250000:
    case 262500000:
    case 270000000:
    case 272500000:
    case 273750000:
    case 280750000:
    case 281250000:
    case 286000000:
    case 291750000:
        return 4000;
    case 267250000:
    case 268500000:
        return 5000;
    default:
        return 1000;
    }
}

static uint64_t abs_diff(uint64_t a, uint64_t b)
{
    return a > b ? a - b : b - a;
}

/*
 * Offers one candidate to best. Among candidates within the budget, the one
 * with the larger n2 / r2^2 wins; among those outside it, the smaller
 * relative error wins; one within the budget always beats one outside it.
 * Every comparison is strict, so of two equally good candidates the earlier
 * in the search order stays.
 */
static void wrpll_update_rnp(uint64_t freq2k, unsigned budget, unsigned r2, unsigned n2,
                             unsigned p, struct wrpll_rnp *best)
{
    if (best->p == 0) {
        best->p = p;
        best->n2 = n2;
        best->r2 = r2;
        return;
    }

    /*
     * Relative errors are compared without division:
     * diff / (freq2k * p * r2) <= budget / 1e6 becomes 1e6 * diff <= a.
     */
    uint64_t a = freq2k * budget * p * r2;
    uint64_t b = freq2k * budget * best->p * best->r2;
    uint64_t diff = abs_diff(freq2k * p * r2, LC_FREQ_2K * n2);
    uint64_t diff_best = abs_diff(freq2k * best->p * best->r2, LC_FREQ_2K * best->n2);
    uint64_t c = 1000000 * diff;
    uint64_t d = 1000000 * diff_best;

    if (a < c && b < d) {
        /* Both outside the budget: keep the smaller relative error. */
        if (best->p * best->r2 * diff < p * r2 * diff_best) {
            best->p = p;
            best->n2 = n2;
            best->r2 = r2;
        }
    } else if (a >= c && b < d) {
        /* Only the candidate is within the budget. */
        best->p = p;
        best->n2 = n2;
        best->r2 = r2;
    } else if (a >= c && b >= d) {
        /* Both within: prefer the larger n2 / r2^2. */
        if (n2 * best->r2 * best->r2 > best->n2 * r2 * r2) {
            best->p = p;
            best->n2 = n2;
            best->r2 = r2;
        }
    }
    /* Otherwise only the best is within the budget: keep it. */
}

static void wrpll_compute_rnp(int clock, unsigned *r2_out, unsigned *n2_out, unsigned *p_out)
{
    uint64_t freq2k = (unsigned)clock / 100;

    /* A 540 MHz clock has fixed dividers: no search. */
    if (freq2k == 5400000) {
        *n2_out = 2;
        *p_out = 1;
        *r2_out = 2;
        return;
    }

    unsigned budget = wrpll_get_budget_for_freq(clock);
    struct wrpll_rnp best = {0, 0, 0};

    /*
     * n2 / r2 stays in (2400/2700, 4800/2700], which keeps the VCO,
     * 2700 MHz * n2 / r2, above 2400 and at most 4800 MHz; p is even.
     */
    for (unsigned r2 = 14; r2 <= 112; r2++) {
        for (unsigned n2 = 2400 * r2 / 2700 + 1; n2 <= 4800 * r2 / 2700; n2++) {
            for (unsigned p = 2; p <= 64; p += 2)
                wrpll_update_rnp(freq2k, budget, r2, n2, p, &best);
        }
    }

    *n2_out = best.n2;
    *p_out = best.p;
    *r2_out = best.r2;
}

#ifndef PLL_DIVIDER_SEARCH_NO_MAIN
int main(void)
{
    for (size_t i = 0; i < sizeof(wrpll_tmds_clock_table) / sizeof(wrpll_tmds_clock_table[0]); i++) {
        const struct wrpll_tmds_clock *ref = &wrpll_tmds_clock_table[i];
        unsigned r2, n2, p;

        wrpll_compute_rnp(ref->clock, &r2, &n2, &p);
        /* Kept on one line, so that the report names this line. */
        vrk_assert_f(!(ref->r2 != r2 || ref->n2 != n2 || ref->p != p), "Computed value differs for %li Hz:\n  Reference: (%u,%u,%u)\n  Computed:  (%u,%u,%u)\n", (long)ref->clock, ref->r2, ref->n2, ref->p, r2, n2, p);
    }

    return 0;
}
#endif
