// Character devices in sysfs, as the kernel lays them out: a device's
// directory has its number in `dev` and `uevent`, and /sys/dev/char/M:m
// links to the directory, which is how a client that holds only a device
// number (libdrm's device enumeration, udev) finds the device. The
// subsystems add their own devices; the virtual ones beside the GPU (the
// console, the kernel log, the CPU's MSR device) are added here.
#include "core/model.h"
#include "sysfs/tree.h"

namespace emu {

void sysfs_add_chardev(const std::string &dir, unsigned major, unsigned minor, const std::string &devname,
		       const std::string &devtype)
{
	std::string number = std::to_string(major) + ":" + std::to_string(minor);
	std::string uevent = "MAJOR=" + std::to_string(major) + "\nMINOR=" + std::to_string(minor) +
			     "\nDEVNAME=" + devname + "\n" + (devtype.empty() ? "" : "DEVTYPE=" + devtype + "\n");
	sysfs_add_attrs(dir, {{"dev", 0, [number](Model &) { return number + "\n"; }, nullptr},
			      {"uevent", 0, [uevent](Model &) { return uevent; }, nullptr}});
	sysfs_add_link("dev/char/" + number, "../../" + dir);
}

void sysfs_add_virtual_chardevs(bool msr)
{
	struct Dev {
		const char *cls, *name, *devname;
		unsigned major, minor;
	};
	std::vector<Dev> devs = {{"tty", "tty0", "tty0", 4, 0}, {"mem", "kmsg", "kmsg", 1, 11}};
	if (msr)
		devs.push_back({"msr", "msr0", "cpu/0/msr", 202, 0});
	for (const Dev &d : devs) {
		std::string dir = std::string("devices/virtual/") + d.cls + "/" + d.name;
		sysfs_add_chardev(dir, d.major, d.minor, d.devname);
		sysfs_add_link(dir + "/subsystem", std::string("../../../../class/") + d.cls);
		sysfs_add_link(std::string("class/") + d.cls + "/" + d.name, "../../" + dir);
	}
}

} // namespace emu
