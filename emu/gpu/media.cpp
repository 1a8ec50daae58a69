// The media pipeline of generations 7 and 8: the front end's state, the
// constant and interface-descriptor loads, and the media objects, each of
// which runs the fill kernel: a 16 x 16 block of the constant buffer's first
// byte at the object's inline origin, written to binding-table entry 0 of
// its descriptor and clipped to that surface.
#include <algorithm>
#include <cstdio>

#include "core/model.h"
#include "gpu/commands.h"
#include "gpu/pipeline.h"
#include "zelto_kernels.h"

namespace emu {

namespace {

constexpr uint32_t kFormatR8 = 0x140;
constexpr int kBlock = 16;

// The front end: at least one thread and one URB entry.
Step vfe_state(Run &run, const std::vector<uint32_t> &d)
{
	uint32_t v = run.gen() >= 8 ? d[3] : d[2];
	if ((v >> 16) == 0 || ((v >> 8) & 0xff) == 0)
		return done(run.bad("media front end with no threads or no URB entries"));
	run.ps.vfe = true;
	return Step::Next;
}

Step curbe_load(Run &run, const std::vector<uint32_t> &d)
{
	run.ps.curbe_len = d[2] & 0x1ffff;
	run.ps.curbe = d[3];
	return Step::Next;
}

Step interface_descriptor_load(Run &run, const std::vector<uint32_t> &d)
{
	run.ps.idd_len = d[2] & 0x1ffff;
	run.ps.idd = d[3];
	return Step::Next;
}

bool fill_block(Run &run, const std::vector<uint32_t> &d)
{
	PipeState &ps = run.ps;
	if (!pipeline_is(run, true))
		return false;
	if (!ps.vfe)
		return run.bad("media object without the media front end's state");
	if (d[3] != 0)
		return run.bad("indirect media-object data is not modelled");
	uint32_t index = d[1] & 0x3f;
	if (32ull * (index + 1) > ps.idd_len)
		return run.bad("interface descriptor past the loaded descriptors");
	uint32_t desc[8];
	if (!state_read(run, ps.dynamic, ps.idd + 32ull * index, 8, desc, "interface descriptor"))
		return false;
	bool g8 = run.gen() >= 8;
	uint64_t kernel = (desc[0] & ~0x3fu) | (g8 ? static_cast<uint64_t>(desc[1] & 0xffff) << 32 : 0);
	uint64_t bt = g8 ? desc[4] & 0xffe0 : desc[3] & ~0x1fu;
	uint32_t curbe = g8 ? desc[5] : desc[4];
	uint32_t read_len = curbe >> 16, read_off = curbe & 0xffff;
	bool ok =
		g8 ? check_kernel(run, kernel, zelto_kernel_gen8_media, sizeof zelto_kernel_gen8_media, "media kernel")
		   : check_kernel(run, kernel, zelto_kernel_gen7_media, sizeof zelto_kernel_gen7_media, "media kernel");
	if (!ok)
		return false;
	// The kernel reads its colour from the first byte of the constants it
	// is given: one 32-byte unit at least, within what was loaded.
	if (read_len == 0 || 32ull * (read_off + read_len) > ps.curbe_len)
		return run.bad("constant read outside the loaded constant buffer");
	uint32_t colour;
	if (!state_read(run, ps.dynamic, ps.curbe + 32ull * read_off, 1, &colour, "constant buffer"))
		return false;
	SurfaceState s;
	if (!bound_surface(run, bt, 0, s))
		return false;
	if (s.format != kFormatR8) {
		char b[80];
		snprintf(b, sizeof b, "media surface format 0x%x is not modelled", s.format);
		return run.bad(b);
	}
	// The width field counts dwords of the row (stride / 4 - 1) although
	// the pixels are bytes: rows end at (width + 1) * 4 bytes.
	uint64_t row = 4ull * s.width;
	if (!surface_fits(run, s, row, "media"))
		return false;
	int64_t x = d[6], y = d[7];
	int rows = kBlock;
	if (run.m.faults.inject(Fault::MediaBlockRowShort))
		rows--;
	FillDesc f;
	f.dst = surface_desc(s, "media surface");
	f.cpp = 1;
	f.x1 = static_cast<int32_t>(std::min<int64_t>(x, row));
	f.y1 = static_cast<int32_t>(std::min<int64_t>(y, s.height));
	f.x2 = static_cast<int32_t>(std::min<int64_t>(x + kBlock, row));
	f.y2 = static_cast<int32_t>(std::min<int64_t>(y + rows, s.height));
	f.colour = colour & 0xff;
	return exec_fill(run, f);
}

Step media_object(Run &run, const std::vector<uint32_t> &d) { return done(fill_block(run, d)); }

constexpr const char *kBadLength = "media length field wrong for the generation";

} // namespace

// clang-format off
const std::vector<Command> kMediaCommands = {
	{"MEDIA_VFE_STATE", 3, 0x1000, 7, 7, length16<6>, kBadLength, vfe_state},
	{"MEDIA_VFE_STATE", 3, 0x1000, 8, 8, length16<7>, kBadLength, vfe_state},
	{"MEDIA_CURBE_LOAD", 3, 0x1001, 7, 8, length16<2>, kBadLength, curbe_load},
	{"MEDIA_INTERFACE_DESCRIPTOR_LOAD", 3, 0x1002, 7, 8, length16<2>, kBadLength, interface_descriptor_load},
	{"MEDIA_STATE_FLUSH", 3, 0x1004, 7, 8, length16<0>, kBadLength, no_effect},
	{"MEDIA_OBJECT", 3, 0x1100, 7, 8, length16<6>, kBadLength, media_object},
};
// clang-format on

} // namespace emu
