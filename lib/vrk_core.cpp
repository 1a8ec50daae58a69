/*
 * The test harness core.
 *
 * Everything here is process-wide state of one single-threaded test program.
 * Blocks (fixtures, subtests) are left by siglongjmp to vrk_subtest_jmpbuf,
 * so the functions on the way keep no objects with destructors on the stack.
 */
#include "vrk_core.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef VRK_REVISION
#define VRK_REVISION "unknown"
#endif

#define VRK_LIBRARY_VERSION "1.8"
#define VRK_TARGET_ARCH "x86_64"

/* ---- Process-wide harness state ----------------------------------------- */

sigjmp_buf vrk_subtest_jmpbuf;
// Set by vrk_exit before it leaves. common_exit_handler checks it, so a test that returns from
// main or calls exit() directly after start-up fails an internal check.
bool vrk_exit_called;
// True in a process made by __vrk_fork. There a failure turns into the exit status that the parent
// collects in vrk_waitchildren, and skipping is not allowed.
bool test_child;
enum vrk_log_level vrk_log_level = VRK_LOG_INFO;

// Set by the subtest form of initialisation. A skip or failure outside a subtest then has to
// happen in a fixture, while a simple test just exits.
static bool test_with_subtests;
// Listing and running one subtest exclude each other: common_init honours whichever of the two
// options comes first and ignores the other.
static bool list_subtests;
static char *run_single_subtest;
static bool run_single_subtest_found;
static const char *command_str;
// -1 means the environment has not been read yet; vrk_run_in_simulation replaces it with 0 or 1 on
// first use.
static int simulation = -1;

// The low-memory killer's setting as text, kept to be written back at exit. A length of 0 means
// nothing was saved, so nothing is restored.
static char adj_scores[256];
static int adj_scores_len;

static bool in_fixture;
// The caller's own string, not a copy, so the name must stay valid until exit_subtest has printed
// it. NULL means no subtest is running.
static const char *in_subtest;
// Once this leaves CONT, fixtures are passed over and later subtests report SKIP or FAIL without
// running.
static enum { CONT = 0, SKIP = 1, FAIL = 2 } skip_subtests_henceforth = CONT;
// These stay set across subtests. vrk_exit weighs them in the order failure, success, skip, so a
// run with one success and many skips still exits with 0.
static bool skipped_one, succeeded_one, failed_one;
// Holds the code of the first failure; later failures do not replace it.
static int vrk_exitcode;
static struct timespec subtest_time;
static int subtest_kmsg = -1;

/* Exit handlers. */
#define MAX_EXIT_HANDLERS 10
// Used as a stack: the handler installed last runs first. The one from common_init goes in first
// during start-up, so it runs after those that reap children and helpers.
static vrk_exit_handler_t exit_handler_fn[MAX_EXIT_HANDLERS];
static int exit_handler_count;
static bool exit_handler_disabled;
static sigset_t saved_sig_mask;
static const int handled_signals[] = {SIGINT,  SIGHUP,  SIGTERM, SIGQUIT,
                                      SIGPIPE, SIGABRT, SIGSEGV, SIGBUS};

/*
 * A harness failure inside an exit handler ends that handler only: it jumps
 * back to the loop that runs the handlers, which goes on with the next one.
 */
static sigjmp_buf exit_handler_jmpbuf;
// Makes vrk_skip and vrk_fail jump back to the handler loop. Calling exit() again while exit
// functions are running would be undefined.
static volatile sig_atomic_t in_exit_handler;
static volatile int exit_handler_failure;
/* The status vrk_exit passed to exit(), or -1 for any other exit. */
static int pending_exit_status = -1;

/* Test children and helper processes. */
static pid_t *test_children;
static int num_test_children;
static int test_children_sz;

// A slot of -1 is free. The count must match the number of used slots, because the search for a
// free slot in __vrk_fork_helper relies on it to stop inside the array.
static pid_t helper_process_pids[4] = {-1, -1, -1, -1};
static int helper_process_count;
static bool in_helper;
static pid_t helper_parent_pid;

static void common_exit_handler(int sig);
static void oom_adjust_for_doom(void);
static void low_mem_killer_disable(bool disable);

/* ---- Internal checks ----------------------------------------------------- */

/* The C library's assertion report, declared here since NDEBUG hides it. */
extern "C" void __assert_fail(const char *assertion, const char *file, unsigned int line,
                              const char *function) noexcept __attribute__((noreturn));

void __vrk_internal_fail(const char *assertion, const char *file, unsigned int line,
                         const char *function)
{
    /* What the test printed so far comes before the report. */
    fflush(stdout);
    // Raises SIGABRT, which is among the handled signals, so the installed exit handlers still run
    // before the process dies.
    __assert_fail(assertion, file, line, function);
}

/* ---- Logging ------------------------------------------------------------- */

void vrk_vlog(enum vrk_log_level level, const char *format, va_list args)
{
    vrk_internal_assert(format);

    // With --list-subtests the output is meant to hold just subtest names, so log messages are
    // dropped, warnings included.
    if (list_subtests)
        return;
    if (level < vrk_log_level)
        return;

    if (level == VRK_LOG_WARN) {
        // Warnings go to stderr. Flushing stdout first keeps them in order with earlier output
        // when both streams end up in one place.
        fflush(stdout);
        vfprintf(stderr, format, args);
    } else {
        vfprintf(stdout, format, args);
    }
}

void vrk_log(enum vrk_log_level level, const char *format, ...)
{
    va_list args;

    va_start(args, format);
    vrk_vlog(level, format, args);
    va_end(args);
}

// Returns the condition unchanged, so a caller can warn and branch on it in one expression.
bool __vrk_warn_on(bool cond, const char *cond_text, const char *func, const char *file,
                   int line)
{
    if (cond)
        vrk_log(VRK_LOG_WARN, "Warning on condition %s in fucntion %s, file %s:%i\n",
                cond_text, func, file, line);
    return cond;
}

/*
 * An on/off switch of the environment, by the rule of
 * vrk_check_boolean_env_var with the default off: unset is off, else the
 * value as a decimal integer (strtol), nonzero is on. The core reads its
 * switches itself, so that it does not depend on the auxiliaries.
 */
static bool env_switch(const char *name)
{
    const char *val = getenv(name);

    return val ? strtol(val, NULL, 10) != 0 : false;
}

bool drmtest_run_quick(void)
{
    // Read from the environment once; a later change of the variable has no effect in this
    // process.
    static int quick = -1;

    if (quick == -1)
        quick = env_switch("VRK_QUICK");
    return quick;
}

/* ---- Kernel log ---------------------------------------------------------- */

VRK_PRINTF(1, 2) static void kmsg(const char *format, ...)
{
    va_list ap;
    // Opened afresh for each message. Where the kernel log cannot be written, for example without
    // root, the message is silently dropped and the test goes on.
    FILE *file = fopen("/dev/kmsg", "w");

    if (file == NULL)
        return;

    va_start(ap, format);
    vfprintf(file, format, ap);
    va_end(ap);
    fclose(file);
}

/*
 * Prints the first line of the text of one kernel record when its level is
 * warning or worse; returns whether it printed. A record is
 * "prio,seq,usec,flags;text\n", possibly followed by continuation lines that
 * start with a blank.
 */
static bool print_kernlog(const char *record, size_t len)
{
    char *end;
    // The number before the first comma is the facility times eight plus the level. A kernel
    // warning reads as 4 and passes; a warning written from user space reads as 12 and is ignored,
    // as are this harness's own messages.
    long prio = strtol(record, &end, 10);

    if (end == record || prio > 4)
        return false;

    const char *text = (const char *)memchr(record, ';', len);
    if (text == NULL)
        return false;
    text++;

    size_t rest = len - (size_t)(text - record);
    const char *eol = (const char *)memchr(text, '\n', rest);
    // The text is cut at its first newline. From "4,100,555,-;bad state\n KEY=x\n" this prints
    // "bad state" and leaves out the continuation line. Without a newline the rest of the record
    // is printed.
    size_t text_len = eol ? (size_t)(eol - text) : rest;

    printf("%.*s\n", (int)text_len, text);
    return true;
}

/*
 * Read what the kernel logged since the subtest began. A read fails with
 * EPIPE when records were overwritten under us; the next read goes on with
 * the oldest record still held, so the scan continues past it.
 */
static bool scan_kernlog(int fd)
{
    enum { KMSG_BUF = 16384 };
    char *buf = (char *)malloc(KMSG_BUF);
    bool warned = false;

    if (buf == NULL)
        return false;

    for (;;) {
        // Each read returns one record. One byte is held back for the terminator that strtol needs
        // in print_kernlog.
        ssize_t len = read(fd, buf, KMSG_BUF - 1);

        if (len < 0) {
            if (errno == EPIPE || errno == EINTR)
                continue;
            // The descriptor is non-blocking, so the normal end of the scan is a read that fails
            // with EAGAIN once no records are left.
            break;
        }
        if (len == 0)
            break;
        buf[len] = '\0';
        if (print_kernlog(buf, (size_t)len))
            warned = true;
    }

    free(buf);
    return warned;
}

/* ---- Start-up ------------------------------------------------------------ */

static const struct option builtin_long_opts[] = {
    {"list-subtests", no_argument, NULL, 0},
    {"run-subtest", required_argument, NULL, 1},
    {"debug", no_argument, NULL, 2},
    {"help", no_argument, NULL, 'h'},
};
#define N_BUILTIN_LONG_OPTS (int)(sizeof(builtin_long_opts) / sizeof(builtin_long_opts[0]))
static const char builtin_short_opts[] = "h";

static void print_usage(const char *help_str, bool output_on_stderr)
{
    FILE *f = output_on_stderr ? stderr : stdout;

    fprintf(f, "Usage: %s [OPTIONS]\n", command_str);
    fprintf(f, "  --list-subtests\n"
               "  --run-subtest <pattern>\n"
               "  --debug\n"
               "  --help\n");
    if (help_str)
        fprintf(f, "%s\n", help_str);
}

static void print_version(void)
{
    struct utsname uts;

    // Kept quiet while listing, like vrk_vlog, since this output bypasses the log functions.
    if (list_subtests)
        return;

    uname(&uts);
    fprintf(stdout, "VRK-Version: %s-%s (%s) (%s: %s %s)\n", VRK_LIBRARY_VERSION,
            VRK_REVISION, VRK_TARGET_ARCH, uts.sysname, uts.release, uts.machine);
}

// Makes this process the kernel's first choice when memory runs out: 1000 is the highest score
// adjustment. Forked children and helpers call it too. Writing needs the proc file to open,
// otherwise the assertion fails.
static void oom_adjust_for_doom(void)
{
    int fd;
    const char always_kill[] = "1000";

    fd = open("/proc/self/oom_score_adj", O_WRONLY);
    vrk_assert(fd != -1);
    vrk_assert(write(fd, always_kill, sizeof(always_kill)) == sizeof(always_kill));
    close(fd);

    low_mem_killer_disable(true);
}

// With true it saves the current setting and writes the replacement; with false it writes the
// saved text back. A forked child saves the already replaced value in its own copy of the buffer,
// but starts with an empty handler table, so the restore is left to the process that saved the
// original.
static void low_mem_killer_disable(bool disable)
{
    static const char adj_fname[] = "/sys/module/lowmemorykiller/parameters/adj";
    static const char no_lowmem_killer[] = "9999";
    struct stat buf;
    int fd;

    /* The killer exists on some kernels only; without it nothing to do. */
    if (stat(adj_fname, &buf) != 0) {
        // A missing file is the one accepted reason for stat to fail; any other error counts as a
        // failure.
        vrk_assert(errno == ENOENT);
        return;
    }

    // The file may not be writable as it stands. It is opened up for its owner here and gets its
    // former mode back at the end.
    chmod(adj_fname, S_IRUSR | S_IWUSR);

    if (disable) {
        fd = open(adj_fname, O_RDWR);
        vrk_assert(fd != -1);
        adj_scores_len = (int)read(fd, adj_scores, sizeof(adj_scores) - 1);
        vrk_assert(adj_scores_len > 0);
        if (write(fd, no_lowmem_killer, sizeof(no_lowmem_killer)) < 0) {
            /* The kernel refuses nothing it offers; ignore a short write. */
        }
        close(fd);
    } else {
        fd = open(adj_fname, O_WRONLY);
        vrk_assert(fd != -1);
        if (adj_scores_len > 0 && write(fd, adj_scores, (size_t)adj_scores_len) < 0) {
            /* Best effort: the saved scores go back as they were read. */
        }
        close(fd);
    }

    chmod(adj_fname, buf.st_mode);
}

// Compares the test's own options with the built-in ones. A clash is reported but not refused;
// parsing then goes on with the combined tables.
static void warn_option_clashes(const char *extra_short_opts, const struct option *extra_long_opts)
{
    if (extra_long_opts) {
        for (const struct option *o = extra_long_opts; o->name; o++) {
            for (int i = 0; i < N_BUILTIN_LONG_OPTS; i++)
                if (o->val == builtin_long_opts[i].val)
                    vrk_warn("Conflicting long option values between --%s and --%s\n",
                             o->name, builtin_long_opts[i].name);
            // strchr also finds the terminating zero of a string, so a value of 0 has to be
            // excluded or it would look like a match.
            if (o->val != 0 && o->val != ':' && strchr(builtin_short_opts, o->val)) {
                char shortopt[2] = {(char)o->val, '\0'};
                vrk_warn("Conflicting long and short option values between --%s and -%s\n",
                         o->name, shortopt);
            }
        }
    }

    if (extra_short_opts) {
        for (const char *c = extra_short_opts; *c; c++) {
            if (*c == ':')
                continue;
            if (strchr(builtin_short_opts, *c))
                vrk_warn("Conflicting short option: -%c\n", *c);
            for (int i = 0; i < N_BUILTIN_LONG_OPTS; i++)
                if (*c == builtin_long_opts[i].val)
                    vrk_warn("Conflicting short option and long option value: --%s and -%c\n",
                             builtin_long_opts[i].name, *c);
        }
    }
}

// Parses the options, settles the runs that end at once, then installs the exit handler and
// adjusts the kernel's memory killers. Returns 0, or the nonzero value with which the test's
// option handler stopped parsing. Negative values do not come back: -1 exits with 0 and other
// negative values with 79.
static int common_init(int argc, char **argv, const char *extra_short_opts,
                       struct option *extra_long_opts, const char *help_str,
                       vrk_opt_handler_t extra_opt_handler)
{
    int c, option_index = 0, i, n_extra = 0;
    int ret = 0;
    struct option *combined_opts;
    char *short_opts;
    const char *env = getenv("VRK_LOG_LEVEL");

    if (env) {
        if (strcmp(env, "debug") == 0)
            vrk_log_level = VRK_LOG_DEBUG;
        else if (strcmp(env, "info") == 0)
            vrk_log_level = VRK_LOG_INFO;
        else if (strcmp(env, "warn") == 0)
            vrk_log_level = VRK_LOG_WARN;
        else if (strcmp(env, "none") == 0)
            vrk_log_level = VRK_LOG_NONE;
    }

    // Keeps the part after the last slash: "/opt/tests/foo" gives "foo". It points into argv[0],
    // which lives as long as the process.
    command_str = strrchr(argv[0], '/');
    command_str = command_str ? command_str + 1 : argv[0];

    warn_option_clashes(extra_short_opts, extra_long_opts);

    if (extra_long_opts)
        while (extra_long_opts[n_extra].name)
            n_extra++;

    // calloc leaves the extra last entry zeroed, which is the end mark getopt_long needs. The
    // test's options come first, then the built-in ones.
    combined_opts = (struct option *)calloc((size_t)(n_extra + N_BUILTIN_LONG_OPTS + 1),
                                            sizeof(*combined_opts));
    vrk_internal_assert(combined_opts);
    for (i = 0; i < n_extra; i++)
        combined_opts[i] = extra_long_opts[i];
    for (i = 0; i < N_BUILTIN_LONG_OPTS; i++)
        combined_opts[n_extra + i] = builtin_long_opts[i];

    ret = asprintf(&short_opts, "%s%s", extra_short_opts ? extra_short_opts : "",
                   builtin_short_opts);
    vrk_internal_assert(ret >= 0);
    // asprintf left the string's length in ret. It must be cleared, or a run without options would
    // look as if a handler had stopped the parsing.
    ret = 0;

    while ((c = getopt_long(argc, argv, short_opts, combined_opts, &option_index)) != -1) {
        switch (c) {
        case 0:
            if (!run_single_subtest)
                list_subtests = true;
            break;
        case 1:
            if (!list_subtests) {
                // With --run-subtest given more than once, the last name wins and the earlier copy
                // is released.
                free(run_single_subtest);
                run_single_subtest = strdup(optarg);
            }
            break;
        case 2:
            vrk_log_level = VRK_LOG_DEBUG;
            break;
        case 'h':
            print_usage(help_str, false);
            ret = -1;
            goto out;
        case '?':
            print_usage(help_str, true);
            ret = -2;
            goto out;
        default:
            if (extra_opt_handler)
                ret = extra_opt_handler(c, option_index);
            // Zero means the option was accepted and parsing continues; any other value stops it
            // at once, with the remaining options unread.
            if (ret)
                goto out;
        }
        // getopt_long sets the index for long options only. Without this reset a following short
        // option would reach the handler with the index of the previous long one.
        option_index = 0;
    }

out:
    free(short_opts);
    free(combined_opts);

    // These exits come before the exit handler is installed, so they may call exit() directly
    // without tripping the check on vrk_exit_called.
    if (test_with_subtests) {
        if (ret == -1)
            exit(0);
        if (ret < 0)
            exit(79);
    } else {
        // A simple test has no subtests, so asking for one or for a list is an error with status
        // 79.
        if (run_single_subtest) {
            vrk_warn("Unknown subtest: %s\n", run_single_subtest);
            exit(79);
        }
        if (list_subtests)
            exit(79);
        if (ret == -1)
            exit(0);
        if (ret < 0)
            exit(79);
    }

    /*
     * In place before the low-memory killer's setting changes: the handler
     * puts it back, also when a fatal signal arrives just after the change.
     */
    vrk_install_exit_handler(common_exit_handler);

    // Listing leaves the system untouched: no kernel log entry and no change to the memory
    // killers, so it also works without root.
    if (!list_subtests) {
        kmsg("<6>%s: executing\n", command_str);
        print_version();
        oom_adjust_for_doom();
    }

    return ret;
}

int vrk_subtest_init_parse_opts(int argc, char **argv, const char *extra_short_opts,
                                struct option *extra_long_opts, const char *help_str,
                                vrk_opt_handler_t extra_opt_handler)
{
    test_with_subtests = true;
    return common_init(argc, argv, extra_short_opts, extra_long_opts, help_str,
                       extra_opt_handler);
}

void vrk_subtest_init(int argc, char **argv)
{
    vrk_subtest_init_parse_opts(argc, argv, NULL, NULL, NULL, NULL);
}

void vrk_simple_init_parse_opts(int argc, char **argv, const char *extra_short_opts,
                                struct option *extra_long_opts, const char *help_str,
                                vrk_opt_handler_t extra_opt_handler)
{
    common_init(argc, argv, extra_short_opts, extra_long_opts, help_str, extra_opt_handler);
}

void vrk_simple_init(int argc, char **argv)
{
    vrk_simple_init_parse_opts(argc, argv, NULL, NULL, NULL, NULL);
}

bool vrk_only_list_subtests(void)
{
    return list_subtests;
}

bool vrk_run_in_simulation(void)
{
    if (simulation == -1)
        simulation = env_switch("ZELTO_SIMULATION");
    return simulation;
}

/* ---- Subtests, fixtures and results -------------------------------------- */

static void gettime(struct timespec *ts)
{
    // Zeroed first, so that the time is defined even if both clocks fail. The coarse clock is
    // cheaper to read and precise enough for a subtest's duration.
    memset(ts, 0, sizeof(*ts));
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, ts) != 0)
        clock_gettime(CLOCK_MONOTONIC, ts);
}

// Decides whether the subtest's body runs. True means it is now the current subtest and has to be
// left through exit_subtest; false means it was listed, filtered out or reported without running.
// Subtests may not be nested in each other or placed in a fixture.
bool __vrk_run_subtest(const char *subtest_name)
{
    vrk_internal_assert(!in_subtest);
    vrk_internal_assert(!in_fixture);

    if (list_subtests) {
        printf("%s\n", subtest_name);
        return false;
    }

    if (run_single_subtest) {
        // The name must match exactly; patterns are not expanded. vrk_exit reports an error if no
        // subtest matched.
        if (strcmp(subtest_name, run_single_subtest) != 0)
            return false;
        run_single_subtest_found = true;
    }

    if (skip_subtests_henceforth != CONT) {
        printf("Subtest %s: %s\n", subtest_name,
               skip_subtests_henceforth == SKIP ? "SKIP" : "FAIL");
        return false;
    }

    kmsg("<6>%s: starting subtest %s\n", command_str, subtest_name);
    // Opened after the start message and moved to the end, so the later scan sees just what was
    // logged during the subtest. If it cannot be opened, the subtest runs without the scan.
    subtest_kmsg = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (subtest_kmsg >= 0)
        lseek(subtest_kmsg, 0, SEEK_END);

    gettime(&subtest_time);
    in_subtest = subtest_name;
    return true;
}

const char *vrk_subtest_name(void)
{
    return in_subtest;
}

VRK_NORETURN static void exit_subtest(const char *result)
{
    struct timespec now;
    double elapsed;

    gettime(&now);
    // The nanosecond part may be negative and corrects the seconds: from 10.9 s to 12.1 s gives 2
    // - 0.8 = 1.2.
    elapsed = (double)(now.tv_sec - subtest_time.tv_sec) +
              (double)(now.tv_nsec - subtest_time.tv_nsec) * 1e-9;

    if (subtest_kmsg >= 0) {
        // New kernel warnings turn a success or skip into WARN in the printed line, while FAIL is
        // kept. The process's exit status is not affected.
        if (scan_kernlog(subtest_kmsg) && strcmp(result, "FAIL") != 0)
            result = "WARN";
        close(subtest_kmsg);
        subtest_kmsg = -1;
    }

    printf("Subtest %s: %s (%.3fs)\n", in_subtest, result, elapsed);
    in_subtest = NULL;
    // The name is cleared before the jump, so the next subtest passes its check that none is
    // running.
    siglongjmp(vrk_subtest_jmpbuf, 1);
}

// True means the fixture's body runs and must end in __vrk_fixture_complete, or in
// __vrk_fixture_end when a skip or failure cuts it short. Listing, or an earlier skip or failure
// in a fixture, passes over the body.
bool __vrk_fixture(void)
{
    vrk_internal_assert(!in_fixture);

    if (list_subtests)
        return false;
    if (skip_subtests_henceforth != CONT)
        return false;

    in_fixture = true;
    return true;
}

void __vrk_fixture_complete(void)
{
    vrk_internal_assert(in_fixture);
    in_fixture = false;
}

void __vrk_fixture_end(void)
{
    vrk_internal_assert(in_fixture);
    in_fixture = false;
    siglongjmp(vrk_subtest_jmpbuf, 1);
}

// Returns when called outside a subtest, having just noted the success; inside one it ends the
// subtest and does not come back.
void vrk_success(void)
{
    succeeded_one = true;
    if (in_subtest)
        exit_subtest("SUCCESS");
}

/* A skip or failure inside an exit handler leaves that handler only. */
VRK_NORETURN static void leave_exit_handler(int code)
{
    // The first failing handler decides the code. A skip passes 0 and so does not count as a
    // failure.
    if (exit_handler_failure == 0)
        exit_handler_failure = code;
    siglongjmp(exit_handler_jmpbuf, 1);
}

// Does not return. Where it goes depends on the context, tested from the innermost outwards: exit
// handler, helper process, subtest, fixture, simple test. The order matters because a helper
// inherits in_subtest from the test and must not jump into the test's code.
void vrk_skip(const char *f, ...)
{
    va_list args;

    skipped_one = true;

    vrk_internal_assert(!test_child);

    if (!list_subtests) {
        va_start(args, f);
        vprintf(f, args);
        va_end(args);
    }

    if (in_exit_handler)
        leave_exit_handler(0);
    /* A helper process never runs its copy of the test's code further. */
    if (in_helper)
        exit(77);

    if (in_subtest)
        exit_subtest("SKIP");

    if (test_with_subtests) {
        // A requirement missed in a fixture concerns what follows it, so the later subtests are
        // reported as SKIP.
        skip_subtests_henceforth = SKIP;
        vrk_internal_assert(in_fixture);
        __vrk_fixture_end();
    }

    /* A simple test ends here; an earlier failure keeps its code. */
    if (!failed_one)
        vrk_exitcode = 77;
    vrk_exit();
}

// Does not return. The code must be neither 0 nor 77, which stand for success and skip in the exit
// status. The first code is recorded before the context is examined, so it holds even when the
// failure only ends a subtest.
void vrk_fail(int exitcode)
{
    vrk_internal_assert(exitcode != 0 && exitcode != 77);

    if (!failed_one)
        vrk_exitcode = exitcode;
    failed_one = true;

    if (in_exit_handler)
        leave_exit_handler(exitcode);
    if (in_helper)
        exit(exitcode);

    // A test child also inherits in_subtest. Exiting here keeps it from running the rest of the
    // parent's subtests; the parent sees the status when it waits.
    if (test_child)
        exit(exitcode);

    if (in_subtest)
        exit_subtest(exitcode == 78 ? "TIMEOUT" : "FAIL");

    vrk_internal_assert(!test_with_subtests || in_fixture);

    if (in_fixture) {
        // Subtests after a broken fixture would run on a state that was not set up, so they are
        // reported as FAIL.
        skip_subtests_henceforth = FAIL;
        __vrk_fixture_end();
    }

    vrk_exit();
}

static VRK_NORETURN void exit_with(int status)
{
    // Recorded because an exit function cannot ask for the status; vrk_atexit_handler needs it to
    // decide whether a failed handler should override it.
    pending_exit_status = status;
    exit(status);
}

void vrk_exit(void)
{
    vrk_exit_called = true;

    if (run_single_subtest && !run_single_subtest_found) {
        vrk_warn("Unknown subtest: %s\n", run_single_subtest);
        exit_with(79);
    }

    if (list_subtests)
        exit_with(0);

    if (!test_with_subtests)
        exit_with(vrk_exitcode);

    if (failed_one)
        exit_with(vrk_exitcode);
    if (succeeded_one)
        exit_with(0);
    // A run in which no subtest gave a result is treated as a harness error, not as a skip.
    vrk_internal_assert(skipped_one || succeeded_one || failed_one);
    exit_with(77);
}

void vrk_skip_on_simulation(void)
{
    if (vrk_only_list_subtests())
        return;

    // Outside a block a skip would have nowhere to jump in a test with subtests, so a fixture is
    // opened just for this check. A skip there also covers the subtests that follow.
    if (!in_fixture && !in_subtest) {
        vrk_fixture
            vrk_require(!vrk_run_in_simulation());
    } else {
        vrk_require(!vrk_run_in_simulation());
    }
}

/* ---- Assertions and requirements ----------------------------------------- */

static bool run_under_gdb(void)
{
    char path[1024], target[1024];
    ssize_t len;

    // Looks at the program of the parent process. A name beginning with "gdb" counts, so
    // "gdbserver" matches too.
    snprintf(path, sizeof(path), "/proc/%d/exe", getppid());
    len = readlink(path, target, sizeof(target) - 1);
    if (len < 0)
        return false;
    // readlink does not terminate the string; one byte was left free for this.
    target[len] = '\0';

    const char *base = strrchr(target, '/');
    base = base ? base + 1 : target;
    return strncmp(base, "gdb", 3) == 0;
}

static void errno_text(char *buf, size_t size, int err)
{
    if (err)
        snprintf(buf, size, "Last errno: %i, %s\n", err, strerror(err));
    else
        buf[0] = '\0';
}

void __vrk_fail_assert(int exitcode, const char *file, const int line, const char *func,
                       const char *assertion, const char *f, ...)
{
    // Saved before anything else, since the printing below may change errno.
    int err = errno;
    char errtext[256];
    va_list args;

    errno_text(errtext, sizeof(errtext), err);

    printf("Test assertion failure function %s, file %s:%i:\n"
           "Failed assertion: %s\n%s",
           func, file, line, assertion, errtext);

    if (f) {
        va_start(args, f);
        vprintf(f, args);
        va_end(args);
    }

    // Under the debugger, aborting stops at the failed assertion with the stack intact, where
    // vrk_fail would jump away from it.
    if (run_under_gdb())
        abort();

    vrk_fail(exitcode);
}

void __vrk_skip_check(const char *file, const int line, const char *func, const char *check,
                      const char *f, ...)
{
    // vrk_skip does not return, so the text cannot be freed after use. The static pointer keeps it
    // until the next call releases it.
    static char *explanation;
    int err = errno;
    char errtext[256];
    va_list args;

    errno_text(errtext, sizeof(errtext), err);

    if (f) {
        free(explanation);
        explanation = NULL;
        va_start(args, f);
        if (vasprintf(&explanation, f, args) < 0)
            explanation = NULL;
        va_end(args);

        vrk_skip("Test requirement not met in function %s, file %s:%i:\n"
                 "Test requirement: %s\n%s%s",
                 func, file, line, check, explanation ? explanation : "", errtext);
    } else {
        vrk_skip("Test requirement not met in function %s, file %s:%i:\n"
                 "Test requirement: %s\n%s",
                 func, file, line, check, errtext);
    }
}

/* ---- Exit handlers and fatal signals ------------------------------------- */

/*
 * Before the handlers run, nothing may interrupt them half-way: a signal
 * helper may still be sending SIGUSR1 and an alarm may still be armed, and
 * both would kill the process with their default action. They are ignored
 * first, so that no moment leaves them at that default.
 */
static void quiet_async_signals(void)
{
    // Ignoring comes before alarm(0): an alarm that fires between the two is then discarded.
    signal(SIGUSR1, SIG_IGN);
    signal(SIGALRM, SIG_IGN);
    alarm(0);
}

/* Every other signal goes back to its default action. */
static void restore_all_sig_handler(void)
{
    for (int sig = 1; sig < 32; sig++)
        if (sig != SIGUSR1 && sig != SIGALRM)
            signal(sig, SIG_DFL);
}

static void call_exit_handlers(int sig)
{
    /* Each handler leaves the table before it runs, so it runs at most once. */
    while (exit_handler_count > 0) {
        // Taking the handler off the table first also means that a fatal signal raised by a
        // handler continues with the remaining ones instead of starting the same one again.
        vrk_exit_handler_t fn = exit_handler_fn[--exit_handler_count];

        in_exit_handler = 1;
        // The second argument saves the signal mask, so a handler left by a jump does not leave
        // changed blocking behind for the next.
        if (sigsetjmp(exit_handler_jmpbuf, 1) == 0)
            fn(sig);
        in_exit_handler = 0;
    }
}

// Runs the exit handlers, then lets the signal kill the process in its default way, so that a
// waiting parent sees the real signal. Helpers have an empty table, so for them SIGTERM still ends
// in death by SIGTERM, which vrk_stop_helper checks.
static void fatal_sig_handler(int sig)
{
    quiet_async_signals();
    restore_all_sig_handler();

    if (exit_handler_count > 0)
        call_exit_handlers(sig);

    /* The signal's default action does not flush what the test printed. */
    fflush(stdout);
    // Sent to this very thread. The signal is blocked while its handler runs, so it takes effect,
    // now with the default action, when the handler returns.
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
}

static void vrk_atexit_handler(void)
{
    quiet_async_signals();
    restore_all_sig_handler();

    if (exit_handler_disabled)
        return;

    call_exit_handlers(0);

    /*
     * A handler failed: the exit must not look like a success. A status
     * that already reports a failure stays as it is.
     */
    if (exit_handler_failure != 0 &&
        (pending_exit_status == -1 || pending_exit_status == 0 || pending_exit_status == 77)) {
        // _exit skips the C library's flush, so buffered output has to be written first. For
        // example, status 0 with a handler that failed with 1 ends as 1, while 79 stays 79.
        fflush(NULL);
        _exit(exit_handler_failure);
    }
}

/*
 * The leak checker of a sanitizer build is the exit function registered
 * first, so it runs after every other one; when it finds a leak it ends the
 * process at once, before the C library flushes its streams. Registered as
 * the program loads, this flush runs after the program's own exit functions
 * (and the harness's exit handlers) and just before that check, so what
 * the program printed still reaches its reader.
 */
static void flush_at_exit(void)
{
    fflush(NULL);
}

__attribute__((constructor)) static void register_flush_at_exit(void)
{
    atexit(flush_at_exit);
}

static bool install_sig_handler(int sig, void (*handler)(int))
{
    return signal(sig, handler) != SIG_ERR;
}

// Adding a function that is already in the table does nothing, so callers such as __vrk_fork can
// call this each time. The table holds 10 entries.
void vrk_install_exit_handler(vrk_exit_handler_t fn)
{
    int i;

    for (i = 0; i < exit_handler_count; i++)
        if (exit_handler_fn[i] == fn)
            return;

    vrk_assert(exit_handler_count < MAX_EXIT_HANDLERS);

    exit_handler_fn[exit_handler_count] = fn;
    exit_handler_count++;

    // The signals and the atexit function are set up with the first entry only. A forked child
    // starts again from an empty table, so its first entry sets them up again; a repeated atexit
    // call then finds the table empty.
    if (exit_handler_count > 1)
        return;

    for (i = 0; i < (int)(sizeof(handled_signals) / sizeof(handled_signals[0])); i++) {
        if (!install_sig_handler(handled_signals[i], fatal_sig_handler))
            goto err;
    }

    if (atexit(vrk_atexit_handler))
        goto err;

    return;

err:
    restore_all_sig_handler();
    exit_handler_count--;

    vrk_assert_f(0, "failed to install the signal handler\n");
}

// Blocks the handled signals and makes a normal exit skip the handlers, until
// vrk_enable_exit_handler. A second call changes nothing, so the mask saved by the first is not
// overwritten.
void vrk_disable_exit_handler(void)
{
    sigset_t set;

    if (exit_handler_disabled)
        return;

    sigemptyset(&set);
    for (int sig : handled_signals)
        sigaddset(&set, sig);

    if (sigprocmask(SIG_BLOCK, &set, &saved_sig_mask)) {
        perror("sigprocmask");
        return;
    }

    exit_handler_disabled = true;
}

void vrk_enable_exit_handler(void)
{
    if (!exit_handler_disabled)
        return;

    // Fatal signals that arrived while blocked are delivered as the old mask returns, and then run
    // the handlers as usual.
    if (sigprocmask(SIG_SETMASK, &saved_sig_mask, NULL)) {
        perror("sigprocmask");
        return;
    }

    exit_handler_disabled = false;
}

static void common_exit_handler(int sig)
{
    low_mem_killer_disable(false);

    /* A normal exit must have gone through vrk_exit(). */
    vrk_internal_assert(sig != 0 || vrk_exit_called);
}

/* ---- Test children ------------------------------------------------------- */

static void children_exit_handler(int sig)
{
    (void)sig;

    // Stopping on errors other than EINTR keeps the loop from hanging on a child that was already
    // reaped.
    for (int i = 0; i < num_test_children; i++) {
        int status;
        while (waitpid(test_children[i], &status, 0) == -1 && errno == EINTR)
            ;
    }
    num_test_children = 0;
}

static void reset_helper_process_list(void)
{
    for (int i = 0; i < (int)(sizeof(helper_process_pids) / sizeof(helper_process_pids[0])); i++)
        helper_process_pids[i] = -1;
    helper_process_count = 0;
}

// Returns true in the child and false in the parent. The child drops the inherited exit handlers
// and helper list, so its exit neither undoes the parent's settings nor stops the parent's
// helpers.
bool __vrk_fork(void)
{
    pid_t pid;
    int index;

    vrk_internal_assert(!test_with_subtests || in_subtest);
    vrk_internal_assert(!test_child);

    // Installed before the fork, so that a child is waited for even if the parent fails right
    // afterwards.
    vrk_install_exit_handler(children_exit_handler);

    if (num_test_children >= test_children_sz) {
        // Room for 4 children at first, then doubled: the fifth child grows the table to 8.
        test_children_sz = test_children_sz ? test_children_sz * 2 : 4;
        test_children = (pid_t *)realloc(test_children, sizeof(pid_t) * (size_t)test_children_sz);
        vrk_assert(test_children);
    }

    // Unflushed output would be copied into the child and printed twice.
    fflush(NULL);

    index = num_test_children++;
    pid = fork();
    test_children[index] = pid;
    if (pid == -1) {
        /* Nothing was forked: never wait on this entry. */
        num_test_children--;
        vrk_assert(0);
    }

    if (pid > 0)
        return false;

    test_child = true;
    exit_handler_count = 0;
    reset_helper_process_list();
    oom_adjust_for_doom();
    return true;
}

// Waits for one unreaped child to end, stores its wait status and returns its index. It polls the
// process descriptors, which become readable when their process ends.
static int wait_any_test_child(const int *pidfds, bool *reaped, int *status)
{
    struct pollfd pfd[num_test_children];
    int map[num_test_children];
    int n = 0;

    for (int i = 0; i < num_test_children; i++) {
        if (reaped[i] || pidfds[i] < 0)
            continue;
        pfd[n].fd = pidfds[i];
        pfd[n].events = POLLIN;
        pfd[n].revents = 0;
        // The poll array is packed, so its positions differ from the children's. With child 0
        // already reaped, position 0 stands for child 1.
        map[n++] = i;
    }

    /* Without process descriptors, wait for the children in fork order. */
    for (int i = 0; n == 0 && i < num_test_children; i++) {
        if (reaped[i])
            continue;
        while (waitpid(test_children[i], status, 0) == -1) {
            if (errno != EINTR) {
                *status = 0;
                break;
            }
        }
        return i;
    }

    for (;;) {
        int ret = poll(pfd, (nfds_t)n, -1);
        if (ret < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int k = 0; k < n; k++) {
            if (pfd[k].revents) {
                int i = map[k];
                while (waitpid(test_children[i], status, 0) == -1) {
                    if (errno != EINTR) {
                        *status = 0;
                        break;
                    }
                }
                return i;
            }
        }
    }

    /* poll failed: fall back to the first child left. */
    for (int k = 0; k < n; k++) {
        int i = map[k];
        while (waitpid(test_children[i], status, 0) == -1) {
            if (errno != EINTR) {
                *status = 0;
                break;
            }
        }
        return i;
    }
    return -1;
}

/*
 * Reap the test children by pid, in the order they end, so that a helper
 * process running beside the test is never reaped here.
 */
void vrk_waitchildren(void)
{
    // Holds the first failure. Once it is set, the deaths caused by the SIGKILL below are
    // collected without being reported.
    int err = 0;
    int count;

    vrk_internal_assert(!test_child);

    count = num_test_children;
    if (count > 0) {
        int pidfds[count];
        bool reaped[count];

        for (int i = 0; i < count; i++) {
            reaped[i] = false;
            // Where the call fails this holds -1, and the child is waited for by pid once no
            // descriptors are left to poll.
            pidfds[i] = (int)syscall(SYS_pidfd_open, test_children[i], 0);
        }

        for (int done = 0; done < count; done++) {
            int status = 0;
            int c = wait_any_test_child(pidfds, reaped, &status);

            if (c < 0)
                break;
            reaped[c] = true;
            if (pidfds[c] >= 0) {
                close(pidfds[c]);
                pidfds[c] = -1;
            }

            if (err == 0 && status != 0) {
                if (WIFEXITED(status)) {
                    printf("child %i failed with exit status %i\n", c, WEXITSTATUS(status));
                    err = WEXITSTATUS(status);
                } else if (WIFSIGNALED(status)) {
                    printf("child %i died with signal %i, %s\n", c, WTERMSIG(status),
                           strsignal(WTERMSIG(status)));
                    // Uses the shell's convention: a child killed by signal 11 gives 128 + 11 =
                    // 139.
                    err = 128 + WTERMSIG(status);
                }
                // One failure ends the whole group, so the test does not wait for siblings that
                // may depend on the failed child.
                for (int i = 0; i < count; i++)
                    if (!reaped[i])
                        kill(test_children[i], SIGKILL);
            }
        }

        for (int i = 0; i < count; i++)
            if (pidfds[i] >= 0)
                close(pidfds[i]);
    }

    // Cleared before vrk_fail, which does not return; otherwise the exit handler would wait again
    // for pids that are already reaped.
    num_test_children = 0;
    if (err)
        vrk_fail(err);
}

/* ---- Helper processes ---------------------------------------------------- */

static void fork_helper_exit_handler(int sig)
{
    (void)sig;

    for (int i = 0; i < (int)(sizeof(helper_process_pids) / sizeof(helper_process_pids[0])); i++) {
        pid_t pid = helper_process_pids[i];
        int status;

        if (pid != -1) {
            kill(pid, SIGTERM);
            while (waitpid(pid, &status, 0) == -1 && errno == EINTR)
                ;
            helper_process_pids[i] = -1;
            helper_process_count--;
        }
    }

    vrk_internal_assert(helper_process_count == 0);
}

// Returns true in the helper and false in the test. The slot number in proc leads back to the pid
// table, where the exit handler finds helpers that were not stopped. At most four can run at once.
bool __vrk_fork_helper(struct vrk_helper_process *proc)
{
    pid_t pid, parent;
    int id;
    int tmp_count;

    vrk_internal_assert(!proc->running);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    vrk_internal_assert(helper_process_count < (sizeof(helper_process_pids)/sizeof(helper_process_pids[0])));
#pragma GCC diagnostic pop

    for (id = 0; helper_process_pids[id] != -1; id++)
        ;

    // Has to come before the count is saved, so that the restored count includes this handler.
    vrk_install_exit_handler(fork_helper_exit_handler);

    /* The helper starts with an empty exit-handler table. */
    tmp_count = exit_handler_count;
    exit_handler_count = 0;

    parent = getpid();
    fflush(NULL);

    switch (pid = fork()) {
    case -1:
        exit_handler_count = tmp_count;
        vrk_assert(0);
    case 0:
        reset_helper_process_list();
        num_test_children = 0;
        in_helper = true;
        helper_parent_pid = parent;
        /* A helper must never outlive the test it works on. */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no signal would come. A
        // changed parent pid reveals that; _exit leaves without running inherited exit functions.
        if (getppid() != parent)
            _exit(0);
        oom_adjust_for_doom();
        return true;
    default:
        exit_handler_count = tmp_count;
        proc->id = id;
        proc->pid = pid;
        proc->running = true;
        helper_process_pids[id] = pid;
        helper_process_count++;
        return false;
    }
}

pid_t vrk_helper_parent(void)
{
    return helper_parent_pid;
}

// When the parent dies, the process gets another parent, so the pids differ. Outside a helper the
// stored pid is 0 and the result is false.
bool vrk_helper_parent_alive(void)
{
    return helper_parent_pid > 0 && getppid() == helper_parent_pid;
}

static int __waitpid(pid_t pid)
{
    int status = -1;

    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// Waits for the helper to end by itself and frees its slot. Returns the raw wait status, to be
// read with macros such as WIFEXITED, or -1 if waiting failed.
int vrk_wait_helper(struct vrk_helper_process *proc)
{
    int status;

    vrk_internal_assert(proc->running);

    status = __waitpid(proc->pid);

    proc->running = false;
    helper_process_pids[proc->id] = -1;
    helper_process_count--;

    return status;
}

// Expects the helper to die from the signal sent here. One that had already exited by itself fails
// the check, so such helpers belong with vrk_wait_helper.
void vrk_stop_helper(struct vrk_helper_process *proc)
{
    int status;

    kill(proc->pid, proc->use_SIGKILL ? SIGKILL : SIGTERM);
    status = vrk_wait_helper(proc);
    vrk_internal_assert(WIFSIGNALED(status) &&
                        WTERMSIG(status) == (proc->use_SIGKILL ? SIGKILL : SIGTERM));
}

/* ---- Time-outs ----------------------------------------------------------- */

static void vrk_alarm_handler(int signal)
{
    (void)signal;

    // Set before vrk_fail, which does not return. After a time-out in a subtest the later ones
    // report SKIP; in a fixture vrk_fail changes this to FAIL.
    skip_subtests_henceforth = SKIP;
    vrk_fail(78);
}

// Each call replaces the time left from the previous one. Zero cancels the alarm and leaves the
// installed handler in place.
void vrk_set_timeout(unsigned int seconds)
{
    struct sigaction sa;

    if (seconds > 0) {
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = vrk_alarm_handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGALRM, &sa, NULL);
    }

    alarm(seconds);
}
