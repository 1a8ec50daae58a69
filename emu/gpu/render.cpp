// The render client: how its opcode is found and which ring takes it, and
// the polygon-stipple offset that the batch code appends on generation 5
// (two dwords, no effect). The 3D pipelines' commands are in render23.cpp
// (generations 2 and 3) and render3d.cpp (6 to 8), the media pipeline's in
// media.cpp.
#include "gpu/commands.h"

namespace emu {

namespace {

// Pipeline, opcode and sub-opcode: bits 28-16.
uint32_t render_opcode(uint32_t c) { return (c >> 16) & 0x1fff; }
const char *render_ring_check(int ring, int) { return ring == RING_RENDER ? nullptr : "unknown command"; }

} // namespace

const CommandClient kRenderClient = {3, render_opcode, render_ring_check, "unknown command"};

const std::vector<Command> kRenderCommands = {
	{"3DSTATE_POLY_STIPPLE_OFFSET", 3, 0x1906, 2, kAllGens, length8<0>, "3D state length field wrong", no_effect},
};

} // namespace emu
