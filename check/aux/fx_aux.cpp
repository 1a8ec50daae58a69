// Runs one auxiliary as FX_MODE says and prints what a check needs to see.
#include "drmtest.h"
#include "vrk_debugfs.h"
#include "vrk_aux.h"
#include "vrk_core.h"
#include "zelto_bufmgr.h"

#include <fcntl.h>
#include <grp.h>
#include <time.h>
#include <string.h>
#include <unistd.h>

// An unset FX_MODE matches no mode, so main then falls through to its last return.
static bool mode(const char *m)
{
    const char *v = getenv("FX_MODE");
    return v && strcmp(v, m) == 0;
}

static unsigned exchanges;
// Passed as the exchange callback, so the count of exchanges can be printed beside the permuted
// array.
static void counting_exchange(void *array, unsigned i, unsigned j)
{
    exchanges++;
    vrk_exchange_int(array, i, j);
}

int main(int argc, char **argv)
{
    if (mode("progress")) {
        uint64_t total = strtoull(argv[1], NULL, 10);
        if (getenv("FX_WARN_THRESHOLD"))
            vrk_log_level = VRK_LOG_WARN;
        for (uint64_t i = 0; i < total; i++)
            vrk_progress("hdr ", i, total);
        vrk_print_activity();
        return 0;
    }
    if (mode("permute")) {
        unsigned size = (unsigned)atoi(argv[1]);
        // Room for 64 entries, which bounds the size argument; the checks ask for 40 at the most.
        int a[64];
        for (unsigned i = 0; i < size; i++)
            a[i] = (int)i;
        // Seeding from the argument is what lets two runs with the same size and seed be compared
        // for equal output.
        srandom((unsigned)atoi(argv[2]));
        vrk_permute_array(a, size, counting_exchange);
        for (unsigned i = 0; i < size; i++)
            printf("%d ", a[i]);
        printf("exchanges=%u\n", exchanges);
        return 0;
    }
    if (mode("drop_root")) {
        vrk_drop_root();
        gid_t groups[8];
        int n = getgroups(8, groups);
        printf("uid=%d gid=%d groups=%d\n", (int)getuid(), (int)getgid(), n);
        // The check expects this call to end the program with a failed assertion, so the line
        // after it shows up only if that did not happen.
        vrk_drop_root();
        printf("dropped twice\n");
        return 0;
    }
    if (mode("keypress")) {
        vrk_debug_wait_for_keypress("modeset");
        printf("continued\n");
        return 0;
    }
    if (mode("pm_status")) {
        // Points the status reader at an ordinary file, so a check can feed it any text without
        // the runtime PM set-up.
        pm_status_fd = open(argv[1], O_RDONLY);
        printf("status %d\n", (int)vrk_get_runtime_pm_status());
        return 0;
    }
    if (mode("runtime_pm")) {
        bool ok = vrk_setup_runtime_pm();
        printf("setup %d\n", ok);
        if (!ok)
            return 0;
        printf("again %d\n", vrk_setup_runtime_pm());
        printf("suspended %d\n", vrk_wait_for_pm_status(VRK_RUNTIME_PM_STATUS_SUSPENDED));
        /* Holding forcewake keeps the GPU awake. */
        int fw = vrk_open_forcewake_handle();
        printf("active %d\n", vrk_wait_for_pm_status(VRK_RUNTIME_PM_STATUS_ACTIVE));
        close(fw);
        printf("suspended again %d\n", vrk_wait_for_pm_status(VRK_RUNTIME_PM_STATUS_SUSPENDED));
        return 0;
    }
    if (mode("suspend")) {
        vrk_system_suspend_autoresume();
        printf("resumed\n");
        return 0;
    }
    if (mode("trash")) {
        int fd = drm_open_any();
        drm_zelto_bufmgr *bufmgr = drm_zelto_bufmgr_gem_init(fd, 4096);
        vrk_init_aperture_trashers(bufmgr);
        vrk_trash_aperture();
        vrk_cleanup_aperture_trashers();
        drm_zelto_bufmgr_destroy(bufmgr);
        printf("trashed\n");
        return 0;
    }
    if (mode("signal_rate")) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        vrk_fork_signal_helper();
        // An interrupted nanosleep stores the time still to go in left, and the loop sleeps on
        // with it. The signals therefore cannot cut the measured second short.
        struct timespec left = {1, 0};
        while (nanosleep(&left, &left) != 0)
            ;
        // Read before the helper is stopped, because the check expects sig_stat to be 0 when it is
        // printed afterwards.
        long long got = sig_stat;
        vrk_stop_signal_helper();
        clock_gettime(CLOCK_MONOTONIC, &b);
        // The nanosecond difference may be negative: from 10.9 s to 12.0 s gives 2 - 0.9 = 1.1.
        double s = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) * 1e-9;
        printf("%lld %.3f %lld\n", got, s, (long long)sig_stat);
        return 0;
    }
    if (mode("boolean")) {
        // Any argument at all makes the default true.
        printf("%d\n", vrk_check_boolean_env_var("FX_BOOL", argc > 1));
        return 0;
    }
    return 3;
}
