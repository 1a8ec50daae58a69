/*
 * Render copy on generation 2: the fixed-function pipeline, with every
 * state word, the target, the texture and the vertices inline in the
 * command stream, appended to what the batch already holds.
 */
#include "rendercopy_zq20.h"

#include "pipeline_state.h"

/* The copy's length: 70 dwords. */
#define GEN2_COPY_BYTES 280

/* 32-bit ARGB, as texture map format and as colour buffer format. */
#define GEN2_MAPSURF_ARGB8888 0xc0

namespace {

void gen2_emit_invariant(struct zelto_batchbuffer *batch)
{
    /* Per texture unit: coordinate set, map index, sampler and blend
     * stage defaults. */
    for (uint32_t unit = 0; unit < 4; unit++) {
        OUT_BATCH(0x7c500000 | unit << 16);
        OUT_BATCH(0x7c281088 | unit << 16 | unit * 0x11);
        OUT_BATCH(0x7d8c0000);
        OUT_BATCH(0x10000000 | unit << 29);
    }

    OUT_BATCH(0x7d020000);
    OUT_BATCH(0x0000ba98);
    OUT_BATCH(0x7c800002);
    OUT_BATCH(0x7d8b0000);
    OUT_BATCH(0xa0000000);
    OUT_BATCH(0x7d8d0001);
    OUT_BATCH(0x00000008);
    OUT_BATCH(0x3f800000); /* 1.0 */
    OUT_BATCH(0x6ba00000);
    OUT_BATCH(0x7d880000);
    OUT_BATCH(0);
    OUT_BATCH(0x682008a1);
    OUT_BATCH(0x63a00aae);
    OUT_BATCH(0x6423060e);
}

/* One blend stage passing the texel through, blending off. */
void gen2_emit_copy_pipeline(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x6b800000);
    OUT_BATCH(0x63a00aaa);
    OUT_BATCH(0x7d030081);
    OUT_BATCH(0x82000180);
    OUT_BATCH(0x02000180);
}

/* The source as the map of texture unit 0. */
void gen2_emit_texture(struct zelto_batchbuffer *batch, struct vrk_buf *src)
{
    OUT_BATCH(0x7d030804);
    gen2_emit_map(batch, src, GEN2_MAPSURF_ARGB8888);
    OUT_BATCH(0);
    OUT_BATCH(0);

    OUT_BATCH(0x7c08c0cc);
}

} // namespace

void gen2_render_copyfunc(struct zelto_batchbuffer *batch, drm_zelto_context *context,
                          struct vrk_buf *src, unsigned src_x, unsigned src_y, unsigned width,
                          unsigned height, struct vrk_buf *dst, unsigned dst_x, unsigned dst_y)
{
    (void)context;

    /* The whole copy goes into one batch: a batch too full for it is
     * submitted first, rather than failing with half a copy emitted. */
    zelto_batchbuffer_require_space(batch, GEN2_COPY_BYTES);

    gen2_emit_invariant(batch);
    gen2_emit_copy_pipeline(batch);
    gen2_emit_target(batch, dst);
    gen2_emit_texture(batch, src);

    OUT_BATCH(0x7d0410c2);
    OUT_BATCH(0x00001000);
    OUT_BATCH(0x000020c0);
    OUT_BATCH(0x00000004);
    OUT_BATCH(0x6a000000);

    gen2_emit_rectangle(batch, src, src_x, src_y, width, height, dst_x, dst_y, true);

    zelto_batchbuffer_flush(batch);
}
