/*
 * Batch buffers: a 4096-byte CPU image of GPU commands with relocations,
 * flushed to a ring through the buffer manager; the blitter's command words
 * and copies; the surface record of the render-copy and media-fill
 * pipelines.
 */
#ifndef ZELTO_BATCHBUFFER_H
#define ZELTO_BATCHBUFFER_H

#include <stdint.h>

#include "vrk_core.h"
#include "zelto_bufmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BATCH_SZ 4096
/* zelto_batchbuffer_space leaves these 16 bytes at the end of the buffer out of its count, so
   ordinary emission stops at byte 4080. */
#define BATCH_RESERVED 16

struct zelto_batchbuffer {
    drm_zelto_bufmgr *bufmgr;
    uint32_t devid;
    int gen;

    drm_zelto_context *ctx;
    drm_zelto_bo *bo;

    uint8_t buffer[BATCH_SZ];
    /* ptr is where the next dword goes. end is non-NULL only between BEGIN_BATCH and ADVANCE_BATCH
       and marks where ptr must arrive. Both point into this struct's own buffer, so a plain struct
       copy would still write into the original. */
    uint8_t *ptr, *end;
    uint8_t *state;
};

struct zelto_batchbuffer *zelto_batchbuffer_alloc(drm_zelto_bufmgr *bufmgr, uint32_t devid);
void zelto_batchbuffer_free(struct zelto_batchbuffer *batch);
void zelto_batchbuffer_reset(struct zelto_batchbuffer *batch);
void zelto_batchbuffer_set_context(struct zelto_batchbuffer *batch, drm_zelto_context *context);
void zelto_batchbuffer_flush_on_ring(struct zelto_batchbuffer *batch, int ring);
void zelto_batchbuffer_flush_with_context(struct zelto_batchbuffer *batch,
                                          drm_zelto_context *context);
/* zelto_batchbuffer_require_space also calls this, so a BEGIN_BATCH can flush what was written
   before it. Commands that must travel in one batch need their space reserved together. */
void zelto_batchbuffer_flush(struct zelto_batchbuffer *batch);
void zelto_batchbuffer_emit_reloc(struct zelto_batchbuffer *batch, drm_zelto_bo *buffer,
                                  uint64_t delta, uint32_t read_domains, uint32_t write_domain,
                                  int fenced);
void zelto_batchbuffer_data(struct zelto_batchbuffer *batch, const void *data,
                            unsigned int bytes);

/* Bytes still free ahead of the reserve: with ptr 100 bytes in, 4096 - 16 - 100 = 3980. */
static inline unsigned int zelto_batchbuffer_space(struct zelto_batchbuffer *batch)
{
    return (unsigned int)((BATCH_SZ - BATCH_RESERVED) - (batch->ptr - batch->buffer));
}

static inline void zelto_batchbuffer_emit_dword(struct zelto_batchbuffer *batch, uint32_t dword)
{
    /* This checks the reserve, not end: a dword beyond the count announced to BEGIN_BATCH is
       written here and only caught by ADVANCE_BATCH. */
    vrk_assert(zelto_batchbuffer_space(batch) >= 4);
    *(uint32_t *)(batch->ptr) = dword;
    batch->ptr += 4;
}

static inline void zelto_batchbuffer_require_space(struct zelto_batchbuffer *batch,
                                                   unsigned int sz)
{
    /* A request has to fit an empty batch, since flushing cannot make more room than that; 4080
       bytes is already refused. */
    vrk_assert(sz < BATCH_SZ - BATCH_RESERVED);
    /* With 4060 bytes used, 20 remain, so a BEGIN_BATCH(8), which asks for 32, flushes first.
       BEGIN_BATCH computes end after this call because ptr may have moved. */
    if (zelto_batchbuffer_space(batch) < sz)
        zelto_batchbuffer_flush(batch);
}

/* Emission helpers; each expects `batch` in scope. */
#define BEGIN_BATCH(n)                                                       \
    do {                                                                     \
        vrk_assert(batch->end == NULL);                                      \
        zelto_batchbuffer_require_space(batch, (n) * 4);                     \
        batch->end = batch->ptr + (n) * 4;                                   \
    } while (0)

#define OUT_BATCH(d) zelto_batchbuffer_emit_dword(batch, d)

/* The macros take delta last, while the function takes it right after the buffer. Fenced and plain
   relocations differ only in the final argument. */
#define OUT_RELOC_FENCED(buf, read_domains, write_domain, delta)             \
    zelto_batchbuffer_emit_reloc(batch, buf, delta, read_domains, write_domain, 1)

#define OUT_RELOC(buf, read_domains, write_domain, delta)                    \
    zelto_batchbuffer_emit_reloc(batch, buf, delta, read_domains, write_domain, 0)

/* The dwords written must match the announced count exactly: BEGIN_BATCH(8) puts end 32 bytes
   ahead, and ptr must be there now. Clearing end lets the next BEGIN_BATCH pass its own assertion,
   which also rules out nesting. */
#define ADVANCE_BATCH()                                                      \
    do {                                                                     \
        vrk_assert(batch->ptr == batch->end);                                \
        batch->end = NULL;                                                   \
    } while (0)

/* ---- Blitter ------------------------------------------------------------ */

#define XY_SRC_COPY_BLT_CMD ((2 << 29) | (0x53 << 22))
/* These flags are ORed into the command word, which is 0x54c00000 without them. */
#define XY_SRC_COPY_BLT_WRITE_ALPHA (1 << 21)
#define XY_SRC_COPY_BLT_WRITE_RGB (1 << 20)
#define XY_SRC_COPY_BLT_SRC_TILED (1 << 15)
#define XY_SRC_COPY_BLT_DST_TILED (1 << 11)

/* The low bits stay zero, so the length must be ORed in when the command is built. COLOR_BLT_CMD
   and XY_SETUP_CLIP_BLT_CMD already carry theirs, 3 and 1. */
#define XY_COLOR_BLT_CMD_NOLEN ((2 << 29) | (0x50 << 22))
#define XY_COLOR_BLT_WRITE_ALPHA (1 << 21)
#define XY_COLOR_BLT_WRITE_RGB (1 << 20)
#define XY_COLOR_BLT_TILED (1 << 11)

#define COLOR_BLT_CMD ((2 << 29) | (0x40 << 22) | (0x3))
#define XY_SETUP_CLIP_BLT_CMD ((2 << 29) | (3 << 22) | 1)

#define MI_FLUSH (0x04 << 23)

void zelto_blt_copy(struct zelto_batchbuffer *batch, drm_zelto_bo *src_bo, int src_x1,
                    int src_y1, int src_pitch, drm_zelto_bo *dst_bo, int dst_x1, int dst_y1,
                    int dst_pitch, int width, int height, int bpp);
/* The destination comes first here, the reverse of zelto_blt_copy and vrk_render_copyfunc_t. */
void zelto_copy_bo(struct zelto_batchbuffer *batch, drm_zelto_bo *dst_bo, drm_zelto_bo *src_bo,
                   long size);
void zelto_batchbuffer_emit_mi_flush(struct zelto_batchbuffer *batch);

/* ---- Pipeline surfaces -------------------------------------------------- */

struct vrk_buf {
    drm_zelto_bo *bo;
    uint32_t stride;
    uint32_t tiling;
    uint32_t *data;
    uint32_t size;
    unsigned num_tiles;
};

unsigned vrk_buf_width(struct vrk_buf *buf);
unsigned vrk_buf_height(struct vrk_buf *buf);

/* One width and height serve both rectangles, so the interface has no way to ask for scaling. */
typedef void (*vrk_render_copyfunc_t)(struct zelto_batchbuffer *batch,
                                      drm_zelto_context *context, struct vrk_buf *src,
                                      unsigned src_x, unsigned src_y, unsigned width,
                                      unsigned height, struct vrk_buf *dst, unsigned dst_x,
                                      unsigned dst_y);

typedef void (*vrk_media_fillfunc_t)(struct zelto_batchbuffer *batch, struct vrk_buf *dst,
                                     unsigned x, unsigned y, unsigned width, unsigned height,
                                     uint8_t color);

/* The device's render-copy and media-fill functions, by device ID alone;
 * NULL where the device has no such pipeline. */
vrk_render_copyfunc_t vrk_get_render_copyfunc(int devid);
vrk_media_fillfunc_t vrk_get_media_fillfunc(int devid);

#ifdef __cplusplus
}
#endif

#endif /* ZELTO_BATCHBUFFER_H */
