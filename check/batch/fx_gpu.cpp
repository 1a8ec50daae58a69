// The batch module, the blitter and hang injection on the emulated GPU;
// FX_MODE chooses what runs, and the program prints what a check compares.
#include "drmtest.h"
#include "ioctl_wrappers.h"
#include "vrk_aux.h"
#include "vrk_core.h"
#include "vrk_gt.h"
#include "zelto_batchbuffer.h"
#include "zelto_chipset.h"
#include "zq70_drm.h"

#include <string.h>
#include <time.h>
#include <sys/mman.h>
#include <unistd.h>

// Turns one environment variable into one scenario on a DRM device. The blit scenario computes in
// plain memory what a copy followed by a fill should leave, lets the GPU do the same, and counts
// the pixels that differ. The hang scenarios print the ban period around an injected hang, or run
// the background helper for a while; the load scenario submits fills until a deadline. Results go
// to standard output, so a wrong pixel or ban period changes the text and not the exit status.
// With the variable unset no scenario matches.
static bool mode(const char *m)
{
    const char *v = getenv("FX_MODE");
    return v && strcmp(v, m) == 0;
}

// PITCH is in bytes: 256 pixels of 4 bytes give 1024, so a surface of 64 rows takes 65536 bytes.
enum { W = 256, H = 64, PITCH = W * 4 };

// Gives each pixel of the surface its own nonzero value, so a shifted copy or an untouched zero
// shows up. The row sits in the top byte and x * 7 + 1 is at most 1786, so the two never overlap;
// pattern(10, 3) is 0x03000047.
static uint32_t pattern(int x, int y) { return 0x01000000u * (uint32_t)(y & 0x7f) + (uint32_t)x * 7 + 1; }

/* Reads an object back through the GTT (the detiled view) into out. */
static void read_back(int fd, drm_zelto_bo *bo, uint32_t *out)
{
    void *p = gem_mmap__gtt(fd, bo->handle, (int)bo->size, PROT_READ);
    vrk_assert(p);
    // Moving the object to the GTT domain waits for the GPU to finish writing it; without this the
    // copy below could pick up pixels from before the blits.
    gem_set_domain(fd, bo->handle, ZQ70_GEM_DOMAIN_GTT, 0);
    memcpy(out, p, (size_t)PITCH * H);
    munmap(p, bo->size);
}

static int copy_and_fill(int fd, uint32_t devid, uint32_t src_tiling, uint32_t dst_tiling)
{
    // Static keeps 192 KiB off the stack. Each call rewrites all three arrays in full, so nothing
    // carries over from the previous tiling pair.
    static uint32_t src[W * H], dst[W * H], ref[W * H];
    drm_zelto_bufmgr *bufmgr = drm_zelto_bufmgr_gem_init(fd, 4096);
    struct zelto_batchbuffer *batch = zelto_batchbuffer_alloc(bufmgr, devid);
    drm_zelto_bo *s = drm_zelto_bo_alloc(bufmgr, "src", PITCH * H, 4096);
    drm_zelto_bo *d = drm_zelto_bo_alloc(bufmgr, "dst", PITCH * H, 4096);
    int bad = 0;

    // Tiling is set before the first write, so the GTT mapping below already lays the pixels out
    // in tiles.
    if (src_tiling != ZQ70_TILING_NONE)
        gem_set_tiling(fd, s->handle, src_tiling, PITCH);
    if (dst_tiling != ZQ70_TILING_NONE)
        gem_set_tiling(fd, d->handle, dst_tiling, PITCH);

    /* Written through the GTT so that a tiled source holds tiles. */
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            src[y * W + x] = pattern(x, y);
    void *p = gem_mmap__gtt(fd, s->handle, PITCH * H, PROT_READ | PROT_WRITE);
    vrk_assert(p);
    gem_set_domain(fd, s->handle, ZQ70_GEM_DOMAIN_GTT, ZQ70_GEM_DOMAIN_GTT);
    memcpy(p, src, sizeof(src));
    munmap(p, PITCH * H);
    p = gem_mmap__gtt(fd, d->handle, PITCH * H, PROT_READ | PROT_WRITE);
    vrk_assert(p);
    gem_set_domain(fd, d->handle, ZQ70_GEM_DOMAIN_GTT, ZQ70_GEM_DOMAIN_GTT);
    // The whole destination starts at zero, so pixels written outside the two rectangles are
    // counted as wrong too.
    memset(p, 0, sizeof(dst));
    munmap(p, PITCH * H);

    /* A copy of a rectangle to another place, then a fill over part of it. */
    zelto_blt_copy(batch, s, 10, 3, PITCH, d, 40, 7, PITCH, 100, 30, 32);
    uint32_t fill_pitch = PITCH;
    uint32_t cmd = XY_COLOR_BLT_CMD_NOLEN | XY_COLOR_BLT_WRITE_ALPHA | XY_COLOR_BLT_WRITE_RGB;
    // From generation 4 the command itself says that the target is tiled, and the pitch is then
    // counted in dwords: 1024 becomes 256. Older generations keep the byte pitch and rely on the
    // fence asked for by the relocation.
    if (batch->gen >= 4 && dst_tiling != ZQ70_TILING_NONE) {
        cmd |= XY_COLOR_BLT_TILED;
        fill_pitch /= 4;
    }
    // Addresses take two dwords from generation 8, so the command grows from 6 to 7. The length
    // field holds the total minus two, hence 5 or 4.
    if (batch->gen >= 8) {
        BEGIN_BATCH(7);
        OUT_BATCH(cmd | 5);
    } else {
        BEGIN_BATCH(6);
        OUT_BATCH(cmd | 4);
    }
    OUT_BATCH((3u << 24) | (0xF0u << 16) | fill_pitch);
    // Corners are packed as y << 16 | x, with the second one exclusive: the fill covers x 50 to
    // 199 and y 20 to 24, the same bounds as the reference loop.
    OUT_BATCH((20u << 16) | 50u);
    OUT_BATCH((25u << 16) | 200u);
    OUT_RELOC_FENCED(d, ZQ70_GEM_DOMAIN_RENDER, ZQ70_GEM_DOMAIN_RENDER, 0);
    OUT_BATCH(0xdeadbeef);
    ADVANCE_BATCH();
    // Submits what the batch has gathered; the read back below would otherwise have no finished
    // blits to wait for.
    zelto_batchbuffer_flush(batch);

    memset(ref, 0, sizeof(ref));
    // Built in the order of the blits, because the rectangles overlap at x 50 to 139, y 20 to 24,
    // where the fill must win. Pixel (40, 7) comes from source pixel (10, 3).
    for (int y = 0; y < 30; y++)
        for (int x = 0; x < 100; x++)
            ref[(7 + y) * W + 40 + x] = pattern(10 + x, 3 + y);
    for (int y = 20; y < 25; y++)
        for (int x = 50; x < 200; x++)
            ref[y * W + x] = 0xdeadbeef;

    read_back(fd, d, dst);
    for (int i = 0; i < W * H; i++)
        if (dst[i] != ref[i])
            bad++;

    drm_zelto_bo_unreference(s);
    drm_zelto_bo_unreference(d);
    zelto_batchbuffer_free(batch);
    drm_zelto_bufmgr_destroy(bufmgr);
    return bad;
}

int main(void)
{
    if (mode("blit")) {
        int fd = drm_open_any();
        uint32_t devid = zelto_get_drm_devid(fd);
        // The order of the rows is the order of the printed lines, which the check compares as one
        // string.
        const uint32_t t[][2] = {{ZQ70_TILING_NONE, ZQ70_TILING_NONE},
                                 {ZQ70_TILING_X, ZQ70_TILING_NONE},
                                 {ZQ70_TILING_NONE, ZQ70_TILING_X},
                                 {ZQ70_TILING_X, ZQ70_TILING_X}};
        for (const auto &row : t)
            printf("tiling %u->%u: %d wrong\n", row[0], row[1], copy_and_fill(fd, devid, row[0], row[1]));
        return 0;
    }
    if (mode("hang")) {
        int fd = drm_open_any();
        int gen = zelto_gen(zelto_get_drm_devid(fd));
        struct local_zq70_gem_context_param param;

        memset(&param, 0, sizeof(param));
        param.param = 1;
        // An arbitrary value to recognise later: seeing 7 again after the hang shows that it was
        // restored.
        param.value = 7;
        gem_context_set_param(fd, &param);

        struct vrk_hang_ring hang = vrk_hang_ring(fd, gen, ZQ70_EXEC_DEFAULT);
        // A marker that a successful read overwrites. If the read is refused, 12345 is printed
        // instead of a stale 7.
        param.value = 12345;
        gem_context_get_param(fd, &param);
        printf("ban period during the hang %llu\n", (unsigned long long)param.value);
        vrk_post_hang_ring(fd, hang);
        gem_context_get_param(fd, &param);
        printf("ban period after %llu\n", (unsigned long long)param.value);

        /* No hang injected: nothing to do. */
        struct vrk_hang_ring none = {0, 0, false};
        vrk_post_hang_ring(fd, none);
        printf("recovered\n");
        return 0;
    }
    if (mode("load")) {
        /* Keeps the GPU busy with colour fills for the seconds given. */
        int fd = drm_open_any();
        uint32_t devid = zelto_get_drm_devid(fd);
        drm_zelto_bufmgr *bufmgr = drm_zelto_bufmgr_gem_init(fd, 4096);
        struct zelto_batchbuffer *batch = zelto_batchbuffer_alloc(bufmgr, devid);
        // 8 MiB is exactly one fill: 1024 rows of 2048 pixels at 4 bytes each, with a pitch of
        // 8192.
        drm_zelto_bo *bo = drm_zelto_bo_alloc(bufmgr, "load", 8 << 20, 4096);
        const char *secs = getenv("FX_SECONDS");
        time_t until = time(NULL) + (secs ? atoi(secs) : 10);
        for (int n = 0; time(NULL) < until; n++) {
            BEGIN_BATCH(batch->gen >= 8 ? 7 : 6);
            OUT_BATCH(XY_COLOR_BLT_CMD_NOLEN | XY_COLOR_BLT_WRITE_ALPHA | XY_COLOR_BLT_WRITE_RGB |
                      (batch->gen >= 8 ? 5 : 4));
            OUT_BATCH((3u << 24) | (0xF0u << 16) | 8192u);
            OUT_BATCH(0);
            OUT_BATCH((1024u << 16) | 2048u);
            OUT_RELOC_FENCED(bo, ZQ70_GEM_DOMAIN_RENDER, ZQ70_GEM_DOMAIN_RENDER, 0);
            OUT_BATCH((uint32_t)n);
            ADVANCE_BATCH();
            zelto_batchbuffer_flush(batch);
            // Waiting after every fourth fill (n = 3, 7, 11 and so on) keeps the queue short, so
            // the loop ends close to its deadline.
            if (n % 4 == 3)
                drm_zelto_bo_wait_rendering(bo);
        }
        drm_zelto_bo_unreference(bo);
        zelto_batchbuffer_free(batch);
        drm_zelto_bufmgr_destroy(bufmgr);
        return 0;
    }
    if (mode("hang_helper")) {
        bool started = vrk_fork_hang_helper();
        printf("started %d\n", started);
        if (started) {
            // Leaves the helper time for a few hangs; the check accepts two or three.
            sleep(2);
            vrk_stop_hang_helper();
        }
        printf("stopped\n");
        return 0;
    }
    // Distinct from 0 and from the 77 of a skipped test, so a mistyped mode is not taken for
    // either.
    return 3;
}
