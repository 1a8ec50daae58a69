/*
 * Publishes the machine's DRM nodes in the sysfs tree: for each node, a device directory with its
 * device number, the links between class and device, and a debugfs directory.
 */
#include "core/model.h"
#include "drm/drm.h"
#include "sysfs/tree.h"

namespace emu {

std::string drm_node_dir(const DrmNode &n)
{
	std::string name = (n.render ? "renderD" : "card") + std::to_string(n.minor);
	return n.ours ? "devices/pci0000:00/0000:00:02.0/drm/" + name
		      : "devices/platform/other." + std::to_string(n.device) + "/drm/" + name;
}

void drm_add_sysfs(Model &m)
{
	for (const DrmNode &n : m.drm.nodes) {
		std::string name = (n.render ? "renderD" : "card") + std::to_string(n.minor);
		std::string devdir = drm_node_dir(n);
		sysfs_add_link("class/drm/" + name, "../../" + devdir);
		int minor = n.minor;
		sysfs_add_attrs(devdir, {{"dev", 0, [minor](Model &) { return "226:" + std::to_string(minor) + "\n"; },
					  nullptr}});
		// Both targets climb from the node's directory to its parent device:
		// devices/platform/other.1/drm/card1 goes up two levels to other.1.
		sysfs_add_link(devdir + "/device", n.ours ? "../../../0000:00:02.0" : "../..");
		sysfs_add_dir("kernel/debug/dri/" + std::to_string(minor));
	}
	sysfs_add_dir("class/drm");
}

} // namespace emu
