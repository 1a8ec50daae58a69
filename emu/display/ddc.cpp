// The connectors' DDC lines as the GPU's I2C buses carry them: which pin
// bus or AUX channel each uses, and the EDID its monitor answers with.
// Power serves the buses (the I2C device node); the board binds these to
// its hooks.
#include "core/model.h"
#include "display/display.h"
#include "power/power.h"

namespace emu {

namespace {

// The pin bus a connector's DDC lines use, or -1 for an AUX channel.
int pin_of(const Connector &c)
{
	switch (c.type) {
	case DRM_MODE_CONNECTOR_VGA: return 1;
	case DRM_MODE_CONNECTOR_LVDS: return 2;
	case DRM_MODE_CONNECTOR_DisplayPort:
	case DRM_MODE_CONNECTOR_eDP: return -1;
	default: return c.type_id == 2 ? 3 : c.type_id == 3 ? 5 : 4;
	}
}

} // namespace

std::vector<DdcPort> display_ddc_ports(Model &m)
{
	std::vector<DdcPort> v;
	for (const Connector &c : m.display.connectors)
		v.push_back({c.name, pin_of(c)});
	return v;
}

std::vector<uint8_t> display_ddc_edid(Model &m, int connector)
{
	return m.display.connectors[static_cast<size_t>(connector)].hw_edid;
}

} // namespace emu
