/*
 * client_auth_check: the DRM client this program opened must be listed by
 * the DRM core as authenticated.
 *
 * The core's client list is walked entry by entry; an authenticated entry
 * that names this process (or, where the kernel records thread ids, the
 * calling thread) passes. No harness start-up: the assertion ends the
 * program with 99, and no usable GPU skips it through the device open.
 */
#include <stdbool.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <xf86drm.h>

#include "drmtest.h"
#include "vrk_core.h"

/*
 * Far above the number of clients any real device has open: a list that has
 * not ended by then is broken, and walking on would never finish.
 */
#define MAX_CLIENTS 65536

static bool is_local_tid(pid_t tid)
{
    return (pid_t)syscall(SYS_gettid) == tid;
}

static bool check_auth(int fd)
{
    pid_t client_pid = getpid();
    int auth, pid, uid;
    unsigned long magic, iocs;

    for (int i = 0; i < MAX_CLIENTS; i++) {
        if (drmGetClient(fd, i, &auth, &pid, &uid, &magic, &iocs))
            return false;
        if (!auth)
            continue;
        if (pid == client_pid || is_local_tid(pid))
            return true;
    }

    vrk_warn("client list does not end within %d entries\n", MAX_CLIENTS);
    return false;
}

int main(void)
{
    int fd;
    bool auth;

    fd = drm_open_any();
    auth = check_auth(fd);
    vrk_assert(auth);

    return 0;
}
