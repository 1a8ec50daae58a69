/*
 * Test auxiliaries: the signal and hang helper processes, environment
 * switches and the other small services tests share.
 */
#ifndef VRK_AUX_H
#define VRK_AUX_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* SIGUSR1 signals received from the signal helper since it was last stopped. */
extern volatile long long sig_stat;

void vrk_fork_signal_helper(void);
void vrk_stop_signal_helper(void);

bool vrk_check_boolean_env_var(const char *env_var, bool default_value);

#ifdef __cplusplus
}
#endif

#endif /* VRK_AUX_H */
