// The 2D commands (source copy, colour fill, linear colour fill, clip
// set-up), decoded bit for bit into the copy or fill they describe.
#include "core/model.h"
#include "gpu/commands.h"
#include "gpu/executor.h"

namespace emu {

namespace {

constexpr uint32_t kSrcTiled = 1u << 15, kDstTiled = 1u << 11;
constexpr uint32_t kWriteAlpha = 1u << 21, kWriteRgb = 1u << 20;
constexpr uint32_t kClipEnable = 1u << 30; // BR13

int32_t lo16(uint32_t v) { return static_cast<int16_t>(v & 0xffff); }
int32_t hi16(uint32_t v) { return static_cast<int16_t>(v >> 16); }

// Bytes per pixel of BR13's depth field.
int cpp_of(uint32_t br13)
{
	switch ((br13 >> 24) & 3) {
	case 0: return 1;
	case 1:
	case 2: return 2;
	default: return 4;
	}
}

uint8_t rop_of(uint32_t br13) { return static_cast<uint8_t>((br13 >> 16) & 0xff); }

// Which bytes of a pixel the blit writes: at 32 bits per pixel the alpha
// and colour write enables choose; otherwise every byte.
uint32_t write_mask(uint32_t cmd, int cpp)
{
	if (cpp != 4)
		return 0xffffffffu;
	return ((cmd & kWriteAlpha) ? 0xff000000u : 0) | ((cmd & kWriteRgb) ? 0x00ffffffu : 0);
}

// A surface's pitch field is in dwords for a tiled side from generation
// 4; below it the object's fence decides the layout.
SurfaceDesc surface(const Run &run, uint64_t addr, uint32_t pitch_field, bool tiled_bit, const char *what)
{
	SurfaceDesc s;
	s.addr = addr;
	s.what = what;
	s.tiled = tiled_bit;
	if (run.gen() >= 4) {
		s.pitch = tiled_bit ? pitch_field * 4ull : pitch_field;
	} else {
		s.from_fence = true;
		s.pitch = pitch_field;
	}
	return s;
}

void clip(const Run &run, uint32_t br13, int32_t &x1, int32_t &y1, int32_t &x2, int32_t &y2)
{
	if (!(br13 & kClipEnable))
		return;
	const Ring &rg = run.m.gpu.rings[run.r.ring];
	x1 = std::max(x1, rg.clip_x1);
	y1 = std::max(y1, rg.clip_y1);
	x2 = std::min(x2, rg.clip_x2);
	y2 = std::min(y2, rg.clip_y2);
}

// XY_SRC_COPY_BLT
Step src_copy(Run &run, const std::vector<uint32_t> &d)
{
	uint32_t cmd = d[0], br13 = d[1];
	int g8 = run.gen() >= 8 ? 1 : 0;
	CopyDesc c;
	c.dst = surface(run, run.addr_at(d, 4), br13 & 0xffff, cmd & kDstTiled, "destination");
	c.src = surface(run, run.addr_at(d, 7 + g8), d[6 + g8] & 0xffff, cmd & kSrcTiled, "source");
	c.cpp = cpp_of(br13);
	c.rop = rop_of(br13);
	c.write_mask = write_mask(cmd, c.cpp);
	c.x1 = lo16(d[2]), c.y1 = hi16(d[2]), c.x2 = lo16(d[3]), c.y2 = hi16(d[3]);
	int32_t ox = c.x1, oy = c.y1;
	clip(run, br13, c.x1, c.y1, c.x2, c.y2);
	c.sx = lo16(d[5 + g8]) + c.x1 - ox;
	c.sy = hi16(d[5 + g8]) + c.y1 - oy;
	return done(exec_copy(run, c));
}

// XY_COLOR_BLT
Step colour_fill(Run &run, const std::vector<uint32_t> &d)
{
	uint32_t cmd = d[0], br13 = d[1];
	int g8 = run.gen() >= 8 ? 1 : 0;
	FillDesc f;
	f.dst = surface(run, run.addr_at(d, 4), br13 & 0xffff, cmd & kDstTiled, "destination");
	f.cpp = cpp_of(br13);
	f.rop = rop_of(br13);
	f.write_mask = write_mask(cmd, f.cpp);
	f.x1 = lo16(d[2]), f.y1 = hi16(d[2]), f.x2 = lo16(d[3]), f.y2 = hi16(d[3]);
	clip(run, br13, f.x1, f.y1, f.x2, f.y2);
	f.colour = d[5 + g8];
	return done(exec_fill(run, f));
}

// COLOR_BLT: a linear fill, its width in bytes.
Step linear_fill(Run &run, const std::vector<uint32_t> &d)
{
	uint32_t cmd = d[0], br13 = d[1];
	int g8 = run.gen() >= 8 ? 1 : 0;
	FillDesc f;
	f.dst = surface(run, run.addr_at(d, 3), br13 & 0xffff, false, "destination");
	f.cpp = cpp_of(br13);
	f.rop = rop_of(br13);
	f.write_mask = write_mask(cmd, f.cpp);
	f.bytes_wide = true;
	f.x2 = static_cast<int32_t>(d[2] & 0xffff);
	f.y2 = static_cast<int32_t>(d[2] >> 16);
	f.colour = d[4 + g8];
	return done(exec_fill(run, f));
}

// XY_SETUP_CLIP_BLT: the clip rectangle stays with the ring.
Step setup_clip(Run &run, const std::vector<uint32_t> &d)
{
	if (run.apply) {
		Ring &rg = run.m.gpu.rings[run.r.ring];
		rg.clip_x1 = lo16(d[1]);
		rg.clip_y1 = hi16(d[1]);
		rg.clip_x2 = lo16(d[2]);
		rg.clip_y2 = hi16(d[2]);
	}
	return Step::Next;
}

// Each command's length field is fixed for a generation.
template <uint32_t Field, uint32_t Field8>
uint32_t fixed_length(uint32_t c, int gen)
{
	uint32_t want = gen >= 8 ? Field8 : Field;
	return (c & 0xff) == want ? want + 2 : 0;
}

uint32_t blt_opcode(uint32_t c) { return (c >> 22) & 0x7f; }

// Before the blitter ring existed the render ring took 2D commands; from
// generation 6 on only the blitter does.
const char *blt_ring_check(int ring, int gen)
{
	bool ok = ring == RING_BLT || (ring == RING_RENDER && gen < 6);
	return ok ? nullptr : "2D command on a ring without a blitter";
}

constexpr const char *kBadLength = "2D length field wrong for the generation";

} // namespace

const CommandClient kBltClient = {2, blt_opcode, blt_ring_check, "unknown 2D command"};

const std::vector<Command> kBltCommands = {
	{"XY_SRC_COPY_BLT", 2, 0x53, 2, kAllGens, fixed_length<6, 8>, kBadLength, src_copy},
	{"XY_COLOR_BLT", 2, 0x50, 2, kAllGens, fixed_length<4, 5>, kBadLength, colour_fill},
	{"COLOR_BLT", 2, 0x40, 2, kAllGens, fixed_length<3, 4>, kBadLength, linear_fill},
	{"XY_SETUP_CLIP_BLT", 2, 0x03, 2, kAllGens, fixed_length<1, 1>, kBadLength, setup_clip},
};

} // namespace emu
