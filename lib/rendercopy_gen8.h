/*
 * Render copy with the generation-8 3D pipeline, with command-stream annotations
 * for dumps.
 */
#ifndef RENDERCOPY_GEN8_H
#define RENDERCOPY_GEN8_H

#include "zelto_batchbuffer.h"

#ifdef __cplusplus
extern "C" {
#endif

void gen8_render_copyfunc(struct zelto_batchbuffer *batch, drm_zelto_context *context,
                          struct vrk_buf *src, unsigned src_x, unsigned src_y, unsigned width,
                          unsigned height, struct vrk_buf *dst, unsigned dst_x, unsigned dst_y);

#ifdef __cplusplus
}
#endif

#endif /* RENDERCOPY_GEN8_H */
