// Running a program of tests/ on an emulated machine and judging what it
// printed: shared by the tables that run programs end to end.
#pragma once

#include "subprocess.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace check {

struct MachineRun {
    Result result;
    // The machine's report of the run; null when it wrote none.
    nlohmann::json report;
};

// The --machine argument for a table's machine column: "" is the default
// machine (no argument), "@NAME" is DIR/NAME.json, anything else is one of
// the emulated machine's own descriptions.
std::string machine_arg(const std::string &machine, const std::string &dir);

// The row name a table gives a healthy run: its machine's name, "default"
// for the default machine.
std::string machine_row_name(const std::string &machine);

// The command line that runs COMMAND with EMU (the zq70-emu runner) on
// MACHINE (as machine_arg gives it) with FAULTS ("NAME" or "NAME=ARG")
// switched on, the machine writing its report of the run to REPORT.
std::vector<std::string> machine_command(const std::string &emu, const std::string &report,
                                         const std::string &machine,
                                         const std::vector<std::string> &faults,
                                         const std::vector<std::string> &command);

// Runs COMMAND with EMU (the zq70-emu runner) on MACHINE (as machine_arg
// gives it) with FAULTS ("NAME" or "NAME=ARG") switched on.
MachineRun run_on_machine(const std::string &emu, const std::string &machine,
                          const std::vector<std::string> &faults,
                          const std::vector<std::string> &command, const Options &opts);

// How often the report says a fault ("NAME" or "NAME=ARG") was injected;
// -1 when the report does not name it.
long injected(const nlohmann::json &report, const std::string &fault);

// A counter of the report; -1 when absent.
long counter(const nlohmann::json &report, const char *name);

// Expects the report's I2C transfers to have gone to the GPU's own adapters
// and never to another (the platform's) adapter.
void expect_i2c_only_on_gpu(const nlohmann::json &report);

// Expects each "SUBTEST: RESULT" of RESULTS as a result line of OUT, in this
// order (with or without its time). SHOWN is printed on a miss.
void expect_results_in_order(const std::vector<std::string> &out,
                             const std::vector<std::string> &results, const std::string &shown);

// Expects each pattern to match some whole line of LINES.
void expect_lines_match(const std::vector<std::string> &lines,
                        const std::vector<std::string> &patterns, const std::string &shown);

} // namespace check
