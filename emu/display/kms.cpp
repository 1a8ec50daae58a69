// The mode-setting requests.
#include <errno.h>

#include "core/model.h"
#include "display/display.h"
#include "drm/drm.h"

namespace emu {

extern const std::array<DrmIoctl, kDrmModeRequests> kDrmModeTable{};

void display_release_file(Model &m, File &f) { display_vblank_release(m, f); }

long display_pipe_from_crtc(DrmReq &) { return -ENOENT; }

} // namespace emu
