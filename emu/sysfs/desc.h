// The PCI functions' and the module parameters' sections of a machine
// description.
#ifndef ZQ70_EMU_SYSFS_DESC_H
#define ZQ70_EMU_SYSFS_DESC_H

#include <cstdint>

namespace emu {

class Desc;
struct MachineSections;

// "pci": the functions beside the GPU.
struct PciDesc {
	bool audio = true;
	bool pch = true;
	uint32_t audio_device_id = 0x0c0c;
	uint32_t audio_class = 0x040300; // what 03.0 is: an audio controller unless told otherwise
	uint32_t pch_device_id = 0;
};

// "modules": which module parameters exist.
struct ModulesDesc {
	// The driver's module directory /sys/module/zq70 (false: a kernel that
	// shows none for it, its parameters neither).
	bool zq70 = true;
	bool prefault_param = true;
	bool lowmemorykiller = false;
	bool hda_power_save = true;
};

void parse_pci(Desc &d, MachineSections &m);
void parse_modules(Desc &d, MachineSections &m);

} // namespace emu

#endif
