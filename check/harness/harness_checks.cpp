// The harness, checked from outside: each case runs a small program and
// compares its exit status or terminating signal and its exact output.
#include "subprocess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using check::normalise;
using check::Options;
using check::Result;

namespace {

std::string fixture(const std::string &name) { return std::string(FIXTURE_BIN_DIR) + "/" + name; }
std::string program(const std::string &name) { return std::string(PROGRAM_DIR) + "/" + name; }

// The line of a fixture source that carries the marker comment.
int line_of(const std::string &source, const std::string &marker)
{
    std::ifstream in(std::string(FIXTURE_SRC_DIR) + "/" + source);
    std::string line;
    // Lines count from 1, as __LINE__ does, so the result can be placed straight into an expected
    // report. The match is a plain substring search and the first hit wins: "@assert" is also
    // found in a line marked "@assert_errno". A marker that begins another marker must therefore
    // stand earlier in the fixture source.
    for (int n = 1; std::getline(in, line); n++)
        if (line.find("// " + marker) != std::string::npos)
            return n;
    // ADD_FAILURE records the failure and lets the function go on to return a value. The -1 then
    // ends up in the expected text as ":-1:", so the comparison that uses it fails too.
    ADD_FAILURE() << "marker " << marker << " not in " << source;
    return -1;
}

// Builds the text a failed assertion prints. The line number is looked up in the fixture source
// when the test runs, so a fixture can be edited without touching the expectations here, as long
// as its marker stays on the line that the report names. The expression must match the printed
// text character for character, brackets included, as in "(ret) == 0".
std::string assertion_report(const std::string &func, const std::string &src, const std::string &marker,
                             const std::string &expr)
{
    return "Test assertion failure function " + func + ", file " + src + ":" +
           std::to_string(line_of(src, marker)) + ":\nFailed assertion: " + expr + "\n";
}

// The counterpart for an unmet requirement, which leads to a skip instead of a failure. The
// wording differs in both lines of the report, so the two builders can't stand in for each other.
std::string requirement_report(const std::string &func, const std::string &src,
                               const std::string &marker, const std::string &expr)
{
    return "Test requirement not met in function " + func + ", file " + src + ":" +
           std::to_string(line_of(src, marker)) + ":\nTest requirement: " + expr + "\n";
}

// Runs a fixture program with a controlled environment. With merge set, standard error arrives in
// the same stream as standard output, so the relative order of the two can be checked.
Result run_fx(const std::string &name, std::vector<std::string> args = {},
              std::map<std::string, std::optional<std::string>> env = {}, bool merge = false)
{
    std::vector<std::string> argv{fixture(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    Options o;
    o.env = std::move(env);
    // emplace adds an entry only when the key is absent, so a value given by the caller stays.
    // Otherwise the variable is entered as nullopt, meaning unset, which keeps settings in the
    // developer's own shell from changing the expected output. These calls must follow the move of
    // env into the options.
    o.env.emplace("VRK_LOG_LEVEL", std::nullopt);
    o.env.emplace("ZELTO_SIMULATION", std::nullopt);
    o.env.emplace("VRK_QUICK", std::nullopt);
    o.merge_stderr = merge;
    return check::run(argv, o);
}

// Expected usage text. The program's name appears without its directory, and a program's own
// option help follows the standard options on its own line. With no such help, no blank line is
// added.
std::string usage(const std::string &prog, const std::string &help = "")
{
    return "Usage: " + prog +
           " [OPTIONS]\n  --list-subtests\n  --run-subtest <pattern>\n  --debug\n  --help\n" +
           (help.empty() ? "" : help + "\n");
}

// One row of a table test: how to start the program and what it must print and return. It has no
// field for a signal, because expect_case requires a normal exit; tests of programs that die by a
// signal make their own checks.
struct Case {
    const char *label;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    // Compared after normalise has run over the real output, so result lines are written here with
    // "(T)". Standard error in the next field is compared exactly as it came.
    std::string out;
    std::string err;
    int status;
};

void expect_case(const std::string &prog, const Case &c)
{
    // The label is attached to each failure below, which would otherwise name just this shared
    // function and not the row. The checks are EXPECT, so one run shows every field that differs.
    SCOPED_TRACE(c.label);
    Result r = run_fx(prog, c.args, c.env);
    EXPECT_EQ(normalise(r.out), c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.signal, 0);
}

// Standard output of subtest a at the default log level. Its warning goes to standard error and is
// expected separately in the err field; at level warn or none the info line disappears, so those
// cases spell out the result line themselves.
const std::string kSubtestA = "info message\nSubtest a: SUCCESS (T)\n";
// A function and not a constant, because building the report reads the fixture source and may
// record a test failure, which belongs inside a running test and not in static initialisation.
std::string subtest_b_skip()
{
    return requirement_report("__vrk_real_main", "fx_subtests.cpp", "@b-require",
                              "getenv(\"FX_NEVER_SET\")") +
           "Subtest b: SKIP (T)\n";
}
std::string subtest_c_fail()
{
    return assertion_report("__vrk_real_main", "fx_subtests.cpp", "@c-assert", "x == 1") +
           "Subtest c: FAIL (T)\n";
}

} // namespace

// ---- Start-up, options, listing and selection ------------------------------

TEST(Startup, OptionsListingAndSelection)
{
    const std::string all = "BANNER\n" + kSubtestA + subtest_b_skip() + subtest_c_fail() +
                            "Subtest d: SUCCESS (T)\n";
    // The exit status sums up the subtests that ran: a full run has successes, a skip and a
    // failure, and the failure decides, giving 99. Subtest b alone only skips, giving 77, and an
    // unknown name gives 79. Between --run-subtest and --list-subtests the first one given wins,
    // while a repeated --run-subtest takes the last name. Log level names must match exactly in
    // case and length.
    const std::vector<Case> cases = {
        {"full run", {}, {}, all, "warn message\n", 99},
        {"list", {"--list-subtests"}, {}, "a\nb\nc\nd\n", "", 0},
        {"run b", {"--run-subtest", "b"}, {}, "BANNER\n" + subtest_b_skip(), "", 77},
        {"run unknown", {"--run-subtest", "zzz"}, {}, "BANNER\n", "Unknown subtest: zzz\n", 79},
        {"run wins over later list", {"--run-subtest", "a", "--list-subtests"}, {},
         "BANNER\n" + kSubtestA, "warn message\n", 0},
        {"list wins over later run", {"--list-subtests", "--run-subtest", "a"}, {}, "a\nb\nc\nd\n", "", 0},
        {"later run replaces earlier", {"--run-subtest", "a", "--run-subtest", "c"}, {},
         "BANNER\n" + subtest_c_fail(), "", 99},
        {"help", {"--help"}, {}, usage("fx_subtests"), "", 0},
        {"short help", {"-h"}, {}, usage("fx_subtests"), "", 0},
        {"env debug", {"--run-subtest", "a"}, {{"VRK_LOG_LEVEL", "debug"}},
         "BANNER\ndebug message\n" + kSubtestA, "warn message\n", 0},
        {"env upper case ignored", {"--run-subtest", "a"}, {{"VRK_LOG_LEVEL", "DEBUG"}},
         "BANNER\n" + kSubtestA, "warn message\n", 0},
        {"env trailing blank ignored", {"--run-subtest", "a"}, {{"VRK_LOG_LEVEL", "debug "}},
         "BANNER\n" + kSubtestA, "warn message\n", 0},
        {"env warn", {"--run-subtest", "a"}, {{"VRK_LOG_LEVEL", "warn"}},
         "BANNER\nSubtest a: SUCCESS (T)\n", "warn message\n", 0},
        {"env none", {"--run-subtest", "a"}, {{"VRK_LOG_LEVEL", "none"}},
         "BANNER\nSubtest a: SUCCESS (T)\n", "", 0},
        {"--debug overrides env", {"--debug", "--run-subtest", "a"}, {{"VRK_LOG_LEVEL", "none"}},
         "BANNER\ndebug message\n" + kSubtestA, "warn message\n", 0},
        {"none silences unknown-subtest warning", {"--run-subtest", "zzz"}, {{"VRK_LOG_LEVEL", "none"}},
         "BANNER\n", "", 79},
    };
    for (const auto &c : cases)
        expect_case("fx_subtests", c);
}

TEST(Startup, BadOptionsAreUsageErrors)
{
    // A bad option ends the program before the banner, so standard output stays empty. The usage
    // text goes to standard error here, whereas --help prints it on standard output with status 0.
    Result r = run_fx("fx_subtests", {"--bogus"});
    EXPECT_EQ(r.exit_status, 79);
    EXPECT_EQ(r.out, "");
    // The message comes from the C library's option parser and begins with the program's name, so
    // just its stable part is searched for.
    EXPECT_NE(r.err.find("unrecognized option '--bogus'"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(usage("fx_subtests"))) << r.err;

    r = run_fx("fx_subtests", {"--run-subtest"});
    EXPECT_EQ(r.exit_status, 79);
    EXPECT_NE(r.err.find("requires an argument"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(usage("fx_subtests"))) << r.err;
}

TEST(Startup, LongSubtestNameIsCut)
{
    std::string name(300, 'n');
    Result r = run_fx("fx_subtests", {"--list-subtests"}, {{"FX_LONG_NAME", name}});
    // Of the 300 characters 255 are kept, and the list still ends with a newline. The long name
    // takes the place of subtest d in the listing.
    EXPECT_EQ(r.out, "a\nb\nc\n" + std::string(255, 'n') + "\n");
}

TEST(Startup, SimpleTestRefusesSubtestOptions)
{
    // A program without subtests can't list or select any, so both options give 79 and the body
    // never runs. In "list then help" the usage text is still printed, but the earlier error keeps
    // its status of 79 where --help alone would give 0.
    const std::vector<Case> cases = {
        {"run-subtest", {"--run-subtest", "x"}, {{"FX_MODE", "pass"}}, "", "Unknown subtest: x\n", 79},
        {"list", {"--list-subtests"}, {{"FX_MODE", "pass"}}, "", "", 79},
        {"list then help", {"--list-subtests", "--help"}, {{"FX_MODE", "pass"}}, usage("fx_simple"), "", 79},
        {"help", {"--help"}, {{"FX_MODE", "pass"}}, usage("fx_simple"), "", 0},
        {"pass", {}, {{"FX_MODE", "pass"}}, "BANNER\nend of body\n", "", 0},
    };
    for (const auto &c : cases)
        expect_case("fx_simple", c);
}

TEST(Startup, ProgramOptions)
{
    const std::string only = "Subtest only: SUCCESS (T)\n";
    // Warnings about extra options that collide with the built-in ones. Their order counts, since
    // standard error is compared whole. They don't stop the program: the two clash cases below
    // still end with 0.
    const std::string clash_warnings =
        "Conflicting long option values between --helpme and --help\n"
        "Conflicting long and short option values between --helpme and -h\n"
        "Conflicting long option values between --lister and --list-subtests\n"
        "Conflicting short option: -h\n"
        "Conflicting short option and long option value: --help and -h\n";
    // The "x=" line comes before BANNER because option handlers run before the test starts. With
    // "--stop", parsing ends at once, so "--extra" and "v" are handed on as plain arguments and no
    // "x=v" line appears. The clash cases show that an extra option sharing a built-in option's
    // value behaves as the built-in one.
    const std::vector<Case> cases = {
        {"long option and plain argument", {"--extra", "v", "plain"}, {},
         "x=v\nBANNER\nret=0 arg=plain\n" + only, "", 0},
        {"short option", {"-x", "w"}, {}, "x=w\nBANNER\nret=0\n" + only, "", 0},
        {"handler done", {"--quit"}, {}, "", "", 0},
        {"handler usage error", {"--usage-error"}, {}, "", "", 79},
        {"handler stops parsing", {"--stop", "--extra", "v"}, {},
         "BANNER\nret=7 arg=--extra arg=v\n" + only, "", 0},
        {"help text", {"--help"}, {}, usage("fx_opts", "  --extra <value>"), "", 0},
        {"extra option with the help value", {"--helpme"}, {{"FX_CLASH", "1"}},
         usage("fx_opts", "  --extra <value>"), clash_warnings, 0},
        {"extra option with the list value", {"--lister"}, {{"FX_CLASH", "1"}}, "only\n", clash_warnings, 0},
    };
    for (const auto &c : cases)
        expect_case("fx_opts", c);
}

TEST(Startup, ListModeIsSilent)
{
    // The debug level is the most talkative one, so it would reveal any message that slipped into
    // the list. Tools that read the list need nothing but names, hence no banner either.
    Result r = run_fx("fx_subtests", {"--list-subtests"}, {{"VRK_LOG_LEVEL", "debug"}});
    EXPECT_EQ(r.out, "a\nb\nc\nd\n");
    EXPECT_EQ(r.err, "");
}

// ---- Assertions, requirements and logging ----------------------------------

TEST(Reports, AssertionsAndRequirements)
{
    const std::string f = "__vrk_real_main";
    const std::string src = "fx_simple.cpp";
    // The error text is taken from the C library at run time instead of being written out, as its
    // wording is not the same in every library. Error 2 is ENOENT.
    const std::string enoent = "Last errno: 2, " + std::string(strerror(2)) + "\n";
    // Optional lines follow the report in a fixed order: first the explanation, then the errno
    // line, which is absent when the fixture leaves errno at zero. A failed integer comparison
    // prints the values with the opposite operator: asserting a < b with 5 and 3 gives "5 >= 3".
    // The fail-on form shows its condition negated, as that is what had to hold.
    const std::vector<Case> cases = {
        {"requirement", {}, {{"FX_MODE", "skip"}},
         "BANNER\n" + requirement_report(f, src, "@skip", "has_feature"), "", 77},
        {"assertion", {}, {{"FX_MODE", "assert"}}, "BANNER\n" + assertion_report(f, src, "@assert", "x == 1"), "", 99},
        {"assertion with errno", {}, {{"FX_MODE", "assert_errno"}},
         "BANNER\n" + assertion_report(f, src, "@assert_errno", "x == 1") + enoent, "", 99},
        {"compare ints", {}, {{"FX_MODE", "cmpint"}},
         "BANNER\n" + assertion_report(f, src, "@cmpint", "a < b") + "error: 5 >= 3\n", "", 99},
        {"do or die", {}, {{"FX_MODE", "do_or_die"}},
         "BANNER\n" + assertion_report(f, src, "@do_or_die", "(ret) == 0"), "", 99},
        {"requirement with explanation, then errno", {}, {{"FX_MODE", "require_f"}},
         "BANNER\n" + requirement_report(f, src, "@require_f", "has_feature") + "feature X missing\n" + enoent,
         "", 77},
        {"fail-on form", {}, {{"FX_MODE", "fail_on"}},
         "BANNER\n" + assertion_report(f, src, "@fail_on", "!(error != 0)") + "Couldn't initialize PCI system\n",
         "", 99},
        // The fixture's failure disables later fixtures; a later skip keeps the failure's code.
        {"simple test fails in a fixture, then skips", {}, {{"FX_MODE", "fixture_fail"}},
         "BANNER\n" + assertion_report(f, src, "@fixture_fail", "x == 1") + "after fixture\n" +
             requirement_report(f, src, "@skip_after_fail", "has_feature"),
         "", 99},
    };
    for (const auto &c : cases)
        expect_case("fx_simple", c);
}

TEST(Reports, WarningsFollowFlushedOutput)
{
    // Standard output is a pipe here and so fully buffered, while standard error is not. Without a
    // flush before the warning, "warn message" would overtake the lines printed earlier.
    Result r = run_fx("fx_simple", {}, {{"FX_MODE", "log"}}, true);
    EXPECT_EQ(normalise(r.out), "BANNER\nout first\ninfo message\nwarn message\nend of body\n");
}

TEST(Reports, QuickMode)
{
    // The value is read as a number and anything other than zero turns quick mode on, so "2"
    // counts as 1 and "abc", which has no digits, counts as 0.
    const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
        {std::nullopt, "quick=0\n"}, {"0", "quick=0\n"}, {"1", "quick=1\n"}, {"2", "quick=1\n"}, {"abc", "quick=0\n"},
    };
    for (const auto &[value, line] : rows) {
        Result r = run_fx("fx_simple", {}, {{"FX_MODE", "quick"}, {"VRK_QUICK", value}});
        EXPECT_EQ(normalise(r.out), "BANNER\n" + line + "end of body\n") << value.value_or("unset");
    }
}

TEST(Reports, SimulationSkipsSimpleTest)
{
    // The variable is given explicitly, so the default in run_fx doesn't unset it. The report
    // names a line in the harness's own source, where there is no marker to look up, so the search
    // stops at the colon before the number.
    Result r = run_fx("fx_simple", {}, {{"FX_MODE", "simulation"}, {"ZELTO_SIMULATION", "1"}});
    EXPECT_EQ(r.exit_status, 77);
    EXPECT_NE(r.out.find("Test requirement not met in function vrk_skip_on_simulation, file vrk_core.cpp:"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nTest requirement: !vrk_run_in_simulation()\n"), std::string::npos);
    EXPECT_EQ(r.out.find("end of body"), std::string::npos);

    // A value of "0" means no simulation, just as if the variable were unset, and the test runs to
    // its end.
    r = run_fx("fx_simple", {}, {{"FX_MODE", "simulation"}, {"ZELTO_SIMULATION", "0"}});
    EXPECT_EQ(r.exit_status, 0);
}

// Under a debugger (a parent whose executable's name begins with "gdb") an
// assertion aborts instead of failing; a parent path longer than the link
// buffer is read safely.
TEST(Reports, DebuggerParentAborts)
{
    // The process id in the name keeps test runs going on at the same time out of each other's
    // directories.
    fs::path dir = fs::temp_directory_path() / ("vrk-gdb-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // A copy of the shell serves as the parent whose executable's name begins with "gdb". It has
    // to be a real copy: a symbolic link would resolve to the shell's own name.
    fs::copy_file("/bin/sh", dir / "gdbwrap", fs::copy_options::overwrite_existing);

    Options o;
    o.env = {{"FX_MODE", "assert"}};
    // The trailing "exit $?" keeps the shell alive as the parent. With a single command, many
    // shells replace themselves with it, and the program would then have a different parent. It
    // also passes the program's status on.
    std::string cmd = fixture("fx_simple") + "; exit $?";
    Result r = check::run({(dir / "gdbwrap").string(), "-c", cmd}, o);
    // A shell reports a child killed by a signal as 128 plus the signal number, so SIGABRT, number
    // 6, shows up as 134.
    EXPECT_EQ(r.exit_status, 128 + SIGABRT) << r.out << r.err;

    fs::path deep = dir;
    // Each round adds 201 characters, the slash included. Starting from a directory of 20
    // characters, five rounds give 1025 and the sixth gives 1226, which ends the loop. A single
    // component of 200 stays below the usual limit of 255 for a file name.
    while (deep.string().size() < 1100)
        deep /= std::string(200, 'd');
    fs::create_directories(deep);
    fs::copy_file("/bin/sh", deep / "gdbwrap", fs::copy_options::overwrite_existing);
    r = check::run({(deep / "gdbwrap").string(), "-c", cmd}, o);
    // The executable's name lies at the end of the overlong path, so the parent is not recognised
    // as a debugger and the assertion fails in the ordinary way with 99.
    EXPECT_EQ(r.exit_status, 99) << r.out << r.err;

    fs::remove_all(dir);
}

// ---- Fixtures and result propagation ----------------------------------------

TEST(Fixtures, Propagation)
{
    const std::string src = "fx_fixture.cpp";
    const std::string f = "__vrk_real_main";
    // "(T)" marks subtests that really ran. After a fixture skips or fails, the subtests behind it
    // don't run and get a short line without it, limited to the selected one under --run-subtest.
    // One success is enough to turn a run with skips into 0, while a run with skips alone gives
    // 77.
    const std::vector<Case> cases = {
        {"all pass", {}, {},
         "BANNER\nfixture done\na ran\nSubtest a: SUCCESS (T)\nsecond fixture ran\nSubtest b: SUCCESS (T)\n", "", 0},
        {"skip in first fixture", {}, {{"FX_MODE", "skip"}},
         "BANNER\n" + requirement_report(f, src, "@fixture-skip", "!mode(\"skip\")") +
             "Subtest a: SKIP\nSubtest b: SKIP\n",
         "", 77},
        {"failure in first fixture", {}, {{"FX_MODE", "fail"}},
         "BANNER\n" + assertion_report(f, src, "@fixture-fail", "!mode(\"fail\")") +
             "Subtest a: FAIL\nSubtest b: FAIL\n",
         "", 99},
        {"only the selected subtest gets the short line", {"--run-subtest", "b"}, {{"FX_MODE", "skip"}},
         "BANNER\n" + requirement_report(f, src, "@fixture-skip", "!mode(\"skip\")") + "Subtest b: SKIP\n", "", 77},
        {"listing runs no fixture", {"--list-subtests"}, {{"FX_MODE", "fail"}}, "a\nb\n", "", 0},
        {"a skip after a success", {}, {{"FX_MODE", "b-skips"}},
         "BANNER\nfixture done\na ran\nSubtest a: SUCCESS (T)\nsecond fixture ran\nb skipped\nSubtest b: SKIP (T)\n",
         "", 0},
        {"only skips", {"--run-subtest", "b"}, {{"FX_MODE", "b-skips"}},
         "BANNER\nfixture done\nsecond fixture ran\nb skipped\nSubtest b: SKIP (T)\n", "", 77},
    };
    for (const auto &c : cases)
        expect_case("fx_fixture", c);
}

// ---- Exit handlers and fatal signals ---------------------------------------

TEST(ExitHandlers, NewestFirstAndOnce)
{
    // The number in brackets is the argument a handler receives: 0 for a normal exit, otherwise
    // the signal. B was installed after A and so runs first.
    Result r = run_fx("fx_exit", {}, {{"FX_MODE", "order"}});
    EXPECT_EQ(r.out, "main done\nB(0)\nA(0)\n");
    EXPECT_EQ(r.exit_status, 0);
}

TEST(ExitHandlers, EachFatalSignalRunsHandlersAndIsReraised)
{
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE, SIGABRT, SIGSEGV, SIGBUS}) {
        SCOPED_TRACE(strsignal(sig));
        Result r = run_fx("fx_exit", {}, {{"FX_MODE", "order"}, {"FX_SIGNAL", std::to_string(sig)}});
        std::string s = std::to_string(sig);
        // The handlers see the signal number, and the process must then really die by that signal.
        // A parent that looks at the wait status can thus tell an interruption from an ordinary
        // failure.
        EXPECT_EQ(r.out, "main done\nB(" + s + ")\nA(" + s + ")\n");
        EXPECT_EQ(r.signal, sig);
    }
}

TEST(ExitHandlers, EleventhHandlerFails)
{
    Result r = run_fx("fx_exit", {}, {{"FX_MODE", "eleven"}});
    EXPECT_EQ(r.exit_status, 99);
    EXPECT_NE(r.out.find("ten accepted\nTest assertion failure function vrk_install_exit_handler, file vrk_core.cpp:"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(":\nFailed assertion: exit_handler_count < MAX_EXIT_HANDLERS\n"), std::string::npos);
    EXPECT_EQ(r.out.find("eleven accepted"), std::string::npos);
    // The rejected eleventh handler leaves the list intact: the ten accepted ones still run, from
    // h10 down to h1, with 0 because the failed assertion ends in a normal exit.
    EXPECT_TRUE(r.out.ends_with("h10(0)\nh9(0)\nh8(0)\nh7(0)\nh6(0)\nh5(0)\nh4(0)\nh3(0)\nh2(0)\nh1(0)\n")) << r.out;
}

TEST(ExitHandlers, DisabledHandlersHoldTheSignal)
{
    // A SIGTERM that arrives while the handlers are disabled stays pending. The program goes on to
    // print "still alive", and once they are enabled again the signal is delivered and handler A
    // runs with 15.
    Result r = run_fx("fx_exit", {}, {{"FX_MODE", "disable"}});
    EXPECT_EQ(r.out, "still alive\nA(15)\n");
    EXPECT_EQ(r.signal, SIGTERM);

    // Leaving the program while the handlers are disabled skips them, so no handler line follows
    // "exiting".
    r = run_fx("fx_exit", {}, {{"FX_MODE", "disabled_exit"}});
    EXPECT_EQ(r.out, "exiting\n");
    EXPECT_EQ(r.exit_status, 0);
}

// A leak found at exit does not take with it what the program printed, its
// exit handlers' lines included: the leak checker of a sanitizer build ends
// the process before the C library would flush standard output (a pipe
// here), so the harness flushes it first. The check fails the exit status
// and reports on standard error; a normal build just exits.
TEST(ExitHandlers, LeakReportKeepsWhatWasPrinted)
{
    for (const char *m : {"leak", "leak_plain"}) {
        SCOPED_TRACE(m);
        // Status 23 differs from the codes the harness uses itself (0, 77, 78, 79 and 99), so it
        // can only mean that the leak checker ended the process.
        Result r = run_fx("fx_exit", {},
                          {{"FX_MODE", m}, {"ASAN_OPTIONS", "detect_leaks=1:exitcode=23"}, {"LSAN_OPTIONS", ""}});
        // The "leak" mode has an exit handler that prints a line, while "leak_plain" has none.
        // Both ways out must flush.
        EXPECT_EQ(r.out, std::string("main done\n") + (strcmp(m, "leak") == 0 ? "quick(0)\n" : "")) << r.err;
        if (LEAK_CHECKED) {
            EXPECT_NE(r.err.find("LeakSanitizer: detected memory leaks"), std::string::npos) << r.err;
            EXPECT_EQ(r.exit_status, 23);
        } else {
            EXPECT_EQ(r.exit_status, 0) << r.err;
        }
    }
}

// A failing handler is reported once, ends only itself, the others still run,
// and the exit does not look like a success.
TEST(ExitHandlers, FailingHandlerIsContained)
{
    const std::string report =
        assertion_report("handler_fails", "fx_exit.cpp", "@handler-fails", "sig == 12345");
    // The failing handler F sits between C and A. Its report follows its own line, and A still
    // runs afterwards. A normal exit changes from 0 to 99, while with SIGTERM below the signal
    // itself already shows that the run did not succeed.
    Result r = run_fx("fx_exit", {}, {{"FX_MODE", "handler_fails"}});
    EXPECT_EQ(r.out, "C(0)\nF(0)\n" + report + "A(0)\n");
    EXPECT_EQ(r.exit_status, 99);

    r = run_fx("fx_exit", {}, {{"FX_MODE", "handler_fails"}, {"FX_SIGNAL", "15"}});
    EXPECT_EQ(r.out, "C(15)\nF(15)\n" + report + "A(15)\n");
    EXPECT_EQ(r.signal, SIGTERM);
}

// Neither the signal helper's SIGUSR1 nor an armed alarm may kill the
// process while its exit handlers run.
TEST(ExitHandlers, AsyncSignalsDoNotInterruptHandlers)
{
    // The slow handler prints "done" after its sleep, so the complete line proves that nothing cut
    // it short. alarm counts in whole seconds, which is why the second run sleeps 1300 ms: a
    // one-second alarm then falls within the handler.
    Result r = run_fx("fx_exit", {}, {{"FX_MODE", "signal_helper"}, {"FX_SLEEP_MS", "300"}});
    EXPECT_EQ(r.out, "slow(0) done\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.signal, 0);

    r = run_fx("fx_exit", {}, {{"FX_MODE", "alarm"}, {"FX_SLEEP_MS", "1300"}});
    EXPECT_EQ(r.out, "slow(0) done\n");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.signal, 0);

    // A flood of SIGUSR1 through the exit, normal and by a fatal signal:
    // no moment of the exit path leaves SIGUSR1 at its default action (a
    // window there kills about one run in five).
    for (int i = 0; i < 15; i++) {
        // With about one run in five killed, 15 runs would all miss such a window with a chance of
        // 0.8 to the power of 15, roughly 3.5 percent, and both exit paths are repeated that
        // often. ASSERT stops at the first hit, as further rounds would add nothing.
        r = run_fx("fx_exit", {}, {{"FX_MODE", "usr1_flood"}});
        ASSERT_EQ(r.signal, 0) << "run " << i;
        ASSERT_EQ(r.exit_status, 0) << "run " << i;
        EXPECT_EQ(r.out, "quick(0)\n");
        r = run_fx("fx_exit", {}, {{"FX_MODE", "usr1_flood"}, {"FX_SIGNAL", "15"}});
        ASSERT_EQ(r.signal, SIGTERM) << "run " << i;
        EXPECT_EQ(r.out, "quick(15)\n");
    }
}

// ---- Test children, helpers and time-outs -----------------------------------

TEST(Children, FailuresBecomeTheTests)
{
    // The program reports after its last subtest whether SIGALRM was left blocked.
    const std::string tail = "SIGALRM blocked: 0\n";
    // A failed child passes its own status on, here 5, and a child killed by a signal gives 128
    // plus its number: 128 + 11 = 139. A helper's status is merely returned to the test that waits
    // for it, so a helper ending with 3, 77 or 99 leaves its subtest a success. A timeout gives
    // 78.
    const std::vector<Case> cases = {
        {"exit status", {"--run-subtest", "child-fails"}, {},
         "BANNER\nbefore fork\nchild 1 failed with exit status 5\nSubtest child-fails: FAIL (T)\n" + tail, "", 5},
        {"signal", {"--run-subtest", "child-segv"}, {},
         "BANNER\nchild 1 died with signal 11, " + std::string(strsignal(SIGSEGV)) +
             "\nSubtest child-segv: FAIL (T)\n" + tail,
         "", 139},
        {"helper beside children", {"--run-subtest", "helper-beside-children"}, {},
         "BANNER\nhelper status 3\nSubtest helper-beside-children: SUCCESS (T)\n" + tail, "", 0},
        {"failing helper ends with its status", {"--run-subtest", "helper-fails"}, {},
         "BANNER\n" + assertion_report("__vrk_real_main", "fx_children.cpp", "@helper-assert",
                                       "helper.pid == -12345") +
             "helper status 99\nSubtest helper-fails: SUCCESS (T)\n" + tail,
         "", 0},
        {"skipping helper ends with 77", {"--run-subtest", "helper-skips"}, {},
         "BANNER\nhelper skipped\nhelper status 77\nSubtest helper-skips: SUCCESS (T)\n" + tail, "", 0},
        {"timeout", {"--run-subtest", "timeout"}, {},
         "BANNER\nSubtest timeout: TIMEOUT (T)\nSIGALRM blocked: 0\n", "", 78},
    };
    for (const auto &c : cases)
        expect_case("fx_children", c);
}

TEST(Children, OutputBeforeForkOnceAndAllChildrenRun)
{
    Result r = run_fx("fx_children", {"--run-subtest", "children-pass"});
    EXPECT_EQ(r.exit_status, 0);
    std::vector<std::string> lines = check::split_lines(normalise(r.out));
    // The children run side by side and may print in any order, so their lines are sorted. BANNER
    // at the front and the last two lines are left out because their positions are part of the
    // check. Text repeated through a buffer copied by fork would show up as extra lines.
    std::sort(lines.begin() + 1, lines.end() - 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"BANNER", "child 0 ran", "child 1 ran", "child 2 ran",
                                               "child 3 ran", "child 4 ran",
                                               "Subtest children-pass: SUCCESS (T)", "SIGALRM blocked: 0"}));
}

TEST(Children, FirstFailureDecidesAndTimeoutSkipsTheRest)
{
    Result r = run_fx("fx_children");
    std::string out = normalise(r.out);
    // Subtests with 139 and 78 fail in the same run, yet the status stays at 5, the first failure.
    // The timeout ends the run, so the next subtest gets the short SKIP line without "(T)".
    EXPECT_EQ(r.exit_status, 5);
    EXPECT_NE(out.find("Subtest timeout: TIMEOUT (T)\nSubtest after-timeout: SKIP\nSIGALRM blocked: 0\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("not reached"), std::string::npos);
}

TEST(Helpers, SlotsAreReused)
{
    // There are four slots, numbered 0 to 3. Once helper 1 has been stopped, a new one takes over
    // its number instead of a fifth.
    Result r = run_fx("fx_helpers", {}, {{"FX_MODE", "slots"}});
    EXPECT_EQ(r.out, "ids 0 1 2 3\nnew id 1\nstopped\n");
    EXPECT_EQ(r.exit_status, 0);

    // With all four slots taken, starting another helper breaks a C assert, which aborts the
    // process, so this ends in SIGABRT and not in the harness's status 99.
    r = run_fx("fx_helpers", {}, {{"FX_MODE", "fifth"}});
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_NE(r.err.find("Assertion `helper_process_count < "
                         "(sizeof(helper_process_pids)/sizeof(helper_process_pids[0]))' failed."),
              std::string::npos)
        << r.err;
}

TEST(Helpers, ReapedAtExit)
{
    Result r = run_fx("fx_helpers", {}, {{"FX_MODE", "leftover"}});
    EXPECT_EQ(r.exit_status, 0);
    pid_t pid = std::stoi(r.out);
    // Signal 0 delivers nothing and only asks whether the process exists. A helper that had ended
    // without being waited for would still be found as a zombie, so ESRCH shows that it was reaped
    // as well.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A helper whose test dies must not live on to signal a reused pid.
TEST(Helpers, DieWithTheirTest)
{
    // Makes this process the new parent of orphaned descendants, in place of init. Otherwise the
    // helpers left behind couldn't be waited for here. The setting stays in force for the rest of
    // the process.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The program dies by SIGKILL, which can't be caught, so no exit handler gets a chance to stop
    // the helpers.
    Result r = run_fx("fx_helpers", {}, {{"FX_MODE", "orphan"}});
    EXPECT_EQ(r.signal, SIGKILL);

    // The orphans are ours now; all of them must end by themselves.
    bool all_gone = false;
    // At most 300 rounds with 10 ms of sleep each, about three seconds. A round that collects a
    // child doesn't sleep, and ECHILD means that no child is left, which is the one way to
    // succeed.
    for (int i = 0; i < 300 && !all_gone; i++) {
        int status;
        pid_t p = waitpid(-1, &status, WNOHANG);
        if (p == -1 && errno == ECHILD)
            all_gone = true;
        else if (p == 0)
            usleep(10000);
    }
    EXPECT_TRUE(all_gone);
}

// ---- The self-test programs -------------------------------------------------

TEST(SelfTests, Programs)
{
    struct Row {
        const char *name;
        std::string out;
        int status;
        int signal;
        // Text that standard error must contain, or nullptr when it must be empty. Rows that die
        // by a signal carry -1 as status, the value a result has when there is no exit status.
        const char *err_contains;
    };
    const std::vector<Row> rows = {
        {"harness_list_check", "A\n", 0, 0, nullptr},
        {"harness_list_noexit_check", "A\n", -1, SIGABRT, "Assertion `sig != 0 || vrk_exit_called' failed."},
        {"harness_noexit_check", "BANNER\nSubtest A: SUCCESS (T)\n", -1, SIGABRT,
         "Assertion `sig != 0 || vrk_exit_called' failed."},
        {"harness_nosubtest_check", "BANNER\n", -1, SIGABRT,
         "Assertion `skipped_one || succeeded_one || failed_one' failed."},
        {"harness_helper_check", "", 0, 0, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Options o;
        o.env = {{"VRK_LOG_LEVEL", std::nullopt}};
        // The additional argument shows that these programs neither reject unknown arguments nor
        // change their output because of them.
        Result r = check::run({program(row.name), "--ignored-argument"}, o);
        EXPECT_EQ(normalise(r.out), row.out);
        EXPECT_EQ(r.exit_status, row.status);
        EXPECT_EQ(r.signal, row.signal);
        if (row.err_contains)
            EXPECT_NE(r.err.find(row.err_contains), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
}

TEST(SelfTests, SimulationCheckWhateverTheEnvironment)
{
    // Unset, on and off: the program must pass in all three, so its result can't depend on the
    // caller's setting.
    for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>("1"),
                                         std::optional<std::string>("0")}) {
        Options o;
        o.env = {{"ZELTO_SIMULATION", v}};
        Result r = check::run({program("harness_simulation_check")}, o);
        EXPECT_EQ(r.exit_status, 0) << v.value_or("unset") << "\n" << r.out << r.err;
    }
}

// ---- The kernel-log scan, on the emulated machine ---------------------------

namespace {

Result run_on_machine(const std::string &prog, std::vector<std::string> emu_args)
{
    // The emulator's own options go before "--", and what follows is the program to run on the
    // emulated machine.
    std::vector<std::string> argv{EMU_RUN, "run"};
    argv.insert(argv.end(), emu_args.begin(), emu_args.end());
    argv.push_back("--");
    argv.push_back(fixture(prog));
    Options o;
    o.env = {{"VRK_LOG_LEVEL", std::nullopt}};
    return check::run(argv, o);
}

} // namespace

TEST(KernelLog, WarningsDuringASubtestTurnItIntoWarn)
{
    const std::string msg = "zq70 0000:00:02.0: something went wrong";
    const std::string fail = assertion_report("__vrk_real_main", "fx_kmsg.cpp", "@kmsg-fail", "handle == 0");
    // The 4 is the kernel's log level for a warning, and the 6 used further down is the one for
    // information; smaller numbers are more severe.
    Result r = run_on_machine("fx_kmsg", {"--fault", "kernel-message=4:" + msg});
    // The message is repeated just before the result line of the subtest it fell in. A warning
    // turns both success and skip into WARN, but a failure stays FAIL. Records the test writes
    // itself don't count, and "quiet" shows that an earlier subtest's messages are not charged to
    // a later one.
    EXPECT_EQ(normalise(r.out), "BANNER\n" + msg +
                                    "\nSubtest driver-message: WARN (T)\n"
                                    "Subtest own-records: SUCCESS (T)\n"
                                    "skipped\n" + msg + "\nSubtest message-then-skip: WARN (T)\n" +
                                    fail + msg + "\nSubtest message-then-fail: FAIL (T)\n" +
                                    msg + "\nSubtest noisy: WARN (T)\n"
                                    "Subtest quiet: SUCCESS (T)\n");
    EXPECT_EQ(r.exit_status, 99);

    // Less severe than a warning: nothing changes.
    r = run_on_machine("fx_kmsg", {"--fault", "kernel-message=6:" + msg});
    // Skip and failure come out as the subtest itself decided, and the failing one still sets the
    // exit status to 99.
    EXPECT_EQ(normalise(r.out), "BANNER\nSubtest driver-message: SUCCESS (T)\n"
                                "Subtest own-records: SUCCESS (T)\n"
                                "skipped\nSubtest message-then-skip: SKIP (T)\n" +
                                    fail + "Subtest message-then-fail: FAIL (T)\n"
                                           "Subtest noisy: SUCCESS (T)\nSubtest quiet: SUCCESS (T)\n");
    EXPECT_EQ(r.exit_status, 99);
}

TEST(KernelLog, StartAndSubtestRecords)
{
    // The program's own start-up and subtest records land in the machine's log.
    std::vector<std::string> argv{EMU_RUN, "run", "--", "/bin/sh", "-c",
                                  fixture("fx_kmsg") + " --run-subtest quiet >/dev/null; "
                                  "dd if=/dev/kmsg iflag=nonblock bs=8192 2>/dev/null | "
                                  "sed -n 's/^[0-9]*,[0-9]*,[0-9]*,[^;]*;//p' | grep fx_kmsg"};
    Result r = check::run(argv);
    EXPECT_EQ(r.out, "fx_kmsg: executing\nfx_kmsg: starting subtest quiet\n") << r.err;
}
