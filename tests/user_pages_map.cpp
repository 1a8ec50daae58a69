/*
 * user_pages_map: a buffer object backed by ordinary user memory, registered
 * read-only, shows the memory's contents through a GTT mapping.
 *
 * No harness start-up: a skip returns 77, a failed check ends the program
 * with 99 through the harness assertion.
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

#include "user_pages.h"

#define OBJECT_SIZE (256 * 1024)
#define DWORDS (OBJECT_SIZE / 4)

int main(void)
{
    uint32_t handle;
    uint32_t *cpu, *gtt;
    void *mem;
    uint32_t i;
    int fd;

    fd = drm_open_any();
    if (!test_has_userptr(fd))
        return 77;

    if (posix_memalign(&mem, 4096, OBJECT_SIZE))
        return 77;
    cpu = (uint32_t *)mem;
    for (i = 0; i < DWORDS; i++)
        cpu[i] = i;

    handle = gem_userptr(fd, cpu, OBJECT_SIZE, 1);
    vrk_assert(handle);

    /* Registering the pages leaves them as they were. */
    for (i = 0; i < DWORDS; i++)
        vrk_assert(cpu[i] == i);

    /* Mapped read-write but only read: the object is read-only to the GPU. */
    gtt = (uint32_t *)gem_mmap__gtt(fd, handle, OBJECT_SIZE, PROT_READ | PROT_WRITE);
    if (gtt == NULL)
        return 77;

    for (i = 0; i < DWORDS; i++)
        vrk_assert(gtt[i] == i);
    munmap(gtt, OBJECT_SIZE);

    gem_close(fd, handle);
    free(cpu);

    return 0;
}
