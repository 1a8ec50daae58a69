/*
 * Collects GPU commands in a CPU-side array, uploads them to a buffer object and submits them to a
 * ring. Callers append dwords, raw data or relocations; a flush then terminates the array, copies
 * it into the buffer object, executes it and starts a fresh batch. Because a submission ends in a
 * reset, a context has to be set again for each batch. The blitter copy uses the same path and
 * flushes by itself, so commands queued before it go out with it. The lookups at the end choose
 * drawing routines by hardware generation.
 */
#include "zelto_batchbuffer.h"

#include "media_fill_gen7.h"
#include "media_fill_gen8.h"
#include "media_fill_gen8lp.h"
#include "rendercopy_gen6.h"
#include "rendercopy_gen7.h"
#include "rendercopy_gen8.h"
#include "rendercopy_zq20.h"
#include "rendercopy_zq70.h"
#include "zelto_chipset.h"
#include "zq70_drm.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

/* The generation-5 workaround: a polygon-stipple offset state and its operand. */
#define GEN5_WORKAROUND_CMD 0x79060000

// The zeroed allocation matters: the reset below reads bo, and a null pointer tells it that there
// is no earlier buffer object to release.
struct zelto_batchbuffer *zelto_batchbuffer_alloc(drm_zelto_bufmgr *bufmgr, uint32_t devid)
{
    struct zelto_batchbuffer *batch =
        (struct zelto_batchbuffer *)calloc(1, sizeof(struct zelto_batchbuffer));

    batch->bufmgr = bufmgr;
    batch->devid = devid;
    batch->gen = zelto_gen(devid);
    zelto_batchbuffer_reset(batch);

    return batch;
}

// Commands that were not flushed are dropped without being submitted.
void zelto_batchbuffer_free(struct zelto_batchbuffer *batch)
{
    drm_zelto_bo_unreference(batch->bo);
    batch->bo = NULL;
    free(batch);
}

// Discards whatever is queued. The buffer object is replaced instead of rewritten, so the next
// batch is not uploaded over the one just submitted.
void zelto_batchbuffer_reset(struct zelto_batchbuffer *batch)
{
    if (batch->bo != NULL) {
        drm_zelto_bo_unreference(batch->bo);
        batch->bo = NULL;
    }

    batch->bo = drm_zelto_bo_alloc(batch->bufmgr, "batchbuffer", BATCH_SZ, 4096);

    memset(batch->buffer, 0, sizeof(batch->buffer));
    batch->ctx = NULL;
    batch->ptr = batch->buffer;
    batch->end = NULL;
}

// Holds only until the next reset, so it must be repeated after each flush that submits.
// zelto_batchbuffer_flush_with_context does not look at it and uses its own argument.
void zelto_batchbuffer_set_context(struct zelto_batchbuffer *batch, drm_zelto_context *context)
{
    batch->ctx = context;
}

/* Terminates the commands; returns the length to submit, 0 when empty. */
static unsigned int flush_on_ring_common(struct zelto_batchbuffer *batch)
{
    unsigned int used = (unsigned int)(batch->ptr - batch->buffer);

    if (used == 0)
        return 0;

    // These two dwords add 8 bytes, which leaves bit 2 of the length as it was, so the padding
    // test below can still use the older value of used.
    if (batch->gen == 5) {
        *(uint32_t *)batch->ptr = GEN5_WORKAROUND_CMD;
        batch->ptr += 4;
        *(uint32_t *)batch->ptr = 0;
        batch->ptr += 4;
    }

    /* Keep the submitted length a multiple of 8 bytes. */
    if ((used & 4) == 0) {
        *(uint32_t *)batch->ptr = MI_NOOP;
        batch->ptr += 4;
    }

    *(uint32_t *)batch->ptr = MI_BATCH_BUFFER_END;
    batch->ptr += 4;

    // Measured again because the terminator and padding are part of the submission. Before
    // generation 5's extra dwords, 40 bytes used become 44 with the filler and 48 with the end
    // command; 36 used need no filler and become 40.
    return (unsigned int)(batch->ptr - batch->buffer);
}

/*
 * A failed upload or execution leaves a terminated image behind; the batch
 * starts over before the failure is reported, so that a batch shared with a
 * later subtest does not carry the dead commands into it.
 */
#define flush_check(batch, ret, text)                                        \
    do {                                                                     \
        if ((ret) != 0) {                                                    \
            int __err = errno;                                               \
            zelto_batchbuffer_reset(batch);                                  \
            errno = __err;                                                   \
            __vrk_fail_assert(99, VRK_SOURCE_FILE, __LINE__, __func__, text, NULL); \
        }                                                                    \
    } while (0)

void zelto_batchbuffer_flush_on_ring(struct zelto_batchbuffer *batch, int ring)
{
    unsigned int used = flush_on_ring_common(batch);
    drm_zelto_context *ctx;
    int ret;

    // An empty batch is neither submitted nor reset, so a context already set on it stays in
    // place.
    if (used == 0)
        return;

    ret = drm_zelto_bo_subdata(batch->bo, 0, used, batch->buffer);
    flush_check(batch, ret, "(drm_zelto_bo_subdata(batch->bo, 0, used, batch->buffer)) == 0");

    /* A hardware context belongs to the render ring only. */
    ctx = ring == ZQ70_EXEC_RENDER ? batch->ctx : NULL;
    ret = drm_zelto_gem_bo_context_exec(batch->bo, ctx, (int)used, (unsigned int)ring);
    flush_check(batch, ret, "(drm_zelto_gem_bo_context_exec(batch->bo, ctx, used, ring)) == 0");

    zelto_batchbuffer_reset(batch);
}

// Runs on the render ring whatever the device, with the given context in place of the one stored
// in the batch.
void zelto_batchbuffer_flush_with_context(struct zelto_batchbuffer *batch,
                                          drm_zelto_context *context)
{
    unsigned int used = flush_on_ring_common(batch);
    int ret;

    if (used == 0)
        return;

    ret = drm_zelto_bo_subdata(batch->bo, 0, used, batch->buffer);
    flush_check(batch, ret, "ret == 0");

    ret = drm_zelto_gem_bo_context_exec(batch->bo, context, (int)used, ZQ70_EXEC_RENDER);
    flush_check(batch, ret, "ret == 0");

    zelto_batchbuffer_reset(batch);
}

void zelto_batchbuffer_flush(struct zelto_batchbuffer *batch)
{
    /* 2D commands go to the blitter wherever the device has one. */
    int ring = HAS_BLT_RING(batch->devid) ? ZQ70_EXEC_BLT : ZQ70_EXEC_DEFAULT;

    zelto_batchbuffer_flush_on_ring(batch, ring);
}

void zelto_batchbuffer_emit_reloc(struct zelto_batchbuffer *batch, drm_zelto_bo *buffer,
                                  uint64_t delta, uint32_t read_domains, uint32_t write_domain,
                                  int fenced)
{
    uint64_t offset;
    int ret;

    // Taken before anything is emitted, so the relocation points at the first address dword
    // written below.
    offset = (uint64_t)(batch->ptr - batch->buffer);
    if (offset > BATCH_SZ)
        vrk_info("bad relocation ptr %p map %p offset %d size %d\n", batch->ptr, batch->buffer,
                 (int)offset, BATCH_SZ);

    if (fenced)
        ret = drm_zelto_bo_emit_reloc_fence(batch->bo, (uint32_t)offset, buffer,
                                            (uint32_t)delta, read_domains, write_domain);
    else
        ret = drm_zelto_bo_emit_reloc(batch->bo, (uint32_t)offset, buffer, (uint32_t)delta,
                                      read_domains, write_domain);

    // From here offset holds the target's last known address plus delta, no longer a position in
    // the batch. On generation 8 and later it takes two dwords, low half first: 0x100002010 is
    // written as 0x00002010, then 0x00000001.
    offset = buffer->offset64;
    offset += delta;
    zelto_batchbuffer_emit_dword(batch, (uint32_t)offset);
    if (batch->gen >= 8)
        zelto_batchbuffer_emit_dword(batch, (uint32_t)(offset >> 32));

    vrk_assert(ret == 0);
}

void zelto_batchbuffer_data(struct zelto_batchbuffer *batch, const void *data, unsigned int bytes)
{
    // Whole dwords only, which keeps the write pointer aligned for the dword stores that follow.
    vrk_assert((bytes & 3) == 0);
    zelto_batchbuffer_require_space(batch, bytes);
    memcpy(batch->ptr, data, bytes);
    batch->ptr += bytes;
}

/* ---- Blitter ------------------------------------------------------------ */

#define CHECK_RANGE(x) ((x) >= 0 && (x) < (1 << 15))

void zelto_blt_copy(struct zelto_batchbuffer *batch, drm_zelto_bo *src_bo, int src_x1,
                    int src_y1, int src_pitch, drm_zelto_bo *dst_bo, int dst_x1, int dst_y1,
                    int dst_pitch, int width, int height, int bpp)
{
    uint32_t src_tiling, dst_tiling, swizzle;
    uint32_t cmd_bits = 0;
    uint32_t br13_bits;

    // Besides fitting the 16-bit coordinate fields, these limits keep the products below from
    // overflowing an int: 32767 * 32767 is still under 2^31.
    vrk_assert(CHECK_RANGE(src_x1) && CHECK_RANGE(src_y1) && CHECK_RANGE(dst_x1) && CHECK_RANGE(dst_y1) && CHECK_RANGE(width) && CHECK_RANGE(height) && CHECK_RANGE(src_x1 + width) && CHECK_RANGE(src_y1 + height) && CHECK_RANGE(dst_x1 + width) && CHECK_RANGE(dst_y1 + height) && CHECK_RANGE(src_pitch) && CHECK_RANGE(dst_pitch));

    // Both sides are in bits: at 32 bpp, 1024 pixels from x 0 need 32768, exactly what a pitch of
    // 4096 bytes offers.
    vrk_assert(bpp*(src_x1 + width) <= 8*src_pitch);
    vrk_assert(bpp*(dst_x1 + width) <= 8*dst_pitch);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    // The left side is an int known to be non-negative from the range check, so comparing it with
    // the object's size does not distort it.
    vrk_assert(src_pitch * (src_y1 + height) <= src_bo->size);
    vrk_assert(dst_pitch * (dst_y1 + height) <= dst_bo->size);
#pragma GCC diagnostic pop

    drm_zelto_bo_get_tiling(src_bo, &src_tiling, &swizzle);
    drm_zelto_bo_get_tiling(dst_bo, &dst_tiling, &swizzle);

    // Tiled surfaces take their pitch in dwords, so 4096 becomes 1024; linear ones stay in bytes.
    // This has to follow the size checks above, which need the byte pitch.
    if (batch->gen >= 4 && src_tiling != ZQ70_TILING_NONE) {
        src_pitch /= 4;
        cmd_bits |= XY_SRC_COPY_BLT_SRC_TILED;
    }
    if (batch->gen >= 4 && dst_tiling != ZQ70_TILING_NONE) {
        dst_pitch /= 4;
        cmd_bits |= XY_SRC_COPY_BLT_DST_TILED;
    }

    br13_bits = 0;
    switch (bpp) {
    case 8:
        break;
    case 16:
        br13_bits |= 1 << 24;
        break;
    case 32:
        br13_bits |= 3 << 24;
        break;
    default:
        vrk_fail(1);
    }
    /* Every depth writes the colour and alpha channels. */
    cmd_bits |= XY_SRC_COPY_BLT_WRITE_ALPHA | XY_SRC_COPY_BLT_WRITE_RGB;

    if (batch->gen >= 8)
        BEGIN_BATCH(10);
    else
        BEGIN_BATCH(8);
    // The length field is the dword count less two: 8 gives 6, and 10 gives 8 where each of the
    // two addresses takes an extra dword.
    OUT_BATCH(XY_SRC_COPY_BLT_CMD | cmd_bits | (batch->gen >= 8 ? 8 : 6));
    OUT_BATCH((br13_bits) | (0xcc << 16) | /* copy ROP */
              (uint32_t)dst_pitch);
    OUT_BATCH(((uint32_t)dst_y1 << 16) | (uint32_t)dst_x1);
    // The far corner is start plus size, y in the high half: a 64x32 copy to (16, 8) writes
    // 0x00080010 above and 0x00280050 here.
    OUT_BATCH(((uint32_t)(dst_y1 + height) << 16) | (uint32_t)(dst_x1 + width));
    OUT_RELOC_FENCED(dst_bo, ZQ70_GEM_DOMAIN_RENDER, ZQ70_GEM_DOMAIN_RENDER, 0);
    OUT_BATCH(((uint32_t)src_y1 << 16) | (uint32_t)src_x1);
    OUT_BATCH((uint32_t)src_pitch);
    // No write domain, as the source is only read.
    OUT_RELOC_FENCED(src_bo, ZQ70_GEM_DOMAIN_RENDER, 0, 0);
    ADVANCE_BATCH();

    if (batch->gen == 5) {
        BEGIN_BATCH(2);
        OUT_BATCH(GEN5_WORKAROUND_CMD);
        OUT_BATCH(0);
        ADVANCE_BATCH();
    }

    if (batch->gen >= 6 && src_bo == dst_bo) {
        BEGIN_BATCH(3);
        OUT_BATCH(XY_SETUP_CLIP_BLT_CMD);
        OUT_BATCH(0);
        OUT_BATCH(0);
        ADVANCE_BATCH();
    }

    zelto_batchbuffer_flush(batch);
}

// Treats both buffers as linear rows of 4096 bytes, each 1024 pixels of 32 bits, so 1 MiB is 256
// rows. The copy accepts at most 32767 rows. Note the argument order: destination first here,
// source first in zelto_blt_copy.
void zelto_copy_bo(struct zelto_batchbuffer *batch, drm_zelto_bo *dst_bo, drm_zelto_bo *src_bo,
                   long size)
{
    long rows = size / 4096;
    int height;

    vrk_assert(size % 4096 == 0);

    /* A size too large for an int height still fails the copy's range check. */
    height = rows > INT_MAX ? INT_MAX : rows < INT_MIN ? INT_MIN : (int)rows;
    zelto_blt_copy(batch, src_bo, 0, 0, 4096, dst_bo, 0, 0, 4096, 4096 / 4, height, 32);
}

// Only queues the command; it runs when the caller next flushes the batch.
void zelto_batchbuffer_emit_mi_flush(struct zelto_batchbuffer *batch)
{
    BEGIN_BATCH(1);
    OUT_BATCH(MI_FLUSH);
    ADVANCE_BATCH();
}

// Width in 32-bit pixels taken from the stride, so padding at the end of a row counts: a stride of
// 4096 gives 1024.
unsigned vrk_buf_width(struct vrk_buf *buf)
{
    return buf->stride / sizeof(uint32_t);
}

// Whole rows that fit in the buffer, rounded down. The stride must not be zero.
unsigned vrk_buf_height(struct vrk_buf *buf)
{
    return buf->size / buf->stride;
}

/* ---- Render-copy and media-fill selection -------------------------------- */

vrk_render_copyfunc_t vrk_get_render_copyfunc(int devid)
{
    // Generations without a render copy, such as 4 and 5, yield NULL, so callers have to test the
    // result before calling it.
    switch (zelto_gen((uint32_t)devid)) {
    case 2:
        return gen2_render_copyfunc;
    case 3:
        return gen3_render_copyfunc;
    case 6:
        return gen6_render_copyfunc;
    case 7:
        return gen7_render_copyfunc;
    case 8:
        return gen8_render_copyfunc;
    default:
        return NULL;
    }
}

vrk_media_fillfunc_t vrk_get_media_fillfunc(int devid)
{
    // Tested before the generation switch, because the low-power part needs its own routine and
    // case 8 would select the other one.
    if (zelto_is_gen8lp((uint32_t)devid))
        return gen8lp_media_fillfunc;

    switch (zelto_gen((uint32_t)devid)) {
    case 7:
        return gen7_media_fillfunc;
    case 8:
        return gen8_media_fillfunc;
    default:
        return NULL;
    }
}
