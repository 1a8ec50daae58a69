/*
 * Media fill with the generation-8 media pipeline.
 */
#ifndef MEDIA_FILL_GEN8_H
#define MEDIA_FILL_GEN8_H

#include "zelto_batchbuffer.h"

#ifdef __cplusplus
extern "C" {
#endif

void gen8_media_fillfunc(struct zelto_batchbuffer *batch, struct vrk_buf *dst, unsigned x,
                         unsigned y, unsigned width, unsigned height, uint8_t color);

#ifdef __cplusplus
}
#endif

#endif /* MEDIA_FILL_GEN8_H */
