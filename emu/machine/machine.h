// Machine descriptions: the built-in default laptop and the JSON
// descriptions that change it field by field. Each section belongs to the
// subsystem that uses it and is parsed there (kSections in machine.cpp);
// the model reads them through core/sections.h.
#ifndef ZQ70_EMU_MACHINE_MACHINE_H
#define ZQ70_EMU_MACHINE_MACHINE_H

#include <cstddef>
#include <string>

#include "core/faults.h"
#include "core/kmsg.h"
#include "core/sections.h"
#include "display/desc.h"
#include "drm/desc.h"
#include "gpu/desc.h"
#include "power/desc.h"
#include "sysfs/desc.h"

namespace emu {

struct Machine {
	std::string name = "default"; // shown in the report and the kernel log
	GpuDesc gpu;
	TimingDesc timing;
	DrmDesc drm;
	PciDesc pci;
	ModulesDesc modules;
	PowerDesc power;
	DisplayDesc display;
	KmsgDesc kmsg;
	FaultConfig faults; // "faults": name -> argument
};

// The sections of m, as the model and the parsers reach them.
MachineSections machine_sections(Machine &m);

Machine default_machine();
// Applies a JSON description on top of m. Returns false with err on a bad
// description: bad JSON, an unknown key or a mistyped value, named.
bool apply_description(Machine &m, const std::string &text, std::string &err);
// FILE or NAME: a path, or a name looked up in the machines directory.
bool load_machine(Machine &m, const std::string &file_or_name, std::string &err);

} // namespace emu

#endif
