/*
 * Framebuffers: the format table, the object geometry, the KMS framebuffer
 * and the cairo surface over a GTT mapping; and the drawing helpers.
 */
#include "vrk_fb.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <drm_fourcc.h>
#include <xf86drmMode.h>

#include "ioctl_wrappers.h"
#include "vrk_core.h"

/* ---- The format table ---------------------------------------------------- */

static const struct format_desc_struct {
    uint32_t drm_id;
    cairo_format_t cairo_id;
    const char *name;
    int bpp;
    int depth;
} format_desc[] = {
    {DRM_FORMAT_RGB565, CAIRO_FORMAT_RGB16_565, "RGB565", 16, 16},
    /* Cairo has no packed 24-bit format: such a framebuffer can be made and
     * scanned out, but not drawn on. */
    {DRM_FORMAT_RGB888, CAIRO_FORMAT_INVALID, "RGB888", 24, 24},
    {DRM_FORMAT_XRGB8888, CAIRO_FORMAT_RGB24, "XRGB8888", 32, 24},
    {DRM_FORMAT_XRGB2101010, CAIRO_FORMAT_RGB30, "XRGB2101010", 32, 30},
    {DRM_FORMAT_ARGB8888, CAIRO_FORMAT_ARGB32, "ARGB8888", 32, 32},
};
#define N_FORMATS ((int)(sizeof(format_desc) / sizeof(format_desc[0])))

static const struct format_desc_struct *format_by_fourcc(uint32_t drm_format)
{
    for (int i = 0; i < N_FORMATS; i++)
        if (format_desc[i].drm_id == drm_format)
            return &format_desc[i];
    return NULL;
}

/* The fourcc of a (bpp, depth) pair; a pair outside the table is the
 * caller's error. */
static uint32_t bpp_depth_to_drm_format(int bpp, int depth)
{
    for (int i = 0; i < N_FORMATS; i++)
        if (format_desc[i].bpp == bpp && format_desc[i].depth == depth)
            return format_desc[i].drm_id;
    abort();
}

static cairo_format_t drm_format_to_cairo(uint32_t drm_format)
{
    const struct format_desc_struct *f = format_by_fourcc(drm_format);

    if (!f)
        abort();
    return f->cairo_id;
}

uint32_t drm_format_to_bpp(uint32_t drm_format)
{
    const struct format_desc_struct *f = format_by_fourcc(drm_format);

    if (!f)
        abort();
    return f->bpp;
}

const char *kmstest_format_str(uint32_t drm_format)
{
    const struct format_desc_struct *f = format_by_fourcc(drm_format);

    return f ? f->name : "invalid";
}

void kmstest_get_all_formats(const uint32_t **formats, int *format_count)
{
    static uint32_t *drm_formats;

    if (!drm_formats) {
        drm_formats = (uint32_t *)calloc(N_FORMATS, sizeof(*drm_formats));
        vrk_internal_assert(drm_formats);
        for (int i = 0; i < N_FORMATS; i++)
            drm_formats[i] = format_desc[i].drm_id;
    }

    *formats = drm_formats;
    *format_count = N_FORMATS;
}

/* ---- Creation and removal ------------------------------------------------ */

/*
 * Stride and object size of a width x height buffer. A tiled object has a
 * power-of-two stride of at least 512 bytes and a power-of-two size of at
 * least 1 MiB, which every generation's fences can cover; a linear one is
 * packed, with rows aligned to 64 bytes.
 */
static void fb_geometry(int width, int height, int bpp, bool tiled, unsigned *stride_ret,
                        unsigned *size_ret)
{
    unsigned stride, size;

    if (tiled) {
        unsigned row = width * bpp / 8;

        for (stride = 512; stride < row; stride *= 2)
            ;
        for (size = 1024 * 1024; size < height * stride; size *= 2)
            ;
    } else {
        stride = (width * (bpp / 8) + 63) & ~63u;
        size = stride * height;
    }

    *stride_ret = stride;
    *size_ret = size;
}

/* The object of a new framebuffer, its geometry and tiling in the record. */
static void fb_create_bo(int fd, int width, int height, int bpp, bool tiled, struct kmstest_fb *fb)
{
    fb_geometry(width, height, bpp, tiled, &fb->stride, &fb->size);
    fb->gem_handle = gem_create(fd, fb->size);
    if (tiled)
        gem_set_tiling(fd, fb->gem_handle, ZQ70_TILING_X, fb->stride);
}

unsigned int kmstest_create_fb(int fd, int width, int height, int bpp, int depth, bool tiled,
                               struct kmstest_fb *fb)
{
    memset(fb, 0, sizeof(*fb));

    fb_create_bo(fd, width, height, bpp, tiled, fb);
    if (drmModeAddFB(fd, width, height, depth, bpp, fb->stride, fb->gem_handle, &fb->fb_id) < 0) {
        gem_close(fd, fb->gem_handle);
        return 0;
    }

    fb->height = height;
    fb->tiling = tiled;
    fb->width = width;
    fb->drm_format = bpp_depth_to_drm_format(bpp, depth);

    return fb->fb_id;
}

unsigned int kmstest_create_fb2(int fd, int width, int height, uint32_t format, bool tiled,
                                struct kmstest_fb *fb)
{
    uint32_t handles[4] = {0, 0, 0, 0};
    uint32_t pitches[4] = {0, 0, 0, 0};
    uint32_t offsets[4] = {0, 0, 0, 0};
    uint32_t fb_id;
    int bpp;

    memset(fb, 0, sizeof(*fb));
    bpp = drm_format_to_bpp(format);

    fb_create_bo(fd, width, height, bpp, tiled, fb);
    handles[0] = fb->gem_handle;
    pitches[0] = fb->stride;
    if (drmModeAddFB2(fd, width, height, format, handles, pitches, offsets, &fb_id, 0) < 0) {
        gem_close(fd, fb->gem_handle);
        return 0;
    }

    fb->width = width;
    fb->height = height;
    fb->drm_format = format;
    fb->tiling = tiled;
    fb->fb_id = fb_id;

    return fb_id;
}

void kmstest_remove_fb(int fd, struct kmstest_fb *fb)
{
    cairo_surface_destroy(fb->cairo_surface);
    /* Cleared at once: a later removal of the same record must meet no
     * freed surface, whatever happens below. */
    fb->cairo_surface = NULL;
    do_or_die(drmModeRmFB(fd, fb->fb_id));
    gem_close(fd, fb->gem_handle);
    memset(fb, 0, sizeof(*fb));
}

/* ---- The cairo surface --------------------------------------------------- */

/*
 * The GTT mapping under a surface. The surface's destroy hook owns this
 * copy, so the mapping goes with the surface's last reference whether or
 * not the framebuffer record is still around by then.
 */
struct fb_mapping {
    void *ptr;
    unsigned size;
};

static const cairo_user_data_key_t fb_mapping_key = {0};

static void fb_mapping_destroy(void *data)
{
    struct fb_mapping *map = (struct fb_mapping *)data;

    munmap(map->ptr, map->size);
    free(map);
}

/* A surface over a new GTT mapping of the object; an error surface, with
 * nothing mapped, when cairo cannot lay one over it. */
static cairo_surface_t *fb_create_surface(int fd, struct kmstest_fb *fb)
{
    cairo_format_t cformat = drm_format_to_cairo(fb->drm_format);
    cairo_surface_t *surface;
    struct fb_mapping *map;
    void *ptr;

    /* Asked before anything is mapped: cairo answers such a format with an
     * error surface that takes no user data, so nothing would ever unmap
     * it. */
    if (cformat == CAIRO_FORMAT_INVALID)
        return cairo_image_surface_create_for_data(NULL, cformat, fb->width, fb->height,
                                                   fb->stride);

    ptr = gem_mmap__gtt(fd, fb->gem_handle, fb->size, PROT_READ | PROT_WRITE);
    vrk_assert(ptr != NULL);

    surface = cairo_image_surface_create_for_data((unsigned char *)ptr, cformat, fb->width,
                                                  fb->height, fb->stride);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        munmap(ptr, fb->size);
        return surface;
    }

    map = (struct fb_mapping *)malloc(sizeof(*map));
    if (map) {
        map->ptr = ptr;
        map->size = fb->size;
    }
    if (!map || cairo_surface_set_user_data(surface, &fb_mapping_key, map, fb_mapping_destroy) !=
                    CAIRO_STATUS_SUCCESS) {
        /* With no hook to unmap it later the mapping goes now, and an
         * error surface is what the caller's status check sees. */
        free(map);
        cairo_surface_destroy(surface);
        munmap(ptr, fb->size);
        surface = cairo_image_surface_create(CAIRO_FORMAT_INVALID, 0, 0);
    }

    return surface;
}

cairo_surface_t *kmstest_get_cairo_surface(int fd, struct kmstest_fb *fb)
{
    if (!fb->cairo_surface)
        fb->cairo_surface = fb_create_surface(fd, fb);

    gem_set_domain(fd, fb->gem_handle, ZQ70_GEM_DOMAIN_CPU, ZQ70_GEM_DOMAIN_CPU);

    vrk_assert(cairo_surface_status(fb->cairo_surface) == CAIRO_STATUS_SUCCESS);
    return cairo_surface_reference(fb->cairo_surface);
}

cairo_t *kmstest_get_cairo_ctx(int fd, struct kmstest_fb *fb)
{
    cairo_surface_t *surface;
    cairo_t *cr;

    surface = kmstest_get_cairo_surface(fd, fb);
    cr = cairo_create(surface);
    cairo_surface_destroy(surface);

    vrk_assert(cairo_status(cr) == CAIRO_STATUS_SUCCESS);
    return cr;
}

/* ---- Drawing --------------------------------------------------------------- */

void kmstest_paint_color(cairo_t *cr, int x, int y, int w, int h, double r, double g, double b)
{
    cairo_rectangle(cr, x, y, w, h);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_fill(cr);
}

void kmstest_paint_color_alpha(cairo_t *cr, int x, int y, int w, int h, double r, double g,
                               double b, double a)
{
    cairo_rectangle(cr, x, y, w, h);
    cairo_set_source_rgba(cr, r, g, b, a);
    cairo_fill(cr);
}

void kmstest_paint_color_gradient(cairo_t *cr, int x, int y, int w, int h, int r, int g, int b)
{
    cairo_pattern_t *pat;

    pat = cairo_pattern_create_linear(x, y, x + w, y + h);
    cairo_pattern_add_color_stop_rgba(pat, 0, r, g, b, 1);
    cairo_pattern_add_color_stop_rgba(pat, 1, 0, 0, 0, 1);

    cairo_rectangle(cr, x, y, w, h);
    cairo_set_source(cr, pat);
    cairo_fill(cr);
    cairo_pattern_destroy(pat);
}

int kmstest_cairo_printf_line(cairo_t *cr, enum kmstest_text_align align, double yspacing,
                              const char *fmt, ...)
{
    double x, y, xofs, yofs;
    cairo_text_extents_t extents;
    char *text;
    va_list ap;
    int ret;

    va_start(ap, fmt);
    ret = vasprintf(&text, fmt, ap);
    va_end(ap);
    vrk_internal_assert(ret >= 0);

    cairo_text_extents(cr, text, &extents);

    xofs = 0;
    if (align & align_right)
        xofs = -extents.width;
    else if (align & align_hcenter)
        xofs = -extents.width / 2;

    yofs = 0;
    if (align & align_top)
        yofs = extents.height;
    else if (align & align_vcenter)
        yofs = extents.height / 2;

    cairo_get_current_point(cr, &x, &y);
    if (xofs || yofs)
        cairo_rel_move_to(cr, xofs, yofs);

    cairo_text_path(cr, text);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_stroke_preserve(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);

    cairo_move_to(cr, x, y + extents.height + yspacing);

    free(text);

    return extents.width;
}

/* A cross and a ring at (x, y), white with a black outline, labelled with
 * its coordinates 20 pixels further into the picture. */
static void paint_marker(cairo_t *cr, int x, int y)
{
    enum kmstest_text_align align;
    int xoff, yoff;

    cairo_move_to(cr, x, y - 20);
    cairo_line_to(cr, x, y + 20);
    cairo_move_to(cr, x - 20, y);
    cairo_line_to(cr, x + 20, y);
    cairo_new_sub_path(cr);
    cairo_arc(cr, x, y, 10, 0, M_PI * 2);
    cairo_set_line_width(cr, 4);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_stroke_preserve(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);

    xoff = x ? -20 : 20;
    align = x ? align_right : align_left;

    yoff = y ? -20 : 20;
    align = (enum kmstest_text_align)(align | (y ? align_bottom : align_top));

    cairo_move_to(cr, x + xoff, y + yoff);
    cairo_set_font_size(cr, 18);
    kmstest_cairo_printf_line(cr, align, 0, "(%d, %d)", x, y);
}

void kmstest_paint_test_pattern(cairo_t *cr, int width, int height)
{
    static const int colours[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
    int gr_x, gr_y, gr_width, gr_height;

    gr_width = width * 0.75;
    gr_x = width / 2 - width * 0.75 * 0.5;
    gr_height = height * 0.08;
    gr_y = height * 0.10;
    for (int i = 0; i < 4; i++) {
        /* Each top is the previous truncated top plus the unrounded
         * height, truncated again. */
        if (i)
            gr_y = gr_y + height * 0.08;
        kmstest_paint_color_gradient(cr, gr_x, gr_y, gr_width, gr_height, colours[i][0],
                                     colours[i][1], colours[i][2]);
    }

    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);

    paint_marker(cr, 0, 0);
    paint_marker(cr, width, 0);
    paint_marker(cr, 0, height);
    paint_marker(cr, width, height);

    vrk_internal_assert(!cairo_status(cr));
}

void kmstest_paint_image(cairo_t *cr, const char *filename, int dst_x, int dst_y, int dst_width,
                         int dst_height)
{
    cairo_surface_t *image;
    int img_width, img_height;
    double scale_x, scale_y;

    image = cairo_image_surface_create_from_png(filename);
    vrk_assert(cairo_surface_status(image) == CAIRO_STATUS_SUCCESS);

    img_width = cairo_image_surface_get_width(image);
    img_height = cairo_image_surface_get_height(image);

    scale_x = (double)dst_width / img_width;
    scale_y = (double)dst_height / img_height;

    cairo_save(cr);

    cairo_translate(cr, dst_x, dst_y);
    cairo_scale(cr, scale_x, scale_y);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);

    cairo_surface_destroy(image);

    cairo_restore(cr);
}

void kmstest_write_fb(int fd, struct kmstest_fb *fb, const char *filename)
{
    cairo_surface_t *surface;
    cairo_status_t status;

    surface = kmstest_get_cairo_surface(fd, fb);
    status = cairo_surface_write_to_png(surface, filename);
    cairo_surface_destroy(surface);

    vrk_assert(status == CAIRO_STATUS_SUCCESS);
}
