#include "display/desc.h"

#include "core/desc.h"
#include "core/machine.h"

namespace emu {

void parse_display(Desc &d, Machine &mc)
{
	DisplayDesc &p = mc.display;
	d.get("present", p.present);
	d.get("universal_planes", p.universal_planes);
	d.get("timestamp_monotonic", p.timestamp_monotonic);
	d.get("counter_start", p.counter_start);
	d.get("idle_refresh", p.idle_refresh);
	if (p.idle_refresh == 0 || p.idle_refresh > 1000)
		d.fail("idle_refresh", "must be 1 to 1000 Hz");
	if (d.has("crc")) {
		std::string s;
		d.get("crc", s);
		if (s == "yes")
			p.crc = CrcSupport::Yes;
		else if (s == "none")
			p.crc = CrcSupport::None;
		else if (s == "no-control")
			p.crc = CrcSupport::NoControl;
		else
			d.fail("crc", "must be \"yes\", \"none\" or \"no-control\"");
	}
	d.get("crc_entries", p.crc_entries);
	if (p.crc_entries == 0)
		d.fail("crc_entries", "must be at least 1");
}

} // namespace emu
