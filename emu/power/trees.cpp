// The files a program walking the GPU's sysfs and debugfs directories
// meets, beside the ones other subsystems register: the PCI function's
// remaining attributes and links, the runtime PM accounting files, the
// driver's module directory, the machine's SCSI hosts, the package C-state status, the debugfs
// information files and the files that read registers. Every one of them
// ends: none blocks and none streams (but for the files of two faults).
#include <errno.h>

#include <cstdio>

#include "core/model.h"
#include "power/desc.h"
#include "power/i2c.h"
#include "power/power.h"
#include "regs/regs.h"
#include "sysfs/desc.h"
#include "sysfs/tree.h"
#include "zelto_pciids.h"

namespace emu {

namespace {

const std::string kGpuDir = "devices/pci0000:00/0000:00:02.0";

std::string yes_no(bool v) { return v ? "yes" : "no"; }

void add_pci_extras(Model &m)
{
	char id[160];
	const PowerGpuInfo &g = m.power.gpu_info;
	snprintf(id, sizeof id,
		 "DRIVER=zq70\nPCI_CLASS=30000\nPCI_ID=%04X:%04X\nPCI_SUBSYS_ID=%04X:%04X\n"
		 "PCI_SLOT_NAME=0000:00:02.0\nMODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc03sc00i00\n",
		 g.vendor_id, g.device_id, g.vendor_id, g.device_id, g.vendor_id, g.device_id, g.vendor_id,
		 g.device_id);
	std::string uevent = id;
	// The expansion ROM reads empty; remove and rescan are actions only.
	sysfs_add_attrs(kGpuDir, {
					 {"uevent", 0, [uevent](Model &) { return uevent; }, nullptr},
					 {"rom", 0600, [](Model &) { return std::string(); }, nullptr},
					 {"remove", 0200, nullptr, [](Model &, const std::string &) { return -EBUSY; }},
					 {"rescan", 0200, nullptr, [](Model &, const std::string &) { return 0; }},
				 });
	sysfs_add_link(kGpuDir + "/driver", "../../../bus/pci/drivers/zq70");
	sysfs_add_link(kGpuDir + "/subsystem", "../../../bus/pci");
	sysfs_add_link("bus/pci/drivers/zq70/0000:00:02.0", "../../../../" + kGpuDir);
	if (m.machine.modules.zq70) {
		sysfs_add_link("module/zq70/drivers/pci:zq70", "../../../bus/pci/drivers/zq70");
		sysfs_add_attrs("module/zq70",
				{{"initstate", 0, [](Model &) { return std::string("live\n"); }, nullptr}});
	}
	// The runtime PM accounting beside control and runtime_status.
	sysfs_add_attrs(
		kGpuDir + "/power",
		{
			{"runtime_usage", 0, [](Model &m) { return std::to_string(power_usage(m)) + "\n"; }, nullptr},
			{"runtime_enabled", 0,
			 [](Model &m) {
				 return std::string(m.power.gpu_pm_control == "auto" ? "enabled\n" : "forbidden\n");
			 },
			 nullptr},
		});
}

std::string pc8_status(Model &m)
{
	bool in = power_pc8(m);
	return "GPU idle: " + yes_no(power_gpu_idle(m)) + "\nDisplay off: " + yes_no(!power_display_lit(m)) +
	       "\nEnabled: " + yes_no(in) + "\n";
}

// The registers a file shows, read with the GPU awake (but for a fault
// that reads them as the GPU is).
std::string show_registers(Ctx &x, std::initializer_list<uint32_t> regs)
{
	bool wakeref = !x.m.faults.inject(Fault::RegisterReadNoWakeref);
	if (wakeref)
		power_get(x);
	std::string s;
	char b[40];
	for (uint32_t r : regs) {
		snprintf(b, sizeof b, "0x%06x: 0x%08x\n", r, regs_read(x, r, power_suspended(x.m)));
		s += b;
	}
	if (wakeref && !x.m.faults.inject(Fault::RpmLeakDebugfs))
		power_put(x.m);
	return s;
}

// Files only a fault adds: one whose reads wait for an event that never
// comes, and one that streams without end. A walk of the directory must
// bound what it reads of a file, in time and in bytes.
void add_endless_files(Model &m, const std::string &dir)
{
	if (m.faults.on(Fault::WalkFileBlocks)) {
		SysfsFile f;
		f.read = [](Ctx &x, char *, size_t) -> ssize_t {
			x.m.faults.inject(Fault::WalkFileBlocks);
			int r = x.block([] { return false; });
			return r < 0 ? r : -EINTR;
		};
		sysfs_add_file(dir + "/zq70_events", std::move(f));
	}
	if (m.faults.on(Fault::WalkFileStreams)) {
		SysfsFile f;
		f.read = [](Ctx &x, char *buf, size_t n) -> ssize_t {
			x.m.faults.inject(Fault::WalkFileStreams);
			static const char line[] = "event\n";
			for (size_t i = 0; i < n; i++)
				buf[i] = line[i % (sizeof line - 1)];
			return static_cast<ssize_t>(n);
		};
		sysfs_add_file(dir + "/zq70_stream", std::move(f));
	}
}

} // namespace

void power_add_debugfs(Model &m, const std::string &dir)
{
	const PowerGpuInfo &g = m.power.gpu_info;
	char caps[512];
	snprintf(caps, sizeof caps,
		 "gen: %d\npci device id: 0x%04x\nrevision: %u\nis_tolmark: %s\nhas_llc: %s\n"
		 "has_bsd_ring: %s\nhas_blt_ring: %s\nhas_vebox_ring: %s\nhas_aliasing_ppgtt: %s\n"
		 "num_fences: %d\nhas_runtime_pm: %s\nhas_pc8: %s\n",
		 g.gen, g.device_id, g.revision, yes_no(zelto_is_tolmark(g.device_id)).c_str(), yes_no(g.llc).c_str(),
		 yes_no(g.has_bsd).c_str(), yes_no(g.has_blt).c_str(), yes_no(g.has_vebox).c_str(),
		 yes_no(g.aliasing_ppgtt).c_str(), g.fences, yes_no(m.machine.power.runtime_pm).c_str(),
		 yes_no(m.power.has_pc8).c_str());
	std::string info = caps;
	sysfs_add_attrs(dir, {
				     {"zq70_capabilities", 0, [info](Model &) { return info; }, nullptr},
				     {"zq70_pc8_status", 0, pc8_status, nullptr},
				     {"zq70_runtime_pm_status", 0,
				      [](Model &m) {
					      return "Runtime power status: " + power_runtime_status(m, true) +
						     "Usage count: " + std::to_string(power_usage(m)) + "\n";
				      },
				      nullptr},
			     });
	SysfsFile gt;
	gt.show = [](Ctx &x) { return show_registers(x, {0x04030, 0x09404, kRegL3Control1, 0x101000}); };
	sysfs_add_file(dir + "/zq70_gt_registers", std::move(gt));
	SysfsFile disp;
	disp.show = [](Ctx &x) { return show_registers(x, {0x4400c, 0x4401c, 0x64e00, 0xf0060}); };
	sysfs_add_file(dir + "/zq70_display_registers", std::move(disp));
	add_endless_files(m, dir);
}

void power_add_forcewake(const std::string &dir)
{
	// Held while open, by a reader as by a writer.
	SysfsFile fw;
	fw.show = [](Ctx &) { return std::string(); };
	fw.store = [](Ctx &, const std::string &) { return 0; };
	// With a fault an open takes no hold, and then its release drops none.
	fw.open = [](Ctx &x, int) {
		PowerState &p = x.m.power;
		if (x.m.faults.inject(Fault::ForcewakeOpenNoWake))
			return 0;
		if (p.forcewake_user++ == 0)
			p.forcewake_since = Clock::now();
		power_update(x.m);
		return 0;
	};
	fw.release = [](Ctx &x) {
		if (x.m.faults.on(Fault::ForcewakeOpenNoWake) || x.m.faults.inject(Fault::ForcewakeCloseLeaks))
			return;
		// In use until this moment: the autosuspend delay runs from here.
		power_update(x.m);
		if (x.m.power.forcewake_user > 0)
			x.m.power.forcewake_user--;
		power_update(x.m);
	};
	sysfs_add_file(dir + "/zq70_forcewake_user", std::move(fw));
}

void power_add_trees(Model &m)
{
	add_pci_extras(m);
	if (m.machine.modules.zq70)
		sysfs_add_dir("module/zq70");
	// The machine's SATA host, whose link power policy programs set.
	sysfs_add_attrs("devices/pci0000:00/0000:00:1f.2/ata1/host0/scsi_host/host0",
			{{"link_power_management_policy", 0, [](Model &m) { return m.power.link_power_policy + "\n"; },
			  [](Model &m, const std::string &s) {
				  std::string t = sysfs_trim(s);
				  if (t != "min_power" && t != "medium_power" && t != "max_performance")
					  return -EINVAL;
				  m.power.link_power_policy = t;
				  m.settings_changed["link_power_management_policy"] = t;
				  return 0;
			  }}});
	sysfs_add_link("class/scsi_host/host0", "../../devices/pci0000:00/0000:00:1f.2/ata1/host0/scsi_host/host0");
	i2c_add_sysfs(m);
}

} // namespace emu
