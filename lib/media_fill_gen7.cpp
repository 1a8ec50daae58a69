/*
 * Media fill on generation 7: the shared fill with generation 7's surface
 * state, interface descriptor, state base addresses and front end.
 */
#include "media_fill_gen7.h"

#include "media_fill_state.h"

namespace {

// Eight 32-bit words laid out as the hardware reads them, with bitfields listed from the lowest
// bit up. In the first word surface_format takes bits 18 to 26 and surface_type bits 29 to 31, so
// reordering or resizing a field shifts those after it.
struct gen7_surface_state {
    struct {
        uint32_t cube_pos_z : 1;
        uint32_t cube_neg_z : 1;
        uint32_t cube_pos_y : 1;
        uint32_t cube_neg_y : 1;
        uint32_t cube_pos_x : 1;
        uint32_t cube_neg_x : 1;
        uint32_t pad2 : 2;
        uint32_t render_cache_read_write : 1;
        uint32_t pad1 : 1;
        uint32_t surface_array_spacing : 1;
        uint32_t vert_line_stride_ofs : 1;
        uint32_t vert_line_stride : 1;
        uint32_t tiled_mode : 2;
        uint32_t horizontal_alignment : 1;
        uint32_t vertical_alignment : 2;
        uint32_t surface_format : 9;
        uint32_t pad0 : 1;
        uint32_t is_array : 1;
        uint32_t surface_type : 3;
    } ss0;
    struct {
        uint32_t base_addr;
    } ss1;
    struct gen7_surface_size ss2;
    struct gen7_surface_pitch ss3;
    struct gen7_surface_multisample ss4;
    struct {
        uint32_t mip_count : 4;
        uint32_t min_lod : 4;
        uint32_t pad1 : 12;
        uint32_t y_offset : 4;
        uint32_t pad0 : 1;
        uint32_t x_offset : 7;
    } ss5;
    struct {
        uint32_t pad;
    } ss6;
    struct gen7_surface_channels ss7;
};
// Stops the build if a changed field makes a word spill over, since 32 bytes are exactly eight
// words.
static_assert(sizeof(struct gen7_surface_state) == 32);

struct gen7_interface_descriptor_data {
    struct gen7_descriptor_kernel desc0;
    struct gen7_descriptor_flow desc1;
    struct gen7_descriptor_sampler desc2;
    struct {
        uint32_t binding_table_entry_count : 5;
        uint32_t binding_table_pointer : 27;
    } desc3;
    struct gen7_descriptor_constants desc4;
    struct {
        uint32_t num_threads : 8;
        uint32_t barrier_return_byte : 8;
        uint32_t shared_local_memory_size : 5;
        uint32_t barrier_enable : 1;
        uint32_t rounding_mode : 2;
        uint32_t barrier_return_grf_offset : 8;
    } desc5;
    struct {
        uint32_t cross_thread_constant_data_read_length : 8;
        uint32_t pad0 : 24;
    } desc6;
    struct {
        uint32_t pad0;
    } desc7;
};
static_assert(sizeof(struct gen7_interface_descriptor_data) == 32);

uint32_t gen7_fill_surface_state(struct zelto_batchbuffer *batch, struct vrk_buf *buf,
                                 uint32_t format, int is_dst)
{
    struct gen7_surface_state *ss;
    int ret;

    // The record is placed inside the batch itself, aligned to 64 bytes.
    ss = (struct gen7_surface_state *)batch_alloc(batch, sizeof(*ss), 64);
    gen7_set_surface_kind(&ss->ss0, buf, format);

    // This is the address the buffer is currently believed to have. The relocation that follows
    // names the same word, so that it can be corrected if the buffer ends up elsewhere; the two
    // must stay together.
    ss->ss1.base_addr = (uint32_t)buf->bo->offset;
    ret = pipeline_reloc_surface(batch, &ss->ss1, buf, is_dst);
    vrk_assert(ret == 0);

    gen7_set_surface_size(&ss->ss2, &ss->ss3, buf);

    gen7_select_own_channels(&ss->ss7);

    // Callers get the record's offset within the batch, not the CPU pointer, because GPU state
    // refers to other state by offset.
    return batch_offset(batch, ss);
}

// idd must point to at least 32 writable bytes, the size of the descriptor.
void gen7_write_interface_descriptor(void *idd, uint32_t kernel, uint32_t binding_table)
{
    struct gen7_interface_descriptor_data *desc = (struct gen7_interface_descriptor_data *)idd;

    // Fills words 0, 1, 2 and 4 through the shared helper; word 3, the binding table, is set
    // separately below.
    gen7_set_descriptor_words(&desc->desc0, &desc->desc1, &desc->desc2, &desc->desc4, kernel);
    desc->desc3.binding_table_entry_count = 0;
    // The field starts at bit 5, so the offset is stored without its low five bits: 0x40 becomes
    // 2, and the whole word reads 0x40 again. binding_table must be a multiple of 32, or the
    // remainder is lost.
    desc->desc3.binding_table_pointer = binding_table >> 5;
}

void gen7_emit_vfe_state(struct zelto_batchbuffer *batch)
{
    // The table entry takes only the batch, so this wrapper supplies the two generation-specific
    // arguments.
    gen7_emit_vfe(batch, 0x70000006, 1);
}

void gen7_render_flush(struct zelto_batchbuffer *batch, uint32_t batch_end)
{
    // The submission happens while the argument is evaluated; its result is then handed to the
    // check.
    pipeline_assert_submitted(batch, pipeline_submit_fill(batch, batch_end));
}

// The entries are matched by position, so their order must follow struct media_fill_gen. The state
// base address step is generation 6's, reused unchanged, and the last flag is false where
// generation 8's table has true.
const struct media_fill_gen gen7_fill = {
    gen7_fill_surface_state,
    gen7_write_interface_descriptor,
    gen6_emit_state_base_address,
    gen7_emit_vfe_state,
    gen7_render_flush,
    ZELTO_KERNEL_GEN7_MEDIA_FILL,
    false,
};

} // namespace

// Holds no fill logic: the sequence lives in media_fill, which calls back into the functions of
// gen7_fill. A change for this generation alone belongs in the table or its functions.
void gen7_media_fillfunc(struct zelto_batchbuffer *batch, struct vrk_buf *dst, unsigned x,
                         unsigned y, unsigned width, unsigned height, uint8_t color)
{
    media_fill(&gen7_fill, batch, dst, x, y, width, height, color);
}
