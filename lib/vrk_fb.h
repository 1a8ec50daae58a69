/*
 * Framebuffers and drawing on them.
 *
 * A framebuffer is one caller-owned record holding together a GEM object
 * with the pixels, a KMS framebuffer the display can scan out and, once
 * something draws on it, a cairo image surface over a GTT mapping of the
 * object. The drawing helpers take a cairo context (from
 * kmstest_get_cairo_ctx, or any other) and never create or destroy it.
 *
 *     struct kmstest_fb fb;
 *     kmstest_create_fb(fd, 1024, 768, 32, 24, false, &fb);
 *     cairo_t *cr = kmstest_get_cairo_ctx(fd, &fb);
 *     kmstest_paint_test_pattern(cr, fb.width, fb.height);
 *     cairo_destroy(cr);
 *     ...
 *     kmstest_remove_fb(fd, &fb);
 */
#ifndef VRK_FB_H
#define VRK_FB_H

#include <stdbool.h>
#include <stdint.h>

#include <cairo.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The framebuffer record. The caller provides the storage, the create
 * functions fill it, kmstest_remove_fb releases what it holds and clears it.
 */
struct kmstest_fb {
    uint32_t fb_id;      /* KMS framebuffer id; 0 when creation failed */
    uint32_t gem_handle; /* the object holding the pixels */
    uint32_t drm_format; /* fourcc, one of kmstest_get_all_formats */
    int width;
    int height;
    unsigned stride; /* bytes from one row to the next */
    unsigned tiling; /* 0 linear, 1 (ZQ70_TILING_X) X-tiled */
    unsigned size;   /* bytes of the object */
    /* Over a GTT mapping of the object; NULL until first asked for. The
     * record owns one reference. */
    cairo_surface_t *cairo_surface;
};

/*
 * The display model's name for the same record: a plane refers to its
 * framebuffer as a borrowed struct vrk_fb *, and a framebuffer made here is
 * attached to a plane directly. One type under two tags can only be had
 * through the preprocessor; vrk_kms.h spells it the same way, so that
 * either header may come first.
 */
#ifndef vrk_fb
#define vrk_fb kmstest_fb
#endif

/*
 * A drawing callback a test runs on each new framebuffer after the test
 * pattern: cr draws on the framebuffer of width x height, priv is passed
 * through.
 */
typedef void (*kmstest_paint_func)(cairo_t *cr, int width, int height, void *priv);

/*
 * Creates the object (X-tiled when tiled) and adds it as a framebuffer of
 * bpp bits per pixel and depth colour bits (16/16, 24/24, 32/24, 32/30,
 * 32/32). Returns the framebuffer id, or 0 when the kernel refused it: the
 * object is then closed again.
 */
unsigned int kmstest_create_fb(int fd, int width, int height, int bpp, int depth, bool tiled,
                               struct kmstest_fb *fb);
/* The same for a fourcc of the format table, through the multi-plane call. */
unsigned int kmstest_create_fb2(int fd, int width, int height, uint32_t format, bool tiled,
                                struct kmstest_fb *fb);
/* Releases the surface reference, the framebuffer and the object, and
 * clears the record. */
void kmstest_remove_fb(int fd, struct kmstest_fb *fb);

/*
 * The framebuffer's surface, made on the first call, as a new reference;
 * every call moves the object to the CPU domain first. A format cairo
 * cannot draw ("RGB888") fails the test here.
 */
cairo_surface_t *kmstest_get_cairo_surface(int fd, struct kmstest_fb *fb);
/* A new context drawing on the framebuffer; the caller destroys it. */
cairo_t *kmstest_get_cairo_ctx(int fd, struct kmstest_fb *fb);

/* Bits per pixel of a fourcc of the format table; abort() for another. */
uint32_t drm_format_to_bpp(uint32_t drm_format);
/* The table's name of a fourcc ("XRGB8888"), "invalid" for another. */
const char *kmstest_format_str(uint32_t drm_format);
/* The five supported fourccs in table order, one list for the process. */
void kmstest_get_all_formats(const uint32_t **formats, int *format_count);

/* ---- Drawing ----------------------------------------------------------- */

/*
 * Where a text line sits against the current point: one horizontal and one
 * vertical choice or-ed together; left and bottom are the defaults. Right
 * wins over hcenter, top over vcenter.
 */
enum kmstest_text_align {
    align_left = 0,
    align_bottom = 0,
    align_right = 0x01,
    align_top = 0x02,
    align_vcenter = 0x04,
    align_hcenter = 0x08,
};

void kmstest_paint_color(cairo_t *cr, int x, int y, int w, int h, double r, double g, double b);
void kmstest_paint_color_alpha(cairo_t *cr, int x, int y, int w, int h, double r, double g,
                               double b, double a);
/* From the colour at (x, y) to black at (x + w, y + h), along the diagonal. */
void kmstest_paint_color_gradient(cairo_t *cr, int x, int y, int w, int h, int r, int g, int b);
/*
 * Four gradient bars (red, green, blue, white) and a labelled marker at
 * each corner of a width x height framebuffer; the background is left as it
 * is.
 */
void kmstest_paint_test_pattern(cairo_t *cr, int width, int height);
/*
 * White text with a black outline at the current point, which then moves
 * down by the text's height plus yspacing. Returns the text's width in
 * whole pixels.
 */
int kmstest_cairo_printf_line(cairo_t *cr, enum kmstest_text_align align, double yspacing,
                              const char *fmt, ...) __attribute__((format(printf, 4, 5)));
/* A PNG file stretched over the rectangle; a file that cannot be read
 * fails the test. */
void kmstest_paint_image(cairo_t *cr, const char *filename, int dst_x, int dst_y, int dst_width,
                         int dst_height);
/* The framebuffer's content as a PNG file; a failed write fails the test. */
void kmstest_write_fb(int fd, struct kmstest_fb *fb, const char *filename);

#ifdef __cplusplus
}
#endif

#endif /* VRK_FB_H */
