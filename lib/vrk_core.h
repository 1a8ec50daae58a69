/*
 * The test harness: start-up and options, subtests and fixtures, results,
 * assertions and requirements, logging, exit handlers and fatal signals,
 * test children, helper processes and time-outs.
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

typedef int (*vrk_opt_handler_t)(int opt, int opt_index);

void vrk_subtest_init(int argc, char **argv);
int vrk_subtest_init_parse_opts(int argc, char **argv, const char *extra_short_opts,
                                struct option *extra_long_opts, const char *help_str,
                                vrk_opt_handler_t extra_opt_handler);
void vrk_simple_init(int argc, char **argv);
void vrk_simple_init_parse_opts(int argc, char **argv, const char *extra_short_opts,
                                struct option *extra_long_opts, const char *help_str,
                                vrk_opt_handler_t extra_opt_handler);
bool vrk_only_list_subtests(void);
bool vrk_run_in_simulation(void);

/* ---- Subtests, fixtures and results ------------------------------------- */

/*
 * The jump buffer of every block. It saves the signal mask, so that a jump
 * out of a signal handler (the time-out) leaves the mask as the block found it.
 */
extern sigjmp_buf vrk_subtest_jmpbuf;
extern bool vrk_exit_called;
extern bool test_child;

bool __vrk_run_subtest(const char *subtest_name);
const char *vrk_subtest_name(void);
bool __vrk_fixture(void);
void __vrk_fixture_complete(void);
VRK_NORETURN void __vrk_fixture_end(void);
void vrk_success(void);
VRK_NORETURN void vrk_skip(const char *f, ...) VRK_PRINTF(1, 2);
VRK_NORETURN void vrk_fail(int exitcode);
VRK_NORETURN void vrk_exit(void);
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

#define vrk_main __vrk_main_with(vrk_subtest_init)
#define vrk_simple_main __vrk_main_with(vrk_simple_init)

/*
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

#define vrk_subtest_f(...) __vrk_subtest_f(__vrk_tokencat(__vrk_name, __LINE__), __VA_ARGS__)

#define vrk_fixture                                                          \
    for (volatile int __vrk_fixture_once = 0;                                \
         __vrk_fixture_once < 1 && __vrk_fixture() &&                        \
         (sigsetjmp(vrk_subtest_jmpbuf, 1) == 0);                            \
         __vrk_fixture_once = 1, __vrk_fixture_complete())

/* ---- Assertions, requirements and logging ------------------------------- */

VRK_NORETURN void __vrk_fail_assert(int exitcode, const char *file, const int line,
                                    const char *func, const char *assertion,
                                    const char *f, ...) VRK_PRINTF(6, 7);
VRK_NORETURN void __vrk_skip_check(const char *file, const int line, const char *func,
                                   const char *check, const char *f, ...) VRK_PRINTF(5, 6);

#define vrk_assert(expr)                                                     \
    do {                                                                     \
        if (!(expr))                                                         \
            __vrk_fail_assert(99, VRK_SOURCE_FILE, __LINE__, __func__, #expr, NULL); \
    } while (0)

#define vrk_assert_f(expr, ...)                                              \
    do {                                                                     \
        if (!(expr))                                                         \
            __vrk_fail_assert(99, VRK_SOURCE_FILE, __LINE__, __func__, #expr, __VA_ARGS__); \
    } while (0)

/* The opposite operator is pasted into the explanation at build time. */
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

#define vrk_require(expr)                                                    \
    do {                                                                     \
        if (!(expr))                                                         \
            __vrk_skip_check(VRK_SOURCE_FILE, __LINE__, __func__, #expr, NULL); \
    } while (0)

#define vrk_require_f(expr, ...)                                             \
    do {                                                                     \
        if (!(expr))                                                         \
            __vrk_skip_check(VRK_SOURCE_FILE, __LINE__, __func__, #expr, __VA_ARGS__); \
    } while (0)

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

#define do_or_die(x) vrk_assert((x) == 0)

enum vrk_log_level {
    VRK_LOG_DEBUG = 0,
    VRK_LOG_INFO = 1,
    VRK_LOG_WARN = 2,
    VRK_LOG_NONE = 3,
};

extern enum vrk_log_level vrk_log_level;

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

bool drmtest_run_quick(void);

/*
 * Internal checks: misuse of the harness or of a module. Reported like the
 * platform's assertion and ended by abort(), in every build type.
 */
#define vrk_internal_assert(expr)                                            \
    ((expr) ? (void)0 : __vrk_internal_fail(#expr, __FILE__, __LINE__, __PRETTY_FUNCTION__))
VRK_NORETURN void __vrk_internal_fail(const char *assertion, const char *file,
                                      unsigned int line, const char *function);

/* ---- Exit handlers and fatal signals ------------------------------------ */

typedef void (*vrk_exit_handler_t)(int sig);

void vrk_install_exit_handler(vrk_exit_handler_t fn);
void vrk_disable_exit_handler(void);
void vrk_enable_exit_handler(void);

/* ---- Test children, helper processes and time-outs ---------------------- */

struct vrk_helper_process {
    bool running;
    bool use_SIGKILL;
    pid_t pid;
    int id;
};

bool __vrk_fork(void);
void vrk_waitchildren(void);
bool __vrk_fork_helper(struct vrk_helper_process *proc);
int vrk_wait_helper(struct vrk_helper_process *proc);
void vrk_stop_helper(struct vrk_helper_process *proc);
void vrk_set_timeout(unsigned int seconds);

/* The pid of the process that forked this helper (valid inside a helper). */
pid_t vrk_helper_parent(void);
/* In a helper: true while the process that forked it is still alive. */
bool vrk_helper_parent_alive(void);

#define vrk_fork(child, num_children)                                        \
    for (int child = 0; child < (num_children); child++)                     \
        for (; __vrk_fork(); exit(0))

#define vrk_fork_helper(proc) for (; __vrk_fork_helper(proc); exit(0))

#ifdef __cplusplus
}
#endif

#endif /* VRK_CORE_H */
