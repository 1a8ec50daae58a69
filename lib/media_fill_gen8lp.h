/*
 * Media fill with the media pipeline of the low-power generation-8 part.
 */
#ifndef MEDIA_FILL_GEN8LP_H
#define MEDIA_FILL_GEN8LP_H

#include "zelto_batchbuffer.h"

#ifdef __cplusplus
extern "C" {
#endif

void gen8lp_media_fillfunc(struct zelto_batchbuffer *batch, struct vrk_buf *dst, unsigned x,
                           unsigned y, unsigned width, unsigned height, uint8_t color);

#ifdef __cplusplus
}
#endif

#endif /* MEDIA_FILL_GEN8LP_H */
