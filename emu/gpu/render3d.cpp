// The 3D pipeline of generations 6 to 8, decoded from the commands' field
// positions: pipeline select and state base addresses (shared with the
// media pipeline), binding tables, samplers, blend, the pixel shader's
// dispatch, vertex buffers and elements, the drawing rectangle and the
// rectangle-list primitive, which becomes a sampled copy from binding-table
// entry 1 into entry 0. The state commands the copy does not depend on are
// taken at their length and otherwise skipped.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/model.h"
#include "gpu/commands.h"
#include "gpu/desc.h"
#include "gpu/pipeline.h"
#include "zelto_kernels.h"
#include "zelto_pciids.h"

namespace emu {

namespace {

// Each state handler decodes one command's dwords into the run's PipeState and draws nothing. A
// primitive command then has draw check that state, fetch the vertices and call draw_rectangle
// once for every three of them. Binding-table, sampler, blend and kernel pointers are stored as
// offsets and looked up when drawing, so they may arrive in any order before the primitive. What a
// handler leaves alone keeps its value from earlier in the same run. The table at the end ties
// each opcode and generation range to its length check and handler, and one opcode may mean
// different commands on different generations.
constexpr uint32_t kFormatB8G8R8A8 = 0x0c0;
constexpr uint32_t kRectList = 0x0f;
// The two vertex formats fetch_pair accepts: a pair of signed 16-bit integers taken at their
// integer value (4 bytes), and a pair of floats (8 bytes).
constexpr uint32_t kFormatR16G16Sscaled = 0x0f6, kFormatR32G32Float = 0x085;

// PIPELINE_SELECT: 0 the 3D pipeline, 1 media.
uint32_t pipeline_select_length(uint32_t c, int) { return (c & 0xfffc) == 0 && (c & 3) < 2 ? 1 : 0; }
Step pipeline_select(Run &run, const std::vector<uint32_t> &d)
{
	// The length function has already refused selections 2 and 3, so anything but 1 here is the 3D
	// pipeline. The choice is only recorded; draw compares it through pipeline_is.
	run.ps.media = (d[0] & 3) == 1;
	return Step::Next;
}

// A base is loaded only when its modify bit (bit 0) is set.
void load_base(Run &run, StateBase &b, uint32_t lo, uint32_t hi)
{
	// With the bit clear the base keeps the address loaded earlier in the run, or zero if there
	// was none.
	if (!(lo & 1))
		return;
	// The injected fault drops a load the batch did ask for: the old address stays, and
	// bases_loaded is not set by this load.
	if (run.m.faults.inject(Fault::StateBaseModifyIgnored))
		return;
	// The mask removes the modify bit and the other low bits, leaving a 4 KiB aligned address of
	// up to 48 bits. For example lo 0x00345001 with hi 1 gives 0x100345000. The cast comes before
	// the shift because shifting a 32-bit value by 32 is undefined.
	b.addr = (lo & ~0xfffu) | static_cast<uint64_t>(hi & 0xffff) << 32;
	// One flag serves all five bases: it says that some base was loaded, not which.
	run.ps.bases_loaded = true;
}

// Generations 6 and 7: an upper bound is an address above the base; 0
// (with its modify bit) leaves the base unbounded.
void load_upper_bound(StateBase &b, uint32_t v)
{
	if (!(v & 1))
		return;
	// The bound is kept as a distance from the base, so the base must be loaded first. A top of
	// 0x200000 over a base of 0x180000 gives 0x80000 bytes. A nonzero top at or below the base
	// gives a bound of 0 with bounded set, which leaves no bytes in reach.
	uint64_t top = v & ~0xfffu;
	b.bounded = top != 0;
	b.bound = top > b.addr ? top - b.addr : 0;
}

// Generation 8: a size in 4 KiB pages (bits 12-31).
void load_size(StateBase &b, uint32_t v)
{
	if (!(v & 1))
		return;
	// Unlike the upper bound of generations 6 and 7, a size of 0 does not mean unbounded: it
	// leaves no bytes in reach. A value of 0x00010001 is 16 pages, so 65536 bytes.
	b.bounded = true;
	b.bound = static_cast<uint64_t>(v >> 12) * 4096;
}

Step state_base_address(Run &run, const std::vector<uint32_t> &d)
{
	PipeState &ps = run.ps;
	// The 48-bit addresses of generation 8 take two dwords each, which shifts every later field.
	// Dword 3 holds no base and is not read. Neither form carries a bound for the surface base, so
	// that one stays unbounded.
	if (run.gen() >= 8) {
		load_base(run, ps.general, d[1], d[2]);
		load_base(run, ps.surface, d[4], d[5]);
		load_base(run, ps.dynamic, d[6], d[7]);
		load_base(run, ps.indirect, d[8], d[9]);
		load_base(run, ps.instruction, d[10], d[11]);
		load_size(ps.general, d[12]);
		load_size(ps.dynamic, d[13]);
		load_size(ps.indirect, d[14]);
		load_size(ps.instruction, d[15]);
	} else {
		load_base(run, ps.general, d[1], 0);
		load_base(run, ps.surface, d[2], 0);
		load_base(run, ps.dynamic, d[3], 0);
		load_base(run, ps.indirect, d[4], 0);
		load_base(run, ps.instruction, d[5], 0);
		// These must follow the base loads above, because load_upper_bound subtracts the base's
		// current address.
		load_upper_bound(ps.general, d[6]);
		load_upper_bound(ps.dynamic, d[7]);
		load_upper_bound(ps.indirect, d[8]);
		load_upper_bound(ps.instruction, d[9]);
	}
	return Step::Next;
}

// Generation 6: one command for the pointers of every stage, bit 12 of the
// header saying that the pixel shader's (dword 3) changes.
Step binding_table_pointers6(Run &run, const std::vector<uint32_t> &d)
{
	if (d[0] & (1u << 12)) {
		// Clearing the low five bits keeps the offset 32-byte aligned. Dwords 1 and 2 belong to
		// other stages and are not read.
		run.ps.ps_binding_table = d[3] & ~0x1fu;
		// Offset 0 is a legal table position, so a separate flag tells it from a pointer that was
		// never given, which draw refuses.
		run.ps.ps_binding_table_set = true;
	}
	return Step::Next;
}
// Uses the same header bit and dword as binding_table_pointers6, but the offset counts from the
// dynamic base instead of the surface base.
Step sampler_pointers6(Run &run, const std::vector<uint32_t> &d)
{
	if (d[0] & (1u << 12)) {
		run.ps.ps_sampler = d[3] & ~0x1fu;
		run.ps.ps_sampler_set = true;
	}
	return Step::Next;
}
Step ps_binding_table(Run &run, const std::vector<uint32_t> &d)
{
	// Only bits 5-15 count, so the table starts within the first 64 KiB above the surface base:
	// 0x00012345 becomes 0x2340.
	run.ps.ps_binding_table = d[1] & 0xffe0;
	run.ps.ps_binding_table_set = true;
	return Step::Next;
}
Step ps_sampler(Run &run, const std::vector<uint32_t> &d)
{
	// All the upper bits are kept here, so sampler state may lie further than 64 KiB above the
	// dynamic base.
	run.ps.ps_sampler = d[1] & ~0x1fu;
	run.ps.ps_sampler_set = true;
	return Step::Next;
}

// Generation 6: blend, depth-stencil and colour-calculator pointers, each
// with its change bit (bit 0).
Step cc_pointers6(Run &run, const std::vector<uint32_t> &d)
{
	if (d[1] & 1) {
		// The mask clears the change bit along with the rest of the low six, so 0x1041 gives
		// offset 0x1040.
		run.ps.blend = d[1] & ~0x3fu;
		run.ps.blend_set = true;
	}
	return Step::Next;
}
// Generation 7 takes the pointer as it is; generation 8 wants its valid bit.
Step blend_pointer(Run &run, const std::vector<uint32_t> &d)
{
	// A pointer without its valid bit is passed over, and a blend pointer set earlier in the run
	// stays in force.
	if (run.gen() >= 8 && !(d[1] & 1))
		return Step::Next;
	run.ps.blend = d[1] & ~0x3fu;
	run.ps.blend_set = true;
	return Step::Next;
}

// The pixel shader's dispatch: kernel offset, sampler and binding-table
// counts (bits 27-29 and 18-25 of the dword after the kernel pointer),
// threads and dispatch modes.
ShaderState &new_shader(Run &run, uint64_t kernel, uint32_t counts)
{
	ShaderState &s = run.ps.ps;
	// Starting from a blank record keeps threads and dispatch modes of an earlier shader from
	// surviving. The caller must fill in both, since check_shader refuses their zero values.
	s = ShaderState{};
	s.valid = true;
	s.kernel = kernel & ~0x3full;
	// Counts of 0x08080000, for example, give one sampler and two binding-table entries, the least
	// that check_shader accepts.
	s.sampler_count = (counts >> 27) & 7;
	s.bt_count = (counts >> 18) & 0xff;
	return s;
}

// Generation 6 has the windower and the pixel shader in one command, so this handler alone decides
// whether dispatch is enabled.
Step wm6(Run &run, const std::vector<uint32_t> &d)
{
	ShaderState &s = new_shader(run, d[1], d[2]);
	// The field in bits 25-31 holds the count less one, so the result is 1 to 128. With 0x4e080001
	// it is 39 + 1 = 40 threads.
	s.threads = (d[5] >> 25) + 1;
	// Dispatch needs both the enable bit 19 and at least one of the three dispatch modes in bits
	// 0-2.
	s.dispatch = (d[5] & (1u << 19)) && (d[5] & 7);
	return Step::Next;
}

Step wm7(Run &run, const std::vector<uint32_t> &d)
{
	// Kept outside ShaderState, so the reset in new_shader does not clear it and the windower and
	// pixel-shader commands may come in either order.
	run.ps.wm_dispatch = d[1] & (1u << 29);
	return Step::Next;
}

// Generation 7's pixel shader command, which supplies only half of the enable; wm7 supplies the
// other. The thread field is stored as it stands, without the one that wm6 adds.
Step ps7(Run &run, const std::vector<uint32_t> &d)
{
	ShaderState &s = new_shader(run, d[1], d[2]);
	// The Tolmark parts moved the thread count down a bit.
	s.threads = zelto_is_tolmark(run.m.machine.gpu.device_id) ? d[4] >> 23 : d[4] >> 24;
	s.dispatch = d[4] & 7;
	return Step::Next;
}

Step ps8(Run &run, const std::vector<uint32_t> &d)
{
	// The kernel pointer takes two dwords here, which moves the counts from dword 2 to dword 3 and
	// the dispatch dword from 4 to 6.
	ShaderState &s = new_shader(run, d[1] | static_cast<uint64_t>(d[2] & 0xffff) << 32, d[3]);
	s.threads = d[6] >> 23;
	s.dispatch = d[6] & 7;
	return Step::Next;
}

Step ps_extra8(Run &run, const std::vector<uint32_t> &d)
{
	// Bit 31 is the valid bit. check_shader wants it on generation 8 in addition to the dispatch
	// modes from ps8.
	run.ps.ps_extra_valid = d[1] >> 31;
	return Step::Next;
}

// One vertex buffer, buffer 0: its address (loaded on generation 7 and 8
// only with the modify bit 14), pitch and end.
Step vertex_buffers(Run &run, const std::vector<uint32_t> &d)
{
	PipeState &ps = run.ps;
	int gen = run.gen();
	if (d[1] >> 26)
		return done(run.bad("vertex buffer other than buffer 0"));
	// The pitch is taken before the modify bit is looked at, so a command without that bit changes
	// the pitch and keeps the address and end.
	ps.vb_pitch = d[1] & 0xfff;
	if (gen >= 7 && !(d[1] & (1u << 14)))
		return Step::Next;
	ps.vb_set = true;
	if (gen >= 8) {
		ps.vb_addr = d[2] | static_cast<uint64_t>(d[3] & 0xffff) << 32;
		// Dword 4 is a size in bytes, so the sum is already the first byte past the buffer: 48
		// bytes at 0x10000 end at 0x10030.
		ps.vb_end = ps.vb_addr + d[4];
	} else {
		// The end below is widened to 64 bits before 1 is added. On generation 6 an end of
		// 0xffffffff thus becomes 0x100000000 and does not wrap to 0, which would mean no end at
		// all.
		ps.vb_addr = d[2];
		// The end address is inclusive; generation 7 ignores it when all
		// ones.
		ps.vb_end = (gen == 7 && d[3] == 0xffffffffu) ? 0 : static_cast<uint64_t>(d[3]) + 1;
	}
	return Step::Next;
}

// Elements of two dwords each: the length field is odd.
uint32_t vertex_elements_length(uint32_t c, int) { return (c & 0xff) % 2 == 1 ? (c & 0xff) + 2 : 0; }
Step vertex_elements(Run &run, const std::vector<uint32_t> &d)
{
	PipeState &ps = run.ps;
	// The command replaces the whole list, so a shorter one leaves no elements of its predecessor
	// behind.
	ps.elements.clear();
	for (size_t i = 1; i + 1 < d.size(); i += 2) {
		// Elements without the valid bit are dropped and the rest close up, so the positions draw
		// uses count valid elements only.
		if (!(d[i] & (1u << 25)))
			continue;
		VertexElement e;
		e.buffer = d[i] >> 26;
		e.format = (d[i] >> 16) & 0x1ff;
		e.offset = d[i] & 0xfff;
		// The four controls sit in three bits each from bits 28, 24, 20 and 16. A second dword of
		// 0x11220000 decodes to 1, 1, 2, 2: two components from the source, then two zeros.
		for (int c = 0; c < 4; c++)
			e.control[c] = (d[i + 1] >> (28 - 4 * c)) & 7;
		ps.elements.push_back(e);
	}
	return Step::Next;
}

Step vf_topology(Run &run, const std::vector<uint32_t> &d)
{
	// Stays in effect for every later primitive of the run until the command comes again;
	// primitive7 reads it on generation 8.
	run.ps.topology = d[1] & 0x3f;
	return Step::Next;
}

// One component pair of a vertex element: x and y, or s and t.
bool fetch_pair(Run &run, const VertexElement &e, uint32_t index, double &a, double &b)
{
	PipeState &ps = run.ps;
	if (!ps.vb_set)
		return run.bad("vertex fetch without a vertex buffer address");
	if (e.buffer != 0)
		return run.bad("vertex element of a buffer other than buffer 0");
	// Computed in 64 bits so that index times pitch cannot wrap at 32. With the buffer at 0x10000,
	// pitch 16, index 2 and offset 8, the address is 0x10028.
	uint64_t addr = ps.vb_addr + static_cast<uint64_t>(index) * ps.vb_pitch + e.offset;
	uint32_t len = e.format == kFormatR32G32Float ? 8 : 4;
	if (e.format != kFormatR32G32Float && e.format != kFormatR16G16Sscaled)
		return run.bad("vertex element of an unsupported format");
	// An end of 0 means no limit. Otherwise the fetch may finish exactly at the end: 8 bytes at
	// 0x10028 pass against an end of 0x10030.
	if (ps.vb_end && addr + len > ps.vb_end)
		return run.bad("vertex fetch past the vertex buffer's end");
	uint64_t off;
	GpuStore *o = run.resolve(addr, len, off);
	// An address that resolves to no object and an object without memory end in the same refusal.
	char *p = o ? run.mem(o) : nullptr;
	if (!p)
		return run.bad("vertex fetch outside every bound object");
	double v[2];
	if (len == 8) {
		float f[2];
		// Copied rather than read through a cast pointer, since a batch may choose an address that
		// is not aligned for the type.
		memcpy(f, p + off, 8);
		v[0] = f[0], v[1] = f[1];
	} else {
		// Signed, so coordinates may be negative: 0xfff0 reads as -16.
		int16_t s[2];
		memcpy(s, p + off, 4);
		v[0] = s[0], v[1] = s[1];
	}
	double out[2];
	// Only the first two controls matter, as one call yields one pair. A component may be a
	// constant 0 or 1 instead of fetched data, but the fetch above must succeed even then.
	for (int c = 0; c < 2; c++)
		switch (e.control[c]) {
		case 1: out[c] = v[c]; break;
		case 2: out[c] = 0; break;
		case 3: out[c] = 1; break;
		default: return run.bad("vertex element whose first components are not stored");
		}
	a = out[0], b = out[1];
	return true;
}

// The kernels this project defines for each generation's copy.
struct Kernel {
	// Points at one of the static kernel arrays; nothing is owned or freed here.
	const void *words;
	uint32_t bytes;
};
// Whatever is not 6 or 7 gets the generation 8 kernel, which fits because the command table admits
// only generations 6 to 8.
Kernel copy_kernel(int gen)
{
	if (gen == 6)
		return {zelto_kernel_gen6_ps_nomask_affine, sizeof zelto_kernel_gen6_ps_nomask_affine};
	if (gen == 7)
		return {zelto_kernel_gen7_ps, sizeof zelto_kernel_gen7_ps};
	return {zelto_kernel_gen8_ps, sizeof zelto_kernel_gen8_ps};
}

// What would stop the pixel shader from running at all, and that the
// kernel is the copy's.
bool check_shader(Run &run)
{
	PipeState &ps = run.ps;
	const ShaderState &s = ps.ps;
	if (!s.valid)
		return run.bad("no pixel shader");
	// The shader's own dispatch bits suffice on generation 6. Generation 7 also needs the
	// windower's enable, and generation 8 the valid bit of the extra state.
	bool dispatch = s.dispatch && (run.gen() != 7 || ps.wm_dispatch) && (run.gen() < 8 || ps.ps_extra_valid);
	if (!dispatch)
		return run.bad("pixel shader dispatch not enabled");
	if (s.threads == 0)
		return run.bad("pixel shader with no threads");
	// The copy needs entry 0 for the destination, entry 1 for the source, and sampler 0.
	if (s.bt_count < 2 || s.sampler_count < 1)
		return run.bad("pixel shader with fewer binding-table entries or samplers than the copy uses");
	Kernel k = copy_kernel(run.gen());
	return check_kernel(run, s.kernel, k.words, k.bytes, "pixel shader kernel");
}

// The rectangle list: for each three vertices, the copy from binding-table
// entry 1 through sampler 0 into entry 0.
bool draw(Run &run, uint32_t topology, bool random, uint32_t count, uint32_t start, uint32_t instances)
{
	PipeState &ps = run.ps;
	if (!pipeline_is(run, false))
		return false;
	if (random)
		return run.bad("indexed primitives are not modelled");
	if (topology != kRectList)
		return run.bad("primitive topology other than a rectangle list");
	if (count % 3)
		return run.bad("rectangle list with a vertex count not a multiple of 3");
	// An empty draw succeeds here, before any shader, surface or vertex state is required. Its
	// pipeline, topology and vertex count have been checked already.
	if (count == 0 || instances == 0)
		return true;
	if (!check_shader(run))
		return false;
	if (!ps.ps_binding_table_set || !ps.ps_sampler_set)
		return run.bad("pixel shader without a binding table or a sampler");
	uint32_t di = 0, si = 1;
	// The injected fault exchanges source and destination, so the copy runs backwards.
	if (run.m.faults.inject(Fault::BindingTableSwapped))
		di = 1, si = 0;
	SurfaceState dst, src;
	if (!bound_surface(run, ps.ps_binding_table, di, dst) || !bound_surface(run, ps.ps_binding_table, si, src))
		return false;
	// Both surfaces must have the one supported format, so the copy never has to convert between
	// channel layouts.
	for (const SurfaceState *s : {&dst, &src})
		if (s->format != kFormatB8G8R8A8) {
			char b[80];
			snprintf(b, sizeof b, "surface format 0x%x is not modelled", s->format);
			return run.bad(b);
		}
	SamplerState smp;
	uint32_t mask;
	if (!sampler_at(run, ps.ps_sampler, smp) || !blend_mask(run, mask))
		return false;
	// Element 0 is the vertex header and is never fetched; element 1 gives the position and
	// element 2 the texture coordinate.
	if (ps.elements.size() < 3)
		return run.bad("fewer vertex elements than a header, a position and an attribute");
	// The check on count above guarantees three vertices in each round. With start 3 and count 6,
	// the rounds fetch vertices 3 to 5 and 6 to 8.
	for (uint32_t r = 0; r < count; r += 3) {
		Vertex v[3];
		for (uint32_t i = 0; i < 3; i++)
			if (!fetch_pair(run, ps.elements[1], start + r + i, v[i].x, v[i].y) ||
			    !fetch_pair(run, ps.elements[2], start + r + i, v[i].s, v[i].t))
				return false;
		// Rectangles go out in list order, and the first failure ends the command, after earlier
		// rectangles have already been handed on.
		if (!draw_rectangle(run, v, dst, src, smp, mask))
			return false;
	}
	return true;
}

// Generation 6: topology in the header (bits 10-14), random access bit 15.
Step primitive6(Run &run, const std::vector<uint32_t> &d)
{
	// Dwords 1 to 3 are the vertex count, the start vertex and the instance count.
	return done(draw(run, (d[0] >> 10) & 0x1f, d[0] & (1u << 15), d[1], d[2], d[3]));
}
// Generations 7 and 8: in dword 1 (generation 8 takes the topology from its
// own command).
Step primitive7(Run &run, const std::vector<uint32_t> &d)
{
	uint32_t topology = run.gen() >= 8 ? run.ps.topology : d[1] & 0x3f;
	// Random access has moved to bit 8 of dword 1, and the count, start and instances each sit one
	// dword later than on generation 6.
	return done(draw(run, topology, d[1] & (1u << 8), d[2], d[3], d[4]));
}

// The handlers index their dwords without checking the size, so the length column in the table
// protects them. length8<8>, for example, stands for 10 dwords, and state_base_address reads up to
// dword 9 on generations 6 and 7. A handler that reads further needs its row changed too.
constexpr const char *kBadLength = "3D length field wrong for the generation";

} // namespace

// The drawing rectangle: its last three dwords are the inclusive corners
// and the origin, in every generation's form.
Step drawing_rectangle(Run &run, const std::vector<uint32_t> &d)
{
	PipeState &ps = run.ps;
	// Counting from the end covers both forms: dwords 1 to 3 of the four-dword command on
	// generations 6 to 8, and dwords 2 to 4 of the five-dword one on generations 2 and 3.
	uint32_t lo = d[d.size() - 3], hi = d[d.size() - 2], org = d[d.size() - 1];
	// The injected fault leaves the previous rectangle in place. If none was set in this run, all
	// corners are 0, which is a single pixel because they are inclusive.
	if (run.m.faults.inject(Fault::DrawingRectIgnored))
		return Step::Next;
	ps.dr_x1 = static_cast<int32_t>(lo & 0xffff);
	ps.dr_y1 = static_cast<int32_t>(lo >> 16);
	// A corner dword of 0x00ff01ff gives x2 = 511 and y2 = 255, a rectangle of 512 by 256 pixels
	// when it starts at 0, 0.
	ps.dr_x2 = static_cast<int32_t>(hi & 0xffff);
	ps.dr_y2 = static_cast<int32_t>(hi >> 16);
	// The origin is signed, unlike the corners: 0xfff8 is -8.
	ps.dr_ox = static_cast<int16_t>(org & 0xffff);
	ps.dr_oy = static_cast<int16_t>(org >> 16);
	return Step::Next;
}

// clang-format off
const std::vector<Command> k3dCommands = {
	{"PIPELINE_SELECT", 3, 0x0904, 6, 8, pipeline_select_length, "pipeline select with reserved bits", pipeline_select},
	{"STATE_BASE_ADDRESS", 3, 0x0101, 6, 7, length8<8>, kBadLength, state_base_address},
	{"STATE_BASE_ADDRESS", 3, 0x0101, 8, 8, length8<14>, kBadLength, state_base_address},
	{"STATE_SIP", 3, 0x0102, 6, 7, length8<0>, kBadLength, no_effect},
	{"STATE_SIP", 3, 0x0102, 8, 8, length8<1>, kBadLength, no_effect},
	{"3DSTATE_BINDING_TABLE_POINTERS", 3, 0x1801, 6, 6, length8<2>, kBadLength, binding_table_pointers6},
	{"3DSTATE_SAMPLER_STATE_POINTERS", 3, 0x1802, 6, 6, length8<2>, kBadLength, sampler_pointers6},
	{"3DSTATE_URB", 3, 0x1805, 6, 6, length8<1>, kBadLength, no_effect},
	{"3DSTATE_DEPTH_BUFFER", 3, 0x1805, 7, 7, length8<5>, kBadLength, no_effect},
	{"3DSTATE_DEPTH_BUFFER", 3, 0x1805, 8, 8, length8<6>, kBadLength, no_effect},
	{"3DSTATE_STENCIL_BUFFER", 3, 0x1806, 8, 8, length8<3>, kBadLength, no_effect},
	{"3DSTATE_HIER_DEPTH_BUFFER", 3, 0x1807, 8, 8, length8<3>, kBadLength, no_effect},
	{"3DSTATE_CLEAR_PARAMS", 3, 0x1804, 7, 8, length8<1>, kBadLength, no_effect},
	{"3DSTATE_VERTEX_BUFFERS", 3, 0x1808, 6, 8, length8<3>, kBadLength, vertex_buffers},
	{"3DSTATE_VERTEX_ELEMENTS", 3, 0x1809, 6, 8, vertex_elements_length, kBadLength, vertex_elements},
	{"3DSTATE_VIEWPORT_STATE_POINTERS", 3, 0x180d, 6, 6, length8<2>, kBadLength, no_effect},
	{"3DSTATE_MULTISAMPLE", 3, 0x180d, 8, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_CC_STATE_POINTERS", 3, 0x180e, 6, 6, length8<2>, kBadLength, cc_pointers6},
	{"3DSTATE_CC_STATE_POINTERS", 3, 0x180e, 7, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_SCISSOR_STATE_POINTERS", 3, 0x180f, 6, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_VS", 3, 0x1810, 6, 7, length8<4>, kBadLength, no_effect},
	{"3DSTATE_VS", 3, 0x1810, 8, 8, length8<7>, kBadLength, no_effect},
	{"3DSTATE_GS", 3, 0x1811, 6, 7, length8<5>, kBadLength, no_effect},
	{"3DSTATE_GS", 3, 0x1811, 8, 8, length8<8>, kBadLength, no_effect},
	{"3DSTATE_CLIP", 3, 0x1812, 6, 8, length8<2>, kBadLength, no_effect},
	{"3DSTATE_SF", 3, 0x1813, 6, 6, length8<18>, kBadLength, no_effect},
	{"3DSTATE_SF", 3, 0x1813, 7, 7, length8<5>, kBadLength, no_effect},
	{"3DSTATE_SF", 3, 0x1813, 8, 8, length8<2>, kBadLength, no_effect},
	{"3DSTATE_WM", 3, 0x1814, 6, 6, length8<7>, kBadLength, wm6},
	{"3DSTATE_WM", 3, 0x1814, 7, 7, length8<1>, kBadLength, wm7},
	{"3DSTATE_WM", 3, 0x1814, 8, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_CONSTANT_VS", 3, 0x1815, 6, 7, length8<3>, kBadLength, no_effect},
	{"3DSTATE_CONSTANT_VS", 3, 0x1815, 8, 8, length8<9>, kBadLength, no_effect},
	{"3DSTATE_CONSTANT_GS", 3, 0x1816, 6, 7, length8<3>, kBadLength, no_effect},
	{"3DSTATE_CONSTANT_GS", 3, 0x1816, 8, 8, length8<9>, kBadLength, no_effect},
	{"3DSTATE_CONSTANT_PS", 3, 0x1817, 6, 7, length8<3>, kBadLength, no_effect},
	{"3DSTATE_CONSTANT_PS", 3, 0x1817, 8, 8, length8<9>, kBadLength, no_effect},
	{"3DSTATE_SAMPLE_MASK", 3, 0x1818, 6, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_CONSTANT_HS", 3, 0x1819, 8, 8, length8<9>, kBadLength, no_effect},
	{"3DSTATE_CONSTANT_DS", 3, 0x181a, 8, 8, length8<9>, kBadLength, no_effect},
	{"3DSTATE_HS", 3, 0x181b, 7, 7, length8<5>, kBadLength, no_effect},
	{"3DSTATE_HS", 3, 0x181b, 8, 8, length8<7>, kBadLength, no_effect},
	{"3DSTATE_TE", 3, 0x181c, 7, 8, length8<2>, kBadLength, no_effect},
	{"3DSTATE_DS", 3, 0x181d, 7, 7, length8<4>, kBadLength, no_effect},
	{"3DSTATE_DS", 3, 0x181d, 8, 8, length8<7>, kBadLength, no_effect},
	{"3DSTATE_STREAMOUT", 3, 0x181e, 7, 7, length8<1>, kBadLength, no_effect},
	{"3DSTATE_STREAMOUT", 3, 0x181e, 8, 8, length8<3>, kBadLength, no_effect},
	{"3DSTATE_SBE", 3, 0x181f, 7, 7, length8<12>, kBadLength, no_effect},
	{"3DSTATE_SBE", 3, 0x181f, 8, 8, length8<2>, kBadLength, no_effect},
	{"3DSTATE_PS", 3, 0x1820, 7, 7, length8<6>, kBadLength, ps7},
	{"3DSTATE_PS", 3, 0x1820, 8, 8, length8<10>, kBadLength, ps8},
	{"3DSTATE_VIEWPORT_STATE_POINTERS_SF_CLIP", 3, 0x1821, 7, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_VIEWPORT_STATE_POINTERS_CC", 3, 0x1823, 7, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_BLEND_STATE_POINTERS", 3, 0x1824, 7, 8, length8<0>, kBadLength, blend_pointer},
	{"3DSTATE_BINDING_TABLE_POINTERS_VS", 3, 0x1826, 8, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_BINDING_TABLE_POINTERS_HS", 3, 0x1827, 8, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_BINDING_TABLE_POINTERS_DS", 3, 0x1828, 8, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_BINDING_TABLE_POINTERS_GS", 3, 0x1829, 8, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_BINDING_TABLE_POINTERS_PS", 3, 0x182a, 7, 8, length8<0>, kBadLength, ps_binding_table},
	{"3DSTATE_SAMPLER_STATE_POINTERS_VS", 3, 0x182b, 8, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_SAMPLER_STATE_POINTERS_HS", 3, 0x182c, 8, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_SAMPLER_STATE_POINTERS_DS", 3, 0x182d, 8, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_SAMPLER_STATE_POINTERS_GS", 3, 0x182e, 8, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_SAMPLER_STATE_POINTERS_PS", 3, 0x182f, 7, 8, length8<0>, kBadLength, ps_sampler},
	{"3DSTATE_URB_VS", 3, 0x1830, 7, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_URB_HS", 3, 0x1831, 7, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_URB_DS", 3, 0x1832, 7, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_URB_GS", 3, 0x1833, 7, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_VF_INSTANCING", 3, 0x1849, 8, 8, length8<1>, kBadLength, no_effect},
	{"3DSTATE_VF_TOPOLOGY", 3, 0x184b, 8, 8, length8<0>, kBadLength, vf_topology},
	{"3DSTATE_PS_BLEND", 3, 0x184d, 8, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_WM_DEPTH_STENCIL", 3, 0x184e, 8, 8, length8<1>, kBadLength, no_effect},
	{"3DSTATE_PS_EXTRA", 3, 0x184f, 8, 8, length8<0>, kBadLength, ps_extra8},
	{"3DSTATE_RASTER", 3, 0x1850, 8, 8, length8<3>, kBadLength, no_effect},
	{"3DSTATE_SBE_SWIZ", 3, 0x1851, 8, 8, length8<9>, kBadLength, no_effect},
	{"3DSTATE_WM_HZ_OP", 3, 0x1852, 8, 8, length8<3>, kBadLength, no_effect},
	{"3DSTATE_DRAWING_RECTANGLE", 3, 0x1900, 6, 8, length8<2>, kBadLength, drawing_rectangle},
	{"3DSTATE_DEPTH_BUFFER", 3, 0x1905, 6, 6, length8<5>, kBadLength, no_effect},
	{"3DSTATE_MULTISAMPLE", 3, 0x190d, 6, 6, length8<1>, kBadLength, no_effect},
	{"3DSTATE_MULTISAMPLE", 3, 0x190d, 7, 7, length8<2>, kBadLength, no_effect},
	{"3DSTATE_CLEAR_PARAMS", 3, 0x1910, 6, 6, length8<0>, kBadLength, no_effect},
	{"3DSTATE_PUSH_CONSTANT_ALLOC_VS", 3, 0x1912, 8, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_PUSH_CONSTANT_ALLOC_HS", 3, 0x1913, 8, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_PUSH_CONSTANT_ALLOC_DS", 3, 0x1914, 8, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_PUSH_CONSTANT_ALLOC_GS", 3, 0x1915, 8, 8, length8<0>, kBadLength, no_effect},
	{"3DSTATE_PUSH_CONSTANT_ALLOC_PS", 3, 0x1916, 7, 8, length8<0>, kBadLength, no_effect},
	{"3DPRIMITIVE", 3, 0x1b00, 6, 6, length8<4>, kBadLength, primitive6},
	{"3DPRIMITIVE", 3, 0x1b00, 7, 8, length8<5>, kBadLength, primitive7},
};
// clang-format on

} // namespace emu
