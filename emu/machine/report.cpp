// The report of a run: the state a program must leave behind and the
// machine's counters.
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "core/nodes.h"
#include "machine/board.h"
#include "sysfs/tree.h"

namespace emu {

// Each connector's DPMS, named as its property's values are, and whether
// each pipe is lit, at the end: an output a program switched off must be
// on again.
void report_display_power(Model &m, nlohmann::json &j)
{
	nlohmann::json dpms = nlohmann::json::object(), lit = nlohmann::json::object();
	const Property *prop = nullptr;
	for (const auto &[id, p] : m.display.props)
		if (p.name == "DPMS")
			prop = &p;
	for (const Connector &c : m.display.connectors) {
		std::string name = std::to_string(c.dpms);
		if (prop)
			for (const auto &[value, text] : prop->enums)
				if (value == c.dpms)
					name = text;
		dpms[c.name] = name;
	}
	for (const Crtc &c : m.display.crtcs)
		lit[std::string(1, static_cast<char>('A' + c.index))] = c.lit();
	j["dpms"] = dpms;
	j["crtc_lit"] = lit;
}

std::string report_json(Model &m, int status)
{
	using nlohmann::json;
	kmsg_drain(m);
	node_reap_closed(m);
	json j;
	j["machine"] = m.machine.name;
	j["exit_status"] = status;
	json fl = json::array();
	std::set<DrmObject *> live;
	for (auto &[id, f] : m.files) {
		if (f->ops != &kDrmNode)
			continue;
		const DrmFile &d = drm_file(*f);
		fl.push_back(
			{{"minor", d.minor}, {"pid", f->pid}, {"handles", d.handles.size()}, {"master", d.master}});
		for (auto &[h, o] : d.handles)
			live.insert(o.get());
	}
	j["drm_files"] = fl;
	j["live_objects"] = live.size();
	char rs[16];
	snprintf(rs, sizeof rs, "0x%08x", m.gpu.ring_stop);
	j["ring_stop"] = rs;
	j["prefault_disabled"] = m.gem.prefault_disabled;
	j["forcewake_user"] = m.power.forcewake_user;
	j["console_mode"] = m.display.console_mode == 0 ? "text" : "graphics";
	// Connector controls a program left set: forced states and EDID overrides.
	json forced = json::object(), overrides = json::array();
	for (const Connector &c : m.display.connectors) {
		if (c.force != Force::Unspecified)
			forced[c.name] = display_force_name(c.force);
		if (!c.edid_override.empty())
			overrides.push_back(c.name);
	}
	j["forced_connectors"] = forced;
	j["edid_overrides"] = overrides;
	// Each pipe's CRC source at the end: a program must stop what it started.
	json crc = json::object();
	for (const Crtc &c : m.display.crtcs)
		crc[std::string(1, static_cast<char>('A' + c.index))] = c.crc.source;
	j["crc"] = crc;
	report_display_power(m, j);
	j["power"] = {{"gpu_control", m.power.gpu_pm_control},
		      {"gpu_autosuspend_delay_ms", m.power.autosuspend_delay_ms},
		      {"audio_control", m.power.audio_pm_control},
		      {"hda_power_save", m.power.hda_power_save}};
	j["runtime_pm"] = {{"usage", power_usage(m)}, {"status", sysfs_trim(power_runtime_status(m, true))}};
	j["settings_changed"] = m.settings_changed;
	// The other devices' power settings at boot and now: a program that
	// changed them must have put them back.
	json devs = json::object();
	std::vector<std::pair<std::string, std::string>> now = power_device_settings(m);
	for (const auto &[path, boot] : m.power.boot_settings)
		for (const auto &[p, end] : now)
			if (p == path)
				devs[path] = {{"boot", boot}, {"end", end}, {"restored", boot == end}};
	j["device_settings"] = devs;
	const PowerState &p = m.power;
	const PowerDesc &pd = m.machine.power;
	j["freq"] = {{"min", p.freq_min},
		     {"max", p.freq_max},
		     {"boot_min", pd.freq_rpn},
		     {"boot_max", pd.freq_rp0},
		     {"restored", p.freq_min == pd.freq_rpn && p.freq_max == pd.freq_rp0}};
	json faults = json::object();
	for (const FaultInfo &f : kFaultCatalogue)
		if (m.faults.on(f.id))
			faults[f.name] = {{"arg", m.faults.arg(f.id)}, {"injected", m.faults.hits(f.id)}};
	j["faults"] = faults;
	j["counters"] = {{"requests",
			  {{"render", m.gpu.rings[RING_RENDER].submitted},
			   {"bsd", m.gpu.rings[RING_BSD].submitted},
			   {"blt", m.gpu.rings[RING_BLT].submitted},
			   {"vebox", m.gpu.rings[RING_VEBOX].submitted}}},
			 {"hangs", m.gpu.hangs},
			 {"gpu_faults", m.gpu.gpu_faults},
			 {"suspends", p.suspends},
			 {"runtime_suspends", p.runtime_suspends},
			 {"runtime_resumes", p.runtime_resumes},
			 {"pc8_entries", p.pc8_entries},
			 {"i2c_transfers", {{"gpu", p.i2c_transfers}, {"foreign", p.i2c_foreign_transfers}}},
			 {"ban_period_writes", m.gem.ban_period_writes},
			 {"drop_caches_writes", m.gem.drop_caches_writes},
			 {"kmsg_records", m.kmsg.next},
			 {"kmsg_user_records", m.kmsg.user_records},
			 {"kmsg_kernel_warnings", m.kmsg.kernel_warnings},
			 {"console_mode_sets", m.display.console_mode_sets},
			 {"framebuffers_added", m.display.fbs_added},
			 {"framebuffers_peak", m.display.fbs_peak},
			 {"mode_sets", m.display.mode_sets}};
	return j.dump(2) + "\n";
}

} // namespace emu
