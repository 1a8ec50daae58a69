/*
 * Ties each key of the two sections to its MachineSections field; pci_add_sysfs later reads the
 * PCI ones.
 */
#include "sysfs/desc.h"

#include "core/desc.h"
#include "core/sections.h"

namespace emu {

void parse_pci(Desc &d, MachineSections &mc)
{
	d.get("audio", mc.pci.audio);
	d.get("pch", mc.pci.pch);
	// Used only when pch is true, and cut to its low 16 bits.
	d.get("pch_device_id", mc.pci.pch_device_id);
	d.get("audio_device_id", mc.pci.audio_device_id);
	d.get("audio_class", mc.pci.audio_class);
}

void parse_modules(Desc &d, MachineSections &mc)
{
	d.get("zq70", mc.modules.zq70);
	// Says whether the parameter exists, not its value.
	d.get("prefault_disable", mc.modules.prefault_param);
	d.get("lowmemorykiller", mc.modules.lowmemorykiller);
	d.get("hda_power_save", mc.modules.hda_power_save);
}

} // namespace emu
