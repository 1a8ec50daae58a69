// The tables that run the programs of tests/ end to end (check/gem,
// check/progs, check/power). One row is one run of one program, on an
// emulated machine or directly, and says how that run must end. A table
// writes its rows as ProgramRows, or in columns of its own that it turns
// into ProgramRows; one test, Program.EndsAsExpected, runs each row and
// judges it the same way for every table.
//
// A table's executable is built with check_program_table() (check/), which
// also compiles program_table.cpp into it with the places it runs from.
#pragma once

#include "machine_run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace check {

// What the machine's report must say about GPU faults (commands the GPU
// could not execute: a bad address, a malformed command, a blit outside
// its object) and hangs.
enum class Gpu { Clean, Faulted, Any };

// One row. The columns up to `lines` are the ones every table has, in the
// order a table may write its rows in directly.
struct ProgramRow {
    // The test is PROGRAM_NAME; a row without a name is named after its
    // machine (program_rows() fills it in).
    std::string name;
    const char *program; // a program of tests/
    // nullptr: run directly, without the emulated machine; "" the default
    // machine; a name of the emulated machine's own descriptions; or "@NAME"
    // for check/machines/NAME.json.
    const char *machine;
    std::vector<std::string> faults; // switched on: "NAME" or "NAME=ARG"
    std::vector<std::string> args;
    int exit_status = 0;
    // Result lines of standard output that must appear, in this order:
    // "SUBTEST: RESULT".
    std::vector<std::string> results;
    // Patterns that some whole line of the output (either stream) must match.
    std::vector<std::string> lines;
    // When set, the command is `sh -c SCRIPT` with the program's path in $P
    // (and args are not used).
    std::string script;
    double timeout_s = 240; // how long the run may take
    // When set, standard output must be exactly stdout_lines, each line
    // matching its pattern.
    bool exact_stdout = false;
    std::vector<std::string> stdout_lines;
    Gpu gpu = Gpu::Any;
    // What else the machine's report of the run must show.
    std::function<void(const nlohmann::json &)> report;
    // The emulated machine cannot show this row's fault yet: a run that it
    // refuses as an unknown fault, or that shows no failure although the
    // fault was injected, is skipped, not failed.
    bool pending = false;
    // A machine without faults that the program cannot drive, so that one
    // of its own assertions fails by design (a display without a CRTC).
    bool asserts_by_design = false;
    // Test listings show the arguments too (for tables whose rows may differ
    // in them alone).
    bool list_args = false;
};

// How a row shows in test listings: "PROGRAM on MACHINE with FAULT...".
void PrintTo(const ProgramRow &row, std::ostream *os);

// A table's rows as its test runs them: a row without a name is named after
// its machine ("default" for the default machine).
std::vector<ProgramRow> program_rows(std::vector<ProgramRow> rows);

// The same for a table written in columns of its own, each row turned into
// a ProgramRow by TO_ROW.
template <class Case, class ToRow>
std::vector<ProgramRow> program_rows(const std::vector<Case> &cases, ToRow to_row)
{
    std::vector<ProgramRow> rows;
    for (const Case &c : cases)
        rows.push_back(to_row(c));
    return program_rows(std::move(rows));
}

// The test name of a row: "PROGRAM_NAME".
std::string program_test_name(const testing::TestParamInfo<ProgramRow> &info);

// The test every table instantiates with its rows:
//   using check::Program;
//   INSTANTIATE_TEST_SUITE_P(Table, Program, testing::ValuesIn(rows),
//                            check::program_test_name);
class Program : public testing::TestWithParam<ProgramRow> {};

} // namespace check
