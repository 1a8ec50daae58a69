// The machine description as the model reads it: one reference to each
// section, bound by the board to its copy of the description
// (machine/machine.h). Each section is declared and parsed by the
// subsystem that uses it; a file that reads a section includes that
// subsystem's desc.h.
#ifndef ZQ70_EMU_CORE_SECTIONS_H
#define ZQ70_EMU_CORE_SECTIONS_H

#include <string>

namespace emu {

struct GpuDesc;
struct TimingDesc;
struct DrmDesc;
struct PciDesc;
struct ModulesDesc;
struct PowerDesc;
struct DisplayDesc;
struct KmsgDesc;
struct FaultConfig;

struct MachineSections {
	std::string &name;
	GpuDesc &gpu;
	TimingDesc &timing;
	DrmDesc &drm;
	PciDesc &pci;
	ModulesDesc &modules;
	PowerDesc &power;
	DisplayDesc &display;
	KmsgDesc &kmsg;
	FaultConfig &faults;
};

} // namespace emu

#endif
