// The 3D pipelines of generations 2 and 3, whose state is inline in the
// command stream: the colour buffer and its format, the drawing rectangle,
// the texture map (generation 2's texture command, generation 3's map
// state), generation 3's sampler and pixel shader, and the inline rectangle
// list, which becomes a sampled copy from the map into the colour buffer.
// Fixed-function state the copy does not depend on (generation 2's colour
// combiners, the immediate state loads) is taken at its length.
//
// Lengths: headers with bits 28-24 below 0x10, and those of 0x16 and 0x1c,
// are one dword; 0x1d has its length in bits 0-7, but in bits 0-3 for the
// sub-opcodes 0x03 and 0x04; the inline primitive 0x1f in bits 0-15.
#include <cstdio>
#include <cstring>

#include "core/model.h"
#include "gpu/commands.h"
#include "gpu/pipeline.h"
#include "zq70_drm.h"

namespace emu {

namespace {

uint32_t one_dword(uint32_t, int) { return 1; }
uint32_t length_low8(uint32_t c, int) { return (c & 0xff) + 2; }
uint32_t length_low16(uint32_t c, int) { return (c & 0xffff) + 2; }

// The immediate state load: bits 4-12 say which state dwords follow, one
// each, so their number must be the length.
uint32_t load_state_length(uint32_t c, int)
{
	uint32_t n = (c & 0xf) + 1;
	return static_cast<uint32_t>(__builtin_popcount((c >> 4) & 0x1ff)) == n ? n + 1 : 0;
}
uint32_t length_low4(uint32_t c, int) { return (c & 0xf) + 2; }

// The colour buffer: buffer 3 (bits 24-27) is the colour buffer; its pitch
// in bytes in bits 0-13, tiled bit 22 with Y walk bit 21.
Step buffer_info(Run &run, const std::vector<uint32_t> &d)
{
	if (((d[1] >> 24) & 0xf) != 3)
		return Step::Next;
	SurfaceState &s = run.ps.colour_buffer;
	s = SurfaceState{};
	s.valid = true;
	s.type = 1;
	s.base = d[2];
	s.pitch = d[1] & 0x3fff;
	s.tiling = !(d[1] & (1u << 22)) ? ZQ70_TILING_NONE : (d[1] & (1u << 21)) ? ZQ70_TILING_Y : ZQ70_TILING_X;
	return Step::Next;
}

// The colour buffer's format: bits 8-11, 3 for 32-bit ARGB.
Step dest_buffer_vars(Run &run, const std::vector<uint32_t> &d)
{
	run.ps.colour_format_ok = ((d[1] >> 8) & 0xf) == 3;
	return Step::Next;
}

// A texture map: base; word A with the height - 1 (bits 21-31), width - 1
// (10-20), format (2-9) and tiling (bit 1 tiled, bit 0 Y walk); word B with
// the pitch in dwords - 1 (bits 21-31).
bool decode_map(Run &run, uint32_t base, uint32_t a, uint32_t b, uint32_t format)
{
	SurfaceState &s = run.ps.map;
	s = SurfaceState{};
	if ((a & 0x3fc) != format) {
		char m[80];
		snprintf(m, sizeof m, "texture map format 0x%x is not modelled", a & 0x3fc);
		return run.bad(m);
	}
	switch (a & 3) {
	case 0: s.tiling = ZQ70_TILING_NONE; break;
	case 2: s.tiling = ZQ70_TILING_X; break;
	case 3: s.tiling = ZQ70_TILING_Y; break;
	default: return run.bad("texture map with a Y walk but not tiled");
	}
	s.valid = true;
	s.type = 1;
	s.base = base;
	s.width = ((a >> 10) & 0x7ff) + 1;
	s.height = ((a >> 21) & 0x7ff) + 1;
	s.pitch = ((b >> 21) + 1) * 4;
	return true;
}

// Generation 2: the texture command of a unit; bits 4-11 0x80 are unit 0's
// map, anything else is its combiner state.
Step texture2(Run &run, const std::vector<uint32_t> &d)
{
	if (((d[0] >> 4) & 0xff) != 0x80)
		return Step::Next;
	if (d.size() != 6)
		return done(run.bad("texture map command of the wrong length"));
	return done(decode_map(run, d[1], d[2], d[3], 0x0c0));
}

// Generation 3: a mask of maps, then three dwords for each.
Step map_state(Run &run, const std::vector<uint32_t> &d)
{
	uint32_t mask = d[1] & 0xffff;
	if (d.size() != 2 + 3ull * static_cast<uint32_t>(__builtin_popcount(mask)))
		return done(run.bad("map state whose length is not three dwords per map"));
	if (!(mask & 1))
		return Step::Next;
	return done(decode_map(run, d[2], d[3], d[4], 0x180));
}

// Generation 3: a mask of samplers, three dwords each. Sampler 0: filters
// in bits 14-16 (minification) and 17-19 (magnification) of its first
// dword, 0 nearest; normalised coordinates when bit 0 of its second dword
// is set, texel coordinates when clear.
Step sampler_state3(Run &run, const std::vector<uint32_t> &d)
{
	uint32_t mask = d[1] & 0xffff;
	if (d.size() != 2 + 3ull * static_cast<uint32_t>(__builtin_popcount(mask)))
		return done(run.bad("sampler state whose length is not three dwords per sampler"));
	if (!(mask & 1))
		return Step::Next;
	SamplerState &s = run.ps.sampler3;
	s = SamplerState{};
	s.valid = true;
	s.min_filter = (d[2] >> 14) & 7;
	s.mag_filter = (d[2] >> 17) & 7;
	s.normalised = d[3] & 1;
	if (!s.normalised && run.m.faults.inject(Fault::NormalisedCoordsIgnored))
		s.normalised = true;
	return Step::Next;
}

// The pixel shader, interpreted: three dwords an instruction, the
// operation in bits 24-28 of the first. Declarations (0x19) name a
// register by type (bits 19-21: 1 texture coordinate, 3 sampler) and
// number (bits 16-18); a texture load (0x15) writes the register of type
// (bits 19-21, 4 the colour output) and number (16-18) from the sampler of
// bits 0-3 at the coordinate of its second dword (type bits 24-26, number
// bits 17-20). What the copy needs is the colour loaded from sampler 0 at
// texture coordinate 0, both declared first.
uint32_t shader_length(uint32_t c, int) { return ((c & 0xff) + 1) % 3 == 0 ? (c & 0xff) + 2 : 0; }
Step pixel_shader(Run &run, const std::vector<uint32_t> &d)
{
	constexpr uint32_t kDcl = 0x19, kTexld = 0x15;
	constexpr uint32_t kTexcoord = 1, kSampler = 3, kColourOut = 4;
	uint32_t declared_t = 0, declared_s = 0;
	bool colour = false;
	for (size_t i = 1; i + 2 < d.size(); i += 3) {
		uint32_t op = (d[i] >> 24) & 0x1f, type = (d[i] >> 19) & 7, num = (d[i] >> 16) & 7;
		char b[96];
		if (op == kDcl) {
			if (type == kTexcoord)
				declared_t |= 1u << num;
			else if (type == kSampler)
				declared_s |= 1u << num;
			else
				return done(run.bad("pixel shader declares a register it cannot"));
		} else if (op == kTexld) {
			uint32_t smp = d[i] & 0xf, st = (d[i + 1] >> 24) & 7, sn = (d[i + 1] >> 17) & 0xf;
			if (st != kTexcoord || !(declared_t & (1u << sn)) || smp > 7 || !(declared_s & (1u << smp)))
				return done(run.bad("pixel shader loads a texture through undeclared registers"));
			if (type != kColourOut || num != 0)
				return done(
					run.bad("pixel shader loads a texture into a register other than the colour"));
			if (smp != 0 || sn != 0)
				return done(run.bad("pixel shader samples other than sampler 0 at coordinate 0"));
			colour = true;
		} else {
			snprintf(b, sizeof b, "pixel shader operation 0x%x is not modelled", op);
			return done(run.bad(b));
		}
	}
	run.ps.shader3_valid = colour;
	return Step::Next;
}

// The inline rectangle list: x, y, s, t as floats for each vertex.
Step primitive_inline(Run &run, const std::vector<uint32_t> &d)
{
	PipeState &ps = run.ps;
	if ((d.size() - 1) % 12)
		return done(run.bad("inline rectangle list not of three vertices of four floats each"));
	SurfaceState dst = ps.colour_buffer;
	if (!dst.valid || !ps.colour_format_ok)
		return done(run.bad("no 32-bit colour buffer"));
	// The colour buffer has no size of its own: the drawing rectangle
	// gives it.
	dst.width = static_cast<uint32_t>(ps.dr_x2) + 1;
	dst.height = static_cast<uint32_t>(ps.dr_y2) + 1;
	if (!ps.map.valid)
		return done(run.bad("no texture map"));
	SamplerState smp; // generation 2: normalised coordinates, nearest
	smp.valid = true;
	if (run.gen() == 3) {
		if (!ps.sampler3.valid)
			return done(run.bad("no sampler state for sampler 0"));
		if (!ps.shader3_valid)
			return done(run.bad("no pixel shader writing the colour"));
		smp = ps.sampler3;
	}
	for (size_t r = 1; r < d.size(); r += 12) {
		Vertex v[3];
		for (int i = 0; i < 3; i++) {
			float f[4];
			memcpy(f, &d[r + 4 * i], sizeof f);
			v[i] = {f[0], f[1], f[2], f[3]};
		}
		if (!draw_rectangle(run, v, dst, ps.map, smp, 0xffffffffu))
			return Step::Fault;
	}
	return Step::Next;
}

constexpr const char *kBadLength = "3D length field wrong for the generation";

} // namespace

// clang-format off
const std::vector<Command> kGen23Commands = {
	{"3D one-dword state", 3, 0x0000, 2, 3, one_dword, nullptr, no_effect, 0x1000},
	{"3D one-dword state", 3, 0x1600, 2, 3, one_dword, nullptr, no_effect, 0x1f00},
	{"3D one-dword state", 3, 0x1c00, 2, 3, one_dword, nullptr, no_effect, 0x1f00},
	{"MAP_STATE", 3, 0x1d00, 3, 3, length_low8, kBadLength, map_state},
	{"SAMPLER_STATE", 3, 0x1d01, 3, 3, length_low8, kBadLength, sampler_state3},
	{"3DSTATE_COLOR_FACTOR", 3, 0x1d02, 2, 2, length8<0>, kBadLength, no_effect},
	{"3DSTATE_TEXTURE", 3, 0x1d03, 2, 2, length_low4, kBadLength, texture2},
	{"LOAD_STATE_IMMEDIATE", 3, 0x1d04, 2, 3, load_state_length, "immediate state load whose length disagrees with its mask", no_effect},
	{"PIXEL_SHADER_PROGRAM", 3, 0x1d05, 3, 3, shader_length, "pixel shader not of whole instructions", pixel_shader},
	{"3DSTATE_CONSTANT_BLEND_COLOR", 3, 0x1d07, 3, 3, length8<0>, kBadLength, no_effect},
	{"3DSTATE_DRAWING_RECTANGLE", 3, 0x1d80, 2, 3, length8<3>, kBadLength, drawing_rectangle},
	{"3DSTATE_SCISSOR_RECTANGLE", 3, 0x1d81, 3, 3, length8<1>, kBadLength, no_effect},
	{"3DSTATE_DEPTH_SUBRECTANGLE_DISABLE", 3, 0x1d83, 3, 3, length8<0>, kBadLength, no_effect},
	{"3DSTATE_DEST_BUFFER_VARIABLES", 3, 0x1d85, 2, 3, length8<0>, kBadLength, dest_buffer_vars},
	{"3DSTATE_CONSTANT_COLOR", 3, 0x1d88, 2, 2, length8<0>, kBadLength, no_effect},
	{"3DSTATE_DEFAULT_DIFFUSE", 3, 0x1d8b, 2, 2, length8<0>, kBadLength, no_effect},
	{"3DSTATE_TEXTURE_COORDINATE_SET", 3, 0x1d8c, 2, 2, length8<0>, kBadLength, no_effect},
	{"3DSTATE_DEFAULT_Z", 3, 0x1d8d, 2, 2, length8<1>, kBadLength, no_effect},
	{"3DSTATE_BUFFER_INFO", 3, 0x1d8e, 2, 3, length8<1>, kBadLength, buffer_info},
	{"3DSTATE_DEFAULT_DIFFUSE", 3, 0x1d98, 3, 3, length8<0>, kBadLength, no_effect},
	{"3DSTATE_DEFAULT_Z", 3, 0x1d99, 3, 3, length8<0>, kBadLength, no_effect},
	{"3DSTATE_DEFAULT_SPECULAR", 3, 0x1d9a, 3, 3, length8<0>, kBadLength, no_effect},
	{"PRIM3D_RECTLIST", 3, 0x1f1c, 2, 3, length_low16, kBadLength, primitive_inline},
};
// clang-format on

} // namespace emu
