/*
 * A test that runs a subtest and returns from main without vrk_exit: the
 * harness's exit handler aborts the process.
 */
#include "vrk_core.h"

int main(int argc, char **argv)
{
    char prog[] = "harness_noexit_check";
    char *fake_argv[] = {prog, NULL};
    int fake_argc = 1;

    (void)argc;
    (void)argv;

    vrk_subtest_init(fake_argc, fake_argv);

    vrk_subtest("A")
        ;

    return 0;
}
