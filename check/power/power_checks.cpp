// The power-management programs end to end on the emulated machine: each
// on healthy machines, where it must pass (or skip where the machine lacks
// what it measures), and with the driver faults it exists to catch switched
// on, where it must fail and say why. One row of the table is one run; the
// run's report shows what the program left behind.
#include "machine_run.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

using check::Options;
using check::Result;
using nlohmann::json;

namespace {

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

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.program << " on " << (*c.machine ? c.machine : "the default machine");
    for (const auto &f : c.faults)
        *os << " with " << f;
}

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

    for (Case &c : v)
        if (c.name.empty())
            c.name = check::machine_row_name(c.machine);
    return v;
}

std::string test_name(const testing::TestParamInfo<Case> &info)
{
    return check::row_name(info.param.program, info.param.name);
}

class Program : public testing::TestWithParam<Case> {};

TEST_P(Program, EndsAsExpected)
{
    const Case &c = GetParam();

    std::string program = std::string(TESTS_BIN_DIR) + "/" + c.program;
    std::vector<std::string> command{program};
    if (c.script)
        command = {"/usr/bin/env", "P=" + program, "/bin/sh", "-c", c.script};

    Options o;
    o.timeout_s = 100;
    o.merge_stderr = true;
    o.env.emplace("VRK_LOG_LEVEL", std::nullopt);
    check::MachineRun run = check::run_on_machine(EMU_RUN, c.machine, c.faults, command, o);
    const Result &r = run.result;
    const json &rep = run.report;

    ASSERT_FALSE(r.timed_out) << r.out;
    ASSERT_EQ(r.signal, 0) << r.out;
    ASSERT_TRUE(rep.is_object()) << "no report\n" << r.out;

    for (const auto &f : c.faults)
        EXPECT_GT(check::injected(rep, f), 0) << "fault " << f << " never injected\n" << r.out;

    EXPECT_EQ(r.exit_status, c.exit_status) << r.out;

    std::vector<std::string> out = check::split_lines(r.out);
    check::expect_results_in_order(out, c.results, r.out);
    check::expect_lines_match(out, c.lines, r.out);
    if (c.faults.empty()) {
        for (const auto &l : out)
            EXPECT_EQ(l.find("Failed assertion"), std::string::npos) << r.out;
    }

    if (c.report)
        c.report(rep);
}

INSTANTIATE_TEST_SUITE_P(Power, Program, testing::ValuesIn(cases()), test_name);

} // namespace
