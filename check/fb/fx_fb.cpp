// Drives the framebuffer module for the checks, one subtest a case: what it
// printed, how it ended, and the requests it issued. The program defines
// ioctl itself, so each request the library (and libdrm under it) makes is
// printed as a "REQ ..." line after it returns.
//
//   FX_FBS="KIND:WxH:FORMAT:TILING;..."  the framebuffers of "create":
//     KIND "fb" (FORMAT "BPP/DEPTH") or "fb2" (FORMAT a fourcc's four
//     characters), TILING "tiled" or "linear".
//   FX_PNG=PATH  where "write-fb" writes its PNG.
//   FX_FORMAT=FOURCC  the format of the framebuffer of "draw".
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <drm_fourcc.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include "drmtest.h"
#include "ioctl_hook.h"
#include "ioctl_wrappers.h"
#include "vrk_core.h"
#include "vrk_fb.h"
#include "zq70_drm.h"

// ---- The request log ----------------------------------------------------------

static void log_request(unsigned long request, void *arg, int ret)
{
    switch (request) {
    case DRM_IOCTL_ZQ70_GEM_CREATE: {
        auto *c = static_cast<drm_zq70_gem_create *>(arg);
        printf("REQ GEM_CREATE size=%llu -> %d handle=%u\n", (unsigned long long)c->size, ret,
               c->handle);
        break;
    }
    case DRM_IOCTL_ZQ70_GEM_SET_TILING: {
        auto *t = static_cast<drm_zq70_gem_set_tiling *>(arg);
        printf("REQ SET_TILING handle=%u tiling=%u stride=%u -> %d\n", t->handle, t->tiling_mode,
               t->stride, ret);
        break;
    }
    case DRM_IOCTL_ZQ70_GEM_MMAP_GTT:
        printf("REQ MMAP_GTT handle=%u -> %d\n", static_cast<drm_zq70_gem_mmap_gtt *>(arg)->handle,
               ret);
        break;
    case DRM_IOCTL_ZQ70_GEM_SET_DOMAIN: {
        auto *d = static_cast<drm_zq70_gem_set_domain *>(arg);
        printf("REQ SET_DOMAIN handle=%u read=0x%x write=0x%x -> %d\n", d->handle, d->read_domains,
               d->write_domain, ret);
        break;
    }
    case DRM_IOCTL_GEM_CLOSE:
        printf("REQ GEM_CLOSE handle=%u -> %d\n", static_cast<drm_gem_close *>(arg)->handle, ret);
        break;
    case DRM_IOCTL_MODE_ADDFB: {
        auto *f = static_cast<drm_mode_fb_cmd *>(arg);
        printf("REQ ADDFB %ux%u pitch=%u bpp=%u depth=%u handle=%u -> %d\n", f->width, f->height,
               f->pitch, f->bpp, f->depth, f->handle, ret);
        break;
    }
    case DRM_IOCTL_MODE_ADDFB2: {
        auto *f = static_cast<drm_mode_fb_cmd2 *>(arg);
        printf("REQ ADDFB2 %ux%u format=%.4s handles=%u,%u,%u,%u pitches=%u,%u,%u,%u "
               "offsets=%u,%u,%u,%u flags=%u -> %d\n",
               f->width, f->height, (const char *)&f->pixel_format, f->handles[0], f->handles[1],
               f->handles[2], f->handles[3], f->pitches[0], f->pitches[1], f->pitches[2],
               f->pitches[3], f->offsets[0], f->offsets[1], f->offsets[2], f->offsets[3], f->flags,
               ret);
        break;
    }
    case DRM_IOCTL_MODE_RMFB:
        printf("REQ RMFB %u -> %d\n", *static_cast<unsigned int *>(arg), ret);
        break;
    default:
        break;
    }
}

// Every request, the ones through drmIoctl included, ends in this call.
int hooked_ioctl(int fd, unsigned long request, void *arg)
{
    int ret = next_ioctl(fd, request, arg);
    int err = errno;
    log_request(request, arg, ret < 0 ? -err : ret);
    errno = err;
    return ret;
}

// Every line as soon as it is written, so that none is lost at an abort().
__attribute__((constructor)) static void line_buffered(void)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
}

// ---- Helpers ----------------------------------------------------------------------

static void print_fb(const char *what, unsigned id, const struct kmstest_fb *fb)
{
    printf("%s: id %s stride=%u size=%u format=%s tiling=%u %dx%d surface=%d\n", what,
           id ? "set" : "0", fb->stride, fb->size, kmstest_format_str(fb->drm_format), fb->tiling,
           fb->width, fb->height, fb->cairo_surface != NULL);
}

// What the machine holds for a framebuffer.
static void print_getfb(int fd, uint32_t fb_id)
{
    drmModeFBPtr f = drmModeGetFB(fd, fb_id);
    if (!f) {
        printf("getfb: none (%s)\n", strerror(errno));
        return;
    }
    printf("getfb: %ux%u pitch=%u bpp=%u depth=%u\n", f->width, f->height, f->pitch, f->bpp,
           f->depth);
    drmModeFreeFB(f);
}

// Whether the page at ptr is still mapped.
static bool mapped(void *ptr)
{
    return msync((void *)((uintptr_t)ptr & ~(uintptr_t)4095), 4096, MS_ASYNC) == 0;
}

// The pixel at (x, y) of a linear 32-bpp framebuffer, read from the object.
static uint32_t object_pixel(int fd, const struct kmstest_fb *fb, int x, int y)
{
    uint32_t v;
    gem_read(fd, fb->gem_handle, y * fb->stride + x * 4, &v, sizeof(v));
    return v;
}

// Creates one framebuffer of an FX_FBS entry; 0 when the entry is malformed.
static unsigned create_from_entry(int fd, const char *entry, struct kmstest_fb *fb)
{
    char kind[8], format[8], tiling[8];
    int w, h;

    if (sscanf(entry, "%7[^:]:%dx%d:%7[^:]:%7[^;]", kind, &w, &h, format, tiling) != 5) {
        printf("bad entry %s\n", entry);
        exit(2);
    }
    bool tiled = strcmp(tiling, "tiled") == 0;
    if (strcmp(kind, "fb") == 0) {
        int bpp, depth;
        if (sscanf(format, "%d/%d", &bpp, &depth) != 2)
            exit(2);
        return kmstest_create_fb(fd, w, h, bpp, depth, tiled, fb);
    }
    return kmstest_create_fb2(fd, w, h, fourcc_code(format[0], format[1], format[2], format[3]),
                              tiled, fb);
}

// Compares a PNG file with the framebuffer's pixels (the X byte masked).
static void compare_png(int fd, struct kmstest_fb *fb, const char *path)
{
    cairo_surface_t *png = cairo_image_surface_create_from_png(path);
    cairo_surface_t *surface = kmstest_get_cairo_surface(fd, fb);
    vrk_assert(cairo_surface_status(png) == CAIRO_STATUS_SUCCESS);
    vrk_assert_cmpint(cairo_image_surface_get_width(png), ==, !=, fb->width);
    vrk_assert_cmpint(cairo_image_surface_get_height(png), ==, !=, fb->height);

    int differ = 0;
    unsigned char *a = cairo_image_surface_get_data(png);
    unsigned char *b = cairo_image_surface_get_data(surface);
    int sa = cairo_image_surface_get_stride(png);
    for (int y = 0; y < fb->height; y++)
        for (int x = 0; x < fb->width; x++) {
            uint32_t pa = ((uint32_t *)(a + y * sa))[x] & 0xffffff;
            uint32_t pb = ((uint32_t *)(b + y * fb->stride))[x] & 0xffffff;
            if (pa != pb && differ++ == 0)
                printf("png differs at (%d, %d): %06x, fb %06x\n", x, y, pa, pb);
        }
    printf("png: %d pixels differ\n", differ);
    cairo_surface_destroy(surface);
    cairo_surface_destroy(png);
}

// ---- The cases ----------------------------------------------------------------------

// What a case holds lives here rather than in the case, so that it stays
// reachable (and no leak) when a failure jumps out of the case.
static struct kmstest_fb fb;
static cairo_surface_t *canvas;
static cairo_t *canvas_cr;

vrk_main
{
    volatile int fd = -1;

    // Without a device.
    vrk_subtest("paint-image-missing")
    {
        canvas = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 16, 16);
        canvas_cr = cairo_create(canvas);
        kmstest_paint_image(canvas_cr, "/nonexistent/picture.png", 0, 0, 16, 16);
        cairo_destroy(canvas_cr);
        cairo_surface_destroy(canvas);
    }

    vrk_fixture
    {
        fd = drm_open_any();
    }

    vrk_subtest("create")
    {
        const char *list = getenv("FX_FBS");
        vrk_assert(list);
        for (const char *p = list; *p;) {
            char what[64];
            snprintf(what, sizeof(what), "%.*s", (int)strcspn(p, ";"), p);
            printf("creating %s\n", what);
            unsigned id = create_from_entry(fd, what, &fb);
            print_fb(what, id, &fb);
            if (id) {
                print_getfb(fd, id);
                kmstest_remove_fb(fd, &fb);
            }
            p += strcspn(p, ";");
            if (*p)
                p++;
        }
    }

    // Two contexts on one framebuffer share its mapping and its memory; the
    // mapping goes with the last reference, after the record let go of its
    // own.
    vrk_subtest("two-contexts")
    {
        vrk_assert(kmstest_create_fb(fd, 64, 32, 32, 24, false, &fb));
        cairo_t *one = kmstest_get_cairo_ctx(fd, &fb);
        cairo_t *two = kmstest_get_cairo_ctx(fd, &fb);
        kmstest_paint_color(one, 1, 1, 1, 1, 1, 0, 0);
        kmstest_paint_color(two, 2, 1, 1, 1, 0, 1, 0);
        void *ptr = cairo_image_surface_get_data(cairo_get_target(one));
        cairo_destroy(one);
        cairo_destroy(two);
        printf("pixels %06x %06x\n", object_pixel(fd, &fb, 1, 1) & 0xffffff,
               object_pixel(fd, &fb, 2, 1) & 0xffffff);
        printf("mapped before removal: %d\n", mapped(ptr));
        kmstest_remove_fb(fd, &fb);
        printf("mapped after removal: %d\n", mapped(ptr));
        print_fb("removed", fb.fb_id, &fb);
    }

    // A context that outlives the record it came from, which is gone (and
    // scribbled over) before the context is destroyed.
    vrk_subtest("context-outlives-record")
    {
        struct kmstest_fb *fb = (struct kmstest_fb *)malloc(sizeof(*fb));
        vrk_assert(kmstest_create_fb(fd, 64, 32, 32, 24, true, fb));
        cairo_t *cr = kmstest_get_cairo_ctx(fd, fb);
        void *ptr = cairo_image_surface_get_data(cairo_get_target(cr));
        kmstest_remove_fb(fd, fb);
        memset(fb, 0xa5, sizeof(*fb));
        free(fb);
        kmstest_paint_color(cr, 0, 0, 8, 8, 1, 1, 1);
        printf("mapped while the context lives: %d\n", mapped(ptr));
        cairo_destroy(cr);
        printf("mapped after the context: %d\n", mapped(ptr));
    }

    vrk_subtest("remove-undrawn")
    {
        vrk_assert(kmstest_create_fb2(fd, 64, 32, DRM_FORMAT_XRGB8888, false, &fb));
        kmstest_remove_fb(fd, &fb);
        print_fb("removed", fb.fb_id, &fb);
    }

    vrk_subtest("remove-twice")
    {
        vrk_assert(kmstest_create_fb(fd, 64, 32, 32, 24, false, &fb));
        cairo_destroy(kmstest_get_cairo_ctx(fd, &fb));
        kmstest_remove_fb(fd, &fb);
        printf("removed once\n");
        kmstest_remove_fb(fd, &fb);
    }

    // FX_FORMAT: the fourcc of the framebuffer drawn on.
    vrk_subtest("draw")
    {
        const char *f = getenv("FX_FORMAT");
        vrk_assert(f && strlen(f) == 4);
        vrk_assert(kmstest_create_fb2(fd, 64, 32, fourcc_code(f[0], f[1], f[2], f[3]), false, &fb));
        printf("created\n");
        cairo_t *cr = kmstest_get_cairo_ctx(fd, &fb);
        kmstest_paint_color(cr, 0, 0, 64, 32, 1, 1, 1);
        cairo_destroy(cr);
        printf("drawn\n");
        kmstest_remove_fb(fd, &fb);
    }

    // FX_FBS: one framebuffer, painted and written to FX_PNG, then compared
    // with what the file holds.
    vrk_subtest("write-fb")
    {
        const char *entry = getenv("FX_FBS"), *png = getenv("FX_PNG");
        vrk_assert(entry && png);
        vrk_assert(create_from_entry(fd, entry, &fb));
        cairo_t *cr = kmstest_get_cairo_ctx(fd, &fb);
        kmstest_paint_test_pattern(cr, fb.width, fb.height);
        kmstest_paint_color(cr, 3, fb.height - 5, 7, 3, 0.25, 0.5, 0.75);
        cairo_destroy(cr);
        kmstest_write_fb(fd, &fb, png);
        printf("written\n");
        compare_png(fd, &fb, png);
        kmstest_remove_fb(fd, &fb);
    }

    vrk_fixture
    {
        close(fd);
    }
}
