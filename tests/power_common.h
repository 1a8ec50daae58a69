/*
 * What the power programs share: the display snapshot they take at set-up
 * and the two screen operations on it (all screens off, one screen on, with
 * one cached test-pattern framebuffer per size), the KMS resource snapshots
 * and their comparison, the package's deep C-state (PC8+) residency
 * counters read through the MSR device, and the count of valid EDIDs read
 * over the GPU's own I2C adapters.
 *
 * What differs between the programs comes in as a parameter: the DRM
 * descriptor (in the display snapshot), the MSR descriptor and the GPU's
 * sysfs directory. Failures are harness assertions, so nothing here keeps
 * an object with a destructor on the stack.
 */
#ifndef POWER_COMMON_H
#define POWER_COMMON_H

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cairo.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include "vrk_core.h"
#include "vrk_fb.h"
#include "vrk_kms.h"
#include "zelto_bufmgr.h"
#include "zelto_chipset.h"

#define MAX_CONNECTORS 32
#define MAX_ENCODERS 32
#define MAX_CRTCS 16

/* The package C8, C9 and C10 residency counters: 8 bytes each, read at the
 * file offset of the MSR number. */
#define MSR_PC8_RES 0x630
#define MSR_PC9_RES 0x631
#define MSR_PC10_RES 0x632

enum screen_type {
    SCREEN_TYPE_LPSP,     /* eDP connectors only */
    SCREEN_TYPE_NON_LPSP, /* any connector but eDP */
    SCREEN_TYPE_ANY,
};

/* One cached framebuffer: its id, size, and the record that keeps its
 * object and drawing surface. */
struct scanout_fb {
    uint32_t handle;
    int width;
    int height;
    struct kmstest_fb fb;
    struct scanout_fb *next;
};

/*
 * The display as it was at set-up. Set drm_fd before init_mode_set_data;
 * the screen operations use it. bufmgr is the package-idle program's own
 * (NULL elsewhere); fbs is the framebuffer cache, in creation order.
 */
struct mode_set_data {
    int drm_fd;
    drmModeResPtr res;
    drmModeConnectorPtr connectors[MAX_CONNECTORS];
    drmModePropertyBlobPtr edids[MAX_CONNECTORS];
    drm_zelto_bufmgr *bufmgr;
    uint32_t devid;
    struct scanout_fb *fbs;
};

/* One KMS resource snapshot; everything in it is owned by it. */
struct compare_data {
    drmModeResPtr res;
    drmModeEncoderPtr encoders[MAX_ENCODERS];
    drmModeConnectorPtr connectors[MAX_CONNECTORS];
    drmModeCrtcPtr crtcs[MAX_CRTCS];
    drmModePropertyBlobPtr edids[MAX_CONNECTORS];
};

/*
 * Where a helper was called from: its checks are reported as the caller's,
 * the function a failure report names and the file and line of the call.
 */
struct call_site {
    const char *func;
    const char *file;
    int line;
};

#define CALL_SITE (call_site{__func__, VRK_SOURCE_FILE, __LINE__})

/* vrk_assert, reported at the call site. */
#define assert_at(site, expr)                                                                \
    do {                                                                                     \
        if (!(expr))                                                                         \
            __vrk_fail_assert(99, (site).file, (site).line, (site).func, #expr, NULL);       \
    } while (0)

/* vrk_skip_on_f, reported at the call site. */
#define skip_on_at_f(site, expr, ...)                                                        \
    do {                                                                                     \
        if ((expr))                                                                          \
            __vrk_skip_check((site).file, (site).line, (site).func, #expr, __VA_ARGS__);     \
    } while (0)

/* ---- Display snapshot and screens ---------------------------------------- */

/*
 * The connector's "EDID" blob, or NULL when it has none (the last such
 * property wins). A property list or property that cannot be read fails
 * the test rather than being read through.
 */
static inline drmModePropertyBlobPtr get_connector_edid(int drm_fd, drmModeConnectorPtr connector)
{
    drmModePropertyBlobPtr blob = NULL;
    drmModeObjectPropertiesPtr props =
        drmModeObjectGetProperties(drm_fd, connector->connector_id, DRM_MODE_OBJECT_CONNECTOR);

    vrk_assert(props);
    for (uint32_t i = 0; i < props->count_props; i++) {
        drmModePropertyPtr prop = drmModeGetProperty(drm_fd, props->props[i]);

        vrk_assert(prop);
        if (strcmp(prop->name, "EDID") == 0) {
            vrk_assert(prop->flags & DRM_MODE_PROP_BLOB);
            vrk_assert(prop->count_blobs == 0);
            drmModeFreePropertyBlob(blob);
            blob = drmModeGetPropertyBlob(drm_fd, props->prop_values[i]);
        }
        drmModeFreeProperty(prop);
    }
    drmModeFreeObjectProperties(props);

    return blob;
}

/* Resources, connectors with their EDIDs, the device ID; the console goes
 * to graphics mode (restored at exit). */
static inline void init_mode_set_data(struct mode_set_data *data)
{
    data->res = drmModeGetResources(data->drm_fd);
    vrk_assert(data->res);
    vrk_assert(data->res->count_connectors <= MAX_CONNECTORS);

    for (int i = 0; i < data->res->count_connectors; i++) {
        data->connectors[i] = drmModeGetConnector(data->drm_fd, data->res->connectors[i]);
        vrk_assert(data->connectors[i]);
        data->edids[i] = get_connector_edid(data->drm_fd, data->connectors[i]);
    }

    data->devid = zelto_get_drm_devid(data->drm_fd);
    kmstest_set_vt_graphics_mode();
}

/* Frees the snapshot and the cache's records. The framebuffers themselves
 * stay with the kernel until the process ends; only the drawing surfaces
 * are released with their records. */
static inline void fini_mode_set_data(struct mode_set_data *data)
{
    while (data->fbs) {
        struct scanout_fb *next = data->fbs->next;

        cairo_surface_destroy(data->fbs->fb.cairo_surface);
        free(data->fbs);
        data->fbs = next;
    }
    if (!data->res)
        return;
    for (int i = 0; i < data->res->count_connectors; i++) {
        drmModeFreeConnector(data->connectors[i]);
        drmModeFreePropertyBlob(data->edids[i]);
    }
    drmModeFreeResources(data->res);
    data->res = NULL;
}

/* Every CRTC off; the kernel must take each request. */
static inline void disable_all_screens(struct mode_set_data *data)
{
    for (int i = 0; i < data->res->count_crtcs; i++) {
        int rc = drmModeSetCrtc(data->drm_fd, data->res->crtcs[i], 0xFFFFFFFF, 0, 0, NULL, 0, NULL);
        vrk_assert(rc == 0);
    }
}

static inline uint32_t create_fb(struct mode_set_data *data, int width, int height)
{
    struct scanout_fb *fb_info = (struct scanout_fb *)calloc(1, sizeof(*fb_info));
    struct scanout_fb **tail;
    cairo_t *cr;

    vrk_assert(fb_info);
    fb_info->handle = kmstest_create_fb(data->drm_fd, width, height, 32, 24, false, &fb_info->fb);
    fb_info->width = width;
    fb_info->height = height;
    fb_info->next = NULL;

    /* Cached before painting, so that a failure on the way leaves it owned. */
    for (tail = &data->fbs; *tail; tail = &(*tail)->next)
        ;
    *tail = fb_info;

    if (fb_info->handle) {
        cr = kmstest_get_cairo_ctx(data->drm_fd, &fb_info->fb);
        kmstest_paint_test_pattern(cr, width, height);
        cairo_destroy(cr);
    }

    return fb_info->handle;
}

/* A test-pattern framebuffer of the size, made once per size. A refused
 * one (id 0) is cached like any other; the caller's check fails on it. */
static inline uint32_t get_fb(struct mode_set_data *data, int width, int height)
{
    for (struct scanout_fb *fb = data->fbs; fb; fb = fb->next)
        if (fb->width == width && fb->height == height)
            return fb->handle;

    return create_fb(data, width, height);
}

/*
 * The first connector of the set-up snapshot of the type that was
 * connected and had a mode: its id and first mode. False when there is
 * none.
 */
static inline bool find_one_screen(struct mode_set_data *data, enum screen_type type,
                                   uint32_t *connector_id, drmModeModeInfoPtr *mode)
{
    *connector_id = 0;
    *mode = NULL;
    for (int i = 0; i < data->res->count_connectors; i++) {
        drmModeConnectorPtr c = data->connectors[i];

        if (type == SCREEN_TYPE_LPSP && c->connector_type != DRM_MODE_CONNECTOR_eDP)
            continue;
        if (type == SCREEN_TYPE_NON_LPSP && c->connector_type == DRM_MODE_CONNECTOR_eDP)
            continue;
        if (c->connection == DRM_MODE_CONNECTED && c->count_modes) {
            *connector_id = c->connector_id;
            *mode = &c->modes[0];
            break;
        }
    }

    return *connector_id != 0;
}

/* Lights the connector with the mode on the first CRTC, whatever its
 * encoders allow; checked as the caller's, at SITE. Without a CRTC the id
 * is 0, which fails "crtc_id". */
static inline void set_one_screen(struct mode_set_data *data, uint32_t connector_id,
                                  drmModeModeInfoPtr mode, struct call_site site)
{
    uint32_t crtc_id = data->res->count_crtcs > 0 ? data->res->crtcs[0] : 0;
    uint32_t buffer_id = get_fb(data, mode->hdisplay, mode->vdisplay);
    int rc;

    assert_at(site, crtc_id);
    assert_at(site, buffer_id);
    assert_at(site, connector_id);

    rc = drmModeSetCrtc(data->drm_fd, crtc_id, buffer_id, 0, 0, &connector_id, 1, mode);
    assert_at(site, rc == 0);
}

/* One screen of the type on; false, with nothing changed, when none can be lit. */
static inline bool enable_one_screen_with_type(struct mode_set_data *data, enum screen_type type)
{
    uint32_t connector_id;
    drmModeModeInfoPtr mode;

    if (!find_one_screen(data, type, &connector_id, &mode))
        return false;

    set_one_screen(data, connector_id, mode, CALL_SITE);
    return true;
}

/* ---- KMS resource snapshots ----------------------------------------------- */

/* Every object is read back before it is compared: one the kernel does not
 * give fails here rather than being read through later. */
static inline void get_drm_info(int drm_fd, struct compare_data *data)
{
    data->res = drmModeGetResources(drm_fd);
    vrk_assert(data->res);

    vrk_assert(data->res->count_connectors <= MAX_CONNECTORS);
    vrk_assert(data->res->count_encoders <= MAX_ENCODERS);
    vrk_assert(data->res->count_crtcs <= MAX_CRTCS);

    for (int i = 0; i < data->res->count_connectors; i++) {
        data->connectors[i] = drmModeGetConnector(drm_fd, data->res->connectors[i]);
        vrk_assert(data->connectors[i]);
        data->edids[i] = get_connector_edid(drm_fd, data->connectors[i]);
    }
    for (int i = 0; i < data->res->count_encoders; i++) {
        data->encoders[i] = drmModeGetEncoder(drm_fd, data->res->encoders[i]);
        vrk_assert(data->encoders[i]);
    }
    for (int i = 0; i < data->res->count_crtcs; i++) {
        data->crtcs[i] = drmModeGetCrtc(drm_fd, data->res->crtcs[i]);
        vrk_assert(data->crtcs[i]);
    }
}

static inline void free_drm_info(struct compare_data *data)
{
    for (int i = 0; i < data->res->count_connectors; i++) {
        drmModeFreeConnector(data->connectors[i]);
        drmModeFreePropertyBlob(data->edids[i]);
    }
    for (int i = 0; i < data->res->count_encoders; i++)
        drmModeFreeEncoder(data->encoders[i]);
    for (int i = 0; i < data->res->count_crtcs; i++)
        drmModeFreeCrtc(data->crtcs[i]);

    drmModeFreeResources(data->res);
}

/* Frees a snapshot that was taken, whole or in part, and clears it, so that
 * it can be taken again. */
static inline void release_drm_info(struct compare_data *data)
{
    if (data->res)
        free_drm_info(data);
    memset(data, 0, sizeof(*data));
}

/* One member equal; size elements of an array member equal, index by index. */
#define COMPARE(d1, d2, data) vrk_assert(d1->data == d2->data)
#define COMPARE_ARRAY(d1, d2, size, data)       \
    do {                                        \
        for (int i = 0; i < d1->size; i++)      \
            vrk_assert(d1->data[i] == d2->data[i]); \
    } while (0)

static inline void assert_drm_resources_equal(struct compare_data *d1, struct compare_data *d2)
{
    COMPARE(d1->res, d2->res, count_connectors);
    COMPARE(d1->res, d2->res, count_encoders);
    COMPARE(d1->res, d2->res, count_crtcs);
    COMPARE(d1->res, d2->res, min_width);
    COMPARE(d1->res, d2->res, max_width);
    COMPARE(d1->res, d2->res, min_height);
    COMPARE(d1->res, d2->res, max_height);
}

static inline void assert_modes_equal(drmModeModeInfoPtr m1, drmModeModeInfoPtr m2)
{
    COMPARE(m1, m2, clock);
    COMPARE(m1, m2, hdisplay);
    COMPARE(m1, m2, hsync_start);
    COMPARE(m1, m2, hsync_end);
    COMPARE(m1, m2, htotal);
    COMPARE(m1, m2, hskew);
    COMPARE(m1, m2, vdisplay);
    COMPARE(m1, m2, vsync_start);
    COMPARE(m1, m2, vsync_end);
    COMPARE(m1, m2, vtotal);
    COMPARE(m1, m2, vscan);
    COMPARE(m1, m2, vrefresh);
    COMPARE(m1, m2, flags);
    COMPARE(m1, m2, type);
    vrk_assert(strcmp(m1->name, m2->name) == 0);
}

/* Connection state, subpixel order, current encoder and property values
 * change with the screens and are not compared. */
static inline void assert_drm_connectors_equal(drmModeConnectorPtr c1, drmModeConnectorPtr c2)
{
    COMPARE(c1, c2, connector_id);
    COMPARE(c1, c2, connector_type);
    COMPARE(c1, c2, connector_type_id);
    COMPARE(c1, c2, mmWidth);
    COMPARE(c1, c2, mmHeight);
    COMPARE(c1, c2, count_modes);
    COMPARE(c1, c2, count_props);
    COMPARE(c1, c2, count_encoders);
    COMPARE_ARRAY(c1, c2, count_props, props);
    COMPARE_ARRAY(c1, c2, count_encoders, encoders);

    for (int i = 0; i < c1->count_modes; i++)
        assert_modes_equal(&c1->modes[i], &c2->modes[i]);
}

/* The blob ids are compared too: an EDID made anew is a change. */
static inline void assert_drm_edids_equal(drmModePropertyBlobPtr e1, drmModePropertyBlobPtr e2)
{
    if (!e1 && !e2)
        return;
    vrk_assert(e1 && e2);

    COMPARE(e1, e2, id);
    COMPARE(e1, e2, length);

    vrk_assert(memcmp(e1->data, e2->data, e1->length) == 0);
}

/* The current CRTC differs between lit and dark states. */
static inline void assert_drm_encoders_equal(drmModeEncoderPtr e1, drmModeEncoderPtr e2)
{
    COMPARE(e1, e2, encoder_id);
    COMPARE(e1, e2, encoder_type);
    COMPARE(e1, e2, possible_crtcs);
    COMPARE(e1, e2, possible_clones);
}

/* So do a CRTC's mode, position and framebuffer. */
static inline void assert_drm_crtcs_equal(drmModeCrtcPtr c1, drmModeCrtcPtr c2)
{
    COMPARE(c1, c2, crtc_id);
}

/* Elements are paired by their index in resource order; the counts were
 * found equal first. */
static inline void assert_drm_infos_equal(struct compare_data *d1, struct compare_data *d2)
{
    assert_drm_resources_equal(d1, d2);

    for (int i = 0; i < d1->res->count_connectors; i++) {
        assert_drm_connectors_equal(d1->connectors[i], d2->connectors[i]);
        assert_drm_edids_equal(d1->edids[i], d2->edids[i]);
    }

    for (int i = 0; i < d1->res->count_encoders; i++)
        assert_drm_encoders_equal(d1->encoders[i], d2->encoders[i]);

    for (int i = 0; i < d1->res->count_crtcs; i++)
        assert_drm_crtcs_equal(d1->crtcs[i], d2->crtcs[i]);
}

/* ---- Package C8+ residency ------------------------------------------------ */

static inline uint64_t get_residency(int msr_fd, uint32_t type)
{
    uint64_t ret;
    ssize_t rc = pread(msr_fd, &ret, sizeof(ret), type);

    vrk_assert(rc == sizeof(ret));
    return ret;
}

/* Whether all three counters can be read. */
static inline bool supports_pc8_plus_residencies(int msr_fd)
{
    static const uint32_t msrs[] = {MSR_PC8_RES, MSR_PC9_RES, MSR_PC10_RES};
    uint64_t val;

    for (uint32_t msr : msrs)
        if (pread(msr_fd, &val, sizeof(val), msr) != sizeof(val))
            return false;
    return true;
}

/*
 * Whether one of the counters moved within timeout_sec seconds, polled
 * every 100 ms; one that must not move costs the whole time.
 */
static inline bool pc8_plus_residency_changed_on(int msr_fd, unsigned int timeout_sec)
{
    static const uint32_t msrs[] = {MSR_PC8_RES, MSR_PC9_RES, MSR_PC10_RES};
    uint64_t baseline[3];

    for (int i = 0; i < 3; i++)
        baseline[i] = get_residency(msr_fd, msrs[i]);

    for (unsigned int t = 0; t < timeout_sec * 10; t++) {
        for (int i = 0; i < 3; i++)
            if (get_residency(msr_fd, msrs[i]) != baseline[i])
                return true;
        usleep(100 * 1000);
    }

    return false;
}

/* ---- The GPU's paths ------------------------------------------------------- */

/* The card the descriptor belongs to (primary, control and render nodes of
 * one card share it). */
static inline int gpu_card_number(int drm_fd)
{
    struct stat st;

    vrk_assert(fstat(drm_fd, &st) == 0);
    return minor(st.st_rdev) & 0x3f;
}

/* The sysfs directory of the card's device, resolved: false when the card
 * has no device link. */
static inline bool gpu_sysfs_dir(int drm_fd, char *dir, size_t size)
{
    char link[64];
    char resolved[PATH_MAX];

    snprintf(link, sizeof(link), "/sys/class/drm/card%d/device", gpu_card_number(drm_fd));
    if (!realpath(link, resolved) || strlen(resolved) >= size)
        return false;
    memcpy(dir, resolved, strlen(resolved) + 1);
    return true;
}

/* The card's own debugfs directory. */
static inline void gpu_debugfs_dir(int drm_fd, char *dir, size_t size)
{
    snprintf(dir, size, "/sys/kernel/debug/dri/%d", gpu_card_number(drm_fd));
}

/* ---- EDIDs over I2C ------------------------------------------------------- */

static inline bool edid_is_valid(const unsigned char *edid)
{
    static const unsigned char edid_header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

    return memcmp(edid, edid_header, sizeof(edid_header)) == 0;
}

/* The EDID at the display-data address, read from offset 0. A bus without
 * a display there answers with an error: not counted. */
static inline bool i2c_edid_is_valid(int fd)
{
    unsigned char edid[128] = {};
    struct i2c_msg msgs[] = {
        {0x50, 0, 1, edid},          /* the offset: the buffer's first byte, 0 */
        {0x50, I2C_M_RD, 128, edid}, /* the block */
    };
    struct i2c_rdwr_ioctl_data msgset = {msgs, 2};

    if (ioctl(fd, I2C_RDWR, &msgset) < 0)
        return false;

    return edid_is_valid(edid);
}

/*
 * Whether the I2C device NAME ("i2c-N") is an adapter of the GPU whose
 * sysfs directory is GPU_DIR: its adapter lies below the GPU's directory.
 * Other adapters hold other devices at the display-data address (memory
 * modules' EEPROMs, sensors), which must not be written to, and a display
 * on one of them is not the GPU's.
 */
static inline bool i2c_adapter_of_gpu(const char *name, const char *gpu_dir)
{
    char link[PATH_MAX];
    char adapter[PATH_MAX];
    size_t len = strlen(gpu_dir);

    snprintf(link, sizeof(link), "/sys/class/i2c-dev/%s/device", name);
    if (!realpath(link, adapter))
        return false;

    return strncmp(adapter, gpu_dir, len) == 0 && adapter[len] == '/';
}

/* The GPU's I2C device nodes in /dev. */
static inline int count_i2c_dev_files(const char *gpu_dir)
{
    DIR *dev_dir = opendir("/dev");
    struct dirent *dirent;
    int i2c_dev_files = 0;

    vrk_assert(dev_dir);
    while ((dirent = readdir(dev_dir)))
        if (strncmp(dirent->d_name, "i2c-", 4) == 0 && i2c_adapter_of_gpu(dirent->d_name, gpu_dir))
            i2c_dev_files++;
    closedir(dev_dir);

    return i2c_dev_files;
}

/* The GPU's I2C buses that answer with a valid EDID. */
static inline int count_i2c_valid_edids(const char *gpu_dir)
{
    DIR *dir = opendir("/dev/");
    struct dirent *dirent;
    char full_name[32];
    int ret = 0;

    vrk_assert(dir);
    while ((dirent = readdir(dir))) {
        if (strncmp(dirent->d_name, "i2c-", 4) != 0 || !i2c_adapter_of_gpu(dirent->d_name, gpu_dir))
            continue;

        /* The path buffer holds 31 characters: a longer name is cut. */
        snprintf(full_name, sizeof(full_name), "/dev/%.26s", dirent->d_name);
        int fd = open(full_name, O_RDWR);
        vrk_assert(fd != -1);
        if (i2c_edid_is_valid(fd))
            ret++;
        close(fd);
    }
    closedir(dir);

    return ret;
}

/* The connectors of the set-up snapshot that had a valid EDID. */
static inline int count_drm_valid_edids(struct mode_set_data *data)
{
    int ret = 0;

    for (int i = 0; i < data->res->count_connectors; i++)
        if (data->edids[i] && data->edids[i]->length >= 8 &&
            edid_is_valid((const unsigned char *)data->edids[i]->data))
            ret++;

    return ret;
}

#endif /* POWER_COMMON_H */
