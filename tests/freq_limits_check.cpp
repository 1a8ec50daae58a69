/*
 * The GPU frequency files: the current frequency, the adjustable limits and
 * the hardware's frequency points keep their order while the limits are
 * pinned, pushed out of range and crossed, and invalid limits are refused.
 */
#include "drmtest.h"
#include "vrk_core.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int drm_fd;

static const char sysfs_base_path[] = "/sys/class/drm/card%d/gt_%s_freq_mhz";
enum { CUR, MIN, MAX, RP0, RP1, RPn };

static struct junk {
    const char *name;
    const char *mode;
    FILE *filp;
} stuff[] = {
    {"cur", "r", NULL},  {"min", "rb+", NULL}, {"max", "rb+", NULL},
    {"RP0", "r", NULL},  {"RP1", "r", NULL},   {"RPn", "r", NULL},
    {NULL, NULL, NULL},
};

static int origmin, origmax;
static bool verbose;

static int readval(FILE *filp)
{
    int val;
    int scanned;

    fflush(filp);
    rewind(filp);
    scanned = fscanf(filp, "%d", &val);
    vrk_assert(scanned == 1);

    return val;
}

/* Writes one value; returns 0 or the negative errno the kernel answered. */
static int do_writeval(FILE *filp, long long val)
{
    char buf[32];
    int len = snprintf(buf, sizeof(buf), "%lld", val);
    int fd = fileno(filp);

    /* The stream is only read from; writes go straight to the kernel so
     * that its answer is seen. */
    if (lseek(fd, 0, SEEK_SET) < 0)
        return -errno;
    if (write(fd, buf, (size_t)len) < 0)
        return -errno;
    return 0;
}
#define writeval(filp, val) do_writeval(filp, val)

static void setfreq(int val)
{
    writeval(stuff[MIN].filp, val);
    writeval(stuff[MAX].filp, val);
}

static void restore_limits(void)
{
    /* Whichever way the limits moved, one of the orders is accepted. */
    writeval(stuff[MIN].filp, origmin);
    writeval(stuff[MAX].filp, origmax);
    writeval(stuff[MIN].filp, origmin);
}

static void restore_limits_handler(int sig)
{
    (void)sig;
    restore_limits();
}

static void dumpit(void)
{
    for (struct junk *junk = stuff; junk->name != NULL; junk++)
        printf("gt frequency %s (MHz):  %d\n", junk->name, readval(junk->filp));
    printf("\n");
}

/* A condition that does not hold puts the limits back before it fails the test. */
#define fail_unless(cond)                                                    \
    do {                                                                     \
        if (!(cond)) {                                                       \
            restore_limits();                                                \
            vrk_assert(0);                                                   \
        }                                                                    \
    } while (0)

/* Reads the left file, then the right one: the order the driver sees. */
static bool read_le(FILE *left, FILE *right)
{
    int l = readval(left);
    int r = readval(right);
    return l <= r;
}

static bool read_eq(FILE *left, FILE *right)
{
    int l = readval(left);
    int r = readval(right);
    return l == r;
}

static void checkit(void)
{
    fail_unless(read_le(stuff[MIN].filp, stuff[MAX].filp));
    fail_unless(read_le(stuff[CUR].filp, stuff[MAX].filp));
    fail_unless(read_le(stuff[MIN].filp, stuff[CUR].filp));
    fail_unless(read_le(stuff[RPn].filp, stuff[MIN].filp));
    fail_unless(read_le(stuff[MAX].filp, stuff[RP0].filp));
    fail_unless(read_le(stuff[RP1].filp, stuff[RP0].filp));
    fail_unless(read_le(stuff[RPn].filp, stuff[RP1].filp));
    fail_unless(readval(stuff[RP0].filp) != 0);
    fail_unless(readval(stuff[RP1].filp) != 0);
}

vrk_simple_main
{
    const int device = drm_get_card();
    struct junk *junk = stuff;
    int ret;

    vrk_skip_on_simulation();

    if (argc > 1)
        verbose = true;

    /* Use drm_open_any to verify the device is ours. */
    drm_fd = drm_open_any();
    close(drm_fd);

    do {
        int val = -1;
        char *path;
        ret = asprintf(&path, sysfs_base_path, device, junk->name);
        vrk_assert(ret != -1);
        junk->filp = fopen(path, junk->mode);
        free(path);
        vrk_require(junk->filp);

        val = readval(junk->filp);
        vrk_assert(val >= 0);
        junk++;
    } while (junk->name != NULL);

    origmin = readval(stuff[MIN].filp);
    origmax = readval(stuff[MAX].filp);
    /* From here on the limits go back however the test ends. */
    vrk_install_exit_handler(restore_limits_handler);

    if (verbose) {
        printf("Original min = %d\nOriginal max = %d\n", origmin, origmax);
        dumpit();
    }

    checkit();
    setfreq(readval(stuff[MIN].filp));
    if (verbose)
        dumpit();
    fail_unless(read_eq(stuff[CUR].filp, stuff[MIN].filp));

    setfreq(readval(stuff[MAX].filp));
    if (verbose)
        dumpit();
    fail_unless(read_eq(stuff[CUR].filp, stuff[MAX].filp));
    checkit();

    /* Outside the hardware range; 64-bit, so no value can overflow. */
    writeval(stuff[MIN].filp, (long long)readval(stuff[RPn].filp) - 1);
    writeval(stuff[MAX].filp, (long long)readval(stuff[RP0].filp) + 1000);
    checkit();

    /* Crossing limits. */
    writeval(stuff[MIN].filp, (long long)readval(stuff[MAX].filp) + 1000);
    writeval(stuff[MAX].filp, (long long)readval(stuff[MIN].filp) - 1);
    checkit();

    /* Invalid limits must be refused (the exit handler puts the limits back). */
    ret = writeval(stuff[MIN].filp, 0x11111110);
    vrk_assert_f(ret == -EINVAL, "the minimum limit 0x11111110 was not refused: %d\n", ret);
    ret = writeval(stuff[MAX].filp, 0);
    vrk_assert_f(ret == -EINVAL, "the maximum limit 0 was not refused: %d\n", ret);

    restore_limits();
    vrk_success();
}
