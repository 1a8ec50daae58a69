/*
 * Render copy on generation 3: the programmable pipeline, with the state,
 * a three-instruction pixel shader and the vertices inline in the command
 * stream, appended to what the batch already holds.
 */
#include "rendercopy_zq70.h"

#include "pipeline_state.h"

/* The copy's length: 72 dwords. */
#define GEN3_COPY_BYTES 288

/* 32-bit ARGB as texture map format. */
#define GEN3_MAPSURF_ARGB8888 0x180

void gen3_render_copyfunc(struct zelto_batchbuffer *batch, drm_zelto_context *context,
                          struct vrk_buf *src, unsigned src_x, unsigned src_y, unsigned width,
                          unsigned height, struct vrk_buf *dst, unsigned dst_x, unsigned dst_y)
{
    (void)context;

    /* The whole copy goes into one batch: a batch too full for it is
     * submitted first, rather than failing with half a copy emitted. */
    zelto_batchbuffer_require_space(batch, GEN3_COPY_BYTES);

    /* Invariant state. */
    OUT_BATCH(0x66014140);
    OUT_BATCH(0x6ba008a1);
    OUT_BATCH(0x7d990000);
    OUT_BATCH(0);
    OUT_BATCH(0x7d9a0000);
    OUT_BATCH(0);
    OUT_BATCH(0x7d980000);
    OUT_BATCH(0);
    OUT_BATCH(0x76fac688);
    OUT_BATCH(0x6700a770);
    OUT_BATCH(0x6db3ffff);
    OUT_BATCH(0x7d040382);
    OUT_BATCH(0);
    OUT_BATCH(0x009020c0);
    OUT_BATCH(0);
    OUT_BATCH(0x7c800002);
    OUT_BATCH(0x7d810001);
    OUT_BATCH(0);
    OUT_BATCH(0);
    OUT_BATCH(0x7c880002);
    OUT_BATCH(0x7d070000);
    OUT_BATCH(0);
    OUT_BATCH(0x7d830000);
    OUT_BATCH(0);
    OUT_BATCH(0x68000002);

    /* The source as map 0. */
    OUT_BATCH(0x7d000003);
    OUT_BATCH(1);
    gen2_emit_map(batch, src, GEN3_MAPSURF_ARGB8888);

    /* Sampler 0: nearest, texel coordinates. */
    OUT_BATCH(0x7d010003);
    OUT_BATCH(1);
    OUT_BATCH(0);
    OUT_BATCH(0);
    OUT_BATCH(0);

    gen2_emit_target(batch, dst);

    /* Vertex and raster state. */
    OUT_BATCH(0x7d040462);
    OUT_BATCH(0x04040000);
    OUT_BATCH(0xfffffff0);
    OUT_BATCH(0x00008214);

    /* The pixel shader: oC = texld(s0, t0). */
    OUT_BATCH(0x7d050008);
    OUT_BATCH(0x19083c00); /* dcl t0 */
    OUT_BATCH(0);
    OUT_BATCH(0);
    OUT_BATCH(0x19180000); /* dcl s0 */
    OUT_BATCH(0);
    OUT_BATCH(0);
    OUT_BATCH(0x15200000); /* texld oC, s0, t0 */
    OUT_BATCH(0x01000000);
    OUT_BATCH(0);

    gen2_emit_rectangle(batch, src, src_x, src_y, width, height, dst_x, dst_y, false);

    zelto_batchbuffer_flush(batch);
}
