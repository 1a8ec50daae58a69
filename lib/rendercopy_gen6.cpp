/*
 * Render copy on generation 6. The indirect state starts at byte 1024,
 * below it the commands; one zeroed block serves as both depth-stencil and
 * colour-calculator state, and the vertices go behind the end of the
 * command stream, the primitive's start vertex patched to find them.
 */
#include "rendercopy_gen6.h"

#include "pipeline_kernels.h"
#include "pipeline_state.h"

#define GEN6_STATE_START 1024

/* 32-bit B8G8R8A8, unsigned normalised. */
#define GEN6_SURFACEFORMAT_B8G8R8A8_UNORM 0xc0
#define GEN6_SURFACE_2D 1

namespace {

struct gen6_surface_state {
    struct {
        uint32_t cube_pos_z : 1;
        uint32_t cube_neg_z : 1;
        uint32_t cube_pos_y : 1;
        uint32_t cube_neg_y : 1;
        uint32_t cube_pos_x : 1;
        uint32_t cube_neg_x : 1;
        uint32_t pad : 3;
        uint32_t render_cache_read_mode : 1;
        uint32_t mipmap_layout_mode : 1;
        uint32_t vert_line_stride_ofs : 1;
        uint32_t vert_line_stride : 1;
        uint32_t color_blend : 1;
        uint32_t writedisable_blue : 1;
        uint32_t writedisable_green : 1;
        uint32_t writedisable_red : 1;
        uint32_t writedisable_alpha : 1;
        uint32_t surface_format : 9;
        uint32_t data_return_format : 1;
        uint32_t pad0 : 1;
        uint32_t surface_type : 3;
    } ss0;
    struct {
        uint32_t base_addr;
    } ss1;
    struct {
        uint32_t render_target_rotation : 2;
        uint32_t mip_count : 4;
        uint32_t width : 13;
        uint32_t height : 13;
    } ss2;
    struct {
        uint32_t tile_walk : 1;
        uint32_t tiled_surface : 1;
        uint32_t pad : 1;
        uint32_t pitch : 18;
        uint32_t depth : 11;
    } ss3;
    struct {
        uint32_t pad : 19;
        uint32_t min_array_elt : 9;
        uint32_t min_lod : 4;
    } ss4;
    struct {
        uint32_t pad : 20;
        uint32_t y_offset : 4;
        uint32_t pad2 : 1;
        uint32_t x_offset : 7;
    } ss5;
};
static_assert(sizeof(struct gen6_surface_state) == 24);

struct gen6_sampler_state {
    struct {
        uint32_t shadow_function : 3;
        uint32_t lod_bias : 11;
        uint32_t min_filter : 3;
        uint32_t mag_filter : 3;
        uint32_t mip_filter : 2;
        uint32_t base_level : 5;
        uint32_t pad : 1;
        uint32_t lod_preclamp : 1;
        uint32_t border_color_mode : 1;
        uint32_t pad0 : 1;
        uint32_t disable : 1;
    } ss0;
    struct {
        uint32_t r_wrap_mode : 3;
        uint32_t t_wrap_mode : 3;
        uint32_t s_wrap_mode : 3;
        uint32_t pad : 3;
        uint32_t max_lod : 10;
        uint32_t min_lod : 10;
    } ss1;
    struct {
        uint32_t border_color;
    } ss2;
    struct {
        uint32_t pad : 19;
        uint32_t max_aniso : 3;
        uint32_t chroma_key_mode : 1;
        uint32_t chroma_key_index : 2;
        uint32_t chroma_key_enable : 1;
        uint32_t monochrome_filter_width : 3;
        uint32_t monochrome_filter_height : 3;
    } ss3;
};
static_assert(sizeof(struct gen6_sampler_state) == 16);

typedef enum { SAMPLER_FILTER_NEAREST = 0, SAMPLER_FILTER_BILINEAR, FILTER_COUNT } sampler_filter_t;

typedef enum {
    SAMPLER_EXTEND_NONE = 0,
    SAMPLER_EXTEND_REPEAT,
    SAMPLER_EXTEND_PAD,
    SAMPLER_EXTEND_REFLECT,
    EXTEND_COUNT
} sampler_extend_t;

/* Sampler field values. */
#define GEN6_MAPFILTER_NEAREST 0
#define GEN6_MAPFILTER_LINEAR 1
#define GEN6_TEXCOORDMODE_WRAP 0
#define GEN6_TEXCOORDMODE_MIRROR 1
#define GEN6_TEXCOORDMODE_CLAMP 2
#define GEN6_TEXCOORDMODE_CLAMP_BORDER 4

uint32_t gen6_bind_buf(struct zelto_batchbuffer *batch, struct vrk_buf *buf, uint32_t format,
                       int is_dst)
{
    struct gen6_surface_state *ss;
    int ret;

    ss = (struct gen6_surface_state *)batch_alloc(batch, sizeof(*ss), 32);
    ss->ss0.surface_type = GEN6_SURFACE_2D;
    ss->ss0.surface_format = format;
    ss->ss0.color_blend = 1;

    ss->ss1.base_addr = (uint32_t)buf->bo->offset;
    ret = pipeline_reloc_surface(batch, &ss->ss1, buf, is_dst);
    vrk_assert(ret == 0);

    ss->ss2.width = vrk_buf_width(buf) - 1;
    ss->ss2.height = vrk_buf_height(buf) - 1;
    ss->ss3.pitch = buf->stride - 1;
    /* Any tiling value but none reads as tiled; only Y walks columns. */
    ss->ss3.tiled_surface = buf->tiling != ZQ70_TILING_NONE;
    ss->ss3.tile_walk = buf->tiling == ZQ70_TILING_Y;

    return batch_offset(batch, ss);
}

uint32_t gen6_bind_surfaces(struct zelto_batchbuffer *batch, struct vrk_buf *src,
                            struct vrk_buf *dst)
{
    uint32_t *binding_table = (uint32_t *)batch_alloc(batch, 32, 32);

    return pipeline_bind_copy_surfaces(batch, binding_table, gen6_bind_buf,
                                       GEN6_SURFACEFORMAT_B8G8R8A8_UNORM, src, dst);
}

uint32_t gen6_create_kernel(struct zelto_batchbuffer *batch)
{
    struct zelto_kernel kernel = zelto_kernel(ZELTO_KERNEL_GEN6_RENDER_COPY);

    return batch_copy(batch, kernel.words, kernel.size, 64);
}

uint32_t gen6_create_sampler(struct zelto_batchbuffer *batch, sampler_filter_t filter,
                             sampler_extend_t extend)
{
    struct gen6_sampler_state *ss;
    uint32_t mode = GEN6_TEXCOORDMODE_CLAMP_BORDER;

    ss = (struct gen6_sampler_state *)batch_alloc(batch, sizeof(*ss), 32);
    ss->ss0.lod_preclamp = 1;
    ss->ss0.border_color_mode = 1;

    if (filter == SAMPLER_FILTER_BILINEAR) {
        ss->ss0.min_filter = GEN6_MAPFILTER_LINEAR;
        ss->ss0.mag_filter = GEN6_MAPFILTER_LINEAR;
    } else {
        ss->ss0.min_filter = GEN6_MAPFILTER_NEAREST;
        ss->ss0.mag_filter = GEN6_MAPFILTER_NEAREST;
    }

    switch (extend) {
    case SAMPLER_EXTEND_REPEAT:
        mode = GEN6_TEXCOORDMODE_WRAP;
        break;
    case SAMPLER_EXTEND_PAD:
        mode = GEN6_TEXCOORDMODE_CLAMP;
        break;
    case SAMPLER_EXTEND_REFLECT:
        mode = GEN6_TEXCOORDMODE_MIRROR;
        break;
    default:
        break;
    }
    ss->ss1.r_wrap_mode = mode;
    ss->ss1.t_wrap_mode = mode;
    ss->ss1.s_wrap_mode = mode;
    /* The border colour is the batch's first bytes; nothing samples it. */
    ss->ss2.border_color = 0;

    return batch_offset(batch, ss);
}

/* Source one, destination zero: the texel is written unchanged. */
uint32_t gen6_create_cc_blend(struct zelto_batchbuffer *batch)
{
    struct gen6_blend_state *blend;

    blend = (struct gen6_blend_state *)batch_alloc(batch, sizeof(*blend), 64);
    blend->blend0.blend_enable = 1;
    blend->blend0.blend_func = GEN6_BLENDFUNCTION_ADD;
    blend->blend0.source_blend_factor = GEN6_BLENDFACTOR_ONE;
    blend->blend0.dest_blend_factor = GEN6_BLENDFACTOR_ZERO;
    blend->blend1.post_blend_clamp_enable = 1;
    blend->blend1.pre_blend_clamp_enable = 1;

    return batch_offset(batch, blend);
}

void gen6_emit_invariant(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x69040000); /* pipeline select: 3D */

    OUT_BATCH(0x790d0001); /* multisample: one sample */
    OUT_BATCH(0);
    OUT_BATCH(0);

    OUT_BATCH(0x78180000); /* sample mask */
    OUT_BATCH(1);
}

void gen6_emit_sip(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x61020000);
    OUT_BATCH(0);
}

void gen6_emit_urb(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x78050001);
    OUT_BATCH(0x00000018); /* 24 vertex-shader entries, size field 0 */
    OUT_BATCH(0);          /* no geometry-shader entries */
}

/* A pointers command that changes its third pointer alone (the modify bit
 * in header says which): the first two stay 0. */
void gen6_emit_third_pointer(struct zelto_batchbuffer *batch, uint32_t header, uint32_t pointer)
{
    pipeline_emit_off(batch, header, 2);
    OUT_BATCH(pointer);
}

void gen6_emit_viewports(struct zelto_batchbuffer *batch, uint32_t cc_vp)
{
    gen6_emit_third_pointer(batch, 0x780d1002, cc_vp); /* colour-calculator viewport changed */
}

void gen6_emit_vs(struct zelto_batchbuffer *batch)
{
    pipeline_emit_off(batch, 0x78150003, 4); /* constants */
    pipeline_emit_off(batch, 0x78100004, 5);
}

void gen6_emit_gs(struct zelto_batchbuffer *batch)
{
    pipeline_emit_off(batch, 0x78160003, 4); /* constants */
    pipeline_emit_off(batch, 0x78110005, 6);
}

void gen6_emit_clip(struct zelto_batchbuffer *batch)
{
    pipeline_emit_off(batch, 0x78120002, 3);
}

void gen6_emit_wm_constants(struct zelto_batchbuffer *batch)
{
    pipeline_emit_off(batch, 0x78170003, 4);
}

void gen6_emit_null_depth_buffer(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x79050005);
    OUT_BATCH(0xe0040000); /* surface type null, format 1 */
    pipeline_emit_zeros(batch, 5);

    OUT_BATCH(0x79100000); /* clear parameters */
    OUT_BATCH(0);
}

/* The depth-stencil and colour-calculator state share the zeroed block. */
void gen6_emit_cc(struct zelto_batchbuffer *batch, uint32_t blend, uint32_t cc)
{
    OUT_BATCH(0x780e0002);
    OUT_BATCH(blend | 1);
    OUT_BATCH(cc | 1);
    OUT_BATCH(cc | 1);
}

void gen6_emit_sampler(struct zelto_batchbuffer *batch, uint32_t state)
{
    gen6_emit_third_pointer(batch, 0x78021002, state); /* pixel-shader sampler changed */
}

void gen6_emit_sf(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x78130012);
    OUT_BATCH(0x00400810); /* one attribute, read length 1, read offset 1 */
    OUT_BATCH(0);
    OUT_BATCH(0x20000000); /* no culling */
    OUT_BATCH(0x04000000);
    pipeline_emit_zeros(batch, 15);
}

void gen6_emit_wm(struct zelto_batchbuffer *batch, uint32_t kernel)
{
    OUT_BATCH(0x78140007);
    OUT_BATCH(kernel);
    OUT_BATCH(0x08080000); /* one sampler, two binding-table entries */
    OUT_BATCH(0);
    OUT_BATCH(0x00060000); /* payload from register 6 */
    OUT_BATCH(0x4e080002); /* 40 threads, dispatch on, 16 pixels */
    OUT_BATCH(0x00100400); /* one attribute, perspective barycentrics */
    OUT_BATCH(0);
    OUT_BATCH(0);
}

void gen6_emit_vertex_elements(struct zelto_batchbuffer *batch)
{
    /* position x, y, 1, 1; source s, t as two floats, then 0, 0 */
    pipeline_emit_vertex_elements(batch, 0x11330000, 0x02850004, 0x11220000);
}

void gen6_emit_binding_table(struct zelto_batchbuffer *batch, uint32_t wm_table)
{
    gen6_emit_third_pointer(batch, 0x78011002, wm_table); /* pixel-shader table changed */
}

/* The vertex buffer spans the batch object; the vertices lie in it. */
void gen6_emit_vertex_buffer(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x78080003);
    OUT_BATCH(0x0000000c); /* buffer 0, pitch 12 */
    OUT_RELOC(batch->bo, ZQ70_GEM_DOMAIN_VERTEX, 0, 0);
    OUT_RELOC(batch->bo, ZQ70_GEM_DOMAIN_VERTEX, 0, (uint64_t)batch->bo->size - 1);
    OUT_BATCH(0);
}

/* A sequential rectangle list of three vertices; returns the offset of the
 * start-vertex dword, written once the vertices have their place. */
uint32_t gen6_emit_primitive(struct zelto_batchbuffer *batch)
{
    uint32_t offset;

    OUT_BATCH(0x7b003c04);
    OUT_BATCH(3); /* vertex count */
    offset = batch_used(batch);
    OUT_BATCH(0); /* start vertex */
    OUT_BATCH(1); /* instances */
    OUT_BATCH(0);
    OUT_BATCH(0);

    return offset;
}

void gen6_render_flush(struct zelto_batchbuffer *batch, drm_zelto_context *context,
                       uint32_t batch_end)
{
    pipeline_assert_submitted(batch, pipeline_submit_copy(batch, context, batch_end));
}

} // namespace

void gen6_render_copyfunc(struct zelto_batchbuffer *batch, drm_zelto_context *context,
                          struct vrk_buf *src, unsigned src_x, unsigned src_y, unsigned width,
                          unsigned height, struct vrk_buf *dst, unsigned dst_x, unsigned dst_y)
{
    uint32_t wm_state, wm_kernel, wm_table;
    uint32_t wm_sampler, cc_vp, cc_blend, offset;
    uint32_t batch_end;

    zelto_batchbuffer_flush_with_context(batch, context);

    batch_move_to(batch, GEN6_STATE_START);
    wm_state = batch_offset(batch, batch_alloc(batch, 64, 64));
    wm_table = gen6_bind_surfaces(batch, src, dst);
    wm_kernel = gen6_create_kernel(batch);
    wm_sampler = gen6_create_sampler(batch, SAMPLER_FILTER_NEAREST, SAMPLER_EXTEND_NONE);
    cc_vp = gen6_create_cc_viewport(batch);
    cc_blend = gen6_create_cc_blend(batch);

    batch->ptr = batch->buffer;

    gen6_emit_invariant(batch);
    gen6_emit_state_base_address(batch);
    gen6_emit_sip(batch);
    gen6_emit_urb(batch);
    gen6_emit_viewports(batch, cc_vp);
    gen6_emit_vs(batch);
    gen6_emit_gs(batch);
    gen6_emit_clip(batch);
    gen6_emit_wm_constants(batch);
    gen6_emit_null_depth_buffer(batch);
    gen6_emit_drawing_rectangle(batch, dst);
    gen6_emit_cc(batch, cc_blend, wm_state);
    gen6_emit_sampler(batch, wm_sampler);
    gen6_emit_sf(batch);
    gen6_emit_wm(batch, wm_kernel);
    gen6_emit_vertex_elements(batch);
    gen6_emit_binding_table(batch, wm_table);
    gen6_emit_vertex_buffer(batch);
    offset = gen6_emit_primitive(batch);

    OUT_BATCH(MI_BATCH_BUFFER_END);
    batch_end = batch_align(batch, 8);

    /* The vertex buffer starts at the batch object: vertex n lies at byte
     * 12 n, so the vertices go to the first multiple of 12 behind the
     * commands, outside the executed length but inside the upload. */
    *(uint32_t *)(batch->buffer + offset) = batch_round_upto(batch, 12) / 12;
    emit_copy_vertices_2s_normalized(batch, src, src_x, src_y, dst_x, dst_y, width, height);

    gen6_render_flush(batch, context, batch_end);
    zelto_batchbuffer_reset(batch);
}
