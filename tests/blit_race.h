/*
 * The race between blitter copies and CPU access that aperture_blit_race
 * (through GTT mappings) and cpu_blit_race (through CPU mappings) share.
 * The including program defines create_bo, set_bo and cmp_bo.
 */
#ifndef BLIT_RACE_H
#define BLIT_RACE_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "drmtest.h"
#include "ioctl_wrappers.h"
#include "vrk_aux.h"
#include "vrk_core.h"
#include "zelto_batchbuffer.h"
#include "zelto_bufmgr.h"
#include "zelto_chipset.h"

#define MAX_BUFFERS 128
#define WIDTH 512
#define HEIGHT 512
#define INTERRUPTIBLE_LOOPS 10

static drm_zelto_bufmgr *bufmgr;
static struct zelto_batchbuffer *batch;
static int fd;
static int num_buffers;
static drm_zelto_bo *src[MAX_BUFFERS], *dst[MAX_BUFFERS], *dummy;

/* The access functions of the including program. */
static drm_zelto_bo *create_bo(drm_zelto_bufmgr *bufmgr, int width, int height);
static void set_bo(drm_zelto_bo *bo, uint32_t val, int width, int height);
static void cmp_bo(drm_zelto_bo *bo, uint32_t val, int width, int height);

/* ---- the checks ------------------------------------------------------------ */

static void copy(drm_zelto_bo *dst, drm_zelto_bo *src)
{
    zelto_copy_bo(batch, dst, src, (long)WIDTH * HEIGHT * 4);
}

/* Each destination holds something the copies below must replace. */
static void reseed_destinations(uint32_t val)
{
    for (int i = 0; i < num_buffers; i++)
        set_bo(dst[i], ~val, WIDTH, HEIGHT);
}

/* A CPU write to a source must wait until the queued blit has read it. */
static void overwrite_source(void)
{
    int i;

    for (i = 0; i < num_buffers; i++) {
        set_bo(src[i], i, WIDTH, HEIGHT);
        set_bo(dst[i], i, WIDTH, HEIGHT);
    }
    for (i = 0; i < num_buffers; i++)
        copy(dst[i], src[i]);
    for (i = num_buffers; i--;)
        set_bo(src[i], 0xdeadbeef, WIDTH, HEIGHT);
    for (i = 0; i < num_buffers; i++)
        cmp_bo(dst[i], i, WIDTH, HEIGHT);
}

/* A CPU read of a destination must wait until the blit has written it. */
static void early_read(uint32_t val)
{
    int i;

    for (i = num_buffers; i--;)
        set_bo(src[i], val, WIDTH, HEIGHT);
    for (i = 0; i < num_buffers; i++)
        copy(dst[i], src[i]);
    for (i = num_buffers; i--;)
        cmp_bo(dst[i], val, WIDTH, HEIGHT);
}

/* A destination the GPU reads again still holds the copy when the CPU reads it. */
static void gpu_read_after_write(uint32_t val)
{
    int i;

    for (i = num_buffers; i--;)
        set_bo(src[i], val, WIDTH, HEIGHT);
    for (i = 0; i < num_buffers; i++)
        copy(dst[i], src[i]);
    for (i = num_buffers; i--;)
        copy(dummy, dst[i]);
    for (i = num_buffers; i--;)
        cmp_bo(dst[i], val, WIDTH, HEIGHT);
}

vrk_main
{
    vrk_fixture {
        fd = drm_open_any();

        num_buffers = gem_aperture_size(fd) / (1024 * 1024) / 2;
        if (num_buffers > MAX_BUFFERS)
            num_buffers = MAX_BUFFERS;

        bufmgr = drm_zelto_bufmgr_gem_init(fd, 4096);
        vrk_assert(bufmgr);
        drm_zelto_bufmgr_gem_enable_reuse(bufmgr);
        batch = zelto_batchbuffer_alloc(bufmgr, zelto_get_drm_devid(fd));

        for (int i = 0; i < num_buffers; i++) {
            src[i] = create_bo(bufmgr, WIDTH, HEIGHT);
            dst[i] = create_bo(bufmgr, WIDTH, HEIGHT);
        }
        dummy = create_bo(bufmgr, WIDTH, HEIGHT);
    }

    vrk_subtest("overwrite-source")
        overwrite_source();

    vrk_subtest("early-read")
        early_read(0xdeadbeef);

    vrk_subtest("gpu-read-after-write")
        gpu_read_after_write(0xabcdabcd);

    vrk_fork_signal_helper();

    /*
     * Every loop copies values of its own over destinations that hold
     * something else, so that a lost copy or a missing wait shows in every
     * loop, not only in the first. (overwrite-source seeds its
     * destinations itself.)
     */
    vrk_subtest("overwrite-source-interruptible") {
        for (int loop = 0; loop < INTERRUPTIBLE_LOOPS; loop++) {
            gem_quiescent_gpu(fd);
            overwrite_source();
        }
    }

    vrk_subtest("early-read-interruptible") {
        for (int loop = 0; loop < INTERRUPTIBLE_LOOPS; loop++) {
            uint32_t val = 0xdeadbeef + loop;

            gem_quiescent_gpu(fd);
            reseed_destinations(val);
            early_read(val);
        }
    }

    vrk_subtest("gpu-read-after-write-interruptible") {
        for (int loop = 0; loop < INTERRUPTIBLE_LOOPS; loop++) {
            uint32_t val = 0xabcdabcd + loop;

            gem_quiescent_gpu(fd);
            reseed_destinations(val);
            gpu_read_after_write(val);
        }
    }

    vrk_stop_signal_helper();
}

#endif /* BLIT_RACE_H */
