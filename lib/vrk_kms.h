/*
 * Display helpers: connector configurations and the name tables, mode and
 * property helpers, the display model (pipes, planes and outputs that a test
 * fills and then commits), connector forcing, EDID overrides and the
 * console's graphics mode.
 *
 *     vrk_display_t display;
 *
 *     vrk_display_init(&display, fd);
 *     for (int i = 0; i < display.n_outputs; i++) {
 *         vrk_output_t *output = &display.outputs[i];
 *
 *         if (!output->valid)
 *             continue;
 *         vrk_output_set_pipe(output, PIPE_ANY);
 *         vrk_plane_set_fb(vrk_output_get_plane(output, VRK_PLANE_PRIMARY), &fb);
 *     }
 *     vrk_display_commit(&display);
 *     ...
 *     vrk_display_fini(&display);
 *
 * Setters only record; nothing reaches the kernel before a commit. Every
 * step writes an indented trace at debug level ("display: ...").
 */
#ifndef VRK_KMS_H
#define VRK_KMS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <xf86drmMode.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Hardware pipes; -1 stands for any pipe. The model takes the index of a
 * CRTC in the kernel's resource list as its pipe number. */
enum pipe {
    PIPE_ANY = -1,
    PIPE_A = 0,
    PIPE_B,
    PIPE_C,
    ZQ70_MAX_PIPES
};

/* "A", "B" or "C"; "invalid" for any other value, -1 included. */
const char *kmstest_pipe_name(enum pipe pipe);

/* ---- Connector configuration and mode helpers --------------------------- */

/* One usable configuration of a connected connector; the three records are
 * owned and released by kmstest_free_connector_config. */
struct kmstest_connector_config {
    drmModeCrtc *crtc;
    drmModeConnector *connector;
    drmModeEncoder *encoder;
    drmModeModeInfo default_mode; /* the preferred mode, else the first */
    int crtc_idx;                 /* index of the CRTC in the resources */
    int pipe;                     /* the hardware pipe the driver reports */
};

/*
 * True and a filled config when the connector is connected, has modes and
 * one of the CRTCs the mask allows (bit i: the CRTC at index i) is reachable
 * from one of its encoders: the lowest such index, through the first encoder
 * in the connector's list that can drive it. False leaves nothing to release.
 */
bool kmstest_get_connector_config(int drm_fd, uint32_t connector_id, unsigned long crtc_idx_mask,
                                  struct kmstest_connector_config *config);
/* Copies the preferred mode, else the first; false for a connector without modes. */
bool kmstest_get_connector_default_mode(int drm_fd, drmModeConnector *connector,
                                        drmModeModeInfo *mode);
void kmstest_free_connector_config(struct kmstest_connector_config *config);

/* The hardware pipe of a CRTC, as the driver reports it. */
int kmstest_get_pipe_from_crtc_id(int fd, int crtc_id);

/* Names of the interface's values; "(invalid)" outside the tables. */
const char *kmstest_connector_type_str(int type);
const char *kmstest_connector_status_str(int type);
const char *kmstest_encoder_type_str(int type);

/* One info-level line: name, refresh, timings, flags, type, clock, stereo layout. */
void kmstest_dump_mode(drmModeModeInfo *mode);

/*
 * Finds a property of a mode-setting object by its exact name: its id, the
 * object's current value of it and the property record (freed by the caller
 * with drmModeFreeProperty); each out-pointer may be NULL.
 */
bool kmstest_get_property(int drm_fd, uint32_t object_id, uint32_t object_type, const char *name,
                          uint32_t *prop_id, uint64_t *value, drmModePropertyPtr *prop);
/* Sets the connector's "DPMS" property; fails the test when it has none. */
void kmstest_set_connector_dpms(int fd, drmModeConnector *connector, int mode);
/* Switches off every CRTC of the resources. */
void kmstest_unset_all_crtcs(int drm_fd, drmModeResPtr resources);

/* ---- The display model --------------------------------------------------- */

enum vrk_plane {
    VRK_PLANE_1 = 0,
    VRK_PLANE_PRIMARY = VRK_PLANE_1,
    VRK_PLANE_2,
    VRK_PLANE_3,
    VRK_PLANE_CURSOR,
};

#define VRK_MAX_PLANES 4

/* "plane1", "plane2", "plane3" or "cursor"; any other value fails the test. */
const char *kmstest_plane_name(enum vrk_plane plane);

/* The bit values of the kernel's plane "rotation" property. */
typedef enum {
    VRK_ROTATION_0 = 1 << 0,
    VRK_ROTATION_90 = 1 << 1,
    VRK_ROTATION_180 = 1 << 2,
    VRK_ROTATION_270 = 1 << 3,
} vrk_rotation_t;

enum vrk_commit_style {
    COMMIT_LEGACY = 0,
    COMMIT_UNIVERSAL,
};

/*
 * The framebuffer record of vrk_fb.h, named struct vrk_fb by the model (the
 * same spelling as there, so that the two headers may come in any order and
 * this one does not need cairo's).
 */
struct kmstest_fb;
#ifndef vrk_fb
#define vrk_fb kmstest_fb
#endif

typedef struct vrk_display vrk_display_t;
typedef struct vrk_pipe vrk_pipe_t;
typedef struct _vrk_plane vrk_plane_t;
typedef struct vrk_output vrk_output_t;

struct _vrk_plane {
    vrk_pipe_t *pipe;
    int index; /* its slot in the pipe */
    /* Kind of plane and pending changes. */
    unsigned int is_primary : 1;
    unsigned int is_cursor : 1;
    unsigned int fb_changed : 1;
    unsigned int position_changed : 1;
    unsigned int panning_changed : 1;
    unsigned int rotation_changed : 1;
    /* The kernel plane, owned; NULL for a primary or cursor that the kernel
     * does not expose as a plane. */
    drmModePlane *drm_plane;
    struct vrk_fb *fb; /* borrowed; NULL for none */
    uint32_t rotation_property; /* 0: the plane cannot be rotated */
    int crtc_x, crtc_y, crtc_w, crtc_h;
    unsigned int pan_x, pan_y; /* used by the legacy primary commit */
    vrk_rotation_t rotation;
};

struct vrk_pipe {
    vrk_display_t *display;
    enum pipe pipe;
    /* Follows the legacy primary commit only. */
    bool enabled;
    int n_planes;
    /* The primary, then the overlays, the cursor in the last used slot. */
    vrk_plane_t planes[VRK_MAX_PLANES];
};

struct vrk_output {
    vrk_display_t *display;
    uint32_t id; /* connector id */
    /* Meaningful only while valid. */
    struct kmstest_connector_config config;
    char *name; /* "<type name>-<type id>", owned */
    /* Connected, with modes, and given a CRTC at the last binding. */
    bool valid;
    /* All bits set for any pipe, else the bit of the chosen pipe. */
    unsigned long pending_crtc_idx_mask;
};

struct vrk_display {
    int drm_fd;
    int log_shift; /* nesting depth of the trace */
    int n_pipes;
    int n_outputs;
    unsigned long pipes_in_use; /* during the current binding */
    vrk_output_t *outputs;      /* in the kernel's connector order; owned */
    vrk_pipe_t pipes[ZQ70_MAX_PIPES];
    bool has_universal_planes;
};

/*
 * Reads the mode-setting resources once and builds the pipes (at most
 * ZQ70_MAX_PIPES: further CRTCs are left out with a warning), their planes
 * and one output per connector, each bound to a pipe.
 */
void vrk_display_init(vrk_display_t *display, int drm_fd);
void vrk_display_fini(vrk_display_t *display);
int vrk_display_get_n_pipes(vrk_display_t *display);

/*
 * Binds every output again, then sends every pending change, waiting for a
 * vertical blank on each enabled pipe whose framebuffer or position changed.
 * commit and commit2 fail the test on a refused kernel call and return 0;
 * try_commit2 returns the first refusal's result, leaving it and everything
 * after it pending.
 */
int vrk_display_commit(vrk_display_t *display);
int vrk_display_commit2(vrk_display_t *display, enum vrk_commit_style s);
int vrk_display_try_commit2(vrk_display_t *display, enum vrk_commit_style s);

const char *vrk_output_name(vrk_output_t *output);
drmModeModeInfo *vrk_output_get_mode(vrk_output_t *output);
/* PIPE_ANY, or one pipe, for the next commit's binding. */
void vrk_output_set_pipe(vrk_output_t *output, enum pipe pipe);
/* A plane of the output's driving pipe; VRK_PLANE_CURSOR is the last slot. */
vrk_plane_t *vrk_output_get_plane(vrk_output_t *output, enum vrk_plane plane);

void vrk_plane_set_fb(vrk_plane_t *plane, struct vrk_fb *fb);
void vrk_plane_set_position(vrk_plane_t *plane, int x, int y);
void vrk_plane_set_size(vrk_plane_t *plane, int w, int h);
void vrk_plane_set_panning(vrk_plane_t *plane, int x, int y);
void vrk_plane_set_rotation(vrk_plane_t *plane, vrk_rotation_t rotation);

/* Waits for the next vertical blank of the pipe's CRTC. */
void vrk_wait_for_vblank(int drm_fd, enum pipe pipe);

/* ---- Connector forcing, EDID and the console ----------------------------- */

enum kmstest_force_connector_state {
    FORCE_CONNECTOR_UNSPECIFIED,
    FORCE_CONNECTOR_ON,
    FORCE_CONNECTOR_DIGITAL,
    FORCE_CONNECTOR_OFF
};

/*
 * Writes the state to the connector's debugfs "force" file and remembers
 * the file for vrk_reset_connectors. False when the connector may not be
 * forced on this device (DisplayPort and HDMI on Tolmark and on generation 8
 * other than the low-power part) or the file cannot be opened.
 */
bool kmstest_force_connector(int drm_fd, drmModeConnector *connector,
                             enum kmstest_force_connector_state state);
/* Writes "unspecified" to every force file written so far. */
void vrk_reset_connectors(void);
/* Forces every disconnected VGA connector on, reset again at exit. */
void vrk_enable_connectors(void);

/*
 * Installs an EDID override through debugfs, or removes it when length is 0.
 * Overrides are not undone at exit: a test that installs one removes it.
 */
void kmstest_force_edid(int drm_fd, drmModeConnector *connector, const unsigned char *edid,
                        size_t length);
/*
 * A newly allocated copy of an EDID (whole 128-byte blocks) with one more
 * extension: a CEA block announcing HDMI stereo 3D. The caller frees it.
 */
void kmstest_edid_add_3d(const unsigned char *edid, size_t length, unsigned char **new_edid_ptr,
                         size_t *new_length);

/* Switches the console to graphics mode; the first switch's previous mode is
 * restored at exit and on fatal signals. */
void kmstest_set_vt_graphics_mode(void);
/* Puts the saved console mode back, at most once per save. */
void kmstest_restore_vt_mode(void);

#ifdef __cplusplus
}
#endif

#endif /* VRK_KMS_H */
