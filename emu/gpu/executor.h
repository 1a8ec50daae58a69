// The copy/fill executor: every command that copies or fills a rectangle
// (the 2D blits today, the 3D and media pipelines later) describes it here,
// so that surface resolution, tiling, bounds checks, the cost model and the
// blit faults apply to all of them alike.
#ifndef ZQ70_EMU_GPU_EXECUTOR_H
#define ZQ70_EMU_GPU_EXECUTOR_H

#include <cstdint>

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

// Each records a GPU fault in the run and answers false when the
// description does not fit the objects.
bool exec_fill(Run &run, FillDesc f);
bool exec_copy(Run &run, CopyDesc c);

} // namespace emu

#endif
