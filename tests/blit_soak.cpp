/*
 * blit_soak: keeps the blitter busy with many small random copies inside
 * one X-tiled 4 MiB object.
 *
 * 1024 batches of 511 copies each, every batch submitted 16 times back to
 * back; the program checks only that every submission is accepted and
 * waits for the GPU once, at the end. Each batch already carries the
 * object's address from the previous execution, so the kernel has to patch
 * relocations only when the object moved. libc's rand is never seeded:
 * every run issues the same copies.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <xf86drm.h>

#include "drmtest.h"
#include "ioctl_wrappers.h"
#include "vrk_core.h"
#include "zelto_batchbuffer.h"
#include "zelto_chipset.h"

#define WIDTH 1024 /* 32-bit pixels a row, and rows */
#define OBJECT_SIZE (WIDTH * WIDTH * 4)
#define COPIES 511
#define BATCHES 1024
#define SUBMISSIONS 16

/* From generation 8 on each address takes two dwords. */
static int gen;
static int copy_dwords;

static void gem_tiled_blt(uint32_t *batch, int base, struct drm_zq70_gem_exec_object2 *exec,
                          struct drm_zq70_gem_relocation_entry *reloc)
{
    uint32_t *b = batch + base * copy_dwords;
    int size = rand() % 255 + 1;
    int sx = rand() % (WIDTH - size);
    int sy = rand() % (WIDTH - size);
    int dx = rand() % (WIDTH - size);
    int dy = rand() % (WIDTH - size);
    int i = 0;

    b[i++] = XY_SRC_COPY_BLT_CMD | XY_SRC_COPY_BLT_WRITE_ALPHA | XY_SRC_COPY_BLT_WRITE_RGB |
             XY_SRC_COPY_BLT_SRC_TILED | XY_SRC_COPY_BLT_DST_TILED | (gen >= 8 ? 8 : 6);
    b[i++] = 3 << 24 | 0xcc << 16 | WIDTH; /* tiled pitch in dwords */
    b[i++] = dy << 16 | dx;
    b[i++] = (dy + size) << 16 | (dx + size);

    reloc[0].target_handle = exec[0].handle;
    reloc[0].delta = 0;
    reloc[0].offset = (uint64_t)(b + i - batch) * 4;
    reloc[0].presumed_offset = exec[0].offset;
    reloc[0].read_domains = ZQ70_GEM_DOMAIN_RENDER;
    reloc[0].write_domain = ZQ70_GEM_DOMAIN_RENDER;
    b[i++] = (uint32_t)exec[0].offset;
    if (gen >= 8)
        b[i++] = (uint32_t)(exec[0].offset >> 32);

    b[i++] = sy << 16 | sx;
    b[i++] = WIDTH;

    reloc[1].target_handle = exec[0].handle;
    reloc[1].delta = 0;
    reloc[1].offset = (uint64_t)(b + i - batch) * 4;
    reloc[1].presumed_offset = exec[0].offset;
    reloc[1].read_domains = ZQ70_GEM_DOMAIN_RENDER;
    reloc[1].write_domain = 0;
    b[i++] = (uint32_t)exec[0].offset;
    if (gen >= 8)
        b[i++] = (uint32_t)(exec[0].offset >> 32);
}

static int gem_exec(int fd, struct drm_zq70_gem_execbuffer2 *execbuf, int count)
{
    while (count--)
        if (drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, execbuf))
            return -1;

    return 0;
}

int main(void)
{
    static uint32_t buf[COPIES * 10 + 2];
    static struct drm_zq70_gem_relocation_entry reloc[2 * COPIES];
    struct drm_zq70_gem_exec_object2 exec[2];
    struct drm_zq70_gem_execbuffer2 execbuf;
    uint32_t devid, handle;
    int batch_len, batch_size, fd;

    fd = drm_open_any();
    devid = zelto_get_drm_devid(fd);
    gen = zelto_gen(devid);
    copy_dwords = gen >= 8 ? 10 : 8;
    batch_len = (COPIES * copy_dwords + 2) * 4;
    batch_size = (batch_len + 4095) & ~4095;

    handle = gem_create(fd, OBJECT_SIZE);
    gem_set_tiling(fd, handle, ZQ70_TILING_X, WIDTH * 4);

    memset(exec, 0, sizeof(exec));
    exec[0].handle = handle;

    for (int loop = 0; loop < BATCHES; loop++) {
        uint32_t batch;
        int n;

        for (int k = 0; k < COPIES; k++)
            gem_tiled_blt(buf, k, exec, reloc + 2 * k);
        n = COPIES * copy_dwords;
        buf[n++] = MI_BATCH_BUFFER_END;
        buf[n++] = MI_NOOP;

        batch = gem_create(fd, batch_size);
        gem_write(fd, batch, 0, buf, batch_len);

        exec[1].handle = batch;
        exec[1].relocation_count = 2 * COPIES;
        exec[1].relocs_ptr = (uintptr_t)reloc;

        memset(&execbuf, 0, sizeof(execbuf));
        execbuf.buffers_ptr = (uintptr_t)exec;
        execbuf.buffer_count = 2;
        execbuf.batch_len = batch_len;
        execbuf.flags = HAS_BLT_RING(devid) ? ZQ70_EXEC_BLT : ZQ70_EXEC_DEFAULT;

        do_or_die(gem_exec(fd, &execbuf, SUBMISSIONS));

        /* Its requests keep the batch alive until they retire. */
        gem_close(fd, batch);
    }

    gem_sync(fd, handle);

    return 0;
}
