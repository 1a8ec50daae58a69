/*
 * Media fill with the generation-7 media pipeline.
 */
#ifndef MEDIA_FILL_GEN7_H
#define MEDIA_FILL_GEN7_H

#include "zelto_batchbuffer.h"

#ifdef __cplusplus
extern "C" {
#endif

void gen7_media_fillfunc(struct zelto_batchbuffer *batch, struct vrk_buf *dst, unsigned x,
                         unsigned y, unsigned width, unsigned height, uint8_t color);

#ifdef __cplusplus
}
#endif

#endif /* MEDIA_FILL_GEN7_H */
