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

/* ---- Pipe CRCs ------------------------------------------------------------ */

#define CRC_CTL "zq70_display_crc_ctl"
#define CRC_LINE_LEN 54
/* Lines that do not parse in a row before the stream counts as broken: the
 * time-out is rearmed for every line, so it would never end the rereads. */
#define CRC_MAX_BAD_LINES 10

static const char *pipe_crc_source_name(enum zelto_pipe_crc_source source)
{
    static const char *const names[] = {
        [ZELTO_PIPE_CRC_SOURCE_NONE] = "none",   [ZELTO_PIPE_CRC_SOURCE_PLANE1] = "plane1",
        [ZELTO_PIPE_CRC_SOURCE_PLANE2] = "plane2", [ZELTO_PIPE_CRC_SOURCE_PF] = "pf",
        [ZELTO_PIPE_CRC_SOURCE_PIPE] = "pipe",   [ZELTO_PIPE_CRC_SOURCE_TV] = "TV",
        [ZELTO_PIPE_CRC_SOURCE_DP_B] = "DP-B",   [ZELTO_PIPE_CRC_SOURCE_DP_C] = "DP-C",
        [ZELTO_PIPE_CRC_SOURCE_DP_D] = "DP-D",   [ZELTO_PIPE_CRC_SOURCE_AUTO] = "auto",
    };

    vrk_internal_assert((unsigned int)source < ZELTO_PIPE_CRC_SOURCE_MAX);
    return names[source];
}

void vrk_require_pipe_crc(void)
{
    const char *cmd = "pipe A none";
    size_t written;
    FILE *ctl;
    int ret, err;

    ctl = vrk_debugfs_fopen(CRC_CTL, "r+");
    vrk_require_f(ctl, "No display_crc_ctl found, kernel too old\n");

    written = fwrite(cmd, 1, strlen(cmd), ctl);
    ret = fflush(ctl);
    err = errno;
    fclose(ctl);

    /* What the write answered, not what closing the file left. */
    errno = err;
    vrk_require_f((written == strlen(cmd) && ret == 0) || errno != ENODEV,
                  "CRCs not supported on this platform\n");
}

/* Accepted only when the kernel took the whole command. */
static bool vrk_pipe_crc_do_start(vrk_pipe_crc_t *pipe_crc)
{
    char buf[64];
    int len;

    len = snprintf(buf, sizeof(buf), "pipe %s %s", kmstest_pipe_name(pipe_crc->pipe),
                   pipe_crc_source_name(pipe_crc->source));
    errno = 0;
    return write(pipe_crc->ctl_fd, buf, len) == len;
}

static void vrk_pipe_crc_pipe_off(int fd, enum pipe pipe)
{
    char buf[32];
    int len;

    len = snprintf(buf, sizeof(buf), "pipe %s none", kmstest_pipe_name(pipe));
    /* Not tested: a pipe that was not capturing has nothing to stop. */
    (void)!write(fd, buf, len);
}

static void pipe_crc_exit_handler(int sig)
{
    int fd;

    (void)sig;

    fd = vrk_debugfs_open(CRC_CTL, O_WRONLY);
    if (fd < 0)
        return;

    vrk_pipe_crc_pipe_off(fd, PIPE_A);
    vrk_pipe_crc_pipe_off(fd, PIPE_B);
    vrk_pipe_crc_pipe_off(fd, PIPE_C);

    close(fd);
}

void vrk_pipe_crc_free(vrk_pipe_crc_t *pipe_crc)
{
    if (!pipe_crc)
        return;

    close(pipe_crc->ctl_fd);
    close(pipe_crc->crc_fd);
    free(pipe_crc);
}

/* A record whose files did not open; the next vrk_pipe_crc_new releases it. */
static vrk_pipe_crc_t *crc_being_made;

vrk_pipe_crc_t *vrk_pipe_crc_new(enum pipe pipe, enum zelto_pipe_crc_source source)
{
    vrk_pipe_crc_t *pipe_crc;
    char buf[64];

    vrk_install_exit_handler(pipe_crc_exit_handler);

    pipe_crc = (vrk_pipe_crc_t *)calloc(1, sizeof(*pipe_crc));
    vrk_assert(pipe_crc);

    /* The record is kept where a failed open's long jump cannot lose it. */
    free(crc_being_made);
    crc_being_made = pipe_crc;

    pipe_crc->ctl_fd = vrk_debugfs_open(CRC_CTL, O_WRONLY);
    vrk_assert(pipe_crc->ctl_fd != -1);

    snprintf(buf, sizeof(buf), "zq70_pipe_%s_crc", kmstest_pipe_name(pipe));
    pipe_crc->crc_fd = vrk_debugfs_open(buf, O_RDONLY);
    if (pipe_crc->crc_fd == -1)
        close(pipe_crc->ctl_fd);
    vrk_assert(pipe_crc->crc_fd != -1);

    crc_being_made = NULL;

    pipe_crc->line_len = CRC_LINE_LEN;
    pipe_crc->buffer_len = CRC_LINE_LEN + 1;
    pipe_crc->pipe = pipe;
    pipe_crc->source = source;

    /* A trial start tells whether the kernel has this source on this pipe. */
    if (vrk_pipe_crc_do_start(pipe_crc)) {
        vrk_pipe_crc_stop(pipe_crc);
        return pipe_crc;
    }

    vrk_pipe_crc_free(pipe_crc);
    return NULL;
}

void vrk_pipe_crc_stop(vrk_pipe_crc_t *pipe_crc)
{
    vrk_pipe_crc_pipe_off(pipe_crc->ctl_fd, pipe_crc->pipe);
}

/*
 * A failed read leaves by the long jump: the capture is stopped first, so
 * that the next capture on the pipe is not refused as busy. errno stays as
 * the read left it, for the failure's report.
 */
static void crc_stop_before_failure(vrk_pipe_crc_t *pipe_crc)
{
    int saved_errno = errno;

    vrk_pipe_crc_stop(pipe_crc);
    errno = saved_errno;
}

/* One line into out; true when it parsed. The line's text is left in buf. */
static bool read_one_crc(vrk_pipe_crc_t *pipe_crc, vrk_crc_t *out, char *buf, size_t size)
{
    ssize_t bytes_read;
    int n;

    vrk_internal_assert(size >= (size_t)pipe_crc->buffer_len);

    vrk_set_timeout(5);
    bytes_read = read(pipe_crc->crc_fd, buf, pipe_crc->line_len);
    vrk_set_timeout(0);

    if (bytes_read != pipe_crc->line_len)
        crc_stop_before_failure(pipe_crc);
    vrk_assert_f(bytes_read == pipe_crc->line_len, "error: %d != %d\n", (int)bytes_read,
                 pipe_crc->line_len);
    buf[bytes_read] = '\0';

    out->n_words = 5;
    n = sscanf(buf, "%8u %8x %8x %8x %8x %8x", &out->frame, &out->crc[0], &out->crc[1],
               &out->crc[2], &out->crc[3], &out->crc[4]);
    return n == 6;
}

/*
 * The array get_crcs is filling: a failed read or a time-out leaves by a
 * long jump, and the next call releases what it left behind.
 */
static vrk_crc_t *crcs_being_read;

/* Reads until n_crcs lines have parsed; a line that does not is read again
 * into the same slot, up to CRC_MAX_BAD_LINES in a row. */
static void read_crcs(vrk_pipe_crc_t *pipe_crc, vrk_crc_t *crcs, int n_crcs)
{
    char line[64];
    int n = 0, bad_lines = 0;

    do {
        if (read_one_crc(pipe_crc, &crcs[n], line, sizeof(line))) {
            n++;
            bad_lines = 0;
            continue;
        }

        bad_lines++;
        line[strcspn(line, "\n")] = '\0';
        if (bad_lines >= CRC_MAX_BAD_LINES)
            crc_stop_before_failure(pipe_crc);
        vrk_assert_f(bad_lines < CRC_MAX_BAD_LINES, "unparsable CRC line: \"%s\"\n", line);
    } while (n < n_crcs);
}

void vrk_pipe_crc_get_crcs(vrk_pipe_crc_t *pipe_crc, int n_crcs, vrk_crc_t **out_crcs)
{
    vrk_crc_t *crcs;

    vrk_assert(n_crcs >= 1);

    free(crcs_being_read);
    crcs_being_read = NULL;

    crcs = (vrk_crc_t *)calloc(n_crcs, sizeof(vrk_crc_t));
    vrk_assert(crcs);

    crcs_being_read = crcs;
    read_crcs(pipe_crc, crcs, n_crcs);
    crcs_being_read = NULL;

    *out_crcs = crcs;
}

void vrk_pipe_crc_start(vrk_pipe_crc_t *pipe_crc)
{
    vrk_crc_t *crcs = NULL;

    vrk_assert(vrk_pipe_crc_do_start(pipe_crc));

    /* The first line may describe a frame from before the start. */
    vrk_pipe_crc_get_crcs(pipe_crc, 1, &crcs);
    free(crcs);
}

void vrk_pipe_crc_collect_crc(vrk_pipe_crc_t *pipe_crc, vrk_crc_t *out_crc)
{
    vrk_pipe_crc_start(pipe_crc);

    /* A line that does not parse must not leave the caller's garbage as a CRC. */
    memset(out_crc, 0, sizeof(*out_crc));
    read_crcs(pipe_crc, out_crc, 1);

    vrk_pipe_crc_stop(pipe_crc);

    vrk_assert(!vrk_crc_is_null(out_crc));
}

bool vrk_crc_is_null(vrk_crc_t *crc)
{
    vrk_internal_assert(crc->n_words <= 5);

    for (int i = 0; i < crc->n_words; i++) {
        if (vrk_warn_on(crc->crc[i] == 0xffffffff))
            vrk_warn("Suspicious CRC: it looks like the CRC read back was from a register in a "
                     "powered down well\n");

        if (crc->crc[i])
            return false;
    }

    return true;
}

bool vrk_crc_equal(vrk_crc_t *a, vrk_crc_t *b)
{
    if (a->n_words != b->n_words)
        return false;

    vrk_internal_assert(a->n_words <= 5);

    for (int i = 0; i < a->n_words; i++)
        if (a->crc[i] != b->crc[i])
            return false;

    return true;
}

char *vrk_crc_to_string(vrk_crc_t *crc)
{
    char buf[128];

    if (crc->n_words != 5)
        vrk_assert(0);

    snprintf(buf, sizeof(buf), "%08x %08x %08x %08x %08x", crc->crc[0], crc->crc[1], crc->crc[2],
             crc->crc[3], crc->crc[4]);

    return strdup(buf);
}
