// The power files: runtime PM under the GPU's and the audio function's
// device directories, the card's frequency and render C-state files, and
// the audio driver's power_save parameter.
#include <errno.h>

#include <cctype>
#include <cstdlib>

#include "core/model.h"
#include "power/desc.h"
#include "power/power.h"
#include "sysfs/desc.h"
#include "sysfs/tree.h"

namespace emu {

namespace {

std::string mhz(uint32_t v) { return std::to_string(v) + "\n"; }

// Parses a frequency as the driver does: an unsigned 32-bit number in any
// base, with an optional sign '+' and newline; nothing else.
int parse_mhz(const std::string &s, uint32_t &out)
{
	std::string t = s;
	if (!t.empty() && t.back() == '\n')
		t.pop_back();
	if (!t.empty() && t[0] == '+')
		t.erase(0, 1);
	if (t.empty() || !isdigit(static_cast<unsigned char>(t[0])))
		return -EINVAL;
	char *end;
	errno = 0;
	unsigned long long v = strtoull(t.c_str(), &end, 0);
	if (errno || *end || v > 0xffffffffull)
		return -EINVAL;
	out = static_cast<uint32_t>(v);
	return 0;
}

// The word up to the first newline, exactly "auto" or "on"; what follows
// the newline is not read.
int store_control(Model &m, bool gpu, const std::string &s)
{
	std::string t = s.substr(0, s.find('\n'));
	if (t != "auto" && t != "on")
		return -EINVAL;
	if (gpu)
		power_update(m);
	(gpu ? m.power.gpu_pm_control : m.power.audio_pm_control) = t;
	m.settings_changed[gpu ? "gpu_power_control" : "audio_power_control"] = t;
	if (gpu)
		power_update(m);
	return 0;
}

int store_autosuspend(Model &m, const std::string &s)
{
	// A kernel without runtime PM for the device refuses the delay.
	if (!m.machine.power.runtime_pm || m.faults.inject(Fault::AutosuspendRefused))
		return -EIO;
	// A decimal number that fits the device's int; any other answer of
	// the parser (garbage, a value past the 64-bit range) is EINVAL.
	long long v;
	if (sysfs_kstrtoll(s, 10, v) || v != static_cast<int>(v))
		return -EINVAL;
	power_update(m);
	m.power.autosuspend_delay_ms = static_cast<long>(v);
	power_update(m);
	m.settings_changed["gpu_autosuspend_delay_ms"] = std::to_string(v);
	return 0;
}

// A limit must lie within the hardware's range and must not cross the
// other limit.
int store_limit(Model &m, bool is_min, const std::string &s)
{
	uint32_t v;
	if (parse_mhz(s, v))
		return -EINVAL;
	const PowerDesc &p = m.machine.power;
	if (v < p.freq_rpn || v > p.freq_rp0) {
		if (m.faults.inject(Fault::FreqInvalidAccepted))
			return 0; // "accepted", and nothing changes
		if (!m.faults.inject(Fault::FreqLimitsUnchecked))
			return -EINVAL;
	}
	if (is_min ? v > m.power.freq_max : v < m.power.freq_min)
		return -EINVAL;
	(is_min ? m.power.freq_min : m.power.freq_max) = v;
	m.settings_changed[is_min ? "gt_min_freq_mhz" : "gt_max_freq_mhz"] = std::to_string(v);
	return 0;
}

// The current frequency; a read while a limit differs from its boot value
// may be held for a while (a window for a check to signal the program).
std::string show_cur(Ctx &x)
{
	Model &m = x.m;
	const PowerDesc &p = m.machine.power;
	bool pinned = m.power.freq_min != p.freq_rpn || m.power.freq_max != p.freq_rp0;
	if (pinned && m.faults.inject(Fault::FreqReadStall)) {
		auto until = Clock::now() + std::chrono::milliseconds(m.faults.number(Fault::FreqReadStall, 2000));
		x.block([] { return false; }, &until);
	}
	return mhz(power_freq_cur(m));
}

void add_card_files(Model &m, const std::string &devdir)
{
	const PowerDesc &p = m.machine.power;
	SysfsFile cur;
	cur.show = show_cur;
	sysfs_add_file(devdir + "/gt_cur_freq_mhz", std::move(cur));
	uint32_t rpn = p.freq_rpn, rp1 = p.freq_rp1, rp0 = p.freq_rp0;
	int enable = p.rc6_enable;
	sysfs_add_attrs(devdir, {
					{"gt_RPn_freq_mhz", 0, [rpn](Model &) { return mhz(rpn); }, nullptr},
					{"gt_RP1_freq_mhz", 0, [rp1](Model &) { return mhz(rp1); }, nullptr},
					{"gt_RP0_freq_mhz", 0, [rp0](Model &) { return mhz(rp0); }, nullptr},
				});
	// Setting a limit and reading a residency counter reach the hardware:
	// each takes a short reference.
	for (bool is_min : {true, false}) {
		SysfsFile f;
		f.show = [is_min](Ctx &x) { return mhz(is_min ? x.m.power.freq_min : x.m.power.freq_max); };
		f.store = [is_min](Ctx &x, const std::string &s) {
			power_touch(x);
			return store_limit(x.m, is_min, s);
		};
		sysfs_add_file(devdir + (is_min ? "/gt_min_freq_mhz" : "/gt_max_freq_mhz"), std::move(f));
	}
	std::string pw = devdir + "/power";
	sysfs_add_attrs(pw, {{"rc6_enable", 0, [enable](Model &) { return std::to_string(enable) + "\n"; }, nullptr}});
	const char *const names[] = {"rc6_residency_ms", "rc6p_residency_ms", "rc6pp_residency_ms"};
	bool present[] = {true, p.rc6p, p.rc6pp};
	for (int state = 0; state < 3; state++) {
		if (!present[state])
			continue;
		SysfsFile r;
		r.show = [state](Ctx &x) {
			power_touch(x);
			return std::to_string(power_rc6_residency_ms(x.m, state)) + "\n";
		};
		sysfs_add_file(pw + "/" + names[state], std::move(r));
	}
}

} // namespace

std::vector<std::pair<std::string, std::string>> power_device_settings(Model &m)
{
	std::vector<std::pair<std::string, std::string>> v;
	v.emplace_back("class/scsi_host/host0/link_power_management_policy", m.power.link_power_policy);
	if (m.machine.pci.audio && m.machine.modules.hda_power_save)
		v.emplace_back("module/snd_hda_zelto/parameters/power_save", std::to_string(m.power.hda_power_save));
	if (m.machine.pci.audio)
		v.emplace_back("bus/pci/devices/0000:00:03.0/power/control", m.power.audio_pm_control);
	return v;
}

void power_add_sysfs(Model &m, const std::vector<std::string> &card_dirs)
{
	const std::string gpu = "devices/pci0000:00/0000:00:02.0/power";
	sysfs_add_attrs(gpu,
			{
				{"control", 0, [](Model &m) { return m.power.gpu_pm_control + "\n"; },
				 [](Model &m, const std::string &s) { return store_control(m, true, s); }},
				{"runtime_status", 0, [](Model &m) { return power_runtime_status(m, true); }, nullptr},
				{"autosuspend_delay_ms", 0,
				 [](Model &m) { return std::to_string(m.power.autosuspend_delay_ms) + "\n"; },
				 store_autosuspend},
			});
	if (m.machine.pci.audio)
		sysfs_add_attrs(
			"devices/pci0000:00/0000:00:03.0/power",
			{
				{"control", 0, [](Model &m) { return m.power.audio_pm_control + "\n"; },
				 [](Model &m, const std::string &s) { return store_control(m, false, s); }},
				{"runtime_status", 0, [](Model &m) { return power_runtime_status(m, false); }, nullptr},
			});
	for (const std::string &dir : card_dirs)
		add_card_files(m, dir);
	power_add_trees(m);
	if (m.machine.pci.audio && m.machine.modules.hda_power_save)
		sysfs_add_attrs(
			"module/snd_hda_zelto/parameters",
			{{"power_save", 0, [](Model &m) { return std::to_string(m.power.hda_power_save) + "\n"; },
			  [](Model &m, const std::string &s) {
				  // An int parameter: any base, ERANGE for what an int
				  // cannot hold (never wrapped).
				  long long v;
				  if (int r = sysfs_kstrtoll(s, 0, v))
					  return r;
				  if (v != static_cast<int>(v))
					  return -ERANGE;
				  m.power.hda_power_save = static_cast<int>(v);
				  m.settings_changed["hda_power_save"] = std::to_string(v);
				  return 0;
			  }}});
}

} // namespace emu
