// The render pipeline's commands. Only the polygon-stipple offset that the
// batch code appends on generation 5 is decoded today (two dwords, no
// effect); the 3D and media commands of the copy and fill pipelines go here,
// handing the executor the rectangles they describe.
#include "gpu/commands.h"

namespace emu {

namespace {

constexpr int kAllGens = 99;

uint32_t stipple_length(uint32_t c, int) { return (c & 0xff) == 0 ? 2 : 0; }
Step no_effect(Run &, const std::vector<uint32_t> &) { return Step::Next; }

// Pipeline, opcode and sub-opcode: bits 28-16.
uint32_t render_opcode(uint32_t c) { return (c >> 16) & 0x1fff; }
const char *render_ring_check(int ring, int) { return ring == RING_RENDER ? nullptr : "unknown command"; }

} // namespace

const CommandClient kRenderClient = {3, render_opcode, render_ring_check, "unknown command"};

const std::vector<Command> kRenderCommands = {
	{"3DSTATE_POLY_STIPPLE_OFFSET", 3, 0x1906, 2, kAllGens, stipple_length, "3D state length field wrong",
	 no_effect},
};

} // namespace emu
