/*
 * Publishes the model's DRM nodes in the sysfs tree, with drm_node_dir as the one source of each
 * node's path, so that links and directories agree. It walks the node list that drm_init fills, so
 * it has to run after it.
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
		sysfs_add_chardev(devdir, 226, static_cast<unsigned>(n.minor), "dri/" + name, "drm_minor");
		// Resolved from the node's own directory: from devices/platform/other.1/drm/card1, ../..
		// is other.1.
		sysfs_add_link(devdir + "/device", n.ours ? "../../../0000:00:02.0" : "../..");
		if (!n.ours) {
			// Another driver's platform device: libdrm tells the bus by
			// its subsystem.
			std::string dev = drm_node_dir(n);
			dev = dev.substr(0, dev.find("/drm/"));
			std::string uevent = "DRIVER=" + n.driver + "\nMODALIAS=platform:" + n.driver + "\n";
			sysfs_add_link(dev + "/subsystem", "../../../bus/platform");
			// The reader captures the text by value, since the local string ends with this pass of
			// the loop.
			sysfs_add_attrs(dev, {{"uevent", 0, [uevent](Model &) { return uevent; }, nullptr}});
		}
		sysfs_add_dir("kernel/debug/dri/" + std::to_string(n.minor));
	}
	sysfs_add_dir("class/drm");
}

} // namespace emu
