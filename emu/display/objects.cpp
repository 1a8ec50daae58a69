// Building the display from the machine description, and probing connectors.
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/model.h"
#include "display/display.h"
#include "display/edid.h"
#include "display/props.h"
#include "power/power.h"
#include "sysfs/tree.h"

namespace emu {

// Linear scan by id. The result points into the vector itself, so callers change the object in
// place, and it goes stale once the vector reallocates. An id that matches nothing gives null.
template <typename T>
static T *find_by_id(std::vector<T> &v, uint32_t id)
{
	for (T &o : v)
		if (o.id == id)
			return &o;
	return nullptr;
}

Connector *display_connector(DisplayState &d, uint32_t id) { return find_by_id(d.connectors, id); }
Encoder *display_encoder(DisplayState &d, uint32_t id) { return find_by_id(d.encoders, id); }
Crtc *display_crtc(DisplayState &d, uint32_t id) { return find_by_id(d.crtcs, id); }
Plane *display_plane(DisplayState &d, uint32_t id) { return find_by_id(d.planes, id); }

// Follows ids from connector to encoder to CRTC. A missing link at either step gives null, so
// callers must check the result.
Crtc *display_connector_crtc(DisplayState &d, const Connector &k)
{
	Encoder *e = display_encoder(d, k.encoder);
	return e ? display_crtc(d, e->crtc) : nullptr;
}

Framebuffer *display_fb(DisplayState &d, uint32_t id)
{
	auto it = d.fbs.find(id);
	return it == d.fbs.end() ? nullptr : &it->second;
}

// Takes the id from d.next_id, the same counter display_probe uses for EDID blobs, so both kinds
// of object draw from one sequence.
uint32_t prop_create(DisplayState &d, const std::string &name, uint32_t flags,
		     std::vector<std::pair<uint64_t, std::string>> enums, std::vector<uint64_t> values)
{
	Property p;
	p.id = d.next_id++;
	p.name = name;
	p.flags = flags;
	p.enums = std::move(enums);
	p.values = std::move(values);
	// Without explicit values, the property takes them from its enum list: "scaling mode" gets 0,
	// 1, 2, 3. A property with neither, such as "EDID", keeps an empty list.
	if (p.values.empty())
		for (auto &e : p.enums)
			p.values.push_back(e.first);
	uint32_t id = p.id;
	d.props[id] = std::move(p);
	return id;
}

// A PropValue carries only a property id, so the name is looked up through d.props. The result
// points into the caller's list.
PropValue *prop_of(DisplayState &d, std::vector<PropValue> &list, const char *name)
{
	for (PropValue &v : list)
		if (d.props[v.prop].name == name)
			return &v;
	return nullptr;
}

// Does nothing when the list has no property of that name; it never adds one. An entry must
// therefore be attached before it can be set.
void prop_set(DisplayState &d, std::vector<PropValue> &list, const char *name, uint64_t value)
{
	if (PropValue *v = prop_of(d, list, name))
		v->value = value;
}

namespace {

// Indexed by the connector's type number, so the order matters.
const char *const kConnectorNames[] = {"unknown",   "VGA",     "DVI-I",  "DVI-D",     "DVI-A",
				       "composite", "s-video", "LVDS",   "component", "9-pin DIN",
				       "DP",        "HDMI-A",  "HDMI-B", "TV",        "eDP"};

std::string connector_name(uint32_t type, uint32_t type_id)
{
	// A type past the end of the table falls back to "unknown". Type 11 with type_id 1 gives
	// "HDMI-A-1".
	const char *t = type < std::size(kConnectorNames) ? kConnectorNames[type] : "unknown";
	return std::string(t) + "-" + std::to_string(type_id);
}

// The properties every object of a kind shares, made once.
struct PropIds {
	// type stays 0 without universal planes, and display_init then gives planes no "type"
	// property.
	uint32_t edid, dpms, scaling, audio, broadcast, type;
	std::map<uint32_t, uint32_t> rotation; // by supported set
};

// Planes with the same supported set share one property, cached by mask. The enum values are bit
// positions, not masks: supported 5 lists 0 "rotate-0" and 2 "rotate-180".
uint32_t rotation_prop(DisplayState &d, PropIds &ids, uint32_t supported)
{
	auto it = ids.rotation.find(supported);
	if (it != ids.rotation.end())
		return it->second;
	static const char *const names[] = {"rotate-0", "rotate-90", "rotate-180", "rotate-270"};
	std::vector<std::pair<uint64_t, std::string>> bits;
	for (uint64_t b = 0; b < 4; b++)
		if (supported & (1u << b))
			bits.emplace_back(b, names[b]);
	return ids.rotation[supported] = prop_create(d, "rotation", DRM_MODE_PROP_BITMASK, bits);
}

} // namespace

// Properties are made first because connectors and planes store their ids. Probing waits until the
// connectors are filled in, and the power sync comes last. A machine without a display leaves the
// state untouched.
void display_init(Model &m)
{
	DisplayState &d = m.display;
	const DisplayDesc &dd = m.machine.display;
	if (!dd.present)
		return;
	PropIds ids{};
	ids.scaling = prop_create(d, "scaling mode", DRM_MODE_PROP_ENUM,
				  {{0, "None"}, {1, "Full"}, {2, "Center"}, {3, "Full aspect"}});
	ids.audio = prop_create(
		d, "audio", DRM_MODE_PROP_ENUM,
		{{static_cast<uint64_t>(-2), "force-dvi"}, {static_cast<uint64_t>(-1), "off"}, {0, "auto"}, {1, "on"}});
	ids.broadcast = prop_create(d, "Broadcast RGB", DRM_MODE_PROP_ENUM,
				    {{0, "Automatic"}, {1, "Full"}, {2, "Limited 16:235"}});
	ids.edid = prop_create(d, "EDID", DRM_MODE_PROP_BLOB | DRM_MODE_PROP_IMMUTABLE);
	ids.dpms = prop_create(d, "DPMS", DRM_MODE_PROP_ENUM, {{0, "On"}, {1, "Standby"}, {2, "Suspend"}, {3, "Off"}});
	if (dd.universal_planes)
		ids.type = prop_create(d, "type", DRM_MODE_PROP_ENUM | DRM_MODE_PROP_IMMUTABLE,
				       {{0, "Overlay"}, {1, "Primary"}, {2, "Cursor"}});

	// The frame period in whole nanoseconds: a refresh of 60 gives 16666666. The refresh is the
	// divisor, so it must not be zero.
	auto idle = std::chrono::nanoseconds(1000000000 / dd.idle_refresh);
	for (size_t i = 0; i < dd.crtcs.size(); i++) {
		Crtc c;
		c.id = dd.crtcs[i];
		c.index = static_cast<int>(i);
		c.counter = dd.counter_start;
		c.period = idle;
		c.last_vblank = Clock::now();
		d.crtcs.push_back(std::move(c));
	}
	for (const EncoderDesc &e : dd.encoders)
		d.encoders.push_back({e.id, e.type, e.possible_crtcs, 0, 0});
	for (const ConnectorDesc &cd : dd.connectors) {
		Connector c;
		c.id = cd.id;
		c.type = cd.type;
		c.type_id = cd.type_id;
		c.name = connector_name(cd.type, cd.type_id);
		c.hw_status = cd.connected ? kConnected : kDisconnected;
		c.mm_width = cd.mm_width;
		c.mm_height = cd.mm_height;
		// The mode lists are kept beside the built EDID, so a probe copies them instead of parsing
		// the bytes; only an override is parsed.
		if (cd.edid != EdidKind::None) {
			c.hw_edid = edid_build(cd, c.name);
			c.edid_modes = cd.modes;
			c.stereo_modes = cd.stereo_modes;
		}
		// A monitor without EDID reports its modes as the driver's fallback.
		c.fixed_modes =
			cd.edid == EdidKind::None && cd.connected && !cd.modes.empty() ? cd.modes : cd.fixed_modes;
		c.encoders = cd.encoders;
		for (const std::string &p : cd.extra_props) {
			// A name other than "scaling mode" or "audio" maps to "Broadcast RGB". Scaling starts
			// at 3, "Full aspect"; the others start at 0, "auto" or "Automatic".
			uint32_t id = p == "scaling mode" ? ids.scaling : p == "audio" ? ids.audio : ids.broadcast;
			c.props.push_back({id, p == "scaling mode" ? 3u : 0u});
		}
		// Starts at 0, meaning no blob. The entry must exist before the probe below, because
		// prop_set only updates entries already in the list.
		c.props.push_back({ids.edid, 0});
		c.props.push_back({ids.dpms, DRM_MODE_DPMS_ON});
		d.connectors.push_back(std::move(c));
	}
	for (const PlaneDesc &pd : dd.planes) {
		Plane p;
		p.id = pd.id;
		p.type = static_cast<PlaneType>(pd.type);
		p.possible_crtcs = pd.possible_crtcs;
		p.formats = pd.formats;
		p.rotations = pd.rotations;
		if (ids.type)
			p.props.push_back({ids.type, static_cast<uint64_t>(pd.type)});
		// A plane with an empty rotation set gets no rotation property.
		if (pd.rotations)
			p.props.push_back({rotation_prop(d, ids, pd.rotations), DRM_MODE_ROTATE_0});
		d.planes.push_back(std::move(p));
	}
	for (Connector &c : d.connectors)
		display_probe(m, c);
	display_power_sync(m);
}

namespace {

// A fault: the first mode's field a probe reports, one more for each
// runtime resume so far (the name: the resume's number appended).
void bump_mode_field(Model &m, drm_mode_modeinfo &md)
{
	// display_probe rebuilds the mode list before calling this, so the count is added to the
	// original value and does not pile up: after 3 resumes an hdisplay of 1920 reads 1923.
	uint64_t n = m.power.runtime_resumes;
	const std::string &field = m.faults.arg(Fault::ResumeModeChanged);
	if (n == 0)
		return;
	// Two tables are needed because a member pointer is tied to its field's type: 16-bit fields
	// here, 32-bit ones below.
	const struct {
		const char *name;
		uint16_t drm_mode_modeinfo::*f;
	} shorts[] = {{"hdisplay", &drm_mode_modeinfo::hdisplay},       {"hsync_start", &drm_mode_modeinfo::hsync_start},
		      {"hsync_end", &drm_mode_modeinfo::hsync_end},     {"htotal", &drm_mode_modeinfo::htotal},
		      {"hskew", &drm_mode_modeinfo::hskew},             {"vdisplay", &drm_mode_modeinfo::vdisplay},
		      {"vsync_start", &drm_mode_modeinfo::vsync_start}, {"vsync_end", &drm_mode_modeinfo::vsync_end},
		      {"vtotal", &drm_mode_modeinfo::vtotal},           {"vscan", &drm_mode_modeinfo::vscan}};
	const struct {
		const char *name;
		uint32_t drm_mode_modeinfo::*f;
	} words[] = {{"clock", &drm_mode_modeinfo::clock},
		     {"vrefresh", &drm_mode_modeinfo::vrefresh},
		     {"flags", &drm_mode_modeinfo::flags},
		     {"type", &drm_mode_modeinfo::type}};
	for (const auto &r : shorts)
		if (field == r.name) {
			md.*r.f = static_cast<uint16_t>(md.*r.f + n);
			m.faults.inject(Fault::ResumeModeChanged);
		}
	for (const auto &r : words)
		if (field == r.name) {
			md.*r.f = static_cast<uint32_t>(md.*r.f + n);
			m.faults.inject(Fault::ResumeModeChanged);
		}
	if (field == "name") {
		// snprintf cuts the result to the name array, so a long name can lose part of its suffix.
		std::string s = md.name + ("-" + std::to_string(n));
		snprintf(md.name, sizeof md.name, "%s", s.c_str());
		m.faults.inject(Fault::ResumeModeChanged);
	}
}

} // namespace

// Recomputes status, modes and the EDID property from the hardware fields, the force setting and
// the override. Changes to those inputs show up only after another probe.
void display_probe(Model &m, Connector &c, bool suspended)
{
	DisplayState &d = m.display;
	Force force = c.force;
	if (force != Force::Unspecified && m.faults.inject(Fault::ForceIgnored))
		force = Force::Unspecified;
	// Unforced connectors follow hw_status. On and Digital both count as connected, and Off as
	// disconnected, whatever the hardware says.
	bool connected = force == Force::Unspecified ? c.hw_status == kConnected : force != Force::Off;
	std::vector<uint8_t> edid;
	c.modes.clear();
	if (connected) {
		// An override wins over the hardware EDID. The fault is consulted only when an override is
		// present.
		bool override = !c.edid_override.empty() && !m.faults.inject(Fault::EdidOverrideIgnored);
		if (override) {
			edid = c.edid_override;
			std::vector<drm_mode_modeinfo> stereo;
			edid_parse(edid, c.modes, stereo);
			c.modes.insert(c.modes.end(), stereo.begin(), stereo.end());
		} else if (!c.hw_edid.empty()) {
			edid = c.hw_edid;
			c.modes = c.edid_modes;
			c.modes.insert(c.modes.end(), c.stereo_modes.begin(), c.stereo_modes.end());
		} else {
			c.modes = c.fixed_modes;
		}
	}
	c.status = connected ? kConnected : kDisconnected;
	if (!c.modes.empty() && m.faults.on(Fault::ResumeModeChanged))
		bump_mode_field(m, c.modes[0]);
	// These faults come before the blob comparison, so a cleared EDID also drops the blob and sets
	// the property to 0.
	if (suspended && connected) {
		if (!c.modes.empty() && m.faults.inject(Fault::ProbeSuspendedNoModes))
			c.modes.clear();
		if (!edid.empty() && m.faults.inject(Fault::EdidMissingSuspended))
			edid.clear();
	}
	// The EDID property gets a new blob when the EDID changed, as the
	// kernel replaces it; none while there is no EDID.
	auto old = d.blobs.find(c.edid_blob);
	// Comparing contents keeps the blob id stable across probes that find the same EDID.
	if (old == d.blobs.end() || old->second.data != edid) {
		if (old != d.blobs.end())
			d.blobs.erase(old);
		c.edid_blob = 0;
		if (!edid.empty()) {
			c.edid_blob = d.next_id++;
			d.blobs[c.edid_blob] = Blob{c.edid_blob, edid};
		}
	}
	prop_set(d, c.props, "EDID", c.edid_blob);
}

namespace {

// Used for both reading and writing "force", so each name shown is also accepted back.
const struct {
	Force f;
	const char *name;
} kForceNames[] = {
	{Force::Unspecified, "unspecified"}, {Force::On, "on"}, {Force::Digital, "digital"}, {Force::Off, "off"}};

// Removes one trailing newline at most, so "on\n" matches "on" but "on\n\n" does not.
std::string chomp(const std::string &s) { return !s.empty() && s.back() == '\n' ? s.substr(0, s.size() - 1) : s; }

} // namespace

const char *display_force_name(Force f)
{
	for (auto &r : kForceNames)
		if (r.f == f)
			return r.name;
	return "unspecified";
}

// The callbacks capture the connector's id and look it up on each access, rather than holding a
// reference into the vector. Writes only store the setting; display_probe applies it.
void display_add_connector_debugfs(Model &m, const std::string &dri_dir)
{
	for (const Connector &c : m.display.connectors) {
		uint32_t id = c.id;
		std::string dir = dri_dir + "/" + c.name;
		sysfs_add_attrs(
			dir, {{"force", 0,
			       [id](Model &m) {
				       return std::string(display_force_name(display_connector(m.display, id)->force)) +
					      "\n";
			       },
			       [id](Model &m, const std::string &s) {
				       std::string v = chomp(s);
				       for (auto &r : kForceNames)
					       if (v == r.name) {
						       display_connector(m.display, id)->force = r.f;
						       return 0;
					       }
				       // An unknown name is refused and leaves the force setting as it was.
				       return -EINVAL;
			       }},
			      {"edid_override", 0,
			       [id](Model &m) {
				       const auto &e = display_connector(m.display, id)->edid_override;
				       return std::string(e.begin(), e.end());
			       },
			       [id](Model &m, const std::string &s) {
				       Connector *c = display_connector(m.display, id);
				       // Only the five bytes of "reset" reset; an EDID is
				       // exactly the blocks its header counts, so that what
				       // was written reads back byte for byte.
				       if (s == "reset") {
					       // An empty vector is what display_probe takes as no override.
					       c->edid_override.clear();
					       return 0;
				       }
				       std::vector<uint8_t> e(s.begin(), s.end());
				       // Byte 126 counts the extension blocks after the first 128-byte block, so a
				       // value of 1 requires exactly 256 bytes. A refused write keeps the previous
				       // override.
				       if (!edid_valid(e) || e.size() != (size_t{e[126]} + 1) * 128)
					       return -EINVAL;
				       c->edid_override = std::move(e);
				       return 0;
			       }}});
	}
}

} // namespace emu
