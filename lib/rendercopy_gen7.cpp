/*
 * Render copy on generation 7. Commands and indirect state are written at
 * the same time: the commands from byte 0 through the batch's write
 * position, each record from the state split upward through its state
 * position, allocated as the command that points at it is emitted.
 */
#include "rendercopy_gen7.h"

#include "pipeline_kernels.h"

/* This module's state allocator works on the state position. */
#define PIPELINE_STATE_POS(batch) ((batch)->state)
#include "pipeline_state.h"

#include "zelto_chipset.h"

/* 32-bit B8G8R8A8, unsigned normalised. */
#define GEN7_SURFACEFORMAT_B8G8R8A8_UNORM 0xc0
#define GEN7_SURFACE_2D 1
#define GEN7_SURFACE_TILED (1 << 14)
#define GEN7_SURFACE_TILED_Y (1 << 13)

#define GEN7_TEXCOORDMODE_CLAMP 2

namespace {

struct gen7_sampler_state {
    struct {
        uint32_t aniso_algorithm : 1;
        uint32_t lod_bias : 13;
        uint32_t min_filter : 3;
        uint32_t mag_filter : 3;
        uint32_t mip_filter : 2;
        uint32_t base_level : 5;
        uint32_t pad1 : 1;
        uint32_t lod_preclamp : 1;
        uint32_t default_color_mode : 1;
        uint32_t pad0 : 1;
        uint32_t disable : 1;
    } ss0;
    struct {
        uint32_t cube_control_mode : 1;
        uint32_t shadow_function : 3;
        uint32_t pad : 4;
        uint32_t max_lod : 12;
        uint32_t min_lod : 12;
    } ss1;
    struct {
        uint32_t pad : 5;
        uint32_t default_color_pointer : 27;
    } ss2;
    struct {
        uint32_t r_wrap_mode : 3;
        uint32_t t_wrap_mode : 3;
        uint32_t s_wrap_mode : 3;
        uint32_t pad : 1;
        uint32_t non_normalized_coord : 1;
        uint32_t trilinear_quality : 2;
        uint32_t address_round : 6;
        uint32_t max_aniso : 3;
        uint32_t chroma_key_mode : 1;
        uint32_t chroma_key_index : 2;
        uint32_t chroma_key_enable : 1;
        uint32_t pad0 : 6;
    } ss3;
};
static_assert(sizeof(struct gen7_sampler_state) == 16);

/* The blend record has generation 6's layout. */
typedef struct gen6_blend_state gen7_blend_state;

uint32_t gen7_tiling_bits(uint32_t tiling)
{
    switch (tiling) {
    case ZQ70_TILING_NONE:
        return 0;
    case ZQ70_TILING_X:
        return GEN7_SURFACE_TILED;
    case ZQ70_TILING_Y:
        return GEN7_SURFACE_TILED | GEN7_SURFACE_TILED_Y;
    default:
        vrk_assert(0);
        return 0;
    }
}

uint32_t gen7_bind_buf(struct zelto_batchbuffer *batch, struct vrk_buf *buf, uint32_t format,
                       int is_dst)
{
    uint32_t *ss;
    int ret;

    ss = (uint32_t *)batch_alloc(batch, 8 * sizeof(*ss), 32);
    ss[0] = GEN7_SURFACE_2D << 29 | format << 18 | gen7_tiling_bits(buf->tiling);
    ss[1] = (uint32_t)buf->bo->offset;
    ss[2] = (vrk_buf_height(buf) - 1) << 16 | (vrk_buf_width(buf) - 1);
    ss[3] = buf->stride - 1;
    /* Tolmark parts need their channels selected explicitly, each from
     * itself. */
    if (zelto_is_tolmark(batch->devid))
        ss[7] = 0x09770000;

    ret = pipeline_reloc_surface(batch, &ss[1], buf, is_dst);
    vrk_assert(ret == 0);

    return batch_offset(batch, ss);
}

/* Blending off; its factors still say source one, destination zero. */
uint32_t gen7_create_blend_state(struct zelto_batchbuffer *batch)
{
    gen7_blend_state *blend = (gen7_blend_state *)batch_alloc(batch, sizeof(*blend), 64);

    blend->blend0.dest_blend_factor = GEN6_BLENDFACTOR_ZERO;
    blend->blend0.source_blend_factor = GEN6_BLENDFACTOR_ONE;
    blend->blend0.blend_func = GEN6_BLENDFUNCTION_ADD;
    blend->blend1.post_blend_clamp_enable = 1;
    blend->blend1.pre_blend_clamp_enable = 1;

    return batch_offset(batch, blend);
}

/* Nearest filtering, clamped, in texel coordinates. */
uint32_t gen7_create_sampler(struct zelto_batchbuffer *batch)
{
    struct gen7_sampler_state *ss;

    ss = (struct gen7_sampler_state *)batch_alloc(batch, sizeof(*ss), 32);
    ss->ss3.r_wrap_mode = GEN7_TEXCOORDMODE_CLAMP;
    ss->ss3.t_wrap_mode = GEN7_TEXCOORDMODE_CLAMP;
    ss->ss3.s_wrap_mode = GEN7_TEXCOORDMODE_CLAMP;
    ss->ss3.non_normalized_coord = 1;

    return batch_offset(batch, ss);
}

/* Three vertices of two 16-bit pairs: destination, then source in texels. */
uint32_t gen7_create_vertex_buffer(struct zelto_batchbuffer *batch, unsigned src_x, unsigned src_y,
                                   unsigned dst_x, unsigned dst_y, unsigned width, unsigned height)
{
    struct copy_corner corners[3];
    uint32_t *v = (uint32_t *)batch_alloc(batch, 3 * 2 * sizeof(*v), 8);

    copy_corners(corners, src_x, src_y, width, height, dst_x, dst_y);
    for (int i = 0; i < 3; i++) {
        v[2 * i] = pipeline_pack_2s(corners[i].dst_x, corners[i].dst_y);
        v[2 * i + 1] = pipeline_pack_2s(corners[i].src_x, corners[i].src_y);
    }

    return batch_offset(batch, v);
}

void gen7_emit_multisample(struct zelto_batchbuffer *batch)
{
    pipeline_emit_off(batch, 0x790d0002, 3); /* one sample */

    OUT_BATCH(0x78180000); /* sample mask */
    OUT_BATCH(1);
}

void gen7_emit_urb(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x79160000); /* pixel-shader push constants */
    OUT_BATCH(8);

    OUT_BATCH(0x78300000); /* vertex shader: start 1, size field 1, 64 entries */
    OUT_BATCH(0x02010040);
    OUT_BATCH(0x78310000); /* hull shader: start 2, no entries */
    OUT_BATCH(0x04000000);
    OUT_BATCH(0x78320000); /* domain shader: start 2, no entries */
    OUT_BATCH(0x04000000);
    OUT_BATCH(0x78330000); /* geometry shader: start 1, no entries */
    OUT_BATCH(0x02000000);
}

void gen7_emit_clip(struct zelto_batchbuffer *batch)
{
    pipeline_emit_off(batch, 0x78120002, 3);
    pipeline_emit_off(batch, 0x78210000, 1); /* SF-clip viewport pointer */
}

void gen7_emit_sf(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x78130005);
    OUT_BATCH(0);
    OUT_BATCH(0x20000000); /* no culling */
    OUT_BATCH(0x04000000);
    OUT_BATCH(0);
    OUT_BATCH(0);
    OUT_BATCH(0);
}

void gen7_emit_wm(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x78140001);
    OUT_BATCH(0x20000800); /* dispatch on, perspective barycentrics */
    OUT_BATCH(0);
}

void gen7_emit_null_depth_buffer(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x78050005);
    OUT_BATCH(0xe0040000); /* surface type null, format 1 */
    pipeline_emit_zeros(batch, 5);

    pipeline_emit_off(batch, 0x78040001, 2); /* clear parameters */
}

void gen7_emit_cc(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x78240000);
    OUT_BATCH(gen7_create_blend_state(batch));

    OUT_BATCH(0x78230000);
    OUT_BATCH(gen6_create_cc_viewport(batch));
}

void gen7_emit_sampler(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x782f0000);
    OUT_BATCH(gen7_create_sampler(batch));
}

void gen7_emit_sbe(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x781f000c);
    OUT_BATCH(0x00400810); /* one attribute, read length 1, read offset 1 */
    pipeline_emit_zeros(batch, 12);
}

void gen7_emit_ps(struct zelto_batchbuffer *batch)
{
    struct zelto_kernel kernel = zelto_kernel(ZELTO_KERNEL_GEN7_RENDER_COPY);

    OUT_BATCH(0x78200006);
    OUT_BATCH(batch_copy(batch, kernel.words, kernel.size, 64));
    OUT_BATCH(0x08080000); /* one sampler, two binding-table entries */
    OUT_BATCH(0);
    /* 40 threads; the Tolmark parts count them from bit 23. */
    OUT_BATCH(zelto_is_tolmark(batch->devid) ? 0x14001402 : 0x28000402);
    OUT_BATCH(0x00060000); /* payload from register 6 */
    OUT_BATCH(0);
    OUT_BATCH(0);
}

void gen7_emit_vertex_elements(struct zelto_batchbuffer *batch)
{
    /* position x, y, 0, 1; source u, v as a 16-bit pair, then 0, 1 */
    pipeline_emit_vertex_elements(batch, 0x11230000, 0x02f60004, 0x11230000);
}

void gen7_emit_vertex_buffer(struct zelto_batchbuffer *batch, uint32_t offset)
{
    OUT_BATCH(0x78080003);
    OUT_BATCH(0x00004008); /* buffer 0, address modify, pitch 8 */
    OUT_RELOC(batch->bo, ZQ70_GEM_DOMAIN_VERTEX, 0, offset);
    OUT_BATCH(0xffffffff); /* no end address */
    OUT_BATCH(0);
}

void gen7_emit_binding_table(struct zelto_batchbuffer *batch, struct vrk_buf *src,
                             struct vrk_buf *dst)
{
    uint32_t *binding_table;

    OUT_BATCH(0x782a0000);
    binding_table = (uint32_t *)batch_alloc(batch, 8, 32);
    OUT_BATCH(pipeline_bind_copy_surfaces(batch, binding_table, gen7_bind_buf,
                                          GEN7_SURFACEFORMAT_B8G8R8A8_UNORM, src, dst));
}

void gen7_render_flush(struct zelto_batchbuffer *batch, drm_zelto_context *context,
                       uint32_t batch_end)
{
    pipeline_assert_submitted(batch, pipeline_submit_copy(batch, context, batch_end));
}

} // namespace

void gen7_render_copyfunc(struct zelto_batchbuffer *batch, drm_zelto_context *context,
                          struct vrk_buf *src, unsigned src_x, unsigned src_y, unsigned width,
                          unsigned height, struct vrk_buf *dst, unsigned dst_x, unsigned dst_y)
{
    uint32_t batch_end;

    zelto_batchbuffer_flush_with_context(batch, context);
    batch->state = batch->buffer + BATCH_STATE_SPLIT;

    OUT_BATCH(0x69040000); /* pipeline select: 3D */
    gen6_emit_state_base_address(batch);
    gen7_emit_multisample(batch);
    gen7_emit_urb(batch);
    pipeline_emit_off(batch, 0x78100004, 5); /* vertex shader */
    pipeline_emit_off(batch, 0x781b0005, 6); /* hull shader */
    pipeline_emit_off(batch, 0x781c0002, 3); /* tessellator */
    pipeline_emit_off(batch, 0x781d0004, 5); /* domain shader */
    pipeline_emit_off(batch, 0x78110005, 6); /* geometry shader */
    gen7_emit_clip(batch);
    gen7_emit_sf(batch);
    gen7_emit_wm(batch);
    pipeline_emit_off(batch, 0x781e0001, 2); /* stream-out */
    gen7_emit_null_depth_buffer(batch);
    gen7_emit_cc(batch);
    gen7_emit_sampler(batch);
    gen7_emit_sbe(batch);
    gen7_emit_ps(batch);
    gen7_emit_vertex_elements(batch);
    gen7_emit_vertex_buffer(
        batch, gen7_create_vertex_buffer(batch, src_x, src_y, dst_x, dst_y, width, height));
    gen7_emit_binding_table(batch, src, dst);
    gen6_emit_drawing_rectangle(batch, dst);

    OUT_BATCH(0x7b000005); /* rectangle list, sequential */
    OUT_BATCH(0x0000000f);
    OUT_BATCH(3); /* vertex count */
    OUT_BATCH(0); /* start vertex */
    OUT_BATCH(1); /* instances */
    OUT_BATCH(0);
    OUT_BATCH(0);

    OUT_BATCH(MI_BATCH_BUFFER_END);

    /* The allocator works on the state here: round the commands directly. */
    batch_end = (batch_offset(batch, batch->ptr) + 7) & ~7u;
    vrk_assert(batch_end < BATCH_STATE_SPLIT);

    gen7_render_flush(batch, context, batch_end);
    zelto_batchbuffer_reset(batch);
}
