// The GPU's I2C buses, /dev/i2c-N: six pin buses and one AUX channel per
// DisplayPort connector, and, when the description has it, one foreign
// adapter of the platform controller. A connector's monitor answers with
// its EDID at the display-data address 0x50 on the connector's bus; every
// other address and bus answers no acknowledge (ENXIO). A transfer on the
// GPU's buses takes a short reference: the GPU resumes for it.
#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/sysmacros.h>

#include "core/model.h"
#include "core/nodes.h"
#include "core/usermem.h"
#include "display/display.h"
#include "power/desc.h"
#include "power/i2c.h"
#include "power/power.h"
#include "sysfs/tree.h"

namespace emu {

namespace {

constexpr uint16_t kDdcAddress = 0x50;
constexpr uint32_t kMaxMsgs = 42; // the kernel's limit of messages per transfer
constexpr uint32_t kMaxLen = 8192;

const char *const kPins[] = {"ssc", "vga", "panel", "dpc", "dpb", "dpd"};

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

// A serial EEPROM of the platform's that is no monitor.
std::vector<uint8_t> foreign_eeprom()
{
	std::vector<uint8_t> e(256);
	for (size_t i = 0; i < e.size(); i++)
		e[i] = static_cast<uint8_t>(0x5a ^ (i * 7));
	return e;
}

// What answers at 0x50 on a bus: its monitor's EDID, the foreign
// adapter's EEPROM, or nothing.
std::vector<uint8_t> device_at_ddc(Model &m, const I2cBus &b, int index)
{
	if (b.foreign)
		return foreign_eeprom();
	const auto &cs = m.display.connectors;
	if (b.connector >= 0)
		return cs[b.connector].hw_edid;
	// The first pin bus, which no connector uses, shows an EDID as well
	// (a fault).
	if (index == 0 && m.faults.on(Fault::I2cEdidTwice))
		for (const Connector &c : cs)
			if (!c.hw_edid.empty() && m.faults.inject(Fault::I2cEdidTwice))
				return c.hw_edid;
	return {};
}

long i2c_open(Ctx &x, File &f, const std::string &path, int, proto::Reply &rp)
{
	const std::string prefix = "/dev/i2c-";
	if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size() ||
	    path.size() > prefix.size() + 4)
		return -ENOENT;
	size_t n = 0;
	for (size_t i = prefix.size(); i < path.size(); i++) {
		if (path[i] < '0' || path[i] > '9')
			return -ENOENT;
		n = n * 10 + static_cast<size_t>(path[i] - '0');
	}
	if (n >= i2c_buses(x.m).size())
		return -ENOENT;
	f.bus = static_cast<int>(n);
	rp.a[1] = makedev(89, n);
	return 0;
}

long transfer(Ctx &x, File &f, uint64_t arg)
{
	Model &m = x.m;
	i2c_rdwr_ioctl_data d;
	if (user_read(x.pid, arg, &d, sizeof d) != 0)
		return -EFAULT;
	if (d.nmsgs > kMaxMsgs)
		return -EINVAL;
	std::vector<i2c_msg> msgs(d.nmsgs);
	if (d.nmsgs &&
	    user_read(x.pid, reinterpret_cast<uint64_t>(d.msgs), msgs.data(), d.nmsgs * sizeof(i2c_msg)) != 0)
		return -EFAULT;
	for (const i2c_msg &g : msgs)
		if (g.len > kMaxLen)
			return -EINVAL;
	std::vector<I2cBus> buses = i2c_buses(m);
	const I2cBus &b = buses[f.bus];
	(b.foreign ? m.power.i2c_foreign_transfers : m.power.i2c_transfers)++;
	bool garbage = false;
	if (!b.foreign) {
		// The GPU's buses need it powered; one that answers without
		// resuming it reads garbage (a fault).
		garbage = power_suspended(m) && m.faults.inject(Fault::I2cGarbageSuspended);
		if (m.faults.inject(Fault::RpmLeakI2c))
			power_get(x);
		else
			power_touch(x);
	}
	std::vector<uint8_t> dev = device_at_ddc(m, b, f.bus);
	size_t offset = 0;
	for (const i2c_msg &g : msgs) {
		if (g.addr != kDdcAddress || dev.empty())
			return -ENXIO;
		std::vector<uint8_t> data(g.len);
		if (g.flags & I2C_M_RD) {
			for (size_t i = 0; i < data.size(); i++)
				data[i] =
					garbage ? static_cast<uint8_t>(0xa5 + i * 13) : dev[(offset + i) % dev.size()];
			offset += data.size();
			if (!data.empty() &&
			    user_write(x.pid, reinterpret_cast<uint64_t>(g.buf), data.data(), data.size()) != 0)
				return -EFAULT;
		} else if (g.len) {
			// A write sets the address the next read starts at.
			if (user_read(x.pid, reinterpret_cast<uint64_t>(g.buf), data.data(), data.size()) != 0)
				return -EFAULT;
			offset = data[0];
		}
	}
	return static_cast<long>(msgs.size());
}

long i2c_ioctl(Ctx &x, File &f, uint32_t cmd, uint64_t arg, proto::Reply &, int &, const uint8_t *, uint32_t)
{
	if (cmd == I2C_RDWR)
		return transfer(x, f, arg);
	return -ENOTTY;
}

} // namespace

std::vector<I2cBus> i2c_buses(Model &m)
{
	std::vector<I2cBus> b;
	for (const char *p : kPins)
		b.push_back({std::string("zq70 gmbus ") + p, -1, false});
	const auto &cs = m.display.connectors;
	for (size_t i = 0; i < cs.size(); i++)
		if (pin_of(cs[i]) < 0)
			b.push_back({"DPDDC-" + cs[i].name, static_cast<int>(i), false});
	// Each pin bus belongs to the first connector wired to it.
	for (size_t i = 0; i < cs.size(); i++) {
		int pin = pin_of(cs[i]);
		if (pin >= 0 && b[pin].connector < 0)
			b[pin].connector = static_cast<int>(i);
	}
	if (m.machine.power.i2c_foreign)
		b.push_back({"smbus 0000:00:1f.0", -1, true});
	return b;
}

void i2c_add_sysfs(Model &m)
{
	std::vector<I2cBus> buses = i2c_buses(m);
	for (size_t n = 0; n < buses.size(); n++) {
		std::string id = "i2c-" + std::to_string(n);
		std::string slot = buses[n].foreign ? "0000:00:1f.0" : "0000:00:02.0";
		std::string adapter = "devices/pci0000:00/" + slot + "/" + id;
		std::string name = buses[n].name + "\n";
		std::string dev = adapter + "/i2c-dev/" + id;
		sysfs_add_attrs(adapter, {{"name", 0, [name](Model &) { return name; }, nullptr}});
		sysfs_add_attrs(dev, {{"name", 0, [name](Model &) { return name; }, nullptr},
				      {"dev", 0, [n](Model &) { return "89:" + std::to_string(n) + "\n"; }, nullptr}});
		// The adapter's parent device, and the character device's adapter.
		sysfs_add_link(adapter + "/device", "../../" + slot);
		sysfs_add_link(dev + "/device", "../../../" + id);
		sysfs_add_link("class/i2c-dev/" + id, "../../" + dev);
	}
	sysfs_add_dir("class/i2c-dev");
}

std::vector<std::string> power_dev_nodes(Model &m)
{
	std::vector<std::string> p;
	for (size_t n = 0; n < i2c_buses(m).size(); n++)
		p.push_back("/dev/i2c-" + std::to_string(n));
	if (m.machine.power.msr)
		p.push_back("/dev/cpu/0/msr");
	return p;
}

const NodeKind kI2cNode = {
	.kind = proto::KIND_I2C,
	.name = "i2c",
	.open = i2c_open,
	.ioctl = i2c_ioctl,
};

} // namespace emu
