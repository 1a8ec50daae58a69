/*
 * The driver's user-memory objects as user_pages_copy and user_pages_map
 * use them: the request's record and code, and the two helpers.
 */
#ifndef USER_PAGES_H
#define USER_PAGES_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <xf86drm.h>

#include "ioctl_wrappers.h"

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

#endif /* USER_PAGES_H */
