// The compositor: what each lit CRTC scans out, and its CRC.
#include "core/model.h"
#include "display/display.h"

namespace emu {

void display_scanout(Model &, Crtc &) {}

} // namespace emu
