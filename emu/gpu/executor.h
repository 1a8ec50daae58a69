// The copy/fill executor: every command that copies or fills a rectangle
// (the 2D blits, the 3D copies and the media fills) describes it here,
// so that surface resolution, tiling, bounds checks, the cost model and the
// blit faults apply to all of them alike.
#ifndef ZQ70_EMU_GPU_EXECUTOR_H
#define ZQ70_EMU_GPU_EXECUTOR_H

#include <cstdint>
#include <functional>

namespace emu {

struct Run;

// A surface as a command addresses it.
struct SurfaceDesc {
	uint64_t addr = 0;  // GPU address of its first byte
	uint64_t pitch = 0; // bytes per row
	// Tiled as the command says; below generation 4 the object's fence
	// decides instead (from_fence).
	bool tiled = false;
	bool from_fence = false;
	// The tile layout a tiled surface's state names (ZQ70_TILING_X or
	// ZQ70_TILING_Y); 0: the object's own.
	uint32_t walk = 0;
	const char *what = "destination"; // for fault messages
};

// Raster operations the executor knows.
inline constexpr uint8_t kRopCopy = 0xCC, kRopFill = 0xF0, kRopClear = 0x00;

struct FillDesc {
	SurfaceDesc dst;
	int cpp = 4;                            // bytes per pixel
	int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0; // exclusive bottom-right corner
	bool bytes_wide = false;                // x in bytes (a linear fill)
	uint8_t rop = kRopFill;
	uint32_t colour = 0;
	uint32_t write_mask = 0xffffffffu; // which bytes of a pixel are written
};

struct CopyDesc {
	SurfaceDesc dst, src;
	int cpp = 4;
	int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0; // the destination rectangle
	int32_t sx = 0, sy = 0;                 // the source's top-left corner
	uint8_t rop = kRopCopy;
	uint32_t write_mask = 0xffffffffu;
};

// A copy in which each destination pixel takes the source pixel a sampler
// chose for it (the 3D pipelines, where the source coordinate is
// interpolated over the primitive). texel gives the source pixel of a
// destination pixel, or false (with the run's fault set) when the sample
// lies outside the source. A copy that is a plain translation goes to
// exec_copy instead.
struct SampledDesc {
	SurfaceDesc dst, src;
	int cpp = 4;
	int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0; // the destination rectangle
	std::function<bool(int64_t x, int64_t y, int64_t &sx, int64_t &sy)> texel;
	uint32_t write_mask = 0xffffffffu;
};

// Each records a GPU fault in the run and answers false when the
// description does not fit the objects.
bool exec_fill(Run &run, FillDesc f);
bool exec_copy(Run &run, CopyDesc c);
bool exec_sampled(Run &run, const SampledDesc &c);

} // namespace emu

#endif
