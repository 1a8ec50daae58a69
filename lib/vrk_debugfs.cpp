/*
 * Debugfs access and the driver's test controls.
 *
 * Several assertions compare a byte count returned by read(2) or write(2)
 * with a size; their reports show those comparisons as written, so the
 * mixed signedness is kept and its warning silenced for this file.
 */
#include "vrk_debugfs.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vrk_core.h"
#include "zq70_drm.h"

#pragma GCC diagnostic ignored "-Wsign-compare"

static vrk_debugfs_t debugfs;
/* Once the search has found the GPU's directory it holds for the process;
 * until then every open searches again. */
static bool debugfs_found;

static bool __vrk_debugfs_init(vrk_debugfs_t *debugfs)
{
    const char *path = "/sys/kernel/debug";
    struct stat st;

    if (stat("/debug/dri", &st) == 0) {
        path = "/debug";
    } else if (stat("/sys/kernel/debug/dri", &st) != 0) {
        vrk_assert(stat("/sys/kernel/debug", &st) == 0);
        mount("debug", "/sys/kernel/debug", "debugfs", 0, NULL);
    }

    snprintf(debugfs->root, sizeof(debugfs->root), "%s", path);

    for (int n = 0; n < 16; n++) {
        char file[sizeof(debugfs->dri_path) + 32];

        snprintf(debugfs->dri_path, sizeof(debugfs->dri_path), "%s/dri/%d", path, n);
        snprintf(file, sizeof(file), "%s/%s", debugfs->dri_path, "zq70_error_state");
        if (stat(file, &st) == 0)
            return true;
    }

    debugfs->dri_path[0] = '\0';
    return false;
}

/*
 * The path of a file in the GPU's directory, or false (errno set) when there
 * is none. A name too long for the path buffer is refused rather than cut
 * short, so that a shortened name never opens some other file.
 */
static bool debugfs_path(const char *filename, char *path, size_t size)
{
    if (!debugfs_found) {
        if (!__vrk_debugfs_init(&debugfs))
            return false;
        debugfs_found = true;
    }

    int len = snprintf(path, size, "%s/%s", debugfs.dri_path, filename);
    if (len < 0 || (size_t)len >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

int vrk_debugfs_open(const char *filename, int mode)
{
    char buf[1024];

    if (!debugfs_path(filename, buf, sizeof(buf)))
        return -1;
    return open(buf, mode);
}

FILE *vrk_debugfs_fopen(const char *filename, const char *mode)
{
    char buf[1024];

    if (!debugfs_path(filename, buf, sizeof(buf)))
        return NULL;
    return fopen(buf, mode);
}

void vrk_drop_caches_set(uint64_t val)
{
    char data[19];
    ssize_t ret;
    int fd;

    snprintf(data, sizeof(data), "0x%" PRIx64, val);

    fd = vrk_debugfs_open("zq70_gem_drop_caches", O_WRONLY);
    vrk_assert(fd >= 0);

    /* The signal helper may be interrupting the test. */
    do {
        ret = write(fd, data, strlen(data) + 1);
    } while (ret == -1 && (errno == EAGAIN || errno == EINTR));

    size_t nbytes = (size_t)ret;
    vrk_assert(nbytes == strlen(data) + 1);
    close(fd);
}

static void stop_rings_write(uint32_t mask)
{
    char buf[80];
    int fd;

    vrk_assert(snprintf(buf, sizeof(buf), "0x%08x", mask) == 10);
    fd = vrk_debugfs_open("zq70_ring_stop", O_WRONLY);
    vrk_assert(fd >= 0);

    vrk_assert(write(fd, buf, strlen(buf)) == strlen(buf));
    close(fd);
}

enum stop_ring_flags vrk_get_stop_rings(void)
{
    char buf[80];
    unsigned long long ring_mask;
    ssize_t l;
    int fd;

    fd = vrk_debugfs_open("zq70_ring_stop", O_RDONLY);
    vrk_assert(fd >= 0);
    l = read(fd, buf, sizeof(buf) - 1);
    vrk_assert(l > 0);
    vrk_assert(l < sizeof(buf));

    buf[l] = '\0';
    close(fd);

    errno = 0;
    ring_mask = strtoull(buf, NULL, 0);
    vrk_assert(errno == 0);
    return (enum stop_ring_flags)(uint32_t)ring_mask;
}

void vrk_set_stop_rings(enum stop_ring_flags flags)
{
    enum stop_ring_flags current;

    vrk_assert((flags & ~(STOP_RING_ALL | STOP_RING_ALLOW_BAN | STOP_RING_ALLOW_ERRORS)) == 0);

    current = vrk_get_stop_rings();
    vrk_assert_f(flags == 0 || current == 0, "previous zq70_ring_stop is still 0x%x\n", current);

    stop_rings_write(flags);
    current = vrk_get_stop_rings();
    if (vrk_warn_on(current != flags))
        vrk_warn("zq70_ring_stop readback mismatch 0x%x vs 0x%x\n", flags, current);
}

enum stop_ring_flags vrk_to_stop_ring_flag(int ring)
{
    if (ring == ZQ70_EXEC_DEFAULT)
        return STOP_RING_RENDER;

    vrk_assert(ring && ((ring & ~ZQ70_EXEC_RING_MASK) == 0));
    return (enum stop_ring_flags)(1 << (ring - 1));
}

static void vrk_prefault_control(bool enable)
{
    const char *name = "/sys/module/zq70/parameters/prefault_disable";
    const char buf[2] = {'Y', 'N'};
    int index = enable ? 1 : 0;
    int fd;

    fd = open(name, O_RDWR);
    vrk_require(fd >= 0);

    vrk_require(write(fd, &buf[index], 1) == 1);

    close(fd);
}

static void enable_prefault_at_exit(int sig)
{
    (void)sig;
    vrk_enable_prefault();
}

void vrk_disable_prefault(void)
{
    /* First the handler, so that no fatal signal finds prefault off without it. */
    vrk_install_exit_handler(enable_prefault_at_exit);
    vrk_prefault_control(false);
}

void vrk_enable_prefault(void)
{
    vrk_prefault_control(true);
}

int vrk_open_forcewake_handle(void)
{
    if (getenv("VRK_NO_FORCEWAKE"))
        return -1;
    return vrk_debugfs_open("zq70_forcewake_user", O_WRONLY);
}
