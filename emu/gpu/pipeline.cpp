// The shared core of the 3D and media decoders: state through its bases,
// surface, sampler and blend records per generation, the kernel checks, and
// the rectangle a primitive covers, handed to the executor.
#include "gpu/pipeline.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/model.h"
#include "gpu/desc.h"
#include "gpu/executor.h"
#include "gpu/walker.h"
#include "zelto_pciids.h"
#include "zq70_drm.h"

namespace emu {

// Reads n dwords at byte offset off from a state base into out. The bound is itself an offset from
// the base, and the test subtracts instead of adding so that a huge off cannot wrap past it: with
// a bound of 64, four dwords at 48 pass (64 - 48 = 16) and at 52 fail. An unbounded base still
// needs the whole range to resolve to one store. On failure out is left untouched.
bool state_read(Run &run, const StateBase &base, uint64_t off, uint32_t n, uint32_t *out, const char *what)
{
	uint64_t len = 4ull * n;
	if (base.bounded && (off > base.bound || base.bound - off < len))
		return run.bad(std::string(what) + " past its state base's bound");
	uint64_t at;
	GpuStore *o = run.resolve(base.addr + off, len, at);
	char *p = o ? run.mem(o) : nullptr;
	if (!p)
		return run.bad(std::string(what) + " outside every bound object");
	memcpy(out, p + at, len);
	return true;
}

// Compares the program in GPU memory, read through the instruction base, byte for byte with the
// one expected. bytes must be a multiple of 4, because the buffer holds bytes / 4 dwords while the
// comparison covers bytes.
bool check_kernel(Run &run, uint64_t off, const void *want, uint32_t bytes, const char *what)
{
	if (off % 64)
		return run.bad(std::string(what) + " pointer not 64-byte aligned");
	std::vector<uint32_t> got(bytes / 4);
	if (!state_read(run, run.ps.instruction, off, bytes / 4, got.data(), what))
		return false;
	if (memcmp(got.data(), want, bytes) != 0)
		return run.bad(std::string(what) + " is not this pipeline's kernel");
	return true;
}

namespace {

// Whether the sampler applies a surface's channel selects: the Tolmark
// parts of generation 7 and generation 8 have them.
bool has_channel_selects(Run &run)
{
	return run.gen() >= 8 || (run.gen() == 7 && zelto_is_tolmark(run.m.machine.gpu.device_id));
}

// Three bits per channel with red on top: 4 << 9 | 5 << 6 | 6 << 3 | 7 is 0x977.
constexpr uint32_t kSelectsIdentity = 0x977; // red 4, green 5, blue 6, alpha 7

// Callers pass a two-bit field, so mode 1 is the one that faults.
bool tiled_mode(Run &run, uint32_t mode, uint32_t &tiling)
{
	switch (mode) {
	case 0: tiling = ZQ70_TILING_NONE; return true;
	case 2: tiling = ZQ70_TILING_X; return true;
	case 3: tiling = ZQ70_TILING_Y; return true;
	default: return run.bad("surface state with a reserved tiling mode");
	}
}

} // namespace

// Follows two steps through the surface base: entry i of the table at bt gives the offset of a
// surface record, which is then decoded into s. s is filled before the last checks, so after a
// false answer it may hold a partly decoded surface even with valid set.
bool bound_surface(Run &run, uint64_t bt, uint32_t i, SurfaceState &s)
{
	PipeState &ps = run.ps;
	uint32_t entry;
	if (!state_read(run, ps.surface, bt + 4ull * i, 1, &entry, "binding table"))
		return false;
	uint64_t off = entry & ~0x1fu;
	uint32_t d[16] = {};
	int gen = run.gen();
	// The record's length in dwords depends on the generation. Reading only that many keeps a
	// short record near the end of the bound or the object from faulting.
	uint32_t n = gen >= 8 ? 16 : gen == 7 ? 8 : 6;
	if (!state_read(run, ps.surface, off, n, d, "surface state"))
		return false;
	s = SurfaceState{};
	s.valid = true;
	s.type = d[0] >> 29;
	s.format = (d[0] >> 18) & 0x1ff;
	// Width, height and pitch are stored less one, so a width field of 1023 means 1024 pixels and
	// none of them can come out as zero. surface_fits relies on this when it subtracts one again.
	if (gen == 6) {
		s.base = d[1];
		s.width = ((d[2] >> 6) & 0x1fff) + 1;
		s.height = ((d[2] >> 19) & 0x1fff) + 1;
		s.pitch = ((d[3] >> 3) & 0x3ffff) + 1;
		// Bit 1 says whether the surface is tiled and bit 0 picks the layout: 2 is X, 3 is Y, and
		// 0 or 1 is linear.
		s.tiling = !(d[3] & 2) ? ZQ70_TILING_NONE : (d[3] & 1) ? ZQ70_TILING_Y : ZQ70_TILING_X;
	} else {
		if (!tiled_mode(run, gen >= 8 ? (d[0] >> 12) & 3 : (d[0] >> 13) & 3, s.tiling))
			return false;
		s.base = gen >= 8 ? d[8] | static_cast<uint64_t>(d[9] & 0xffff) << 32 : d[1];
		s.width = (d[2] & 0x3fff) + 1;
		s.height = ((d[2] >> 16) & 0x3fff) + 1;
		s.pitch = (d[3] & 0x3ffff) + 1;
		s.selects = (d[7] >> 16) & 0xfff;
	}
	if (s.type != 1) {
		char b[80];
		snprintf(b, sizeof b, "surface of binding-table entry %u is not a 2D surface", i);
		return run.bad(b);
	}
	return true;
}

// Decodes one sampler record; the filters are only stored here, and draw_rectangle refuses the
// ones it cannot model.
bool sampler_at(Run &run, uint64_t off, SamplerState &s)
{
	uint32_t d[4];
	if (!state_read(run, run.ps.dynamic, off, 4, d, "sampler state"))
		return false;
	s = SamplerState{};
	s.valid = true;
	if (d[0] >> 31)
		return run.bad("sampler 0 disabled");
	s.min_filter = (d[0] >> 14) & 7;
	s.mag_filter = (d[0] >> 17) & 7;
	// Generation 6 samplers take normalised coordinates only; from 7 a bit
	// says that they are texel coordinates.
	s.normalised = run.gen() < 7 || !(d[3] & (1u << 10));
	// The fault is asked for only when the sampler uses texel coordinates. Once injected,
	// draw_rectangle scales them by the surface size: 10.5 on a 1024-wide source becomes 10752 and
	// faults as outside it.
	if (!s.normalised && run.m.faults.inject(Fault::NormalisedCoordsIgnored))
		s.normalised = true;
	return true;
}

// Turns the blend state's channel disables into the byte mask the executor writes with. Disable
// bits 8 (alpha) give 0x00ffffff, and 0xf gives 0, a draw that writes nothing. mask is set only
// once every check has passed.
bool blend_mask(Run &run, uint32_t &mask)
{
	PipeState &ps = run.ps;
	if (!ps.blend_set)
		return run.bad("no blend state");
	uint32_t d[3];
	bool g8 = run.gen() >= 8;
	if (!state_read(run, ps.dynamic, ps.blend, g8 ? 3 : 2, d, "blend state"))
		return false;
	// The copy writes the sample unchanged: blending off, or one times the
	// source plus zero times the destination, and no logic operation.
	bool on, logic;
	uint32_t src, dst, func, disable;
	if (g8) {
		on = d[1] >> 31;
		src = (d[1] >> 26) & 0x1f;
		dst = (d[1] >> 21) & 0x1f;
		func = (d[1] >> 18) & 7;
		logic = d[2] >> 31;
		disable = d[1] & 0xf; // blue, green, red, alpha
	} else {
		on = d[0] >> 31;
		src = (d[0] >> 5) & 0x1f;
		dst = d[0] & 0x1f;
		func = (d[0] >> 11) & 7;
		logic = (d[1] >> 22) & 1;
		disable = (d[1] >> 24) & 0xf;
	}
	if (on && (src != 1 || dst != 0x11 || func != 0))
		return run.bad("blending other than one times the source plus zero");
	if (logic)
		return run.bad("logic operations are not modelled");
	// B8G8R8A8: bytes blue, green, red, alpha.
	mask = 0;
	for (int i = 0; i < 4; i++)
		if (!(disable & (1u << i)))
			mask |= 0xffu << (8 * i);
	return true;
}

bool pipeline_is(Run &run, bool media)
{
	if (run.ps.media != media)
		return run.bad(media ? "media command with the 3D pipeline selected"
				     : "3D command with the media pipeline selected");
	return true;
}

// from_fence stays false, so the tiling in the surface state decides. what is kept as a pointer
// and must outlive the description.
SurfaceDesc surface_desc(const SurfaceState &s, const char *what)
{
	SurfaceDesc d;
	d.addr = s.base;
	d.pitch = s.pitch;
	d.tiled = s.tiling != ZQ70_TILING_NONE;
	d.walk = s.tiling;
	d.what = what;
	return d;
}

// Checks that the last byte of the last row lies in the object holding the base; rowb is the row's
// length in bytes and must be at least 1. A Y-tiled surface on generation 7 with pitch and rowb
// 512 and 64 rows ends at byte 32767: tile 7, column 7, row 31, byte 15.
bool surface_fits(Run &run, const SurfaceState &s, uint64_t rowb, const char *what)
{
	if (rowb > s.pitch)
		return run.bad(std::string(what) + " surface wider than its pitch");
	uint64_t off;
	GpuStore *o = run.resolve(s.base, 1, off);
	if (!o)
		return run.bad(std::string(what) + " surface outside every bound object");
	uint64_t last = s.tiling ? tiled_offset(run.gen(), s.tiling, s.pitch, rowb - 1, s.height - 1)
				 : static_cast<uint64_t>(s.height - 1) * s.pitch + rowb - 1;
	if (off + last >= o->size)
		return run.bad(std::string(what) + " surface past its object");
	return true;
}

// Checks the state, clips the rectangle to whole pixels, then hands it to exec_copy or
// exec_sampled. Both surfaces are taken as four bytes per pixel. A rectangle that covers no pixel
// succeeds without drawing, but only after the state checks.
bool draw_rectangle(Run &run, const Vertex v[3], const SurfaceState &dst, const SurfaceState &src,
		    const SamplerState &smp, uint32_t mask)
{
	PipeState &ps = run.ps;
	if (!surface_fits(run, dst, 4ull * dst.width, "render-target") ||
	    !surface_fits(run, src, 4ull * src.width, "source"))
		return false;
	if (has_channel_selects(run) && src.selects != kSelectsIdentity)
		return run.bad("source channel selects other than each channel from itself");
	if (smp.min_filter || smp.mag_filter)
		return run.bad("only nearest filtering is modelled");
	// Window coordinates: the positions moved by the drawing rectangle's
	// origin.
	Vertex w[3];
	// The range test is negated so that a NaN, which fails every comparison, is refused before it
	// can reach the integer conversions below.
	for (int i = 0; i < 3; i++) {
		// Positions the hardware cannot rasterise (float vertices of
		// generations 2 and 3 may be anything).
		if (!(std::fabs(v[i].x) < 65536 && std::fabs(v[i].y) < 65536))
			return run.bad("rectangle-list vertex position out of range");
		w[i] = v[i];
		w[i].x += ps.dr_ox;
		w[i].y += ps.dr_oy;
	}
	// The third corner is V0 + V2 - V1: V0 to V1 is one side and V1 to V2
	// the other, so the attribute's slopes come from those two sides.
	double dsdx, dsdy, dtdx, dtdy;
	double xmin = std::min({w[0].x, w[1].x, w[2].x}), xmax = std::max({w[0].x, w[1].x, w[2].x});
	double ymin = std::min({w[0].y, w[1].y, w[2].y}), ymax = std::max({w[0].y, w[1].y, w[2].y});
	// This must come before the slopes: with both extents non-zero, neither side below has length
	// zero and no division is by zero.
	if (xmin == xmax || ymin == ymax)
		return true;
	if (w[0].y == w[1].y && w[1].x == w[2].x) {
		dsdx = (w[0].s - w[1].s) / (w[0].x - w[1].x);
		dtdx = (w[0].t - w[1].t) / (w[0].x - w[1].x);
		dsdy = (w[1].s - w[2].s) / (w[1].y - w[2].y);
		dtdy = (w[1].t - w[2].t) / (w[1].y - w[2].y);
	} else if (w[0].x == w[1].x && w[1].y == w[2].y) {
		// Here V0 to V1 is the vertical side, so it gives the y slopes and V1 to V2 the x slopes.
		dsdy = (w[0].s - w[1].s) / (w[0].y - w[1].y);
		dtdy = (w[0].t - w[1].t) / (w[0].y - w[1].y);
		dsdx = (w[1].s - w[2].s) / (w[1].x - w[2].x);
		dtdx = (w[1].t - w[2].t) / (w[1].x - w[2].x);
	} else {
		return run.bad("rectangle-list vertices are not the corners of an axis-aligned rectangle");
	}
	// Pixels whose centres lie in [xmin, xmax) x [ymin, ymax), within the
	// drawing rectangle and the render target.
	auto first = [](double lo) { return static_cast<int64_t>(std::ceil(lo - 0.5)); };
	// An edge at 10.5 starts at pixel 10, one at 10.6 at pixel 11. The same rounding makes x2 and
	// y2 exclusive, so rectangles sharing an edge neither overlap nor leave a gap. The drawing
	// rectangle's far corner is inclusive, hence the + 1.
	int64_t x1 = std::max({first(xmin), static_cast<int64_t>(ps.dr_x1), int64_t{0}});
	int64_t y1 = std::max({first(ymin), static_cast<int64_t>(ps.dr_y1), int64_t{0}});
	int64_t x2 = std::min({first(xmax), static_cast<int64_t>(ps.dr_x2) + 1, static_cast<int64_t>(dst.width)});
	int64_t y2 = std::min({first(ymax), static_cast<int64_t>(ps.dr_y2) + 1, static_cast<int64_t>(dst.height)});
	if (x2 <= x1 || y2 <= y1)
		return true;
	const Vertex o = w[1];
	double sw = smp.normalised ? src.width : 1.0, sh = smp.normalised ? src.height : 1.0;
	int64_t W = src.width, H = src.height;
	// Evaluates the attributes at the pixel's centre, relative to V1. With s 0 at x = 0 and a
	// slope of 1/1024 on a 1024-wide normalised source, pixel 3 gives 3.5 and so texel 3. The
	// range is tested on the doubles, before conversion. run is held by reference, so the function
	// must not outlive it.
	auto texel = [&run, o, dsdx, dsdy, dtdx, dtdy, sw, sh, W, H](int64_t x, int64_t y, int64_t &sx, int64_t &sy) {
		double cx = static_cast<double>(x) + 0.5 - o.x, cy = static_cast<double>(y) + 0.5 - o.y;
		double s = o.s + dsdx * cx + dsdy * cy, t = o.t + dtdx * cx + dtdy * cy;
		double fx = std::floor(s * sw), fy = std::floor(t * sh);
		if (!(fx >= 0 && fx < static_cast<double>(W) && fy >= 0 && fy < static_cast<double>(H))) {
			char b[120];
			snprintf(b, sizeof b, "sample outside the source surface at (%g, %g) for pixel (%lld, %lld)",
				 fx, fy, static_cast<long long>(x), static_cast<long long>(y));
			return run.bad(b);
		}
		sx = static_cast<int64_t>(fx);
		sy = static_cast<int64_t>(fy);
		return true;
	};
	SurfaceDesc dd = surface_desc(dst, "render target"), sd = surface_desc(src, "source");
	// A copy whose every sample is its pixel moved by one offset is the
	// executor's rectangle copy.
	if (dsdy == 0 && dtdx == 0) {
		// With no cross slopes sx depends on x alone and sy on y alone, so the first row and first
		// column speak for the whole rectangle. A halving copy stops at its second pixel: pixel 0
		// samples 1 and pixel 1 samples 3, offsets 1 and 2.
		int64_t sx0, sy0, sx, sy, dummy;
		if (!texel(x1, y1, sx0, sy0))
			return false;
		bool translation = true;
		for (int64_t x = x1; x < x2 && translation; x++) {
			if (!texel(x, y1, sx, dummy))
				return false;
			translation = sx - x == sx0 - x1;
		}
		for (int64_t y = y1; y < y2 && translation; y++) {
			if (!texel(x1, y, dummy, sy))
				return false;
			translation = sy - y == sy0 - y1;
		}
		if (translation) {
			CopyDesc c;
			c.dst = dd;
			c.src = sd;
			c.cpp = 4;
			c.x1 = static_cast<int32_t>(x1), c.y1 = static_cast<int32_t>(y1);
			c.x2 = static_cast<int32_t>(x2), c.y2 = static_cast<int32_t>(y2);
			c.sx = static_cast<int32_t>(sx0), c.sy = static_cast<int32_t>(sy0);
			c.write_mask = mask;
			return exec_copy(run, c);
		}
	}
	// Scaled, mirrored or rotated copies end here, with texel called for the source position; cpp
	// keeps its default of 4.
	SampledDesc c;
	c.dst = dd;
	c.src = sd;
	c.x1 = static_cast<int32_t>(x1), c.y1 = static_cast<int32_t>(y1);
	c.x2 = static_cast<int32_t>(x2), c.y2 = static_cast<int32_t>(y2);
	c.texel = texel;
	c.write_mask = mask;
	return exec_sampled(run, c);
}

} // namespace emu
