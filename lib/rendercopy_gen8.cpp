/*
 * Render copy on generation 8. All indirect state, the vertices included,
 * is built first from the state split, then the commands from byte 0;
 * every stage but the pixel shader is programmed off, and addresses are 64
 * bits wide. Each state record is annotated with its kind and extent, for
 * the buffer manager's command-stream dumps.
 *
 * The records' offsets and the annotations live in this module between the
 * state and the commands of one copy: two copies must not run at once.
 */
#include "rendercopy_gen8.h"

#include "pipeline_kernels.h"
#include "pipeline_state.h"

#include "vrk_aux.h"

/* 32-bit B8G8R8A8, unsigned normalised. */
#define GEN8_SURFACEFORMAT_B8G8R8A8_UNORM 0xc0
// Fits the 3-bit wrap fields in the sampler's last dword.
#define GEN8_TEXCOORDMODE_CLAMP 2

namespace {

// Four dwords, with fields listed from the lowest bit up. The widths in each inner struct add up
// to 32, so a widened field must take its bits from a neighbour or a pad. The size check below
// catches a spill into a fifth dword, but not two swapped fields.
struct gen8_sampler_state {
    struct {
        uint32_t aniso_algorithm : 1;
        uint32_t lod_bias : 13;
        uint32_t min_filter : 3;
        uint32_t mag_filter : 3;
        uint32_t mip_filter : 2;
        uint32_t base_level : 5;
        uint32_t lod_preclamp : 2;
        uint32_t default_color_mode : 1;
        uint32_t pad0 : 1;
        uint32_t disable : 1;
    } ss0;
    struct {
        uint32_t cube_control_mode : 1;
        uint32_t shadow_function : 3;
        uint32_t chromakey_mode : 1;
        uint32_t chromakey_index : 2;
        uint32_t chromakey_enable : 1;
        uint32_t max_lod : 12;
        uint32_t min_lod : 12;
    } ss1;
    struct {
        uint32_t lod_clamp_mag_mode : 1;
        uint32_t flexible_filter_valign : 1;
        uint32_t flexible_filter_halign : 1;
        uint32_t flexible_filter_coeff_size : 1;
        uint32_t flexible_filter_mode : 1;
        uint32_t pad1 : 1;
        uint32_t indirect_state_ptr : 18;
        uint32_t pad0 : 2;
        uint32_t sep_filter_height : 2;
        uint32_t sep_filter_width : 2;
        uint32_t sep_filter_coeff_table_size : 2;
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
        uint32_t pad0 : 2;
        uint32_t non_sep_filter_footprint_mask : 8;
    } ss3;
};
static_assert(sizeof(struct gen8_sampler_state) == 16);

// One dword shared by the targets, then a pair of dwords for each of 16 targets: 4 + 16 * 8 = 132
// bytes.
struct gen8_blend_state {
    struct {
        uint32_t pad0 : 19;
        uint32_t y_dither_offset : 2;
        uint32_t x_dither_offset : 2;
        uint32_t dither_enable : 1;
        uint32_t alpha_test_func : 3;
        uint32_t alpha_test : 1;
        uint32_t alpha_to_coverage_dither : 1;
        uint32_t alpha_to_one : 1;
        uint32_t ia_blend : 1;
        uint32_t alpha_to_coverage : 1;
    } bs0;
    struct {
        struct {
            uint32_t write_disable_blue : 1;
            uint32_t write_disable_green : 1;
            uint32_t write_disable_red : 1;
            uint32_t write_disable_alpha : 1;
            uint32_t pad1 : 1;
            uint32_t alpha_blend_func : 3;
            uint32_t dest_alpha_blend_factor : 5;
            uint32_t source_alpha_blend_factor : 5;
            uint32_t color_blend_func : 3;
            uint32_t dest_blend_factor : 5;
            uint32_t source_blend_factor : 5;
            uint32_t color_buffer_blend : 1;
        } ctrl0;
        struct {
            uint32_t post_blend_color_clamp : 1;
            uint32_t pre_blend_color_clamp : 1;
            uint32_t color_clamp_range : 2;
            uint32_t pre_blend_source_only_clamp : 1;
            uint32_t pad0 : 22;
            uint32_t logic_op_func : 4;
            uint32_t logic_op_enable : 1;
        } ctrl1;
    } bs[16];
};
static_assert(sizeof(struct gen8_blend_state) == 132);

// Two dwords and four floats, 24 bytes. The union lets the alpha reference be a float or an 8-bit
// integer without moving the constants behind it.
struct gen6_color_calc_state {
    struct {
        uint32_t alpha_test_format : 1;
        uint32_t pad0 : 14;
        uint32_t round_disable : 1;
        uint32_t bf_stencil_ref : 8;
        uint32_t stencil_ref : 8;
    } cc0;
    union {
        float alpha_ref_f;
        struct {
            uint32_t ui : 8;
            uint32_t pad0 : 24;
        } alpha_ref_fi;
    } cc1;
    float constant_r;
    float constant_g;
    float constant_b;
    float constant_a;
};
static_assert(sizeof(struct gen6_color_calc_state) == 24);

// The six matrix floats and two pad dwords fill 32 bytes, so the guardband starts at byte 32; the
// last pad rounds the record up to 64.
struct gen7_sf_clip_viewport {
    struct {
        float m00;
        float m11;
        float m22;
        float m30;
        float m31;
        float m32;
    } viewport;
    uint32_t pad0[2];
    struct {
        float xmin;
        float xmax;
        float ymin;
        float ymax;
    } guardband;
    float pad1[4];
};
static_assert(sizeof(struct gen7_sf_clip_viewport) == 64);

struct gen6_scissor_rect {
    uint32_t xmin : 16;
    uint32_t ymin : 16;
    uint32_t xmax : 16;
    uint32_t ymax : 16;
};
static_assert(sizeof(struct gen6_scissor_rect) == 8);

/* Kinds of annotated blocks: type << 16 | subtype. */
enum aub_state_struct_type {
    AUB_TRACE_VS_STATE = 0x0e000001,
    AUB_TRACE_GS_STATE = 0x0e000002,
    AUB_TRACE_CLIP_STATE = 0x0e000003,
    AUB_TRACE_SF_STATE = 0x0e000004,
    AUB_TRACE_WM_STATE = 0x0e000005,
    AUB_TRACE_CC_STATE = 0x0e000006,
    AUB_TRACE_CLIP_VP_STATE = 0x0e000007,
    AUB_TRACE_SF_VP_STATE = 0x0e000008,
    AUB_TRACE_CC_VP_STATE = 0x0e000009,
    AUB_TRACE_SAMPLER_STATE = 0x0e00000a,
    AUB_TRACE_KERNEL_INSTRUCTIONS = 0x0e00000b,
    AUB_TRACE_SCRATCH_SPACE = 0x0e00000c,
    AUB_TRACE_SAMPLER_DEFAULT_COLOR = 0x0e00000d,
    AUB_TRACE_SCISSOR_STATE = 0x0e000015,
    AUB_TRACE_BLEND_STATE = 0x0e000016,
    AUB_TRACE_DEPTH_STENCIL_STATE = 0x0e000017,
    AUB_TRACE_VERTEX_BUFFER = 0x05000000,
    AUB_TRACE_BINDING_TABLE = 0x0f000100,
    AUB_TRACE_SURFACE_STATE = 0x0f000200,
    AUB_TRACE_VS_CONSTANTS = 0x0b000000,
    AUB_TRACE_WM_CONSTANTS = 0x0b000001,
};

// AUB_TRACE_SURFACE_STATE, 0x0f000200, splits into type 0x0f00 and subtype 0x0200. The cast keeps
// the shift unsigned.
#define AUB_TRACE_TYPE(t) ((uint32_t)(t) >> 16)
#define AUB_TRACE_SUBTYPE(t) ((uint32_t)(t)&0xffff)

/* The type of the entry that covers the commands. */
#define AUB_TRACE_TYPE_BATCH 0x100

// One entry for the commands and two for each of up to 16 records: 1 + 2 * 16 = 33. A copy that
// gains state records may have to raise this.
#define MAX_ANNOTATIONS 33

struct annotations_context {
    drm_zelto_aub_annotation annotations[MAX_ANNOTATIONS];
    // Next free entry, and so also the number of entries in use when the list is handed over.
    int index;
    uint32_t offset;
};

/* Offsets of the current copy's records, from the state to the commands. */
struct {
    // Written by gen6_create_cc_state and gen8_create_blend_state, read by gen8_emit_cc. A command
    // emitted before its record is built would carry the previous copy's offset.
    uint32_t cc_state;
    uint32_t blend_state;
} cc;

struct {
    // Filled by the two viewport creators and read directly by gen8_render_copyfunc when it emits
    // the viewport pointers.
    uint32_t cc_state;
    uint32_t sf_clip_state;
} viewport;

// Shared by the helpers below, which take no annotation context of their own; gen8_render_copyfunc
// has to reset it before the first record is allocated.
struct annotations_context aub_annotations;

/* Entry 0 is kept for the commands. */
void annotation_init(struct annotations_context *ctx)
{
    // Entries of an earlier copy are not cleared, just overwritten as the index climbs again.
    ctx->index = 1;
}

void add_annotation(drm_zelto_aub_annotation *a, uint32_t type, uint32_t subtype,
                    uint32_t ending_offset)
{
    // An entry holds where its block ends, not where it starts: it begins at the end of the entry
    // before it. Entries therefore have to be added in rising offset order.
    a->type = type;
    a->subtype = subtype;
    a->ending_offset = ending_offset;
}

/* The untyped gap up to the record, then the record. */
void annotation_add_state(struct annotations_context *ctx, uint32_t state_type,
                          uint32_t start_offset, uint32_t size)
{
    // Room for both entries is checked before either is written: index 31 still passes and fills
    // entries 31 and 32, index 33 stops the test.
    vrk_assert(ctx->index + 2 <= MAX_ANNOTATIONS);

    // A 64-byte record at offset 2112 gives a gap ending at 2112 and a record ending at 2176.
    // Alignment padding between two records falls into the gap.
    add_annotation(&ctx->annotations[ctx->index++], 0, 0, start_offset);
    add_annotation(&ctx->annotations[ctx->index++], AUB_TRACE_TYPE(state_type),
                   AUB_TRACE_SUBTYPE(state_type), start_offset + size);
}

void annotation_add_batch(struct annotations_context *ctx, uint32_t size)
{
    // Written last, because the commands' length is known only then, yet it has to be entry 0
    // since the commands start at byte 0. The first record's gap entry then covers the space
    // between the commands and the state.
    add_annotation(&ctx->annotations[0], AUB_TRACE_TYPE_BATCH, 0, size);
}

void annotation_flush(struct annotations_context *ctx, struct zelto_batchbuffer *batch)
{
    // The list is built on every copy, but handed over only when dumping is switched on.
    if (!vrk_aub_dump_enabled())
        return;

    // The count includes entry 0, so annotation_add_batch must have run before this.
    drm_zelto_bufmgr_gem_set_aub_annotations(batch->bo, ctx->annotations, (unsigned)ctx->index);
}

/* A zeroed record of size bytes, annotated as state_type. */
void *gen8_alloc_state(struct zelto_batchbuffer *batch, uint32_t size, uint32_t align,
                       uint32_t state_type)
{
    // Callers set just the fields that differ from zero and leave the rest to the zeroed record,
    // so a field missing from a creator below means zero, not undefined.
    void *ptr = batch_alloc(batch, size, align);

    annotation_add_state(&aub_annotations, state_type, batch_offset(batch, ptr), size);
    return ptr;
}

// Handed to pipeline_bind_copy_surfaces as a callback, so its parameters and result must keep the
// type expected there. The result is the record's offset in the batch, not a pointer.
uint32_t gen8_bind_buf(struct zelto_batchbuffer *batch, struct vrk_buf *buf, uint32_t format,
                       int is_dst)
{
    struct gen8_surface_state *ss;
    int ret;

    ss = (struct gen8_surface_state *)gen8_alloc_state(batch, sizeof(*ss), 64,
                                                       AUB_TRACE_SURFACE_STATE);
    // Any result but zero stops the test, so no offset of a half-built surface record is returned.
    ret = gen8_init_surface_state(batch, ss, buf, format, is_dst);
    vrk_assert(ret == 0);

    return batch_offset(batch, ss);
}

uint32_t gen8_bind_surfaces(struct zelto_batchbuffer *batch, struct vrk_buf *src,
                            struct vrk_buf *dst)
{
    uint32_t *binding_table;

    // Eight bytes are two 32-bit entries, the same two that gen8_emit_ps announces to the pixel
    // shader. The table is allocated before the surface records, which keeps the annotations in
    // rising order.
    binding_table = (uint32_t *)gen8_alloc_state(batch, 8, 32, AUB_TRACE_BINDING_TABLE);
    return pipeline_bind_copy_surfaces(batch, binding_table, gen8_bind_buf,
                                       GEN8_SURFACEFORMAT_B8G8R8A8_UNORM, src, dst);
}

/* Nearest filtering, clamped, in normalised coordinates. */
uint32_t gen8_create_sampler(struct zelto_batchbuffer *batch)
{
    struct gen8_sampler_state *ss;

    ss = (struct gen8_sampler_state *)gen8_alloc_state(batch, sizeof(*ss), 64,
                                                       AUB_TRACE_SAMPLER_STATE);
    // The filter fields and non_normalized_coord stay zero, which selects nearest filtering and
    // normalised coordinates. The latter has to match the vertices, whose source coordinates are
    // written normalised.
    ss->ss3.r_wrap_mode = GEN8_TEXCOORDMODE_CLAMP;
    ss->ss3.t_wrap_mode = GEN8_TEXCOORDMODE_CLAMP;
    ss->ss3.s_wrap_mode = GEN8_TEXCOORDMODE_CLAMP;

    return batch_offset(batch, ss);
}

uint32_t gen8_fill_ps(struct zelto_batchbuffer *batch, const void *kernel, uint32_t size)
{
    // The kernel is copied rather than allocated through gen8_alloc_state, so it is annotated by
    // hand with the same offset and size.
    uint32_t offset = batch_copy(batch, kernel, size, 64);

    annotation_add_state(&aub_annotations, AUB_TRACE_KERNEL_INSTRUCTIONS, offset, size);
    return offset;
}

uint32_t gen7_fill_vertex_buffer_data(struct zelto_batchbuffer *batch, struct vrk_buf *src,
                                      unsigned src_x, unsigned src_y, unsigned dst_x,
                                      unsigned dst_y, unsigned width, unsigned height)
{
    // Aligning first makes the returned offset the exact start of the vertices, the one
    // gen8_emit_vertex_buffer points at.
    uint32_t offset = batch_align(batch, 8);

    emit_copy_vertices_2s_normalized(batch, src, src_x, src_y, dst_x, dst_y, width, height);
    // The length is taken from how far the batch moved: from 2560 to 2596 is 36 bytes, three
    // vertices of 12.
    annotation_add_state(&aub_annotations, AUB_TRACE_VERTEX_BUFFER, offset,
                         batch_used(batch) - offset);
    return offset;
}

void gen6_create_cc_state(struct zelto_batchbuffer *batch)
{
    // Nothing is filled in: the stencil references, the alpha reference and the blend constants
    // all stay zero.
    void *cc_state =
        gen8_alloc_state(batch, sizeof(struct gen6_color_calc_state), 64, AUB_TRACE_CC_STATE);

    cc.cc_state = batch_offset(batch, cc_state);
}

/* Every render target: source one, destination zero, blending off. */
void gen8_create_blend_state(struct zelto_batchbuffer *batch)
{
    struct gen8_blend_state *blend;

    blend = (struct gen8_blend_state *)gen8_alloc_state(batch, sizeof(*blend), 64,
                                                        AUB_TRACE_BLEND_STATE);
    // The bound is the length of the bs array. The write_disable bits stay zero, so red, green,
    // blue and alpha are all written.
    for (int i = 0; i < 16; i++) {
        blend->bs[i].ctrl0.dest_blend_factor = GEN6_BLENDFACTOR_ZERO;
        blend->bs[i].ctrl0.source_blend_factor = GEN6_BLENDFACTOR_ONE;
        blend->bs[i].ctrl0.color_blend_func = GEN6_BLENDFUNCTION_ADD;
        blend->bs[i].ctrl0.color_buffer_blend = 0;
        blend->bs[i].ctrl1.pre_blend_color_clamp = 1;
    }

    cc.blend_state = batch_offset(batch, blend);
}

void gen8_create_cc_viewport(struct zelto_batchbuffer *batch)
{
    // The record comes from a shared helper instead of gen8_alloc_state, so its annotation is
    // added here. Leaving it out would make the next gap entry swallow it.
    viewport.cc_state = gen6_create_cc_viewport(batch);
    annotation_add_state(&aub_annotations, AUB_TRACE_CC_VP_STATE, viewport.cc_state,
                         sizeof(struct gen6_cc_viewport));
}

void gen7_create_sf_clip_viewport(struct zelto_batchbuffer *batch)
{
    struct gen7_sf_clip_viewport *vp;

    vp = (struct gen7_sf_clip_viewport *)gen8_alloc_state(batch, sizeof(*vp), 64,
                                                          AUB_TRACE_CLIP_VP_STATE);
    // The guardband spans 0 to 1 in both directions, while the matrix floats keep their zeros. The
    // record is annotated with the clip kind although it carries the sf part as well.
    vp->guardband.xmin = 0;
    vp->guardband.xmax = 1.0f;
    vp->guardband.ymin = 0;
    vp->guardband.ymax = 1.0f;

    viewport.sf_clip_state = batch_offset(batch, vp);
}

uint32_t gen6_create_scissor_rect(struct zelto_batchbuffer *batch)
{
    // The rectangle stays zeroed. Its offset is returned instead of being kept in the module, and
    // the caller emits it later.
    return batch_offset(batch, gen8_alloc_state(batch, sizeof(struct gen6_scissor_rect), 64,
                                                AUB_TRACE_SCISSOR_STATE));
}

void gen8_emit_sip(struct zelto_batchbuffer *batch)
{
    // The low byte of such a header is the command's length in dwords minus two: 0x61020001
    // followed by two dwords is three long. Changing the number of dwords behind a header means
    // changing that byte too, or the parser loses its place in the stream.
    pipeline_emit_off(batch, 0x61020001, 2);
}

/* No push constants for any stage. */
void gen7_emit_push_constants(struct zelto_batchbuffer *batch)
{
    // The bound is inclusive: five headers, 0x7912 to 0x7916 in the upper half, each followed by
    // one zero dword.
    for (uint32_t header = 0x79120000; header <= 0x79160000; header += 0x10000)
        pipeline_emit_off(batch, header, 1);
}

/* Vertex-shader entries only; the others start behind them, empty. */
void gen7_emit_urb(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x78300000); /* vertex shader: start 2, size field 1, 64 entries */
    // The three fields combine as 2 << 25 | 1 << 16 | 64 = 0x04010040.
    OUT_BATCH(0x04010040);
    OUT_BATCH(0x78330000); /* geometry shader */
    OUT_BATCH(0x04000000);
    OUT_BATCH(0x78310000); /* hull shader */
    OUT_BATCH(0x04000000);
    OUT_BATCH(0x78320000); /* domain shader */
    OUT_BATCH(0x04000000);
}

void gen8_emit_cc(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x78240000);
    // Bit 0 marks the pointer as valid. The records are aligned to 64 bytes, so the low six bits
    // of an offset are free: offset 0x8c0 goes out as 0x8c1.
    OUT_BATCH(cc.blend_state | 1);

    OUT_BATCH(0x780e0000);
    OUT_BATCH(cc.cc_state | 1);
}

void gen8_emit_multisample(struct zelto_batchbuffer *batch)
{
    // Zero selects one sample per pixel, and the mask that follows accordingly enables just sample
    // 0.
    pipeline_emit_off(batch, 0x780d0000, 1);

    OUT_BATCH(0x78180000); /* sample mask */
    OUT_BATCH(1);
}

/* A shader stage off: its constants, the stage, its binding-table and
 * sampler pointers. */
void gen8_emit_stage_off(struct zelto_batchbuffer *batch, uint32_t constants, uint32_t stage,
                         int stage_len, uint32_t binding_table, uint32_t sampler)
{
    // The constants command has 10 dwords behind its header for every stage passed in here. The
    // stage command differs in length, so stage_len must agree with the low byte of stage:
    // 0x781b0007 goes with 8.
    pipeline_emit_off(batch, constants, 10);
    pipeline_emit_off(batch, stage, stage_len);
    pipeline_emit_off(batch, binding_table, 1);
    pipeline_emit_off(batch, sampler, 1);
}

void gen8_emit_wm_hz_op(struct zelto_batchbuffer *batch)
{
    // Zeroed so that no depth clear or resolve operation is in force during the draw.
    pipeline_emit_off(batch, 0x78520003, 4);
}

void gen8_emit_hs(struct zelto_batchbuffer *batch)
{
    gen8_emit_stage_off(batch, 0x78190009, 0x781b0007, 8, 0x78270000, 0x782c0000);
}

void gen8_emit_gs(struct zelto_batchbuffer *batch)
{
    // The geometry shader's command is one dword longer than the hull and domain shaders': length
    // byte 8, so 9 dwords follow.
    gen8_emit_stage_off(batch, 0x78160009, 0x78110008, 9, 0x78290000, 0x782e0000);
}

void gen8_emit_ds(struct zelto_batchbuffer *batch)
{
    gen8_emit_stage_off(batch, 0x781a0009, 0x781d0007, 8, 0x78280000, 0x782d0000);
}

void gen8_emit_vs(struct zelto_batchbuffer *batch)
{
    // Spelled out instead of calling gen8_emit_stage_off because the order differs: here the two
    // pointers go ahead of the constants and the stage.
    pipeline_emit_off(batch, 0x78260000, 1);  /* binding table */
    pipeline_emit_off(batch, 0x782b0000, 1);  /* sampler */
    pipeline_emit_off(batch, 0x78150009, 10); /* constants */
    pipeline_emit_off(batch, 0x78100007, 8);
}

void gen8_emit_null_state(struct zelto_batchbuffer *batch)
{
    // With these stages off, fetched vertices travel on unchanged, so the layout set by
    // gen6_emit_vertex_elements is what the later fixed-function stages receive.
    gen8_emit_wm_hz_op(batch);
    gen8_emit_hs(batch);
    pipeline_emit_off(batch, 0x781c0002, 3); /* tessellator */
    gen8_emit_gs(batch);
    gen8_emit_ds(batch);
    gen8_emit_vs(batch);
}

void gen7_emit_clip(struct zelto_batchbuffer *batch)
{
    // The clipper is left off and passes the rectangle through, so the vertices have to arrive
    // ready for rasterising.
    pipeline_emit_off(batch, 0x78120002, 3);
}

void gen8_emit_sf(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x781f0002);
    OUT_BATCH(0x30400820);
    OUT_BATCH(0);
    OUT_BATCH(0);

    pipeline_emit_off(batch, 0x78510009, 10);

    OUT_BATCH(0x78500003);
    OUT_BATCH(0x00210000);
    // Completes the command above: header, one dword and these three make five, matching length
    // byte 3.
    pipeline_emit_zeros(batch, 3);

    pipeline_emit_off(batch, 0x78130002, 3);
}

void gen8_emit_ps(struct zelto_batchbuffer *batch, uint32_t kernel)
{
    OUT_BATCH(0x78140000);
    OUT_BATCH(0x00000800);

    pipeline_emit_off(batch, 0x78170009, 10); /* constants */

    OUT_BATCH(0x7820000a);
    // An offset from the start of the batch, followed by the zero upper half of a 64-bit address.
    // It is emitted without a relocation and so depends on the base addresses set earlier in the
    // stream.
    OUT_BATCH(kernel);
    OUT_BATCH(0);
    // The counts combine as 1 << 27 | 2 << 18 = 0x08080000. They must follow gen8_create_sampler
    // and the two-entry table of gen8_bind_surfaces if either grows.
    OUT_BATCH(0x08080000); /* one sampler, two binding-table entries */
    OUT_BATCH(0);
    OUT_BATCH(0);
    OUT_BATCH(0x1f000002);
    OUT_BATCH(0x00060000); /* payload from register 6 */
    // Header, seven dwords and these four make 12, matching length byte 0x0a.
    pipeline_emit_zeros(batch, 4);

    OUT_BATCH(0x784d0000);
    OUT_BATCH(0x40000000);

    OUT_BATCH(0x784f0000);
    OUT_BATCH(0x80000100);
}

void gen8_emit_depth(struct zelto_batchbuffer *batch)
{
    // Four commands of 3, 8, 5 and 5 dwords, zero behind their headers, so the copy neither tests
    // nor writes depth or stencil.
    pipeline_emit_off(batch, 0x784e0001, 2);
    pipeline_emit_off(batch, 0x78050006, 7);
    pipeline_emit_off(batch, 0x78070003, 4);
    pipeline_emit_off(batch, 0x78060003, 4);
}

void gen7_emit_clear(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x78040001);
    OUT_BATCH(0);
    OUT_BATCH(1);
}

void gen8_emit_vertex_buffer(struct zelto_batchbuffer *batch, uint32_t offset)
{
    OUT_BATCH(0x78080003);
    // The pitch of 12 is 4 bytes of destination position plus two 4-byte floats of source
    // coordinate, which is why the second vertex element starts at byte 4.
    OUT_BATCH(0x0000400c); /* buffer 0, address modify, pitch 12 */
    // The vertices sit in the batch itself, so the relocation targets the batch's own buffer; the
    // write domain is 0 because they are just read. The address fills two dwords, bringing the
    // command to the five its length byte 3 announces.
    OUT_RELOC(batch->bo, ZQ70_GEM_DOMAIN_VERTEX, 0, offset);
    // Three corners describe a rectangle in a rectangle list; the hardware derives the fourth.
    OUT_BATCH(3 * 12); /* bytes */
}

void gen6_emit_vertex_elements(struct zelto_batchbuffer *batch)
{
    /* position x, y, 0, 1; source s, t as two floats, then 0, 1 */
    pipeline_emit_vertex_elements(batch, 0x11230000, 0x02850004, 0x11230000);
}

void gen8_emit_vf_topology(struct zelto_batchbuffer *batch)
{
    // The topology has a command of its own, which must be in the stream before
    // gen8_emit_primitive draws.
    OUT_BATCH(0x784b0000);
    OUT_BATCH(0x0000000f); /* rectangle list */
}

void gen8_emit_primitive(struct zelto_batchbuffer *batch)
{
    pipeline_emit_off(batch, 0x78490001, 2);

    // This starts the drawing: one instance of three vertices from vertex 0, which is one
    // rectangle. It uses the state in force at this point, so state emitted after it would miss
    // the copy.
    OUT_BATCH(0x7b000005);
    OUT_BATCH(0);
    OUT_BATCH(3); /* vertex count */
    OUT_BATCH(0); /* start vertex */
    OUT_BATCH(1); /* instances */
    OUT_BATCH(0);
    OUT_BATCH(0);
}

void gen6_render_flush(struct zelto_batchbuffer *batch, drm_zelto_context *context,
                       uint32_t batch_end)
{
    // The submission runs first and its result goes straight into the assertion, so a failed
    // submission does not go unnoticed.
    pipeline_assert_submitted(batch, pipeline_submit_copy(batch, context, batch_end));
}

} // namespace

void gen8_render_copyfunc(struct zelto_batchbuffer *batch, drm_zelto_context *context,
                          struct vrk_buf *src, unsigned src_x, unsigned src_y, unsigned width,
                          unsigned height, struct vrk_buf *dst, unsigned dst_x, unsigned dst_y)
{
    struct zelto_kernel kernel = zelto_kernel(ZELTO_KERNEL_GEN8_RENDER_COPY);
    uint32_t ps_sampler_state, ps_kernel_off, ps_binding_table;
    uint32_t scissor_state, vertex_buffer;
    uint32_t batch_end;

    // Commands already in the batch go out first, under the caller's context. The copy rewinds to
    // byte 0 below and would overwrite them.
    zelto_batchbuffer_flush_with_context(batch, context);

    annotation_init(&aub_annotations);
    // State starts at the split and commands at byte 0, so both can share one buffer. The state
    // comes first because the commands contain its offsets.
    batch_move_to(batch, BATCH_STATE_SPLIT);

    ps_binding_table = gen8_bind_surfaces(batch, src, dst);
    ps_sampler_state = gen8_create_sampler(batch);
    ps_kernel_off = gen8_fill_ps(batch, kernel.words, kernel.size);
    vertex_buffer =
        gen7_fill_vertex_buffer_data(batch, src, src_x, src_y, dst_x, dst_y, width, height);
    gen6_create_cc_state(batch);
    gen8_create_blend_state(batch);
    gen8_create_cc_viewport(batch);
    gen7_create_sf_clip_viewport(batch);
    scissor_state = gen6_create_scissor_rect(batch);

    // The state must end short of element 4095; the command half is checked separately once it is
    // complete.
    vrk_assert(batch->ptr < &batch->buffer[4095]);
    // Back to the start for the commands. The state above the split stays in place.
    batch->ptr = batch->buffer;

    OUT_BATCH(0x69040000); /* pipeline select: 3D */
    gen8_emit_sip(batch);
    gen7_emit_push_constants(batch);
    // State pointers such as those that follow are plain offsets, so the bases they are relative
    // to have to be programmed before them.
    gen8_emit_state_base_address(batch);

    OUT_BATCH(0x78230000);
    OUT_BATCH(viewport.cc_state);
    OUT_BATCH(0x78210000);
    OUT_BATCH(viewport.sf_clip_state);

    gen7_emit_urb(batch);
    gen8_emit_cc(batch);
    gen8_emit_multisample(batch);
    gen8_emit_null_state(batch);

    pipeline_emit_off(batch, 0x781e0003, 4); /* stream-out */

    gen7_emit_clip(batch);
    gen8_emit_sf(batch);

    OUT_BATCH(0x782a0000);
    // Offsets kept in locals since the state was built; unlike the blend and colour-calc pointers
    // they carry no valid bit.
    OUT_BATCH(ps_binding_table);
    OUT_BATCH(0x782f0000);
    OUT_BATCH(ps_sampler_state);

    gen8_emit_ps(batch, ps_kernel_off);

    OUT_BATCH(0x780f0000);
    OUT_BATCH(scissor_state);

    gen8_emit_depth(batch);
    gen7_emit_clear(batch);
    gen6_emit_drawing_rectangle(batch, dst);
    gen8_emit_vertex_buffer(batch, vertex_buffer);
    gen6_emit_vertex_elements(batch);
    gen8_emit_vf_topology(batch);
    // Last of the pipeline commands, since it draws with everything programmed above.
    gen8_emit_primitive(batch);

    OUT_BATCH(MI_BATCH_BUFFER_END);

    // The submitted length must be a multiple of 8 bytes: commands ending at byte 1004 are padded
    // to 1008.
    batch_end = batch_align(batch, 8);
    // Commands reaching the split would have overwritten the binding table and the records behind
    // it.
    vrk_assert(batch_end < BATCH_STATE_SPLIT);
    // Entry 0 has to be filled before the flush passes the list on, and the flush has to come
    // before the submission it describes.
    annotation_add_batch(&aub_annotations, batch_end);
    annotation_flush(&aub_annotations, batch);

    gen6_render_flush(batch, context, batch_end);
    // Leaves the batch empty for its next user.
    zelto_batchbuffer_reset(batch);
}
