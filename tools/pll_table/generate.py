#!/usr/bin/env python3
"""Generates the reference table of pll_divider_search.

The table pairs TMDS clocks with the WRPLL dividers (r2, n2, p) that the
divider search has to find for them. The dividers are worked out here with
a formulation of the selection rule that shares no code and no structure
with the search in tests/pll_divider_search.cpp: the program offers the
candidates one by one to a pairwise "is this one better" test, while this
script lists every candidate of a clock, splits off those within the
clock's tolerance and then picks the first best one by an exact rational
key:

  - when any candidate is within the tolerance, the first one (in search
    order) with the largest n2 / r2^2;
  - otherwise the first one with the smallest relative error
    |freq2k * p * r2 - 5,400,000 * n2| / (freq2k * p * r2).

A wrong search in the program therefore cannot agree with itself through
the table.

Besides the clocks that must be in the table (those with a tolerance of
their own and the two low clocks the table is known to start with), the
table holds pixel clocks that displays really use: classic fixed mode
clocks and the clocks of the coordinated video timing formula (standard and
reduced blanking) for common resolutions and refresh rates.

Usage:
  generate.py [-o FILE]     write the table (default: standard output)
  generate.py --clock HZ..  print the dividers of the given clocks
"""

import argparse
import sys
from fractions import Fraction
from multiprocessing import Pool

TABLE_ROWS = 373
FIRST_CLOCK = 19_750_000
LAST_CLOCK = 298_000_000

# The tolerance in parts per million of clocks that do not get the default.
BUDGETS = {
    0: [25175000, 25200000, 27000000, 27027000, 37762500, 37800000,
        40500000, 40541000, 54000000, 54054000, 59341000, 59400000,
        72000000, 74176000, 74250000, 81000000, 81081000, 89012000,
        89100000, 108000000, 108108000, 111264000, 111375000, 148352000,
        148500000, 162000000, 162162000, 222525000, 222750000, 296703000,
        297000000],
    1500: [233500000, 245250000, 247750000, 253250000, 298000000],
    2000: [169128000, 169500000, 179500000, 202000000],
    4000: [256250000, 262500000, 270000000, 272500000, 273750000,
           280750000, 281250000, 286000000, 291750000],
    5000: [267250000, 268500000],
}
DEFAULT_BUDGET = 1000
BUDGET_OF = {clock: b for b, clocks in BUDGETS.items() for clock in clocks}

# Rows whose dividers are known in advance: (clock, p, n2, r2).
KNOWN_ROWS = [
    (19750000, 38, 25, 18),
    (25000000, 36, 25, 15),
    (25175000, 26, 40, 33),
    (25200000, 30, 21, 15),
    (74250000, 10, 22, 16),
    (148500000, 6, 33, 20),
    (202000000, 4, 112, 75),
    (262500000, 2, 31, 32),
    (267250000, 2, 66, 67),
    (270000000, 2, 14, 14),
    (297000000, 2, 22, 20),
    (298000000, 2, 21, 19),
]

# What every row of the table must stay within.
P_RANGE = (2, 48)
N2_RANGE = (13, 173)
R2_RANGE = (14, 111)

REF_2K = 5_400_000  # the reference frequency in units of 100 Hz, doubled


def candidates(freq2k):
    """Every (r2, n2, p) the search visits, in its order."""
    for r2 in range(14, 113):
        # Keep the VCO between 2400 and 4800 MHz: n2 / r2 in (24/27, 48/27].
        n2_lo = 2400 * r2 // 2700 + 1
        n2_hi = 4800 * r2 // 2700
        for n2 in range(n2_lo, n2_hi + 1):
            for p in range(2, 65, 2):
                yield r2, n2, p


def dividers(clock):
    """(r2, n2, p) for a clock in Hz."""
    freq2k = clock // 100
    if freq2k == REF_2K:
        # 540 MHz is the PLL's bypass: no search.
        return 2, 2, 1
    budget = BUDGET_OF.get(clock, DEFAULT_BUDGET)
    limit = Fraction(budget, 1_000_000)

    everything = []
    within = []
    for r2, n2, p in candidates(freq2k):
        generated = freq2k * p * r2
        error = Fraction(abs(generated - REF_2K * n2), generated)
        everything.append((error, r2, n2, p))
        if error <= limit:
            within.append((r2, n2, p))

    if within:
        # max() keeps the first of equal keys.
        return max(within, key=lambda c: Fraction(c[1], c[0] * c[0]))
    best = min(everything, key=lambda c: c[0])
    return best[1:]


# ---- the clocks of the table ------------------------------------------------

# Classic fixed pixel clocks of PC and TV modes, in kHz.
CLASSIC_KHZ = [
    28322,   # 720x400 text mode
    31500,   # 640x480 at 72 and 75 Hz
    35500,   # 720x400 at 85 Hz
    36000,   # 640x480 at 85 Hz, 800x600 at 56 Hz
    40000,   # 800x600 at 60 Hz
    50000,   # 800x600 at 72 Hz
    49500,   # 800x600 at 75 Hz
    56250,   # 800x600 at 85 Hz
    65000,   # 1024x768 at 60 Hz
    75000,   # 1024x768 at 70 Hz
    78750,   # 1024x768 at 75 Hz
    94500,   # 1024x768 at 85 Hz
    44900,   # 1024x768 interlaced
    33750,   # 848x480 at 60 Hz
    85500,   # 1360x768 at 60 Hz
    135000,  # 1280x1024 at 75 Hz
    157500,  # 1280x1024 at 85 Hz
    175500,  # 1600x1200 at 65 Hz
    189000,  # 1600x1200 at 70 Hz
    202500,  # 1600x1200 at 75 Hz
    229500,  # 1600x1200 at 85 Hz
    204750,  # 1792x1344 at 60 Hz
    261000,  # 1792x1344 at 75 Hz
    218250,  # 1856x1392 at 60 Hz
    288000,  # 1856x1392 at 75 Hz
    234000,  # 1920x1440 at 60 Hz
]

RESOLUTIONS = [
    (640, 480), (720, 480), (720, 576), (800, 480), (800, 600), (848, 480),
    (960, 540), (1024, 576), (1024, 600), (1024, 768), (1152, 864),
    (1280, 720), (1280, 768), (1280, 800), (1280, 960), (1280, 1024),
    (1360, 768), (1366, 768), (1400, 1050), (1440, 900), (1440, 1080),
    (1600, 900), (1600, 1200), (1680, 1050), (1792, 1344), (1856, 1392),
    (1920, 1080), (1920, 1200), (1920, 1440), (2048, 1080), (2048, 1152),
    (2048, 1536), (2560, 1080), (2560, 1440), (2560, 1600), (2880, 1800),
    (3440, 1440), (3840, 2160),
]

CLOCK_STEP_KHZ = 250


def vsync_lines(h, v):
    """Vertical sync width by aspect ratio."""
    for (a, b), lines in (((4, 3), 4), ((16, 9), 5), ((16, 10), 6),
                          ((5, 4), 7), ((15, 9), 7)):
        if h * b == v * a:
            return lines
    return 10


def cvt_standard_khz(h, v, refresh):
    """Pixel clock of a standard-blanking coordinated video timing."""
    cell = 8
    h_active = h // cell * cell
    min_vsync_bp = Fraction(550)          # microseconds
    min_v_porch = 3
    c_prime, m_prime = 30, 300
    h_period = (Fraction(1_000_000, refresh) - min_vsync_bp) / (v + min_v_porch)
    duty = c_prime - m_prime * h_period / 1000
    duty = max(duty, Fraction(20))
    h_blank = int(h_active * duty / (100 - duty) / (2 * cell)) * 2 * cell
    total = h_active + h_blank
    khz = total / h_period * 1000
    return int(khz / CLOCK_STEP_KHZ) * CLOCK_STEP_KHZ


def cvt_reduced_khz(h, v, refresh):
    """Pixel clock of a reduced-blanking coordinated video timing."""
    cell = 8
    h_active = h // cell * cell
    min_v_blank = Fraction(460)           # microseconds
    h_blank = 160
    h_period = (Fraction(1_000_000, refresh) - min_v_blank) / v
    vbi = int(min_v_blank / h_period) + 1
    vbi = max(vbi, 3 + vsync_lines(h, v) + 6)
    khz = Fraction(refresh * (v + vbi) * (h_active + h_blank), 1000)
    return int(khz / CLOCK_STEP_KHZ) * CLOCK_STEP_KHZ


def clock_pool():
    """Candidate clocks in Hz, most common first."""
    pool = [k * 1000 for k in CLASSIC_KHZ]
    for refresh in (60,):
        pool += [cvt_standard_khz(h, v, refresh) * 1000 for h, v in RESOLUTIONS]
        pool += [cvt_reduced_khz(h, v, refresh) * 1000 for h, v in RESOLUTIONS]
    for refresh in (75, 50, 85, 72, 70, 56, 100, 120, 30, 24, 25, 48):
        pool += [cvt_standard_khz(h, v, refresh) * 1000 for h, v in RESOLUTIONS]
    for refresh in (120, 50, 75, 85, 100, 144, 30, 48):
        pool += [cvt_reduced_khz(h, v, refresh) * 1000 for h, v in RESOLUTIONS]
    return pool


def in_range(r2, n2, p):
    return (p % 2 == 0 and P_RANGE[0] <= p <= P_RANGE[1]
            and N2_RANGE[0] <= n2 <= N2_RANGE[1]
            and R2_RANGE[0] <= r2 <= R2_RANGE[1])


def build_table(workers):
    fixed = sorted(set(BUDGET_OF) | {row[0] for row in KNOWN_ROWS})
    taken = set(fixed)
    extra = []
    for clock in clock_pool():
        if clock in taken or not FIRST_CLOCK < clock < LAST_CLOCK:
            continue
        taken.add(clock)
        extra.append(clock)

    with Pool(workers) as pool:
        result = dict(zip(fixed, pool.map(dividers, fixed)))
        for clock, (r2, n2, p) in zip(fixed, [result[c] for c in fixed]):
            if not in_range(r2, n2, p):
                sys.exit(f"required clock {clock} has dividers out of range")
        # Work through the pool in order until the table is full.
        needed = TABLE_ROWS - len(fixed)
        chosen = []
        start = 0
        while len(chosen) < needed:
            batch = extra[start:start + 64]
            if not batch:
                sys.exit(f"only {len(fixed) + len(chosen)} usable clocks")
            start += len(batch)
            for clock, rnp in zip(batch, pool.map(dividers, batch)):
                if len(chosen) < needed and in_range(*rnp):
                    chosen.append(clock)
                    result[clock] = rnp

    for clock, p, n2, r2 in KNOWN_ROWS:
        if result[clock] != (r2, n2, p):
            sys.exit(f"clock {clock}: got {result[clock]}, expected {(r2, n2, p)}")

    clocks = sorted(fixed + chosen)
    assert len(clocks) == TABLE_ROWS
    assert clocks[0] == FIRST_CLOCK and clocks[-1] == LAST_CLOCK
    return [(clock, *result[clock]) for clock in clocks]


def write_table(rows, out):
    out.write("/*\n"
              " * Reference dividers of the WRPLL search, one row per TMDS clock.\n"
              " * Generated by tools/pll_table/generate.py; do not edit by hand.\n"
              " */\n")
    for clock, r2, n2, p in rows:
        out.write(f"    {{ .clock = {clock}, .p = {p}, .n2 = {n2}, .r2 = {r2} }},\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-o", "--output", help="file to write the table to")
    parser.add_argument("--clock", type=int, nargs="+", metavar="HZ",
                        help="print (r2, n2, p) of these clocks instead")
    parser.add_argument("-j", "--jobs", type=int, default=8)
    args = parser.parse_args()

    if args.clock:
        with Pool(args.jobs) as pool:
            for clock, (r2, n2, p) in zip(args.clock, pool.map(dividers, args.clock)):
                print(f"{clock}: r2 {r2}, n2 {n2}, p {p}")
        return

    rows = build_table(args.jobs)
    if args.output:
        with open(args.output, "w") as out:
            write_table(rows, out)
    else:
        write_table(rows, sys.stdout)


if __name__ == "__main__":
    main()
