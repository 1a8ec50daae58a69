/*
 * Test auxiliaries: the signal and hang helper processes, progress output,
 * environment switches, permutations, aperture trashers, suspend and resume,
 * dropping root, interactive pauses and runtime power-management set-up.
 */
#ifndef VRK_AUX_H
#define VRK_AUX_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* SIGUSR1 signals received from the signal helper since it was last stopped. */
extern volatile long long sig_stat;

void vrk_fork_signal_helper(void);
void vrk_stop_signal_helper(void);
bool vrk_fork_hang_helper(void);
void vrk_stop_hang_helper(void);

void vrk_progress(const char *header, uint64_t i, uint64_t total);
void vrk_print_activity(void);

bool vrk_check_boolean_env_var(const char *env_var, bool default_value);
bool vrk_aub_dump_enabled(void);

void vrk_exchange_int(void *array, unsigned i, unsigned j);
void vrk_permute_array(void *array, unsigned size,
                       void (*exchange_func)(void *array, unsigned i, unsigned j));

typedef struct drm_zelto_bufmgr drm_zelto_bufmgr;

void vrk_init_aperture_trashers(drm_zelto_bufmgr *bufmgr);
void vrk_trash_aperture(void);
void vrk_cleanup_aperture_trashers(void);

void vrk_system_suspend_autoresume(void);
void vrk_drop_root(void);
void vrk_debug_wait_for_keypress(const char *key);

/* Runtime power management of the GPU at 0000:00:02.0. */
enum vrk_runtime_pm_status {
    VRK_RUNTIME_PM_STATUS_ACTIVE = 0,
    VRK_RUNTIME_PM_STATUS_SUSPENDED = 1,
    VRK_RUNTIME_PM_STATUS_SUSPENDING = 2,
    VRK_RUNTIME_PM_STATUS_RESUMING = 3,
    VRK_RUNTIME_PM_STATUS_UNKNOWN = 4,
};

extern int pm_status_fd;

bool vrk_setup_runtime_pm(void);
enum vrk_runtime_pm_status vrk_get_runtime_pm_status(void);
bool vrk_wait_for_pm_status(enum vrk_runtime_pm_status status);

/* Lets the device of the power control file CONTROL suspend itself
 * ("auto"), checking that the file reads it back. */
void vrk_set_runtime_pm_auto(const char *control);
/* The status a runtime_status text names: only a whole status line counts,
 * so an empty or cut text names none (false). */
bool vrk_parse_runtime_pm_status(const char *text, enum vrk_runtime_pm_status *status);
/* Whether the function at 0000:00:03.0 is an audio controller, the only
 * kind whose power control the set-ups may touch. */
bool vrk_audio_function_present(void);

#ifdef __cplusplus
}
#endif

#endif /* VRK_AUX_H */
