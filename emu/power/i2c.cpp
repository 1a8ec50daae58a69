// The GPU's I2C buses, /dev/i2c-N: six pin buses and one AUX channel per
// DisplayPort connector, and, when the description has it, one foreign
// adapter of the platform controller. A connector's monitor answers with
// its EDID at the display-data address 0x50 on the connector's bus; every
// other address and bus answers no acknowledge (ENXIO on a pin bus,
// EREMOTEIO on an AUX channel). The device node is served as i2c-dev
// serves it: transfers, SMBus requests emulated over them, and reads and
// writes to the address the descriptor is set to. A transfer on the GPU's
// buses takes a short reference: the GPU resumes for it. Which connector
// sits on which bus, and its monitor's EDID, the display tells (the hooks
// in PowerState).
#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/sysmacros.h>

#include <algorithm>

#include "core/model.h"
#include "core/nodes.h"
#include "core/usermem.h"
#include "power/desc.h"
#include "power/i2c.h"
#include "power/power.h"
#include "sysfs/tree.h"

namespace emu {

namespace {

// An open bus, in the file's private slot: the bus, and the address reads
// and writes of the descriptor go to (I2C_SLAVE sets it).
struct I2cFile {
	int bus = -1;
	uint16_t address = 0;
};

I2cFile &i2c_file(File &f) { return *static_cast<I2cFile *>(f.priv.get()); }

constexpr uint16_t kDdcAddress = 0x50;
constexpr uint32_t kMaxMsgs = 42; // the kernel's limit of messages per transfer
constexpr uint32_t kMaxLen = 8192;

const char *const kPins[] = {"ssc", "vga", "panel", "dpc", "dpb", "dpd"};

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
	if (b.connector >= 0)
		return m.power.ddc_edid(m, b.connector);
	// The first pin bus, which no connector uses, shows an EDID as well
	// (a fault).
	if (index == 0 && m.faults.on(Fault::I2cEdidTwice)) {
		size_t n = m.power.ddc_ports(m).size();
		for (size_t i = 0; i < n; i++) {
			std::vector<uint8_t> edid = m.power.ddc_edid(m, static_cast<int>(i));
			if (!edid.empty() && m.faults.inject(Fault::I2cEdidTwice))
				return edid;
		}
	}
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
	auto b = std::make_shared<I2cFile>();
	b->bus = static_cast<int>(n);
	f.priv = std::move(b);
	rp.a[1] = makedev(89, n);
	return 0;
}

// One message of a transfer, its bytes in the model.
struct Msg {
	uint16_t addr, flags;
	std::vector<uint8_t> buf;
};

// A transfer on the bus: the messages in order, a read filling its buffer
// (one with I2C_M_RECV_LEN takes its length from its first byte, as an
// SMBus block read does). An address no device acknowledges fails the
// transfer as the adapter reports it: a pin bus's controller with ENXIO,
// an AUX channel with EREMOTEIO.
long bus_transfer(Ctx &x, File &f, std::vector<Msg> &msgs)
{
	Model &m = x.m;
	std::vector<I2cBus> buses = i2c_buses(m);
	int bus = i2c_file(f).bus;
	const I2cBus &b = buses[bus];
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
	std::vector<uint8_t> dev = device_at_ddc(m, b, bus);
	size_t &offset = m.power.i2c_offset[bus];
	long nak = b.name.rfind("DPDDC-", 0) == 0 ? -EREMOTEIO : -ENXIO;
	for (Msg &g : msgs) {
		if (g.addr != kDdcAddress || dev.empty())
			return nak;
		if (g.flags & I2C_M_RD) {
			auto next = [&] {
				uint8_t v = garbage ? static_cast<uint8_t>(0xa5 + offset * 13) : dev[offset % dev.size()];
				offset = (offset + 1) % dev.size();
				return v;
			};
			if (g.flags & I2C_M_RECV_LEN) {
				uint8_t n = next();
				if (n == 0 || n > I2C_SMBUS_BLOCK_MAX)
					return -EPROTO;
				g.buf.assign(1, n);
			}
			size_t want = (g.flags & I2C_M_RECV_LEN) ? g.buf[0] + 1u : g.buf.size();
			for (size_t i = (g.flags & I2C_M_RECV_LEN) ? 1 : 0; i < want; i++) {
				if (i < g.buf.size())
					g.buf[i] = next();
				else
					g.buf.push_back(next());
			}
		} else if (!g.buf.empty()) {
			// A write sets the address the next read starts at.
			offset = g.buf[0] % dev.size();
		}
	}
	return 0;
}

long transfer(Ctx &x, File &f, uint64_t arg)
{
	i2c_rdwr_ioctl_data d;
	if (user_read(x.pid, arg, &d, sizeof d) != 0)
		return -EFAULT;
	if (d.nmsgs > kMaxMsgs)
		return -EINVAL;
	std::vector<i2c_msg> um(d.nmsgs);
	if (d.nmsgs &&
	    user_read(x.pid, reinterpret_cast<uint64_t>(d.msgs), um.data(), d.nmsgs * sizeof(i2c_msg)) != 0)
		return -EFAULT;
	std::vector<Msg> msgs;
	for (const i2c_msg &g : um) {
		if (g.len > kMaxLen)
			return -EINVAL;
		Msg k{g.addr, g.flags, std::vector<uint8_t>(g.len)};
		if ((!(g.flags & I2C_M_RD) || (g.flags & I2C_M_RECV_LEN)) && g.len &&
		    user_read(x.pid, reinterpret_cast<uint64_t>(g.buf), k.buf.data(), g.len) != 0)
			return -EFAULT;
		// A read that takes its length from the device: its buffer's first
		// byte counts what precedes the data, and the buffer holds a
		// whole block beyond it.
		if ((g.flags & I2C_M_RECV_LEN) &&
		    (!(g.flags & I2C_M_RD) || !g.len || k.buf[0] < 1 || g.len < k.buf[0] + I2C_SMBUS_BLOCK_MAX))
			return -EINVAL;
		msgs.push_back(std::move(k));
	}
	if (long r = bus_transfer(x, f, msgs))
		return r;
	for (size_t i = 0; i < msgs.size(); i++)
		if ((msgs[i].flags & I2C_M_RD) && !msgs[i].buf.empty() &&
		    user_write(x.pid, reinterpret_cast<uint64_t>(um[i].buf), msgs[i].buf.data(),
			       std::min<size_t>(msgs[i].buf.size(), um[i].len)) != 0)
			return -EFAULT;
	return static_cast<long>(msgs.size());
}

// An SMBus request, carried out as the I2C messages it stands for, as
// i2c-dev emulates SMBus over a plain I2C adapter.
long smbus(Ctx &x, File &f, uint64_t arg)
{
	i2c_smbus_ioctl_data d;
	if (user_read(x.pid, arg, &d, sizeof d) != 0)
		return -EFAULT;
	uint32_t size = d.size;
	switch (size) {
	case I2C_SMBUS_QUICK:
	case I2C_SMBUS_BYTE:
	case I2C_SMBUS_BYTE_DATA:
	case I2C_SMBUS_WORD_DATA:
	case I2C_SMBUS_PROC_CALL:
	case I2C_SMBUS_BLOCK_DATA:
	case I2C_SMBUS_I2C_BLOCK_BROKEN:
	case I2C_SMBUS_I2C_BLOCK_DATA:
	case I2C_SMBUS_BLOCK_PROC_CALL: break;
	default: return -EINVAL;
	}
	if (d.read_write != I2C_SMBUS_READ && d.read_write != I2C_SMBUS_WRITE)
		return -EINVAL;
	bool rd = d.read_write == I2C_SMBUS_READ;
	uint16_t a = i2c_file(f).address;
	std::vector<Msg> msgs;
	if (size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && !rd)) {
		msgs.push_back({a, static_cast<uint16_t>(size == I2C_SMBUS_QUICK && rd ? I2C_M_RD : 0),
				size == I2C_SMBUS_QUICK ? std::vector<uint8_t>{} : std::vector<uint8_t>{d.command}});
		return bus_transfer(x, f, msgs);
	}
	if (!d.data)
		return -EINVAL;
	uint64_t data = reinterpret_cast<uint64_t>(d.data);
	i2c_smbus_data v{};
	size_t datasize = size == I2C_SMBUS_BYTE || size == I2C_SMBUS_BYTE_DATA ? sizeof v.byte
			  : size == I2C_SMBUS_WORD_DATA || size == I2C_SMBUS_PROC_CALL ? sizeof v.word
											: sizeof v.block;
	if (size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL || size == I2C_SMBUS_I2C_BLOCK_DATA ||
	    !rd)
		if (user_read(x.pid, data, &v, datasize) != 0)
			return -EFAULT;
	if (size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
		size = I2C_SMBUS_I2C_BLOCK_DATA;
		if (rd)
			v.block[0] = I2C_SMBUS_BLOCK_MAX;
	}
	if (size == I2C_SMBUS_PROC_CALL || size == I2C_SMBUS_BLOCK_PROC_CALL)
		rd = true;
	std::vector<uint8_t> out{d.command};
	std::vector<uint8_t> in;
	uint16_t in_flags = I2C_M_RD;
	switch (size) {
	case I2C_SMBUS_BYTE: break; // a read: the one message reads the byte
	case I2C_SMBUS_BYTE_DATA:
		if (rd)
			in.resize(1);
		else
			out.push_back(v.byte);
		break;
	case I2C_SMBUS_WORD_DATA:
	case I2C_SMBUS_PROC_CALL:
		if (!rd || size == I2C_SMBUS_PROC_CALL) {
			out.push_back(static_cast<uint8_t>(v.word));
			out.push_back(static_cast<uint8_t>(v.word >> 8));
		}
		if (rd)
			in.resize(2);
		break;
	case I2C_SMBUS_BLOCK_DATA:
	case I2C_SMBUS_BLOCK_PROC_CALL:
		if (!rd || size == I2C_SMBUS_BLOCK_PROC_CALL) {
			if (v.block[0] > I2C_SMBUS_BLOCK_MAX)
				return -EINVAL;
			out.insert(out.end(), v.block, v.block + v.block[0] + 1);
		}
		if (rd) {
			in.resize(1);
			in_flags |= I2C_M_RECV_LEN;
		}
		break;
	case I2C_SMBUS_I2C_BLOCK_DATA:
		if (v.block[0] > I2C_SMBUS_BLOCK_MAX)
			return -EINVAL;
		if (rd)
			in.resize(v.block[0]);
		else
			out.insert(out.end(), v.block + 1, v.block + 1 + v.block[0]);
		break;
	}
	if (size == I2C_SMBUS_BYTE)
		msgs.push_back({a, I2C_M_RD, std::vector<uint8_t>(1)});
	else {
		msgs.push_back({a, 0, out});
		if (rd)
			msgs.push_back({a, in_flags, in});
	}
	if (long r = bus_transfer(x, f, msgs))
		return r;
	if (!rd)
		return 0;
	const std::vector<uint8_t> &got = msgs.back().buf;
	switch (size) {
	case I2C_SMBUS_BYTE:
	case I2C_SMBUS_BYTE_DATA: v.byte = got[0]; break;
	case I2C_SMBUS_WORD_DATA:
	case I2C_SMBUS_PROC_CALL: v.word = static_cast<uint16_t>(got[0] | got[1] << 8); break;
	case I2C_SMBUS_I2C_BLOCK_DATA: std::copy(got.begin(), got.end(), v.block + 1); break;
	default: std::copy(got.begin(), got.end(), v.block); break; // the count, then the bytes
	}
	return user_write(x.pid, data, &v, datasize) != 0 ? -EFAULT : 0;
}

long i2c_ioctl(Ctx &x, File &f, uint32_t cmd, uint64_t arg, proto::Reply &, int &, const uint8_t *, uint32_t)
{
	switch (cmd) {
	case I2C_RDWR: return transfer(x, f, arg);
	case I2C_SMBUS: return smbus(x, f, arg);
	case I2C_FUNCS: {
		// Plain I2C, and the SMBus requests i2c-dev carries out over it.
		unsigned long funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
		return user_write(x.pid, arg, &funcs, sizeof funcs) != 0 ? -EFAULT : 0;
	}
	case I2C_SLAVE:
	case I2C_SLAVE_FORCE:
		// A 7-bit address; no kernel driver holds any device on these
		// buses, so forcing changes nothing.
		if (arg > 0x7f)
			return -EINVAL;
		i2c_file(f).address = static_cast<uint16_t>(arg);
		return 0;
	}
	return -ENOTTY;
}

// read and write on the descriptor: one message to the address I2C_SLAVE
// set, of at most 8192 bytes.
long i2c_read(Ctx &x, File &f, uint64_t buf, uint64_t count, bool)
{
	std::vector<Msg> msgs{
		{i2c_file(f).address, I2C_M_RD, std::vector<uint8_t>(std::min<uint64_t>(count, kMaxLen))}};
	if (long r = bus_transfer(x, f, msgs))
		return r;
	const std::vector<uint8_t> &got = msgs[0].buf;
	if (!got.empty() && user_write(x.pid, buf, got.data(), got.size()) != 0)
		return -EFAULT;
	return static_cast<long>(got.size());
}

long i2c_write(Ctx &x, File &f, uint64_t buf, uint64_t count)
{
	std::vector<Msg> msgs{{i2c_file(f).address, 0, std::vector<uint8_t>(std::min<uint64_t>(count, kMaxLen))}};
	if (!msgs[0].buf.empty() && user_read(x.pid, buf, msgs[0].buf.data(), msgs[0].buf.size()) != 0)
		return -EFAULT;
	if (long r = bus_transfer(x, f, msgs))
		return r;
	return static_cast<long>(msgs[0].buf.size());
}

} // namespace

std::vector<I2cBus> i2c_buses(Model &m)
{
	std::vector<I2cBus> b;
	for (const char *p : kPins)
		b.push_back({std::string("zq70 gmbus ") + p, -1, false});
	std::vector<DdcPort> ports = m.power.ddc_ports(m);
	for (size_t i = 0; i < ports.size(); i++)
		if (ports[i].pin < 0)
			b.push_back({"DPDDC-" + ports[i].name, static_cast<int>(i), false});
	// Each pin bus belongs to the first connector wired to it.
	for (size_t i = 0; i < ports.size(); i++) {
		int pin = ports[i].pin;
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
		sysfs_add_attrs(dev, {{"name", 0, [name](Model &) { return name; }, nullptr}});
		sysfs_add_chardev(dev, 89, static_cast<unsigned>(n), id);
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
	.read = i2c_read,
	.write = i2c_write,
};

} // namespace emu
