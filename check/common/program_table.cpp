// Program.EndsAsExpected: one row of a program table run and judged. Built
// into each table's executable, which gives the places it runs from:
// EMU_RUN (the zq70-emu runner), TESTS_BIN_DIR (the programs of tests/) and
// CHECK_MACHINES (check/machines).
#include "program_table.h"
#include "subprocess.h"

#include <regex>

namespace check {

void PrintTo(const ProgramRow &row, std::ostream *os)
{
    *os << row.program;
    if (!row.machine)
        *os << " without the emulated machine";
    else
        *os << " on " << (*row.machine ? row.machine : "the default machine");
    for (const auto &f : row.faults)
        *os << " with " << f;
    if (row.list_args)
        for (const auto &a : row.args)
            *os << " '" << a << "'";
}

std::vector<ProgramRow> program_rows(std::vector<ProgramRow> rows)
{
    for (ProgramRow &row : rows)
        if (row.name.empty() && row.machine)
            row.name = machine_row_name(row.machine);
    return rows;
}

std::string program_test_name(const testing::TestParamInfo<ProgramRow> &info)
{
    return row_name(info.param.program, info.param.name);
}

namespace {

std::vector<std::string> command_of(const ProgramRow &row)
{
    std::string program = std::string(TESTS_BIN_DIR) + "/" + row.program;
    if (!row.script.empty())
        return {"/usr/bin/env", "P=" + program, "/bin/sh", "-c", row.script};
    std::vector<std::string> command{program};
    command.insert(command.end(), row.args.begin(), row.args.end());
    return command;
}

// A line in which a program says that it failed: an assertion of the test
// library, or wrong data found by a program that checks contents itself.
bool says_failure(const std::string &line)
{
    return line.find("Failed assertion") != std::string::npos || line.rfind("mismatch", 0) == 0;
}

} // namespace

TEST_P(Program, EndsAsExpected)
{
    const ProgramRow &row = GetParam();

    Options o;
    o.timeout_s = row.timeout_s;
    // A log level set for this test would change what the programs print.
    o.env.emplace("VRK_LOG_LEVEL", std::nullopt);
    MachineRun run;
    if (row.machine)
        run = run_on_machine(EMU_RUN, machine_arg(row.machine, CHECK_MACHINES), row.faults,
                             command_of(row), o);
    else
        run.result = check::run(command_of(row), o);
    const Result &r = run.result;
    const nlohmann::json &rep = run.report;
    const std::string all = r.out + r.err;

    if (row.pending && r.err.find("unknown fault") != std::string::npos)
        GTEST_SKIP() << "the emulated machine has no fault " << row.faults[0] << " yet";

    ASSERT_FALSE(r.timed_out) << all;
    ASSERT_EQ(r.signal, 0) << all;

    if (row.machine) {
        ASSERT_TRUE(rep.is_object()) << "no report\n" << all;
        for (const auto &f : row.faults)
            EXPECT_GT(injected(rep, f), 0) << "fault " << f << " never injected\n" << all;
        if (row.pending && r.exit_status == 0 && !row.faults.empty() &&
            injected(rep, row.faults[0]) > 0)
            GTEST_SKIP() << "the emulated machine does not model " << row.faults[0]
                         << " in a way this program can see yet";
        if (row.gpu == Gpu::Clean) {
            EXPECT_EQ(counter(rep, "gpu_faults"), 0) << rep.dump(2);
            EXPECT_EQ(counter(rep, "hangs"), 0) << rep.dump(2);
        } else if (row.gpu == Gpu::Faulted) {
            EXPECT_GT(counter(rep, "gpu_faults"), 0) << "the run ended without a GPU fault\n"
                                                     << rep.dump(2);
        }
    }

    EXPECT_EQ(r.exit_status, row.exit_status) << all;

    std::vector<std::string> out = split_lines(r.out);
    std::vector<std::string> lines = split_lines(all);
    expect_results_in_order(out, row.results, all);
    expect_lines_match(lines, row.lines, all);

    if (row.exact_stdout) {
        EXPECT_EQ(out.size(), row.stdout_lines.size()) << r.out;
        for (size_t i = 0; i < out.size() && i < row.stdout_lines.size(); i++)
            EXPECT_TRUE(std::regex_match(out[i], std::regex(row.stdout_lines[i])))
                << "line " << i + 1 << " \"" << out[i] << "\" does not match /"
                << row.stdout_lines[i] << "/";
    }

    // A run without faults, and any run that must pass, says nothing of
    // failures (a program may fail by design on a healthy machine, as when
    // it finds that it cannot measure, but not by an assertion).
    if ((row.faults.empty() && !row.asserts_by_design) || row.exit_status == 0) {
        for (const auto &l : lines)
            EXPECT_FALSE(says_failure(l)) << "\"" << l << "\"\n" << all;
    }

    if (row.report)
        row.report(rep);
}

} // namespace check
