/*
 * user_pages_copy: blitter copies between a buffer object backed by
 * ordinary user memory and a normal GEM object, in both directions.
 *
 * 256 KiB of page-aligned memory is registered with the driver's
 * user-memory request; a copy out of it must carry what the CPU wrote into
 * the memory, and a copy into it must show up in the memory once the object
 * is moved back to the CPU domain. No harness start-up: a skip returns 77,
 * a failed check ends the program with 99 through the harness assertion.
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <xf86drm.h>

#include "drmtest.h"
#include "ioctl_wrappers.h"
#include "vrk_core.h"
#include "zelto_batchbuffer.h"
#include "zelto_chipset.h"

#include "user_pages.h"

/* The copied area: 64 rows of 1024 32-bit pixels. */
#define WIDTH 1024
#define HEIGHT 64
#define OBJECT_SIZE (WIDTH * HEIGHT * 4)
#define DWORDS (OBJECT_SIZE / 4)

static int gen;
static uint64_t ring;

/*
 * Queues a copy of the whole area from src to dst; does not wait for it.
 * From generation 8 on the command is two dwords longer: both addresses
 * take two dwords, where the kernel writes 8-byte relocations.
 */
static void blt_copy(int fd, uint32_t dst, uint32_t src)
{
    struct drm_zq70_gem_relocation_entry reloc[2];
    struct drm_zq70_gem_exec_object2 obj[3];
    struct drm_zq70_gem_execbuffer2 exec;
    uint32_t buf[12];
    uint32_t handle;
    int i = 0;

    memset(reloc, 0, sizeof(reloc));
    memset(obj, 0, sizeof(obj));
    memset(&exec, 0, sizeof(exec));

    buf[i++] = XY_SRC_COPY_BLT_CMD | XY_SRC_COPY_BLT_WRITE_ALPHA | XY_SRC_COPY_BLT_WRITE_RGB |
               (gen >= 8 ? 8 : 6);
    buf[i++] = 3 << 24 | 0xcc << 16 | WIDTH * 4;
    buf[i++] = 0;
    buf[i++] = HEIGHT << 16 | WIDTH;

    reloc[0].target_handle = dst;
    reloc[0].offset = i * 4;
    reloc[0].read_domains = ZQ70_GEM_DOMAIN_RENDER;
    reloc[0].write_domain = ZQ70_GEM_DOMAIN_RENDER;
    buf[i++] = 0;
    if (gen >= 8)
        buf[i++] = 0;

    buf[i++] = 0;
    buf[i++] = WIDTH * 4;

    reloc[1].target_handle = src;
    reloc[1].offset = i * 4;
    reloc[1].read_domains = ZQ70_GEM_DOMAIN_RENDER;
    buf[i++] = 0;
    if (gen >= 8)
        buf[i++] = 0;

    buf[i++] = MI_BATCH_BUFFER_END;
    buf[i++] = MI_NOOP;

    handle = gem_create(fd, 4096);
    gem_write(fd, handle, 0, buf, i * 4);

    obj[0].handle = dst;
    obj[0].flags = EXEC_OBJECT_NEEDS_FENCE;
    obj[1].handle = src;
    obj[1].flags = EXEC_OBJECT_NEEDS_FENCE;
    obj[2].handle = handle;
    obj[2].relocation_count = 2;
    obj[2].relocs_ptr = (uintptr_t)reloc;

    exec.buffers_ptr = (uintptr_t)obj;
    exec.buffer_count = 3;
    exec.batch_start_offset = 0;
    exec.batch_len = i * 4;
    exec.flags = ring;

    do_or_die(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &exec));

    gem_close(fd, handle);
}

int main(void)
{
    uint32_t devid, handle, dst, src;
    uint32_t *cpu, *d, *s;
    void *mem;
    uint32_t i;
    int fd;

    fd = drm_open_any();
    if (!test_has_userptr(fd))
        return 77;

    devid = zelto_get_drm_devid(fd);
    gen = zelto_gen(devid);
    /* User memory is snooped, which the first generation-4 parts get wrong. */
    if (zelto_is_gen4_first(devid))
        return 77;
    /* Before the blitter had a ring of its own the render ring ran it. */
    ring = HAS_BLT_RING(devid) ? ZQ70_EXEC_BLT : ZQ70_EXEC_DEFAULT;

    if (posix_memalign(&mem, 4096, OBJECT_SIZE))
        return 77;
    cpu = (uint32_t *)mem;

    handle = gem_userptr(fd, cpu, OBJECT_SIZE, 0);
    vrk_assert(handle);

    /* User memory as the source; generation 2 is tested only the other way. */
    if (gen != 2) {
        dst = gem_create(fd, OBJECT_SIZE);
        vrk_assert(dst);

        gem_set_domain(fd, handle, ZQ70_GEM_DOMAIN_CPU, ZQ70_GEM_DOMAIN_CPU);
        for (i = 0; i < DWORDS; i++)
            cpu[i] = i;

        blt_copy(fd, dst, handle);

        d = (uint32_t *)gem_mmap__gtt(fd, dst, OBJECT_SIZE, PROT_READ);
        vrk_assert(d != NULL);
        gem_set_domain(fd, dst, ZQ70_GEM_DOMAIN_GTT, 0);
        for (i = 0; i < DWORDS; i++)
            vrk_assert(d[i] == i);
        munmap(d, OBJECT_SIZE);

        gem_close(fd, dst);
    }

    /* User memory as the destination. */
    src = gem_create(fd, OBJECT_SIZE);
    vrk_assert(src);

    s = (uint32_t *)gem_mmap__gtt(fd, src, OBJECT_SIZE, PROT_READ | PROT_WRITE);
    vrk_assert(s != NULL);
    gem_set_domain(fd, src, ZQ70_GEM_DOMAIN_GTT, ZQ70_GEM_DOMAIN_GTT);
    for (i = 0; i < DWORDS; i++)
        s[i] = ~i;
    munmap(s, OBJECT_SIZE);

    blt_copy(fd, handle, src);
    gem_close(fd, src);

    /* Moving the object to the CPU waits for the copy. */
    gem_set_domain(fd, handle, ZQ70_GEM_DOMAIN_CPU, 0);
    for (i = 0; i < DWORDS; i++)
        vrk_assert(cpu[i] == ~i);

    gem_set_domain(fd, handle, ZQ70_GEM_DOMAIN_CPU, ZQ70_GEM_DOMAIN_CPU);
    gem_close(fd, handle);
    free(cpu);

    return 0;
}
