// The register image.
#include "regs/regs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/model.h"
#include "core/request.h"

namespace emu {

namespace {

// The registers the machine gives meaning to: their boot values, and
// whether they lose them in the package's deep states (display and GT
// registers do).
struct Reg {
	uint32_t off;
	uint32_t boot;
	const char *name;
};

const Reg kRegs[] = {
	{0x04030, 0x00000020, "arbiter mode"},
	{0x09404, 0x00000100, "unit clock gating 2"},
	{kRegL3Control1, 0x3c4fff8c, "L3 control 1"},
	{0x101000, 0x00000001, "tile control"},
	{0x4400c, 0x80000000, "display interrupt enable"},
	{0x4401c, 0x00000025, "GT interrupt enable"},
	{0x64e00, 0x00ffffff, "buffer translation A 1"},
	{0x64e70, 0x0006000e, "buffer translation B 5"},
	{0x64ee0, 0x00d75fff, "buffer translation C 10"},
	{0x64f58, 0x0005000a, "buffer translation D 15"},
	{0x64fcc, 0x00c30fff, "buffer translation E 20"},
	{0xf0060, 0x00000004, "transcoder A chicken 1"},
};

// The register the faults forget at PC8+ exit (unless one names another),
// and the one another restores with a bit flipped.
constexpr uint32_t kForgotten = 0x64e00;
constexpr uint32_t kDeier = 0x4400c;

uint32_t later_forgotten(Model &m)
{
	const std::string &a = m.faults.arg(Fault::Pc8RegisterLostLater);
	return a.empty() ? kForgotten : static_cast<uint32_t>(strtoul(a.c_str(), nullptr, 0));
}

bool in_image(const RegsState &r, uint32_t off) { return r.image && off % 4 == 0 && off + 4 <= r.size; }

void poke(RegsState &r, uint32_t off, uint32_t v)
{
	if (in_image(r, off))
		r.image[off / 4] = v;
}

void save_and_lose(Model &m)
{
	RegsState &r = m.regs;
	r.saved.clear();
	for (const Reg &g : kRegs)
		if (in_image(r, g.off)) {
			r.saved[g.off] = r.image[g.off / 4];
			r.image[g.off / 4] = 0;
		}
}

// Whether this PC8+ exit forgets the register: the one register at every
// exit, or the one named from the second exit for a lit screen on.
bool forgets(Model &m, uint32_t off, uint64_t lit_exits)
{
	if (off == kForgotten && m.faults.inject(Fault::Pc8RegisterLost))
		return true;
	return m.faults.on(Fault::Pc8RegisterLostLater) && off == later_forgotten(m) && lit_exits >= 2 &&
	       m.faults.inject(Fault::Pc8RegisterLostLater);
}

void restore(Model &m, bool may_forget, uint64_t lit_exits = 0)
{
	RegsState &r = m.regs;
	for (auto [off, v] : r.saved) {
		if (may_forget && forgets(m, off, lit_exits))
			continue;
		if (may_forget && off == kDeier && m.faults.inject(Fault::Pc8DeierChanged))
			v ^= 1;
		poke(r, off, v);
	}
	r.saved.clear();
}

} // namespace

void regs_init(Model &m, std::string resource, size_t bar_size)
{
	m.regs.resource = std::move(resource);
	m.regs.bar_size = bar_size;
}

std::string regs_resource_name(Model &m) { return m.regs.resource; }

bool regs_attach(Model &m, std::string &err)
{
	RegsState &r = m.regs;
	std::string path = m.run_dir + "/0000:00:02.0-" + regs_resource_name(m);
	int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		err = "cannot open the register image " + path;
		return false;
	}
	size_t size = r.bar_size;
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	close(fd);
	if (p == MAP_FAILED) {
		err = "cannot map the register image";
		return false;
	}
	std::lock_guard<std::mutex> lk(m.mu);
	r.image = static_cast<volatile uint32_t *>(p);
	r.size = size;
	for (const Reg &g : kRegs)
		poke(r, g.off, g.boot);
	return true;
}

uint32_t regs_peek(Model &m, uint32_t off) { return in_image(m.regs, off) ? m.regs.image[off / 4] : 0; }

uint32_t regs_read(Ctx &x, uint32_t off, bool suspended)
{
	if (suspended) {
		char b[96];
		snprintf(b, sizeof b, "zq70 0000:00:02.0: register access while suspended (0x%05x)", off);
		kmsg_add(x.m, 3, b);
	}
	return regs_peek(x.m, off);
}

void regs_pc8_entry(Model &m) { save_and_lose(m); }
void regs_pc8_exit(Model &m, uint64_t lit_exits) { restore(m, true, lit_exits); }

void regs_suspend(Model &m)
{
	// Registers already lost in PC8+ keep the values saved then.
	if (m.regs.saved.empty())
		save_and_lose(m);
}

void regs_resume(Model &m) { restore(m, false); }

} // namespace emu
