// Runtime PM of the GPU and the package C-states.
//
// The usage count is the sum of what keeps the GPU awake: each lit CRTC,
// each unretired request, each open forcewake file, control "on" and the
// short references of operations that touch the hardware. The state is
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
#include <cstring>

#include "core/model.h"
#include "core/request.h"
#include "display/props.h"
#include "gem/gem.h"
#include "gpu/gpu.h"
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

// Whether a CRTC drives a connector of the eDP panel's type (edp) or one
// of another type.
bool drives(const DisplayState &d, const Crtc &c, bool edp)
{
	for (const Connector &k : d.connectors)
		for (const Encoder &e : d.encoders)
			if (e.id == k.encoder && e.crtc == c.id && (k.type == DRM_MODE_CONNECTOR_eDP) == edp)
				return true;
	return false;
}

// Everything but control that keeps the GPU awake; fw: how much of it the
// forcewake holds are.
int usage_without_control(Model &m, int *fw = nullptr)
{
	int n = 0;
	for (const Crtc &c : m.display.crtcs) {
		if (!c.lit() || m.faults.inject(Fault::ModesetNoResume))
			continue;
		if (m.faults.on(Fault::EdpNoResume) && drives(m.display, c, true) && m.faults.inject(Fault::EdpNoResume))
			continue;
		n++;
	}
	if (!gpu_idle(m))
		n++;
	// A request never retired: from the first batch submitted, or from the
	// Nth (the fault's later form).
	uint64_t from = m.faults.on(Fault::RequestNeverRetired) ? 1
			: m.faults.on(Fault::RequestNeverRetiredFrom)
				? std::max<uint64_t>(1, m.faults.number(Fault::RequestNeverRetiredFrom, 5))
				: 0;
	if (from) {
		uint64_t submitted = 0;
		for (const Ring &rg : m.gpu.rings)
			submitted += rg.submitted;
		if (submitted >= from &&
		    (m.faults.inject(Fault::RequestNeverRetired) || m.faults.inject(Fault::RequestNeverRetiredFrom)))
			n++;
	}
	int holds = forcewake_holds(m);
	if (fw)
		*fw = holds;
	n += holds;
	n += m.power.refs;
	return n;
}

// Backing pages zeroed when the GPU suspends (a fault).
void zero_objects(Model &m)
{
	for (auto &[id, f] : m.files)
		for (auto &[h, ref] : drm_handles(*f))
			if (Obj *o = &gem_obj(ref); !o->userptr && o->map) {
				m.faults.inject(Fault::RuntimeSuspendZeroes);
				memset(o->map, 0, o->size);
				if (o->gpu_map)
					memset(o->gpu_map, 0, o->size);
			}
}

void enter_suspended(Model &m)
{
	PowerState &p = m.power;
	p.rpm = Rpm::Suspended;
	p.suspended_since = Clock::now();
	p.runtime_suspends++;
	if (m.faults.on(Fault::ResumeRestoresStale))
		gem_save_contents(m);
	if (m.faults.on(Fault::RuntimeSuspendZeroes))
		zero_objects(m);
}

// The connectors' EDID blobs made anew at resume (a fault): same data, new
// ids, the EDID property pointing at the new one.
void recreate_edid_blobs(Model &m)
{
	DisplayState &d = m.display;
	uint32_t edid_prop = 0;
	for (auto &[id, pr] : d.props)
		if (pr.name == "EDID")
			edid_prop = id;
	for (Connector &c : d.connectors) {
		auto old = d.blobs.find(c.edid_blob);
		if (old == d.blobs.end())
			continue;
		m.faults.inject(Fault::EdidBlobRecreated);
		Blob b{d.next_id++, old->second.data};
		d.blobs.erase(old);
		c.edid_blob = b.id;
		d.blobs[b.id] = std::move(b);
		for (PropValue &v : c.props)
			if (v.prop == edid_prop)
				v.value = c.edid_blob;
	}
}

// One more property on every connector at resume (a fault): a range the
// driver would have registered once, at load.
void add_connector_property(Model &m)
{
	DisplayState &d = m.display;
	if (d.connectors.empty())
		return;
	m.faults.inject(Fault::PropertyAddedAtResume);
	uint32_t id = prop_create(d, "resume " + std::to_string(m.power.runtime_resumes),
				  DRM_MODE_PROP_RANGE | DRM_MODE_PROP_IMMUTABLE, {}, {0, 1});
	for (Connector &c : d.connectors)
		c.props.push_back({id, 0});
}

void resume(Model &m, Clock::time_point now)
{
	PowerState &p = m.power;
	p.runtime_resumes++;
	if (m.faults.on(Fault::EdidBlobRecreated))
		recreate_edid_blobs(m);
	if (m.faults.on(Fault::PropertyAddedAtResume))
		add_connector_property(m);
	if (m.faults.on(Fault::ResumeRestoresStale))
		gem_restore_saved(m);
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

// Every Nth modeset or submission leaks its reference (a fault).
bool leaks_every_nth(Model &m, uint64_t count)
{
	if (!m.faults.on(Fault::RpmLeakEvery))
		return false;
	uint64_t n = m.faults.number(Fault::RpmLeakEvery, 10);
	return n && count % n == 0 && m.faults.inject(Fault::RpmLeakEvery);
}

// A CRTC lit or switched off since the state was last brought up to date:
// the modeset held a reference while it ran, which its faults keep. A CRTC
// that drives a connector other than eDP holds a power well while lit,
// whose reference a fault keeps at the switch-off.
void note_modesets(Model &m)
{
	PowerState &p = m.power;
	size_t n = m.display.crtcs.size();
	p.lit_seen.resize(n);
	p.power_well_seen.resize(n);
	for (size_t i = 0; i < n; i++) {
		const Crtc &c = m.display.crtcs[i];
		bool lit = c.lit();
		if (lit)
			p.power_well_seen[i] = drives(m.display, c, false);
		if (lit == p.lit_seen[i])
			continue;
		p.lit_seen[i] = lit;
		p.modesets++;
		if ((!lit && m.faults.inject(Fault::RpmLeakCrtcOff)) || leaks_every_nth(m, p.modesets))
			p.refs++;
		if (!lit && p.power_well_seen[i] && m.faults.inject(Fault::PowerWellLeakNonEdp))
			p.refs++;
		if (!lit)
			p.power_well_seen[i] = false;
	}
}

} // namespace

bool power_display_lit(Model &m)
{
	for (const Crtc &c : m.display.crtcs)
		if (c.lit())
			return true;
	return false;
}

int power_usage(Model &m) { return usage_without_control(m) + (m.power.gpu_pm_control == "on" ? 1 : 0); }

void power_update(Model &m)
{
	PowerState &p = m.power;
	auto now = Clock::now();
	if (p.rpm == Rpm::Resuming && now >= p.resume_until)
		p.rpm = Rpm::Active;
	note_modesets(m);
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
			auto from = std::max(p.idle_since, m.gpu.busy_until);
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

void power_probe(Ctx &x, Connector *c)
{
	bool asleep = power_suspended(x.m);
	power_get(x);
	if (c)
		display_probe(x.m, *c, asleep);
	if (!x.m.faults.inject(Fault::RpmLeakGetconnector))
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
	if (!leaks_every_nth(m, p.submissions))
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
