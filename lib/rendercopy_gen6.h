/*
 * Render copy with the generation-6 3D pipeline.
 */
#ifndef RENDERCOPY_GEN6_H
#define RENDERCOPY_GEN6_H

#include "zelto_batchbuffer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Draws the source rectangle as a texture onto dst, both bound as 32-bit pixels; batch is flushed
   first and reset after submission, so keep no pointers into it. */
void gen6_render_copyfunc(struct zelto_batchbuffer *batch, drm_zelto_context *context,
                          struct vrk_buf *src, unsigned src_x, unsigned src_y, unsigned width,
                          unsigned height, struct vrk_buf *dst, unsigned dst_x, unsigned dst_y);

#ifdef __cplusplus
}
#endif

#endif /* RENDERCOPY_GEN6_H */
