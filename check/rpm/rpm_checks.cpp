// The runtime-power program end to end on the emulated machine: whole quick
// runs on a Tolmark laptop (runtime PM and package C8+) and on a desktop of
// the same generation outside the Tolmark set (runtime PM only); the stress
// subtests' submissions and mode sets counted at 50 rounds and quick; the
// skips where the machine lacks what a subtest needs; the settings of other
// devices put back at exit, also when the program is killed; the card it
// opened watched when the GPU is card1; and the runtime-power faults it
// exists to catch, each against the subtest that catches it, in a run of
// its own (one subtest, so that the rows run side by side), asserting the
// check that fails.
//
// On the default machine the HDMI connector's encoder cannot reach the
// first CRTC, which the program always lights, so the healthy runs use
// machines whose encoders reach every pipe.
#include "program_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using nlohmann::json;

namespace {

using check::Gpu;
using check::ProgramRow;

const char *const kSubtests[] = {
    "rte",
    "drm-resources-equal",
    "modeset-lpsp",
    "modeset-non-lpsp",
    "gem-mmap-cpu",
    "gem-mmap-gtt",
    "gem-pread",
    "gem-execbuf",
    "i2c",
    "pc8-residency",
    "debugfs-read",
    "debugfs-forcewake-user",
    "sysfs-read",
    "modeset-lpsp-stress",
    "modeset-non-lpsp-stress",
    "modeset-lpsp-stress-no-wait",
    "modeset-non-lpsp-stress-no-wait",
    "modeset-pc8-residency-stress",
    "modeset-stress-extra-wait",
    "gem-execbuf-stress",
    "gem-execbuf-stress-pc8",
    "gem-execbuf-stress-extra-wait",
};

// The machine of the healthy Tolmark runs and of the fault rows.
const char *const kLaptop = "display-hdmi-any-pipe";

bool needs_pc8(const std::string &s)
{
    return s == "pc8-residency" || s == "modeset-pc8-residency-stress" || s == "gem-execbuf-stress-pc8";
}

std::string test_name(std::string s)
{
    for (char &c : s)
        if (c == '-')
            c = '_';
    return s;
}

std::string failed(const std::string &expr)
{
    return "Failed assertion: " + expr;
}

// The failure report's first line: the function it names.
std::string in_function(const std::string &func)
{
    return "Test assertion failure function " + func + ", file [a-z_]+\\.(cpp|h):[0-9]+:";
}

std::string required(const std::string &expr)
{
    return "Test requirement: " + expr;
}

// The settings of the devices beside the GPU that the set-up wrote (the
// report keeps each control written) hold their boot values again.
void other_devices_restored(const json &r)
{
    const json &s = r["settings_changed"];
    const json &d = r["device_settings"];
    ASSERT_TRUE(s.is_object() && d.is_object()) << r.dump(2);
    for (const char *written : {"link_power_management_policy", "hda_power_save", "audio_power_control"})
        EXPECT_TRUE(s.contains(written)) << "the set-up never wrote " << written << "\n" << r.dump(2);
    EXPECT_EQ(d.size(), 3u) << r.dump(2);
    for (const auto &[path, v] : d.items())
        EXPECT_TRUE(v["restored"].get<bool>()) << path << "\n" << r.dump(2);
}

// The GPU's own runtime-PM settings, which the set-up wrote ("auto" and a
// delay of 0), hold their boot values again ("on" and 10000 on these
// machines).
void gpu_settings_restored(const json &r)
{
    const json &s = r["settings_changed"];
    ASSERT_TRUE(s.is_object()) << r.dump(2);
    for (const char *written : {"gpu_power_control", "gpu_autosuspend_delay_ms"})
        EXPECT_TRUE(s.contains(written)) << "the set-up never wrote " << written << "\n" << r.dump(2);
    EXPECT_EQ(r["power"]["gpu_control"], json("on")) << r.dump(2);
    EXPECT_EQ(r["power"]["gpu_autosuspend_delay_ms"], 10000) << r.dump(2);
}

// Every power setting the set-up wrote: the GPU's and its neighbours'.
void settings_restored(const json &r)
{
    other_devices_restored(r);
    gpu_settings_restored(r);
}

// The function at 03.0 is no audio controller: its power control is left
// alone, and the rest is put back.
void audio_function_untouched(const json &r)
{
    const json &s = r["settings_changed"];
    const json &d = r["device_settings"];
    ASSERT_TRUE(s.is_object() && d.is_object()) << r.dump(2);
    EXPECT_FALSE(s.contains("audio_power_control")) << r.dump(2);
    EXPECT_TRUE(s.contains("link_power_management_policy")) << r.dump(2);
    for (const auto &[path, v] : d.items())
        EXPECT_TRUE(v["restored"].get<bool>()) << path << "\n" << r.dump(2);
}

// A whole quick run: every subtest passes, or skips for want of PC8+.
ProgramRow whole_run(const std::string &name, const char *machine, bool pc8)
{
    ProgramRow r;
    r.name = name;
    r.program = "runtime_power_check";
    r.machine = machine;
    r.args = {"--quick"};
    for (const char *s : kSubtests) {
        bool skip = !pc8 && needs_pc8(s);
        r.results.push_back(std::string(s) + ": " + (skip ? "SKIP" : "SUCCESS"));
    }
    r.lines = {"Runtime PM support: 1", std::string("PC8 residency support: ") + (pc8 ? "1" : "0")};
    r.gpu = Gpu::Clean;
    r.timeout_s = 330;
    r.report = settings_restored;
    return r;
}

// A script of runs, one subtest each: "$P --quick --run-subtest S" for each of
// SUBTESTS, after PROLOGUE.
std::string runs_of(const std::vector<std::string> &subtests, const std::string &prologue = "")
{
    std::string s = prologue;
    for (const std::string &t : subtests)
        s += "\"$P\" --quick --run-subtest " + t + "; ";
    return s + "exit 0";
}

ProgramRow subtest_row(const std::string &name, const char *machine, const std::string &subtest,
                       std::vector<std::string> faults, int status, const std::string &result,
                       std::vector<std::string> lines)
{
    ProgramRow r;
    r.name = name;
    r.program = "runtime_power_check";
    r.machine = machine;
    r.faults = std::move(faults);
    // Quick: a stress subtest that misses its fault ends within its time too.
    r.args = {"--quick", "--run-subtest", subtest};
    r.exit_status = status;
    r.results = {subtest + ": " + result};
    r.lines = std::move(lines);
    r.gpu = Gpu::Clean;
    r.timeout_s = 90;
    return r;
}

// A fault, the subtest that catches it, and what that subtest's failure
// says.
struct FaultCase {
    const char *fault;
    const char *subtest;
    std::vector<std::string> lines;
    // A fault that loses objects' contents also spoils the library's own
    // batches: GPU faults are the fault's, not the program's.
    Gpu gpu = Gpu::Any;
    double timeout_s = 90;
};

std::vector<ProgramRow> rows()
{
    std::vector<ProgramRow> v;

    // Healthy end to end.
    ProgramRow quick = whole_run("quick", kLaptop, true);
    // Dozens of modesets on the panel and the HDMI output, on one
    // framebuffer for each one's mode size.
    quick.report = [](const json &r) {
        settings_restored(r);
        EXPECT_EQ(r["counters"]["framebuffers_added"].get<long>(), 2) << r.dump(2);
    };
    v.push_back(quick);
    v.push_back(whole_run("quick_gen7_desktop", "@gen7-desktop-any-pipe", false));

    // The default laptop, whose HDMI connector cannot light on the first
    // CRTC: every subtest that lights the eDP panel.
    {
        const std::vector<std::string> subtests = {"rte", "drm-resources-equal", "modeset-lpsp", "gem-mmap-gtt",
                                                   "i2c", "debugfs-read", "sysfs-read"};
        ProgramRow r = subtest_row("default_machine", "", "rte", {}, 0, "SUCCESS",
                                   {"Runtime PM support: 1", "PC8 residency support: 1"});
        r.script = runs_of(subtests);
        r.results.clear();
        for (const std::string &s : subtests)
            r.results.push_back(s + ": SUCCESS");
        r.timeout_s = 150;
        v.push_back(r);
    }

    // Neither runtime PM nor PC8+: the two support lines, then every subtest skips.
    {
        ProgramRow r;
        r.name = "no_runtime_pm";
        r.program = "runtime_power_check";
        r.machine = "no-runtime-pm";
        r.args = {"--quick"};
        r.exit_status = 77;
        for (const char *s : kSubtests)
            r.results.push_back(std::string(s) + ": SKIP");
        r.lines = {"Runtime PM support: 0", "PC8 residency support: 0", required("!\\(has_runtime_pm \\|\\| has_pc8\\)")};
        r.gpu = Gpu::Clean;
        r.timeout_s = 60;
        v.push_back(r);
    }

    // A Tolmark laptop without the MSR device, or without the driver's PC8
    // status file (its debugfs directory moved out of the card's place, the
    // library's look-up still finding it): runtime PM alone decides, and the
    // subtests that need the residency counters skip.
    {
        ProgramRow r = subtest_row("no_msr", "tolmark-no-msr", "rte", {}, 0, "SUCCESS",
                                   {"Runtime PM support: 1", "PC8 residency support: 0", required("!\\(has_pc8\\)")});
        r.script = runs_of({"rte", "pc8-residency"});
        r.results = {"rte: SUCCESS", "pc8-residency: SKIP"};
        r.timeout_s = 90;
        v.push_back(r);
    }
    {
        ProgramRow r = subtest_row("no_debugfs_dir", kLaptop, "debugfs-read", {}, 0, "SKIP",
                                   {"PC8 residency support: 0", required("!\\(dir\\)"),
                                    "Test requirement not met in function debugfs_read_subtest, file [a-z_]+\\.cpp:[0-9]+:",
                                    "Can't open the debugfs directory",
                                    "Can't open /sys/kernel/debug/dri/0/zq70_pc8_status.*"});
        r.script = runs_of({"debugfs-read", "debugfs-forcewake-user", "rte"},
                           "d=$(mktemp -d) && mount --bind /sys/kernel/debug/dri/0 $d && "
                           "mount -t tmpfs none /sys/kernel/debug && mkdir -p /sys/kernel/debug/dri/1 && "
                           "mount --bind $d /sys/kernel/debug/dri/1 || exit 1; ");
        r.results = {"debugfs-read: SKIP", "debugfs-forcewake-user: SKIP", "rte: SUCCESS"};
        v.push_back(r);
    }
    // The GPU's sysfs directory hidden (the card's device link leads
    // nowhere): without its power files runtime PM is not there, the PC8
    // status decides, and the sysfs walk skips.
    {
        ProgramRow r = subtest_row("no_sysfs_dir", kLaptop, "sysfs-read", {}, 77, "SKIP",
                                   {"Runtime PM support: 0", "PC8 residency support: 1",
                                    required("!\\(dir\\)"), "Can't open the sysfs directory"});
        r.script = "mount -t tmpfs none /sys/devices/pci0000:00 || exit 1; exec \"$P\" --quick "
                   "--run-subtest sysfs-read";
        v.push_back(r);
    }
    // Package C8+ only: the PC8 status decides the waits, and holding
    // forcewake must keep it enabled.
    {
        ProgramRow r = subtest_row("pc8_only", "tolmark-pc8-only", "rte", {}, 0, "SUCCESS",
                                   {"Runtime PM support: 0", "PC8 residency support: 1"});
        r.script = runs_of({"rte", "gem-execbuf", "debugfs-forcewake-user"});
        r.results = {"rte: SUCCESS", "gem-execbuf: SUCCESS", "debugfs-forcewake-user: SUCCESS"};
        r.timeout_s = 120;
        v.push_back(r);
    }
    // A GPU that takes 2 s to suspend: "suspending" is not suspended, and
    // the waits poll through it.
    v.push_back(subtest_row("suspend_latency", "rpm-latency", "rte", {}, 0, "SUCCESS", {}));
    // Generation 8: the hand-built fill takes the 64-bit address.
    v.push_back(subtest_row("gen8_fill", "gen8", "gem-execbuf", {}, 0, "SUCCESS", {}));

    // The stress subtests' rounds: 50 by default, 10 quick, each round one
    // submission (the library's idle waits submit one batch on every ring
    // alike, so the render ring's count beyond the blitter's is the
    // program's), or one mode set per CRTC to switch the screens off and one
    // to light the panel. The default 50 rounds take seconds here, the
    // program's 10 s set-up pause most of the run.
    {
        struct RoundsCase {
            const char *subtest;
            bool quick;
            const char *counted; // "submissions" or "mode_sets"
            long count;
        };
        const long per_round = 3 + 1; // the laptop's three CRTCs off, one on
        const RoundsCase cases[] = {
            {"gem-execbuf-stress", false, "submissions", 50},
            {"gem-execbuf-stress", true, "submissions", 10},
            {"modeset-lpsp-stress", false, "mode_sets", 50 * per_round},
            {"modeset-lpsp-stress", true, "mode_sets", 10 * per_round},
            {"modeset-non-lpsp-stress-no-wait", true, "mode_sets", 10 * per_round},
        };
        for (const RoundsCase &c : cases) {
            ProgramRow r =
                subtest_row(test_name(c.subtest) + (c.quick ? "_quick_rounds" : "_default_rounds"),
                            kLaptop, c.subtest, {}, 0, "SUCCESS", {});
            if (!c.quick)
                r.args = {"--run-subtest", c.subtest};
            r.report = [c](const json &rep) {
                const json &n = rep["counters"];
                long got =
                    std::string(c.counted) == "mode_sets"
                        ? n["mode_sets"].get<long>()
                        : n["requests"]["render"].get<long>() - n["requests"]["blt"].get<long>();
                EXPECT_EQ(got, c.count) << c.counted << "\n" << rep.dump(2);
            };
            v.push_back(r);
        }
    }

    // No screen of the type: the typed subtests skip.
    for (const char *s : {"modeset-lpsp", "modeset-lpsp-stress", "modeset-lpsp-stress-no-wait"})
        v.push_back(subtest_row(test_name(s) + "_no_edp", "@rpm-no-edp", s, {}, 77, "SKIP",
                                {required("!\\(enable_one_screen_with_type\\(&ms_data, type\\)\\)")}));
    for (const char *s : {"modeset-non-lpsp", "modeset-non-lpsp-stress"})
        v.push_back(subtest_row(test_name(s) + "_edp_only", "@rpm-edp-only", s, {}, 77, "SKIP",
                                {required("!\\(enable_one_screen_with_type\\(&ms_data, type\\)\\)")}));
    // No CRTC at all: with nothing connected no screen can be lit, and with
    // the panel forced on after boot lighting it fails on the CRTC id.
    {
        ProgramRow r = subtest_row("zero_crtcs", "@zero-crtcs", "rte", {}, 99, "FAIL",
                                   {failed("enable_one_screen_with_type\\(data, SCREEN_TYPE_ANY\\)"),
                                    required("!\\(enable_one_screen_with_type\\(&ms_data, type\\)\\)"),
                                    failed("crtc_id"), in_function("enable_one_screen_with_type")});
        r.script = "\"$P\" --quick --run-subtest rte; \"$P\" --quick --run-subtest modeset-lpsp; "
                   "echo on > /sys/kernel/debug/dri/0/eDP-1/force && exec \"$P\" --quick --run-subtest rte";
        r.results = {"rte: FAIL", "modeset-lpsp: SKIP", "rte: FAIL"};
        r.asserts_by_design = true;
        v.push_back(r);
    }
    // No I2C device node of the GPU.
    {
        ProgramRow r = subtest_row("no_i2c_nodes", kLaptop, "i2c", {}, 77, "SKIP", {required("!\\(i2c_dev_files\\)")});
        r.script = "rm -f /dev/i2c-*; exec \"$P\" --quick --run-subtest i2c";
        v.push_back(r);
    }
    // The PCH's adapter answers at the display-data address too: only the
    // GPU's own adapters are counted, and the others are never written to.
    {
        ProgramRow r = subtest_row("i2c_foreign", "i2c-foreign", "i2c", {}, 0, "SUCCESS", {});
        r.report = check::expect_i2c_only_on_gpu;
        v.push_back(r);
    }
    // Another client is master: the set-up skips.
    {
        ProgramRow r = subtest_row("not_master", kLaptop, "rte", {}, 77, "SKIP",
                                   {required("drmSetMaster\\(drm_fd\\) == 0"),
                                    "Can't become DRM master, please check if no other DRM client is running\\."});
        r.script = "exec 3<>/dev/dri/card0; \"$P\" --quick --run-subtest rte";
        v.push_back(r);
    }

    // The settings of other devices are put back on SIGTERM too (during the
    // set-up's pause, after they were written).
    {
        ProgramRow r = subtest_row("restored_after_sigterm", kLaptop, "rte", {}, 0, "SUCCESS", {"killed"});
        r.script = "\"$P\" --quick & p=$!; sleep 3; kill -TERM $p; wait $p; echo killed; exit 0";
        r.results = {};
        r.report = other_devices_restored;
        v.push_back(r);
    }
    // The GPU's own settings too, once the set-up wrote them (a subtest
    // runs).
    {
        ProgramRow r = subtest_row("gpu_restored_after_sigterm", kLaptop, "rte", {}, 0, "SUCCESS", {"killed"});
        r.script = "\"$P\" --quick & p=$!; sleep 13; kill -TERM $p; wait $p; echo killed; exit 0";
        r.results = {};
        r.report = settings_restored;
        v.push_back(r);
    }
    // The function at 03.0 is not the audio controller.
    {
        ProgramRow r = subtest_row("audio_other_class", "@rpm-audio-other", "rte", {}, 0, "SUCCESS", {});
        r.report = audio_function_untouched;
        v.push_back(r);
    }
    // The GPU is card1: its own debugfs directory is walked (the leaking
    // file is found there) and its PC8 status read.
    v.push_back(subtest_row("card1_debugfs", "@second-card", "debugfs-read", {"rpm-leak-debugfs"}, 99, "FAIL",
                            {"PC8 residency support: 1", failed("wait_for_suspended\\(\\)"),
                             "File: /sys/kernel/debug/dri/1/.*"}));
    v.push_back(subtest_row("card1_sysfs", "@second-card", "sysfs-read", {}, 0, "SUCCESS", {"Runtime PM support: 1"}));

    // A debugfs file that blocks, or streams without end, is read no
    // further after its bound; the walk goes on.
    for (const char *f : {"walk-file-blocks", "walk-file-streams"}) {
        ProgramRow r = subtest_row(test_name(f), kLaptop, "debugfs-read", {f}, 0, "SUCCESS",
                                   {"File .* read no further after [0-9]+ bytes"});
        v.push_back(r);
    }

    const std::string suspended = failed("wait_for_suspended\\(\\)");
    const std::string active = failed("wait_for_active\\(\\)");
    const std::vector<FaultCase> faults = {
        {"setcrtc-off-checks-fb", "rte", {failed("rc == 0")}},
        {"modeset-no-resume", "rte", {active}},
        {"rpm-leak-getconnector", "drm-resources-equal", {suspended}},
        {"edid-blob-recreated", "drm-resources-equal", {failed("e1->id == e2->id")}},
        {"probe-suspended-no-modes", "drm-resources-equal", {failed("c1->count_modes == c2->count_modes")}},
        {"edid-missing-suspended", "drm-resources-equal", {failed("e1 && e2")}},
        {"property-added-at-resume", "drm-resources-equal", {failed("c1->count_props == c2->count_props")}},
        {"edp-no-resume", "modeset-lpsp", {active}},
        // Only a screen that went dark leaks: the second round finds it.
        {"power-well-leak-non-edp", "modeset-non-lpsp-stress", {suspended, in_function("modeset_subtest")}},
        {"runtime-suspend-zeroes", "gem-mmap-cpu", {failed("gem_buf\\[i\\] == \\(i & 0xFF\\)"), in_function("gem_mmap_subtest")}},
        {"runtime-suspend-zeroes", "gem-mmap-gtt", {failed("gem_buf\\[i\\] == \\(i & 0xFF\\)")}},
        {"resume-restores-stale", "gem-mmap-cpu", {failed("gem_buf\\[i\\] == \\(~i & 0xFF\\)"), in_function("gem_mmap_subtest")}},
        {"rpm-leak-mmap", "gem-mmap-gtt", {suspended}},
        {"suspended-writes-lost", "gem-pread", {failed("cpu_buf\\[i\\] == read_buf\\[i\\]"), in_function("gem_pread_subtest")}},
        {"suspended-pread-zeroes", "gem-pread", {failed("cpu_buf\\[i\\] == read_buf\\[i\\]")}},
        {"suspended-submission-dropped", "gem-execbuf", {failed("px == color")}},
        {"fill-wrong-colour", "gem-execbuf", {failed("px == color"), in_function("gem_execbuf_subtest")}},
        {"blit-drops-last-row", "gem-execbuf", {failed("px == color")}},
        {"reloc-not-applied", "gem-execbuf", {failed("px == color")}, Gpu::Faulted},
        {"request-never-retired", "gem-execbuf", {suspended}},
        {"i2c-garbage-suspended", "i2c", {failed("i2c_edids == drm_edids")}},
        {"i2c-edid-twice", "i2c", {failed("i2c_edids == drm_edids")}},
        {"rpm-leak-i2c", "i2c", {suspended}},
        {"residency-stuck",
         "pc8-residency",
         {failed("pc8_plus_residency_changed\\(120\\)"),
          "Machine is not reaching PC8\\+ states, please check its configuration\\."},
         Gpu::Any,
         180},
        {"residency-while-lit",
         "pc8-residency",
         {failed("!pc8_plus_residency_changed\\(10\\)"), "PC8\\+ residency didn't stop with screen enabled\\."}},
        {"residency-while-lit", "modeset-pc8-residency-stress", {failed("!pc8_plus_residency_changed\\(5\\)")}},
        {"rpm-leak-debugfs", "debugfs-read", {suspended, "File: /sys/kernel/debug/dri/0/.*"}},
        {"forcewake-expires", "debugfs-forcewake-user", {active}},
        {"forcewake-open-no-wake", "debugfs-forcewake-user", {active}},
        {"forcewake-close-leaks", "debugfs-forcewake-user", {suspended}},
        {"rpm-leak-every", "modeset-lpsp-stress", {suspended, in_function("modeset_subtest")}},
        {"rpm-leak-every", "gem-execbuf-stress", {suspended, in_function("gem_execbuf_stress_subtest")}},
        {"busy-during-resume", "modeset-lpsp-stress-no-wait", {failed("rc == 0")}},
        {"eio-after-long-suspend",
         "gem-execbuf-stress-extra-wait",
         {failed("drmIoctl\\(drm_fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &execbuf\\) == 0")}},
    };
    for (const FaultCase &f : faults) {
        ProgramRow r = subtest_row(test_name(f.fault) + "_" + test_name(f.subtest), kLaptop, f.subtest,
                                   {f.fault}, 99, "FAIL", f.lines);
        r.gpu = f.gpu;
        r.timeout_s = f.timeout_s;
        v.push_back(r);
    }

    // A probe after each resume changing one field of a mode: the
    // snapshots taken across the suspend fail on that field.
    for (const char *field : {"clock", "hdisplay", "hsync_start", "hsync_end", "htotal", "hskew", "vdisplay",
                              "vsync_start", "vsync_end", "vtotal", "vscan", "vrefresh", "flags", "type", "name"}) {
        std::string f = field;
        std::string expr = f == "name" ? "strcmp\\(m1->name, m2->name\\) == 0" : "m1->" + f + " == m2->" + f;
        ProgramRow r = subtest_row("resume_mode_changed_" + f, kLaptop, "drm-resources-equal",
                                   {"resume-mode-changed=" + f}, 99, "FAIL",
                                   {"Test assertion failure function assert_modes_equal, .*", failed(expr)});
        v.push_back(r);
    }

    // The windows of the waits, against a machine that takes its time: a
    // fill that takes a second is within the 10 s its wait allows; a
    // forcewake hold the machine drops after 8 s does not last the 10 s the
    // subtest holds it.
    v.push_back(subtest_row("fill_in_1s", "@latency-1s", "gem-execbuf", {}, 0, "SUCCESS", {}));
    v.push_back(subtest_row("forcewake_dropped_after_8s", kLaptop, "debugfs-forcewake-user",
                            {"forcewake-expires=8000"}, 99, "FAIL", {active}));
    // Runtime PM decides the waits where the machine has it: the package
    // enters PC8+ only 20 s after the GPU suspends, so a wait on the PC8
    // status would fail where the runtime status is already "suspended".
    v.push_back(subtest_row("pc8_status_behind_runtime_status", "@pc8-entry-20s", "rte", {}, 0, "SUCCESS", {}));

    // Switching a lit CRTC off leaks: the second run finds the screen the
    // first left lit, and the GPU stays awake once it is dark.
    {
        ProgramRow r = subtest_row("rpm_leak_crtc_off_rte", kLaptop, "rte", {"rpm-leak-crtc-off"}, 99, "FAIL",
                                   {suspended});
        r.script = "\"$P\" --quick --run-subtest rte >/dev/null; exec \"$P\" --quick --run-subtest rte";
        v.push_back(r);
    }
    // A register read of a debugfs file while suspended without a wakeref:
    // the kernel's warning turns the subtest's result into WARN.
    {
        ProgramRow r = subtest_row("register_read_no_wakeref", kLaptop, "debugfs-read", {"register-read-no-wakeref"},
                                   0, "WARN", {});
        v.push_back(r);
    }
    return v;
}

using check::Program;
INSTANTIATE_TEST_SUITE_P(RuntimePower, Program, testing::ValuesIn(check::program_rows(rows())),
                         check::program_test_name);

} // namespace
