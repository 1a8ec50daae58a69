// The command table: every command the GPU decodes, by client and opcode,
// for the generations that have it. Adding a command (or a family, such as
// the 3D and media pipelines) is rows in this table and a decoder file.
#ifndef ZQ70_EMU_GPU_COMMANDS_H
#define ZQ70_EMU_GPU_COMMANDS_H

#include <cstdint>
#include <vector>

#include "gpu/walker.h"

namespace emu {

// The command's length in dwords from its header, or 0 when its length
// field is wrong for the generation.
using LengthRule = uint32_t (*)(uint32_t header, int gen);
using Decoder = Step (*)(Run &run, const std::vector<uint32_t> &d);

struct Command {
	const char *name;
	uint32_t client; // bits 31-29 of the header
	uint32_t opcode; // the client's opcode field (CommandClient::opcode)
	int min_gen, max_gen;
	LengthRule length;
	const char *bad_length; // the fault when the length rule answers 0
	Decoder decode;
	// The bits of the client's opcode field that the row matches: a row
	// may stand for a range of opcodes that share a form.
	uint32_t mask = 0xffffffffu;
};

// A client of the command streamer: how its opcode is found in a header,
// which rings take its commands, and the fault for an opcode it lacks.
struct CommandClient {
	uint32_t client;
	uint32_t (*opcode)(uint32_t header);
	// Null when the client's commands go anywhere; else the fault when the
	// ring cannot take them (or null from the function: it can).
	const char *(*ring_check)(int ring, int gen);
	const char *unknown;
};

// The tables of the decoder families (mi.cpp, blt.cpp, render.cpp; the
// render client's 3D commands of generations 2 and 3 in render23.cpp, of 6
// to 8 in render3d.cpp, its media commands in media.cpp).
extern const CommandClient kMiClient, kBltClient, kRenderClient;
extern const std::vector<Command> kMiCommands, kBltCommands, kRenderCommands, kGen23Commands, k3dCommands,
	kMediaCommands;

// Length rules shared by the render client's tables: the length field in
// bits 0-7 (or 0-15) must be L for the command's form.
template <uint32_t L>
uint32_t length8(uint32_t c, int)
{
	return (c & 0xff) == L ? L + 2 : 0;
}
template <uint32_t L>
uint32_t length16(uint32_t c, int)
{
	return (c & 0xffff) == L ? L + 2 : 0;
}
inline Step no_effect(Run &, const std::vector<uint32_t> &) { return Step::Next; }
inline Step done(bool ok) { return ok ? Step::Next : Step::Fault; }
inline constexpr int kAllGens = 99;
// 3DSTATE_DRAWING_RECTANGLE, of every generation (render3d.cpp).
Step drawing_rectangle(Run &run, const std::vector<uint32_t> &d);

// The row for a header on generation gen: null and *why set when there is
// none (an unknown client or opcode, or the ring cannot take it).
const Command *command_for(uint32_t header, int gen, int ring, const char **why);

} // namespace emu

#endif
