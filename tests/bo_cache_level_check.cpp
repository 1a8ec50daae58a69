/*
 * bo_cache_level_check: partial CPU access to a snooped buffer object.
 *
 * After the blitter has written the object, a CPU read of part of it must
 * see the GPU's data; after the CPU has written part of it, a blit that reads
 * it must see the CPU's data, and the rest of the object must be untouched.
 * Data travel to and from the object under test through a staging object of
 * the default caching level that is filled and checked through the GTT.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "drmtest.h"
#include "ioctl_wrappers.h"
#include "vrk_aux.h"
#include "vrk_core.h"
#include "zelto_batchbuffer.h"
#include "zelto_bufmgr.h"
#include "zelto_chipset.h"

static drm_zelto_bufmgr *bufmgr;
static struct zelto_batchbuffer *batch;

static drm_zelto_bo *scratch_bo;
static drm_zelto_bo *staging_bo;
#define BO_SIZE (4 * 4096)
static uint32_t devid;
static uint64_t mappable_gtt_limit;
static int fd;
static int flags;

#define ROUNDS 1000

/* What the device lets the CPU do coherently with a snooped object. */
#define TEST_READ 0x1
#define TEST_WRITE 0x2
#define TEST_BOTH (TEST_READ | TEST_WRITE)

static void copy_bo(drm_zelto_bo *src, drm_zelto_bo *dst)
{
    zelto_copy_bo(batch, dst, src, BO_SIZE);
}

static void blt_bo_fill(drm_zelto_bo *tmp_bo, drm_zelto_bo *bo, uint8_t val)
{
    uint8_t *gtt_ptr;

    do_or_die(drm_zelto_gem_bo_map_gtt(tmp_bo));
    gtt_ptr = (uint8_t *)tmp_bo->virt;
    memset(gtt_ptr, val, BO_SIZE);
    drm_zelto_gem_bo_unmap_gtt(tmp_bo);

    /*
     * A blit into an object that still sits in the mappable aperture can
     * leave stale data behind on these parts: push it out first.
     */
    if (bo->offset < mappable_gtt_limit &&
        (zelto_gen(devid) >= 4 || zelto_is_gen3_family(devid)))
        vrk_trash_aperture();

    copy_bo(tmp_bo, bo);
}

/* Checks bytes [from, to) of a mapping; the first mismatch fails the subtest. */
static void check_range(const uint8_t *ptr, int from, int to, int start, int len, uint8_t val)
{
    for (int j = from; j < to; j++) {
        if (ptr[j] != val) {
            printf("mismatch at %i, partial=[%d+%d] got: %i, expected: %i\n", j, start, len,
                   ptr[j], val);
            vrk_fail(1);
        }
    }
}

/* Bytes [start, start + len) must hold inside, every other byte outside. */
static void check_partial_write(const uint8_t *ptr, int start, int len, uint8_t outside,
                                uint8_t inside)
{
    check_range(ptr, 0, start, start, len, outside);
    check_range(ptr, start, start + len, start, len, inside);
    check_range(ptr, start + len, BO_SIZE, start, len, outside);
}

static void draw_range(int *start, int *len)
{
    *start = random() % BO_SIZE;
    *len = random() % (BO_SIZE - *start) + 1;
}

vrk_main
{
    int i, j;
    uint8_t *cpu_ptr;
    uint8_t *gtt_ptr;
    int start, len;
    uint8_t val;

    vrk_fixture {
        flags = TEST_BOTH;
        srandom(0xdeadbeef);

        fd = drm_open_any();

        gem_require_caching(fd);

        devid = zelto_get_drm_devid(fd);
        /* Generation 2 snoops only the CPU's writes, never the GPU's. */
        if (zelto_gen(devid) == 2)
            flags &= ~TEST_READ;
        if (zelto_is_gen4_first(devid)) {
            /* The first generation-4 parts snoop nothing reliably. */
            vrk_info("coherency broken on zq40g/gm\n");
            flags = 0;
        }

        bufmgr = drm_zelto_bufmgr_gem_init(fd, 4096);
        vrk_assert(bufmgr);
        batch = zelto_batchbuffer_alloc(bufmgr, devid);

        scratch_bo = drm_zelto_bo_alloc(bufmgr, "scratch bo", BO_SIZE, 4096);
        vrk_assert(scratch_bo);
        gem_set_caching(fd, scratch_bo->handle, ZQ70_CACHING_CACHED);

        staging_bo = drm_zelto_bo_alloc(bufmgr, "staging bo", BO_SIZE, 4096);
        vrk_assert(staging_bo);

        vrk_init_aperture_trashers(bufmgr);
        mappable_gtt_limit = gem_mappable_aperture_size();
    }

    vrk_subtest("reads") {
        vrk_require(flags & TEST_READ);

        vrk_info("checking partial reads\n");

        for (i = 0; i < ROUNDS; i++) {
            val = i % 256;

            blt_bo_fill(staging_bo, scratch_bo, val);

            /* start is drawn only to keep the random sequence in step */
            draw_range(&start, &len);

            do_or_die(drm_zelto_bo_map(scratch_bo, 0));
            cpu_ptr = (uint8_t *)scratch_bo->virt;
            for (j = 0; j < len; j++) {
                if (cpu_ptr[j] != val) {
                    printf("mismatch at %i, got: %i, expected: %i\n", j, cpu_ptr[j], val);
                    vrk_fail(1);
                }
            }
            drm_zelto_bo_unmap(scratch_bo);

            vrk_progress("partial reads test: ", i, ROUNDS);
        }
    }

    vrk_subtest("writes") {
        vrk_require(flags & TEST_WRITE);

        vrk_info("checking partial writes\n");

        for (i = 0; i < ROUNDS; i++) {
            val = i % 256;

            blt_bo_fill(staging_bo, scratch_bo, val);

            draw_range(&start, &len);

            do_or_die(drm_zelto_bo_map(scratch_bo, 1));
            cpu_ptr = (uint8_t *)scratch_bo->virt;
            memset(cpu_ptr + start, (uint8_t)(val + 63), len);
            drm_zelto_bo_unmap(scratch_bo);

            copy_bo(scratch_bo, staging_bo);
            do_or_die(drm_zelto_gem_bo_map_gtt(staging_bo));
            gtt_ptr = (uint8_t *)staging_bo->virt;

            check_partial_write(gtt_ptr, start, len, val, (uint8_t)(val + 63));

            drm_zelto_gem_bo_unmap_gtt(staging_bo);

            vrk_progress("partial writes test: ", i, ROUNDS);
        }
    }

    vrk_subtest("read-writes") {
        vrk_require((flags & TEST_BOTH) == TEST_BOTH);

        vrk_info("checking partial writes after partial reads\n");

        for (i = 0; i < ROUNDS; i++) {
            val = i % 256;

            blt_bo_fill(staging_bo, scratch_bo, val);

            /* partial read */
            draw_range(&start, &len);

            do_or_die(drm_zelto_bo_map(scratch_bo, 0));
            cpu_ptr = (uint8_t *)scratch_bo->virt;
            for (j = 0; j < len; j++) {
                if (cpu_ptr[j] != val) {
                    printf("mismatch in read at %i, got: %i, expected: %i\n", j, cpu_ptr[j],
                           val);
                    vrk_fail(1);
                }
            }
            drm_zelto_bo_unmap(scratch_bo);

            /* Change the value to make sure the write below reaches the GPU. */
            blt_bo_fill(staging_bo, scratch_bo, (uint8_t)(val + 17));

            /* partial write */
            draw_range(&start, &len);

            do_or_die(drm_zelto_bo_map(scratch_bo, 1));
            cpu_ptr = (uint8_t *)scratch_bo->virt;
            memset(cpu_ptr + start, (uint8_t)(val + 63), len);

            copy_bo(scratch_bo, staging_bo);
            do_or_die(drm_zelto_gem_bo_map_gtt(staging_bo));
            gtt_ptr = (uint8_t *)staging_bo->virt;

            check_partial_write(gtt_ptr, start, len, (uint8_t)(val + 17), (uint8_t)(val + 63));

            drm_zelto_gem_bo_unmap_gtt(staging_bo);
            drm_zelto_bo_unmap(scratch_bo);

            vrk_progress("partial read/writes test: ", i, ROUNDS);
        }
    }

    vrk_fixture {
        vrk_cleanup_aperture_trashers();
        drm_zelto_bufmgr_destroy(bufmgr);

        close(fd);
    }
}
