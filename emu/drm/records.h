// Driver records that the library's header leaves to the programs that use
// them (each program declares its own copy, as they are not part of the
// stable interface yet). The model and the checks share this one definition.
#ifndef ZQ70_EMU_DRM_RECORDS_H
#define ZQ70_EMU_DRM_RECORDS_H

#include <stdint.h>

#include "zq70_drm.h"

namespace emu::rec {

// GEM_USERPTR: an object over the caller's own pages.
struct zq70_gem_userptr {
	uint64_t user_ptr;
	uint64_t user_size;
	uint32_t flags;
	uint32_t handle;
};
static_assert(sizeof(zq70_gem_userptr) == 24);
inline constexpr uint32_t kUserptrNr = 0x32;
inline constexpr uint32_t USERPTR_READ_ONLY = 1u << 0;
inline constexpr uint32_t USERPTR_UNSYNC = 1u << 31;
inline constexpr unsigned long kIoctlUserptr = DRM_IOWR(DRM_COMMAND_BASE + kUserptrNr, zq70_gem_userptr);

// GEM_CONTEXT_DESTROY.
struct zq70_gem_context_destroy {
	uint32_t ctx_id;
	uint32_t pad;
};
static_assert(sizeof(zq70_gem_context_destroy) == 8);
inline constexpr uint32_t kContextDestroyNr = 0x2e;
inline constexpr unsigned long kIoctlContextDestroy =
	DRM_IOW(DRM_COMMAND_BASE + kContextDestroyNr, zq70_gem_context_destroy);

// GETPARAM numbers the buffer manager asks before it relies on a feature.
inline constexpr int kParamHasExecbuf2 = 9;
inline constexpr int kParamHasRelaxedFencing = 12;
inline constexpr int kParamHasWaitTimeout = 19;

} // namespace emu::rec

#endif
