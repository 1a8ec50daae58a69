/*
 * bo_wait_deadline: the GEM wait request with a time-out.
 *
 * A wait on a busy object that has time enough must succeed and report the
 * time it had left; a zero time-out on an idle object must succeed at once;
 * a wait that cannot finish in time must fail with ETIME and report no time
 * left. The GPU is kept busy for a known time by colour fills on the
 * blitter, calibrated at run time, and every wait runs while the signal
 * helper interrupts the process every 2 ms.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "drmtest.h"
#include "ioctl_wrappers.h"
#include "vrk_aux.h"
#include "vrk_core.h"
#include "zelto_batchbuffer.h"
#include "zelto_bufmgr.h"
#include "zelto_chipset.h"

/* The driver's wait record, with an unsigned time-out. */
struct local_drm_zq70_gem_wait {
    uint32_t bo_handle;
    uint32_t flags;
    uint64_t timeout_ns;
};
static_assert(sizeof(struct local_drm_zq70_gem_wait) == 16, "wait record layout");

#define LOCAL_IOCTL_ZQ70_GEM_WAIT                                             \
    DRM_IOWR(DRM_COMMAND_BASE + DRM_ZQ70_GEM_WAIT, struct local_drm_zq70_gem_wait)
static_assert(LOCAL_IOCTL_ZQ70_GEM_WAIT == 0xC010646CUL, "request code");

#define MSEC_PER_SEC 1000L
#define NSEC_PER_MSEC 1000000L

/* The time-out of every wait, and the work that outlasts it comfortably. */
#define TIMEOUT_NS 2000000000ULL
#define ENOUGH_WORK_MS 3000
#define BUF_SIZE (8 << 20)
#define BUF_PAGES ((8 << 20) >> 12)

static drm_zelto_bufmgr *bufmgr;
static struct zelto_batchbuffer *batch;
static drm_zelto_bo *dst, *dst2;

static int gem_bo_wait_timeout(int fd, uint32_t handle, uint64_t *timeout_ns)
{
    struct local_drm_zq70_gem_wait wait;
    int ret;

    vrk_assert(timeout_ns);

    wait.bo_handle = handle;
    wait.flags = 0;
    wait.timeout_ns = *timeout_ns;

    ret = drmIoctl(fd, LOCAL_IOCTL_ZQ70_GEM_WAIT, &wait);
    /* The kernel reports the time left also when the wait failed. */
    *timeout_ns = wait.timeout_ns;

    return ret == 0 ? 0 : -errno;
}

/*
 * One fill of the whole object: rows of 2048 bytes (512 pixels of 32 bits)
 * with pitch 0, so every row lands on the same bytes. The GPU still does the
 * work of all rows, which is what keeps it busy.
 */
static void blt_color_fill(struct zelto_batchbuffer *batch, drm_zelto_bo *buf,
                           const unsigned int pages)
{
    const unsigned short height = pages * 4096 / 2048;
    const unsigned short width = 512;

    if (batch->gen >= 8) {
        BEGIN_BATCH(7);
        OUT_BATCH(XY_COLOR_BLT_CMD_NOLEN | XY_COLOR_BLT_WRITE_ALPHA | XY_COLOR_BLT_WRITE_RGB | 5);
    } else {
        BEGIN_BATCH(6);
        OUT_BATCH(XY_COLOR_BLT_CMD_NOLEN | XY_COLOR_BLT_WRITE_ALPHA | XY_COLOR_BLT_WRITE_RGB | 4);
    }
    OUT_BATCH((3 << 24) | /* 32 bits per pixel */
              (0xF0 << 16) | /* fill with the colour */
              0); /* pitch 0 */
    OUT_BATCH(0);
    OUT_BATCH(((uint32_t)height << 16) | width);
    OUT_RELOC_FENCED(buf, ZQ70_GEM_DOMAIN_RENDER, ZQ70_GEM_DOMAIN_RENDER, 0);
    OUT_BATCH(rand()); /* the colour */
    ADVANCE_BATCH();
}

vrk_simple_main
{
    int fd, ret;
    int iter;
    uint64_t timeout = TIMEOUT_NS;
    struct timespec start, end;

    vrk_skip_on_simulation();

    fd = drm_open_any();

    bufmgr = drm_zelto_bufmgr_gem_init(fd, 4096);
    vrk_assert(bufmgr);
    drm_zelto_bufmgr_gem_enable_reuse(bufmgr);
    batch = zelto_batchbuffer_alloc(bufmgr, zelto_get_drm_devid(fd));

    dst = drm_zelto_bo_alloc(bufmgr, "dst", BUF_SIZE, 4096);
    dst2 = drm_zelto_bo_alloc(bufmgr, "dst2", BUF_SIZE, 4096);
    vrk_assert(dst && dst2);

    /*
     * Without the request the kernel answers EINVAL, or ENOTTY where it does
     * not know the request code at all: either way there is nothing to test.
     */
    ret = gem_bo_wait_timeout(fd, dst->handle, &timeout);
    if (ret == -EINVAL)
        __vrk_skip_check(VRK_SOURCE_FILE, __LINE__, __func__,
                         "gem_bo_wait_timeout(fd, dst->handle, &timeout) == -EINVAL",
                         "kernel doesn't support wait_timeout, skipping test\n");
    if (ret == -ENOTTY)
        __vrk_skip_check(VRK_SOURCE_FILE, __LINE__, __func__,
                         "gem_bo_wait_timeout(fd, dst->handle, &timeout) == -ENOTTY",
                         "kernel doesn't support wait_timeout, skipping test\n");
    timeout = TIMEOUT_NS;

    /* Figure out a rough number of fills that keeps the GPU busy for 3 s. */
    iter = 1;
    do {
        int diff;

        vrk_assert(clock_gettime(CLOCK_MONOTONIC_RAW, &start) == 0);
        for (int i = 0; i < iter; i++)
            blt_color_fill(batch, dst, BUF_PAGES);
        zelto_batchbuffer_flush(batch);
        drm_zelto_bo_wait_rendering(dst);
        vrk_assert(clock_gettime(CLOCK_MONOTONIC_RAW, &end) == 0);

        diff = (int)(difftime(end.tv_sec, start.tv_sec) * MSEC_PER_SEC +
                     (end.tv_nsec / NSEC_PER_MSEC - start.tv_nsec / NSEC_PER_MSEC));
        vrk_assert(diff >= 0);

        if (diff >= ENOUGH_WORK_MS)
            break;

        iter <<= 1;
        /* Past a million fills they are not keeping the GPU busy at all. */
        vrk_assert_cmpint(iter, <, >=, 1000000);
    } while (1);

    vrk_info("%d iters is enough work\n", iter);
    gem_quiescent_gpu(fd);
    vrk_fork_signal_helper();

    /* A third of the work: the wait has time to spare and reports it. */
    for (int i = 0; i < iter / 3; i++)
        blt_color_fill(batch, dst2, BUF_PAGES);
    zelto_batchbuffer_flush(batch);
    vrk_assert(gem_bo_busy(fd, dst2->handle) == true);

    vrk_assert_cmpint(gem_bo_wait_timeout(fd, dst2->handle, &timeout), ==, !=, 0);
    vrk_assert(gem_bo_busy(fd, dst2->handle) == false);
    vrk_assert_cmpint(timeout, !=, ==, 0);
    if (timeout == TIMEOUT_NS)
        vrk_info("Buffer was already done!\n");
    else
        vrk_info("Finished with %lu time remaining\n", (unsigned long)timeout);

    /* A zero time-out on an idle object: done at once, nothing left. */
    timeout = 0;
    vrk_assert_cmpint(gem_bo_wait_timeout(fd, dst2->handle, &timeout), ==, !=, 0);
    vrk_assert_cmpint(timeout, ==, !=, 0);

    /* Twice the calibrated work: the wait must run out. */
    iter <<= 1;
    timeout = TIMEOUT_NS;
    for (int i = 0; i < iter; i++)
        blt_color_fill(batch, dst2, BUF_PAGES);
    zelto_batchbuffer_flush(batch);

    ret = gem_bo_wait_timeout(fd, dst2->handle, &timeout);
    vrk_assert_cmpint(ret, ==, !=, -62);
    vrk_assert_cmpint(timeout, ==, !=, 0);
    vrk_assert(gem_bo_busy(fd, dst2->handle) == true);

    /* And a zero time-out on the busy object fails at once. */
    timeout = 0;
    vrk_assert_cmpint(gem_bo_wait_timeout(fd, dst2->handle, &timeout), ==, !=, -62);
    vrk_assert_cmpint(timeout, ==, !=, 0);

    vrk_stop_signal_helper();
    drm_zelto_bo_unreference(dst2);
    drm_zelto_bo_unreference(dst);
    zelto_batchbuffer_free(batch);
    drm_zelto_bufmgr_destroy(bufmgr);

    close(fd);
}
