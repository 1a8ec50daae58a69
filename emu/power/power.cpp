// Power: runtime PM, the GPU's frequency, render C-state residency and
// suspend to RAM.
#include "power/power.h"

#include <algorithm>

#include "core/model.h"
#include "power/desc.h"
#include "zelto_pciids.h"

namespace emu {

void power_init(Model &m)
{
	m.power.autosuspend_delay_ms = m.machine.power.autosuspend_delay_ms;
	m.power.freq_min = m.machine.power.freq_rpn;
	m.power.freq_max = m.machine.power.freq_rp0;
	m.power.gpu_pm_control = m.machine.power.control;
	int pc8 = m.machine.power.pc8;
	m.power.has_pc8 = pc8 < 0 ? zelto_is_tolmark(m.power.gpu_info.device_id) : pc8 == 1;
	m.power.boot_settings = power_device_settings(m);
}

void power_suspend(Model &m) { m.power.suspends++; }

std::string power_runtime_status(Model &m, bool gpu)
{
	if (!gpu)
		return m.power.audio_pm_control == "auto" ? "suspended\n" : "active\n";
	power_update(m);
	switch (m.power.rpm) {
	case Rpm::Suspended: return "suspended\n";
	case Rpm::Suspending: return "suspending\n";
	case Rpm::Resuming: return "resuming\n";
	default: return "active\n";
	}
}

void power_note_busy(Model &m, Clock::time_point s, Clock::time_point e)
{
	if (e <= s)
		return;
	if (s < m.power.busy_until)
		s = m.power.busy_until;
	if (e <= s)
		return;
	m.power.busy_total += e - s;
	m.power.busy_until = e;
}

uint32_t power_freq_cur(Model &m)
{
	if (m.faults.inject(Fault::FreqCurEscapes)) {
		return m.machine.power.freq_rp0;
	}
	// The GPU runs at its highest allowed frequency while it has work and
	// drops to its lowest allowed one when idle.
	return power_gpu_idle(m) ? m.power.freq_min : m.power.freq_max;
}

uint64_t power_rc6_residency_ms(Model &m, int state)
{
	// A fixed gain per read: the first read shows 0, each later one MS more,
	// and the deeper states nothing.
	if (m.faults.on(Fault::Rc6FixedGain)) {
		if (state != 0)
			return 0;
		m.faults.inject(Fault::Rc6FixedGain);
		return m.faults.number(Fault::Rc6FixedGain, 3000) * m.power.rc6_reads++;
	}
	auto now = Clock::now();
	double elapsed = std::chrono::duration<double, std::milli>(now - m.start).count();
	double busy = std::chrono::duration<double, std::milli>(m.power.busy_total).count();
	if (m.power.busy_until > now)
		busy -= std::chrono::duration<double, std::milli>(m.power.busy_until - now).count();
	double idle = std::max(0.0, elapsed - std::max(0.0, busy));
	if (m.faults.inject(Fault::Rc6WhileBusy)) {
		idle = elapsed;
	}
	if (m.faults.inject(Fault::Rc6Stuck)) {
		idle = 0;
	}
	if (m.machine.power.rc6_enable == 0)
		idle = 0;
	// The idle time is split between the states the generation has: the
	// deeper ones take a share of it.
	double share[3] = {1.0, 0.0, 0.0};
	if (m.machine.power.rc6p && m.machine.power.rc6pp)
		share[0] = 0.6, share[1] = 0.3, share[2] = 0.1;
	else if (m.machine.power.rc6p)
		share[0] = 0.7, share[1] = 0.3;
	else if (m.machine.power.rc6pp)
		share[0] = 0.9, share[2] = 0.1;
	// A request is accounted once its engine takes it, from its modelled
	// start, which may lie a little before a read that came first: the
	// counter holds still rather than going back.
	uint64_t v = static_cast<uint64_t>(idle * m.machine.power.rc6_ratio * share[state]);
	m.power.rc6_shown[state] = std::max(m.power.rc6_shown[state], v);
	return m.power.rc6_shown[state];
}

} // namespace emu
