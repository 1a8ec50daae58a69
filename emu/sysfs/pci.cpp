// The machine's PCI functions: the GPU at 02.0, the audio function at 03.0
// and the PCH at 1f.0, with their attribute files, configuration space and
// resource files.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/model.h"
#include "sysfs/desc.h"
#include "sysfs/tree.h"

namespace emu {

namespace {

std::string pci_config(uint16_t vendor, uint16_t device, uint8_t rev, uint32_t cls,
		       const std::vector<std::pair<uint64_t, uint32_t>> &bars)
{
	std::string c(256, '\0');
	auto put16 = [&](size_t o, uint16_t v) {
		c[o] = char(v & 0xff);
		c[o + 1] = char(v >> 8);
	};
	auto put32 = [&](size_t o, uint32_t v) {
		put16(o, uint16_t(v));
		put16(o + 2, uint16_t(v >> 16));
	};
	put16(0, vendor);
	put16(2, device);
	put16(4, 0x0007); // I/O, memory, bus master
	put16(6, 0x0010); // capabilities list
	c[8] = char(rev);
	c[9] = char(cls & 0xff);
	c[10] = char((cls >> 8) & 0xff);
	c[11] = char((cls >> 16) & 0xff);
	size_t o = 0x10;
	for (auto &[base, flags] : bars) {
		if (o > 0x24)
			break;
		if (flags & 1) {
			put32(o, uint32_t(base) | 1);
			o += 4;
		} else {
			put32(o, uint32_t(base) | 0x4 | (flags & 0x8));
			put32(o + 4, uint32_t(base >> 32));
			o += 8;
		}
	}
	put16(0x2c, vendor);
	put16(0x2e, device);
	c[0x3c] = 16;
	c[0x3d] = 1;
	return c;
}

struct Bar {
	uint64_t base, size;
	uint32_t kind; // 0 memory, 8 prefetchable memory, 1 I/O
};

std::string resource_text(const std::vector<Bar> &bars)
{
	std::string out;
	char line[80];
	for (int i = 0; i < 7; i++) {
		uint64_t s = 0, e = 0, fl = 0;
		if (i < static_cast<int>(bars.size()) && bars[i].size) {
			s = bars[i].base;
			e = s + bars[i].size - 1;
			fl = bars[i].kind == 1 ? 0x40101 : (bars[i].kind == 8 ? 0x14220c : 0x140204);
		}
		snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)s,
			 (unsigned long long)e, (unsigned long long)fl);
		out += line;
	}
	return out;
}

struct ResourceFile {
	std::string tmpfs_path;
	std::string sys_path;
	uint64_t size;
};
std::vector<ResourceFile> g_resources;

void add_function(Model &m, const PciGpu &gpu, const std::string &slot, uint16_t device, uint32_t cls,
		  std::vector<Bar> bars, bool mappable)
{
	std::string dev = "devices/pci0000:00/" + slot;
	uint16_t vendor = gpu.vendor;
	uint8_t rev = gpu.revision;
	sysfs_add_link("bus/pci/devices/" + slot, "../../../" + dev);
	std::vector<std::pair<uint64_t, uint32_t>> cb;
	for (auto &b : bars)
		cb.push_back({b.base, b.kind});
	std::string cfg = pci_config(vendor, device, rev, cls, cb);
	sysfs_add_attrs(dev, {
				     {"vendor", 0, [=](Model &) { return sysfs_hex(vendor, 4); }, nullptr},
				     {"device", 0, [=](Model &) { return sysfs_hex(device, 4); }, nullptr},
				     {"subsystem_vendor", 0, [=](Model &) { return sysfs_hex(vendor, 4); }, nullptr},
				     {"subsystem_device", 0, [=](Model &) { return sysfs_hex(device, 4); }, nullptr},
				     {"revision", 0, [=](Model &) { return sysfs_hex(rev, 2); }, nullptr},
				     {"class", 0, [=](Model &) { return sysfs_hex(cls, 6); }, nullptr},
				     {"irq", 0, [](Model &) { return std::string("16\n"); }, nullptr},
				     {"enable", 0, [](Model &) { return std::string("1\n"); }, nullptr},
				     {"resource", 0, [bars](Model &) { return resource_text(bars); }, nullptr},
			     });
	SysfsFile config;
	config.show = [cfg](Ctx &) { return cfg; };
	config.size = 256;
	sysfs_add_file(dev + "/config", std::move(config));
	if (!mappable)
		return;
	// A mappable BAR is a tmpfs file bound over its place in the tree, so
	// that programs map it as they map the kernel's resource files.
	for (size_t i = 0; i < bars.size(); i++) {
		if (!bars[i].size || bars[i].kind == 1)
			continue;
		std::string name = "resource" + std::to_string(i);
		std::string tmp = m.run_dir + "/" + slot + "-" + name;
		auto resource_file = [&](const std::string &file) {
			SysfsFile r;
			r.show = [](Ctx &) { return std::string(); };
			r.store = [](Ctx &, const std::string &) { return 0; };
			r.mode = 0600;
			r.size = bars[i].size;
			sysfs_add_file(dev + "/" + file, std::move(r));
			g_resources.push_back({tmp, "/sys/" + dev + "/" + file, bars[i].size});
		};
		resource_file(name);
		if (bars[i].kind == 8)
			resource_file(name + "_wc");
	}
}

} // namespace

std::string pci_gpu_mmio_resource(const PciGpu &gpu) { return gpu.gen2 ? "resource1" : "resource0"; }

void pci_add_sysfs(Model &m, const PciGpu &gpu)
{
	const MachineSections &mc = m.machine;
	// The GPU: register BAR, aperture, I/O ports.
	uint64_t mmio = gpu.mmio_size, aper = gpu.aperture_size;
	std::vector<Bar> gpu_bars;
	if (gpu.gen2)
		gpu_bars = {{0xe0000000, aper, 8}, {0xf0000000, mmio, 0}};
	else
		gpu_bars = {{0xf0000000, mmio, 0}, {0, 0, 0}, {0xe0000000, aper, 8}, {0, 0, 0}, {0x3000, 64, 1}};
	add_function(m, gpu, "0000:00:02.0", gpu.device, 0x030000, gpu_bars, true);
	sysfs_add_dir("devices/pci0000:00/0000:00:02.0/drm");
	if (mc.pci.audio)
		add_function(m, gpu, "0000:00:03.0", static_cast<uint16_t>(mc.pci.audio_device_id), mc.pci.audio_class,
			     {{0xf7a00000, 0x4000, 0}}, false);
	if (mc.pci.pch)
		add_function(m, gpu, "0000:00:1f.0", static_cast<uint16_t>(mc.pci.pch_device_id), 0x060100, {}, false);
	sysfs_add_dir("bus/pci/devices");
}

bool pci_bind_resources(std::string &err)
{
	// The mappable resource files: tmpfs files that the model maps too,
	// bound over their places in the tree. Each function's directory is
	// looked up once, and each file by its name in it: a walk through /sys
	// is a round trip to the filesystem's loop per component.
	std::map<std::string, int> dirs;
	bool ok = true;
	for (auto &r : g_resources) {
		int fd = open(r.tmpfs_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
		if (fd < 0 || ftruncate(fd, static_cast<off_t>(r.size)) != 0) {
			if (fd >= 0)
				close(fd);
			err = "cannot create " + r.tmpfs_path;
			ok = false;
			break;
		}
		close(fd);
		size_t slash = r.sys_path.rfind('/');
		std::string dir = r.sys_path.substr(0, slash);
		auto it = dirs.find(dir);
		if (it == dirs.end())
			it = dirs.emplace(dir, open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)).first;
		int target =
			it->second < 0 ? -1 : openat(it->second, r.sys_path.c_str() + slash + 1, O_PATH | O_CLOEXEC);
		std::string at = "/proc/self/fd/" + std::to_string(target);
		if (target < 0 || mount(r.tmpfs_path.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
			err = "cannot bind " + r.sys_path + ": " + strerror(errno);
			ok = false;
		}
		if (target >= 0)
			close(target);
		if (!ok)
			break;
	}
	for (auto &[dir, fd] : dirs)
		if (fd >= 0)
			close(fd);
	return ok;
}

} // namespace emu
