// The batch module, blitter copies and hang injection on the emulated GPU.
#include "subprocess.h"
#include "zelto_pciids.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using check::Options;
using check::Result;

namespace {

// Starts the fixture program under the emulator and judges it from outside, by its output, its
// exit status and the emulator's report. A test usually writes a machine description for one
// generation, passes its path to the run, and compares the printed text as a whole. Other runs
// name a fault instead of a machine, to show that a check notices broken hardware or copes with a
// kernel that refuses a request. The description files stay in /tmp until a test unlinks them.
std::string fx() { return std::string(FIXTURE_BIN_DIR) + "/fx_gpu"; }

std::string machine_file(const std::string &name, const std::string &json)
{
    // The process id keeps parallel test programs apart. Within one process the same name gives
    // the same path, so a second call overwrites the first file.
    std::string path = "/tmp/vrk-" + name + "-" + std::to_string(getpid()) + ".json";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out.
    std::ofstream(path) << json;
    return path;
}

// Builds "run, emulator arguments, --report file, --, fixture"; what follows the double dash is
// the program to run. If a report is asked for, the string is replaced, and it ends up empty when
// no file was written.
Result on_machine(const std::string &fx_mode, std::vector<std::string> emu_args, std::string *report = nullptr)
{
    std::vector<std::string> argv{EMU_RUN, "run"};
    argv.insert(argv.end(), emu_args.begin(), emu_args.end());
    std::string rep = "/tmp/vrk-gpu-report-" + std::to_string(getpid()) + ".json";
    if (report) {
        argv.push_back("--report");
        argv.push_back(rep);
    }
    argv.push_back("--");
    argv.push_back(fx());
    Options o;
    o.env = {{"FX_MODE", fx_mode}};
    Result r = check::run(argv, o);
    if (report) {
        std::ifstream in(rep);
        *report = std::string(std::istreambuf_iterator<char>(in), {});
        // The path is the same for each run of this process, so removing the file keeps a later
        // run from reading an old report.
        unlink(rep.c_str());
    }
    return r;
}

// The extra text lands after the gpu object and inside the outer braces, so it must bring its own
// leading comma, as in ', "timing": {...}'. The device is the first one listed for the generation.
std::string gen_machine(int gen, const std::string &extra = "")
{
    char id[16];
    snprintf(id, sizeof(id), "0x%04x", zelto_pciids::of_gen(gen)[0].id);
    return machine_file("gen" + std::to_string(gen),
                        "{\"name\": \"gen" + std::to_string(gen) + "\", \"gpu\": {\"device_id\": \"" + id +
                            "\"}" + extra + "}");
}

} // namespace

// Copies and fills read back against a CPU reference, linear and tiled, on
// the generations whose command forms differ.
TEST(GpuBlit, CopyAndFillMatchTheReference)
{
    // The fixture prints tiling modes as numbers: 0 is linear and 1 is X tiling.
    const std::string all_right = "tiling 0->0: 0 wrong\ntiling 1->0: 0 wrong\n"
                                  "tiling 0->1: 0 wrong\ntiling 1->1: 0 wrong\n";
    for (int gen : {3, 5, 7, 8, 9}) {
        std::string m = gen_machine(gen);
        Result r = on_machine("blit", {"--machine", m});
        EXPECT_EQ(r.out, all_right) << "gen " << gen << "\n" << r.err;
        EXPECT_EQ(r.exit_status, 0) << "gen " << gen;
        unlink(m.c_str());
    }

    // A blitter that drops its last row is seen.
    Result r = on_machine("blit", {"--fault", "blit-drops-last-row"});
    // Proves that the comparison can fail: a lost row must make the count nonzero.
    EXPECT_EQ(r.out.find("tiling 0->0: 0 wrong"), std::string::npos) << r.out;
}

TEST(GpuHang, InjectedAndRecoveredWithTheBanPeriodBack)
{
    std::string report;
    // A short hang check period lets the emulated kernel declare the hang soon.
    std::string m = gen_machine(7, ", \"timing\": {\"hangcheck_ms\": 200}");
    Result r = on_machine("hang", {"--machine", m}, &report);
    EXPECT_EQ(r.out, "ban period during the hang 0\nban period after 7\nrecovered\n") << r.err;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(report.find("\"hangs\": 1"), std::string::npos) << report;

    m = gen_machine(8, ", \"timing\": {\"hangcheck_ms\": 200}");
    r = on_machine("hang", {"--machine", m});
    EXPECT_EQ(r.out, "ban period during the hang 0\nban period after 7\nrecovered\n") << r.err;

    // The ban period cannot be read: the hang still clears it, but nothing
    // unread is written back (the test's own write and the clearing only).
    std::string rep2;
    r = on_machine("hang", {"--fault", "context-getparam-refused"}, &rep2);
    EXPECT_EQ(r.out, "ban period during the hang 12345\nban period after 12345\nrecovered\n") << r.err;
    EXPECT_EQ(r.exit_status, 0);
    // Two writes are the fixture's 7 and the clearing to 0. The first run, where the old value
    // could be read, has a third that puts 7 back.
    EXPECT_NE(rep2.find("\"ban_period_writes\": 2"), std::string::npos) << rep2;
    EXPECT_NE(report.find("\"ban_period_writes\": 3"), std::string::npos) << report;

    // A kernel that refuses the ban period: the test skips.
    r = on_machine("hang", {"--fault", "no-context-param"});
    // 77 is the exit status of a skipped test, which keeps a missing kernel feature apart from a
    // failure.
    EXPECT_EQ(r.exit_status, 77);
    EXPECT_NE(r.out.find("Test requirement: gem_context_set_param(fd, &param) == 0\n"), std::string::npos)
        << r.out;
    unlink(m.c_str());
}

TEST(GpuHang, HelperHangsOnceASecondAndNeverBeforeGeneration5)
{
    std::string report;
    std::string m = gen_machine(7, ", \"timing\": {\"hangcheck_ms\": 100}");
    Result r = on_machine("hang_helper", {"--machine", m}, &report);
    EXPECT_EQ(r.out, "started 1\nstopped\n") << r.err;
    EXPECT_EQ(r.exit_status, 0);
    // The fixture sleeps two seconds between start and stop, so at one hang a second the count may
    // be 2 or 3 depending on timing.
    EXPECT_TRUE(report.find("\"hangs\": 2") != std::string::npos ||
                report.find("\"hangs\": 3") != std::string::npos)
        << report;

    m = gen_machine(4);
    r = on_machine("hang_helper", {"--machine", m}, &report);
    // Here the helper declines to start, and the report must agree that nothing hung.
    EXPECT_EQ(r.out, "started 0\nstopped\n") << r.err;
    EXPECT_NE(report.find("\"hangs\": 0"), std::string::npos) << report;
    unlink(m.c_str());
}
