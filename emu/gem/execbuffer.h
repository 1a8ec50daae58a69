#ifndef ZQ70_EMU_GEM_EXECBUFFER_H
#define ZQ70_EMU_GEM_EXECBUFFER_H

#include "drm/drm.h"

namespace emu {

// GEM_EXECBUFFER2: validates, binds, relocates and queues one request.
long gem_execbuffer2(DrmReq &x);

} // namespace emu

#endif
