/*
 * Media fill on generation 8: the shared fill with generation 8's records
 * and a media-state flush behind every media object.
 */
#include "media_fill_gen8.h"

#include "media_fill_state.h"

namespace {

const struct media_fill_gen gen8_fill = {
    gen8_fill_surface_state,
    gen8_write_interface_descriptor,
    gen8_emit_state_base_address,
    gen8_emit_vfe_state,
    gen8_render_flush,
    ZELTO_KERNEL_GEN8_MEDIA_FILL,
    true,
};

} // namespace

void gen8_media_fillfunc(struct zelto_batchbuffer *batch, struct vrk_buf *dst, unsigned x,
                         unsigned y, unsigned width, unsigned height, uint8_t color)
{
    media_fill(&gen8_fill, batch, dst, x, y, width, height, color);
}
