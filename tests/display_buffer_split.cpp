/*
 * Splits the display data buffer (DDB) of a generation-9 display engine
 * between the planes and cursors of the active pipes for one fixed
 * configuration, prints the resulting table and checks it for overlaps,
 * holes and over-allocation.
 *
 * The allocation code works on small stand-ins for the kernel's device and
 * CRTC records, filled in by the program itself. It needs no device and no
 * test library; problems are reported as lines of the output only, and the
 * exit status is always 0.
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

enum pipe {
    PIPE_A = 0,
    PIPE_B = 1,
    PIPE_C = 2,
};

enum plane {
    PLANE_1 = 0,
    PLANE_2 = 1,
    PLANE_3 = 2,
};

#define NUM_PIPES 3
#define NUM_PLANES 3

/* Blocks of the whole buffer. */
#define DDB_SIZE 892

/* ---- Stand-ins for the kernel's records --------------------------------- */

struct drm_zq70_private;

struct drm_device {
    struct drm_zq70_private *dev_private;
};

struct drm_zq70_private {
    struct drm_device *dev;
};

struct drm_crtc {
    struct drm_device *dev;
    bool active;
};

struct zelto_crtc {
    struct drm_crtc base;
    enum pipe pipe;
};

static struct drm_device drm_device;
static struct drm_zq70_private drm_zq70_private;
static struct zelto_crtc crtcs[NUM_PIPES];

static void init_stub(void)
{
    drm_device.dev_private = &drm_zq70_private;
    drm_zq70_private.dev = &drm_device;
    for (int i = 0; i < NUM_PIPES; i++) {
        crtcs[i].base.dev = &drm_device;
        crtcs[i].pipe = (enum pipe)i;
    }
}

static bool zelto_crtc_active(struct drm_crtc *crtc)
{
    return crtc->active;
}

static int zelto_num_planes(struct zelto_crtc *crtc)
{
    (void)crtc;
    return NUM_PLANES;
}

/* ---- Input: what the planes show ----------------------------------------- */

struct zelto_wm_config {
    unsigned int num_pipes_active;
};

struct zelto_plane_wm_parameters {
    uint32_t horiz_pixels;
    uint32_t vert_pixels;
    uint8_t bytes_per_pixel;
    bool enabled;
    bool scaled;
};

struct dxm_pipe_wm_parameters {
    bool active;
    uint32_t pipe_htotal;
    uint32_t pixel_rate;
    struct zelto_plane_wm_parameters plane[NUM_PLANES];
    struct zelto_plane_wm_parameters cursor;
};

struct wm_input {
    struct zelto_wm_config config;
    struct dxm_pipe_wm_parameters params[NUM_PIPES];
};

static void wm_input_reset(struct wm_input *in)
{
    memset(in, 0, sizeof(*in));
}

static void wm_enable_plane(struct wm_input *in, enum pipe pipe, enum plane plane,
                            uint32_t width, uint32_t height, int bpp)
{
    in->params[pipe].active = true;
    in->params[pipe].plane[plane].horiz_pixels = width;
    in->params[pipe].plane[plane].vert_pixels = height;
    in->params[pipe].plane[plane].bytes_per_pixel = bpp;
    in->params[pipe].plane[plane].enabled = true;

    in->config.num_pipes_active = 0;
    for (int i = 0; i < NUM_PIPES; i++)
        if (in->params[i].active)
            in->config.num_pipes_active++;
}

/* ---- Output: the split ---------------------------------------------------- */

/* Blocks start .. end - 1; an entry whose end is 0 is empty. */
struct dxm_ddb_entry {
    uint16_t start, end;
};

struct display_buffer_split {
    struct dxm_ddb_entry plane[NUM_PIPES][NUM_PLANES];
    struct dxm_ddb_entry cursor[NUM_PIPES];
};

static inline uint16_t dxm_ddb_entry_size(const struct dxm_ddb_entry *entry)
{
    if (entry->end == 0)
        return 0;
    return entry->end - entry->start;
}

/* ---- The allocation --------------------------------------------------------- */

static void dxm_ddb_get_pipe_allocation_limits(struct drm_device *dev, struct drm_crtc *for_crtc,
                                               const struct zelto_wm_config *config,
                                               const struct dxm_pipe_wm_parameters *params,
                                               struct dxm_ddb_entry *alloc)
{
    (void)dev;

    if (!params->active) {
        alloc->start = 0;
        alloc->end = 0;
        return;
    }

    /* The pipe's place among the active pipes, counted up to itself. */
    unsigned int nth_active_pipe = 0;
    for (int i = 0; i < NUM_PIPES; i++) {
        struct drm_crtc *crtc = &crtcs[i].base;
        if (crtc == for_crtc)
            break;
        if (zelto_crtc_active(crtc))
            nth_active_pipe++;
    }

    unsigned int ddb_size = DDB_SIZE;
    unsigned int pipe_size = ddb_size / config->num_pipes_active;
    alloc->start = nth_active_pipe * ddb_size / config->num_pipes_active;
    alloc->end = alloc->start + pipe_size;
}

static unsigned int dxm_cursor_allocation(const struct zelto_wm_config *config)
{
    if (config->num_pipes_active == 1)
        return 32;
    return 8;
}

static unsigned int dxm_plane_relative_data_rate(const struct zelto_plane_wm_parameters *p)
{
    return p->horiz_pixels * p->vert_pixels * p->bytes_per_pixel;
}

static unsigned int dxm_get_total_relative_data_rate(struct zelto_crtc *crtc,
                                                     const struct dxm_pipe_wm_parameters *params)
{
    unsigned int total_data_rate = 0;

    for (int plane = 0; plane < zelto_num_planes(crtc); plane++) {
        const struct zelto_plane_wm_parameters *p = &params->plane[plane];
        if (!p->enabled)
            continue;
        total_data_rate += dxm_plane_relative_data_rate(p);
    }
    return total_data_rate;
}

static void dxm_allocate_pipe_ddb(struct drm_crtc *crtc, const struct zelto_wm_config *config,
                                  const struct dxm_pipe_wm_parameters *params,
                                  struct display_buffer_split *ddb)
{
    struct drm_device *dev = crtc->dev;
    struct zelto_crtc *zelto_crtc = (struct zelto_crtc *)crtc; /* base is the first member */
    enum pipe pipe = zelto_crtc->pipe;
    struct dxm_ddb_entry alloc;

    dxm_ddb_get_pipe_allocation_limits(dev, crtc, config, params, &alloc);
    uint16_t alloc_size = dxm_ddb_entry_size(&alloc);
    if (alloc_size == 0) {
        memset(ddb->plane[pipe], 0, sizeof(ddb->plane[pipe]));
        memset(&ddb->cursor[pipe], 0, sizeof(ddb->cursor[pipe]));
        return;
    }

    /* The cursor gets a fixed share at the end of the pipe's blocks. */
    unsigned int cursor_blocks = dxm_cursor_allocation(config);
    ddb->cursor[pipe].start = alloc.end - cursor_blocks;
    ddb->cursor[pipe].end = alloc.end;
    alloc_size -= cursor_blocks;
    alloc.end -= cursor_blocks;

    /* The planes share the rest in proportion to the data they fetch. */
    unsigned int total_data_rate = dxm_get_total_relative_data_rate(zelto_crtc, params);

    uint16_t start = alloc.start;
    for (int plane = 0; plane < zelto_num_planes(zelto_crtc); plane++) {
        const struct zelto_plane_wm_parameters *p = &params->plane[plane];
        if (!p->enabled)
            continue;

        unsigned int data_rate = dxm_plane_relative_data_rate(p);
        uint16_t plane_blocks = (uint64_t)alloc_size * data_rate / total_data_rate;

        ddb->plane[pipe][plane].start = start;
        ddb->plane[pipe][plane].end = start + plane_blocks;
        start += plane_blocks;
    }
}

static void dxm_ddb_allocate(struct wm_input *in, struct display_buffer_split *out)
{
    for (int i = 0; i < NUM_PIPES; i++) {
        struct zelto_crtc *crtc = &crtcs[i];
        dxm_allocate_pipe_ddb(&crtc->base, &in->config, &in->params[crtc->pipe], out);
    }
}

/* ---- Printing and checking --------------------------------------------------- */

/* Checks an entry against the end of everything before it, then moves the end. */
static void dxm_ddb_check_entry(const struct dxm_ddb_entry *entry, int16_t *cursor)
{
    if (dxm_ddb_entry_size(entry) == 0)
        return;

    if ((int)entry->start < (int)*cursor)
        printf("error: allocation overlaps previous block\n");
    else if ((int)entry->start > (int)*cursor)
        printf("warning: allocation leaves a hole\n");

    *cursor = entry->end;
}

static void dxm_ddb_check_last_allocation(int16_t cursor)
{
    uint16_t last_offset = DDB_SIZE;

    if (cursor < last_offset)
        printf("warning: %d blocks not allocated\n", last_offset - cursor);
    else if (cursor > last_offset)
        printf("error: allocation greater than available space\n");
}

static void dxm_ddb_print(const struct display_buffer_split *ddb)
{
    int16_t cursor = 0;

    printf("%-15s%8s%8s%8s\n", "", "Start", "End", "Size");
    for (int pipe = PIPE_A; pipe <= PIPE_C; pipe++) {
        printf("Pipe %c\n", 'A' + pipe);

        for (int plane = PLANE_1; plane <= PLANE_3; plane++) {
            const struct dxm_ddb_entry *entry = &ddb->plane[pipe][plane];

            printf("  Plane%-8d%8u%8u%8u\n", plane + 1, entry->start, entry->end,
                   dxm_ddb_entry_size(entry));
            dxm_ddb_check_entry(entry, &cursor);
        }

        const struct dxm_ddb_entry *entry = &ddb->cursor[pipe];
        printf("  %-13s%8u%8u%8u\n", "Cursor", entry->start, entry->end,
               dxm_ddb_entry_size(entry));
        dxm_ddb_check_entry(entry, &cursor);
    }

    dxm_ddb_check_last_allocation(cursor);
}

#ifndef DISPLAY_BUFFER_SPLIT_NO_MAIN
static struct display_buffer_split ddb;

int main(void)
{
    struct wm_input in;

    init_stub();
    wm_input_reset(&in);

    /* One pipe: a 1280x1024 primary plane and a small overlay. */
    wm_enable_plane(&in, PIPE_A, PLANE_1, 1280, 1024, 4);
    wm_enable_plane(&in, PIPE_A, PLANE_2, 100, 100, 4);

    dxm_ddb_allocate(&in, &ddb);
    dxm_ddb_print(&ddb);

    return 0;
}
#endif
