// Running a program as a child process and collecting what it did.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace check {

struct Result {
    std::string out;      // standard output
    std::string err;      // standard error
    int exit_status = -1; // exit status, or -1 when killed by a signal
    int signal = 0;       // terminating signal, or 0
    bool timed_out = false;
};

struct Options {
    // Variables to set (a value) or to remove (nullopt) in the child's environment.
    std::map<std::string, std::optional<std::string>> env;
    double timeout_s = 60.0;
    std::string stdin_data;
    // Standard error goes into the same pipe as standard output (Result::out).
    bool merge_stderr = false;
    // Called in this process with the child's pid as soon as it is started,
    // before its output is read: for a check that signals the child while
    // it runs (from a thread of its own, since run() returns only when the
    // child has ended). The child is not reaped before run() returns.
    std::function<void(pid_t)> started;
};

// Runs argv[0] (a path) with the arguments; never throws on the child's failure.
Result run(const std::vector<std::string> &argv, const Options &opts = {});

// The lines of a text, without their line ends.
std::vector<std::string> split_lines(const std::string &text);

// A test name for one row of a program table: "PROGRAM_ROW", every
// character that a test name cannot hold replaced by '_'.
std::string row_name(const std::string &program, const std::string &row);

// Replaces every "(1.234s)" timing with "(T)" and the version banner line with "BANNER\n".
std::string normalise(const std::string &text);

} // namespace check
