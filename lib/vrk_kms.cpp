/*
 * Display helpers.
 */
#include "vrk_kms.h"

const char *kmstest_pipe_name(enum pipe pipe)
{
    static const char *const names[] = {"A", "B", "C"};

    /* Compared unsigned, so -1 falls outside the table too. */
    if ((unsigned int)pipe >= sizeof(names) / sizeof(names[0]))
        return "invalid";

    return names[pipe];
}
