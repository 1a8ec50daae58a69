/*
 * Debugfs access and the driver's test controls: the GPU's debugfs
 * directory (found once, mounting debugfs where it is missing), dropping and
 * retiring cached GPU memory, stopping rings to provoke hangs, switching off
 * fault-in-ahead of GTT mappings (restored at exit), holding the GPU awake,
 * and capturing the CRCs of what the display pipes scan out (stopped at
 * exit).
 *
 *     vrk_require_pipe_crc();
 *     vrk_pipe_crc_t *pipe_crc = vrk_pipe_crc_new(PIPE_A, ZELTO_PIPE_CRC_SOURCE_AUTO);
 *     vrk_crc_t ref, crc;
 *
 *     vrk_pipe_crc_collect_crc(pipe_crc, &ref);
 *     ... change the picture ...
 *     vrk_pipe_crc_collect_crc(pipe_crc, &crc);
 *     vrk_assert(!vrk_crc_equal(&ref, &crc));
 *     vrk_pipe_crc_free(pipe_crc);
 */
#ifndef VRK_DEBUGFS_H
#define VRK_DEBUGFS_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "vrk_kms.h"
#include "zq70_debugfs.h"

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

/* Writes the drop-caches control (DROP_* flags of zq70_debugfs.h). */
void vrk_drop_caches_set(uint64_t val);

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

/* ---- Pipe CRCs ------------------------------------------------------------ */

/* What a pipe's CRC is computed over. */
enum zelto_pipe_crc_source {
    ZELTO_PIPE_CRC_SOURCE_NONE,
    ZELTO_PIPE_CRC_SOURCE_PLANE1,
    ZELTO_PIPE_CRC_SOURCE_PLANE2,
    ZELTO_PIPE_CRC_SOURCE_PF,
    ZELTO_PIPE_CRC_SOURCE_PIPE,
    ZELTO_PIPE_CRC_SOURCE_TV,
    ZELTO_PIPE_CRC_SOURCE_DP_B,
    ZELTO_PIPE_CRC_SOURCE_DP_C,
    ZELTO_PIPE_CRC_SOURCE_DP_D,
    ZELTO_PIPE_CRC_SOURCE_AUTO,
    ZELTO_PIPE_CRC_SOURCE_MAX,
};

/* One capture: the control file, the pipe's data file and what it checksums. */
typedef struct _vrk_pipe_crc {
    int ctl_fd;
    int crc_fd;
    int line_len;   /* bytes per CRC line */
    int buffer_len; /* a line and its terminating zero */
    enum pipe pipe;
    enum zelto_pipe_crc_source source;
} vrk_pipe_crc_t;

/* One sample. */
typedef struct {
    uint32_t frame;
    int n_words;
    uint32_t crc[5];
} vrk_crc_t;

/* Skips unless the kernel captures pipe CRCs on this platform. */
void vrk_require_pipe_crc(void);

/*
 * A capture of the source on the pipe (stopped), or NULL when the kernel
 * refuses the source there. The first one registers an exit handler that
 * stops every pipe's capture.
 */
vrk_pipe_crc_t *vrk_pipe_crc_new(enum pipe pipe, enum zelto_pipe_crc_source source);
void vrk_pipe_crc_free(vrk_pipe_crc_t *pipe_crc);
/* Starts the capture; the first sample is dropped, so reads see a later frame. */
void vrk_pipe_crc_start(vrk_pipe_crc_t *pipe_crc);
void vrk_pipe_crc_stop(vrk_pipe_crc_t *pipe_crc);
/*
 * Reads n_crcs (at least 1) samples into a new array that the caller frees.
 * A read that blocks for 5 s ends the test with a time-out; a run of lines
 * that do not parse fails it.
 */
void vrk_pipe_crc_get_crcs(vrk_pipe_crc_t *pipe_crc, int n_crcs, vrk_crc_t **out_crcs);
/* Start, one sample, stop; the sample must not be null. */
void vrk_pipe_crc_collect_crc(vrk_pipe_crc_t *pipe_crc, vrk_crc_t *out_crc);

/* All words zero (0xffffffff is not null, but is warned about). */
bool vrk_crc_is_null(vrk_crc_t *crc);
/* The same words; frame numbers are not compared. */
bool vrk_crc_equal(vrk_crc_t *a, vrk_crc_t *b);
/* "%08x %08x %08x %08x %08x", newly allocated. */
char *vrk_crc_to_string(vrk_crc_t *crc);

#ifdef __cplusplus
}
#endif

#endif /* VRK_DEBUGFS_H */
