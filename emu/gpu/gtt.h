// The GTT as the GPU sees it: the memory behind each bound range (an
// object's store), and the tiling layout the GPU reads and writes tiled
// surfaces in. GEM owns the objects and places them in its GTT space; as
// it binds and unbinds one it enters and removes its store here, and the
// GPU only looks addresses up.
#ifndef ZQ70_EMU_GPU_GTT_H
#define ZQ70_EMU_GPU_GTT_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace emu {

struct GpuRequest;
using GpuRequestRef = std::shared_ptr<GpuRequest>;

// What the GPU reaches of one object. Shmem-backed objects live in a memfd
// mapped at `map`; user-memory objects alias the registering process's
// pages. An object the GPU does not snoop has its own store, `gpu_map`,
// which is the one the GPU uses (GEM keeps it in step at domain changes).
struct GpuStore {
	uint64_t size = 0;
	char *map = nullptr;
	char *gpu_map = nullptr;
	bool userptr = false;
	pid_t upid = 0;
	uint64_t uaddr = 0;
	bool ureadonly = false;
	uint32_t tiling = 0, stride = 0;
	// Outstanding GPU access: the last request that writes the object and
	// every request since that reads it. The GPU keeps them
	// (gpu_track_access, gpu_obj_busy); the store's owner sets the rest.
	GpuRequestRef last_write;
	std::vector<GpuRequestRef> readers;
};
inline char *gpu_store(GpuStore &o) { return o.gpu_map ? o.gpu_map : o.map; }

// Bound stores by GTT address.
class GttMap {
      public:
	void bind(uint64_t addr, GpuStore &o) { at_[addr] = &o; }
	void unbind(uint64_t addr, const GpuStore &o)
	{
		auto it = at_.find(addr);
		if (it != at_.end() && it->second == &o)
			at_.erase(it);
	}
	// The store and its base address holding GPU address a (the store
	// bound at the highest address not above a), or null.
	GpuStore *find(uint64_t a, uint64_t &base) const
	{
		auto it = at_.upper_bound(a);
		if (it == at_.begin())
			return nullptr;
		--it;
		base = it->first;
		return it->second;
	}

      private:
	std::map<uint64_t, GpuStore *> at_;
};

// Tiling: the byte offset in the pages of byte x of row y of a tiled
// surface, and the span of a row that lies together in one tile.
struct TileGeom {
	uint32_t w, h; // bytes, rows
};
TileGeom tile_geom(int gen, uint32_t mode);
uint64_t tiled_offset(int gen, uint32_t mode, uint64_t pitch, uint64_t x, uint64_t y);

} // namespace emu

#endif
