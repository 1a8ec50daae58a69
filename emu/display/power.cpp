// The display's side of runtime power: the references its lit CRTCs hold,
// the probes it runs under a short reference, and what it redoes as the GPU
// runtime-resumes.
#include <string>

#include "core/model.h"
#include "core/request.h"
#include "display/display.h"
#include "display/props.h"
#include "power/power.h"

namespace emu {

namespace {

// Whether a CRTC drives a connector of the eDP panel's type (edp) or one
// of another type.
bool drives(DisplayState &d, const Crtc &c, bool edp)
{
	for (const Connector &k : d.connectors)
		if (display_connector_crtc(d, k) == &c && (k.type == DRM_MODE_CONNECTOR_eDP) == edp)
			return true;
	return false;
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

} // namespace

void display_power_sync(Model &m)
{
	DisplayState &d = m.display;
	d.crtc_power.resize(d.crtcs.size());
	int lit_count = 0;
	for (size_t i = 0; i < d.crtcs.size(); i++) {
		const Crtc &c = d.crtcs[i];
		CrtcPower &p = d.crtc_power[i];
		bool lit = c.lit();
		lit_count += lit;
		// A lit CRTC holds a reference, which its faults keep it from
		// taking.
		bool hold = lit && !m.faults.inject(Fault::ModesetNoResume) &&
			    !(m.faults.on(Fault::EdpNoResume) && drives(d, c, true) && m.faults.inject(Fault::EdpNoResume));
		if (hold != p.holds) {
			p.holds = hold;
			hold ? power_get_noresume(m) : power_put_noidle(m);
		}
		// A modeset holds a reference while it runs, which its faults
		// keep: at every Nth, or at a switch-off; and a CRTC driving a
		// connector other than eDP holds a power well while lit, whose
		// reference a fault keeps at the switch-off.
		if (lit)
			p.well = drives(d, c, false);
		if (lit == p.lit)
			continue;
		p.lit = lit;
		d.power_modesets++;
		if ((!lit && m.faults.inject(Fault::RpmLeakCrtcOff)) || power_leaks_every_nth(m, d.power_modesets))
			power_get_noresume(m);
		if (!lit && p.well && m.faults.inject(Fault::PowerWellLeakNonEdp))
			power_get_noresume(m);
		if (!lit)
			p.well = false;
	}
	power_note_display(m, lit_count);
}

void display_probe_powered(Ctx &x, Connector *c)
{
	bool asleep = power_suspended(x.m);
	power_get(x);
	if (c)
		display_probe(x.m, *c, asleep);
	if (!x.m.faults.inject(Fault::RpmLeakGetconnector))
		power_put(x.m);
}

void display_runtime_resume(Model &m)
{
	if (m.faults.on(Fault::EdidBlobRecreated))
		recreate_edid_blobs(m);
	if (m.faults.on(Fault::PropertyAddedAtResume))
		add_connector_property(m);
}

} // namespace emu
