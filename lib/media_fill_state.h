/*
 * What the media fills share. A fill binds the destination as an 8-bit
 * surface, puts the colour in a constant buffer, and has the media kernel
 * write one 16 x 16 block per media object; the state comes first, from the
 * state split, then the commands from byte 0. Generation 8 differs from 7
 * in its surface and descriptor layouts, its 64-bit state base addresses
 * and a media-state flush behind every media object; the low-power part is
 * generation 8 without that flush.
 *
 * Everything here is static, as in pipeline_state.h. Internal to the fill
 * modules; not a public header.
 */
#ifndef MEDIA_FILL_STATE_H
#define MEDIA_FILL_STATE_H

#include "pipeline_kernels.h"
#include "pipeline_state.h"

/* 8-bit red, unsigned normalised: one byte per pixel. */
#define MEDIA_SURFACEFORMAT_R8_UNORM 0x140

/* One media object covers a block of this many pixels each way. */
#define MEDIA_BLOCK 16

/* What one generation's fill does its own way. */
struct media_fill_gen {
    /* The surface state of dst, bound for writing; returns its offset. */
    uint32_t (*fill_surface_state)(struct zelto_batchbuffer *batch, struct vrk_buf *buf,
                                   uint32_t format, int is_dst);
    /* The interface descriptor record at idd, pointing at the kernel and
     * the binding table. */
    void (*write_interface_descriptor)(void *idd, uint32_t kernel, uint32_t binding_table);
    void (*emit_state_base_address)(struct zelto_batchbuffer *batch);
    void (*emit_vfe_state)(struct zelto_batchbuffer *batch);
    /* Uploads and executes the image, failing when either call fails. */
    void (*render_flush)(struct zelto_batchbuffer *batch, uint32_t batch_end);
    enum zelto_kernel_id kernel;
    /* A media-state flush behind every media object. */
    bool media_state_flush;
};

/* The constant buffer: the colour in byte 0. */
static inline uint32_t gen7_fill_curbe_buffer_data(struct zelto_batchbuffer *batch, uint8_t color)
{
    uint8_t *curbe_buffer = (uint8_t *)batch_alloc(batch, 32, 64);

    curbe_buffer[0] = color;
    return batch_offset(batch, curbe_buffer);
}

/* The binding table, then the surface state of its one entry. */
static inline uint32_t gen7_fill_binding_table(struct zelto_batchbuffer *batch,
                                               const struct media_fill_gen *gen,
                                               struct vrk_buf *dst)
{
    uint32_t *binding_table = (uint32_t *)batch_alloc(batch, 32, 64);

    binding_table[0] = gen->fill_surface_state(batch, dst, MEDIA_SURFACEFORMAT_R8_UNORM, 1);
    return batch_offset(batch, binding_table);
}

static inline uint32_t gen7_fill_media_kernel(struct zelto_batchbuffer *batch,
                                              struct zelto_kernel kernel)
{
    return batch_copy(batch, kernel.words, kernel.size, 64);
}

static inline uint32_t gen7_fill_interface_descriptor(struct zelto_batchbuffer *batch,
                                                      const struct media_fill_gen *gen,
                                                      struct vrk_buf *dst)
{
    uint32_t binding_table = gen7_fill_binding_table(batch, gen, dst);
    uint32_t kernel = gen7_fill_media_kernel(batch, zelto_kernel(gen->kernel));
    void *idd = batch_alloc(batch, 32, 64);

    gen->write_interface_descriptor(idd, kernel, binding_table);
    return batch_offset(batch, idd);
}

/* The media kernel reads 64 bytes of constants: the 32-byte buffer and the
 * zeros behind it. */
static inline void gen7_emit_curbe_load(struct zelto_batchbuffer *batch, uint32_t curbe_buffer)
{
    OUT_BATCH(0x70010002);
    OUT_BATCH(0);
    OUT_BATCH(64);
    OUT_BATCH(curbe_buffer);
}

static inline void gen7_emit_interface_descriptor_load(struct zelto_batchbuffer *batch,
                                                       uint32_t interface_descriptor)
{
    OUT_BATCH(0x70020002);
    OUT_BATCH(0);
    OUT_BATCH(32); /* descriptor bytes */
    OUT_BATCH(interface_descriptor);
}

/* The media front end: no scratch space (its address a dword on generation
 * 7, two on 8), one thread field and two URB entries of size 2, two of them
 * for constants. */
static inline void gen7_emit_vfe(struct zelto_batchbuffer *batch, uint32_t header,
                                 int scratch_dwords)
{
    OUT_BATCH(header);
    pipeline_emit_zeros(batch, scratch_dwords);
    OUT_BATCH(0x00010200); /* thread field 1, 2 URB entries */
    OUT_BATCH(0);
    OUT_BATCH(0x00020002); /* URB entry size 2, constant allocation 2 */
    pipeline_emit_zeros(batch, 3);
}

static inline void gen8_emit_media_state_flush(struct zelto_batchbuffer *batch)
{
    OUT_BATCH(0x70040000);
    OUT_BATCH(0);
}

/* One media object per whole block, columns outer, rows inner; what is
 * left of width or height under a block is not filled. */
static inline void gen7_emit_media_objects(struct zelto_batchbuffer *batch,
                                           const struct media_fill_gen *gen, unsigned x, unsigned y,
                                           unsigned width, unsigned height)
{
    for (unsigned i = 0; i < width / MEDIA_BLOCK; i++) {
        for (unsigned j = 0; j < height / MEDIA_BLOCK; j++) {
            OUT_BATCH(0x71000006);
            pipeline_emit_zeros(batch, 5); /* descriptor 0, no indirect data */
            /* inline data: the block's origin */
            OUT_BATCH(x + i * MEDIA_BLOCK);
            OUT_BATCH(y + j * MEDIA_BLOCK);

            if (gen->media_state_flush)
                gen8_emit_media_state_flush(batch);
        }
    }
}

static inline void media_fill(const struct media_fill_gen *gen, struct zelto_batchbuffer *batch,
                              struct vrk_buf *dst, unsigned x, unsigned y, unsigned width,
                              unsigned height, uint8_t color)
{
    uint32_t curbe_buffer, interface_descriptor;
    uint32_t batch_end;

    zelto_batchbuffer_flush(batch);

    batch_move_to(batch, BATCH_STATE_SPLIT);
    curbe_buffer = gen7_fill_curbe_buffer_data(batch, color);
    interface_descriptor = gen7_fill_interface_descriptor(batch, gen, dst);
    vrk_assert(batch->ptr < &batch->buffer[4095]);

    batch->ptr = batch->buffer;
    OUT_BATCH(0x69040001); /* pipeline select: media */
    gen->emit_state_base_address(batch);
    gen->emit_vfe_state(batch);
    gen7_emit_curbe_load(batch, curbe_buffer);
    gen7_emit_interface_descriptor_load(batch, interface_descriptor);
    gen7_emit_media_objects(batch, gen, x, y, width, height);
    OUT_BATCH(MI_BATCH_BUFFER_END);

    batch_end = batch_align(batch, 8);
    vrk_assert(batch_end < BATCH_STATE_SPLIT);

    gen->render_flush(batch, batch_end);
    zelto_batchbuffer_reset(batch);
}

/* ---- Generations 7 and 8: interface descriptor words ---------------------- */

/* Dwords the generation-7 and -8 descriptors lay out alike, at different
 * places in the record. */
struct gen7_descriptor_kernel {
    uint32_t pad0 : 6;
    uint32_t kernel_start_pointer : 26;
};

/* Bit 19 is generation 8's alone; generation 7 reserves it. */
struct gen7_descriptor_flow {
    uint32_t pad0 : 7;
    uint32_t software_exception_enable : 1;
    uint32_t pad1 : 3;
    uint32_t maskstack_exception_enable : 1;
    uint32_t pad2 : 1;
    uint32_t illegal_opcode_exception_enable : 1;
    uint32_t pad3 : 2;
    uint32_t floating_point_mode : 1;
    uint32_t thread_priority : 1;
    uint32_t single_program_flow : 1;
    uint32_t denorm_mode : 1;
    uint32_t pad4 : 12;
};

struct gen7_descriptor_sampler {
    uint32_t pad0 : 2;
    uint32_t sampler_count : 3;
    uint32_t sampler_state_pointer : 27;
};

struct gen7_descriptor_constants {
    uint32_t constant_urb_entry_read_offset : 16;
    uint32_t constant_urb_entry_read_length : 16;
};

/* What the fills' descriptors say alike: the kernel at its 64-byte aligned
 * offset, one program flow in IEEE floating point, no samplers, and one
 * register of constants read from the start. */
static inline void gen7_set_descriptor_words(struct gen7_descriptor_kernel *desc_kernel,
                                             struct gen7_descriptor_flow *flow,
                                             struct gen7_descriptor_sampler *sampler,
                                             struct gen7_descriptor_constants *constants,
                                             uint32_t kernel)
{
    desc_kernel->kernel_start_pointer = kernel >> 6;
    flow->single_program_flow = 1;
    flow->floating_point_mode = 0;
    sampler->sampler_count = 0;
    sampler->sampler_state_pointer = 0;
    constants->constant_urb_entry_read_offset = 0;
    constants->constant_urb_entry_read_length = 1;
}

/* ---- Generation 8 and its low-power part --------------------------------- */

struct gen8_interface_descriptor_data {
    struct gen7_descriptor_kernel desc0;
    struct {
        uint32_t kernel_start_pointer_high : 16;
        uint32_t pad0 : 16;
    } desc1;
    struct gen7_descriptor_flow desc2;
    struct gen7_descriptor_sampler desc3;
    struct {
        uint32_t binding_table_entry_count : 5;
        uint32_t binding_table_pointer : 11;
        uint32_t pad0 : 16;
    } desc4;
    struct gen7_descriptor_constants desc5;
    struct {
        uint32_t num_threads_in_tg : 10;
        uint32_t pad0 : 5;
        uint32_t global_barrier_enable : 1;
        uint32_t shared_local_memory_size : 5;
        uint32_t barrier_enable : 1;
        uint32_t rounding_mode : 2;
        uint32_t pad1 : 8;
    } desc6;
    struct {
        uint32_t cross_thread_constant_data_read_length : 8;
        uint32_t pad0 : 24;
    } desc7;
};
static_assert(sizeof(struct gen8_interface_descriptor_data) == 32);

static inline uint32_t gen8_fill_surface_state(struct zelto_batchbuffer *batch, struct vrk_buf *buf,
                                               uint32_t format, int is_dst)
{
    struct gen8_surface_state *ss;
    int ret;

    ss = (struct gen8_surface_state *)batch_alloc(batch, sizeof(*ss), 64);
    ret = gen8_init_surface_state(batch, ss, buf, format, is_dst);
    vrk_assert(ret == 0);

    return batch_offset(batch, ss);
}

static inline void gen8_write_interface_descriptor(void *idd, uint32_t kernel,
                                                   uint32_t binding_table)
{
    struct gen8_interface_descriptor_data *desc = (struct gen8_interface_descriptor_data *)idd;

    gen7_set_descriptor_words(&desc->desc0, &desc->desc2, &desc->desc3, &desc->desc5, kernel);
    desc->desc4.binding_table_entry_count = 0;
    desc->desc4.binding_table_pointer = binding_table >> 5;
}

static inline void gen8_emit_vfe_state(struct zelto_batchbuffer *batch)
{
    gen7_emit_vfe(batch, 0x70000007, 2);
}

static inline void gen8_render_flush(struct zelto_batchbuffer *batch, uint32_t batch_end)
{
    pipeline_assert_submitted(batch, pipeline_submit_fill(batch, batch_end));
}

#endif /* MEDIA_FILL_STATE_H */
