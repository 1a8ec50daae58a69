/*
 * cache_blit_bench: how fast the blitter and the CPU move data between an
 * X-tiled object accessed through the GTT and a linear object kept in the
 * last-level cache that the GPU shares with the CPU.
 *
 * For each object size (bytes; 16384 when none is given) it times blitter
 * copies of the whole object in both directions, submitted 1 to 131072
 * times back to back, then CPU copies between a GTT mapping of the tiled
 * object and a CPU mapping of the linear one, and prints one line per
 * measurement. A GPU without a shared cache prints nothing. It is a
 * benchmark: it returns 0 when it completes, 1 when a submission fails and 2
 * (with a usage line) for a size it cannot copy.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <xf86drm.h>

#include "drmtest.h"
#include "ioctl_wrappers.h"
#include "vrk_core.h"
#include "zelto_batchbuffer.h"
#include "zelto_chipset.h"

/* Both objects are copied as rows of 1024 32-bit pixels. */
#define ROW_BYTES 4096
/* An X tile row: 8 rows of the 4096-byte stride. */
#define TILE_ROW_BYTES (ROW_BYTES * 8)
/*
 * The command's corners are signed 16-bit coordinates: this many rows is
 * the tallest copy it can address.
 */
#define MAX_ROWS 32767
#define MAX_OBJECT_SIZE ((long)MAX_ROWS * ROW_BYTES)

#define BLT_LOOPS 18 /* 1 to 131072 submissions */
#define CPU_LOOPS 6  /* 1 to 32 copies */

static int gen;

static double elapsed(const struct timeval *start, const struct timeval *end, int loop)
{
    return (1e6 * (end->tv_sec - start->tv_sec) + (end->tv_usec - start->tv_usec)) / loop;
}

static const char *bytes_per_sec(char *buf, double v)
{
    static const char *const order[] = {"", "KiB", "MiB", "GiB", "TiB", "PiB", NULL};
    const char *const *o = order;

    while (v > 1024 && o[1]) {
        v /= 1024;
        o++;
    }
    sprintf(buf, "%.1f%s/s", v, *o);

    return buf;
}

static int gem_exec(int fd, struct drm_zq70_gem_execbuffer2 *execbuf, int loops)
{
    int ret = 0;

    while (loops-- && ret == 0)
        ret = drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, execbuf);

    return ret;
}

/*
 * Fills b with a copy of length bytes from src to dst, the tiled side named
 * by tiling, and returns the batch's length in bytes. From generation 8 on
 * the command is two dwords longer: each address takes two dwords, where
 * the kernel writes 8-byte relocations.
 */
static int gem_tiled_blt(uint32_t *b, uint32_t src, uint32_t dst, uint32_t tiling, int length,
                         struct drm_zq70_gem_relocation_entry *reloc)
{
    int height = length / ROW_BYTES;
    int i = 0;

    vrk_assert(height < (1 << 16));

    memset(reloc, 0, 2 * sizeof(*reloc));

    b[i++] = XY_SRC_COPY_BLT_CMD | XY_SRC_COPY_BLT_WRITE_ALPHA | XY_SRC_COPY_BLT_WRITE_RGB |
             tiling | (gen >= 8 ? 8 : 6);
    /* A tiled pitch is given in dwords. */
    b[i++] = 3 << 24 | 0xcc << 16 | (tiling == XY_SRC_COPY_BLT_DST_TILED ? ROW_BYTES / 4 : ROW_BYTES);
    b[i++] = 0;
    b[i++] = height << 16 | (ROW_BYTES / 4);

    reloc[0].target_handle = dst;
    reloc[0].offset = i * 4;
    reloc[0].read_domains = ZQ70_GEM_DOMAIN_RENDER;
    reloc[0].write_domain = ZQ70_GEM_DOMAIN_RENDER;
    b[i++] = 0;
    if (gen >= 8)
        b[i++] = 0;

    b[i++] = 0;
    b[i++] = tiling == XY_SRC_COPY_BLT_SRC_TILED ? ROW_BYTES / 4 : ROW_BYTES;

    reloc[1].target_handle = src;
    reloc[1].offset = i * 4;
    reloc[1].read_domains = ZQ70_GEM_DOMAIN_RENDER;
    b[i++] = 0;
    if (gen >= 8)
        b[i++] = 0;

    b[i++] = MI_BATCH_BUFFER_END;
    b[i++] = MI_NOOP;

    return i * 4;
}

static void blt_passes(int fd, struct drm_zq70_gem_execbuffer2 *execbuf, uint32_t handle,
                       const char *what, int object_size)
{
    struct timeval start, end;
    char rate[100];

    for (int i = 0; i < BLT_LOOPS; i++) {
        int count = 1 << i;
        double t;

        gettimeofday(&start, NULL);
        if (gem_exec(fd, execbuf, count))
            exit(1);
        gem_sync(fd, handle);
        gettimeofday(&end, NULL);

        t = elapsed(&start, &end, count);
        printf("Time to blt from %s %d bytes x %6d:\t%7.3fµs, %s\n", what, object_size, count, t,
               bytes_per_sec(rate, object_size / t * 1e6));
        fflush(stdout);
    }
}

static void run(int object_size)
{
    struct drm_zq70_gem_execbuffer2 execbuf;
    struct drm_zq70_gem_exec_object2 exec[3];
    struct drm_zq70_gem_relocation_entry reloc[2];
    struct timeval start, end;
    uint32_t buf[12];
    uint32_t handle, gtt, llc;
    int tiled_size, len, fd;
    void *gtt_map, *llc_map;
    char rate[100];

    fd = drm_open_any();
    if (!gem_has_llc(fd)) {
        close(fd);
        return;
    }

    gen = zelto_gen(zelto_get_drm_devid(fd));

    /*
     * The tiled object holds whole tile rows: the rows of a copy spread
     * across the full width of each tile row they touch.
     */
    tiled_size = (object_size + TILE_ROW_BYTES - 1) / TILE_ROW_BYTES * TILE_ROW_BYTES;

    handle = gem_create(fd, 4096);
    gtt = gem_create(fd, tiled_size);
    gem_set_tiling(fd, gtt, ZQ70_TILING_X, ROW_BYTES);
    llc = gem_create(fd, object_size);

    len = gem_tiled_blt(buf, gtt, llc, XY_SRC_COPY_BLT_SRC_TILED, object_size, reloc);
    gem_write(fd, handle, 0, buf, len);

    memset(exec, 0, sizeof(exec));
    exec[0].handle = gtt;
    exec[1].handle = llc;
    exec[2].handle = handle;
    exec[2].relocation_count = 2;
    exec[2].relocs_ptr = (uintptr_t)reloc;

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uintptr_t)exec;
    execbuf.buffer_count = 3;
    execbuf.batch_len = len;
    execbuf.flags = HAS_BLT_RING(zelto_get_drm_devid(fd)) ? ZQ70_EXEC_BLT : ZQ70_EXEC_DEFAULT;

    blt_passes(fd, &execbuf, handle, "GTT to LLC", object_size);

    len = gem_tiled_blt(buf, llc, gtt, XY_SRC_COPY_BLT_DST_TILED, object_size, reloc);
    gem_write(fd, handle, 0, buf, len);
    execbuf.batch_len = len;

    blt_passes(fd, &execbuf, handle, "LLC to GTT", object_size);

    llc_map = gem_mmap__cpu(fd, llc, object_size, PROT_READ | PROT_WRITE);
    vrk_assert(llc_map != NULL);
    gtt_map = gem_mmap__gtt(fd, gtt, tiled_size, PROT_READ | PROT_WRITE);
    vrk_assert(gtt_map != NULL);

    for (int i = 0; i < CPU_LOOPS; i++) {
        int count = 1 << i;
        double t;

        gettimeofday(&start, NULL);
        for (int n = 0; n < count; n++)
            memcpy(llc_map, gtt_map, object_size);
        gettimeofday(&end, NULL);

        t = elapsed(&start, &end, count);
        printf("Time to copy from GTT to LLC %d bytes x %6d:\t%7.3fµs, %s\n", object_size, count,
               t, bytes_per_sec(rate, object_size / t * 1e6));
    }
    fflush(stdout);

    for (int i = 0; i < CPU_LOOPS; i++) {
        int count = 1 << i;
        double t;

        gettimeofday(&start, NULL);
        for (int n = 0; n < count; n++)
            memcpy(gtt_map, llc_map, object_size);
        gettimeofday(&end, NULL);

        t = elapsed(&start, &end, count);
        printf("Time to copy from LLC to GTT %d bytes x %6d:\t%7.3fµs, %s\n", object_size, count,
               t, bytes_per_sec(rate, object_size / t * 1e6));
        fflush(stdout);
    }

    munmap(gtt_map, tiled_size);
    munmap(llc_map, object_size);

    gem_close(fd, handle);
    /* Closing the descriptor releases the other objects. */
    close(fd);
}

static void usage(const char *prog)
{
    fprintf(stderr, "usage: %s [object size in bytes, at most %ld]...\n", prog, MAX_OBJECT_SIZE);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        run(16384);
        return 0;
    }

    /* Every size is checked before anything is measured. */
    for (int i = 1; i < argc; i++) {
        long size = strtol(argv[i], NULL, 10);

        if (size < 0 || size > MAX_OBJECT_SIZE) {
            usage(argv[0]);
            return 2;
        }
    }

    for (int i = 1; i < argc; i++) {
        int size = (int)strtol(argv[i], NULL, 10);

        /* Nothing to measure for 0 (nor for text that is not a number). */
        if (size == 0)
            continue;
        run((size + 4095) & ~4095);
    }

    return 0;
}
