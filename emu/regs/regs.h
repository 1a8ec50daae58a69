// The GPU's register image: the register BAR's resource file, which the
// model maps as programs do, holding what the registers read. The driver's
// registers keep their values while the GPU is powered; when the package
// enters PC8+ the display and GT registers lose them, and the driver
// restores them at exit, as it does at resume from suspend to RAM.
#ifndef ZQ70_EMU_REGS_REGS_H
#define ZQ70_EMU_REGS_REGS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "zelto_reg_map.h"

namespace emu {

class Model;
struct Ctx;

// The L3 control register of generation 7, at the offset the register
// module names it by (the rest of the register table is in regs.cpp).
inline constexpr uint32_t kRegL3Control1 = GEN7_L3CNTLREG1;

struct RegsState {
	std::string resource; // the register BAR's resource file name
	size_t bar_size = 0;  // and its size
	volatile uint32_t *image = nullptr; // the mapped resource file
	size_t size = 0;
	std::map<uint32_t, uint32_t> saved; // what the driver saved before the registers were lost
};

// The register BAR: its resource file name in the GPU's directory and its
// size (the board takes them from the GPU's PCI function).
void regs_init(Model &m, std::string resource, size_t bar_size);
// Maps the register BAR's resource file (created by the PCI functions'
// set-up) and writes the registers' boot values: false with err when it
// cannot.
bool regs_attach(Model &m, std::string &err);
// The value a register holds now (0 outside the image).
uint32_t regs_peek(Model &m, uint32_t off);
// A register read of the driver's, for a file that shows registers: one
// made while the GPU is runtime-suspended (suspended) is logged as an error.
uint32_t regs_read(Ctx &x, uint32_t off, bool suspended);
// Package C8+ entry and exit; suspend to RAM and resume. lit_exits: the
// PC8+ exits so far with a screen lit (a fault forgets a register from the
// Nth).
void regs_pc8_entry(Model &m);
void regs_pc8_exit(Model &m, uint64_t lit_exits);
void regs_suspend(Model &m);
void regs_resume(Model &m);
// The register BAR's resource file name in the GPU's directory.
std::string regs_resource_name(Model &m);

} // namespace emu

#endif
