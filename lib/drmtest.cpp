/*
 * Device discovery, opening and GPU quiesce.
 */
#include "drmtest.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <xf86drm.h>

#include "ioctl_wrappers.h"
#include "vrk_debugfs.h"
#include "zelto_chipset.h"
#include "zq70_drm.h"

/* How many opens of each form succeeded; only the step from 0 to 1 quiesces.
 * A forked child inherits them, so it does not quiesce again. */
static int open_count;
static int open_count_render;

/* Private primary-node descriptors of the exit handlers; -1 once closed. */
static int at_exit_drm_fd = -1;
static int at_exit_drm_render_fd = -1;

/* The kernel copies at most four name bytes into the zeroed five-byte
 * buffer, so any driver name that begins with "zq70" counts. */
static bool is_zq70_device(int fd)
{
    struct drm_version version;
    char name[5] = "";

    memset(&version, 0, sizeof(version));
    version.name_len = 4;
    version.name = name;

    if (drmIoctl(fd, DRM_IOCTL_VERSION, &version))
        return false;

    // Five bytes take in the terminator: a shorter name leaves a zero among the first four and
    // fails to match.
    return memcmp("zq70", name, 5) == 0;
}

/* The kernel's device ID must be in the generation table; the override
 * does not apply here. */
static bool is_zelto(int fd)
{
    drm_zq70_getparam_t gp;
    int devid = 0;

    memset(&gp, 0, sizeof(gp));
    gp.param = ZQ70_PARAM_CHIPSET_ID;
    gp.value = &devid;

    if (ioctl(fd, DRM_IOCTL_ZQ70_GETPARAM, &gp))
        return false;

    return zelto_gen((uint32_t)devid) != -1;
}

// Judges by the DRM client list: entry 0 must be authenticated and the lookup of entry 1 must fail
// with EINVAL, meaning the list ends there. Any other error on the second lookup gives false,
// while a failure of the first one asserts.
bool is_master(int fd)
{
    struct drm_client client;
    int ret;

    /* Check that we're the only opener and authed. */
    memset(&client, 0, sizeof(client));
    client.idx = 0;
    ret = ioctl(fd, DRM_IOCTL_GET_CLIENT, &client);
    vrk_internal_assert(ret == 0);

    if (!client.auth)
        return false;
    client.idx = 1;
    ret = ioctl(fd, DRM_IOCTL_GET_CLIENT, &client);
    if (ret != -1 || errno != EINVAL)
        return false;

    return true;
}

// The driver name is checked first because the getparam request is private to the driver; on
// another driver the same ioctl number could mean something else.
static bool usable(int fd)
{
    return is_zq70_device(fd) && is_zelto(fd);
}

// Hands the caller the first usable node of card0 to card15, open. With none it skips the test
// instead of returning, so callers never see -1 from here.
static int __drm_open_any(void)
{
    for (unsigned int i = 0; i < 16; i++) {
        char name[80];
        int fd;

        snprintf(name, sizeof(name), "/dev/dri/card%u", i);
        fd = open(name, O_RDWR);
        if (fd == -1)
            continue;

        if (usable(fd))
            return fd;

        close(fd);
    }

    vrk_skip("No zelto gpu found\n");
}

// Render node minors start at 128, so this probes renderD128 to renderD143. Unlike the primary
// node search it returns -1 when none qualifies, which lets the caller fall back.
static int __drm_open_any_render(void)
{
    for (unsigned int i = 128; i < 128 + 16; i++) {
        char *name;
        int ret, fd;

        ret = asprintf(&name, "/dev/dri/renderD%u", i);
        vrk_assert(ret != -1);

        fd = open(name, O_RDWR);
        free(name);
        if (fd == -1)
            continue;

        if (usable(fd))
            return fd;

        close(fd);
    }

    return -1;
}

// Returns the card number, not a descriptor: if card0 belongs to another driver and card1
// qualifies, the result is 1. The probe's descriptor is closed again and no open is counted, so
// nothing is quiesced.
int drm_get_card(void)
{
    for (unsigned int i = 0; i < 16; i++) {
        char *name;
        int ret, fd;

        ret = asprintf(&name, "/dev/dri/card%u", i);
        vrk_assert(ret != -1);

        fd = open(name, O_RDWR);
        free(name);
        if (fd == -1)
            continue;

        bool found = usable(fd);
        close(fd);
        if (found)
            return (int)i;
    }

    vrk_skip("No zelto gpu found\n");
}

// Stop flags still set are reported and then cleared, so that the batches submitted next do not
// run against stopped rings.
static void check_stop_rings(void)
{
    enum stop_ring_flags flags;

    flags = vrk_get_stop_rings();
    if (vrk_warn_on(flags != 0))
        vrk_warn("zq70_ring_stop flags on exit 0x%x, can't quiescent gpu cleanly\n", flags);

    if (flags)
        vrk_set_stop_rings(STOP_RING_NONE);
}

// Submits one empty batch to the default engine and to each optional engine the device reports,
// then waits on the batch object.
void gem_quiescent_gpu(int fd)
{
    uint32_t batch[2] = {MI_BATCH_BUFFER_END, MI_NOOP};
    struct drm_zq70_gem_execbuffer2 execbuf;
    struct drm_zq70_gem_exec_object2 gem_exec[1];
    uint32_t handle;

    check_stop_rings();

    handle = gem_create(fd, 4096);
    gem_write(fd, handle, 0, batch, sizeof(batch));

    memset(gem_exec, 0, sizeof(gem_exec));
    gem_exec[0].handle = handle;

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uintptr_t)gem_exec;
    execbuf.buffer_count = 1;
    execbuf.batch_start_offset = 0;
    // Two dwords of four bytes each: the end command, and a no-op that pads the length to a
    // multiple of eight.
    execbuf.batch_len = 8;
    execbuf.flags = ZQ70_EXEC_DEFAULT;

    do_ioctl(fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &execbuf);

    if (gem_has_blt(fd)) {
        execbuf.flags = ZQ70_EXEC_BLT;
        do_ioctl(fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &execbuf);
    }

    if (gem_has_bsd(fd)) {
        execbuf.flags = ZQ70_EXEC_BSD;
        do_ioctl(fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &execbuf);
    }

    if (gem_has_vebox(fd)) {
        execbuf.flags = ZQ70_EXEC_VEBOX;
        do_ioctl(fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &execbuf);
    }

    // Every submission above used this same object, so the single wait comes after the last of
    // them and before the handle is closed.
    gem_sync(fd, handle);
    vrk_drop_caches_set(DROP_RETIRE);
    gem_close(fd, handle);
}

// Runs as an exit handler on its own descriptor. Setting that to -1 afterwards makes a repeated
// call return at once.
static void quiescent_gpu_at_exit(int sig)
{
    (void)sig;
    if (at_exit_drm_fd < 0)
        return;

    check_stop_rings();
    gem_quiescent_gpu(at_exit_drm_fd);
    close(at_exit_drm_fd);
    at_exit_drm_fd = -1;
}

static void quiescent_gpu_at_exit_render(int sig)
{
    (void)sig;
    if (at_exit_drm_render_fd < 0)
        return;

    check_stop_rings();
    gem_quiescent_gpu(at_exit_drm_render_fd);
    close(at_exit_drm_render_fd);
    at_exit_drm_render_fd = -1;
}

int drm_open_any(void)
{
    int fd = __drm_open_any();

    vrk_require(fd >= 0);

    // The fetch returns the count before the addition: 0 for the first open, which goes on to
    // quiesce, and nonzero for later ones, which return here.
    if (__sync_fetch_and_add(&open_count, 1))
        return fd;

    gem_quiescent_gpu(fd);
    // A second, separate open, so the exit handler still has a working descriptor after the test
    // closes the one it was given.
    at_exit_drm_fd = __drm_open_any();
    vrk_install_exit_handler(quiescent_gpu_at_exit);

    return fd;
}

// The open comes first, so even when master cannot be taken the open has been counted and the
// first one has quiesced the GPU.
int drm_open_any_master(void)
{
    int fd = drm_open_any();

    vrk_require(fd >= 0);
    vrk_require_f(drmSetMaster(fd) == 0,
                  "Can't become DRM master, please check if no other DRM client is running.\n");

    return fd;
}

int drm_open_any_render(void)
{
    int fd = __drm_open_any_render();

    /* No render node qualifies: the primary node serves. */
    if (fd < 0)
        return drm_open_any();

    // Counted apart from primary opens: a process that uses both forms quiesces once for each and
    // installs both handlers. The fallback above counts as a primary open only.
    if (__sync_fetch_and_add(&open_count_render, 1) == 0) {
        // The exit descriptor is a primary node even here, so the first render open also needs a
        // usable primary node, or the test is skipped at this point.
        at_exit_drm_render_fd = __drm_open_any();
        gem_quiescent_gpu(fd);
        vrk_install_exit_handler(quiescent_gpu_at_exit_render);
    }

    return fd;
}
