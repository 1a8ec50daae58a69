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

/* The driver's user-memory request (command 0x32 above the DRM base). */
struct local_zq70_gem_userptr {
    uint64_t user_ptr;
    uint64_t user_size;
    uint32_t flags;
#define USERPTR_FLAG_READ_ONLY 0x1
#define USERPTR_FLAG_UNSYNC 0x80000000
    uint32_t handle;
};
static_assert(sizeof(struct local_zq70_gem_userptr) == 24, "kernel record size");

#define LOCAL_ZQ70_GEM_USERPTR 0x32
#define LOCAL_IOCTL_ZQ70_GEM_USERPTR                                          \
    DRM_IOWR(DRM_COMMAND_BASE + LOCAL_ZQ70_GEM_USERPTR, struct local_zq70_gem_userptr)
static_assert(LOCAL_IOCTL_ZQ70_GEM_USERPTR == 0xC0186472, "request code");

#define OBJECT_SIZE (256 * 1024)
#define DWORDS (OBJECT_SIZE / 4)

static uint32_t gem_userptr(int fd, void *ptr, int size, int read_only)
{
    struct local_zq70_gem_userptr userptr;

    memset(&userptr, 0, sizeof(userptr));
    userptr.user_ptr = (uintptr_t)ptr;
    userptr.user_size = size;
    userptr.flags = read_only ? USERPTR_FLAG_READ_ONLY : 0;

    if (drmIoctl(fd, LOCAL_IOCTL_ZQ70_GEM_USERPTR, &userptr)) {
        /* A kernel that cannot keep the pages in step still lends them. */
        userptr.flags |= USERPTR_FLAG_UNSYNC;
        if (drmIoctl(fd, LOCAL_IOCTL_ZQ70_GEM_USERPTR, &userptr))
            return 0;
    }

    return userptr.handle;
}

static bool test_has_userptr(int fd)
{
    void *page;
    uint32_t handle;

    if (posix_memalign(&page, 4096, 4096))
        return false;

    handle = gem_userptr(fd, page, 4096, 0);
    if (handle)
        gem_close(fd, handle);
    free(page);

    return handle != 0;
}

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

    return 0;
}
