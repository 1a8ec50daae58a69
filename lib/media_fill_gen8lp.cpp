/*
 * Media fill on the low-power generation-8 part: generation 8's fill
 * without the media-state flush behind each media object.
 */
#include "media_fill_gen8lp.h"

#include "media_fill_state.h"

namespace {

const struct media_fill_gen gen8lp_fill = {
    gen8_fill_surface_state,
    gen8_write_interface_descriptor,
    gen8_emit_state_base_address,
    gen8_emit_vfe_state,
    gen8_render_flush,
    ZELTO_KERNEL_GEN8LP_MEDIA_FILL,
    false,
};

} // namespace

void gen8lp_media_fillfunc(struct zelto_batchbuffer *batch, struct vrk_buf *dst, unsigned x,
                           unsigned y, unsigned width, unsigned height, uint8_t color)
{
    media_fill(&gen8lp_fill, batch, dst, x, y, width, height, color);
}
