/*
 * Display helpers.
 */
#include "vrk_kms.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <xf86drm.h>

#include "drmtest.h"
#include "vrk_aux.h"
#include "vrk_core.h"
#include "vrk_fb.h"
#include "zelto_chipset.h"
#include "zq70_drm.h"

// Works on true arrays only; a pointer would give the pointer's size divided by the element's
// size.
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

// Returns a printable string for every value, so callers can hand it straight to a %s. The table
// covers pipes 0 to 2; pipe 3 already gives "invalid".
const char *kmstest_pipe_name(enum pipe pipe)
{
    static const char *const names[] = {"A", "B", "C"};

    /* Compared unsigned, so -1 falls outside the table too. */
    if ((unsigned int)pipe >= ARRAY_SIZE(names))
        return "invalid";

    return names[pipe];
}

/* ---- Name tables --------------------------------------------------------- */

struct type_name {
    // Holds the whole value to match, compared with ==, not a bit to test for.
    int type;
    const char *name;
};

// Linear search that returns the first match. NULL means the value is not in the table, which
// kmstest_dump_mode uses to tell a mode without stereo from one with it.
static const char *lookup_type_name(const struct type_name *names, size_t n, int type)
{
    for (size_t i = 0; i < n; i++)
        if (names[i].type == type)
            return names[i].name;

    return NULL;
}

// The variant for printing: it replaces the NULL of lookup_type_name with a fixed string, so the
// result can go into a format string unchecked.
static const char *find_type_name(const struct type_name *names, size_t n, int type)
{
    const char *name = lookup_type_name(names, n, type);

    return name ? name : "(invalid)";
}

// These strings are more than display text. They form the output names and the connector directory
// in the debugfs path, as in "HDMI-A-1", so they have to match the kernel's spelling or forcing a
// connector and overriding its EDID will not find their files.
static const struct type_name connector_type_names[] = {
    {DRM_MODE_CONNECTOR_Unknown, "unknown"},
    {DRM_MODE_CONNECTOR_VGA, "VGA"},
    {DRM_MODE_CONNECTOR_DVII, "DVI-I"},
    {DRM_MODE_CONNECTOR_DVID, "DVI-D"},
    {DRM_MODE_CONNECTOR_DVIA, "DVI-A"},
    {DRM_MODE_CONNECTOR_Composite, "composite"},
    {DRM_MODE_CONNECTOR_SVIDEO, "s-video"},
    {DRM_MODE_CONNECTOR_LVDS, "LVDS"},
    {DRM_MODE_CONNECTOR_Component, "component"},
    {DRM_MODE_CONNECTOR_9PinDIN, "9-pin DIN"},
    {DRM_MODE_CONNECTOR_DisplayPort, "DP"},
    {DRM_MODE_CONNECTOR_HDMIA, "HDMI-A"},
    {DRM_MODE_CONNECTOR_HDMIB, "HDMI-B"},
    {DRM_MODE_CONNECTOR_TV, "TV"},
    {DRM_MODE_CONNECTOR_eDP, "eDP"},
};

static const struct type_name connector_status_names[] = {
    {DRM_MODE_CONNECTED, "connected"},
    {DRM_MODE_DISCONNECTED, "disconnected"},
    {DRM_MODE_UNKNOWNCONNECTION, "unknown"},
};

static const struct type_name encoder_type_names[] = {
    {DRM_MODE_ENCODER_NONE, "none"}, {DRM_MODE_ENCODER_DAC, "DAC"},
    {DRM_MODE_ENCODER_TMDS, "TMDS"}, {DRM_MODE_ENCODER_LVDS, "LVDS"},
    {DRM_MODE_ENCODER_TVDAC, "TVDAC"},
};

// The 3D layouts are numbers packed into one field of the mode flags, not separate bits. Line
// alternative, for example, is 3 in that field and would look like frame packing plus field
// alternative if the bits were tested one by one.
static const struct type_name mode_stereo_names[] = {
    {DRM_MODE_FLAG_3D_FRAME_PACKING, "FP"},
    {DRM_MODE_FLAG_3D_FIELD_ALTERNATIVE, "FA"},
    {DRM_MODE_FLAG_3D_LINE_ALTERNATIVE, "LA"},
    {DRM_MODE_FLAG_3D_SIDE_BY_SIDE_FULL, "SBSF"},
    {DRM_MODE_FLAG_3D_L_DEPTH, "LD"},
    {DRM_MODE_FLAG_3D_L_DEPTH_GFX_GFX_DEPTH, "LDGFX"},
    {DRM_MODE_FLAG_3D_TOP_AND_BOTTOM, "TB"},
    {DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF, "SBSH"},
};

const char *kmstest_connector_type_str(int type)
{
    return find_type_name(connector_type_names, ARRAY_SIZE(connector_type_names), type);
}

const char *kmstest_connector_status_str(int type)
{
    return find_type_name(connector_status_names, ARRAY_SIZE(connector_status_names), type);
}

const char *kmstest_encoder_type_str(int type)
{
    return find_type_name(encoder_type_names, ARRAY_SIZE(encoder_type_names), type);
}

// Unlike kmstest_pipe_name, an unknown value fails the test here. The second half of the assertion
// catches a gap in the table, which the designated initializers would leave as NULL, so a new
// plane in the enum needs an entry here.
const char *kmstest_plane_name(enum vrk_plane plane)
{
    static const char *const names[] = {
        [VRK_PLANE_1] = "plane1",
        [VRK_PLANE_2] = "plane2",
        [VRK_PLANE_3] = "plane3",
        [VRK_PLANE_CURSOR] = "cursor",
    };

    /* A negative plane converts to a huge size and fails the bound too. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    vrk_assert(plane < ARRAY_SIZE(names) && names[plane]);
#pragma GCC diagnostic pop

    return names[plane];
}

/* ---- Connector configuration and mode helpers ---------------------------- */

bool kmstest_get_connector_default_mode(int drm_fd, drmModeConnector *connector,
                                        drmModeModeInfo *mode)
{
    (void)drm_fd;

    // Returns before *mode is written, so the caller's struct keeps its old contents when there is
    // no mode to pick.
    if (!connector->count_modes) {
        vrk_warn("no modes for connector %d\n", connector->connector_id);
        return false;
    }

    *mode = connector->modes[0];
    // The first mode in the list is the fallback, and the first one flagged as preferred replaces
    // it. Later preferred modes are not looked at.
    for (int i = 0; i < connector->count_modes; i++) {
        if (connector->modes[i].type & DRM_MODE_TYPE_PREFERRED) {
            *mode = connector->modes[i];
            break;
        }
    }

    return true;
}

// On success the connector, encoder and CRTC belong to the config, and the caller releases them
// with kmstest_free_connector_config. On failure the config may be partly written, because the
// default mode is filled in before the CRTC is read, so its contents must not be used.
bool kmstest_get_connector_config(int drm_fd, uint32_t connector_id, unsigned long crtc_idx_mask,
                                  struct kmstest_connector_config *config)
{
    drmModeRes *resources;
    drmModeConnector *connector;
    drmModeEncoder *encoder = NULL;
    int i, j;

    resources = drmModeGetResources(drm_fd);
    if (!resources) {
        vrk_warn("drmModeGetResources failed");
        return false;
    }

    connector = drmModeGetConnector(drm_fd, connector_id);
    if (!connector)
        goto err_resources;

    // A disconnected connector fails without a warning. Display init asks about each connector in
    // turn, so an unplugged one is an ordinary result.
    if (connector->connection != DRM_MODE_CONNECTED)
        goto err_connector;

    if (!connector->count_modes) {
        vrk_warn("connector %d has no modes\n", connector_id);
        goto err_connector;
    }

    if (connector->connector_id != connector_id) {
        vrk_warn("connector id doesn't match (%d != %d)\n", connector->connector_id,
                 connector_id);
        goto err_connector;
    }

    /* The lowest allowed CRTC any encoder reaches, through the first such encoder. */
    for (i = 0; i < resources->count_crtcs; i++) {
        // The range test has to come before the mask test, because shifting by the width of the
        // type or more is undefined. With a mask of 0x6, CRTC 0 is skipped and CRTCs 1 and 2 are
        // tried in that order.
        if (!resources->crtcs[i] || i >= (int)(8 * sizeof(crtc_idx_mask)) ||
            !(crtc_idx_mask & (1UL << i)))
            continue;

        // An encoder that cannot drive this CRTC is freed before the next is fetched. Only the
        // matching one is still held when the loop is left, and it ends up in the config.
        for (j = 0; j < connector->count_encoders; j++) {
            encoder = drmModeGetEncoder(drm_fd, connector->encoders[j]);
            if (!encoder) {
                vrk_warn("could not get encoder %d: %s\n", connector->encoders[j],
                         strerror(errno));
                continue;
            }

            if (encoder->possible_crtcs & (1 << i))
                goto found;

            drmModeFreeEncoder(encoder);
        }
    }

    // Each encoder that was tried is already freed at this point, so the exit skips err_encoder,
    // which would free the last one a second time.
    goto err_connector;

found:
    if (!kmstest_get_connector_default_mode(drm_fd, connector, &config->default_mode))
        goto err_encoder;

    config->crtc = drmModeGetCrtc(drm_fd, resources->crtcs[i]);
    if (!config->crtc) {
        vrk_warn("could not get crtc %d: %s\n", resources->crtcs[i], strerror(errno));
        goto err_encoder;
    }

    // Ownership moves to the config here. Nothing after this point may take an error exit, or the
    // caller would be left with freed pointers.
    config->connector = connector;
    config->encoder = encoder;
    // The index is the CRTC's position in the resource list, while the pipe is what the driver
    // reports for the CRTC's id. They come from two different sources.
    config->crtc_idx = i;
    config->pipe = kmstest_get_pipe_from_crtc_id(drm_fd, config->crtc->crtc_id);

    drmModeFreeResources(resources);
    return true;

    /* Everything read so far goes again: a false result leaves nothing to release. */
err_encoder:
    drmModeFreeEncoder(encoder);
// The labels undo the steps in reverse order and fall through, so a jump to one of them releases
// what was held at the time and whatever was acquired before it.
err_connector:
    drmModeFreeConnector(connector);
err_resources:
    drmModeFreeResources(resources);
    return false;
}

// The pointers are not cleared, so a second call on the same config would free them twice.
// vrk_output_refresh avoids that by refilling or zeroing the config right after this call.
void kmstest_free_connector_config(struct kmstest_connector_config *config)
{
    drmModeFreeCrtc(config->crtc);
    drmModeFreeEncoder(config->encoder);
    drmModeFreeConnector(config->connector);
}

// Asks the driver which pipe a CRTC id belongs to. A refused ioctl fails the test instead of
// returning an error value.
int kmstest_get_pipe_from_crtc_id(int fd, int crtc_id)
{
    struct drm_zq70_get_pipe_from_crtc_id pfci;
    int ret;

    memset(&pfci, 0, sizeof(pfci));
    pfci.crtc_id = crtc_id;
    ret = drmIoctl(fd, DRM_IOCTL_ZQ70_GET_PIPE_FROM_CRTC_ID, &pfci);
    vrk_assert(ret == 0);

    return pfci.pipe;
}

void kmstest_dump_mode(drmModeModeInfo *mode)
{
    // Flags without a 3D layout give 0, which is not in the table, so stereo is NULL and the last
    // three strings print as nothing. A side-by-side half mode ends in " (3D:SBSH)".
    const char *stereo = lookup_type_name(mode_stereo_names, ARRAY_SIZE(mode_stereo_names),
                                          mode->flags & DRM_MODE_FLAG_3D_MASK);

    vrk_info("  %s %d %d %d %d %d %d %d %d %d 0x%x 0x%x %d%s%s%s\n", mode->name, mode->vrefresh,
             mode->hdisplay, mode->hsync_start, mode->hsync_end, mode->htotal, mode->vdisplay,
             mode->vsync_start, mode->vsync_end, mode->vtotal, mode->flags, mode->type,
             mode->clock, stereo ? " (3D:" : "", stereo ? stereo : "", stereo ? ")" : "");
}

// Looks a property up by name on one KMS object. Each of the three output pointers may be NULL.
// They are written only on a match, so a caller can preset a default and ignore the result, as
// display init does for the plane type. A property returned through prop belongs to the caller and
// has to be freed with drmModeFreeProperty.
bool kmstest_get_property(int drm_fd, uint32_t object_id, uint32_t object_type, const char *name,
                          uint32_t *prop_id, uint64_t *value, drmModePropertyPtr *prop)
{
    drmModeObjectPropertiesPtr proplist;
    bool found = false;

    /* A list the kernel does not hand over holds no such property. */
    proplist = drmModeObjectGetProperties(drm_fd, object_id, object_type);
    if (!proplist)
        return false;

    // The props and prop_values arrays run in parallel, so one index gives both the id and the
    // current value.
    for (uint32_t i = 0; i < proplist->count_props; i++) {
        drmModePropertyPtr p = drmModeGetProperty(drm_fd, proplist->props[i]);

        if (!p)
            continue;

        if (strcmp(p->name, name) != 0) {
            drmModeFreeProperty(p);
            continue;
        }

        if (prop_id)
            *prop_id = proplist->props[i];
        if (value)
            *value = proplist->prop_values[i];
        if (prop)
            *prop = p;
        else
            drmModeFreeProperty(p);
        found = true;
        break;
    }

    drmModeFreeObjectProperties(proplist);
    return found;
}

// Finds the connector's DPMS property by name, since property ids differ between devices, and then
// sets it. A connector without the property fails the test.
void kmstest_set_connector_dpms(int fd, drmModeConnector *connector, int mode)
{
    bool found_it = false;
    uint32_t dpms = 0;

    for (int i = 0; i < connector->count_props; i++) {
        struct drm_mode_get_property prop;

        /* No values or enum entries: only the id, flags and name come back. */
        memset(&prop, 0, sizeof(prop));
        prop.prop_id = connector->props[i];
        if (drmIoctl(fd, DRM_IOCTL_MODE_GETPROPERTY, &prop))
            continue;

        // The name is a fixed-size array in the ioctl struct, so the comparison is bounded by its
        // size.
        if (strncmp(prop.name, "DPMS", sizeof(prop.name)) == 0) {
            dpms = prop.prop_id;
            found_it = true;
            break;
        }
    }
    vrk_assert_f(found_it, "DPMS property not found on %d\n", connector->connector_id);

    // The call that changes the property is the argument of the assertion, so vrk_assert has to
    // evaluate it in each build.
    vrk_assert(drmModeConnectorSetProperty(fd, connector->connector_id, dpms, mode) == 0);
}

// Turns off each CRTC in the list by setting it with no mode and no connectors. It talks to the
// kernel directly, so a vrk_display_t in use at the same time keeps its own idea of which pipes
// are enabled.
void kmstest_unset_all_crtcs(int drm_fd, drmModeResPtr resources)
{
    for (int i = 0; i < resources->count_crtcs; i++) {
        int rc = drmModeSetCrtc(drm_fd, resources->crtcs[i], -1, 0, 0, NULL, 0, NULL);
        vrk_assert(rc == 0);
    }
}

/* ---- The display model: trace -------------------------------------------- */

static void vrk_display_log(vrk_display_t *display, const char *fmt, ...) VRK_PRINTF(2, 3);

// Writes one trace line in pieces: the prefix, four spaces for each nesting level, then the
// message. At a shift of 2 the text starts eight spaces after the prefix. The format has to bring
// its own newline.
static void vrk_display_log(vrk_display_t *display, const char *fmt, ...)
{
    va_list args;

    vrk_debug("display: ");
    for (int i = 0; i < display->log_shift; i++)
        vrk_debug("%s", "    ");

    va_start(args, fmt);
    vrk_vlog(VRK_LOG_DEBUG, fmt, args);
    va_end(args);
}

// A negative level means that an unindent ran without its indent.
static void vrk_display_log_shift(vrk_display_t *display, int shift)
{
    display->log_shift += shift;
    vrk_assert(display->log_shift >= 0);
}

// The header is printed before the level goes up, and LOG_UNINDENT lowers the level before it
// prints the brace, so both line up. A function that returns between the two has to put log_shift
// back itself, as do_display_commit does.
#define LOG_INDENT(d, section)                                                                     \
    do {                                                                                           \
        vrk_display_log(d, "%s {\n", section);                                                     \
        vrk_display_log_shift(d, 1);                                                               \
    } while (0)
#define LOG_UNINDENT(d)                                                                            \
    do {                                                                                           \
        vrk_display_log_shift(d, -1);                                                              \
        vrk_display_log(d, "}\n");                                                                 \
    } while (0)
#define LOG(d, ...) vrk_display_log(d, __VA_ARGS__)

/* ---- The display model: init and binding --------------------------------- */

#define ANY_PIPE_MASK (~0UL)

// Builds names such as "DP-1" from the connector type and its per-type number. The string is
// allocated by asprintf and freed in vrk_display_fini. It must be called only while name is NULL,
// or the old string leaks.
static void output_set_name(vrk_output_t *output, drmModeConnector *connector)
{
    int ret = asprintf(&output->name, "%s-%d", kmstest_connector_type_str(connector->connector_type),
                       connector->connector_type_id);
    vrk_assert(ret >= 0);
}

/* Binds the output to the first pipe its mask allows that no output took yet. */
static void vrk_output_refresh(vrk_output_t *output)
{
    // Relies on pipes_in_use holding just the pipes taken in the current round. Init starts from a
    // zeroed display, and vrk_display_refresh clears the mask before its first call.
    vrk_display_t *display = output->display;
    unsigned long crtc_idx_mask;

    /* Only the CRTCs that have a pipe slot may be chosen. */
    crtc_idx_mask = output->pending_crtc_idx_mask & ~display->pipes_in_use;
    // With three pipes this keeps the bits of 0x7. An output that accepts any pipe while pipe 0 is
    // taken ends up with 0x6, so it can get CRTC 1 or 2. A mask of 0 makes the lookup below fail
    // and leaves the output unbound.
    crtc_idx_mask &= (1UL << display->n_pipes) - 1;

    // The old objects have to go before the lookup, which overwrites the pointers to them.
    if (output->valid)
        kmstest_free_connector_config(&output->config);

    output->valid = kmstest_get_connector_config(display->drm_fd, output->id, crtc_idx_mask,
                                                 &output->config);
    if (!output->valid) {
        // Clears the freed pointers of the last binding and any default mode the failed lookup
        // wrote. The pipe field also reads 0 afterwards, which looks like a real pipe, so valid
        // has to be checked before it is used.
        memset(&output->config, 0, sizeof(output->config));
        return;
    }

    // The name is made once and outlives later rebinding, even when the output loses its pipe.
    if (!output->name)
        output_set_name(output, output->config.connector);

    LOG(display, "%s: Selecting pipe %s\n", output->name,
        kmstest_pipe_name((enum pipe)output->config.pipe));

    // The unsigned comparison keeps a negative or oversized pipe number out of the shift.
    if ((unsigned int)output->config.pipe < 8 * sizeof(display->pipes_in_use))
        display->pipes_in_use |= 1UL << output->config.pipe;
}

/*
 * What init holds only on its own stack, released before one of its
 * assertions fails (the kernel planes already stored are the display's and
 * go with vrk_display_fini).
 */
static void free_init_resources(drmModeRes *resources, drmModePlaneRes *plane_resources,
                                drmModePlane *drm_plane)
{
    // Callers pass NULL for what they do not hold, which libdrm's free functions accept.
    drmModeFreePlane(drm_plane);
    drmModeFreePlaneResources(plane_resources);
    drmModeFreeResources(resources);
}

// Builds the model from the kernel's state: first the pipes with their planes, then the outputs,
// each bound to a pipe where possible. Nothing on the screen changes until a commit. The struct is
// cleared without looking at it, so a display that is already set up has to go through
// vrk_display_fini first. The descriptor is borrowed and has to stay open as long as the display
// is used.
void vrk_display_init(vrk_display_t *display, int drm_fd)
{
    drmModeRes *resources;
    drmModePlaneRes *plane_resources;
    int i;

    memset(display, 0, sizeof(*display));
    LOG_INDENT(display, "init");

    display->drm_fd = drm_fd;

    resources = drmModeGetResources(display->drm_fd);
    vrk_assert(resources);

    /* The model has a slot for ZQ70_MAX_PIPES pipes; further CRTCs stay out of it. */
    display->n_pipes = resources->count_crtcs;
    if (vrk_warn_on(display->n_pipes > ZQ70_MAX_PIPES)) {
        vrk_warn("%d CRTCs, only the first %d are used\n", display->n_pipes, ZQ70_MAX_PIPES);
        display->n_pipes = ZQ70_MAX_PIPES;
    }

    // Has to come before the plane list is read, because without this capability the kernel lists
    // overlay planes only. The result is not checked: if no primary or cursor plane turns up, the
    // branch further down adds them without kernel planes.
    drmSetClientCap(drm_fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1);

    plane_resources = drmModeGetPlaneResources(display->drm_fd);
    if (!plane_resources)
        free_init_resources(resources, NULL, NULL);
    vrk_assert(plane_resources);

    for (i = 0; i < display->n_pipes; i++) {
        vrk_pipe_t *pipe = &display->pipes[i];
        vrk_plane_t *plane;
        // The next free overlay slot. The primary and cursor have slots of their own while the
        // planes are sorted, so overlays are numbered from VRK_PLANE_2 in the kernel's order.
        int p = VRK_PLANE_2;

        pipe->display = display;
        pipe->pipe = (enum pipe)i;

        for (uint32_t j = 0; j < plane_resources->count_planes; j++) {
            drmModePlane *drm_plane;
            // The preset stands when the plane has no "type" property, so such a plane counts as
            // an overlay.
            uint64_t type = DRM_PLANE_TYPE_OVERLAY, rotation;
            uint32_t rotation_id;

            drm_plane = drmModeGetPlane(display->drm_fd, plane_resources->planes[j]);
            if (!drm_plane)
                free_init_resources(resources, plane_resources, NULL);
            vrk_assert(drm_plane);

            // Bit i stands for the CRTC at index i. A plane that several CRTCs can use is added to
            // each of their pipes, and every pipe fetches its own copy, so each copy can be freed
            // on its own.
            if (!(drm_plane->possible_crtcs & (1 << i))) {
                drmModeFreePlane(drm_plane);
                continue;
            }

            kmstest_get_property(drm_fd, plane_resources->planes[j], DRM_MODE_OBJECT_PLANE, "type",
                                 NULL, &type, NULL);
            switch (type) {
            case DRM_PLANE_TYPE_PRIMARY:
                plane = &pipe->planes[VRK_PLANE_PRIMARY];
                plane->is_primary = 1;
                plane->index = VRK_PLANE_PRIMARY;
                display->has_universal_planes = true;
                break;
            case DRM_PLANE_TYPE_CURSOR:
                plane = &pipe->planes[VRK_PLANE_CURSOR];
                plane->is_cursor = 1;
                plane->index = VRK_PLANE_CURSOR;
                display->has_universal_planes = true;
                break;
            default:
                /* The planes the pipe needs with this overlay: the primary,
                 * the overlays so far and the cursor after them. */
                pipe->n_planes = p + 2;
                // Checked before the slot is written. The plane just read is not stored in the
                // pipe yet, so vrk_display_fini would not find it and it is freed here with the
                // lists.
                if (pipe->n_planes > VRK_MAX_PLANES)
                    free_init_resources(resources, plane_resources, drm_plane);
                vrk_assert(pipe->n_planes <= VRK_MAX_PLANES);
                plane = &pipe->planes[p];
                plane->index = p++;
                break;
            }

            // From here on the kernel plane belongs to the pipe's slot and is freed in
            // vrk_display_fini.
            plane->pipe = pipe;
            plane->drm_plane = drm_plane;

            // Takes over the rotation the plane has now. A property id other than 0 is also what
            // marks the plane as able to rotate, see vrk_plane_supports_rotation.
            if (kmstest_get_property(drm_fd, plane_resources->planes[j], DRM_MODE_OBJECT_PLANE,
                                     "rotation", &rotation_id, &rotation, NULL)) {
                plane->rotation_property = rotation_id;
                plane->rotation = (vrk_rotation_t)rotation;
            }
        }

        // Once the kernel has shown one primary or cursor plane, each pipe needs both, since they
        // are addressed by role later on.
        if (display->has_universal_planes) {
            if (!pipe->planes[VRK_PLANE_PRIMARY].drm_plane ||
                !pipe->planes[VRK_PLANE_CURSOR].drm_plane)
                free_init_resources(resources, plane_resources, NULL);
            vrk_assert(pipe->planes[VRK_PLANE_PRIMARY].drm_plane &&
                       pipe->planes[VRK_PLANE_CURSOR].drm_plane);

            /* The cursor moves down to follow the last overlay. */
            if (p != VRK_PLANE_CURSOR) {
                // The struct copy hands the kernel plane to slot p, and clearing the old slot
                // leaves it with one owner. With a single overlay in VRK_PLANE_2, p is the slot
                // right after it, so the planes have no gap between them.
                pipe->planes[p] = pipe->planes[VRK_PLANE_CURSOR];
                pipe->planes[p].index = p;
                memset(&pipe->planes[VRK_PLANE_CURSOR], 0, sizeof(vrk_plane_t));
            }
        } else {
            /* A primary and a cursor without kernel planes. */
            plane = &pipe->planes[VRK_PLANE_PRIMARY];
            plane->pipe = pipe;
            plane->index = VRK_PLANE_PRIMARY;
            plane->is_primary = 1;

            // The cursor goes right after the overlays, as in the branch above, so code that looks
            // for it in the last slot works in both cases.
            plane = &pipe->planes[p];
            plane->pipe = pipe;
            plane->index = p;
            plane->is_cursor = 1;
        }
        // p is the cursor's index now, so the count is one more. This replaces the provisional
        // count set while overlays were being added.
        pipe->n_planes = p + 1;

        vrk_assert(pipe->n_planes <= VRK_MAX_PLANES);
    }

    display->n_outputs = resources->count_connectors;
    // At least one element is requested, because calloc may return NULL for zero elements and the
    // assertion below would take that for a lack of memory.
    display->outputs = (vrk_output_t *)calloc(display->n_outputs ? display->n_outputs : 1,
                                              sizeof(vrk_output_t));
    if (!display->outputs)
        free_init_resources(resources, plane_resources, NULL);
    vrk_assert(display->outputs);

    for (i = 0; i < display->n_outputs; i++) {
        vrk_output_t *output = &display->outputs[i];

        output->display = display;
        output->id = resources->connectors[i];
        output->pending_crtc_idx_mask = ANY_PIPE_MASK;

        // Outputs are bound in the kernel's connector order, so an earlier connected output gets
        // first choice of the pipes. The mask has to be set before this call.
        vrk_output_refresh(output);

        /* Every output has its name from the start, connected or not, since
         * the trace and the binding's explanations show it. */
        if (!output->name) {
            // The refresh names an output only when it could be bound. For the others the
            // connector is read once more, and if even that fails the id serves as the name, as in
            // "connector-42".
            drmModeConnector *connector = drmModeGetConnector(drm_fd, output->id);

            if (connector) {
                output_set_name(output, connector);
                drmModeFreeConnector(connector);
            } else {
                vrk_assert(asprintf(&output->name, "connector-%u", output->id) >= 0);
            }
        }
    }

    drmModeFreePlaneResources(plane_resources);
    drmModeFreeResources(resources);

    LOG_UNINDENT(display);
}

int vrk_display_get_n_pipes(vrk_display_t *display)
{
    return display->n_pipes;
}

// Releases the memory the display holds and leaves the screen and the descriptor as they are.
// n_outputs keeps its value while outputs becomes NULL, so the display has to go through
// vrk_display_init again before any other use, a second fini included.
void vrk_display_fini(vrk_display_t *display)
{
    for (int i = 0; i < display->n_pipes; i++) {
        vrk_pipe_t *pipe = &display->pipes[i];

        // Relies on the planes being packed into the first n_planes slots. In the case without
        // universal planes, drm_plane is NULL for the primary and cursor, which the free function
        // accepts.
        for (int j = 0; j < pipe->n_planes; j++) {
            drmModeFreePlane(pipe->planes[j].drm_plane);
            pipe->planes[j].drm_plane = NULL;
        }
    }

    for (int i = 0; i < display->n_outputs; i++) {
        vrk_output_t *output = &display->outputs[i];

        if (output->valid)
            kmstest_free_connector_config(&output->config);
        output->valid = false;
        free(output->name);
        output->name = NULL;
    }

    free(display->outputs);
    display->outputs = NULL;
}

/* Outputs with a chosen pipe get it first; the others take what is left. */
static void vrk_display_refresh(vrk_display_t *display)
{
    int i, j;

    // Each commit binds the outputs from scratch, so pipes taken in the last round are free again.
    display->pipes_in_use = 0;

    // Compares each pair of outputs with a chosen pipe. Such a mask has exactly one bit, so equal
    // masks mean the same pipe.
    for (i = 0; i < display->n_outputs; i++) {
        vrk_output_t *a = &display->outputs[i];

        if (a->pending_crtc_idx_mask == ANY_PIPE_MASK)
            continue;

        for (j = 0; j < display->n_outputs; j++) {
            vrk_output_t *b = &display->outputs[j];

            if (i == j || b->pending_crtc_idx_mask == ANY_PIPE_MASK)
                continue;

            // The message turns the mask back into a pipe number: for 0x2, ffsl gives 2, and minus
            // 1 that is pipe 1, printed as "B".
            vrk_assert_f(a->pending_crtc_idx_mask != b->pending_crtc_idx_mask,
                         "%s and %s are both trying to use pipe %s\n", vrk_output_name(a),
                         vrk_output_name(b),
                         kmstest_pipe_name((enum pipe)(__builtin_ffsl(
                                                           (long)a->pending_crtc_idx_mask) -
                                                       1)));
        }
    }

    // Two passes are needed because binding takes pipes greedily. If output 0 accepts any pipe and
    // output 1 has chosen pipe A, a single pass in list order would give A to output 0 and leave
    // output 1 unbound.
    for (i = 0; i < display->n_outputs; i++) {
        vrk_output_t *output = &display->outputs[i];

        if (output->pending_crtc_idx_mask != ANY_PIPE_MASK)
            vrk_output_refresh(output);
    }

    for (i = 0; i < display->n_outputs; i++) {
        vrk_output_t *output = &display->outputs[i];

        if (output->pending_crtc_idx_mask == ANY_PIPE_MASK)
            vrk_output_refresh(output);
    }
}

// Finds the pipe whose planes the output uses. A chosen pipe is read from the mask, so it is known
// right after vrk_output_set_pipe and before a commit has bound it; 0x4 gives pipe 2. An output
// that takes any pipe depends on its last binding instead.
static vrk_pipe_t *vrk_output_get_driving_pipe(vrk_output_t *output)
{
    vrk_display_t *display = output->display;
    int pipe;

    if (output->pending_crtc_idx_mask == ANY_PIPE_MASK) {
        /* The configuration says which pipe only while it is valid: an
         * unbound output has no pipe whose planes it could hand out. */
        vrk_assert(output->valid);
        pipe = output->config.pipe;
    } else {
        pipe = __builtin_ffsl((long)output->pending_crtc_idx_mask) - 1;
    }

    // Choosing a pipe the device lacks passes vrk_output_set_pipe and is caught here, before the
    // array is indexed.
    vrk_assert(pipe >= 0 && pipe < display->n_pipes);

    return &display->pipes[pipe];
}

// VRK_PLANE_CURSOR is a role and not an index, since init moves the cursor down behind the last
// overlay. The other values are used directly as slots.
static vrk_plane_t *vrk_pipe_get_plane(vrk_pipe_t *pipe, enum vrk_plane plane)
{
    int idx;

    /* The cursor is always the last plane of the pipe. */
    if (plane == VRK_PLANE_CURSOR)
        idx = pipe->n_planes - 1;
    else {
        // The bound counts the cursor as well. On a pipe without overlays the cursor sits in slot
        // VRK_PLANE_2, so asking for that plane returns the cursor.
        vrk_assert_f(plane >= 0 && plane < (pipe->n_planes), "plane=%d\n", plane);
        idx = plane;
    }

    return &pipe->planes[idx];
}

// The string stays with the output and is gone after vrk_display_fini.
const char *vrk_output_name(vrk_output_t *output)
{
    return output->name;
}

// Points into the output's config, not to a copy. Each commit rebinds the output and rewrites the
// mode, and for an unbound output its fields are zero.
drmModeModeInfo *vrk_output_get_mode(vrk_output_t *output)
{
    return &output->config.default_mode;
}

// Records the wish only; the binding happens in the next commit. Two outputs may hold the same
// pipe for a while, for example during a swap, because the conflict is checked at commit time.
void vrk_output_set_pipe(vrk_output_t *output, enum pipe pipe)
{
    vrk_display_t *display = output->display;

    if (pipe == PIPE_ANY) {
        LOG(display, "%s: set_pipe(any)\n", vrk_output_name(output));
        output->pending_crtc_idx_mask = ANY_PIPE_MASK;
    } else {
        LOG(display, "%s: set_pipe(%s)\n", vrk_output_name(output), kmstest_pipe_name(pipe));
        vrk_internal_assert((unsigned int)pipe < 8 * sizeof(output->pending_crtc_idx_mask));
        // Leaves a single bit, as the conflict check and vrk_output_get_driving_pipe expect. Pipe
        // 1 becomes 0x2.
        output->pending_crtc_idx_mask = 1UL << pipe;
    }
}

// The plane belongs to the pipe, not to the output. After vrk_output_set_pipe moves the output, a
// pointer from before still refers to the old pipe's plane and has to be fetched again.
vrk_plane_t *vrk_output_get_plane(vrk_output_t *output, enum vrk_plane plane)
{
    vrk_pipe_t *pipe = vrk_output_get_driving_pipe(output);

    return vrk_pipe_get_plane(pipe, plane);
}

/* ---- The display model: setters ------------------------------------------ */

static vrk_display_t *plane_display(vrk_plane_t *plane)
{
    return plane->pipe->display;
}

static const char *plane_pipe_name(vrk_plane_t *plane)
{
    return kmstest_pipe_name(plane->pipe->pipe);
}

// Like the other plane setters, this changes the model and marks what a commit has to send. The
// framebuffer is kept by pointer, and later commits read it again when the plane moves, so it has
// to outlive its use here. NULL turns the plane off at the next commit. The call resets the size,
// so vrk_plane_set_size has to come after it.
void vrk_plane_set_fb(vrk_plane_t *plane, struct vrk_fb *fb)
{
    LOG(plane_display(plane), "%s.%d: plane_set_fb(%d)\n", plane_pipe_name(plane), plane->index,
        fb ? (int)fb->fb_id : 0);

    plane->fb = fb;
    /* Scanned out at the framebuffer's own size unless told otherwise. */
    plane->crtc_w = fb ? fb->width : 0;
    plane->crtc_h = fb ? fb->height : 0;
    plane->fb_changed = 1;
}

// Coordinates are relative to the CRTC and may be negative as far as this model is concerned. A
// primary plane committed the legacy way has to stay at (0, 0).
void vrk_plane_set_position(vrk_plane_t *plane, int x, int y)
{
    LOG(plane_display(plane), "%s.%d: plane_set_position(%d,%d)\n", plane_pipe_name(plane),
        plane->index, x, y);

    plane->crtc_x = x;
    plane->crtc_y = y;
    plane->position_changed = 1;
}

// Sets the size on the CRTC only. The SetPlane path still takes the whole framebuffer as its
// source, so a 64x64 framebuffer with a size of 128x128 asks the hardware to scale.
void vrk_plane_set_size(vrk_plane_t *plane, int w, int h)
{
    LOG(plane_display(plane), "%s.%d: plane_set_size(%d,%d)\n", plane_pipe_name(plane),
        plane->index, w, h);

    plane->crtc_w = w;
    plane->crtc_h = h;
    /* The kernel calls that set a size are the ones that set a framebuffer. */
    plane->fb_changed = 1;
}

// The offset into the framebuffer at which scanout starts. Only the legacy commit of a primary
// plane reads it.
void vrk_plane_set_panning(vrk_plane_t *plane, int x, int y)
{
    LOG(plane_display(plane), "%s.%d: plane_set_panning(%d,%d)\n", plane_pipe_name(plane),
        plane->index, x, y);

    plane->pan_x = x;
    plane->pan_y = y;
    plane->panning_changed = 1;
}

// Accepts exactly one of the four angles; any other value, such as two flags combined, fails the
// test. vrk_plane_set_rotation calls this for its trace line, so the check also covers the values
// stored there.
static const char *rotation_name(vrk_rotation_t rotation)
{
    switch (rotation) {
    case VRK_ROTATION_0:
        return "0°";
    case VRK_ROTATION_90:
        return "90°";
    case VRK_ROTATION_180:
        return "180°";
    case VRK_ROTATION_270:
        return "270°";
    default:
        break;
    }

    vrk_assert(0);
    return NULL;
}

// Does not check whether the plane can rotate. That is asserted in the commit, so a mistake shows
// up there and not at this call.
void vrk_plane_set_rotation(vrk_plane_t *plane, vrk_rotation_t rotation)
{
    LOG(plane_display(plane), "%s.%d: plane_set_rotation(%s)\n", plane_pipe_name(plane),
        plane->index, rotation_name(rotation));

    plane->rotation = rotation;
    plane->rotation_changed = 1;
}

static bool vrk_plane_supports_rotation(vrk_plane_t *plane)
{
    return plane->rotation_property != 0;
}

/* ---- The display model: commit ------------------------------------------- */

/*
 * A refused kernel call fails the test, or, when trying, ends the commit
 * with its result and leaves the plane's flags pending.
 */
#define CHECK_RETURN(r, fail)                                                                      \
    do {                                                                                           \
        if ((fail))                                                                                \
            vrk_assert(r == 0);                                                                    \
        else if ((r) != 0)                                                                         \
            return (r);                                                                            \
    } while (0)

// Reads the current binding, so it is meaningful for a valid output only. The commit skips the
// others before any plane is handled.
static const char *output_pipe_name(vrk_output_t *output)
{
    return kmstest_pipe_name((enum pipe)output->config.pipe);
}

// Sends the pending changes through SetPlane and the rotation property. It handles overlays in
// both commit styles, and the primary and cursor too when the style is not legacy. Each flag is
// cleared after its call has succeeded, so a failed try can be repeated.
static int vrk_drm_plane_commit(vrk_plane_t *plane, vrk_output_t *output, bool fail_on_error)
{
    vrk_display_t *display = output->display;
    uint32_t fb_id, crtc_id;
    int ret;

    vrk_assert(plane->drm_plane);

    /* A rotation change on a plane that cannot rotate is a test error. */
    vrk_assert(vrk_plane_supports_rotation(plane) || !plane->rotation_changed);

    fb_id = plane->fb ? plane->fb->fb_id : 0;
    crtc_id = output->config.crtc->crtc_id;

    // A pending framebuffer change without a framebuffer means that the plane goes off. Size
    // changes also arrive here as fb_changed.
    if (plane->fb_changed && fb_id == 0) {
        LOG(display, "%s: SetPlane pipe %s, plane %d, disabling\n", vrk_output_name(output),
            output_pipe_name(output), plane->index);

        ret = drmModeSetPlane(display->drm_fd, plane->drm_plane->plane_id, crtc_id, 0, 0, 0, 0, 0,
                              0, 0, 0, 0, 0);
        CHECK_RETURN(ret, fail_on_error);
    } else if ((plane->fb_changed || plane->position_changed) && fb_id != 0) {
        /* Only a framebuffer gives a source size: a plane that moved while
         * it shows none gets the position with its next framebuffer. */
        LOG(display, "%s: SetPlane %s.%d, fb %u, position (%d, %d)\n", vrk_output_name(output),
            output_pipe_name(output), plane->index, fb_id, plane->crtc_x, plane->crtc_y);

        // The target rectangle is in whole pixels, but the source rectangle is in 16.16 fixed
        // point, hence the shifts. A width of 1920 is passed as 1920 * 65536 = 125829120. The cast
        // keeps the shift unsigned.
        ret = drmModeSetPlane(display->drm_fd, plane->drm_plane->plane_id, crtc_id, fb_id, 0,
                              plane->crtc_x, plane->crtc_y, plane->crtc_w, plane->crtc_h, 0, 0,
                              (uint32_t)plane->fb->width << 16, (uint32_t)plane->fb->height << 16);
        CHECK_RETURN(ret, fail_on_error);
    }

    // Also reached when a plane without a framebuffer was moved and nothing was sent. The position
    // is not lost: it stays in crtc_x and crtc_y, and the next vrk_plane_set_fb sets fb_changed,
    // which sends both.
    plane->fb_changed = 0;
    plane->position_changed = 0;

    // If this call fails in a try, the framebuffer part is already done and its flags are clear,
    // so the next commit sends the rotation alone.
    if (plane->rotation_changed) {
        ret = drmModeObjectSetProperty(display->drm_fd, plane->drm_plane->plane_id,
                                       DRM_MODE_OBJECT_PLANE, plane->rotation_property,
                                       plane->rotation);
        CHECK_RETURN(ret, fail_on_error);

        plane->rotation_changed = 0;
    }

    return 0;
}

// Legacy cursors take a GEM handle instead of a framebuffer id. Image and position are two kernel
// calls with a flag each, so a failed move leaves only the move pending.
static int vrk_cursor_commit_legacy(vrk_plane_t *cursor, vrk_output_t *output, bool fail_on_error)
{
    vrk_display_t *display = output->display;
    uint32_t crtc_id = output->config.crtc->crtc_id;
    int ret;

    if (cursor->fb_changed) {
        // A missing framebuffer and one without a GEM handle both give 0, which turns the cursor
        // off.
        uint32_t gem_handle = cursor->fb ? cursor->fb->gem_handle : 0;

        if (gem_handle) {
            LOG(display, "%s: SetCursor pipe %s, fb %u %dx%d\n", vrk_output_name(output),
                output_pipe_name(output), gem_handle, cursor->crtc_w, cursor->crtc_h);

            ret = drmModeSetCursor(display->drm_fd, crtc_id, gem_handle, cursor->crtc_w,
                                   cursor->crtc_h);
        } else {
            LOG(display, "%s: SetCursor pipe %s, disabling\n", vrk_output_name(output),
                output_pipe_name(output));

            ret = drmModeSetCursor(display->drm_fd, crtc_id, 0, 0, 0);
        }

        CHECK_RETURN(ret, fail_on_error);

        cursor->fb_changed = 0;
    }

    if (cursor->position_changed) {
        int x = cursor->crtc_x;
        int y = cursor->crtc_y;

        LOG(display, "%s: MoveCursor pipe %s, (%d, %d)\n", vrk_output_name(output),
            output_pipe_name(output), x, y);

        ret = drmModeMoveCursor(display->drm_fd, crtc_id, x, y);
        CHECK_RETURN(ret, fail_on_error);

        cursor->position_changed = 0;
    }

    return 0;
}

// One SetCrtc call carries the framebuffer, panning, mode and connector together, so any single
// change sends the whole set again.
static int vrk_primary_plane_commit_legacy(vrk_plane_t *primary, vrk_output_t *output,
                                           bool fail_on_error)
{
    vrk_display_t *display = output->display;
    uint32_t fb_id, crtc_id;
    int ret;

    /* The legacy calls scan a framebuffer out only at the CRTC's origin,
     * unrotated. */
    vrk_assert((primary->crtc_x == 0 && primary->crtc_y == 0));
    vrk_assert(!primary->rotation_changed);

    if (!primary->fb_changed && !primary->position_changed && !primary->panning_changed)
        return 0;

    crtc_id = output->config.crtc->crtc_id;
    fb_id = primary->fb ? primary->fb->fb_id : 0;

    if (fb_id) {
        drmModeModeInfo *mode = vrk_output_get_mode(output);

        LOG(display, "%s: SetCrtc pipe %s, fb %u, panning (%d, %d), mode %dx%d\n",
            vrk_output_name(output), output_pipe_name(output), fb_id, primary->pan_x,
            primary->pan_y, mode->hdisplay, mode->vdisplay);

        // Drives this one output from the CRTC, with the default mode chosen when it was bound.
        // The connector list is the output's own id, passed with a count of 1.
        ret = drmModeSetCrtc(display->drm_fd, crtc_id, fb_id, primary->pan_x, primary->pan_y,
                             &output->id, 1, mode);
    } else {
        LOG(display, "%s: SetCrtc pipe %s, disabling\n", vrk_output_name(output),
            output_pipe_name(output));

        ret = drmModeSetCrtc(display->drm_fd, crtc_id, 0, 0, 0, NULL, 0, NULL);
    }

    CHECK_RETURN(ret, fail_on_error);

    // vrk_pipe_commit reads this to decide whether to wait for a vblank, so it is updated only
    // after the kernel has accepted the change.
    primary->pipe->enabled = (fb_id != 0);
    primary->fb_changed = 0;
    primary->position_changed = 0;
    primary->panning_changed = 0;

    return 0;
}

// Picks the kernel interface for a plane. Overlays go through SetPlane in the legacy style too,
// since there is no older call for them. A primary or cursor that init made without a kernel plane
// can be committed in the legacy style only, because vrk_drm_plane_commit asserts that there is
// one.
static int vrk_plane_commit(vrk_plane_t *plane, vrk_output_t *output, enum vrk_commit_style s,
                            bool fail_on_error)
{
    if (s == COMMIT_LEGACY && plane->is_cursor)
        return vrk_cursor_commit_legacy(plane, output, fail_on_error);
    if (s == COMMIT_LEGACY && plane->is_primary)
        return vrk_primary_plane_commit_legacy(plane, output, fail_on_error);

    return vrk_drm_plane_commit(plane, output, fail_on_error);
}

// Commits the planes in slot order, with the cursor last. The first refused change ends the loop,
// and the planes after it keep their flags for a later commit.
static int vrk_pipe_commit(vrk_pipe_t *pipe, vrk_output_t *output, enum vrk_commit_style s,
                           bool fail_on_error)
{
    bool need_wait_for_vblank = false;
    int ret;

    for (int i = 0; i < pipe->n_planes; i++) {
        vrk_plane_t *plane = &pipe->planes[i];

        // Has to be read before the plane is committed, because a successful commit clears these
        // flags.
        if (plane->fb_changed || plane->position_changed)
            need_wait_for_vblank = true;

        ret = vrk_plane_commit(plane, output, s, fail_on_error);
        if (ret)
            return ret;
    }

    /* The change is on the screen only from the next frame on. */
    if (need_wait_for_vblank && pipe->enabled)
        vrk_wait_for_vblank(pipe->display->drm_fd, pipe->pipe);

    return 0;
}

static int do_display_commit(vrk_display_t *display, enum vrk_commit_style s, bool fail_on_error)
{
    // Saved before the indent, so that an early return can put the trace back at the caller's
    // level.
    int log_shift = display->log_shift;
    int ret;

    LOG_INDENT(display, "commit");

    // Has to come first: the plane commits read the CRTC from the output's config, and a new pipe
    // choice takes effect only here.
    vrk_display_refresh(display);

    for (int i = 0; i < display->n_outputs; i++) {
        vrk_output_t *output = &display->outputs[i];

        // An output with no monitor or no free pipe is left out without an error, even when a pipe
        // was chosen for it.
        if (!output->valid)
            continue;

        ret = vrk_pipe_commit(vrk_output_get_driving_pipe(output), output, s, fail_on_error);
        if (ret) {
            display->log_shift = log_shift;
            return ret;
        }
    }

    LOG_UNINDENT(display);

    vrk_debug_wait_for_keypress("modeset");

    return 0;
}

// Returns the first kernel error instead of failing the test. This is no dry run: changes made
// before the refused one stay on the screen and their flags are clear. Mistakes caught by
// assertions, such as two outputs on one pipe, still fail the test.
int vrk_display_try_commit2(vrk_display_t *display, enum vrk_commit_style s)
{
    return do_display_commit(display, s, false);
}

// Refused kernel calls fail the test inside, so the result is 0 whenever the function returns.
int vrk_display_commit2(vrk_display_t *display, enum vrk_commit_style s)
{
    do_display_commit(display, s, true);

    return 0;
}

int vrk_display_commit(vrk_display_t *display)
{
    return vrk_display_commit2(display, COMMIT_LEGACY);
}

// Blocks until the next vblank of the given pipe. The request is relative with a sequence of 1,
// and the pipe number goes into the high CRTC bits of the type. The pipe has to be running, which
// is why vrk_pipe_commit checks enabled first.
void vrk_wait_for_vblank(int drm_fd, enum pipe pipe)
{
    drmVBlank wait_vbl;

    memset(&wait_vbl, 0, sizeof(wait_vbl));
    wait_vbl.request.type =
        (drmVBlankSeqType)(DRM_VBLANK_RELATIVE | (pipe << DRM_VBLANK_HIGH_CRTC_SHIFT));
    wait_vbl.request.sequence = 1;

    vrk_assert(drmWaitVBlank(drm_fd, &wait_vbl) == 0);
}

/* ---- Connector forcing ---------------------------------------------------- */

#define MAX_CONNECTORS 32

/* The force files written so far, NULL-terminated; owned for the process. */
static char *forced_connectors[MAX_CONNECTORS + 1];

/* The descriptor's card: primary, control and render nodes of one card share it. */
static int get_card_number(int fd)
{
    struct stat buf;

    vrk_assert(fstat(fd, &buf) == 0);

    // The node types are spaced 64 minors apart, so the low six bits are the card number. Render
    // node 129 gives 129 & 63 = 1, the same as primary node 1.
    return minor(buf.st_rdev) & 0x3f;
}

/* "/sys/kernel/debug/dri/<card>/<type>-<type id>/<file>"; false when it does not fit. */
static bool connector_debugfs_path(int drm_fd, drmModeConnector *connector, const char *file,
                                   char *path, size_t size)
{
    // snprintf returns the length the full path would have had, so a result equal to size or
    // larger means that the path was cut off. A full path looks like
    // "/sys/kernel/debug/dri/0/HDMI-A-1/force".
    int len = snprintf(path, size, "/sys/kernel/debug/dri/%d/%s-%d/%s", get_card_number(drm_fd),
                       kmstest_connector_type_str(connector->connector_type),
                       connector->connector_type_id, file);

    return len >= 0 && (size_t)len < size;
}

// Keeps one entry per file, so forcing a connector on and then off uses a single slot. The path is
// copied, since the caller's buffer is on its stack.
static void remember_forced_connector(const char *path)
{
    int i;

    for (i = 0; forced_connectors[i]; i++)
        if (strcmp(forced_connectors[i], path) == 0)
            return;

    // The array has one element more than the limit, and that last one stays NULL as the
    // terminator for the loops over it. Past the limit the connector is still forced, but
    // vrk_reset_connectors does not know about it.
    if (i == MAX_CONNECTORS) {
        vrk_warn("Connector limit reached, %s will not be reset\n", path);
        return;
    }

    forced_connectors[i] = strdup(path);
    vrk_assert(forced_connectors[i]);
}

// Writes the wanted state to the connector's debugfs file. False means that nothing was forced:
// the device does not allow it, the path did not fit, or the file could not be opened. The
// drmModeConnector passed in is a snapshot and is not updated, so the new state shows only after
// the connector is read again.
bool kmstest_force_connector(int drm_fd, drmModeConnector *connector,
                             enum kmstest_force_connector_state state)
{
    char path[256];
    const char *value;
    uint32_t devid;
    int fd, ret, len;

    devid = zelto_get_drm_devid(drm_fd);

    /* These devices' digital ports cannot be forced. */
    if ((connector->connector_type == DRM_MODE_CONNECTOR_DisplayPort ||
         connector->connector_type == DRM_MODE_CONNECTOR_HDMIA ||
         connector->connector_type == DRM_MODE_CONNECTOR_HDMIB) &&
        (zelto_is_tolmark(devid) || zelto_is_gen8_family(devid)))
        return false;

    switch (state) {
    case FORCE_CONNECTOR_ON:
        value = "on";
        break;
    case FORCE_CONNECTOR_DIGITAL:
        value = "digital";
        break;
    case FORCE_CONNECTOR_OFF:
        value = "off";
        break;
    // A state outside the enum is treated as unspecified, which removes the forcing.
    default:
    case FORCE_CONNECTOR_UNSPECIFIED:
        value = "unspecified";
        break;
    }

    if (!connector_debugfs_path(drm_fd, connector, "force", path, sizeof(path)))
        return false;

    fd = open(path, O_WRONLY | O_TRUNC);
    if (fd == -1)
        return false;

    len = (int)strlen(value);
    ret = (int)write(fd, value, len);
    close(fd);

    // Recorded before the length is asserted, so the connector is also reset after a write that
    // went wrong.
    remember_forced_connector(path);

    vrk_debug("Connector %s is now forced %s\n", path, value);
    vrk_debug("Current forced connectors:\n");
    for (int i = 0; forced_connectors[i]; i++)
        vrk_debug("\t%s\n", forced_connectors[i]);

    /* A short write forced nothing, or something else. */
    vrk_assert(ret == len);

    return true;
}

// Hands detection back to the kernel for each connector forced so far. The list is kept, so a
// second call, such as the one from the exit handler after a test has called this itself, writes
// the same value again.
void vrk_reset_connectors(void)
{
    for (int i = 0; forced_connectors[i]; i++) {
        int fd = open(forced_connectors[i], O_WRONLY | O_TRUNC);

        if (fd == -1)
            continue;
        /* Failures are ignored: nothing more can be done at exit. */
        (void)!write(fd, "unspecified", 11);
        close(fd);
    }
}

// Adapts vrk_reset_connectors to the exit handler's signature; the reset is the same for a signal
// and a normal exit.
static void reset_connectors_at_exit(int sig)
{
    (void)sig;
    vrk_reset_connectors();
}

// Forces disconnected VGA connectors on, so that tests have an output to work with. It uses a
// descriptor of its own, since the forced state lives in the kernel and stays after the close. It
// has to run before vrk_display_init, which reads the connection states.
void vrk_enable_connectors(void)
{
    drmModeRes *res;
    int drm_fd;

    /* First the handler, so that a connector forced here is reset even when
     * a later step fails. */
    vrk_install_exit_handler(reset_connectors_at_exit);

    drm_fd = drm_open_any();
    res = drmModeGetResources(drm_fd);
    // Closed here because the assertion below does not return on failure.
    if (!res)
        close(drm_fd);
    vrk_assert(res);

    for (int i = 0; i < res->count_connectors; i++) {
        drmModeConnector *c = drmModeGetConnector(drm_fd, res->connectors[i]);

        if (!c)
            continue;

        /* Only VGA lacks a way to tell a plugged-in monitor by itself. */
        if (c->connection != DRM_MODE_CONNECTED &&
            c->connector_type == DRM_MODE_CONNECTOR_VGA &&
            !kmstest_force_connector(drm_fd, c, FORCE_CONNECTOR_ON))
            vrk_info("Unable to force state on %s-%d\n",
                     kmstest_connector_type_str(c->connector_type), c->connector_type_id);

        drmModeFreeConnector(c);
    }

    drmModeFreeResources(res);
    close(drm_fd);
}

/* ---- EDID ------------------------------------------------------------------ */

void kmstest_force_edid(int drm_fd, drmModeConnector *connector, const unsigned char *edid,
                        size_t length)
{
    char path[256];
    ssize_t ret, len;
    int debugfs_fd;

    vrk_assert(connector_debugfs_path(drm_fd, connector, "edid_override", path, sizeof(path)));

    debugfs_fd = open(path, O_WRONLY | O_TRUNC);
    vrk_assert(debugfs_fd != -1);

    // A length of 0 removes the override by writing the word "reset", and edid is not read then,
    // so it may be NULL. An override is not undone at exit, so the test has to make this second
    // call itself.
    if (length == 0) {
        len = 5;
        ret = write(debugfs_fd, "reset", len);
    } else {
        len = (ssize_t)length;
        ret = write(debugfs_fd, edid, length);
    }
    close(debugfs_fd);

    /* Part of an EDID is no EDID. */
    vrk_assert(ret == len);
}

#define EDID_BLOCK 128

// Sets the last byte so that the 128 bytes of the block add up to 0 modulo 256. If the first 127
// add up to 0x10, the last becomes 256 - 16 = 0xf0; a sum of 0 gives 256, which the cast turns
// into 0.
static void edid_block_checksum(unsigned char *block)
{
    unsigned char sum = 0;

    for (int i = 0; i < EDID_BLOCK - 1; i++)
        sum += block[i];

    block[EDID_BLOCK - 1] = (unsigned char)(256 - sum);
}

// Returns a copy of the EDID with one more extension block at the end and leaves the input alone.
// A 128-byte EDID becomes 256 bytes, and its extension count goes from 0 to 1. The caller frees
// the new buffer with free.
void kmstest_edid_add_3d(const unsigned char *edid, size_t length, unsigned char **new_edid_ptr,
                         size_t *new_length)
{
    /* A CEA-861 extension (revision 3): a video data block (VICs 32, 5, 20,
     * 4, 19, the first native) and an HDMI vendor-specific data block with
     * HDMI video and 3D present. */
    static const unsigned char cea_3d[] = {
        0x02, 0x03, 0x15, 0x00,                                     /* header */
        0x45, 0xa0, 0x05, 0x14, 0x04, 0x13,                         /* video */
        0x6a, 0x03, 0x0c, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x80, /* vendor */
        0x00,
    };
    unsigned char *new_edid, *block;

    vrk_assert(new_edid_ptr != NULL && new_length != NULL);

    /* Whole blocks only, and room for one more in the extension count:
     * otherwise the new block would overlap the EDID or the count wrap. */
    vrk_assert(length >= EDID_BLOCK && length % EDID_BLOCK == 0);
    vrk_assert(edid[126] < 255);

    *new_length = length + EDID_BLOCK;

    // Zeroed memory matters: the table fills only the start of the new block, and the rest up to
    // the checksum has to be 0.
    new_edid = (unsigned char *)calloc(*new_length, 1);
    vrk_assert(new_edid);
    memcpy(new_edid, edid, length);
    *new_edid_ptr = new_edid;

    // Byte 126 of the base block counts the extensions. Changing it makes the old checksum wrong,
    // so the checksum is computed again afterwards.
    new_edid[126]++;
    edid_block_checksum(new_edid);

    // The new block comes after the extensions that are already there, so their positions do not
    // change.
    block = new_edid + length;
    memcpy(block, cea_3d, sizeof(cea_3d));
    edid_block_checksum(block);
}

/* ---- The console ------------------------------------------------------------ */

/* The console mode saved by the first switch to graphics; -1 when none is. */
static long orig_vt_mode = -1;

/* Sets the console's mode; the previous mode, or minus errno. */
static long set_vt_mode(unsigned long mode)
{
    unsigned long prev_vt_mode = 0;
    int fd, err;

    fd = open("/dev/tty0", O_RDONLY);
    if (fd < 0)
        return -errno;

    // The old mode is read first, and if that fails the mode is not changed. drmIoctl serves here
    // as an ioctl that retries when a signal interrupts it.
    if (drmIoctl(fd, KDGETMODE, &prev_vt_mode) || drmIoctl(fd, KDSETMODE, (void *)mode)) {
        // Saved before close, which may overwrite errno.
        err = errno;
        close(fd);
        return -err;
    }

    close(fd);
    return (long)prev_vt_mode;
}

static void restore_vt_mode_at_exit(int sig)
{
    (void)sig;
    kmstest_restore_vt_mode();
}

// Does nothing when no mode is saved, so a test may call it and the exit handler can run it again
// later.
void kmstest_restore_vt_mode(void)
{
    long ret;

    if (orig_vt_mode == -1)
        return;

    ret = set_vt_mode(orig_vt_mode);
    // Cleared before the assertion, so that an exit handler run because of that failure does not
    // try the switch again.
    orig_vt_mode = -1;

    vrk_assert(ret >= 0);
    vrk_debug("VT: original mode restored\n");
}

void kmstest_set_vt_graphics_mode(void)
{
    long ret;

    // Installed before the switch, so there is no moment in which the console is in graphics mode
    // without a handler to bring it back.
    vrk_install_exit_handler(restore_vt_mode_at_exit);

    /*
     * A fatal signal during the switch waits until the saved mode is in
     * place, so that the handler it runs finds it. Only the first switch
     * saves: a second one would save graphics mode over the text mode.
     */
    vrk_disable_exit_handler();
    ret = set_vt_mode(KD_GRAPHICS);
    // Text mode is 0, so 0 is a valid mode to save, and -1 marks an empty slot. After a failed
    // switch the slot stays as it was.
    if (ret >= 0 && orig_vt_mode == -1)
        orig_vt_mode = ret;
    vrk_enable_exit_handler();

    // Checked only after the exit handler is enabled again, so a failure here still runs it.
    vrk_assert(ret >= 0);

    vrk_debug("VT: graphics mode set\n");
}
