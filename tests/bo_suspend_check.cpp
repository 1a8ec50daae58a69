/*
 * Buffer contents across suspend to RAM: two canary objects written through
 * GTT mappings read back unchanged after a resume, while a third object
 * mapped between them changes its tiling just before the suspend. What is
 * under test is the restoring of the fence registers at resume.
 */
#include "drmtest.h"
#include "ioctl_wrappers.h"
#include "vrk_aux.h"
#include "vrk_core.h"
#include "zq70_drm.h"

#include <sys/mman.h>
#include <unistd.h>

#define OBJECT_SIZE (16 * 1024 * 1024)

static void test_fence_restore(int fd, bool tiled2untiled)
{
    uint32_t handle1, handle2, handle_tiled;
    uint32_t *ptr1, *ptr2, *ptr_tiled;
    unsigned int i;

    /* Fill the first canary, then the object that changes tiling, then the
     * second canary: the fences of both canaries must come back. */
    handle1 = gem_create(fd, OBJECT_SIZE);
    handle2 = gem_create(fd, OBJECT_SIZE);
    handle_tiled = gem_create(fd, OBJECT_SIZE);

    ptr1 = (uint32_t *)gem_mmap__gtt(fd, handle1, OBJECT_SIZE, PROT_READ | PROT_WRITE);
    vrk_assert(ptr1);
    for (i = 0; i < OBJECT_SIZE / sizeof(uint32_t); i++)
        ptr1[i] = i;

    ptr_tiled = (uint32_t *)gem_mmap__gtt(fd, handle_tiled, OBJECT_SIZE, PROT_READ | PROT_WRITE);
    vrk_assert(ptr_tiled);
    if (tiled2untiled)
        gem_set_tiling(fd, handle_tiled, ZQ70_TILING_X, 2048);
    for (i = 0; i < OBJECT_SIZE / sizeof(uint32_t); i++)
        ptr_tiled[i] = i;

    ptr2 = (uint32_t *)gem_mmap__gtt(fd, handle2, OBJECT_SIZE, PROT_READ | PROT_WRITE);
    vrk_assert(ptr2);
    for (i = 0; i < OBJECT_SIZE / sizeof(uint32_t); i++)
        ptr2[i] = i;

    if (tiled2untiled)
        gem_set_tiling(fd, handle_tiled, ZQ70_TILING_NONE, 2048);
    else
        gem_set_tiling(fd, handle_tiled, ZQ70_TILING_X, 2048);

    vrk_system_suspend_autoresume();

    vrk_info("checking the first canary object\n");
    for (i = 0; i < OBJECT_SIZE / sizeof(uint32_t); i++)
        vrk_assert(ptr1[i] == i);

    vrk_info("checking the second canary object\n");
    for (i = 0; i < OBJECT_SIZE / sizeof(uint32_t); i++)
        vrk_assert(ptr2[i] == i);

    gem_close(fd, handle1);
    gem_close(fd, handle2);
    gem_close(fd, handle_tiled);

    munmap(ptr1, OBJECT_SIZE);
    munmap(ptr2, OBJECT_SIZE);
    munmap(ptr_tiled, OBJECT_SIZE);
}

static int fd = -1;

vrk_main
{
    vrk_fixture
        fd = drm_open_any();

    vrk_subtest("fence-restore-tiled2untiled")
        test_fence_restore(fd, true);

    vrk_subtest("fence-restore-untiled")
        test_fence_restore(fd, false);

    vrk_fixture
        close(fd);
}
