/*
 * Runs a command under the emulator and hands back its result together with the JSON report the
 * emulator was told to write. run_on_machine builds the argument list with machine_command, runs
 * it and parses the report from a temporary file. The remaining helpers read counts from such a
 * report or compare output lines with what a check expects, recording test failures without
 * stopping the test.
 */
#include "machine_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <unistd.h>

namespace check {

std::string machine_arg(const std::string &machine, const std::string &dir)
{
    // "@foo" with dir "/m" becomes "/m/foo.json"; any other text, empty included, passes through
    // unchanged.
    if (!machine.empty() && machine[0] == '@')
        return dir + "/" + machine.substr(1) + ".json";
    return machine;
}

std::string machine_row_name(const std::string &machine)
{
    if (machine.empty())
        return "default";
    return machine[0] == '@' ? machine.substr(1) : machine;
}

std::vector<std::string> machine_command(const std::string &emu, const std::string &report,
                                         const std::string &machine,
                                         const std::vector<std::string> &faults,
                                         const std::vector<std::string> &command)
{
    std::vector<std::string> argv{emu, "run", "--report", report};
    if (!machine.empty())
        argv.insert(argv.end(), {"--machine", machine});
    for (const auto &f : faults)
        argv.insert(argv.end(), {"--fault", f});
    // Separates the emulator's own options from the command and its arguments.
    argv.push_back("--");
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

MachineRun run_on_machine(const std::string &emu, const std::string &machine,
                          const std::vector<std::string> &faults,
                          const std::vector<std::string> &command, const Options &opts)
{
    MachineRun run;
    char report[] = "/tmp/vrk_check_report_XXXXXX";
    // mkstemp replaces the X's in place, so report holds the real file name from here on.
    int rfd = mkstemp(report);
    if (rfd < 0) {
        run.result.err = "cannot create a report file\n";
        return run;
    }
    close(rfd);

    run.result = check::run(machine_command(emu, report, machine, faults, command), opts);
    {
        std::ifstream in(report);
        if (in) {
            // With exceptions turned off, an empty or broken report gives a discarded value, and
            // run.report keeps its initial state.
            nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
            if (!j.is_discarded())
                run.report = j;
        }
    }
    unlink(report);
    return run;
}

long injected(const nlohmann::json &report, const std::string &fault)
{
    // "mmap-gtt-refused=3" is looked up as "mmap-gtt-refused"; without '=' the whole text is the
    // name.
    std::string name = fault.substr(0, fault.find('='));
    if (!report.is_object() || !report.contains("faults") || !report["faults"].contains(name))
        return -1;
    return report["faults"][name].value("injected", -1L);
}

long counter(const nlohmann::json &report, const char *name)
{
    if (!report.is_object() || !report.contains("counters"))
        return -1;
    return report["counters"].value(name, -1L);
}

void expect_i2c_only_on_gpu(const nlohmann::json &report)
{
    // The report must hold these keys, since [] on a const JSON value cannot add a missing one.
    const nlohmann::json &t = report["counters"]["i2c_transfers"];
    EXPECT_EQ(t["foreign"].get<long>(), 0) << report.dump(2);
    EXPECT_GT(t["gpu"].get<long>(), 0) << report.dump(2);
}

void expect_results_in_order(const std::vector<std::string> &out,
                             const std::vector<std::string> &results, const std::string &shown)
{
    // Each search starts after the last match: for output A, B, the wanted list B, A fails at A.
    // Unrelated lines may lie between, and a repeated result needs its own line.
    size_t at = 0;
    for (const auto &want : results) {
        std::string prefix = "Subtest " + want;
        bool found = false;
        for (size_t i = at; i < out.size(); i++) {
            // "Subtest NAME: RESULT (time)", or the short form without time.
            if (out[i] == prefix || out[i].rfind(prefix + " (", 0) == 0) {
                found = true;
                at = i + 1;
                break;
            }
        }
        EXPECT_TRUE(found) << "no result line \"" << prefix << "\" in order\n" << shown;
    }
}

void expect_lines_match(const std::vector<std::string> &lines,
                        const std::vector<std::string> &patterns, const std::string &shown)
{
    for (const auto &pattern : patterns) {
        // The pattern must cover a whole line; order is free, and one line may satisfy several
        // patterns.
        std::regex re(pattern);
        bool found = false;
        for (const auto &l : lines)
            if (std::regex_match(l, re)) {
                found = true;
                break;
            }
        EXPECT_TRUE(found) << "no line matching /" << pattern << "/\n" << shown;
    }
}

} // namespace check
