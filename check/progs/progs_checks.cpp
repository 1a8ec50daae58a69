// The client, user-memory, benchmark and stress programs of tests/, run end
// to end: on healthy emulated machines of several generations, where each
// must pass (or skip where the device cannot do what it tests), and with
// the driver faults it exists to catch switched on, where it must fail and
// say why. One row of the table below is one run.
#include "program_table.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using check::Gpu;

// This table's columns: the patterns come before what the machine's report
// must say of the GPU, and standard output may be given line by line.
// row_of() makes them ProgramRows.
struct Case {
    std::string name;    // the test's name (healthy rows: their machine's)
    const char *program; // a program of tests/
    // nullptr: run directly, without the emulated machine; "" the default
    // machine; a name of the emulated machine's own descriptions; or "@NAME"
    // for check/machines/NAME.json.
    const char *machine;
    std::vector<std::string> faults;
    std::vector<std::string> args;
    int exit_status;
    // Patterns that some whole line of the output (either stream) must match.
    std::vector<std::string> lines;
    Gpu gpu = Gpu::Clean;
    // When set, standard output must be exactly these lines, each matching
    // its pattern.
    bool exact_stdout = false;
    std::vector<std::string> stdout_lines;
    // The emulated machine cannot show this fault yet (ProgramRow::pending).
    bool pending = false;
    double timeout_s = 240; // how long the run may take
};

std::string regex_escape(const std::string &s)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

// Every line of a complete cache_blit_bench run for one object size:
// 18 blitter passes each way (1 to 131072 submissions), then 6 CPU passes
// each way (1 to 32 copies). The timings are whatever the machine took;
// a pass too quick for the clock shows an infinite rate.
std::vector<std::string> bench_lines(int size)
{
    const std::string timing = "\t *[0-9]+\\.[0-9]{3}µs, ([0-9]+\\.[0-9]|inf)(KiB|MiB|GiB|TiB|PiB)?/s";
    std::vector<std::string> v;
    auto passes = [&](const char *what, int n) {
        for (int i = 0; i < n; i++) {
            char count[16];
            snprintf(count, sizeof count, "%6d", 1 << i);
            v.push_back(regex_escape(std::string("Time to ") + what + " " + std::to_string(size) +
                                     " bytes x " + count + ":") +
                        timing);
        }
    };
    passes("blt from GTT to LLC", 18);
    passes("blt from LLC to GTT", 18);
    passes("copy from GTT to LLC", 6);
    passes("copy from LLC to GTT", 6);
    return v;
}

const char *const kUsage = "usage: .*cache_blit_bench \\[object size in bytes, at most 134213632\\]\\.\\.\\.";

std::vector<Case> cases()
{
    std::vector<Case> v;
    // The machines every program must run on: the default (generation 7,
    // all rings, shared cache), generation 5 (no blitter ring, no shared
    // cache) and generation 8 (64-bit addresses in commands).
    const std::vector<const char *> machines = {"", "gen5", "gen8"};

    // mapped_pages_blit only says that it has nothing to test.
    v.push_back({"plain", "mapped_pages_blit", nullptr, {}, {}, 77,
                 {"No vmap support in drm\\."}, Gpu::Any, true, {}});

    // client_auth_check: its own client is authenticated; a client list that
    // reports it unauthenticated fails the one assertion.
    for (const char *m : machines)
        v.push_back({"", "client_auth_check", m, {}, {}, 0, {}, Gpu::Clean, true, {}});
    v.push_back({"client_unauthenticated", "client_auth_check", "", {"client-unauthenticated"}, {},
                 99, {"Failed assertion: auth"}, Gpu::Any});
    // A client list that never ends (and never shows the caller): the walk
    // stops at its bound and fails there.
    v.push_back({"client_list_endless", "client_auth_check", "", {"client-list-endless"}, {}, 99,
                 {".*client list does not end within 65536 entries", "Failed assertion: auth"}, Gpu::Any});

    // user_pages_copy: both directions, on the blitter ring or (generation
    // 5) the render ring; generation 2 copies only into user memory and the
    // first generation-4 parts skip. An object that holds a copy of the
    // pages instead of the pages, a copy that loses its last row, and
    // requests whose waits are not kept all show as wrong data.
    for (const char *m : machines)
        v.push_back({"", "user_pages_copy", m, {}, {}, 0, {}});
    v.push_back({"", "user_pages_copy", "@gen2", {}, {}, 0, {}});
    v.push_back({"", "user_pages_copy", "@gen4-first", {}, {}, 77, {}});
    v.push_back({"userptr_unsync_only", "user_pages_copy", "", {"userptr-unsync-only"}, {}, 0, {}});
    for (const char *m : machines)
        v.push_back({std::string("userptr_not_aliased_") + (*m ? m : "default"), "user_pages_copy", m,
                     {"userptr-not-aliased"}, {}, 99, {"Failed assertion: d\\[i\\] == i"}});
    // Generation 2 reaches the second direction, and fails there.
    v.push_back({"userptr_not_aliased_gen2", "user_pages_copy", "@gen2", {"userptr-not-aliased"}, {},
                 99, {"Failed assertion: cpu\\[i\\] == ~i"}});
    v.push_back({"blit_drops_last_row", "user_pages_copy", "", {"blit-drops-last-row"}, {}, 99,
                 {"Failed assertion: d\\[i\\] == i"}});
    v.push_back({"set_domain_no_wait", "user_pages_copy", "@late-start-150ms", {"set-domain-no-wait"}, {},
                 99, {"Failed assertion: d\\[i\\] == i"}});
    v.push_back({"early_completion", "user_pages_copy", "", {"early-completion"}, {}, 99,
                 {"Failed assertion: d\\[i\\] == i"}});

    // user_pages_map: the registered pages through a GTT mapping. An object
    // holding a copy made at registration shows the same data, so that
    // fault passes unseen here: only user_pages_copy, which writes after
    // registering, can tell.
    for (const char *m : machines)
        v.push_back({"", "user_pages_map", m, {}, {}, 0, {}});
    v.push_back({"userptr_unsync_only", "user_pages_map", "", {"userptr-unsync-only"}, {}, 0, {}});
    v.push_back({"userptr_not_aliased", "user_pages_map", "", {"userptr-not-aliased"}, {}, 0, {}});

    // cache_blit_bench: 48 timing lines per size with a shared cache,
    // nothing without one; sizes are rounded up to pages, 0 and text are
    // passed over, and sizes the copy cannot address are refused before
    // anything runs. A submission the kernel refuses (a tiled object larger
    // than the mappable aperture) ends it with 1.
    v.push_back({"", "cache_blit_bench", "", {}, {}, 0, {}, Gpu::Clean, true, bench_lines(16384)});
    v.push_back({"", "cache_blit_bench", "gen8", {}, {}, 0, {}, Gpu::Clean, true, bench_lines(16384)});
    v.push_back({"", "cache_blit_bench", "gen5", {}, {}, 0, {}, Gpu::Clean, true, {}});
    v.push_back({"round_up", "cache_blit_bench", "", {}, {"5000"}, 0, {}, Gpu::Clean, true,
                 bench_lines(8192)});
    v.push_back({"nothing_to_measure", "cache_blit_bench", "", {}, {"0", "abc"}, 0, {}, Gpu::Clean,
                 true, {}});
    for (const char *bad : {"-4096", "134213633", "4294967296"})
        v.push_back({std::string("refused_") + (*bad == '-' ? "negative_" : "") + (bad + (*bad == '-')),
                     "cache_blit_bench", "", {}, {"4096", bad}, 2, {kUsage}, Gpu::Clean, true, {}});
    v.push_back({"submission_refused", "cache_blit_bench", "small-gtt", {}, {"16777216"}, 1, {},
                 Gpu::Clean, true, {}});

    // blit_soak on machines whose copies are parsed, relocated and
    // bounds-checked but move no pixels: every copy stays inside its object.
    // With relocations not applied the first batch's copies go to address 0
    // and the run ends in GPU faults.
    for (const char *m : {"stress", "@gen5-stress", "@gen8-stress"})
        v.push_back({"", "blit_soak", m, {}, {}, 0, {}, Gpu::Clean, true, {}});
    // Once on the default machine too, which really moves its 183 Gpx: the
    // copies alone take about 180 s of modelled GPU time (its own ctest
    // test, started first, so that it runs beside the others).
    v.push_back({"", "blit_soak", "", {}, {}, 0, {}, Gpu::Clean, true, {}, false, 850});
    v.push_back({"reloc_not_applied", "blit_soak", "stress", {"reloc-not-applied"}, {}, 0, {},
                 Gpu::Faulted, true, {}});

    return v;
}

check::ProgramRow row_of(const Case &c)
{
    // Rows of one program may differ in their arguments alone.
    return {.name = c.name, .program = c.program, .machine = c.machine, .faults = c.faults,
            .args = c.args, .exit_status = c.exit_status, .lines = c.lines,
            .timeout_s = c.timeout_s, .exact_stdout = c.exact_stdout,
            .stdout_lines = c.stdout_lines, .gpu = c.gpu, .pending = c.pending, .list_args = true};
}

using check::Program;
INSTANTIATE_TEST_SUITE_P(Progs, Program, testing::ValuesIn(check::program_rows(cases(), row_of)),
                         check::program_test_name);

} // namespace
