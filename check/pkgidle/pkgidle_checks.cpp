// The package-idle program end to end: each subtest in a run of its own on
// a machine of its own, healthy on the default Tolmark laptop (the stress
// rounds on the machine without modelled GPU time, where 100 rounds of
// 816 fills do not take two minutes), all five in one run, skipping where
// the machine lacks what it measures, and failing with the check that
// catches each driver fault it exists to catch. Faults that would stop the
// package reaching PC8+ during set-up make it skip, so the faults used
// here strike after set-up.
#include "program_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using check::Gpu;
using check::ProgramRow;
using nlohmann::json;

const char *const kSubtests[] = {"drm-resources-equal", "batch", "i2c", "stress-test", "register-compare"};

// The banner each subtest prints before its checks.
const char *banner(const std::string &subtest)
{
    if (subtest == "drm-resources-equal")
        return "Checking the if the DRM resources match\\.";
    if (subtest == "batch")
        return "Testing batchbuffers\\.";
    if (subtest == "i2c")
        return "Testing raw i2c protocol calls\\.";
    if (subtest == "stress-test")
        return "Stress testing\\.";
    return "Testing register compare\\.";
}

ProgramRow row(const std::string &name, const char *machine, std::vector<std::string> args,
               std::vector<std::string> faults, int status)
{
    ProgramRow r;
    r.name = name;
    r.program = "package_idle_check";
    r.machine = machine;
    r.args = std::move(args);
    r.faults = std::move(faults);
    r.exit_status = status;
    r.gpu = Gpu::Clean;
    r.timeout_s = 110;
    return r;
}

// One subtest, with the register comparison's option for that subtest.
ProgramRow subtest_row(const std::string &name, const char *machine, const std::string &subtest,
                       std::vector<std::string> faults, int status, const std::string &result,
                       std::vector<std::string> lines)
{
    std::vector<std::string> args = {"--run-subtest", subtest};
    if (subtest == "register-compare")
        args.push_back("--do-register-compare");
    ProgramRow r = row(name, machine, args, std::move(faults), status);
    r.results = {subtest + ": " + result};
    lines.insert(lines.begin(), banner(subtest));
    r.lines = std::move(lines);
    return r;
}

// A failing check is two lines: where, and what.
std::vector<std::string> failure(const char *function, const std::string &assertion)
{
    return {"Test assertion failure function " + std::string(function) + ", file [a-z_]+\\.(cpp|h):[0-9]+:",
            "Failed assertion: " + assertion};
}

std::string test_name(std::string s)
{
    for (char &c : s)
        if (c == '-')
            c = '_';
    return s;
}

// Every set-up refusal skips all five subtests with its reason.
ProgramRow skipped(const std::string &name, const char *machine, std::vector<std::string> faults,
                   const std::string &reason)
{
    ProgramRow r = row(name, machine, {}, std::move(faults), 77);
    for (const char *s : kSubtests)
        r.results.push_back(std::string(s) + ": SKIP");
    r.lines = {reason, "Test requirement: setup_environment\\(\\)"};
    return r;
}

std::vector<ProgramRow> rows()
{
    std::vector<ProgramRow> v;

    // Healthy: each subtest on the default machine; the stress rounds where
    // the GPU's work takes no modelled time.
    for (const char *s : kSubtests) {
        std::string sub = s;
        const char *machine = sub == "stress-test" ? "unthrottled" : "";
        v.push_back(subtest_row(test_name(sub), machine, sub, {}, 0, "SUCCESS", {}));
    }
    // All five in one run, in their order, on the machine whose GPU work
    // takes no modelled time.
    ProgramRow all = row("all_subtests", "unthrottled", {"--do-register-compare"}, {}, 0);
    for (const char *s : kSubtests)
        all.results.push_back(std::string(s) + ": SUCCESS");
    // The screens go on and off dozens of times, on the one framebuffer
    // made for the laptop's mode size.
    all.report = [](const json &r) {
        EXPECT_EQ(r["counters"]["framebuffers_added"].get<long>(), 1) << r.dump(2);
    };
    v.push_back(all);
    ProgramRow list = row("list_subtests", "", {"--list-subtests"}, {}, 0);
    list.exact_stdout = true;
    list.stdout_lines = {"drm-resources-equal", "batch", "i2c", "stress-test", "register-compare"};
    v.push_back(list);
    // Without its option the register comparison is not run.
    ProgramRow no_option = row("register_compare_without_option", "", {"--run-subtest", "register-compare"}, {}, 77);
    no_option.results = {"register-compare: SKIP"};
    no_option.lines = {"Test requirement: do_register_compare"};
    v.push_back(no_option);
    // Runtime PM switched on, the GPU suspending as soon as it is idle:
    // PC8+ now also needs the GPU suspended, and the snapshots and I2C
    // transfers in PC8+ resume it.
    for (const char *s : {"drm-resources-equal", "i2c", "batch"})
        v.push_back(subtest_row(test_name(s) + "_rpm_auto", "@tolmark-rpm-auto", s, {}, 0, "SUCCESS", {}));

    // Machines without what it measures: set-up refuses, every subtest skips.
    v.push_back(skipped("not_tolmark", "gen7-desktop", {}, "PC8\\+ feature only supported on Tolmark\\."));
    v.push_back(skipped("no_msr", "tolmark-no-msr", {}, "Can't open /dev/cpu/0/msr\\."));
    v.push_back(skipped("no_pc8_counters", "@tolmark-no-pc8", {}, "Can't read PC8\\+ residency counters\\."));
    // A package that never gets there, or gets there with a screen lit, is
    // a machine set up wrongly as far as set-up can tell.
    v.push_back(skipped("residency_stuck", "", {"residency-stuck"},
                        "Machine is not reaching PC8\\+ states, please check its configuration\\."));
    v.push_back(skipped("residency_while_lit", "", {"residency-while-lit"},
                        "PC8\\+ residency didn't stop with screen enabled\\."));

    // No CRTC at all, and the panel forced on after boot: the set-up's
    // screen fails on the CRTC id, and every subtest with it.
    {
        ProgramRow r = row("zero_crtcs", "@zero-crtcs", {}, {}, 99);
        r.script = "echo on > /sys/kernel/debug/dri/0/eDP-1/force && exec \"$P\"";
        for (const char *s : kSubtests)
            r.results.push_back(std::string(s) + ": FAIL");
        r.lines = failure("enable_one_screen", "crtc_id");
        r.asserts_by_design = true;
        v.push_back(r);
    }

    // Register access refused (the driver is loaded, its forcewake file is
    // missing): the registers would be read unpowered, so the comparison
    // is skipped with the reason.
    ProgramRow refused = subtest_row("register_compare_refused", "@no-forcewake-file", "register-compare", {}, 77,
                                     "SKIP", {"Couldn't find path to dri/debugfs entry",
                                              "zq70 loaded; not proceeding\\.",
                                              "Register access refused, no registers to compare\\."});
    v.push_back(refused);

    // Only the GPU's own I2C adapters are asked for EDIDs: the platform's
    // adapter, with an EEPROM at the display-data address, is never
    // written to.
    ProgramRow foreign = subtest_row("i2c_foreign_adapter", "i2c-foreign", "i2c", {}, 0, "SUCCESS", {});
    foreign.report = check::expect_i2c_only_on_gpu;
    v.push_back(foreign);

    // The faults each subtest exists to catch, with the check that fails.
    struct FaultCase {
        const char *name;
        const char *machine;
        const char *subtest;
        std::vector<std::string> faults;
        std::vector<std::string> lines;
    };
    const std::vector<FaultCase> faults = {
        // A request of the program's own blitter work never retires.
        {"batch_request_never_retired", "", "batch", {"request-never-retired-from"},
         failure("batch_subtest", "pc8_plus_enabled\\(\\)")},
        // I2C answering garbage while the GPU is suspended in PC8+, or
        // answering a connector's EDID on a second bus.
        {"i2c_garbage_suspended", "@tolmark-rpm-auto", "i2c", {"i2c-garbage-suspended"},
         failure("i2c_subtest", "test_i2c\\(&ms_data\\)")},
        {"i2c_edid_twice", "", "i2c", {"i2c-edid-twice"}, failure("i2c_subtest", "test_i2c\\(&ms_data\\)")},
        // A transfer that keeps the GPU awake blocks PC8+ afterwards.
        {"i2c_leaks_reference", "", "i2c", {"rpm-leak-i2c"}, failure("i2c_subtest", "pc8_plus_enabled\\(\\)")},
        // A reference leaked every 10th modeset or submission: the stress
        // rounds reach the 10th submission in their third round.
        {"stress_leak_every", "", "stress-test", {"rpm-leak-every"},
         failure("stress_test", "pc8_plus_enabled\\(\\)")},
        {"edid_blob_recreated", "@tolmark-rpm-auto", "drm-resources-equal", {"edid-blob-recreated"},
         failure("assert_drm_edids_equal", "e1->id == e2->id")},
    };
    for (const FaultCase &f : faults)
        v.push_back(subtest_row(f.name, f.machine, f.subtest, f.faults, 99, "FAIL", f.lines));

    // Each compared register the driver stops restoring after set-up's
    // stay in PC8+ (lost from the first, it would read the same in both
    // snapshots) fails its own comparison; the display interrupt enables
    // are recorded, not compared, and their loss passes.
    const struct {
        const char *offset, *field;
    } registers[] = {
        {"0x4030", "arb_mode"},           {"0x101000", "tilectl"},          {"0x9404", "gen6_ucgctl2"},
        {"0xB01C", "gen7_l3cntlreg1"},    {"0xF0060", "transa_chicken1"},   {"0x4401C", "gtier"},
        {"0x64E00", "ddi_buf_trans_a_1"}, {"0x64E70", "ddi_buf_trans_b_5"}, {"0x64EE0", "ddi_buf_trans_c_10"},
        {"0x64F58", "ddi_buf_trans_d_15"}, {"0x64FCC", "ddi_buf_trans_e_20"}, {"0x4400C", nullptr},
    };
    for (const auto &g : registers) {
        std::string fault = std::string("pc8-register-lost-later=") + g.offset;
        std::string name = std::string("register_lost_") + (g.field ? g.field : "deier");
        if (!g.field) {
            v.push_back(subtest_row(name, "", "register-compare", {fault}, 0, "SUCCESS", {}));
            continue;
        }
        std::string f = g.field;
        v.push_back(subtest_row(name, "", "register-compare", {fault}, 99, "FAIL",
                                failure("compare_registers", "d1->" + f + " == d2->" + f)));
    }

    // The package's windows, against a machine that takes its time: PC8+
    // entered 20 s after the screens go off is within the 30 s a judgement
    // waits, 35 s is not (set-up finds the package never getting there).
    ProgramRow late = subtest_row("pc8_entry_in_20s", "@pc8-entry-20s", "batch", {}, 0, "SUCCESS", {});
    late.timeout_s = 200;
    v.push_back(late);
    ProgramRow too_late = skipped("pc8_entry_in_35s", "@pc8-entry-35s", {},
                                  "Machine is not reaching PC8\\+ states, please check its configuration\\.");
    too_late.timeout_s = 100;
    v.push_back(too_late);

    // What the same faults leave alone: the single batch does not reach the
    // 10th submission, and the interrupt enables are recorded, not compared.
    v.push_back(subtest_row("batch_leak_every", "", "batch", {"rpm-leak-every"}, 0, "SUCCESS", {}));
    ProgramRow deier = subtest_row("register_deier_changed", "", "register-compare", {"pc8-deier-changed"}, 0,
                                   "SUCCESS", {});
    deier.report = [](const json &r) {
        EXPECT_GT(r["faults"]["pc8-deier-changed"]["injected"].get<long>(), 0) << r.dump(2);
    };
    v.push_back(deier);
    return v;
}

using check::Program;
INSTANTIATE_TEST_SUITE_P(PackageIdle, Program, testing::ValuesIn(check::program_rows(rows())),
                         check::program_test_name);

} // namespace
