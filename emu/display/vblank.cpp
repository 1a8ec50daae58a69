// The display timer: vblank counters and timestamps, flips and events.
#include <errno.h>

#include "core/model.h"
#include "display/display.h"

namespace emu {

void display_timer_start(Model &) {}
void display_timer_stop(Model &) {}
long display_wait_vblank(DrmReq &) { return -EINVAL; }
long display_page_flip(DrmReq &) { return -EINVAL; }
int display_crtc_on(Ctx &, Crtc &) { return 0; }
int display_crtc_off(Ctx &, Crtc &) { return 0; }
void display_vblank_release(Model &, File &) {}
uint64_t display_timestamp_monotonic(Model &m) { return m.machine.display.timestamp_monotonic ? 1 : 0; }

} // namespace emu
