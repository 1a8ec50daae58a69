/*
 * Render C-state residency: with the GPU idle for 3 seconds, the residency
 * gained in RC6, RC6p and RC6pp together must be close to the time passed.
 */
#include "drmtest.h"
#include "vrk_core.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define SLEEP_DURATION 3000 /* in milliseconds */
#define RC6_FUDGE 900       /* in milliseconds */

static const char sysfs_base_path[] = "/sys/class/drm/card%d/power/%s";

static unsigned int readit(const char *path)
{
    unsigned int ret;
    int scanned;

    FILE *file = fopen(path, "r");
    if (file == NULL) {
        fprintf(stderr, "Couldn't open %s (%d)\n", path, errno);
        abort();
    }
    scanned = fscanf(file, "%u", &ret);
    vrk_assert(scanned == 1);

    fclose(file);

    return ret;
}

/* The deeper states exist on some generations only: a missing one adds 0. */
static unsigned int read_optional(const char *path)
{
    if (access(path, F_OK) != 0)
        return 0;
    return readit(path);
}

vrk_simple_main
{
    const int device = drm_get_card();
    char *path, *pathp, *pathpp;
    FILE *file;
    int fd, ret;
    unsigned int value1, value1p, value1pp, value2, value2p, value2pp;
    int diff;

    vrk_skip_on_simulation();

    /* Use drm_open_any to verify the device is ours. */
    fd = drm_open_any();
    close(fd);

    ret = asprintf(&path, sysfs_base_path, device, "rc6_enable");
    vrk_assert(ret != -1);

    /* The quiesce of the open leaves the GPU idle, but its render C-states
     * may take a while to settle: give them time before measuring. */
    sleep(5);

    file = fopen(path, "r");
    vrk_require(file);
    fclose(file);

    /* With render C-states off there is nothing to measure. */
    vrk_skip_on_f(readit(path) == 0, "render C-states are disabled\n");

    free(path);
    ret = asprintf(&path, sysfs_base_path, device, "rc6_residency_ms");
    vrk_assert(ret != -1);
    ret = asprintf(&pathp, sysfs_base_path, device, "rc6p_residency_ms");
    vrk_assert(ret != -1);
    ret = asprintf(&pathpp, sysfs_base_path, device, "rc6pp_residency_ms");
    vrk_assert(ret != -1);

    value1 = readit(path);
    value1p = read_optional(pathp);
    value1pp = read_optional(pathpp);
    sleep(SLEEP_DURATION / 1000);
    value2 = readit(path);
    value2p = read_optional(pathp);
    value2pp = read_optional(pathpp);

    free(pathpp);
    free(pathp);
    free(path);

    diff = (int)((value2pp + value2p + value2) - (value1pp + value1p + value1));

    if (diff > (SLEEP_DURATION + RC6_FUDGE)) {
        fprintf(stderr, "Diff was too high. That is unpossible\n");
        vrk_fail(1);
    }
    if (diff < (SLEEP_DURATION - RC6_FUDGE)) {
        fprintf(stderr, "GPU was not in RC6 long enough. Check that "
                        "the GPU is as idle as possible (ie. no X, "
                        "running and running no other tests)\n");
        vrk_fail(1);
    }

    vrk_success();
}
