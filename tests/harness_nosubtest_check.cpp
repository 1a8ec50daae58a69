/* A test with subtests that runs none aborts in vrk_exit. */
#include "vrk_core.h"

int main(int argc, char **argv)
{
    char prog[] = "harness_nosubtest_check";
    char *fake_argv[] = {prog, NULL};
    int fake_argc = 1;

    (void)argc;
    (void)argv;

    vrk_subtest_init(fake_argc, fake_argv);

    vrk_exit();
}
