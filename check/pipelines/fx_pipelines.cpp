// The render-copy and media-fill pipelines on the emulated GPU: each copy
// and fill of the device's generation, read back against a CPU reference.
// FX_MODE chooses copies or fills; the program prints one line a case.
#include "drmtest.h"
#include "ioctl_wrappers.h"
#include "vrk_core.h"
#include "zelto_batchbuffer.h"
#include "zelto_chipset.h"
#include "zq70_drm.h"

#include <string.h>
#include <sys/mman.h>

static bool mode(const char *m)
{
    const char *v = getenv("FX_MODE");
    return v && strcmp(v, m) == 0;
}

/* Copies: 32-bit pixels, from a source of W x H into a destination of
 * DST_W x DST_H, wider and higher, so that a copy sized or clipped by the
 * wrong surface shows. Fills: 8-bit pixels on the source's pitch. */
enum { W = 256, H = 64, PITCH = W * 4, SIZE = PITCH * H };
enum { DST_W = 512, DST_H = 128, DST_PITCH = DST_W * 4, DST_SIZE = DST_PITCH * DST_H };

static uint32_t pattern(unsigned x, unsigned y)
{
    return 0x01000000u * (y & 0x7f) + x * 7 + 1;
}

/* Writes or reads a whole object of size bytes through the GTT: the
 * detiled view. */
static void gtt_copy(int fd, drm_zelto_bo *bo, void *data, unsigned size, bool write)
{
    void *p = gem_mmap__gtt(fd, bo->handle, size, PROT_READ | PROT_WRITE);
    vrk_assert(p);
    gem_set_domain(fd, bo->handle, ZQ70_GEM_DOMAIN_GTT, write ? ZQ70_GEM_DOMAIN_GTT : 0);
    if (write)
        memcpy(p, data, size);
    else
        memcpy(data, p, size);
    munmap(p, size);
}

static struct vrk_buf surface(int fd, drm_zelto_bufmgr *bufmgr, const char *name, uint32_t tiling,
                              unsigned pitch, unsigned size)
{
    struct vrk_buf buf = {};
    buf.bo = drm_zelto_bo_alloc(bufmgr, name, size, 4096);
    vrk_assert(buf.bo);
    if (tiling != ZQ70_TILING_NONE)
        gem_set_tiling(fd, buf.bo->handle, tiling, pitch);
    buf.stride = pitch;
    buf.tiling = tiling;
    buf.size = size;
    return buf;
}

struct rect {
    unsigned src_x, src_y, width, height, dst_x, dst_y;
};

/* Copies of rect from the pattern into a cleared destination; the number
 * of destination pixels that differ from the reference. */
static int copy_case(int fd, drm_zelto_bufmgr *bufmgr, uint32_t devid, uint32_t src_tiling,
                     uint32_t dst_tiling, struct rect r)
{
    static uint32_t src[W * H], dst[DST_W * DST_H], ref[DST_W * DST_H];
    vrk_render_copyfunc_t copy = vrk_get_render_copyfunc((int)devid);
    struct zelto_batchbuffer *batch = zelto_batchbuffer_alloc(bufmgr, devid);
    struct vrk_buf s = surface(fd, bufmgr, "src", src_tiling, PITCH, SIZE);
    struct vrk_buf d = surface(fd, bufmgr, "dst", dst_tiling, DST_PITCH, DST_SIZE);
    int bad = 0;

    vrk_assert(copy);
    for (unsigned y = 0; y < H; y++)
        for (unsigned x = 0; x < W; x++)
            src[y * W + x] = pattern(x, y);
    memset(dst, 0, sizeof(dst));
    gtt_copy(fd, s.bo, src, SIZE, true);
    gtt_copy(fd, d.bo, dst, DST_SIZE, true);

    copy(batch, NULL, &s, r.src_x, r.src_y, r.width, r.height, &d, r.dst_x, r.dst_y);

    memset(ref, 0, sizeof(ref));
    for (unsigned y = 0; y < r.height; y++)
        for (unsigned x = 0; x < r.width; x++)
            ref[(r.dst_y + y) * DST_W + r.dst_x + x] = pattern(r.src_x + x, r.src_y + y);
    gtt_copy(fd, d.bo, dst, DST_SIZE, false);
    for (int i = 0; i < DST_W * DST_H; i++)
        bad += dst[i] != ref[i];

    drm_zelto_bo_unreference(s.bo);
    drm_zelto_bo_unreference(d.bo);
    zelto_batchbuffer_free(batch);
    return bad;
}

/* A fill over a patterned byte surface; remainders under 16 stay as they
 * were. The number of bytes that differ from the reference. */
static int fill_case(int fd, drm_zelto_bufmgr *bufmgr, uint32_t devid, uint32_t tiling, unsigned x0,
                     unsigned y0, unsigned width, unsigned height)
{
    static uint8_t dst[SIZE], ref[SIZE];
    vrk_media_fillfunc_t fill = vrk_get_media_fillfunc((int)devid);
    struct zelto_batchbuffer *batch = zelto_batchbuffer_alloc(bufmgr, devid);
    struct vrk_buf d = surface(fd, bufmgr, "dst", tiling, PITCH, SIZE);
    int bad = 0;

    vrk_assert(fill);
    for (unsigned i = 0; i < SIZE; i++)
        ref[i] = (uint8_t)(i * 13 + 1);
    gtt_copy(fd, d.bo, ref, SIZE, true);

    fill(batch, &d, x0, y0, width, height, 0x5a);

    for (unsigned y = y0; y < y0 + height / 16 * 16; y++)
        for (unsigned x = x0; x < x0 + width / 16 * 16; x++)
            ref[y * PITCH + x] = 0x5a;
    gtt_copy(fd, d.bo, dst, SIZE, false);
    for (unsigned i = 0; i < SIZE; i++)
        bad += dst[i] != ref[i];

    drm_zelto_bo_unreference(d.bo);
    zelto_batchbuffer_free(batch);
    return bad;
}

int main(void)
{
    int fd = drm_open_any();
    uint32_t devid = zelto_get_drm_devid(fd);
    drm_zelto_bufmgr *bufmgr = drm_zelto_bufmgr_gem_init(fd, 4096);
    const uint32_t tilings[][2] = {{ZQ70_TILING_NONE, ZQ70_TILING_NONE},
                                   {ZQ70_TILING_X, ZQ70_TILING_NONE},
                                   {ZQ70_TILING_NONE, ZQ70_TILING_X},
                                   {ZQ70_TILING_X, ZQ70_TILING_X},
                                   {ZQ70_TILING_Y, ZQ70_TILING_Y}};

    if (mode("copy")) {
        const struct rect rects[] = {
            {10, 3, 100, 30, 40, 7},                /* inside both surfaces */
            {0, 0, 32, 16, DST_W - 32, DST_H - 16}, /* to the destination's far corner */
            {W - 17, H - 5, 17, 5, 0, 0},           /* from the source's far corner */
            {5, 7, 1, 1, 200, 60},                  /* one pixel */
            {0, 0, 64, 32, W + 8, H + 8},           /* beyond the source's extent */
        };
        for (const auto &t : tilings)
            for (unsigned i = 0; i < sizeof(rects) / sizeof(rects[0]); i++)
                printf("copy %u->%u rect %u: %d wrong\n", t[0], t[1], i,
                       copy_case(fd, bufmgr, devid, t[0], t[1], rects[i]));
    } else if (mode("fill")) {
        for (const auto &t : tilings) {
            if (t[0] != t[1])
                continue;
            printf("fill %u 40x33 at 16,8: %d wrong\n", t[1],
                   fill_case(fd, bufmgr, devid, t[1], 16, 8, 40, 33));
            printf("fill %u 15x64 at 0,0: %d wrong\n", t[1],
                   fill_case(fd, bufmgr, devid, t[1], 0, 0, 15, 64));
            printf("fill %u 48x48 at 200,16: %d wrong\n", t[1],
                   fill_case(fd, bufmgr, devid, t[1], 200, 16, 48, 48));
        }
    } else {
        return 3;
    }

    drm_zelto_bufmgr_destroy(bufmgr);
    return 0;
}
