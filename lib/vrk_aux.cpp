/*
 * Support code for GPU tests: helper processes that interrupt the test or hang the GPU, progress
 * output, environment switches, array shuffling, aperture pressure, suspend, dropping root and
 * runtime power management. Most parts stand alone, but some keep static state and need their
 * calls in order. The helpers are forked and later stopped, the trash objects are allocated before
 * they are touched and then released, and vrk_setup_runtime_pm opens the status file that the
 * status readers use. Failures mostly end in an assertion rather than an error return.
 */
#include "vrk_aux.h"

#include "drmtest.h"
#include "ioctl_wrappers.h"
#include "zelto_bufmgr.h"
#include "vrk_core.h"
#include "vrk_gt.h"
#include "zelto_chipset.h"
#include "zq70_drm.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

/* ---- Signal helper ------------------------------------------------------- */

volatile long long sig_stat;
static struct vrk_helper_process signal_helper;

static void sig_handler(int sig)
{
    (void)sig;
    // Counts the interruptions that reached the test; vrk_stop_signal_helper sets it back to zero.
    sig_stat = sig_stat + 1;
}

VRK_NORETURN static void signal_helper_process(pid_t pid)
{
    /* Interrupt the test every 2 ms for as long as it runs. */
    for (;;) {
        usleep(2000);
        // A failing kill means the test process can no longer be signalled, so the helper ends
        // instead of looping on.
        if (!vrk_helper_parent_alive() || kill(pid, SIGUSR1) != 0)
            exit(0);
    }
}

void vrk_fork_signal_helper(void)
{
    if (vrk_only_list_subtests())
        return;

    // Installed before the fork, because the default action of SIGUSR1 would terminate the test at
    // the helper's first signal.
    signal(SIGUSR1, sig_handler);
    vrk_fork_helper(&signal_helper) {
        signal_helper_process(vrk_helper_parent());
    }
}

void vrk_stop_signal_helper(void)
{
    // The same condition as when starting: no helper was forked while listing, so there is none to
    // stop.
    if (vrk_only_list_subtests())
        return;

    // The helper is stopped before the counter is cleared, so that it cannot send further signals
    // after the reset.
    vrk_stop_helper(&signal_helper);
    sig_stat = 0;
}

/* ---- Hang helper --------------------------------------------------------- */

static struct vrk_helper_process hang_helper;

// Runs in the forked child and never returns. Signal 0 in the loop condition delivers nothing and
// just probes whether the test process still exists.
VRK_NORETURN static void hang_helper_process(pid_t pid, int fd, int gen)
{
    /* Hang the GPU once a second for as long as the test runs. */
    while (vrk_helper_parent_alive() && kill(pid, 0) == 0) {
        vrk_post_hang_ring(fd, vrk_hang_ring(fd, gen, ZQ70_EXEC_DEFAULT));
        sleep(1);
    }
    exit(0);
}

bool vrk_fork_hang_helper(void)
{
    int fd, gen;

    if (vrk_only_list_subtests())
        return true;

    fd = drm_open_any();
    gen = zelto_gen(zelto_get_drm_devid(fd));
    // Returns false without forking on generations below 5, so the caller can tell that no helper
    // is running.
    if (gen < 5) {
        close(fd);
        return false;
    }

    vrk_fork_helper(&hang_helper) {
        hang_helper_process(vrk_helper_parent(), fd, gen);
    }

    // The child inherited its own copy of the descriptor, so closing this one leaves the helper
    // working.
    close(fd);
    return true;
}

void vrk_stop_hang_helper(void)
{
    if (vrk_only_list_subtests())
        return;

    vrk_stop_helper(&hang_helper);
}

/* ---- Progress output ----------------------------------------------------- */

VRK_PRINTF(1, 2) static void vrk_interactive_info(const char *format, ...)
{
    va_list args;

    // Progress lines use carriage returns, which make sense on a terminal but would clutter a
    // redirected log.
    if (!isatty(STDERR_FILENO))
        return;
    if (vrk_log_level != VRK_LOG_DEBUG && vrk_log_level != VRK_LOG_INFO)
        return;

    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

void vrk_progress(const char *header, uint64_t i, uint64_t total)
{
    uint64_t step;

    // The last step prints 100% and ends the line. It also catches a total of 0, which keeps the
    // modulo and the division below from dividing by zero.
    if (i + 1 >= total) {
        vrk_interactive_info("\r%s100%%\n", header);
        return;
    }

    // Limits the output to about 200 updates: a total of 1000 gives step 5. Below 200 the step is
    // the total itself, so just i = 0 prints before the final line.
    step = total >= 200 ? total / 200 : total;
    if (i % step == 0)
        vrk_interactive_info("\r%s%3llu%%", header, (unsigned long long)(i * 100 / total));
}

void vrk_print_activity(void)
{
    vrk_interactive_info(".");
}

/* ---- Environment switches ------------------------------------------------ */

bool vrk_check_boolean_env_var(const char *env_var, bool default_value)
{
    const char *val = getenv(env_var);

    if (!val)
        return default_value;
    // The value is read as a decimal number: "1" and "2" are true, while "0" and words such as
    // "yes" are false. The default applies only when the variable is unset.
    return strtol(val, NULL, 10) != 0;
}

bool vrk_aub_dump_enabled(void)
{
    // -1 means not looked up yet. The first answer is kept for the life of the process, so later
    // changes to the environment have no effect.
    static int dump_aub = -1;

    if (dump_aub == -1)
        dump_aub = vrk_check_boolean_env_var("VRK_DUMP_AUB", false);
    return dump_aub;
}

/* ---- Permutations -------------------------------------------------------- */

void vrk_exchange_int(void *array, unsigned i, unsigned j)
{
    // Treats the array as ints; other element types need their own exchange function for
    // vrk_permute_array.
    int *int_arr = (int *)array;
    int tmp = int_arr[i];

    int_arr[i] = int_arr[j];
    int_arr[j] = tmp;
}

void vrk_permute_array(void *array, unsigned size,
                       void (*exchange_func)(void *array, unsigned i, unsigned j))
{
    // Works from the last element down, swapping each with one at or below it. For size 0 the
    // start value wraps around, but the size test stops the loop before any access.
    for (unsigned i = size - 1; i > 1 && size > 2; i--) {
        unsigned j = (unsigned)(random() % (i + 1));

        if (j != i)
            exchange_func(array, i, j);
    }
}

/* ---- Aperture trashers -------------------------------------------------- */

static drm_zelto_bo **trash_bos;
static int num_trash_bos;

void vrk_init_aperture_trashers(drm_zelto_bufmgr *bufmgr)
{
    int i;

    // One object of 1 MiB per MiB of mappable aperture: 256 MiB gives 256 objects.
    num_trash_bos = (int)(gem_mappable_aperture_size() / (1024 * 1024));

    trash_bos = (drm_zelto_bo **)malloc((size_t)num_trash_bos * sizeof(drm_zelto_bo *));
    vrk_assert(trash_bos);

    for (i = 0; i < num_trash_bos; i++) {
        trash_bos[i] = drm_zelto_bo_alloc(bufmgr, "trash bo", 1024 * 1024, 4096);
        vrk_assert(trash_bos[i]);
    }
}

void vrk_trash_aperture(void)
{
    int i;
    uint8_t *gtt_ptr;

    /* Touching a mappable aperture's worth of objects evicts every other one. */
    for (i = 0; i < num_trash_bos; i++) {
        vrk_assert(drm_zelto_gem_bo_map_gtt(trash_bos[i]) == 0);
        gtt_ptr = (uint8_t *)trash_bos[i]->virt;
        vrk_assert(gtt_ptr);
        *gtt_ptr = 0;
        drm_zelto_gem_bo_unmap_gtt(trash_bos[i]);
    }
}

void vrk_cleanup_aperture_trashers(void)
{
    int i;

    for (i = 0; i < num_trash_bos; i++)
        drm_zelto_bo_unreference(trash_bos[i]);

    free(trash_bos);
    // With the pointer and count cleared, a second cleanup or a later vrk_trash_aperture does
    // nothing.
    trash_bos = NULL;
    num_trash_bos = 0;
}

/* ---- Suspend, root, interactive pauses ----------------------------------- */

/* The suspend command, run by its system path without a shell. */
#define RTCWAKE_PATH "/usr/sbin/rtcwake"

static int run_rtcwake(void)
{
    // Suspends to memory with a wake-up alarm 30 seconds ahead. The list must end in NULL for
    // execv.
    const char *argv[] = {RTCWAKE_PATH, "-s", "30", "-m", "mem", NULL};
    int status;
    pid_t pid;

    fflush(NULL);
    pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        execv(RTCWAKE_PATH, (char *const *)argv);
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers inherited
        // from the test.
        _exit(127);
    }
    // A signal may interrupt the wait, so EINTR just repeats it.
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR)
            return -1;
    }
    // The raw wait status: 0 means a normal exit with code 0. A failed exec gives 127 << 8, so the
    // caller's check fails.
    return status;
}

void vrk_system_suspend_autoresume(void)
{
    int ret;

    vrk_skip_on_simulation();
    vrk_require_f(access(RTCWAKE_PATH, X_OK) == 0, "%s is missing\n", RTCWAKE_PATH);

    ret = run_rtcwake();
    vrk_assert(ret == 0);
}

void vrk_drop_root(void)
{
    vrk_assert(getuid() == 0);

    /* Groups of root must not stay with the unprivileged identity. */
    vrk_assert(setgroups(0, NULL) == 0);
    // The group has to change before the user: after setuid the process lacks the privilege for
    // setgid.
    vrk_assert(setgid(2) == 0);
    vrk_assert(setuid(2) == 0);

    vrk_assert(getgid() == 2);
    vrk_assert(getuid() == 2);
}

void vrk_debug_wait_for_keypress(const char *key)
{
    struct termios oldt, newt;
    const char *var;

    if (!isatty(STDIN_FILENO))
        return;

    var = getenv("VRK_DEBUG_INTERACTIVE");
    if (!var)
        return;
    // Matches by substring, so "suspend,pm" pauses for the key "pm", and "all" anywhere pauses for
    // every key.
    if (!strstr(var, key) && !strstr(var, "all"))
        return;

    vrk_info("Press any key to continue ...\n");

    tcgetattr(STDIN_FILENO, &oldt);
    newt = oldt;
    // Without canonical mode a single key is enough, with no Enter; without echo it stays off the
    // screen.
    newt.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &newt);
    getchar();
    tcsetattr(STDIN_FILENO, TCSANOW, &oldt);
}

/* ---- Runtime power management -------------------------------------------- */

#define GPU_POWER_DIR "/sys/devices/pci0000:00/0000:00:02.0/power/"
#define AUDIO_PCI_DIR "/sys/bus/pci/devices/0000:00:03.0/"

// -1 until vrk_setup_runtime_pm has succeeded, which must happen before the status is read.
int pm_status_fd = -1;

/* The function at 0000:00:03.0 is only touched when it is an audio controller. */
bool vrk_audio_function_present(void)
{
    char buf[32];
    ssize_t n;
    int fd = open(AUDIO_PCI_DIR "class", O_RDONLY);

    if (fd < 0)
        return false;
    n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';

    // Example: "0x040300" shifted right by 8 gives 0x0403, dropping the programming-interface
    // byte.
    unsigned long cls = strtoul(buf, NULL, 16);
    /* Multimedia class, audio or HD-audio subclass. */
    return (cls >> 8) == 0x0401 || (cls >> 8) == 0x0403;
}

void vrk_set_runtime_pm_auto(const char *control)
{
    ssize_t size;
    // One byte more than "auto\n", so a longer answer reads as 6 bytes and fails the size check.
    char buf[6];
    int fd = open(control, O_RDWR);

    vrk_assert_f(fd >= 0, "Can't open %s\n", control);

    size = write(fd, "auto\n", 5);
    vrk_assert(size == 5);

    // The write moved the file position, so it is rewound before reading back what the kernel
    // accepted.
    lseek(fd, 0, SEEK_SET);
    size = read(fd, buf, sizeof(buf));
    vrk_assert(size == 5);
    vrk_assert(strncmp(buf, "auto\n", 5) == 0);
    close(fd);
}

bool vrk_setup_runtime_pm(void)
{
    int fd;
    ssize_t size;

    if (pm_status_fd >= 0)
        return true;

    /* Let the audio driver and the audio controller sleep too. */
    fd = open("/sys/module/snd_hda_zelto/parameters/power_save", O_WRONLY);
    // A missing audio file is tolerated, but a file that opens must accept the write.
    if (fd >= 0) {
        vrk_assert(write(fd, "1\n", 2) == 2);
        close(fd);
    }
    if (vrk_audio_function_present()) {
        fd = open(AUDIO_PCI_DIR "power/control", O_WRONLY);
        if (fd >= 0) {
            vrk_assert(write(fd, "auto\n", 5) == 5);
            close(fd);
        }
    }

    fd = open(GPU_POWER_DIR "autosuspend_delay_ms", O_WRONLY);
    vrk_assert_f(fd >= 0, "Can't open " GPU_POWER_DIR "autosuspend_delay_ms\n");
    size = write(fd, "0\n", 2);
    close(fd);
    // A refused delay returns false and leaves pm_status_fd at -1, so a later call tries the setup
    // again.
    if (size != 2)
        return false;

    vrk_set_runtime_pm_auto(GPU_POWER_DIR "control");

    pm_status_fd = open(GPU_POWER_DIR "runtime_status", O_RDONLY);
    vrk_assert_f(pm_status_fd >= 0, "Can't open " GPU_POWER_DIR "runtime_status\n");

    return true;
}

bool vrk_parse_runtime_pm_status(const char *text, enum vrk_runtime_pm_status *status)
{
    static const struct {
        const char *text;
        enum vrk_runtime_pm_status status;
    } statuses[] = {
        {"suspended\n", VRK_RUNTIME_PM_STATUS_SUSPENDED},
        {"active\n", VRK_RUNTIME_PM_STATUS_ACTIVE},
        {"suspending\n", VRK_RUNTIME_PM_STATUS_SUSPENDING},
        {"resuming\n", VRK_RUNTIME_PM_STATUS_RESUMING},
    };

    for (const auto &s : statuses)
        if (strcmp(text, s.text) == 0) {
            *status = s.status;
            return true;
        }
    return false;
}

enum vrk_runtime_pm_status vrk_get_runtime_pm_status(void)
{
    enum vrk_runtime_pm_status status = VRK_RUNTIME_PM_STATUS_UNKNOWN;
    char buf[33];
    ssize_t n_read;

    // The descriptor stays open between calls; rewinding makes sysfs produce the current status
    // instead of end of file.
    lseek(pm_status_fd, 0, SEEK_SET);
    n_read = read(pm_status_fd, buf, sizeof(buf) - 1);
    vrk_assert(n_read >= 0);
    // At most 32 of the 33 bytes were read, so the terminator fits.
    buf[n_read] = '\0';

    /* Only a whole status line counts; an empty or cut read is unknown. */
    if (vrk_parse_runtime_pm_status(buf, &status))
        return status;

    vrk_assert_f(false, "Unknown status %s\n", buf);
    return VRK_RUNTIME_PM_STATUS_UNKNOWN;
}

bool vrk_wait_for_pm_status(enum vrk_runtime_pm_status status)
{
    struct timeval start, end;

    vrk_assert(gettimeofday(&start, NULL) == 0);
    for (;;) {
        if (vrk_get_runtime_pm_status() == status)
            return true;

        usleep(100 * 1000);

        vrk_assert(gettimeofday(&end, NULL) == 0);
        // Ten full seconds, microseconds included: started at 5.7 s, a check at 15.6 s goes on and
        // one at 15.8 s gives up.
        if (end.tv_sec - start.tv_sec > 10 ||
            (end.tv_sec - start.tv_sec == 10 && end.tv_usec >= start.tv_usec))
            return false;
    }
}
