#include "display/desc.h"

#include <drm_fourcc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/desc.h"
#include "core/sections.h"

namespace emu {

namespace {

constexpr uint32_t kPH = DRM_MODE_FLAG_PHSYNC, kNH = DRM_MODE_FLAG_NHSYNC;
constexpr uint32_t kPV = DRM_MODE_FLAG_PVSYNC, kNV = DRM_MODE_FLAG_NVSYNC;
constexpr uint32_t kI = DRM_MODE_FLAG_INTERLACE;

struct ModeRow {
	const char *name; // table name: "<w>x<h>[i]@<rate>"
	uint32_t clock;
	uint16_t h[4], v[4];
	uint32_t flags;
};

// Standard timings (the CEA video codes and the usual monitor modes).
const ModeRow kModes[] = {
	{"640x480@60", 25175, {640, 656, 752, 800}, {480, 490, 492, 525}, kNH | kNV},
	{"720x480@60", 27000, {720, 736, 798, 858}, {480, 489, 495, 525}, kNH | kNV},
	{"720x576@50", 27000, {720, 732, 796, 864}, {576, 581, 586, 625}, kNH | kNV},
	{"800x600@60", 40000, {800, 840, 968, 1056}, {600, 601, 605, 628}, kPH | kPV},
	{"1024x768@60", 65000, {1024, 1048, 1184, 1344}, {768, 771, 777, 806}, kNH | kNV},
	{"1280x720@60", 74250, {1280, 1390, 1430, 1650}, {720, 725, 730, 750}, kPH | kPV},
	{"1280x720@50", 74250, {1280, 1720, 1760, 1980}, {720, 725, 730, 750}, kPH | kPV},
	{"1920x1080@60", 148500, {1920, 2008, 2052, 2200}, {1080, 1084, 1089, 1125}, kPH | kPV},
	{"1920x1080@50", 148500, {1920, 2448, 2492, 2640}, {1080, 1084, 1089, 1125}, kPH | kPV},
	{"1920x1080@30", 74250, {1920, 2008, 2052, 2200}, {1080, 1084, 1089, 1125}, kPH | kPV},
	{"1920x1080@25", 74250, {1920, 2448, 2492, 2640}, {1080, 1084, 1089, 1125}, kPH | kPV},
	{"1920x1080@24", 74250, {1920, 2558, 2602, 2750}, {1080, 1084, 1089, 1125}, kPH | kPV},
	{"1920x1080i@60", 74250, {1920, 2008, 2052, 2200}, {1080, 1084, 1094, 1125}, kPH | kPV | kI},
	{"1920x1080i@50", 74250, {1920, 2448, 2492, 2640}, {1080, 1084, 1094, 1125}, kPH | kPV | kI},
};

drm_mode_modeinfo make_mode(uint32_t clock, const uint16_t *h, const uint16_t *v, uint32_t flags)
{
	drm_mode_modeinfo m{};
	m.clock = clock;
	m.hdisplay = h[0];
	m.hsync_start = h[1];
	m.hsync_end = h[2];
	m.htotal = h[3];
	m.vdisplay = v[0];
	m.vsync_start = v[1];
	m.vsync_end = v[2];
	m.vtotal = v[3];
	m.flags = flags;
	m.type = DRM_MODE_TYPE_DRIVER;
	m.vrefresh = display_mode_vrefresh(m);
	snprintf(m.name, sizeof m.name, "%ux%u%s", m.hdisplay, m.vdisplay, (flags & kI) ? "i" : "");
	return m;
}

drm_mode_modeinfo named(const char *name, bool preferred = false, uint32_t layout = 0)
{
	drm_mode_modeinfo m{};
	display_mode_by_name(name, m);
	if (preferred)
		m.type |= DRM_MODE_TYPE_PREFERRED;
	m.flags |= layout;
	return m;
}

std::vector<drm_mode_modeinfo> noedid_modes()
{
	return {named("1024x768@60"), named("800x600@60"), named("640x480@60")};
}

ConnectorDesc connector(uint32_t id, uint32_t type, uint32_t type_id, uint32_t encoder)
{
	ConnectorDesc c;
	c.id = id;
	c.type = type;
	c.type_id = type_id;
	c.encoders = {encoder};
	c.fixed_modes = noedid_modes();
	return c;
}

const uint32_t kPrimaryFormats[] = {DRM_FORMAT_RGB565, DRM_FORMAT_RGB888, DRM_FORMAT_XRGB8888, DRM_FORMAT_XRGB2101010,
				    DRM_FORMAT_ARGB8888};

PlaneDesc plane(uint32_t id, int type, int pipe, bool rotation)
{
	PlaneDesc p;
	p.id = id;
	p.type = type;
	p.possible_crtcs = 1u << pipe;
	if (type == 1)
		p.formats.assign(std::begin(kPrimaryFormats), std::end(kPrimaryFormats));
	else if (type == 0)
		p.formats = {DRM_FORMAT_XRGB8888, DRM_FORMAT_ARGB8888};
	else
		p.formats = {DRM_FORMAT_ARGB8888};
	p.rotations = rotation ? DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_180 : 0;
	return p;
}

struct NameValue {
	const char *name;
	uint32_t value;
};

const NameValue kConnectorTypes[] = {
	{"unknown", 0},   {"VGA", 1},     {"DVI-I", 2},   {"DVI-D", 3},     {"DVI-A", 4},
	{"composite", 5}, {"s-video", 6}, {"LVDS", 7},    {"component", 8}, {"9-pin DIN", 9},
	{"DP", 10},       {"HDMI-A", 11}, {"HDMI-B", 12}, {"TV", 13},       {"eDP", 14},
};
const NameValue kEncoderTypes[] = {{"none", 0}, {"DAC", 1}, {"TMDS", 2}, {"LVDS", 3}, {"TVDAC", 4}};
const NameValue kPlaneTypes[] = {{"overlay", 0}, {"primary", 1}, {"cursor", 2}};
const NameValue kRotations[] = {{"rotate-0", DRM_MODE_ROTATE_0},
				{"rotate-90", DRM_MODE_ROTATE_90},
				{"rotate-180", DRM_MODE_ROTATE_180},
				{"rotate-270", DRM_MODE_ROTATE_270}};
const NameValue kLayouts[] = {{"FP", DRM_MODE_FLAG_3D_FRAME_PACKING},
			      {"TB", DRM_MODE_FLAG_3D_TOP_AND_BOTTOM},
			      {"SBSH", DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF}};
const char *const kExtraProps[] = {"scaling mode", "audio", "Broadcast RGB"};

template <size_t N>
uint32_t lookup(Desc &d, const char *key, const std::string &s, const NameValue (&t)[N])
{
	for (const NameValue &r : t)
		if (s == r.name)
			return r.value;
	d.fail(key, "unknown name \"" + s + "\"");
}

// A list of integers (ids) at key.
std::vector<uint32_t> id_list(Desc &d, const char *key)
{
	std::vector<uint32_t> out;
	const auto &j = d.raw(key);
	if (!j.is_array())
		d.fail(key, "expected a list of positive ids");
	for (const auto &v : j) {
		if (!v.is_number_unsigned() || v.get<uint64_t>() == 0 || v.get<uint64_t>() > 0xffffffffu)
			d.fail(key, "expected a list of positive ids");
		out.push_back(v.get<uint32_t>());
	}
	return out;
}

std::vector<std::string> string_list(Desc &d, const char *key)
{
	std::vector<std::string> out;
	const auto &j = d.raw(key);
	if (!j.is_array())
		d.fail(key, "expected a list of strings");
	for (const auto &v : j) {
		if (!v.is_string())
			d.fail(key, "expected a list of strings");
		out.push_back(v.get<std::string>());
	}
	return out;
}

// A mode: a name of the mode table, or an object {"mode": NAME} or
// {"clock", "h": [4], "v": [4], "flags": ["phsync", ...]}, either with
// "preferred" and (for a stereo mode) "layout".
drm_mode_modeinfo parse_mode(const nlohmann::json &j, const std::string &path, bool stereo)
{
	drm_mode_modeinfo m{};
	uint32_t layout = stereo ? DRM_MODE_FLAG_3D_TOP_AND_BOTTOM : 0;
	if (j.is_string()) {
		if (!display_mode_by_name(j.get<std::string>(), m))
			throw DescError(path + ": unknown mode \"" + j.get<std::string>() + "\"");
		m.flags |= layout;
		return m;
	}
	Desc d(j, path);
	if (d.has("mode")) {
		std::string name;
		d.get("mode", name);
		if (!display_mode_by_name(name, m))
			d.fail("mode", "unknown mode \"" + name + "\"");
	} else {
		uint32_t clock = 0;
		d.get("clock", clock);
		uint16_t hv[2][4];
		const char *keys[2] = {"h", "v"};
		for (int k = 0; k < 2; k++) {
			if (!d.has(keys[k]))
				d.fail(keys[k],
				       "a mode needs a name (\"mode\") or its timings (\"clock\", \"h\", \"v\")");
			const auto &a = d.raw(keys[k]);
			if (!a.is_array() || a.size() != 4)
				d.fail(keys[k], "expected four timings (display, sync start, sync end, total)");
			for (int i = 0; i < 4; i++) {
				if (!a[i].is_number_unsigned() || a[i].get<uint64_t>() > 0xffff)
					d.fail(keys[k], "expected four timings (display, sync start, sync end, total)");
				hv[k][i] = a[i].get<uint16_t>();
			}
			for (int i = 1; i < 4; i++)
				if (hv[k][i] < hv[k][i - 1] || hv[k][0] == 0)
					d.fail(keys[k], "timings must be nonzero and in order");
		}
		uint32_t flags = 0;
		if (d.has("flags"))
			for (const std::string &f : string_list(d, "flags")) {
				if (f == "phsync")
					flags |= kPH;
				else if (f == "nhsync")
					flags |= kNH;
				else if (f == "pvsync")
					flags |= kPV;
				else if (f == "nvsync")
					flags |= kNV;
				else if (f == "interlace")
					flags |= kI;
				else
					d.fail("flags", "unknown flag \"" + f + "\"");
			}
		if (clock == 0)
			d.fail("clock", "must be nonzero");
		m = make_mode(clock, hv[0], hv[1], flags);
	}
	bool pref = false;
	d.get("preferred", pref);
	if (pref)
		m.type |= DRM_MODE_TYPE_PREFERRED;
	if (d.has("layout")) {
		std::string s;
		d.get("layout", s);
		layout = lookup(d, "layout", s, kLayouts);
	}
	m.flags |= layout;
	d.finish();
	return m;
}

std::vector<drm_mode_modeinfo> mode_list(Desc &d, const char *key, bool stereo)
{
	std::vector<drm_mode_modeinfo> out;
	const auto &j = d.raw(key);
	if (!j.is_array())
		d.fail(key, "expected a list of modes");
	for (size_t i = 0; i < j.size(); i++)
		out.push_back(parse_mode(j[i], d.name(key) + "[" + std::to_string(i) + "]", stereo));
	return out;
}

void parse_connector(Desc &d, ConnectorDesc &c)
{
	d.get("id", c.id);
	std::string s;
	if (d.has("type")) {
		d.get("type", s);
		c.type = lookup(d, "type", s, kConnectorTypes);
	}
	d.get("type_id", c.type_id);
	if (d.has("status")) {
		d.get("status", s);
		if (s != "connected" && s != "disconnected")
			d.fail("status", "must be \"connected\" or \"disconnected\"");
		c.connected = s == "connected";
	}
	d.get("mm_width", c.mm_width);
	d.get("mm_height", c.mm_height);
	if (d.has("edid")) {
		d.get("edid", s);
		if (s == "none")
			c.edid = EdidKind::None;
		else if (s == "base")
			c.edid = EdidKind::Base;
		else if (s == "cea")
			c.edid = EdidKind::Cea;
		else
			d.fail("edid", "must be \"none\", \"base\" or \"cea\"");
	}
	if (d.has("modes"))
		c.modes = mode_list(d, "modes", false);
	if (d.has("stereo_modes"))
		c.stereo_modes = mode_list(d, "stereo_modes", true);
	if (d.has("fixed_modes"))
		c.fixed_modes = mode_list(d, "fixed_modes", false);
	if (d.has("encoders"))
		c.encoders = id_list(d, "encoders");
	if (d.has("props")) {
		c.extra_props = string_list(d, "props");
		for (const std::string &p : c.extra_props)
			if (std::find(std::begin(kExtraProps), std::end(kExtraProps), p) == std::end(kExtraProps))
				d.fail("props", "unknown property \"" + p + "\"");
	}
	if (c.id == 0)
		d.fail("id", "every connector needs a nonzero id");
	if (c.edid != EdidKind::None && c.modes.empty())
		d.fail("modes", "a monitor with an EDID needs modes");
	if (!c.stereo_modes.empty() && c.edid != EdidKind::Cea)
		d.fail("stereo_modes", "stereo modes need a CEA extension (\"edid\": \"cea\")");
}

void parse_plane(Desc &d, PlaneDesc &p)
{
	d.get("id", p.id);
	std::string s;
	if (d.has("type")) {
		d.get("type", s);
		p.type = static_cast<int>(lookup(d, "type", s, kPlaneTypes));
	}
	d.get("possible_crtcs", p.possible_crtcs);
	if (d.has("formats")) {
		p.formats.clear();
		for (const std::string &f : string_list(d, "formats")) {
			if (f.size() != 4)
				d.fail("formats", "a format is four characters (\"XR24\")");
			p.formats.push_back(fourcc_code(f[0], f[1], f[2], f[3]));
		}
	}
	if (d.has("rotations")) {
		p.rotations = 0;
		for (const std::string &r : string_list(d, "rotations"))
			p.rotations |= lookup(d, "rotations", r, kRotations);
		if (p.rotations && !(p.rotations & DRM_MODE_ROTATE_0))
			d.fail("rotations", "a plane that rotates supports rotate-0 too");
	}
	if (p.id == 0)
		d.fail("id", "every plane needs a nonzero id");
	if (p.formats.empty())
		d.fail("formats", "every plane needs formats");
}

template <typename T, typename F>
std::vector<T> object_list(Desc &d, const char *key, F parse)
{
	std::vector<T> out;
	for (Desc &o : d.objects(key)) {
		T t;
		if constexpr (std::is_same_v<T, ConnectorDesc>)
			t.fixed_modes = noedid_modes();
		parse(o, t);
		o.finish();
		out.push_back(std::move(t));
	}
	return out;
}

} // namespace

uint32_t display_mode_vrefresh(const drm_mode_modeinfo &m)
{
	if (!m.htotal || !m.vtotal)
		return 0;
	uint64_t num = uint64_t{m.clock} * 1000 * ((m.flags & kI) ? 2 : 1);
	uint64_t den = uint64_t{m.htotal} * m.vtotal;
	if (m.flags & DRM_MODE_FLAG_DBLSCAN)
		den *= 2;
	return static_cast<uint32_t>((num + den / 2) / den);
}

bool display_mode_by_name(const std::string &name, drm_mode_modeinfo &out)
{
	for (const ModeRow &r : kModes)
		if (name == r.name) {
			out = make_mode(r.clock, r.h, r.v, r.flags);
			return true;
		}
	return false;
}

// The default display: eDP and HDMI connected, DP, VGA and a second HDMI
// disconnected, three CRTCs whose ids are not their indexes, and planes
// listed out of pipe order.
DisplayDesc::DisplayDesc()
{
	crtcs = {41, 45, 49};
	encoders = {{50, DRM_MODE_ENCODER_TMDS, 0x1},
		    {51, DRM_MODE_ENCODER_TMDS, 0x6},
		    {52, DRM_MODE_ENCODER_TMDS, 0x7},
		    {53, DRM_MODE_ENCODER_DAC, 0x7},
		    {54, DRM_MODE_ENCODER_TMDS, 0x7}};
	ConnectorDesc edp = connector(60, DRM_MODE_CONNECTOR_eDP, 1, 50);
	edp.connected = true;
	edp.mm_width = 344;
	edp.mm_height = 194;
	edp.edid = EdidKind::Base;
	edp.modes = {named("1920x1080@60", true)};
	edp.extra_props = {"scaling mode"};
	ConnectorDesc hdmi = connector(61, DRM_MODE_CONNECTOR_HDMIA, 1, 51);
	hdmi.connected = true;
	hdmi.mm_width = 527;
	hdmi.mm_height = 296;
	hdmi.edid = EdidKind::Cea;
	hdmi.modes = {named("1280x720@60"), named("1024x768@60"), named("1920x1080@60", true), named("1920x1080i@60"),
		      named("640x480@60")};
	hdmi.stereo_modes = {named("1920x1080@24", false, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM)};
	hdmi.extra_props = {"audio", "Broadcast RGB"};
	ConnectorDesc hdmi2 = connector(64, DRM_MODE_CONNECTOR_HDMIA, 2, 54);
	hdmi2.extra_props = {"audio", "Broadcast RGB"};
	connectors = {edp, hdmi, connector(62, DRM_MODE_CONNECTOR_DisplayPort, 1, 52),
		      connector(63, DRM_MODE_CONNECTOR_VGA, 1, 53), hdmi2};
	planes = {plane(10, 1, 0, true),  plane(11, 0, 0, true),  plane(12, 2, 0, false),
		  plane(26, 2, 1, false), plane(21, 0, 1, true),  plane(20, 1, 1, true),
		  plane(22, 0, 1, false), plane(30, 1, 2, false), plane(31, 2, 2, false)};
}

void parse_display(Desc &d, MachineSections &mc)
{
	DisplayDesc &p = mc.display;
	d.get("present", p.present);
	d.get("universal_planes", p.universal_planes);
	d.get("timestamp_monotonic", p.timestamp_monotonic);
	d.get("counter_start", p.counter_start);
	d.get("idle_refresh", p.idle_refresh);
	if (p.idle_refresh == 0 || p.idle_refresh > 1000)
		d.fail("idle_refresh", "must be 1 to 1000 Hz");
	if (d.has("crc")) {
		std::string s;
		d.get("crc", s);
		if (s == "yes")
			p.crc = CrcSupport::Yes;
		else if (s == "none")
			p.crc = CrcSupport::None;
		else if (s == "no-control")
			p.crc = CrcSupport::NoControl;
		else
			d.fail("crc", "must be \"yes\", \"none\" or \"no-control\"");
	}
	d.get("crc_entries", p.crc_entries);
	if (p.crc_entries == 0)
		d.fail("crc_entries", "must be at least 1");
	if (d.has("crtcs"))
		p.crtcs = id_list(d, "crtcs");
	if (d.has("encoders"))
		p.encoders = object_list<EncoderDesc>(d, "encoders", [](Desc &o, EncoderDesc &e) {
			o.get("id", e.id);
			if (o.has("type")) {
				std::string s;
				o.get("type", s);
				e.type = lookup(o, "type", s, kEncoderTypes);
			}
			o.get("possible_crtcs", e.possible_crtcs);
			if (e.id == 0)
				o.fail("id", "every encoder needs a nonzero id");
		});
	if (d.has("connectors"))
		p.connectors = object_list<ConnectorDesc>(d, "connectors", parse_connector);
	if (d.has("planes"))
		p.planes = object_list<PlaneDesc>(d, "planes", parse_plane);

	// A display that can exist: unique ids, links to objects that are there.
	if (p.crtcs.size() > 32)
		d.fail("crtcs", "at most 32 CRTCs");
	std::vector<uint32_t> ids(p.crtcs);
	uint32_t all_crtcs = p.crtcs.size() == 32 ? ~0u : (1u << p.crtcs.size()) - 1;
	for (const EncoderDesc &e : p.encoders) {
		ids.push_back(e.id);
		if (e.possible_crtcs & ~all_crtcs)
			d.fail("encoders", "encoder " + std::to_string(e.id) + " reaches a CRTC the display lacks");
	}
	for (const ConnectorDesc &c : p.connectors) {
		ids.push_back(c.id);
		for (uint32_t e : c.encoders)
			if (std::none_of(p.encoders.begin(), p.encoders.end(),
					 [&](const EncoderDesc &x) { return x.id == e; }))
				d.fail("connectors",
				       "connector " + std::to_string(c.id) + " names no encoder " + std::to_string(e));
		for (const ConnectorDesc &o : p.connectors)
			if (&o != &c && o.type == c.type && o.type_id == c.type_id)
				d.fail("connectors",
				       "two connectors of one type with type id " + std::to_string(c.type_id));
	}
	for (const PlaneDesc &pl : p.planes) {
		ids.push_back(pl.id);
		if (__builtin_popcount(pl.possible_crtcs) != 1 || (pl.possible_crtcs & ~all_crtcs))
			d.fail("planes",
			       "plane " + std::to_string(pl.id) + " must belong to exactly one CRTC of the display");
	}
	std::sort(ids.begin(), ids.end());
	for (size_t i = 0; i < ids.size(); i++)
		if (ids[i] == 0 || ids[i] >= 100 || (i && ids[i] == ids[i - 1]))
			d.fail("crtcs", "object ids must be distinct and 1 to 99 (" + std::to_string(ids[i]) + ")");
}

} // namespace emu
