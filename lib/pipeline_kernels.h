/*
 * The shader and media kernels of the render-copy and media-fill pipelines,
 * looked up by pipeline in this one place.
 *
 * The kernels are words of this project's own instruction encoding; the
 * emulated GPU checks that each pipeline references the kernel defined for
 * it. Until the table of words that the library and the emulated GPU share
 * is in the tree, every kernel here is a stand-in of the size its pipeline
 * loads: the pipelines copy the words into the batch and never read them.
 *
 * Internal to the pipeline modules; not a public header.
 */
#ifndef PIPELINE_KERNELS_H
#define PIPELINE_KERNELS_H

#include <array>
#include <cstddef>
#include <cstdint>

enum zelto_kernel_id {
    ZELTO_KERNEL_GEN6_RENDER_COPY,   /* ps_kernel_nomask_affine, 24 instructions */
    ZELTO_KERNEL_GEN7_RENDER_COPY,   /* ps_kernel, 8 instructions */
    ZELTO_KERNEL_GEN8_RENDER_COPY,   /* ps_kernel, 6 instructions */
    ZELTO_KERNEL_GEN7_MEDIA_FILL,    /* media_kernel, 11 instructions */
    ZELTO_KERNEL_GEN8_MEDIA_FILL,    /* media_kernel, 11 instructions */
    ZELTO_KERNEL_GEN8LP_MEDIA_FILL,  /* the same bytes as generation 8's */
    ZELTO_KERNEL_COUNT,
};

struct zelto_kernel {
    const void *words;
    uint32_t size; /* bytes */
};

namespace pipeline_kernel_words {

/* A stand-in of n 128-bit instructions: distinct per kernel, never zero. */
template <size_t N>
constexpr std::array<uint32_t, N * 4> stand_in(uint32_t tag)
{
    std::array<uint32_t, N * 4> w{};
    for (size_t i = 0; i < w.size(); i++)
        w[i] = tag << 24 | (uint32_t)i << 8 | 0x5a;
    return w;
}

static constexpr auto gen6_ps_kernel_nomask_affine = stand_in<24>(0x06);
static constexpr auto gen7_ps_kernel = stand_in<8>(0x07);
static constexpr auto gen8_ps_kernel = stand_in<6>(0x08);
static constexpr auto gen7_media_kernel = stand_in<11>(0x17);
static constexpr auto gen8_media_kernel = stand_in<11>(0x18);

} // namespace pipeline_kernel_words

/* The kernel of each pipeline. Switching to other words is a change of the
 * rows of this table only; the checks below keep every row the size its
 * pipeline's state layout is built around. */
static constexpr struct zelto_kernel zelto_kernels[ZELTO_KERNEL_COUNT] = {
    {pipeline_kernel_words::gen6_ps_kernel_nomask_affine.data(),
     sizeof(pipeline_kernel_words::gen6_ps_kernel_nomask_affine)},
    {pipeline_kernel_words::gen7_ps_kernel.data(), sizeof(pipeline_kernel_words::gen7_ps_kernel)},
    {pipeline_kernel_words::gen8_ps_kernel.data(), sizeof(pipeline_kernel_words::gen8_ps_kernel)},
    {pipeline_kernel_words::gen7_media_kernel.data(),
     sizeof(pipeline_kernel_words::gen7_media_kernel)},
    {pipeline_kernel_words::gen8_media_kernel.data(),
     sizeof(pipeline_kernel_words::gen8_media_kernel)},
    {pipeline_kernel_words::gen8_media_kernel.data(),
     sizeof(pipeline_kernel_words::gen8_media_kernel)},
};

static_assert(zelto_kernels[ZELTO_KERNEL_GEN6_RENDER_COPY].size == 384);
static_assert(zelto_kernels[ZELTO_KERNEL_GEN7_RENDER_COPY].size == 128);
static_assert(zelto_kernels[ZELTO_KERNEL_GEN8_RENDER_COPY].size == 96);
static_assert(zelto_kernels[ZELTO_KERNEL_GEN7_MEDIA_FILL].size == 176);
static_assert(zelto_kernels[ZELTO_KERNEL_GEN8_MEDIA_FILL].size == 176);
static_assert(zelto_kernels[ZELTO_KERNEL_GEN8LP_MEDIA_FILL].size == 176);

static inline struct zelto_kernel zelto_kernel(enum zelto_kernel_id id)
{
    return zelto_kernels[id];
}

#endif /* PIPELINE_KERNELS_H */
