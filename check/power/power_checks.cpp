// The power-management programs end to end on the emulated machine: each
// on healthy machines, where it must pass (or skip where the machine lacks
// what it measures), and with the driver faults it exists to catch switched
// on, where it must fail and say why. One row of the table is one run; the
// run's report shows what the program left behind.
#include "program_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// This table's columns: a script may stand for the arguments, and the
// report has a column of its own. row_of() makes them ProgramRows.
struct Case {
    std::string name;
    const char *program; // a program of tests/
    const char *machine; // "" for the default machine, else one of the machine's descriptions
    std::vector<std::string> faults;
    // When set, the command is `sh -c SCRIPT` with the program's path in $P.
    const char *script;
    int exit_status;
    // Result lines that must appear, in this order: "SUBTEST: RESULT".
    std::vector<std::string> results;
    // Patterns that some whole line of the output must match.
    std::vector<std::string> lines;
    // What the run's report must show.
    std::function<void(const json &)> report;
};

// The limits are the boot values again, and the program did change them.
void limits_restored(const json &r)
{
    ASSERT_TRUE(r.contains("freq")) << r.dump(2);
    const json &f = r["freq"];
    EXPECT_EQ(f["min"], f["boot_min"]) << r.dump(2);
    EXPECT_EQ(f["max"], f["boot_max"]) << r.dump(2);
    EXPECT_TRUE(f["restored"].get<bool>()) << r.dump(2);
    const json &s = r["settings_changed"];
    EXPECT_TRUE(s.contains("gt_min_freq_mhz") && s.contains("gt_max_freq_mhz"))
        << "the program never wrote the limits\n"
        << r.dump(2);
}

void two_suspends(const json &r)
{
    EXPECT_EQ(r["counters"]["suspends"].get<long>(), 2) << r.dump(2);
    EXPECT_EQ(r["live_objects"].get<long>(), 0) << r.dump(2);
}

const char *const kFreqFail = "Test assertion failure function %s, file freq_limits_check\\.cpp:[0-9]+:";

std::string freq_fail(const char *fn)
{
    char b[200];
    snprintf(b, sizeof b, kFreqFail, fn);
    return b;
}

const char *const kNotLongEnough =
    "GPU was not in RC6 long enough\\. Check that the GPU is as idle as possible \\(ie\\. no X, "
    "running and running no other tests\\)";

std::vector<Case> cases()
{
    std::vector<Case> v;

    // freq_limits_check: healthy on several generations; limits accepted
    // outside the hardware's range (the check after the out-of-range writes
    // sees them); a current frequency that ignores the limits (pinned to the
    // minimum, it is not the minimum). Whichever way it ends, the limits go
    // back.
    for (const char *m : {"", "gen5", "gen8"})
        v.push_back({"", "freq_limits_check", m, {}, nullptr, 0, {}, {}, limits_restored});
    v.push_back({"limits_unchecked", "freq_limits_check", "", {"freq-limits-unchecked"}, nullptr, 99, {},
                 {freq_fail("checkit"), "Failed assertion: 0"}, limits_restored});
    v.push_back({"cur_escapes", "freq_limits_check", "", {"freq-cur-escapes"}, nullptr, 99, {},
                 {freq_fail("__vrk_real_main"), "Failed assertion: 0"}, limits_restored});
    // Invalid limits accepted (and ignored): only the refusal check sees it.
    v.push_back({"invalid_accepted", "freq_limits_check", "", {"freq-invalid-accepted"}, nullptr, 99, {},
                 {"Failed assertion: ret == -EINVAL", "the minimum limit 0x11111110 was not refused: 0"},
                 limits_restored});
    // Killed by SIGTERM while it has the GPU pinned (the stalled read of the
    // current frequency holds it there for 3 s): its exit handler puts the
    // limits back before the signal ends it.
    v.push_back({"sigterm", "freq_limits_check", "", {"freq-read-stall=3000"},
                 "$P & p=$!; sleep 1; kill -TERM $p; wait $p", 128 + 15, {}, {}, limits_restored});

    // render_idle_residency: healthy; a machine without the deeper states
    // (they count as zero); render C-states disabled (a skip, not a pass);
    // residency that never grows.
    for (const char *m : {"", "no-rc6p", "gen8"})
        v.push_back({"", "render_idle_residency", m, {}, nullptr, 0, {}, {}, nullptr});
    v.push_back({"", "render_idle_residency", "rc6-disabled", {}, nullptr, 77, {},
                 {"render C-states are disabled"}, nullptr});
    v.push_back({"rc6_stuck", "render_idle_residency", "", {"rc6-stuck"}, nullptr, 1, {},
                 {kNotLongEnough}, nullptr});
    // The accepted window is [2100, 3900] ms of residency over 3 s, ends
    // included; each side fails with its own text.
    struct Gain {
        const char *name, *fault;
        int status;
        const char *err;
    };
    for (const Gain &g : {Gain{"gain_2099", "rc6-fixed-gain=2099", 1, kNotLongEnough},
                          Gain{"gain_2100", "rc6-fixed-gain=2100", 0, nullptr},
                          Gain{"gain_3900", "rc6-fixed-gain=3900", 0, nullptr},
                          Gain{"gain_3901", "rc6-fixed-gain=3901", 1, "Diff was too high\\. That is unpossible"}})
        v.push_back({g.name, "render_idle_residency", "", {g.fault}, nullptr, g.status, {},
                     g.err ? std::vector<std::string>{g.err} : std::vector<std::string>{}, nullptr});
    // With the GPU kept busy throughout, a healthy machine gains no residency
    // and the program says so; a machine whose residency grows while busy
    // hides the work, and the program passes.
    static const std::string with_load = std::string("FX_MODE=load FX_SECONDS=12 ") + FX_GPU +
                                         " & l=$!; sleep 1; $P; s=$?; kill $l; wait $l; exit $s";
    v.push_back({"busy", "render_idle_residency", "", {}, with_load.c_str(), 1, {}, {kNotLongEnough}, nullptr});
    v.push_back({"rc6_while_busy", "render_idle_residency", "", {"rc6-while-busy"}, with_load.c_str(), 0, {}, {},
                 nullptr});

    // bo_suspend_check: healthy on several generations; a suspend that loses
    // untiled objects' contents (the first canary); a resume that puts a
    // tiled object's fence onto the object mapped after it (the second
    // canary, in the subtest that leaves the third object tiled).
    const std::vector<std::string> ok = {"fence-restore-tiled2untiled: SUCCESS",
                                         "fence-restore-untiled: SUCCESS"};
    for (const char *m : {"", "gen5", "gen8"})
        v.push_back({"", "bo_suspend_check", m, {}, nullptr, 0, ok,
                     {"checking the first canary object", "checking the second canary object"},
                     two_suspends});
    v.push_back({"loses_linear", "bo_suspend_check", "", {"suspend-loses-linear"}, nullptr, 99,
                 {"fence-restore-tiled2untiled: FAIL", "fence-restore-untiled: FAIL"},
                 {"Failed assertion: ptr1\\[i\\] == i"}, two_suspends});
    v.push_back({"scrambles_tiled", "bo_suspend_check", "", {"suspend-scrambles-tiled"}, nullptr, 99,
                 {"fence-restore-tiled2untiled: SUCCESS", "fence-restore-untiled: FAIL"},
                 {"Failed assertion: ptr2\\[i\\] == i"}, two_suspends});

    return v;
}

check::ProgramRow row_of(const Case &c)
{
    // Every run is short (render_idle_residency sleeps 8 s by design): one
    // that has not ended after 100 s never will.
    return {.name = c.name, .program = c.program, .machine = c.machine, .faults = c.faults,
            .exit_status = c.exit_status, .results = c.results, .lines = c.lines,
            .script = c.script ? c.script : "", .timeout_s = 100, .report = c.report};
}

using check::Program;
INSTANTIATE_TEST_SUITE_P(Power, Program, testing::ValuesIn(check::program_rows(cases(), row_of)),
                         check::program_test_name);

} // namespace
