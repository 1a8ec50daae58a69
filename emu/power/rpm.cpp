// Runtime PM of the GPU and the package C-states.
//
// The usage count is the sum of what keeps the GPU awake: the references
// its users hold (the display one per lit CRTC, the GPU one while it has
// unretired requests, operations that touch the hardware short ones), each
// open forcewake file and control "on". Power is told of these; it reads
// none of its users' state. The state is
// brought up to date whenever something looks at it or changes what it
// depends on: with control "auto" and the count at 0, the GPU starts
// suspending once the autosuspend delay has passed since the count was
// last seen above 0 (or the GPU's last request ended), and is suspended
// the suspend latency later; a use while it is suspended resumes it.
//
// The package may be in PC8+ while the count (control aside) is 0 and,
// with control "auto", the GPU is suspended; the entry latency after that
// it is there. While it is, the residency counters advance with the clock,
// and the GPU's registers are lost; the driver restores them at exit.
#include <errno.h>

#include <algorithm>

#include "core/model.h"
#include "core/request.h"
#include "power/desc.h"
#include "power/power.h"
#include "regs/regs.h"

namespace emu {

namespace {

using std::chrono::milliseconds;

milliseconds ms(long v) { return milliseconds(v < 0 ? 0 : v); }

bool has_runtime_pm(Model &m) { return m.machine.power.runtime_pm; }

// The forcewake files that still hold: with the fault, a hold is dropped a
// few seconds after it was taken.
int forcewake_holds(Model &m)
{
	PowerState &p = m.power;
	if (p.forcewake_user > 0 && m.faults.on(Fault::ForcewakeExpires) &&
	    Clock::now() - p.forcewake_since >= ms(static_cast<long>(m.faults.number(Fault::ForcewakeExpires, 3000)))) {
		m.faults.inject(Fault::ForcewakeExpires);
		return 0;
	}
	return p.forcewake_user;
}

// Everything but control that keeps the GPU awake; fw: how much of it the
// forcewake holds are.
int usage_without_control(Model &m, int *fw = nullptr)
{
	// The GPU's word on its work is current once finished requests retire.
	m.hooks.retire(m);
	int holds = forcewake_holds(m);
	if (fw)
		*fw = holds;
	return m.power.refs + holds;
}

void enter_suspended(Model &m)
{
	PowerState &p = m.power;
	p.rpm = Rpm::Suspended;
	p.suspended_since = Clock::now();
	p.runtime_suspends++;
	for (auto *h : p.runtime_suspend_hooks)
		h(m);
}

void resume(Model &m, Clock::time_point now)
{
	PowerState &p = m.power;
	p.runtime_resumes++;
	for (auto *h : p.runtime_resume_hooks)
		h(m);
	long lat = m.machine.power.resume_latency_ms;
	if (m.faults.on(Fault::BusyDuringResume))
		lat = static_cast<long>(m.faults.number(Fault::BusyDuringResume, 100));
	if (lat > 0) {
		p.rpm = Rpm::Resuming;
		p.resume_until = now + ms(lat);
	} else {
		p.rpm = Rpm::Active;
	}
}

// The residency counters count in units of a 1 GHz time-stamp counter; the
// deeper states take shares of the time in PC8+.
void accrue(Model &m, Clock::time_point now, bool in_pc8)
{
	PowerState &p = m.power;
	auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - p.residency_at).count();
	p.residency_at = now;
	if (ns <= 0)
		return;
	bool moving = in_pc8;
	if (m.faults.on(Fault::ResidencyWhileLit) && !moving) {
		if (power_display_lit(m) && m.faults.inject(Fault::ResidencyWhileLit))
			moving = true;
	}
	if (moving && m.faults.inject(Fault::ResidencyStuck))
		moving = false;
	if (!moving)
		return;
	p.residency[0] += static_cast<uint64_t>(ns) / 2;
	p.residency[1] += static_cast<uint64_t>(ns) * 3 / 10;
	p.residency[2] += static_cast<uint64_t>(ns) / 5;
}

void update_pc8(Model &m, Clock::time_point now, int usage)
{
	PowerState &p = m.power;
	const PowerDesc &d = m.machine.power;
	bool allowed = p.has_pc8 && usage == 0 &&
		       (!has_runtime_pm(m) || p.gpu_pm_control != "auto" || p.rpm == Rpm::Suspended);
	if (allowed && !p.pc8_allowed)
		p.pc8_allowed_since = now;
	p.pc8_allowed = allowed;
	bool in = allowed && now - p.pc8_allowed_since >= ms(d.pc8_entry_latency_ms);
	// Up to now the package stayed where it was.
	accrue(m, now, p.pc8);
	if (in && !p.pc8) {
		p.pc8 = true;
		p.pc8_entries++;
		regs_pc8_entry(m);
	} else if (!in && p.pc8) {
		p.pc8 = false;
		p.pc8_lit_exits += power_display_lit(m);
		regs_pc8_exit(m, p.pc8_lit_exits);
	}
}

} // namespace

bool power_display_lit(Model &m) { return m.power.crtcs_lit > 0; }

bool power_leaks_every_nth(Model &m, uint64_t count)
{
	if (!m.faults.on(Fault::RpmLeakEvery))
		return false;
	uint64_t n = m.faults.number(Fault::RpmLeakEvery, 10);
	return n && count % n == 0 && m.faults.inject(Fault::RpmLeakEvery);
}

void power_get_noresume(Model &m) { m.power.refs++; }

void power_put_noidle(Model &m)
{
	if (m.power.refs > 0)
		m.power.refs--;
}

void power_note_gpu_busy(Model &m, bool busy)
{
	if (busy == m.power.gpu_busy)
		return;
	m.power.gpu_busy = busy;
	busy ? power_get_noresume(m) : power_put_noidle(m);
}

void power_note_display(Model &m, int crtcs_lit) { m.power.crtcs_lit = crtcs_lit; }

bool power_gpu_idle(Model &m)
{
	m.hooks.retire(m);
	return !m.power.gpu_busy;
}

int power_usage(Model &m) { return usage_without_control(m) + (m.power.gpu_pm_control == "on" ? 1 : 0); }

void power_update(Model &m)
{
	PowerState &p = m.power;
	auto now = Clock::now();
	if (p.rpm == Rpm::Resuming && now >= p.resume_until)
		p.rpm = Rpm::Active;
	int fw = 0;
	int usage = usage_without_control(m, &fw);
	// A negative delay keeps the device from suspending, as the kernel's.
	bool busy = usage > 0 || p.gpu_pm_control != "auto" || !has_runtime_pm(m) || p.autosuspend_delay_ms < 0;
	if (busy) {
		if (p.rpm == Rpm::Suspended || p.rpm == Rpm::Suspending)
			resume(m, now);
		p.idle_since = now;
	} else {
		if (p.rpm == Rpm::Active) {
			auto from = std::max(p.idle_since, p.busy_until);
			if (now >= from + ms(p.autosuspend_delay_ms)) {
				p.rpm = Rpm::Suspending;
				p.suspend_at = from + ms(p.autosuspend_delay_ms);
			}
		}
		if (p.rpm == Rpm::Suspending && now >= p.suspend_at + ms(m.machine.power.suspend_latency_ms))
			enter_suspended(m);
	}
	// Without runtime PM, forcewake keeps the GT awake but not the package
	// out of PC8+: the package state is what the programs watch there.
	update_pc8(m, now, has_runtime_pm(m) ? usage : usage - fw);
}

void power_note_activity(Model &m) { power_update(m); }

void power_get(Ctx &x)
{
	PowerState &p = x.m.power;
	power_update(x.m);
	p.refs++;
	power_update(x.m);
	if (p.rpm == Rpm::Resuming) {
		auto until = p.resume_until;
		x.block([] { return false; }, &until);
		power_update(x.m);
	}
}

void power_put(Model &m)
{
	// Seen in use up to this moment: the delay runs from here.
	power_update(m);
	if (m.power.refs > 0)
		m.power.refs--;
	power_update(m);
}

void power_touch(Ctx &x)
{
	power_get(x);
	power_put(x.m);
}

long power_submit(Ctx &x)
{
	Model &m = x.m;
	PowerState &p = m.power;
	p.submissions++;
	bool was_suspended = power_suspended(m);
	auto asleep = Clock::now() - p.suspended_since;
	power_get(x);
	if (!power_leaks_every_nth(m, p.submissions))
		power_put(m);
	if (was_suspended && m.faults.on(Fault::EioAfterLongSuspend) &&
	    asleep >= ms(static_cast<long>(m.faults.number(Fault::EioAfterLongSuspend, 3000))) &&
	    m.faults.inject(Fault::EioAfterLongSuspend))
		return -EIO;
	return was_suspended && m.faults.inject(Fault::SuspendedSubmissionDropped) ? 0 : 1;
}

bool power_write_lost(Model &m) { return power_suspended(m) && m.faults.inject(Fault::SuspendedWritesLost); }

bool power_read_zeroed(Model &m) { return power_suspended(m) && m.faults.inject(Fault::SuspendedPreadZeroes); }

bool power_resuming(Model &m)
{
	power_update(m);
	return m.power.rpm == Rpm::Resuming;
}

bool power_suspended(Model &m)
{
	power_update(m);
	return m.power.rpm == Rpm::Suspended;
}

bool power_pc8(Model &m)
{
	power_update(m);
	return m.power.pc8;
}

uint64_t power_residency(Model &m, int i)
{
	power_update(m);
	return m.power.residency[i];
}

} // namespace emu
