/*
 * The shader and media kernels of the render-copy and media-fill pipelines,
 * looked up by pipeline in this one place.
 *
 * The kernels are words of this project's own instruction encoding; the
 * emulated GPU checks that each pipeline references the kernel defined for
 * it.
 *
 * Internal to the pipeline modules; not a public header.
 */
#ifndef PIPELINE_KERNELS_H
#define PIPELINE_KERNELS_H

#include <cstdint>

/* The words. */
#include "zelto_kernels.h"

enum zelto_kernel_id {
    ZELTO_KERNEL_GEN6_RENDER_COPY,  /* ps_kernel_nomask_affine, 24 instructions */
    ZELTO_KERNEL_GEN7_RENDER_COPY,  /* ps_kernel, 8 instructions */
    ZELTO_KERNEL_GEN8_RENDER_COPY,  /* ps_kernel, 6 instructions */
    ZELTO_KERNEL_GEN7_MEDIA_FILL,   /* media_kernel, 11 instructions */
    ZELTO_KERNEL_GEN8_MEDIA_FILL,   /* media_kernel, 11 instructions */
    ZELTO_KERNEL_GEN8LP_MEDIA_FILL, /* the same bytes as generation 8's */
    ZELTO_KERNEL_COUNT,
};

struct zelto_kernel {
    const void *words;
    uint32_t size; /* bytes */
};

/* The kernel of each pipeline. Switching to other words is a change of the
 * rows of this table only; the checks below keep every row the size its
 * pipeline's state layout is built around. */
#define ZELTO_KERNEL_ROW(words)                                                                    \
    {                                                                                              \
        &(words)[0], sizeof(words)                                                                 \
    }

static constexpr struct zelto_kernel zelto_kernels[ZELTO_KERNEL_COUNT] = {
    ZELTO_KERNEL_ROW(zelto_kernel_gen6_ps_nomask_affine),
    ZELTO_KERNEL_ROW(zelto_kernel_gen7_ps),
    ZELTO_KERNEL_ROW(zelto_kernel_gen8_ps),
    ZELTO_KERNEL_ROW(zelto_kernel_gen7_media),
    ZELTO_KERNEL_ROW(zelto_kernel_gen8_media),
    /* The low-power part runs generation 8's kernel. */
    ZELTO_KERNEL_ROW(zelto_kernel_gen8_media),
};

#undef ZELTO_KERNEL_ROW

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
