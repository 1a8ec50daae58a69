/*
 * Debugfs access and the driver's test controls: the GPU's debugfs
 * directory (found once, mounting debugfs where it is missing), dropping and
 * retiring cached GPU memory, stopping rings to provoke hangs, switching off
 * fault-in-ahead of GTT mappings (restored at exit) and holding the GPU awake.
 */
#ifndef VRK_DEBUGFS_H
#define VRK_DEBUGFS_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The debugfs mount point in use and the GPU's directory below it. */
typedef struct {
    char root[128];
    char dri_path[128]; /* "<root>/dri/<n>"; empty when none was found */
} vrk_debugfs_t;

/* open(2) / fopen of a file in the GPU's debugfs directory; -1 / NULL when
 * no such directory can be found. */
int vrk_debugfs_open(const char *filename, int mode);
FILE *vrk_debugfs_fopen(const char *filename, const char *mode);

/* Flags of the drop-caches control. */
#define DROP_UNBOUND 0x1
#define DROP_BOUND 0x2
#define DROP_RETIRE 0x4
#define DROP_ACTIVE 0x8
#define DROP_ALL (DROP_UNBOUND | DROP_BOUND | DROP_RETIRE | DROP_ACTIVE)

void vrk_drop_caches_set(uint64_t val);

/* The value of the ring-stop control. Bits 29-8 are never valid. */
enum stop_ring_flags {
    STOP_RING_NONE = 0x00,
    STOP_RING_RENDER = (1 << 0),
    STOP_RING_BSD = (1 << 1),
    STOP_RING_BLT = (1 << 2),
    STOP_RING_VEBOX = (1 << 3),
    STOP_RING_ALL = 0xff,
    STOP_RING_ALLOW_ERRORS = (1 << 30),
    STOP_RING_ALLOW_BAN = (1u << 31),
    STOP_RING_DEFAULTS = STOP_RING_ALL | STOP_RING_ALLOW_ERRORS,
};

/* The stop flag of an execbuffer ring selector (the default ring is the
 * render ring). */
enum stop_ring_flags vrk_to_stop_ring_flag(int ring);
/* Nonzero flags may only be written over 0; 0 may always be written. */
void vrk_set_stop_rings(enum stop_ring_flags flags);
enum stop_ring_flags vrk_get_stop_rings(void);

/* Disabling registers an exit handler that enables prefault again. */
void vrk_disable_prefault(void);
void vrk_enable_prefault(void);

/* A descriptor that keeps the GPU awake while it is open, or -1; none when
 * VRK_NO_FORCEWAKE is set. */
int vrk_open_forcewake_handle(void);

#ifdef __cplusplus
}
#endif

#endif /* VRK_DEBUGFS_H */
