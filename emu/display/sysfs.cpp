// The connectors' directories under the card, as the DRM core has them:
// status, enabled, dpms, modes and edid. The status and the EDID come from
// a probe, which touches the hardware (display_probe_powered takes its reference).
#include "core/model.h"
#include "display/display.h"
#include "power/power.h"
#include "sysfs/tree.h"

namespace emu {

void display_add_sysfs(Model &m, const std::string &card_dir, const std::string &card)
{
	for (const Connector &c : m.display.connectors) {
		uint32_t id = c.id;
		std::string dir = card_dir + "/" + card + "-" + c.name;
		auto conn = [id](Model &m) { return display_connector(m.display, id); };
		SysfsFile status;
		status.show = [conn](Ctx &x) {
			display_probe_powered(x, conn(x.m));
			return std::string(conn(x.m)->status == kConnected ? "connected\n" : "disconnected\n");
		};
		sysfs_add_file(dir + "/status", std::move(status));
		SysfsFile edid;
		edid.show = [conn](Ctx &x) {
			display_probe_powered(x, conn(x.m));
			auto b = x.m.display.blobs.find(conn(x.m)->edid_blob);
			return b == x.m.display.blobs.end() ? std::string()
							    : std::string(b->second.data.begin(), b->second.data.end());
		};
		edid.mode = 0444;
		sysfs_add_file(dir + "/edid", std::move(edid));
		sysfs_add_attrs(dir, {
					     {"enabled", 0,
					      [conn](Model &m) {
						      return std::string(conn(m)->encoder ? "enabled\n" : "disabled\n");
					      },
					      nullptr},
					     {"dpms", 0,
					      [conn](Model &m) {
						      return std::string(conn(m)->dpms == DRM_MODE_DPMS_ON ? "On\n"
													   : "Off\n");
					      },
					      nullptr},
					     {"modes", 0,
					      [conn](Model &m) {
						      std::string s;
						      for (const drm_mode_modeinfo &md : conn(m)->modes)
							      s += std::string(md.name) + "\n";
						      return s;
					      },
					      nullptr},
				     });
		sysfs_add_link(dir + "/subsystem", "../../../../../../class/drm");
		sysfs_add_link("class/drm/" + card + "-" + c.name, "../../" + dir);
	}
}

} // namespace emu
