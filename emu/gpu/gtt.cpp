#include "gpu/gtt.h"

#include "zq70_drm.h"

namespace emu {

TileGeom tile_geom(int gen, uint32_t mode)
{
	if (gen == 2)
		return {128, 16};
	return mode == ZQ70_TILING_Y ? TileGeom{128, 32} : TileGeom{512, 8};
}

// Byte offset in the pages of byte x of row y of a tiled surface of the
// given pitch. X tiles are rows of 512 bytes, 8 high; Y tiles are columns of
// 16 bytes, 32 high, 8 columns to a 4 KiB tile.
uint64_t tiled_offset(int gen, uint32_t mode, uint64_t pitch, uint64_t x, uint64_t y)
{
	TileGeom g = tile_geom(gen, mode);
	uint64_t tile = (y / g.h) * (pitch / g.w) + x / g.w;
	uint64_t tsize = static_cast<uint64_t>(g.w) * g.h;
	if (mode == ZQ70_TILING_Y && gen != 2)
		return tile * tsize + ((x % g.w) / 16) * (16 * g.h) + (y % g.h) * 16 + x % 16;
	return tile * tsize + (y % g.h) * g.w + x % g.w;
}

} // namespace emu
