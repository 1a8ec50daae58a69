/*
 * What the render-copy and media-fill pipelines share: the split of the
 * 4096-byte batch image into commands (from byte 0) and indirect state
 * above them, the state allocator, the relocations that address surfaces
 * and the batch's own state, the corners of a copy, the commands and
 * records several generations emit alike, and the submission of a finished
 * image.
 *
 * Every function here is static: each pipeline module has its own copy, so
 * that no module ever links a helper of another with a different body.
 * Internal to the pipeline modules; not a public header.
 */
#ifndef PIPELINE_STATE_H
#define PIPELINE_STATE_H

#include "zelto_batchbuffer.h"
#include "zq70_drm.h"

#include <errno.h>
#include <string.h>

/* Indirect state starts here in the generation-7 and -8 copies and in the
 * fills; their commands must end below it. */
#define BATCH_STATE_SPLIT 2048

/*
 * The write position the allocator works on: the command position, except
 * in the generation-7 copy, which writes commands and state at the same time
 * and defines this as its state position before including the header.
 */
#ifndef PIPELINE_STATE_POS
#define PIPELINE_STATE_POS(batch) ((batch)->ptr)
#endif

/* ---- State allocation ---------------------------------------------------- */

static inline uint32_t batch_offset(struct zelto_batchbuffer *batch, const void *ptr)
{
    return (uint32_t)((const uint8_t *)ptr - batch->buffer);
}

static inline uint32_t batch_used(struct zelto_batchbuffer *batch)
{
    return batch_offset(batch, PIPELINE_STATE_POS(batch));
}

/* Moves the write position to offset. The position never leaves the image
 * (its end included), so nothing is ever written past the 4096 bytes. */
static inline uint32_t batch_move_to(struct zelto_batchbuffer *batch, uint32_t offset)
{
    vrk_assert(offset <= BATCH_SZ);
    PIPELINE_STATE_POS(batch) = batch->buffer + offset;
    return offset;
}

/* Rounds the write position up to a multiple of align, a power of two. */
static inline uint32_t batch_align(struct zelto_batchbuffer *batch, uint32_t align)
{
    return batch_move_to(batch, (batch_used(batch) + align - 1) & -align);
}

/* Rounds the write position up to a multiple of any positive divisor. */
static inline uint32_t batch_round_upto(struct zelto_batchbuffer *batch, uint32_t divisor)
{
    return batch_move_to(batch, (batch_used(batch) + divisor - 1) / divisor * divisor);
}

/* size zeroed bytes at the next multiple of align; the write position ends
 * behind them. The record is bounded inside the image before a byte of it
 * is written. */
static inline void *batch_alloc(struct zelto_batchbuffer *batch, uint32_t size, uint32_t align)
{
    uint32_t offset = batch_align(batch, align);
    uint8_t *ptr = batch->buffer + offset;

    vrk_assert(size <= BATCH_SZ - offset);
    memset(ptr, 0, size);
    PIPELINE_STATE_POS(batch) = ptr + size;
    return ptr;
}

static inline uint32_t batch_copy(struct zelto_batchbuffer *batch, const void *data, uint32_t size,
                                  uint32_t align)
{
    void *ptr = batch_alloc(batch, size, align);

    memcpy(ptr, data, size);
    return batch_offset(batch, ptr);
}

/* ---- Addresses ----------------------------------------------------------- */

/* Records the relocation of the surface-state base address at base_dword,
 * which already holds the presumed address: the destination is read and
 * written through the render cache, the source only read by the sampler. */
static inline int pipeline_reloc_surface(struct zelto_batchbuffer *batch, const void *base_dword,
                                         struct vrk_buf *buf, int is_dst)
{
    return drm_zelto_bo_emit_reloc(batch->bo, batch_offset(batch, base_dword), buf->bo, 0,
                                   is_dst ? ZQ70_GEM_DOMAIN_RENDER : ZQ70_GEM_DOMAIN_SAMPLER,
                                   is_dst ? ZQ70_GEM_DOMAIN_RENDER : 0);
}

/* ---- Submission ---------------------------------------------------------- */

/* Uploads the whole image, state behind the commands included, and executes
 * its first batch_end bytes on the default ring in context (which may be
 * none). The first failing call's result, else 0. */
static inline int pipeline_submit_copy(struct zelto_batchbuffer *batch, drm_zelto_context *context,
                                       uint32_t batch_end)
{
    int ret = drm_zelto_bo_subdata(batch->bo, 0, BATCH_SZ, batch->buffer);

    if (ret == 0)
        ret = drm_zelto_gem_bo_context_exec(batch->bo, context, (int)batch_end, 0);
    return ret;
}

/* The same for a fill: the default ring, no context, no clip rectangles. */
static inline int pipeline_submit_fill(struct zelto_batchbuffer *batch, uint32_t batch_end)
{
    int ret = drm_zelto_bo_subdata(batch->bo, 0, BATCH_SZ, batch->buffer);

    if (ret == 0)
        ret = drm_zelto_bo_mrb_exec(batch->bo, (int)batch_end, NULL, 0, 0, 0);
    return ret;
}

/*
 * Fails "ret == 0" in the calling function when the submission's result is
 * not 0. The batch starts over first, as the batch's own flush does on
 * failure: the next copy or fill begins by flushing what the batch holds,
 * and must not submit this dead image again.
 */
#define pipeline_assert_submitted(batch, submission)                                               \
    do {                                                                                           \
        int ret = (submission);                                                                    \
        if (ret != 0) {                                                                            \
            int __err = errno;                                                                     \
            zelto_batchbuffer_reset(batch);                                                        \
            errno = __err;                                                                         \
            __vrk_fail_assert(99, VRK_SOURCE_FILE, __LINE__, __func__, "ret == 0", NULL);          \
        }                                                                                          \
    } while (0)

/* ---- Copies: the binding table ------------------------------------------- */

/* How a copy binds one of its surfaces: its surface record, relocated, at
 * the returned offset. */
typedef uint32_t (*pipeline_bind_buf_fn)(struct zelto_batchbuffer *batch, struct vrk_buf *buf,
                                         uint32_t format, int is_dst);

/* Fills the binding table the caller allocated: entry 0 the render target,
 * entry 1 the texture, both in format. Returns the table's offset. */
static inline uint32_t pipeline_bind_copy_surfaces(struct zelto_batchbuffer *batch,
                                                   uint32_t *binding_table,
                                                   pipeline_bind_buf_fn bind_buf, uint32_t format,
                                                   struct vrk_buf *src, struct vrk_buf *dst)
{
    binding_table[0] = bind_buf(batch, dst, format, 1);
    binding_table[1] = bind_buf(batch, src, format, 0);

    return batch_offset(batch, binding_table);
}

/* ---- Copies: corners and vertices ---------------------------------------- */

/* One corner of the copied rectangle: where it lands and where it is read. */
struct copy_corner {
    unsigned dst_x, dst_y;
    unsigned src_x, src_y;
};

/* The three vertices of the rectangle primitive, in the order the GPU
 * completes the rectangle from: bottom right, bottom left, top left. */
static inline void copy_corners(struct copy_corner corners[3], unsigned src_x, unsigned src_y,
                                unsigned width, unsigned height, unsigned dst_x, unsigned dst_y)
{
    corners[0] = {dst_x + width, dst_y + height, src_x + width, src_y + height};
    corners[1] = {dst_x, dst_y + height, src_x, src_y + height};
    corners[2] = {dst_x, dst_y, src_x, src_y};
}

static inline uint32_t pipeline_float_bits(float f)
{
    uint32_t u;

    memcpy(&u, &f, sizeof(u));
    return u;
}

static inline void emit_vertex(struct zelto_batchbuffer *batch, float f)
{
    OUT_BATCH(pipeline_float_bits(f));
}

/* A source coordinate divided by the source's extent, in single precision. */
static inline void emit_vertex_normalized(struct zelto_batchbuffer *batch, float f, float total)
{
    OUT_BATCH(pipeline_float_bits(f / total));
}

/* Two signed 16-bit integers in one dword, x low; values are truncated. */
static inline uint32_t pipeline_pack_2s(unsigned x, unsigned y)
{
    return (x & 0xffff) | (y & 0xffff) << 16;
}

static inline void emit_vertex_2s(struct zelto_batchbuffer *batch, unsigned x, unsigned y)
{
    OUT_BATCH(pipeline_pack_2s(x, y));
}

/* The vertices of the generation-6 and -8 copies: 12 bytes each, the
 * destination as a 16-bit pair, the source normalised as two floats. */
static inline void emit_copy_vertices_2s_normalized(struct zelto_batchbuffer *batch,
                                                    struct vrk_buf *src, unsigned src_x,
                                                    unsigned src_y, unsigned dst_x, unsigned dst_y,
                                                    unsigned width, unsigned height)
{
    struct copy_corner corners[3];

    copy_corners(corners, src_x, src_y, width, height, dst_x, dst_y);
    for (int i = 0; i < 3; i++) {
        emit_vertex_2s(batch, corners[i].dst_x, corners[i].dst_y);
        emit_vertex_normalized(batch, (float)corners[i].src_x, (float)vrk_buf_width(src));
        emit_vertex_normalized(batch, (float)corners[i].src_y, (float)vrk_buf_height(src));
    }
}

/* ---- Generations 2 and 3: inline state ----------------------------------- */

/* The tiling bits of a map or colour buffer word: any tiling sets the
 * tiled bit, Y adds the walk bit. */
static inline uint32_t gen2_tiling_bits(struct vrk_buf *buf, uint32_t tiled, uint32_t walk)
{
    uint32_t bits = 0;

    if (buf->tiling != ZQ70_TILING_NONE)
        bits |= tiled;
    if (buf->tiling == ZQ70_TILING_Y)
        bits |= walk;
    return bits;
}

/* Texture map word A: size, format and the tiling bits. */
static inline uint32_t gen2_map_word_a(struct vrk_buf *buf, uint32_t format)
{
    return (vrk_buf_height(buf) - 1) << 21 | (vrk_buf_width(buf) - 1) << 10 | format |
           gen2_tiling_bits(buf, 2, 1);
}

/* Texture map word B: the pitch in dwords, minus one. */
static inline uint32_t gen2_map_word_b(struct vrk_buf *buf)
{
    return (buf->stride / 4 - 1) << 21;
}

/* The source's map as a texture map command carries it: the address, read
 * by the sampler, then words A and B. */
static inline void gen2_emit_map(struct zelto_batchbuffer *batch, struct vrk_buf *src,
                                 uint32_t format)
{
    OUT_RELOC(src->bo, ZQ70_GEM_DOMAIN_SAMPLER, 0, 0);
    OUT_BATCH(gen2_map_word_a(src, format));
    OUT_BATCH(gen2_map_word_b(src));
}

/* The colour buffer, its format and the drawing rectangle over all of it. */
static inline void gen2_emit_target(struct zelto_batchbuffer *batch, struct vrk_buf *dst)
{
    OUT_BATCH(0x7d8e0001);
    OUT_BATCH(0x03000000 | dst->stride | gen2_tiling_bits(dst, 0x00400000, 0x00200000));
    OUT_RELOC(dst->bo, ZQ70_GEM_DOMAIN_RENDER, ZQ70_GEM_DOMAIN_RENDER, 0);

    OUT_BATCH(0x7d850000);
    OUT_BATCH(0x00880300);

    OUT_BATCH(0x7d800003);
    OUT_BATCH(0);
    OUT_BATCH(0);
    OUT_BATCH((vrk_buf_height(dst) - 1) << 16 | (vrk_buf_width(dst) - 1));
    OUT_BATCH(0);
}

/* The inline rectangle list: three vertices of (x, y, s, t) floats, the
 * source coordinate normalised or in texels. */
static inline void gen2_emit_rectangle(struct zelto_batchbuffer *batch, struct vrk_buf *src,
                                       unsigned src_x, unsigned src_y, unsigned width,
                                       unsigned height, unsigned dst_x, unsigned dst_y,
                                       bool normalized)
{
    struct copy_corner corners[3];

    copy_corners(corners, src_x, src_y, width, height, dst_x, dst_y);
    OUT_BATCH(0x7f1c000b);
    for (int i = 0; i < 3; i++) {
        emit_vertex(batch, (float)corners[i].dst_x);
        emit_vertex(batch, (float)corners[i].dst_y);
        if (normalized) {
            emit_vertex_normalized(batch, (float)corners[i].src_x, (float)vrk_buf_width(src));
            emit_vertex_normalized(batch, (float)corners[i].src_y, (float)vrk_buf_height(src));
        } else {
            emit_vertex(batch, (float)corners[i].src_x);
            emit_vertex(batch, (float)corners[i].src_y);
        }
    }
}

/* ---- Generations 6 to 8: what several pipelines emit alike --------------- */

static inline void pipeline_emit_zeros(struct zelto_batchbuffer *batch, int n)
{
    for (int i = 0; i < n; i++)
        OUT_BATCH(0);
}

/* A command of its header and n zero dwords: most often a stage off. */
static inline void pipeline_emit_off(struct zelto_batchbuffer *batch, uint32_t header, int n)
{
    OUT_BATCH(header);
    pipeline_emit_zeros(batch, n);
}

/*
 * State base addresses of the generation-6 and -7 pipelines: surface,
 * dynamic and instruction state all at the batch object (the relocated
 * dword carries the modify bit as delta 1); upper bounds of dynamic and
 * instruction state 1, modify with no bound.
 */
static inline void gen6_emit_state_base_address(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x61010008);
    OUT_BATCH(0);                                            /* general */
    OUT_RELOC(batch->bo, ZQ70_GEM_DOMAIN_INSTRUCTION, 0, 1); /* surface */
    OUT_RELOC(batch->bo, ZQ70_GEM_DOMAIN_INSTRUCTION, 0, 1); /* dynamic */
    OUT_BATCH(0);                                            /* indirect object */
    OUT_RELOC(batch->bo, ZQ70_GEM_DOMAIN_INSTRUCTION, 0, 1); /* instruction */
    OUT_BATCH(0);                                            /* general upper bound */
    OUT_BATCH(1);                                            /* dynamic upper bound */
    OUT_BATCH(0);                                            /* indirect object upper bound */
    OUT_BATCH(1);                                            /* instruction upper bound */
}

/* The same for generation 8: 64-bit bases and sizes in 4 KiB pages. */
static inline void gen8_emit_state_base_address(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x6101000e);
    OUT_BATCH(1); /* general: modify, address 0 */
    OUT_BATCH(0);
    OUT_BATCH(1);                                        /* stateless data port: modify */
    OUT_RELOC(batch->bo, ZQ70_GEM_DOMAIN_SAMPLER, 0, 1); /* surface */
    OUT_RELOC(batch->bo, ZQ70_GEM_DOMAIN_RENDER | ZQ70_GEM_DOMAIN_INSTRUCTION, 0, 1); /* dynamic */
    OUT_BATCH(0); /* indirect object */
    OUT_BATCH(0);
    OUT_RELOC(batch->bo, ZQ70_GEM_DOMAIN_INSTRUCTION, 0, 1); /* instruction */
    OUT_BATCH(0xfffff001);                                   /* general size */
    OUT_BATCH(0x00001001);                                   /* dynamic size */
    OUT_BATCH(0xfffff001);                                   /* indirect object size */
    OUT_BATCH(0x00001001);                                   /* instruction size */
}

/*
 * Three vertex elements: 0 reads nothing and stores zeros, 1 is the
 * position as two signed 16-bit scaled integers at byte 0, 2 the source
 * coordinate at byte 4 (its format and valid bit in source_element). The
 * component words choose what each element stores into x, y, z and w.
 */
static inline void pipeline_emit_vertex_elements(struct zelto_batchbuffer *batch,
                                                 uint32_t position_components,
                                                 uint32_t source_element,
                                                 uint32_t source_components)
{
    OUT_BATCH(0x78090005);
    OUT_BATCH(0x02000000);
    OUT_BATCH(0x22220000);
    OUT_BATCH(0x02f60000);
    OUT_BATCH(position_components);
    OUT_BATCH(source_element);
    OUT_BATCH(source_components);
}

/* The drawing rectangle over the whole destination. */
static inline void gen6_emit_drawing_rectangle(struct zelto_batchbuffer *batch, struct vrk_buf *dst)
{
    OUT_BATCH(0x79000002);
    OUT_BATCH(0);
    OUT_BATCH((vrk_buf_height(dst) - 1) << 16 | (vrk_buf_width(dst) - 1));
    OUT_BATCH(0);
}

/* Blend state of the generation-6 and -7 copies. */
struct gen6_blend_state {
    struct {
        uint32_t dest_blend_factor : 5;
        uint32_t source_blend_factor : 5;
        uint32_t pad3 : 1;
        uint32_t blend_func : 3;
        uint32_t pad2 : 1;
        uint32_t ia_dest_blend_factor : 5;
        uint32_t ia_source_blend_factor : 5;
        uint32_t pad1 : 1;
        uint32_t ia_blend_func : 3;
        uint32_t pad0 : 1;
        uint32_t ia_blend_enable : 1;
        uint32_t blend_enable : 1;
    } blend0;
    struct {
        uint32_t post_blend_clamp_enable : 1;
        uint32_t pre_blend_clamp_enable : 1;
        uint32_t clamp_range : 2;
        uint32_t pad0 : 4;
        uint32_t x_dither_offset : 2;
        uint32_t y_dither_offset : 2;
        uint32_t dither_enable : 1;
        uint32_t alpha_test_func : 3;
        uint32_t alpha_test_enable : 1;
        uint32_t pad1 : 1;
        uint32_t logic_op_func : 4;
        uint32_t logic_op_enable : 1;
        uint32_t pad2 : 1;
        uint32_t write_disable_b : 1;
        uint32_t write_disable_g : 1;
        uint32_t write_disable_r : 1;
        uint32_t write_disable_a : 1;
        uint32_t pad3 : 1;
        uint32_t alpha_to_coverage_dither : 1;
        uint32_t alpha_to_one : 1;
        uint32_t alpha_to_coverage : 1;
    } blend1;
};
static_assert(sizeof(struct gen6_blend_state) == 8);

#define GEN6_BLENDFACTOR_ONE 0x1
#define GEN6_BLENDFACTOR_ZERO 0x11
#define GEN6_BLENDFUNCTION_ADD 0

struct gen6_cc_viewport {
    float min_depth;
    float max_depth;
};

/* A depth range that clips nothing. */
static inline uint32_t gen6_create_cc_viewport(struct zelto_batchbuffer *batch)
{
    struct gen6_cc_viewport *vp = (struct gen6_cc_viewport *)batch_alloc(batch, sizeof(*vp), 32);

    vp->min_depth = -1.e35f;
    vp->max_depth = 1.e35f;
    return batch_offset(batch, vp);
}

/* Dwords the generation-7 and -8 surface records lay out alike. */
struct gen7_surface_size {
    uint32_t width : 14;
    uint32_t pad1 : 2;
    uint32_t height : 14;
    uint32_t pad0 : 2;
};

struct gen7_surface_pitch {
    uint32_t pitch : 18;
    uint32_t pad : 3;
    uint32_t depth : 11;
};

struct gen7_surface_channels {
    uint32_t resource_min_lod : 12;
    uint32_t pad0 : 4;
    uint32_t shader_chanel_select_a : 3;
    uint32_t shader_chanel_select_b : 3;
    uint32_t shader_chanel_select_g : 3;
    uint32_t shader_chanel_select_r : 3;
    uint32_t alpha_clear_color : 1;
    uint32_t blue_clear_color : 1;
    uint32_t green_clear_color : 1;
    uint32_t red_clear_color : 1;
};

/* Bit 31 is generation 8's alone; generation 7 reserves it. Neither sets
 * any of this dword. */
struct gen7_surface_multisample {
    uint32_t multisample_position_palette_index : 3;
    uint32_t num_multisamples : 3;
    uint32_t multisampled_surface_storage_format : 1;
    uint32_t render_target_view_extent : 11;
    uint32_t min_array_elt : 11;
    uint32_t rotation : 2;
    uint32_t force_ncmp_reduce_type : 1;
};

/* Surface type and tile mode values of the generation-7 and -8 records. */
#define GEN7_SURFTYPE_2D 1
#define GEN7_TILEMODE_X 2
#define GEN7_TILEMODE_Y 3

/* The first dword of a generation-7 or -8 surface record, whose fields the
 * two name alike at different bits: a 2D surface of format, read and
 * written through the render cache, tiled as buf is. */
template <typename SurfaceWord0>
static inline void gen7_set_surface_kind(SurfaceWord0 *ss0, struct vrk_buf *buf, uint32_t format)
{
    ss0->surface_type = GEN7_SURFTYPE_2D;
    ss0->surface_format = format;
    ss0->render_cache_read_write = 1;
    if (buf->tiling == ZQ70_TILING_X)
        ss0->tiled_mode = GEN7_TILEMODE_X;
    else if (buf->tiling == ZQ70_TILING_Y)
        ss0->tiled_mode = GEN7_TILEMODE_Y;
}

/* The surface's extent in pixels of 32 bits (for the fills' byte-wide
 * pixels too) and its pitch, each minus one. */
static inline void gen7_set_surface_size(struct gen7_surface_size *ss2,
                                         struct gen7_surface_pitch *ss3, struct vrk_buf *buf)
{
    ss2->width = vrk_buf_width(buf) - 1;
    ss2->height = vrk_buf_height(buf) - 1;
    ss3->pitch = buf->stride - 1;
}

/* Each channel read from itself. */
static inline void gen7_select_own_channels(struct gen7_surface_channels *ss7)
{
    ss7->shader_chanel_select_r = 4;
    ss7->shader_chanel_select_g = 5;
    ss7->shader_chanel_select_b = 6;
    ss7->shader_chanel_select_a = 7;
}

/*
 * Generation-8 surface state, of the copy and the fills alike (bit 9 of ss0
 * and the fields of ss4 are named as the fills know them; neither sets
 * them).
 */
struct gen8_surface_state {
    struct {
        uint32_t cube_pos_z : 1;
        uint32_t cube_neg_z : 1;
        uint32_t cube_pos_y : 1;
        uint32_t cube_neg_y : 1;
        uint32_t cube_pos_x : 1;
        uint32_t cube_neg_x : 1;
        uint32_t media_boundary_pixel_mode : 2;
        uint32_t render_cache_read_write : 1;
        uint32_t sampler_l2_bypass_disable : 1;
        uint32_t vert_line_stride_ofs : 1;
        uint32_t vert_line_stride : 1;
        uint32_t tiled_mode : 2;
        uint32_t horizontal_alignment : 2;
        uint32_t vertical_alignment : 2;
        uint32_t surface_format : 9;
        uint32_t pad0 : 1;
        uint32_t is_array : 1;
        uint32_t surface_type : 3;
    } ss0;
    struct {
        uint32_t qpitch : 15;
        uint32_t pad1 : 4;
        uint32_t base_mip_level : 5;
        uint32_t memory_object_control : 7;
        uint32_t pad0 : 1;
    } ss1;
    struct gen7_surface_size ss2;
    struct gen7_surface_pitch ss3;
    struct gen7_surface_multisample ss4;
    struct {
        uint32_t mip_count : 4;
        uint32_t min_lod : 4;
        uint32_t pad3 : 6;
        uint32_t coherency_type : 1;
        uint32_t pad2 : 5;
        uint32_t ewa_disable_for_cube : 1;
        uint32_t y_offset : 3;
        uint32_t pad0 : 1;
        uint32_t x_offset : 7;
    } ss5;
    struct {
        uint32_t pad;
    } ss6;
    struct gen7_surface_channels ss7;
    struct {
        uint32_t base_addr;
    } ss8;
    struct {
        uint32_t base_addr_hi : 16;
        uint32_t pad0 : 16;
    } ss9;
    struct {
        uint32_t pad0 : 12;
        uint32_t aux_base_addr : 20;
    } ss10;
    struct {
        uint32_t aux_base_addr_hi : 16;
        uint32_t pad : 16;
    } ss11;
    struct {
        uint32_t hiz_depth_clear_value;
    } ss12;
    struct {
        uint32_t reserved;
    } ss13, ss14, ss15;
};
static_assert(sizeof(struct gen8_surface_state) == 64);

/* Fills a zeroed generation-8 surface record for buf and records the
 * relocation of its base address; the relocation's result. */
static inline int gen8_init_surface_state(struct zelto_batchbuffer *batch,
                                          struct gen8_surface_state *ss, struct vrk_buf *buf,
                                          uint32_t format, int is_dst)
{
    gen7_set_surface_kind(&ss->ss0, buf, format);
    ss->ss0.vertical_alignment = 1;
    ss->ss0.horizontal_alignment = 1;

    gen7_set_surface_size(&ss->ss2, &ss->ss3, buf);

    gen7_select_own_channels(&ss->ss7);

    /* The low 32 bits of the presumed address; the high half stays 0. */
    ss->ss8.base_addr = (uint32_t)buf->bo->offset;
    return pipeline_reloc_surface(batch, &ss->ss8, buf, is_dst);
}

#endif /* PIPELINE_STATE_H */
