/*
 * runtime_power_check: runtime power management of the GPU. With every pipe
 * off and the GPU idle it must suspend (or, where only the package's deep
 * C-states can be seen, the CPU package must enter PC8+), and come back when
 * a screen is lit; while it is suspended, display, buffer-object, I2C,
 * debugfs and sysfs use must keep working and either leave it suspended or
 * give correct results once it wakes.
 *
 * The GPU watched is the card the program opened: its sysfs device and its
 * debugfs directory. The power settings that the set-up changes, the GPU's
 * and the other devices', are put back at exit.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <xf86drm.h>
#include <xf86drmMode.h>

#include "drmtest.h"
#include "ioctl_wrappers.h"
#include "power_common.h"
#include "vrk_aux.h"
#include "vrk_core.h"
#include "zelto_batchbuffer.h"
#include "zelto_chipset.h"
#include "zq70_drm.h"

/* What the stress subtests check after each step. */
#define DONT_WAIT 0
#define WAIT_STATUS 1
#define WAIT_PC8_RES 2
#define WAIT_EXTRA 4

enum pc8_status {
    PC8_ENABLED,
    PC8_DISABLED,
};

/* The walks read files in chunks of this size; a file that gives more than
 * WALK_MAX_BYTES, or takes longer than WALK_MAX_MS, is left there: a file
 * that streams or blocks must not hold the walk for ever. */
#define WALK_CHUNK 128
#define WALK_MAX_BYTES (1024 * 1024)
#define WALK_MAX_MS 2000

/* The program's state, private to this file: the library exports a
 * pm_status_fd of its own. */
namespace {

int drm_fd;
int msr_fd = -1;
int pm_status_fd = -1;
int pc8_status_fd = -1;
bool has_runtime_pm;
bool has_pc8;
struct mode_set_data ms_data;
int rounds = 50;

/* The opened card's sysfs device, its power directory and its debugfs
 * directory. */
char gpu_dir[PATH_MAX];
char power_dir[PATH_MAX + 16];
char debugfs_dir[64];

/*
 * What a subtest allocates, held here while it runs: a failed check leaves
 * the subtest at once, and what it held stays reachable until the process
 * ends; the next run of the subtest releases it first.
 */
struct held_memory {
    uint8_t *pread_bufs[2];
    uint32_t *image;
    struct compare_data snapshots[3];
    DIR *walk_dirs[128];
} held;

/* ---- Power settings, put back at exit ------------------------------------ */

/*
 * One setting the set-up changed: its file and the text it held. The exit
 * handler may run from a signal, so the records are fixed storage and the
 * restore uses open, write and close only.
 */
struct saved_setting {
    char path[128];
    char value[64];
    size_t len;
};

#define MAX_SAVED_SETTINGS 40
struct saved_setting saved_settings[MAX_SAVED_SETTINGS];
volatile sig_atomic_t n_saved_settings;

void restore_settings(int sig)
{
    (void)sig;
    for (int i = n_saved_settings - 1; i >= 0; i--) {
        int fd = open(saved_settings[i].path, O_WRONLY);

        if (fd < 0)
            continue;
        if (write(fd, saved_settings[i].value, saved_settings[i].len) < 0) {
            /* Nothing more can be done about it at exit. */
        }
        close(fd);
    }
    n_saved_settings = 0;
}

/*
 * Saves the text the file at path holds, for the exit handler to write
 * back; false when it cannot be read whole, since it could not be put back.
 */
bool save_setting(const char *path)
{
    struct saved_setting *s;
    ssize_t n;
    int fd;

    if (n_saved_settings == MAX_SAVED_SETTINGS)
        return false;
    s = &saved_settings[n_saved_settings];
    if (snprintf(s->path, sizeof(s->path), "%s", path) >= (int)sizeof(s->path))
        return false;
    fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    n = read(fd, s->value, sizeof(s->value));
    close(fd);
    if (n <= 0 || n == (ssize_t)sizeof(s->value))
        return false;
    s->len = n;

    vrk_install_exit_handler(restore_settings);
    n_saved_settings = n_saved_settings + 1;
    return true;
}

/*
 * Writes value to the file at path after saving what it held, when it can
 * be opened for writing; a file whose old text cannot be read is left
 * alone. False when it does not open.
 */
bool write_saved(const char *path, const char *value)
{
    int fd = open(path, O_WRONLY);

    if (fd < 0)
        return false;
    close(fd);

    if (!save_setting(path))
        return true;

    fd = open(path, O_WRONLY);
    if (fd >= 0) {
        if (write(fd, value, strlen(value)) < 0) {
            /* Power saving of another device is a wish, not a need. */
        }
        close(fd);
    }
    return true;
}

/* The other devices may sleep too, so that the package can reach its deep
 * states. */
void setup_non_graphics_runtime_pm(void)
{
    char path[4096];

    for (int i = 0;; i++) {
        snprintf(path, sizeof(path), "/sys/class/scsi_host/host%d/link_power_management_policy", i);
        if (!write_saved(path, "min_power\n"))
            break;
    }

    write_saved("/sys/module/snd_hda_zelto/parameters/power_save", "1\n");
    if (vrk_audio_function_present())
        write_saved("/sys/bus/pci/devices/0000:00:03.0/power/control", "auto\n");

    sleep(10);
}

/* ---- The GPU's power state ----------------------------------------------- */

void setup_runtime_pm(void)
{
    char path[sizeof(power_dir) + 32];
    ssize_t size;
    int fd;

    /* The GPU's own two settings are put back at exit too, as the other
     * devices' are: a run must not leave the GPU suspending the moment it
     * idles. */
    snprintf(path, sizeof(path), "%s/autosuspend_delay_ms", power_dir);
    fd = open(path, O_WRONLY);
    if (fd < 0)
        return;
    save_setting(path);
    size = write(fd, "0\n", 2);
    has_runtime_pm = (size == 2);
    close(fd);
    if (!has_runtime_pm)
        return;

    snprintf(path, sizeof(path), "%s/control", power_dir);
    save_setting(path);
    vrk_set_runtime_pm_auto(path);

    snprintf(path, sizeof(path), "%s/runtime_status", power_dir);
    pm_status_fd = open(path, O_RDONLY);
    vrk_assert_f(pm_status_fd >= 0, "Can't open %s\n", path);
}

/*
 * PC8+ needs a Tolmark GPU, readable residency counters and the driver's
 * PC8 status file. Without the MSR device or the status file the program
 * goes on with runtime PM alone.
 */
void setup_pc8(void)
{
    char path[sizeof(debugfs_dir) + 32];

    has_pc8 = false;
    if (!zelto_is_tolmark(ms_data.devid))
        return;

    msr_fd = open("/dev/cpu/0/msr", O_RDONLY);
    if (msr_fd < 0) {
        vrk_info("Can't open /dev/cpu/0/msr.\n");
        return;
    }

    if (!supports_pc8_plus_residencies(msr_fd))
        return;

    snprintf(path, sizeof(path), "%s/zq70_pc8_status", debugfs_dir);
    pc8_status_fd = open(path, O_RDONLY);
    if (pc8_status_fd < 0) {
        vrk_warn("Can't open %s", path);
        return;
    }

    has_pc8 = true;
}

/* Reads a status file from its start into the array buf, terminated; a
 * failed read fails the caller ("n_read >= 0"). */
#define READ_STATUS_TEXT(fd, buf)                    \
    do {                                             \
        ssize_t n_read;                              \
        lseek(fd, 0, SEEK_SET);                      \
        n_read = read(fd, buf, sizeof(buf) - 1);     \
        vrk_assert(n_read >= 0);                     \
        buf[n_read] = '\0';                          \
    } while (0)

/* Only a whole status line counts: an empty or cut read is no status. */
enum vrk_runtime_pm_status get_runtime_pm_status(void)
{
    enum vrk_runtime_pm_status status;
    char buf[33];

    READ_STATUS_TEXT(pm_status_fd, buf);
    if (!vrk_parse_runtime_pm_status(buf, &status))
        vrk_assert_f(false, "Unknown status %s\n", buf);

    return status;
}

enum pc8_status get_pc8_status(void)
{
    char buf[151];

    READ_STATUS_TEXT(pc8_status_fd, buf);
    return strstr(buf, "\nEnabled: yes\n") ? PC8_ENABLED : PC8_DISABLED;
}

/* Up to 100 reads of the state, 100 ms apart: true once it is the one wanted. */
bool wait_for_state(int (*read_state)(void), int wanted)
{
    for (int i = 0; i < 100; i++) {
        if (read_state() == wanted)
            return true;
        usleep(100000);
    }
    return false;
}

bool wait_for_pm_status(enum vrk_runtime_pm_status status)
{
    return wait_for_state([] { return (int)get_runtime_pm_status(); }, status);
}

bool wait_for_pc8_status(enum pc8_status status)
{
    return wait_for_state([] { return (int)get_pc8_status(); }, status);
}

/* Runtime PM, where there is, decides; the PC8 status is read only when it
 * is the only source. */
bool wait_for_suspended(void)
{
    if (has_pc8 && !has_runtime_pm)
        return wait_for_pc8_status(PC8_ENABLED);
    return wait_for_pm_status(VRK_RUNTIME_PM_STATUS_SUSPENDED);
}

bool wait_for_active(void)
{
    if (has_pc8 && !has_runtime_pm)
        return wait_for_pc8_status(PC8_DISABLED);
    return wait_for_pm_status(VRK_RUNTIME_PM_STATUS_ACTIVE);
}

bool pc8_plus_residency_changed(unsigned int timeout_sec)
{
    return pc8_plus_residency_changed_on(msr_fd, timeout_sec);
}

void enable_one_screen(struct mode_set_data *data)
{
    vrk_assert(enable_one_screen_with_type(data, SCREEN_TYPE_ANY));
}

/* ---- Set-up and tear-down ------------------------------------------------ */

void setup_environment(void)
{
    drm_fd = drm_open_any();
    vrk_assert(drm_fd >= 0);

    vrk_require_f(drmSetMaster(drm_fd) == 0,
                  "Can't become DRM master, please check if no other DRM client is running.\n");

    /* The card opened may be any of the machine's: its own device and
     * debugfs directory are the ones to watch. */
    if (!gpu_sysfs_dir(drm_fd, gpu_dir, sizeof(gpu_dir)))
        gpu_dir[0] = '\0';
    snprintf(power_dir, sizeof(power_dir), "%s/power", gpu_dir);
    gpu_debugfs_dir(drm_fd, debugfs_dir, sizeof(debugfs_dir));

    ms_data.drm_fd = drm_fd;
    init_mode_set_data(&ms_data);

    setup_non_graphics_runtime_pm();
    setup_runtime_pm();
    setup_pc8();

    vrk_info("Runtime PM support: %d\n", has_runtime_pm);
    vrk_info("PC8 residency support: %d\n", has_pc8);

    vrk_skip_on(!(has_runtime_pm || has_pc8));
}

void teardown_environment(void)
{
    fini_mode_set_data(&ms_data);
    drmClose(drm_fd);

    if (msr_fd >= 0)
        close(msr_fd);
    if (has_runtime_pm)
        close(pm_status_fd);
    if (has_pc8)
        close(pc8_status_fd);
}

/* ---- Display subtests ---------------------------------------------------- */

void basic_subtest(void)
{
    disable_all_screens(&ms_data);
    vrk_assert(wait_for_suspended());

    enable_one_screen(&ms_data);
    vrk_assert(wait_for_active());
}

/* The checks of a stress round once the screens are off or a batch was
 * submitted: status, then residency, then the extra pause; failures are
 * the subtest's, at SITE. */
void checks_when_idle(int wait_flags, struct call_site site)
{
    if (wait_flags & WAIT_STATUS)
        assert_at(site, wait_for_suspended());
    if (wait_flags & WAIT_PC8_RES)
        assert_at(site, pc8_plus_residency_changed(120));
    if (wait_flags & WAIT_EXTRA)
        sleep(5);
}

void modeset_subtest(enum screen_type type, int rounds, int wait_flags)
{
    if (wait_flags & WAIT_PC8_RES)
        vrk_skip_on(!(has_pc8));

    for (int i = 0; i < rounds; i++) {
        disable_all_screens(&ms_data);
        checks_when_idle(wait_flags, CALL_SITE);

        /* No connector of the type: nothing to test, in whatever round. */
        vrk_skip_on(!(enable_one_screen_with_type(&ms_data, type)));

        if (wait_flags & WAIT_STATUS)
            vrk_assert(wait_for_active());
        if (wait_flags & WAIT_PC8_RES)
            vrk_assert(!pc8_plus_residency_changed(5));
        if (wait_flags & WAIT_EXTRA)
            sleep(5);
    }
}

/* The KMS state taken lit, dark and lit again must be the same. */
void drm_resources_equal_subtest(void)
{
    struct compare_data *pre_suspend = &held.snapshots[0];
    struct compare_data *during_suspend = &held.snapshots[1];
    struct compare_data *post_suspend = &held.snapshots[2];

    for (struct compare_data &d : held.snapshots)
        release_drm_info(&d);

    enable_one_screen(&ms_data);
    vrk_assert(wait_for_active());
    get_drm_info(drm_fd, pre_suspend);
    vrk_assert(wait_for_active());

    disable_all_screens(&ms_data);
    vrk_assert(wait_for_suspended());
    get_drm_info(drm_fd, during_suspend);
    vrk_assert(wait_for_suspended());

    enable_one_screen(&ms_data);
    vrk_assert(wait_for_active());
    get_drm_info(drm_fd, post_suspend);
    vrk_assert(wait_for_active());

    assert_drm_infos_equal(pre_suspend, during_suspend);
    assert_drm_infos_equal(pre_suspend, post_suspend);

    for (struct compare_data &d : held.snapshots)
        release_drm_info(&d);
}

/* ---- Buffer-object subtests ---------------------------------------------- */

void fill_up(uint8_t *buf, int size)
{
    for (int i = 0; i < size; i++)
        buf[i] = i & 0xFF;
}

void fill_down(uint8_t *buf, int size)
{
    for (int i = 0; i < size; i++)
        buf[i] = ~i & 0xFF;
}

/* The checks of the helpers below are the subtest's, at SITE. */
void check_up(const uint8_t *gem_buf, int size, struct call_site site)
{
    for (int i = 0; i < size; i++)
        assert_at(site, gem_buf[i] == (i & 0xFF));
}

void check_down(const uint8_t *gem_buf, int size, struct call_site site)
{
    for (int i = 0; i < size; i++)
        assert_at(site, gem_buf[i] == (~i & 0xFF));
}

uint8_t *map_object(uint32_t handle, int buf_size, bool gtt_mmap, struct call_site site)
{
    uint8_t *gem_buf;

    if (gtt_mmap)
        gem_buf = (uint8_t *)gem_mmap__gtt(drm_fd, handle, buf_size, PROT_READ | PROT_WRITE);
    else
        gem_buf = (uint8_t *)gem_mmap__cpu(drm_fd, handle, buf_size, 0);
    assert_at(site, gem_buf);

    return gem_buf;
}

void gem_mmap_subtest(bool gtt_mmap)
{
    const int buf_size = 8192;
    uint32_t handle;
    uint8_t *gem_buf;

    enable_one_screen(&ms_data);
    vrk_assert(wait_for_active());

    handle = gem_create(drm_fd, buf_size);
    gem_buf = map_object(handle, buf_size, gtt_mmap, CALL_SITE);

    fill_up(gem_buf, buf_size);
    check_up(gem_buf, buf_size, CALL_SITE);

    disable_all_screens(&ms_data);
    vrk_assert(wait_for_suspended());

    /* Read while suspended. */
    check_up(gem_buf, buf_size, CALL_SITE);
    vrk_assert(wait_for_suspended());

    /* Written while suspended. */
    fill_down(gem_buf, buf_size);
    vrk_assert(wait_for_suspended());

    enable_one_screen(&ms_data);
    vrk_assert(wait_for_active());
    check_down(gem_buf, buf_size, CALL_SITE);

    vrk_assert(munmap(gem_buf, buf_size) == 0);

    /* Mapped while suspended. */
    disable_all_screens(&ms_data);
    vrk_assert(wait_for_suspended());
    gem_buf = map_object(handle, buf_size, gtt_mmap, CALL_SITE);
    vrk_assert(wait_for_suspended());

    fill_up(gem_buf, buf_size);
    check_up(gem_buf, buf_size, CALL_SITE);
    vrk_assert(wait_for_suspended());

    enable_one_screen(&ms_data);
    vrk_assert(wait_for_active());
    check_up(gem_buf, buf_size, CALL_SITE);

    vrk_assert(munmap(gem_buf, buf_size) == 0);
    gem_close(drm_fd, handle);
}

void compare_bufs(const uint8_t *cpu_buf, const uint8_t *read_buf, int size, struct call_site site)
{
    for (int i = 0; i < size; i++)
        assert_at(site, cpu_buf[i] == read_buf[i]);
}

void gem_pread_subtest(void)
{
    const int buf_size = 8192;
    uint8_t *cpu_buf, *read_buf;
    uint32_t handle;

    free(held.pread_bufs[0]);
    free(held.pread_bufs[1]);
    cpu_buf = held.pread_bufs[0] = (uint8_t *)malloc(buf_size);
    read_buf = held.pread_bufs[1] = (uint8_t *)malloc(buf_size);
    vrk_assert(cpu_buf);
    vrk_assert(read_buf);
    memset(cpu_buf, 0, buf_size);
    memset(read_buf, 0, buf_size);

    enable_one_screen(&ms_data);
    vrk_assert(wait_for_active());

    handle = gem_create(drm_fd, buf_size);

    fill_up(cpu_buf, buf_size);
    gem_write(drm_fd, handle, 0, cpu_buf, buf_size);
    gem_read(drm_fd, handle, 0, read_buf, buf_size);
    compare_bufs(cpu_buf, read_buf, buf_size, CALL_SITE);

    disable_all_screens(&ms_data);
    vrk_assert(wait_for_suspended());

    memset(read_buf, 0, buf_size);
    gem_read(drm_fd, handle, 0, read_buf, buf_size);
    compare_bufs(cpu_buf, read_buf, buf_size, CALL_SITE);
    vrk_assert(wait_for_suspended());

    fill_down(cpu_buf, buf_size);
    gem_write(drm_fd, handle, 0, cpu_buf, buf_size);
    vrk_assert(wait_for_suspended());

    enable_one_screen(&ms_data);
    vrk_assert(wait_for_active());

    memset(read_buf, 0, buf_size);
    gem_read(drm_fd, handle, 0, read_buf, buf_size);
    compare_bufs(cpu_buf, read_buf, buf_size, CALL_SITE);

    gem_close(drm_fd, handle);
    free(cpu_buf);
    free(read_buf);
    held.pread_bufs[0] = held.pread_bufs[1] = NULL;
}

/*
 * A colour fill of the rectangle, built by hand, submitted on the blitter
 * and waited for: first the batch, then the target with what the first wait
 * left of the 10 s. From generation 8 on the blitter takes a 64-bit address
 * (one dword more, so no leading no-op before the end).
 */
void submit_blt_cmd(uint32_t dst_handle, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                    uint32_t pitch, uint32_t color, uint32_t *presumed_dst_offset)
{
    const bool addr64 = zelto_gen(ms_data.devid) >= 8;
    uint32_t batch_buf[8];
    uint32_t offset_in_dst = y * pitch + x * 4;
    struct drm_zq70_gem_relocation_entry relocs[1];
    struct drm_zq70_gem_exec_object2 objs[2];
    struct drm_zq70_gem_execbuffer2 execbuf;
    struct drm_zq70_gem_wait gem_wait;
    uint32_t batch_handle;
    int i = 0;

    batch_buf[i++] = (COLOR_BLT_CMD + (addr64 ? 1 : 0)) | XY_COLOR_BLT_WRITE_ALPHA |
                     XY_COLOR_BLT_WRITE_RGB;
    batch_buf[i++] = (3 << 24) | (0xF0 << 16) | pitch;
    batch_buf[i++] = (height << 16) | (width * 4);
    batch_buf[i++] = *presumed_dst_offset + offset_in_dst;
    if (addr64)
        batch_buf[i++] = 0;
    batch_buf[i++] = color;
    if (!addr64)
        batch_buf[i++] = MI_NOOP;
    batch_buf[i++] = MI_BATCH_BUFFER_END;
    batch_buf[i++] = MI_NOOP;

    batch_handle = gem_create(drm_fd, sizeof(batch_buf));
    gem_write(drm_fd, batch_handle, 0, batch_buf, sizeof(batch_buf));

    memset(relocs, 0, sizeof(relocs));
    relocs[0].target_handle = dst_handle;
    relocs[0].delta = offset_in_dst;
    relocs[0].offset = 12;
    relocs[0].presumed_offset = *presumed_dst_offset;
    relocs[0].read_domains = 0;
    relocs[0].write_domain = ZQ70_GEM_DOMAIN_RENDER;

    memset(objs, 0, sizeof(objs));
    objs[0].handle = dst_handle;
    objs[0].alignment = 64;
    objs[1].handle = batch_handle;
    objs[1].relocation_count = 1;
    objs[1].relocs_ptr = (uintptr_t)relocs;

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uintptr_t)objs;
    execbuf.buffer_count = 2;
    execbuf.batch_len = sizeof(batch_buf);
    execbuf.flags = ZQ70_EXEC_BLT;
    execbuf.rsvd1 = 0;

    vrk_assert(drmIoctl(drm_fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &execbuf) == 0);

    *presumed_dst_offset = relocs[0].presumed_offset;

    gem_wait.flags = 0;
    gem_wait.timeout_ns = 10000000000LL; /* 10 s */

    gem_wait.bo_handle = batch_handle;
    vrk_assert(drmIoctl(drm_fd, DRM_IOCTL_ZQ70_GEM_WAIT, &gem_wait) == 0);

    gem_wait.bo_handle = dst_handle;
    vrk_assert(drmIoctl(drm_fd, DRM_IOCTL_ZQ70_GEM_WAIT, &gem_wait) == 0);

    gem_close(drm_fd, batch_handle);
}

/* The 128 x 128 image holds the colour in the square and 0 elsewhere;
 * checked as the subtest's, at SITE. */
void check_fill(const uint32_t *cpu_buf, uint32_t color, struct call_site site)
{
    for (int y = 0; y < 128; y++) {
        for (int x = 0; x < 128; x++) {
            uint32_t px = cpu_buf[y * 128 + x];

            if (y >= 10 && y < 30 && x >= 5 && x < 20)
                assert_at(site, px == color);
            else
                assert_at(site, px == 0);
        }
    }
}

void gem_execbuf_subtest(void)
{
    const int dst_size = 128 * 128 * 4;
    uint32_t presumed_offset = 0;
    uint32_t handle;
    uint32_t *cpu_buf;
    const int sq_x = 5, sq_y = 10, sq_w = 15, sq_h = 20;
    const uint32_t color = 0x12345678, color2 = 0x87654321;

    enable_one_screen(&ms_data);
    vrk_assert(wait_for_active());

    handle = gem_create(drm_fd, dst_size);
    free(held.image);
    cpu_buf = held.image = (uint32_t *)malloc(dst_size);
    vrk_assert(cpu_buf);
    memset(cpu_buf, 0, dst_size);
    gem_write(drm_fd, handle, 0, cpu_buf, dst_size);

    /* Submitted while suspended. */
    disable_all_screens(&ms_data);
    vrk_assert(wait_for_suspended());

    submit_blt_cmd(handle, sq_x, sq_y, sq_w, sq_h, 128 * 4, color, &presumed_offset);
    vrk_assert(wait_for_suspended());

    gem_read(drm_fd, handle, 0, cpu_buf, dst_size);
    vrk_assert(wait_for_suspended());
    check_fill(cpu_buf, color, CALL_SITE);

    enable_one_screen(&ms_data);
    vrk_assert(wait_for_active());

    memset(cpu_buf, 0, dst_size);
    gem_read(drm_fd, handle, 0, cpu_buf, dst_size);
    check_fill(cpu_buf, color, CALL_SITE);

    /* Submitted while active, read once suspended. */
    submit_blt_cmd(handle, sq_x, sq_y, sq_w, sq_h, 128 * 4, color2, &presumed_offset);

    disable_all_screens(&ms_data);
    vrk_assert(wait_for_suspended());

    memset(cpu_buf, 0, dst_size);
    gem_read(drm_fd, handle, 0, cpu_buf, dst_size);
    check_fill(cpu_buf, color2, CALL_SITE);

    gem_close(drm_fd, handle);
    free(cpu_buf);
    held.image = NULL;
}

/* Trivial batches, one after another, never waited for: each must let the
 * GPU suspend again. */
void gem_execbuf_stress_subtest(int rounds, int wait_flags)
{
    const uint32_t batch_buf[] = {MI_NOOP, MI_NOOP, MI_BATCH_BUFFER_END, MI_NOOP};
    struct drm_zq70_gem_exec_object2 objs[1];
    struct drm_zq70_gem_execbuffer2 execbuf;
    uint32_t handle;

    if (wait_flags & WAIT_PC8_RES)
        vrk_skip_on(!(has_pc8));

    disable_all_screens(&ms_data);
    vrk_assert(wait_for_suspended());

    handle = gem_create(drm_fd, sizeof(batch_buf));
    gem_write(drm_fd, handle, 0, batch_buf, sizeof(batch_buf));

    memset(objs, 0, sizeof(objs));
    objs[0].handle = handle;

    memset(&execbuf, 0, sizeof(execbuf));
    execbuf.buffers_ptr = (uintptr_t)objs;
    execbuf.buffer_count = 1;
    execbuf.batch_len = sizeof(batch_buf);
    execbuf.flags = ZQ70_EXEC_RENDER;
    execbuf.rsvd1 = 0;

    for (int i = 0; i < rounds; i++) {
        vrk_assert(drmIoctl(drm_fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &execbuf) == 0);

        checks_when_idle(wait_flags, CALL_SITE);
    }

    gem_close(drm_fd, handle);
}

/* ---- I2C, residency, debugfs, sysfs and forcewake ------------------------ */

void i2c_subtest_check_environment(void)
{
    int i2c_dev_files = count_i2c_dev_files(gpu_dir);

    vrk_skip_on(!(i2c_dev_files));
}

void test_i2c(struct mode_set_data *data)
{
    int i2c_edids = count_i2c_valid_edids(gpu_dir);
    int drm_edids = count_drm_valid_edids(data);

    vrk_assert(i2c_edids == drm_edids);
}

/* EDIDs read over the GPU's I2C buses while it is suspended: as many valid
 * ones as the connectors had at set-up. */
void i2c_subtest(void)
{
    i2c_subtest_check_environment();

    enable_one_screen(&ms_data);
    vrk_assert(wait_for_active());

    disable_all_screens(&ms_data);
    vrk_assert(wait_for_suspended());

    test_i2c(&ms_data);
    vrk_assert(wait_for_suspended());

    enable_one_screen(&ms_data);
}

void pc8_residency_subtest(void)
{
    vrk_skip_on(!(has_pc8));

    disable_all_screens(&ms_data);
    vrk_assert_f(pc8_plus_residency_changed(120),
                 "Machine is not reaching PC8+ states, please check its configuration.\n");

    enable_one_screen(&ms_data);
    vrk_assert_f(!pc8_plus_residency_changed(10), "PC8+ residency didn't stop with screen enabled.\n");
}

/* The walk's bound on one read: a timer whose signal interrupts it. */
void walk_timer_expired(int sig)
{
    (void)sig;
}

uint64_t now_ms(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/*
 * Reads the file to its end between two suspended checks. A file that gives
 * more than WALK_MAX_BYTES, or whose reads take longer than WALK_MAX_MS
 * together, is read no further: a timer interrupts a read that waits, and
 * the file is opened without blocking where the kernel offers that.
 */
void read_full_file(const char *name)
{
    struct sigaction sa, old_sa;
    struct itimerval timer = {}, old_timer;
    char buf[WALK_CHUNK];
    uint64_t deadline;
    size_t total = 0;
    bool cut = false;
    int rc, fd;

    vrk_assert_f(wait_for_suspended(), "File: %s\n", name);

    fd = open(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return;

    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = walk_timer_expired; /* no SA_RESTART: the read returns */
    sigaction(SIGALRM, &sa, &old_sa);
    timer.it_value.tv_sec = WALK_MAX_MS / 1000;
    timer.it_value.tv_usec = (WALK_MAX_MS % 1000) * 1000;
    setitimer(ITIMER_REAL, &timer, &old_timer);
    deadline = now_ms() + WALK_MAX_MS;

    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));

        if (n < 0 && errno == EINTR) {
            cut = true;
            break;
        }
        if (n != (ssize_t)sizeof(buf))
            break;
        total += sizeof(buf);
        if (total >= WALK_MAX_BYTES || now_ms() >= deadline) {
            cut = true;
            break;
        }
    }
    if (cut)
        vrk_info("File %s read no further after %zu bytes\n", name, total);

    memset(&timer, 0, sizeof(timer));
    setitimer(ITIMER_REAL, &timer, NULL);
    sigaction(SIGALRM, &old_sa, NULL);
    (void)old_timer;

    rc = close(fd);
    vrk_assert(rc == 0);

    vrk_assert_f(wait_for_suspended(), "File: %s\n", name);
}

void read_files_from_dir(const char *name, int level)
{
    DIR *dir;
    struct dirent *dirent;
    char full_name[4096];
    struct stat st;
    int rc;

    /* A walk that failed left its directories open. */
    if (level == 0)
        for (DIR *&d : held.walk_dirs)
            if (d) {
                closedir(d);
                d = NULL;
            }

    dir = opendir(name);
    vrk_assert(dir);
    vrk_assert(level < 128);
    held.walk_dirs[level] = dir;

    while ((dirent = readdir(dir))) {
        if (strcmp(dirent->d_name, ".") == 0 || strcmp(dirent->d_name, "..") == 0)
            continue;

        snprintf(full_name, sizeof(full_name), "%s/%s", name, dirent->d_name);

        rc = lstat(full_name, &st);
        vrk_assert(rc == 0);

        if (S_ISDIR(st.st_mode))
            read_files_from_dir(full_name, level + 1);
        else if (S_ISREG(st.st_mode))
            read_full_file(full_name);
    }

    held.walk_dirs[level] = NULL;
    closedir(dir);
}

/* Every file below the directory is read with the GPU suspended before
 * and after it; the checks of this part are the subtest's, at SITE. */
void read_dir_subtest(const char *path, const char *missing, struct call_site site)
{
    DIR *dir = opendir(path);

    skip_on_at_f(site, !(dir), "%s", missing);
    closedir(dir);

    disable_all_screens(&ms_data);
    assert_at(site, wait_for_suspended());

    read_files_from_dir(path, 0);
}

void debugfs_read_subtest(void)
{
    read_dir_subtest(debugfs_dir, "Can't open the debugfs directory\n", CALL_SITE);
}

void sysfs_read_subtest(void)
{
    read_dir_subtest(gpu_dir, "Can't open the sysfs directory\n", CALL_SITE);
}

/* Holding the user forcewake file keeps the GPU awake; closing it lets it
 * suspend again. */
void debugfs_forcewake_user_subtest(void)
{
    char path[sizeof(debugfs_dir) + 32];
    int fd, rc;

    vrk_require(!(zelto_pciid_gen(ms_data.devid) >= 2 && zelto_pciid_gen(ms_data.devid) <= 5));

    disable_all_screens(&ms_data);
    vrk_assert(wait_for_suspended());

    snprintf(path, sizeof(path), "%s/zq70_forcewake_user", debugfs_dir);
    fd = open(path, O_RDONLY);
    vrk_require(fd >= 0);

    if (has_runtime_pm) {
        vrk_assert(wait_for_active());
        sleep(10);
        vrk_assert(wait_for_active());
    } else {
        vrk_assert(wait_for_suspended());
    }

    rc = close(fd);
    vrk_assert(rc == 0);

    vrk_assert(wait_for_suspended());
}

int opt_handler(int opt, int opt_index)
{
    (void)opt_index;
    switch (opt) {
    case 'q':
        rounds = 10;
        break;
    default:
        vrk_internal_assert(false);
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    struct option long_options[] = {
        {"quick", 0, 0, 'q'},
        {0, 0, 0, 0},
    };

    vrk_subtest_init_parse_opts(argc, argv, "", long_options, "  --quick\t\tShort run\n", opt_handler);

    vrk_fixture
        setup_environment();

    vrk_subtest("rte")
        basic_subtest();
    vrk_subtest("drm-resources-equal")
        drm_resources_equal_subtest();
    vrk_subtest("modeset-lpsp")
        modeset_subtest(SCREEN_TYPE_LPSP, 1, WAIT_STATUS);
    vrk_subtest("modeset-non-lpsp")
        modeset_subtest(SCREEN_TYPE_NON_LPSP, 1, WAIT_STATUS);
    vrk_subtest("gem-mmap-cpu")
        gem_mmap_subtest(false);
    vrk_subtest("gem-mmap-gtt")
        gem_mmap_subtest(true);
    vrk_subtest("gem-pread")
        gem_pread_subtest();
    vrk_subtest("gem-execbuf")
        gem_execbuf_subtest();
    vrk_subtest("i2c")
        i2c_subtest();
    vrk_subtest("pc8-residency")
        pc8_residency_subtest();
    vrk_subtest("debugfs-read")
        debugfs_read_subtest();
    vrk_subtest("debugfs-forcewake-user")
        debugfs_forcewake_user_subtest();
    vrk_subtest("sysfs-read")
        sysfs_read_subtest();
    vrk_subtest("modeset-lpsp-stress")
        modeset_subtest(SCREEN_TYPE_LPSP, rounds, WAIT_STATUS);
    vrk_subtest("modeset-non-lpsp-stress")
        modeset_subtest(SCREEN_TYPE_NON_LPSP, rounds, WAIT_STATUS);
    vrk_subtest("modeset-lpsp-stress-no-wait")
        modeset_subtest(SCREEN_TYPE_LPSP, rounds, DONT_WAIT);
    vrk_subtest("modeset-non-lpsp-stress-no-wait")
        modeset_subtest(SCREEN_TYPE_NON_LPSP, rounds, DONT_WAIT);
    vrk_subtest("modeset-pc8-residency-stress")
        modeset_subtest(SCREEN_TYPE_ANY, rounds, WAIT_PC8_RES);
    vrk_subtest("modeset-stress-extra-wait")
        modeset_subtest(SCREEN_TYPE_ANY, rounds, WAIT_STATUS | WAIT_EXTRA);
    vrk_subtest("gem-execbuf-stress")
        gem_execbuf_stress_subtest(rounds, WAIT_STATUS);
    vrk_subtest("gem-execbuf-stress-pc8")
        gem_execbuf_stress_subtest(rounds, WAIT_PC8_RES);
    vrk_subtest("gem-execbuf-stress-extra-wait")
        gem_execbuf_stress_subtest(rounds, WAIT_STATUS | WAIT_EXTRA);

    vrk_fixture
        teardown_environment();

    vrk_exit();
}
