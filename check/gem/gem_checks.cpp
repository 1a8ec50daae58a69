// The buffer-object and execution programs end to end on the emulated
// machine: each on healthy machines of several generations, where it must
// pass (or skip where the device cannot do what it tests), and with the
// driver faults it exists to catch switched on, where it must fail and say
// why. One row of the table below is one run.
#include "program_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The rows are ProgramRows: name, program, machine ("" the default, a name
// of the emulated machine's own descriptions, "@NAME" check/machines/NAME.json),
// faults, args, exit status, result lines in order, line patterns.
using check::ProgramRow;

const std::vector<std::string> kRaceSubtests = {
    "overwrite-source",
    "early-read",
    "gpu-read-after-write",
    "overwrite-source-interruptible",
    "early-read-interruptible",
    "gpu-read-after-write-interruptible",
};

std::vector<std::string> all(const std::vector<std::string> &subtests, const char *result)
{
    std::vector<std::string> v;
    for (const auto &s : subtests)
        v.push_back(s + ": " + result);
    return v;
}

const char *const kCacheRead = "reads";
const char *const kCacheWrite = "writes";
const char *const kCacheBoth = "read-writes";

// What a passing bo_wait_deadline says: the calibration, then the time that
// the wait with time to spare had left.
const std::vector<std::string> kWaitPasses = {
    "[0-9]+ iters is enough work",
    "(Finished with [0-9]+ time remaining|Buffer was already done!)",
};

const std::string kRaceMismatch = "Failed assertion: \\*vaddr\\+\\+ == val";

std::vector<ProgramRow> cases()
{
    std::vector<ProgramRow> v;

    // bo_wait_deadline: healthy on every generation, and against waits
    // that ignore their time-out or report no time left, and a busy query
    // that never sees the GPU busy.
    for (const char *m : {"", "gen5", "gen8"})
        v.push_back({"", "bo_wait_deadline", m, {}, {}, 0, {}, kWaitPasses});
    v.push_back({"wait_ignores_timeout", "bo_wait_deadline", "", {"wait-ignores-timeout"}, {}, 99,
                 {},
                 {"Failed assertion: ret == -62", "error: 0 != -62"}});
    v.push_back({"wait_no_time_left", "bo_wait_deadline", "", {"wait-no-time-left"}, {}, 99, {},
                 {"Failed assertion: timeout != 0", "error: 0 == 0"}});
    v.push_back({"busy_always_idle", "bo_wait_deadline", "", {"busy-always-idle"}, {}, 99, {},
                 {"Failed assertion: gem_bo_busy\\(fd, dst2->handle\\) == true"}});
    // A kernel without the wait request skips, as one that refuses it.
    v.push_back({"wait_unknown", "bo_wait_deadline", "", {"wait-unknown"}, {}, 77, {},
                 {"Test requirement: gem_bo_wait_timeout\\(fd, dst->handle, &timeout\\) == -ENOTTY"}});

    // bo_cache_level_check: healthy; generation 2 only writes, the first
    // generation-4 parts test nothing; a set-domain that does not wait
    // (on a machine whose requests start late, so the CPU always gets
    // there first) and a caching level that is not honoured.
    const std::vector<std::string> cache_all = {kCacheRead, kCacheWrite, kCacheBoth};
    for (const char *m : {"", "gen5", "gen8", "@no-llc"})
        v.push_back({"", "bo_cache_level_check", m, {}, {}, 0, all(cache_all, "SUCCESS"),
                     {"checking partial reads", "checking partial writes",
                      "checking partial writes after partial reads"}});
    v.push_back({"", "bo_cache_level_check", "@gen2", {}, {}, 0,
                 {"reads: SKIP", "writes: SUCCESS", "read-writes: SKIP"},
                 {"checking partial writes"}});
    v.push_back({"", "bo_cache_level_check", "@gen4-first", {}, {}, 77,
                 all(cache_all, "SKIP"), {"coherency broken on zq40g/gm"}});
    v.push_back({"set_domain_no_wait", "bo_cache_level_check", "@slow-start",
                 {"set-domain-no-wait"}, {}, 1, all(cache_all, "FAIL"),
                 {"mismatch at [0-9]+, got: [0-9]+, expected: [0-9]+",
                  "mismatch at [0-9]+, partial=\\[[0-9]+\\+[0-9]+\\] got: [0-9]+, expected: [0-9]+"}});
    v.push_back({"caching_not_honoured", "bo_cache_level_check", "@no-llc",
                 {"caching-not-honoured"}, {}, 1, {},
                 {"mismatch (in read )?at .*"}});

    // The race programs: healthy, also on a machine whose requests start
    // late; against a blit that leaves out its last row (overwrite-source
    // seeds its destinations with the value it expects, so only a missing
    // wait shows there) and a set-domain that does not wait. Where a missing
    // wait shows depends on when the GPU gets to the copies: a CPU write to
    // a source lands before the copy reads it when requests start a little
    // late (5 ms: the first write follows the last submission by far less,
    // and the overwrite and read-back of all sources and destinations take
    // longer, on a fast host too; at 30 ms a fast host read every
    // destination back before its copy had run, seeing the values it had
    // seeded), and a CPU read of a destination comes before the copy
    // when they start very late (500 ms: the 250 ms of slow-start are
    // shorter than the program's submissions may take on a loaded machine,
    // sanitized or not, and the read then comes after the copy).
    for (const char *p : {"aperture_blit_race", "cpu_blit_race"}) {
        for (const char *m : {"", "gen5", "gen8", "@slow-start"})
            v.push_back({"", p, m, {}, {}, 0, all(kRaceSubtests, "SUCCESS"), {}});
        v.push_back({"blit_drops_last_row", p, "", {"blit-drops-last-row"}, {}, 99,
                     {"overwrite-source: SUCCESS", "early-read: FAIL",
                      "gpu-read-after-write: FAIL", "overwrite-source-interruptible: SUCCESS",
                      "early-read-interruptible: FAIL",
                      "gpu-read-after-write-interruptible: FAIL"},
                     {kRaceMismatch}});
        v.push_back({"set_domain_no_wait_overwrite", p, "@late-start-5ms", {"set-domain-no-wait"},
                     {"--run-subtest", "overwrite-source"}, 99, {"overwrite-source: FAIL"},
                     {kRaceMismatch}});
        v.push_back({"set_domain_no_wait_read", p, "@slow-gpu", {"set-domain-no-wait"}, {}, 99,
                     {"early-read-interruptible: FAIL",
                      "gpu-read-after-write-interruptible: FAIL"},
                     {kRaceMismatch}});
    }

    return v;
}

using check::Program;
INSTANTIATE_TEST_SUITE_P(Gem, Program, testing::ValuesIn(check::program_rows(cases())),
                         check::program_test_name);

} // namespace
