/* Listing prints the subtest names only and ends through vrk_exit. */
#include "vrk_core.h"

int main(int argc, char **argv)
{
    char prog[] = "harness_list_check";
    char list[] = "--list-subtests";
    char *fake_argv[] = {prog, list, NULL};
    int fake_argc = 2;

    (void)argc;
    (void)argv;

    vrk_subtest_init(fake_argc, fake_argv);

    vrk_subtest("A")
        ;

    vrk_exit();
}
