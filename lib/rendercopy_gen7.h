/*
 * Render copy with the generation-7 3D pipeline.
 */
#ifndef RENDERCOPY_GEN7_H
#define RENDERCOPY_GEN7_H

#include "zelto_batchbuffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares, with C linkage, the copy of a width by height rectangle from src at (src_x, src_y) to
   dst at (dst_x, dst_y). */
void gen7_render_copyfunc(struct zelto_batchbuffer *batch, drm_zelto_context *context,
                          struct vrk_buf *src, unsigned src_x, unsigned src_y, unsigned width,
                          unsigned height, struct vrk_buf *dst, unsigned dst_x, unsigned dst_y);

#ifdef __cplusplus
}
#endif

#endif /* RENDERCOPY_GEN7_H */
