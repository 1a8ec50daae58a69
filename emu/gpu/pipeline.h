// The 3D and media pipelines' state within one run of a batch, and the
// shared core of their decoders: state read through the state bases,
// surface and sampler records per generation, the kernel checks, and the
// rectangle that a primitive or a media object hands the executor.
//
// The state starts out zeroed with every run, as a fresh context's would:
// a batch that leaves something out gets what zeroed state gives, never
// what an earlier batch set.
#ifndef ZQ70_EMU_GPU_PIPELINE_H
#define ZQ70_EMU_GPU_PIPELINE_H

#include <cstdint>
#include <vector>

#include "gpu/executor.h"

namespace emu {

struct Run;

// One state base of STATE_BASE_ADDRESS: loaded only when its modify bit is
// set; bound: bytes above the base that accesses may reach, when bounded.
struct StateBase {
	uint64_t addr = 0;
	uint64_t bound = 0;
	bool bounded = false;
};

struct VertexElement {
	uint32_t buffer = 0, format = 0, offset = 0;
	uint32_t control[4] = {}; // per component: 0 none, 1 source, 2 zero, 3 one
};

// A surface as a surface-state record (or a generation-2/3 buffer
// command) describes it.
struct SurfaceState {
	bool valid = false;
	uint32_t type = 0, format = 0;
	uint64_t base = 0;
	uint32_t width = 0, height = 0, pitch = 0; // pixels, rows, bytes
	uint32_t tiling = 0;                       // ZQ70_TILING_NONE, _X, _Y
	uint32_t selects = 0;                      // channel selects (red..alpha, bits 12-0), 0: none given
};

struct SamplerState {
	bool valid = false;
	uint32_t min_filter = 0, mag_filter = 0;
	bool normalised = true;
};

// What one primitive's pixel shader does: the generation-3 interpreted
// shader, or one of the opaque kernels that sample entry 1 with sampler 0
// into entry 0.
struct ShaderState {
	bool valid = false;
	uint64_t kernel = 0; // offset from the instruction base
	uint32_t bt_count = 0, sampler_count = 0, threads = 0;
	bool dispatch = false;
};

struct PipeState {
	bool media = false; // the pipeline selected
	StateBase general, surface, dynamic, indirect, instruction;
	bool bases_loaded = false;

	// 3D
	uint64_t ps_binding_table = 0; // offset from the surface base
	uint64_t ps_sampler = 0;       // offset from the dynamic base
	bool ps_binding_table_set = false, ps_sampler_set = false;
	uint64_t blend = 0; // offset from the dynamic base
	bool blend_set = false;
	ShaderState ps;
	bool wm_dispatch = false;         // generation 7: the windower's dispatch enable
	bool ps_extra_valid = false;      // generation 8: the pixel shader's extra state
	uint64_t vb_addr = 0, vb_end = 0; // end: first byte past the buffer, 0: none
	uint32_t vb_pitch = 0;
	bool vb_set = false;
	std::vector<VertexElement> elements;
	uint32_t topology = 0;                              // generation 8: from its own command
	int32_t dr_x1 = 0, dr_y1 = 0, dr_x2 = 0, dr_y2 = 0; // inclusive
	int32_t dr_ox = 0, dr_oy = 0;

	// generations 2 and 3: the inline state
	SurfaceState colour_buffer;
	bool colour_format_ok = false;
	SurfaceState map;
	SamplerState sampler3;
	bool shader3_valid = false; // a pixel shader that samples t0 through s0 into the colour

	// media
	bool vfe = false;
	uint32_t curbe_len = 0;
	uint64_t curbe = 0; // offset from the dynamic base
	uint32_t idd_len = 0;
	uint64_t idd = 0; // offset from the dynamic base
};

// A vertex of a rectangle list: position and the one attribute.
struct Vertex {
	double x = 0, y = 0, s = 0, t = 0;
};

// Reads n dwords of state at base + off, checked against the base's bound
// and the object holding them; false with the run's fault set otherwise.
bool state_read(Run &run, const StateBase &base, uint64_t off, uint32_t n, uint32_t *out, const char *what);
// The kernel at instruction base + off: 64-byte aligned, inside its object
// and the base's bound, and the words of the pipeline's kernel.
bool check_kernel(Run &run, uint64_t off, const void *want, uint32_t bytes, const char *what);
// The surface of binding-table entry i of the table at surface base + bt.
bool bound_surface(Run &run, uint64_t bt, uint32_t i, SurfaceState &s);
bool sampler_at(Run &run, uint64_t off, SamplerState &s);
// The blend of generation 6 and 7 (two dwords) or 8 (bs0 and render target
// 0's pair): the write mask of a copy that writes the sample unchanged.
bool blend_mask(Run &run, uint32_t &mask);
// Draws the rectangle list v[0..2] with the sampled copy from src into dst.
bool draw_rectangle(Run &run, const Vertex v[3], const SurfaceState &dst, const SurfaceState &src,
		    const SamplerState &smp, uint32_t mask);
// A 3D command in the media pipeline or the other way round.
bool pipeline_is(Run &run, bool media);
// The whole surface, row_bytes of each of its rows, within its pitch and
// its object.
bool surface_fits(Run &run, const SurfaceState &s, uint64_t row_bytes, const char *what);
// The executor's description of a surface.
SurfaceDesc surface_desc(const SurfaceState &s, const char *what);

} // namespace emu

#endif
