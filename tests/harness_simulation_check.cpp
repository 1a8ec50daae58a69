/*
 * Simulation mode skips a test from every kind of block, and never while
 * only listing.
 */
#include "vrk_core.h"

#include <assert.h>
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

// These four flags pick the child's path through do_fork; main sets them before each call, and the
// child sees them because fork copies the parent's memory.
static bool simple;
static bool list_subtests;
static bool in_fixture;
static bool in_subtest;

// Writable arrays, since argv elements are plain char pointers, which C++ does not let string
// literals initialise.
static char arg0[] = "test";
static char arg_list[] = "--list-subtests";
static char *argv_run[] = {arg0, NULL};
static char *argv_list[] = {arg0, arg_list, NULL};

// Runs one harness life in a child and returns its exit status, so that each case starts with
// harness state untouched by the cases before it.
static int do_fork(void)
{
    int pid, status;

    switch (pid = fork()) {
    case -1:
        vrk_internal_assert(0);
        break;
    case 0:
        if (simple) {
            vrk_simple_init(1, argv_run);
            vrk_skip_on_simulation();
            vrk_exit();
        } else {
            if (list_subtests)
                vrk_subtest_init(2, argv_list);
            else
                vrk_subtest_init(1, argv_run);

            if (in_fixture) {
                vrk_fixture
                    vrk_skip_on_simulation();
            }

            if (in_subtest) {
                vrk_subtest("sim")
                    vrk_skip_on_simulation();
            } else {
                // Outside any block. The empty subtest after it gives a run that is not skipped
                // something to execute, as vrk_exit aborts when no subtest ran.
                vrk_skip_on_simulation();
                vrk_subtest("foo")
                    ;
            }

            vrk_exit();
        }
        break;
    default:
        // A signal can interrupt the wait before status is filled in, so only EINTR retries.
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR)
            ;
        // A child killed by a signal, such as an abort, has no exit status to compare and fails
        // here.
        vrk_internal_assert(WIFEXITED(status));
        return WEXITSTATUS(status);
    }
    // Exit statuses lie in 0 to 255, so -1 matches no expectation in main.
    return -1;
}

// Must precede do_fork, because the child takes its copy of the environment at the fork.
static void set_simulation(const char *value)
{
    vrk_internal_assert(setenv("ZELTO_SIMULATION", value, 1) == 0);
}

int main(int argc, char **argv)
{
    (void)argc;
    (void)argv;

    /* simple tests */
    simple = true;
    set_simulation("1");
    vrk_internal_assert(do_fork() == 77);
    set_simulation("0");
    vrk_internal_assert(do_fork() == 0);

    /* subtests, list mode */
    simple = false;
    // Listing expects 0 under both settings, where the same blocks, when run, give 77 under "1".
    list_subtests = true;
    set_simulation("1");
    vrk_internal_assert(do_fork() == 0);
    set_simulation("0");
    vrk_internal_assert(do_fork() == 0);

    in_fixture = true;
    set_simulation("1");
    vrk_internal_assert(do_fork() == 0);
    set_simulation("0");
    vrk_internal_assert(do_fork() == 0);

    in_fixture = false;
    in_subtest = true;
    set_simulation("1");
    vrk_internal_assert(do_fork() == 0);
    set_simulation("0");
    vrk_internal_assert(do_fork() == 0);

    /* subtests, running */
    simple = false;
    // The flags keep their values between cases, so those left by the listing cases are cleared
    // here.
    list_subtests = false;
    in_fixture = false;
    in_subtest = false;
    set_simulation("1");
    vrk_internal_assert(do_fork() == 77);
    set_simulation("0");
    vrk_internal_assert(do_fork() == 0);

    in_fixture = true;
    set_simulation("1");
    vrk_internal_assert(do_fork() == 77);
    set_simulation("0");
    vrk_internal_assert(do_fork() == 0);

    in_fixture = false;
    in_subtest = true;
    set_simulation("1");
    vrk_internal_assert(do_fork() == 77);
    set_simulation("0");
    vrk_internal_assert(do_fork() == 0);

    return 0;
}
