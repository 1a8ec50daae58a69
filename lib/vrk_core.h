/*
 * The test harness: start-up and options, subtests and fixtures, results,
 * assertions and requirements, logging, exit handlers and fatal signals,
 * test children, helper processes and time-outs.
 *
 *     static int fd = -1;
 *
 *     vrk_main
 *     {
 *         vrk_fixture {
 *             fd = open("/dev/zero", O_RDONLY);
 *             vrk_require(fd >= 0);
 *         }
 *
 *         vrk_subtest("read") {
 *             char c = 1;
 *
 *             vrk_assert(read(fd, &c, 1) == 1);
 *             vrk_assert_cmpint(c, ==, !=, 0);
 *         }
 *
 *         vrk_subtest("rewind")
 *             vrk_assert(lseek(fd, 0, SEEK_SET) == 0);
 *     }
 *
 * prints "Subtest read: SUCCESS (0.000s)" and the same for "rewind"; with
 * --list-subtests it prints the two names only, with --run-subtest rewind
 * it runs that one only. Were /dev/zero missing, the fixture's requirement
 * would report both subtests SKIP without running them and exit with 77.
 *
 * Exit status: 0 success, 77 skip, 78 time-out, 79 usage error or unknown
 * subtest, 99 assertion failure, or the code of the first vrk_fail. An
 * internal check (misuse of the harness) aborts instead.
 *
 * Blocks are left by a non-local jump to the one jump buffer
 * vrk_subtest_jmpbuf. Code that a jump can cross must not keep objects with
 * non-trivial destructors on the stack.
 */
#ifndef VRK_CORE_H
#define VRK_CORE_H

#include <getopt.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The source file name that reports show (the base name, as written). */
#ifdef __FILE_NAME__
#define VRK_SOURCE_FILE __FILE_NAME__
#else
#define VRK_SOURCE_FILE __FILE__
#endif

#define VRK_PRINTF(f, a) __attribute__((format(printf, f, a)))
#define VRK_NORETURN __attribute__((noreturn))

/* ---- Start-up and options ---------------------------------------------- */

/*
 * Start-up runs once, before anything forks. It takes the log threshold from
 * VRK_LOG_LEVEL ("debug", "info", "warn" or "none") and parses
 * --list-subtests, --run-subtest NAME, --debug and --help (-h): help exits 0,
 * an unknown option or a missing argument exits 79. Unless listing it writes
 * "<6>PROGRAM: executing" to the kernel log, prints the "VRK-Version: ..."
 * banner and makes the process the out-of-memory killer's first choice. It
 * always registers the harness's exit handler, which aborts a normal exit
 * that did not go through vrk_exit.
 */

/*
 * A program's own option (value, index of the long option): 0 goes on
 * parsing, -1 exits 0, another negative value exits 79, a positive value
 * stops parsing and is returned by the start-up.
 */
typedef int (*vrk_opt_handler_t)(int opt, int opt_index);

/* Start-up of a test with subtests. */
void vrk_subtest_init(int argc, char **argv);
/* The same with options of the program's own; returns 0, or the handler's positive value. */
int vrk_subtest_init_parse_opts(int argc, char **argv, const char *extra_short_opts,
                                struct option *extra_long_opts, const char *help_str,
                                vrk_opt_handler_t extra_opt_handler);
/* Start-up of a simple test: --run-subtest (warning "Unknown subtest: NAME") and
 * --list-subtests exit 79. */
void vrk_simple_init(int argc, char **argv);
/* The same with options of the program's own. */
void vrk_simple_init_parse_opts(int argc, char **argv, const char *extra_short_opts,
                                struct option *extra_long_opts, const char *help_str,
                                vrk_opt_handler_t extra_opt_handler);
/* True with --list-subtests: subtests print their names, no block runs. */
bool vrk_only_list_subtests(void);
/* True when ZELTO_SIMULATION holds a nonzero decimal integer; read once. */
bool vrk_run_in_simulation(void);

/* ---- Subtests, fixtures and results ------------------------------------- */

/*
 * The jump buffer of every block. It saves the signal mask, so that a jump
 * out of a signal handler (the time-out) leaves the mask as the block found it.
 */
extern sigjmp_buf vrk_subtest_jmpbuf;
/* Set once vrk_exit runs. */
extern bool vrk_exit_called;
/* True in a child forked by vrk_fork. */
extern bool test_child;

/* The gates behind the block constructs below. */
bool __vrk_run_subtest(const char *subtest_name);
bool __vrk_fixture(void);
void __vrk_fixture_complete(void);
VRK_NORETURN void __vrk_fixture_end(void);

/* The running subtest's name, or NULL. */
const char *vrk_subtest_name(void);
/* Ends the running subtest SUCCESS; outside a subtest it only counts a success. */
void vrk_success(void);
/*
 * A skip or a failure outside every block of a test with subtests is an
 * internal-check abort; in a helper process it ends the helper (77, or the
 * failure's code); in an exit handler it ends that handler only.
 */

/*
 * Prints the formatted reason (unless listing) and skips: the subtest ends
 * SKIP; in a fixture every later subtest is reported SKIP; a simple test
 * exits 77 (or the code of an earlier failure). Not allowed in a test child.
 */
VRK_NORETURN void vrk_skip(const char *f, ...) VRK_PRINTF(1, 2);
/*
 * Fails with exitcode (neither 0 nor 77; the first failure's code is kept):
 * the subtest ends FAIL (TIMEOUT for 78); in a fixture every later subtest is
 * reported FAIL; a simple test goes on after the fixture it fails in, or
 * else exits; a test child exits with the code at once.
 */
VRK_NORETURN void vrk_fail(int exitcode);
/*
 * Exits with 79 when the --run-subtest name was never reached, 0 when
 * listing, a simple test's code (0, 77 or the first failure's); with
 * subtests the first failure's code, else 0 after a success, else 77 after
 * skips only, and an internal-check abort when nothing succeeded, failed or
 * was skipped.
 */
VRK_NORETURN void vrk_exit(void);
/*
 * Skips when vrk_run_in_simulation(), never while listing. Outside every
 * block it opens a fixture of its own: every later subtest is then reported
 * SKIP, and a simple test exits 77.
 */
void vrk_skip_on_simulation(void);

#define __vrk_main_with(init)                                                \
    static void __vrk_real_main(int argc, char **argv);                      \
    int main(int argc, char **argv)                                          \
    {                                                                        \
        init(argc, argv);                                                    \
        __vrk_real_main(argc, argv);                                         \
        vrk_exit();                                                          \
    }                                                                        \
    static void __vrk_real_main(int argc __attribute__((unused)),            \
                                char **argv __attribute__((unused)))

/* main: vrk_subtest_init (vrk_simple_init), then the body, then vrk_exit. */
#define vrk_main __vrk_main_with(vrk_subtest_init)
#define vrk_simple_main __vrk_main_with(vrk_simple_init)

/*
 * Runs the body when the subtest is selected (--run-subtest names it, or
 * there is no such option) and no earlier fixture skipped or failed and no
 * time-out fired; ends it with "Subtest NAME: RESULT (S.SSSs)". A kernel
 * message of warning level or worse logged meanwhile is printed and turns any
 * result but FAIL into WARN. Not run, it prints the name when listing, or
 * "Subtest NAME: SKIP" (FAIL) when disabled. Never nested, never in a fixture.
 *
 * The gate runs first; the jump that ends the block lands inside the loop
 * condition with a nonzero value, which ends the loop without a second pass
 * through the gate.
 */
#define vrk_subtest(name)                                                    \
    for (; __vrk_run_subtest((name)) && (sigsetjmp(vrk_subtest_jmpbuf, 1) == 0); \
         vrk_success())

#define __vrk_tokencat2(x, y) x##y
#define __vrk_tokencat(x, y) __vrk_tokencat2(x, y)

#define __vrk_subtest_f(tmp, ...)                                            \
    for (char tmp[256]; snprintf(tmp, sizeof(tmp), __VA_ARGS__),             \
         __vrk_run_subtest(tmp) && (sigsetjmp(vrk_subtest_jmpbuf, 1) == 0);  \
         vrk_success())

/* vrk_subtest with a printf-formatted name, cut to 255 characters. */
#define vrk_subtest_f(...) __vrk_subtest_f(__vrk_tokencat(__vrk_name, __LINE__), __VA_ARGS__)

/*
 * Set-up or tear-down outside subtests: runs once, not when listing nor once
 * an earlier fixture's skip or failure or a time-out disabled the subtests; a
 * skip in it reports every later subtest SKIP, a failure FAIL, and later
 * fixtures do not run.
 */
#define vrk_fixture                                                          \
    for (volatile int __vrk_fixture_once = 0;                                \
         __vrk_fixture_once < 1 && __vrk_fixture() &&                        \
         (sigsetjmp(vrk_subtest_jmpbuf, 1) == 0);                            \
         __vrk_fixture_once = 1, __vrk_fixture_complete())

/* ---- Assertions, requirements and logging ------------------------------- */

/* Behind the check constructs below: the report, then vrk_fail(exitcode) or vrk_skip. */
VRK_NORETURN void __vrk_fail_assert(int exitcode, const char *file, const int line,
                                    const char *func, const char *assertion,
                                    const char *f, ...) VRK_PRINTF(6, 7);
VRK_NORETURN void __vrk_skip_check(const char *file, const int line, const char *func,
                                   const char *check, const char *f, ...) VRK_PRINTF(5, 6);

/*
 * Assertions fail the test with 99 after the report "Test assertion failure
 * function FUNC, file FILE:LINE:\nFailed assertion: EXPR\n", then "Last errno:
 * N, TEXT\n" when errno is set, then the explanation; under a debugger they
 * abort instead. Requirements skip after "Test requirement not met in function
 * FUNC, file FILE:LINE:\nTest requirement: EXPR\n", the explanation and the
 * errno line.
 */

/* Fails when expr is false. */
#define vrk_assert(expr)                                                     \
    do {                                                                     \
        if (!(expr))                                                         \
            __vrk_fail_assert(99, VRK_SOURCE_FILE, __LINE__, __func__, #expr, NULL); \
    } while (0)

/* Fails when expr is false, with a printf-formatted explanation. */
#define vrk_assert_f(expr, ...)                                              \
    do {                                                                     \
        if (!(expr))                                                         \
            __vrk_fail_assert(99, VRK_SOURCE_FILE, __LINE__, __func__, #expr, __VA_ARGS__); \
    } while (0)

/* Fails unless (int)n1 cmp (int)n2, explaining "error: N1 ncmp N2\n"; ncmp is
 * the opposite operator, pasted into the explanation at build time. */
#define vrk_assert_cmpint(n1, cmp, ncmp, n2)                                 \
    do {                                                                     \
        int __vrk_n1 = (n1), __vrk_n2 = (n2);                                \
        if (!(__vrk_n1 cmp __vrk_n2))                                        \
            __vrk_fail_assert(99, VRK_SOURCE_FILE, __LINE__, __func__,       \
                              #n1 " " #cmp " " #n2,                          \
                              "error: %d " #ncmp " %d\n", __vrk_n1, __vrk_n2); \
    } while (0)

/* Fails when the condition holds; the report shows "!(condition)". */
#define vrk_fail_on_f(cond, ...)                                             \
    do {                                                                     \
        if ((cond))                                                          \
            __vrk_fail_assert(99, VRK_SOURCE_FILE, __LINE__, __func__,       \
                              "!(" #cond ")", __VA_ARGS__);                  \
    } while (0)

/* Skips when expr is false. */
#define vrk_require(expr)                                                    \
    do {                                                                     \
        if (!(expr))                                                         \
            __vrk_skip_check(VRK_SOURCE_FILE, __LINE__, __func__, #expr, NULL); \
    } while (0)

/* Skips when expr is false, with a printf-formatted explanation. */
#define vrk_require_f(expr, ...)                                             \
    do {                                                                     \
        if (!(expr))                                                         \
            __vrk_skip_check(VRK_SOURCE_FILE, __LINE__, __func__, #expr, __VA_ARGS__); \
    } while (0)

/* Skips when expr is true (and the _f form explains why). */
#define vrk_skip_on(expr)                                                    \
    do {                                                                     \
        if ((expr))                                                          \
            __vrk_skip_check(VRK_SOURCE_FILE, __LINE__, __func__, #expr, NULL); \
    } while (0)

#define vrk_skip_on_f(expr, ...)                                             \
    do {                                                                     \
        if ((expr))                                                          \
            __vrk_skip_check(VRK_SOURCE_FILE, __LINE__, __func__, #expr, __VA_ARGS__); \
    } while (0)

/* Fails unless x is 0. */
#define do_or_die(x) vrk_assert((x) == 0)

enum vrk_log_level {
    VRK_LOG_DEBUG = 0,
    VRK_LOG_INFO = 1,
    VRK_LOG_WARN = 2,
    VRK_LOG_NONE = 3,
};

/* The threshold: info, unless VRK_LOG_LEVEL or --debug set another. */
extern enum vrk_log_level vrk_log_level;

/*
 * Prints format as given (no prefix, no newline added), unless its level is
 * below the threshold or the program is listing; warnings go to standard
 * error after standard output was flushed, the rest to standard output.
 */
void vrk_log(enum vrk_log_level level, const char *format, ...) VRK_PRINTF(2, 3);
void vrk_vlog(enum vrk_log_level level, const char *format, va_list args) VRK_PRINTF(2, 0);

#define vrk_debug(...) vrk_log(VRK_LOG_DEBUG, __VA_ARGS__)
#define vrk_info(...) vrk_log(VRK_LOG_INFO, __VA_ARGS__)
#define vrk_warn(...) vrk_log(VRK_LOG_WARN, __VA_ARGS__)

/*
 * A condition that should not hold: logged as a warning, the test goes on.
 * Evaluates to the condition.
 */
bool __vrk_warn_on(bool cond, const char *cond_text, const char *func,
                   const char *file, int line);
#define vrk_warn_on(cond) __vrk_warn_on(!!(cond), #cond, __func__, VRK_SOURCE_FILE, __LINE__)

/* True when VRK_QUICK holds a nonzero decimal integer; read once. */
bool drmtest_run_quick(void);

/*
 * Internal checks: misuse of the harness or of a module. Reported like the
 * platform's assertion and ended by abort(), in every build type; the exit
 * handlers then run with SIGABRT.
 */
#define vrk_internal_assert(expr)                                            \
    ((expr) ? (void)0 : __vrk_internal_fail(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))
VRK_NORETURN void __vrk_internal_fail(const char *assertion, const char *file,
                                      unsigned int line, const char *function);

/* ---- Exit handlers and fatal signals ------------------------------------ */

/* An exit handler, called with the signal number, 0 at a normal exit. */
typedef void (*vrk_exit_handler_t)(int sig);

/*
 * Registers fn (once: a repeat changes nothing; an 11th handler fails the
 * test with 99). At exit, or on SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE,
 * SIGABRT, SIGSEGV or SIGBUS, the handlers run once each, newest first; a
 * signal then kills the process as it would have. A failure in a handler
 * turns an exit status of 0 or 77, or of an exit not made by vrk_exit, into
 * the failure's code. Test children and helpers start without handlers.
 */
void vrk_install_exit_handler(vrk_exit_handler_t fn);
/* Holds the handlers off (not nested): the eight signals wait, an exit runs none. */
void vrk_disable_exit_handler(void);
/* Lets them run again; a signal that waited is delivered now. */
void vrk_enable_exit_handler(void);

/* ---- Test children, helper processes and time-outs ---------------------- */

/* A helper process; the caller sets use_SIGKILL before the fork, the harness the rest. */
struct vrk_helper_process {
    bool running;
    bool use_SIGKILL;
    pid_t pid;
    int id;
};

/* The gates behind vrk_fork and vrk_fork_helper. */
bool __vrk_fork(void);
bool __vrk_fork_helper(struct vrk_helper_process *proc);

/*
 * Reaps the children of vrk_fork. The first one to end badly is reported,
 * "child N failed with exit status S\n" or "child N died with signal G,
 * TEXT\n", the others are killed with SIGKILL, and the test fails with S
 * (or 128 + G). Children never reaped are waited for at exit.
 */
void vrk_waitchildren(void);
/* Waits until the helper ends by itself; returns its wait status. */
int vrk_wait_helper(struct vrk_helper_process *proc);
/* Kills the helper with SIGTERM (or SIGKILL) and reaps it; any other end aborts. */
void vrk_stop_helper(struct vrk_helper_process *proc);
/*
 * Arms a time-out in seconds (0 disarms it). When it fires, the code 78 fails
 * whatever runs: a subtest ends TIMEOUT, and every later subtest is reported
 * SKIP without running.
 */
void vrk_set_timeout(unsigned int seconds);

/* The pid of the process that forked this helper (valid inside a helper). */
pid_t vrk_helper_parent(void);
/* In a helper: true while the process that forked it is still alive. */
bool vrk_helper_parent_alive(void);

/*
 * Runs the body in num_children forked children, the variable child set to
 * 0 .. num_children - 1, each ending with exit(0); the parent goes on at once
 * and reaps them with vrk_waitchildren. A test with subtests forks inside a
 * subtest only; a child forks none. Output is flushed before each fork.
 */
#define vrk_fork(child, num_children)                                        \
    for (int child = 0; child < (num_children); child++)                     \
        for (; __vrk_fork(); exit(0))

/*
 * Runs the body in a helper process beside the test (at most four at once),
 * ending with exit(0); the parent skips the body. A helper lives until
 * vrk_stop_helper or vrk_wait_helper reaps it, or the test's end (exit or
 * fatal signal) sends it SIGTERM and reaps it; it dies with SIGKILL when the
 * test's process dies.
 */
#define vrk_fork_helper(proc) for (; __vrk_fork_helper(proc); exit(0))

#ifdef __cplusplus
}
#endif

#endif /* VRK_CORE_H */
