#include "vrk_aux.h"
#include "vrk_core.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

/* ---- Signal helper ------------------------------------------------------- */

volatile long long sig_stat;
static struct vrk_helper_process signal_helper;

static void sig_handler(int sig)
{
    (void)sig;
    sig_stat = sig_stat + 1;
}

VRK_NORETURN static void signal_helper_process(pid_t pid)
{
    /* Interrupt the test every 2 ms for as long as it runs. */
    for (;;) {
        usleep(2000);
        if (!vrk_helper_parent_alive() || kill(pid, SIGUSR1) != 0)
            exit(0);
    }
}

void vrk_fork_signal_helper(void)
{
    if (vrk_only_list_subtests())
        return;

    signal(SIGUSR1, sig_handler);
    vrk_fork_helper(&signal_helper) {
        signal_helper_process(vrk_helper_parent());
    }
}

void vrk_stop_signal_helper(void)
{
    if (vrk_only_list_subtests())
        return;

    vrk_stop_helper(&signal_helper);
    sig_stat = 0;
}

/* ---- Environment switches ------------------------------------------------ */

bool vrk_check_boolean_env_var(const char *env_var, bool default_value)
{
    const char *val = getenv(env_var);

    if (!val)
        return default_value;
    return strtol(val, NULL, 10) != 0;
}
