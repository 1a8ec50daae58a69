/*
 * Supplies the machine's default display and changes it from a JSON description, refusing one that
 * does not hold together. parse_display reads the plain settings first, then the object lists
 * through object_list, which hands each entry to the parser for its type. Modes come from the
 * kModes table or from explicit timings, and both go through make_mode, so that names and refresh
 * rates are derived alike. A list in the description replaces the default list whole, while lists
 * left out stay as the constructor set them. For that reason the checks of ids and links between
 * objects run last, over given and default lists together.
 */
#include "display/desc.h"

#include <drm_fourcc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/desc.h"
#include "core/sections.h"
#include "display/edid.h"

namespace emu {

namespace {

constexpr uint32_t kPH = DRM_MODE_FLAG_PHSYNC, kNH = DRM_MODE_FLAG_NHSYNC;
constexpr uint32_t kPV = DRM_MODE_FLAG_PVSYNC, kNV = DRM_MODE_FLAG_NVSYNC;
constexpr uint32_t kI = DRM_MODE_FLAG_INTERLACE;

// One row of the mode table. The columns h and v hold display, sync start, sync end and total, in
// the order make_mode unpacks them. An interlaced row still counts the lines of the whole frame
// (1125, not a field's 562).
struct ModeRow {
	const char *name; // table name: "<w>x<h>[i]@<rate>"
	// In kHz: 148500 with totals of 2200 x 1125 gives 148500000 / 2475000 = 60 Hz.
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

// Both arrays must hold four values. Nothing is checked here: parse_mode checks timings from a
// description before it calls, and the table's rows are used as they stand.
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
	// Must come after the clock, totals and flags are stored, since the rate is worked out from
	// them.
	m.vrefresh = display_mode_vrefresh(m);
	// The mode's own name carries no rate, so 1920x1080@60 and 1920x1080@50 are both called
	// "1920x1080" and differ by their timings.
	snprintf(m.name, sizeof m.name, "%ux%u%s", m.hdisplay, m.vdisplay, (flags & kI) ? "i" : "");
	return m;
}

// The lookup's result is not looked at, so name must be a row of kModes: an unknown one would give
// a mode of all zeros.
drm_mode_modeinfo named(const char *name, bool preferred = false, uint32_t layout = 0)
{
	drm_mode_modeinfo m{};
	display_mode_by_name(name, m);
	if (preferred)
		m.type |= DRM_MODE_TYPE_PREFERRED;
	m.flags |= layout;
	return m;
}

// What a connector offers when no EDID tells its modes. Both the built-in connectors and those
// read from a description start with this list as their fixed_modes.
std::vector<drm_mode_modeinfo> noedid_modes()
{
	return {named("1024x768@60"), named("800x600@60"), named("640x480@60")};
}

// A connector with a single encoder. Connection state, EDID and monitor modes stay at the defaults
// of ConnectorDesc, and the display's constructor fills them in for the connectors that have a
// monitor.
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

// The type is a number of kPlaneTypes (0 overlay, 1 primary, 2 cursor). The pipe is an index into
// the CRTC list, not a CRTC id: pipe 1 gives the mask 0x2, which is CRTC 45 in the default
// display.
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
	// A mask of 0 means the plane has no rotations to offer, which differs from offering rotate-0
	// alone.
	p.rotations = rotation ? DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_180 : 0;
	return p;
}

struct NameValue {
	const char *name;
	uint32_t value;
};

// The numbers are those of the DRM_MODE_CONNECTOR_ constants, so a type read by name compares
// equal to one set from a constant, as the check for two connectors of one type needs.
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
// The layouts are values of one field within the mode flags, not separate bits. Two of them ORed
// together would read as a different layout, so a mode may carry just one.
const NameValue kLayouts[] = {{"FP", DRM_MODE_FLAG_3D_FRAME_PACKING},
			      {"TB", DRM_MODE_FLAG_3D_TOP_AND_BOTTOM},
			      {"SBSH", DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF}};
const char *const kExtraProps[] = {"scaling mode", "audio", "Broadcast RGB"};

// The array's length is deduced, so a table can grow without a count to update. No value is
// returned after d.fail, so this relies on fail not returning.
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
		// The range is tested at 64 bits before the value is narrowed: 4294967297 would otherwise
		// be cut to 1 and pass as an id. Negative numbers and fractions are not unsigned and are
		// refused too.
		if (!v.is_number_unsigned() || v.get<uint64_t>() == 0 || v.get<uint64_t>() > 0xffffffffu)
			d.fail(key, "expected a list of positive ids");
		out.push_back(v.get<uint32_t>());
	}
	return out;
}

// An empty list and repeated strings are accepted here. What the strings mean is for the caller to
// check.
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
// "preferred", "vrefresh" and (for a stereo mode) "layout".
drm_mode_modeinfo parse_mode(const nlohmann::json &j, const std::string &path, bool stereo)
{
	drm_mode_modeinfo m{};
	// A stereo mode that names no layout is top-and-bottom.
	uint32_t layout = stereo ? DRM_MODE_FLAG_3D_TOP_AND_BOTTOM : 0;
	if (j.is_string()) {
		// A bare name returns at once with the table's timings, so the checks and the optional
		// keys below apply to the object form alone.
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
				// The fields of drm_mode_modeinfo are 16 bits wide, so a larger number is refused
				// before get could cut it down.
				if (!a[i].is_number_unsigned() || a[i].get<uint64_t>() > 0xffff)
					d.fail(keys[k], "expected four timings (display, sync start, sync end, total)");
				hv[k][i] = a[i].get<uint16_t>();
			}
			// Equal neighbours pass, so a sync or blanking of zero length is allowed. Starting
			// above zero and never falling means the totals are nonzero, which the refresh rate
			// divides by, and that the differences taken in beyond_detailed_timing cannot go below
			// zero.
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
	// The rate is rounded, so a mode below half a hertz counts as 0: a clock of 1 kHz over 2200 x
	// 1125 is about 0.0004 Hz. This has to be tested before "vrefresh" is read, because that key
	// may set the reported rate to 0.
	if (m.vrefresh == 0)
		d.fail(d.has("mode") ? "mode" : "clock", "the mode refreshes at 0 Hz (at least 1 Hz)");
	if (m.hdisplay > kDisplayMaxSize || m.vdisplay > kDisplayMaxSize)
		d.fail(d.has("mode") ? "mode" : "h", std::to_string(m.hdisplay) + "x" + std::to_string(m.vdisplay) +
							     " is larger than the largest framebuffer (" +
							     std::to_string(kDisplayMaxSize) + ")");
	bool pref = false;
	d.get("preferred", pref);
	if (pref)
		m.type |= DRM_MODE_TYPE_PREFERRED;
	// The rate the connector reports, the timings' unless given: some
	// sources leave it 0, and the CRTC still runs at the timings' rate.
	d.get("vrefresh", m.vrefresh);
	// A given layout replaces the stereo default instead of being added to it, and reaches the
	// flags only once it is settled.
	if (d.has("layout")) {
		std::string s;
		d.get("layout", s);
		layout = lookup(d, "layout", s, kLayouts);
	}
	m.flags |= layout;
	d.finish();
	return m;
}

// Type, name and vrefresh are left out of the comparison: two listings that differ only in the
// rate they report are one mode. The flags count, so the same timings in two stereo layouts are
// two modes.
bool same_mode(const drm_mode_modeinfo &a, const drm_mode_modeinfo &b)
{
	return a.clock == b.clock && a.hdisplay == b.hdisplay && a.hsync_start == b.hsync_start &&
	       a.hsync_end == b.hsync_end && a.htotal == b.htotal && a.hskew == b.hskew && a.vdisplay == b.vdisplay &&
	       a.vsync_start == b.vsync_start && a.vsync_end == b.vsync_end && a.vtotal == b.vtotal &&
	       a.vscan == b.vscan && a.flags == b.flags;
}

// A mode listed again is merged into its first listing, the types of both
// together, as a probe merges the duplicates a monitor reports: the
// connector lists it once.
std::vector<drm_mode_modeinfo> mode_list(Desc &d, const char *key, bool stereo)
{
	std::vector<drm_mode_modeinfo> out;
	const auto &j = d.raw(key);
	if (!j.is_array())
		d.fail(key, "expected a list of modes");
	for (size_t i = 0; i < j.size(); i++) {
		// The path names the entry by its position, as in "modes[2]", so that an error points at
		// the mode that caused it.
		drm_mode_modeinfo m = parse_mode(j[i], d.name(key) + "[" + std::to_string(i) + "]", stereo);
		// With 1920x1080@60 listed plain and then again as preferred, the result is one mode, in
		// the first one's place, marked preferred. A "vrefresh" given on the second listing is
		// dropped.
		auto dup = std::find_if(out.begin(), out.end(), [&](const drm_mode_modeinfo &o) { return same_mode(o, m); });
		if (dup != out.end())
			dup->type |= m.type;
		else
			out.push_back(m);
	}
	return out;
}

// What an EDID's detailed timing cannot hold of a mode (its fields: the
// clock in 10 kHz in 16 bits, sizes and blanking in 12, horizontal sync
// offset and width in 10, vertical in 6; an interlaced mode per field), or
// "" when it fits.
std::string beyond_detailed_timing(const drm_mode_modeinfo &m)
{
	// The division drops the last digit, so 655359 kHz still fits (65535) and 655360 kHz is the
	// first clock refused.
	if (m.clock / 10 > 0xffff)
		return "its clock of " + std::to_string(m.clock) + " kHz is more than an EDID carries (655350 kHz)";
	uint32_t div = (m.flags & kI) ? 2 : 1;
	// For 1920x1080i@60 the halved vertical values are blanking (1125 - 1080) / 2 = 22, sync
	// offset (1084 - 1080) / 2 = 2 and sync width (1094 - 1084) / 2 = 5.
	uint32_t hb = m.htotal - m.hdisplay, vb = (m.vtotal - m.vdisplay) / div;
	uint32_t hso = m.hsync_start - m.hdisplay, hsw = m.hsync_end - m.hsync_start;
	uint32_t vso = (m.vsync_start - m.vdisplay) / div, vsw = (m.vsync_end - m.vsync_start) / div;
	if (m.hdisplay > 0xfff || m.vdisplay / div > 0xfff || hb > 0xfff || vb > 0xfff)
		return "its size or blanking is more than an EDID carries (4095 pixels or lines)";
	if (hso > 0x3ff || hsw > 0x3ff || vso > 0x3f || vsw > 0x3f)
		return "its sync is more than an EDID carries (1023 pixels, 63 lines)";
	return "";
}

// Whether a probe of the EDID finds the mode: an EDID holds the clock in
// 10 kHz steps and gives every detailed timing a sync polarity.
bool carried(const std::vector<drm_mode_modeinfo> &given, const drm_mode_modeinfo &m)
{
	// Both sides are brought to what an EDID can keep before they are compared: 25175 kHz becomes
	// 25170, and the sync polarities are cleared. All other timings must still match exactly.
	auto norm = [](drm_mode_modeinfo x) {
		x.clock = x.clock / 10 * 10;
		x.flags &= ~(kPH | kNH | kPV | kNV);
		return x;
	};
	return std::any_of(given.begin(), given.end(),
			   [&](const drm_mode_modeinfo &o) { return same_mode(norm(o), norm(m)); });
}

// A monitor's modes must be what its EDID tells a probe: every mode fits the
// EDID's fields and the EDID has room for all of them.
void check_edid_modes(Desc &d, const ConnectorDesc &c)
{
	// The fields are checked before the EDID is built because this error can name the mode and the
	// reason, while the count below can only tell how many modes were lost.
	for (size_t i = 0; i < c.modes.size(); i++) {
		std::string why = beyond_detailed_timing(c.modes[i]);
		if (!why.empty())
			d.fail(("modes[" + std::to_string(i) + "]").c_str(), why);
	}
	std::vector<drm_mode_modeinfo> given, stereo;
	// A round trip: the EDID is built from the connector and parsed back as a probe would. The
	// stereo modes it yields are not compared.
	edid_parse(edid_build(c, "check"), given, stereo);
	size_t n = static_cast<size_t>(
		std::count_if(c.modes.begin(), c.modes.end(), [&](const drm_mode_modeinfo &m) { return carried(given, m); }));
	if (n < c.modes.size())
		d.fail("modes", std::to_string(c.modes.size()) + " modes listed, the EDID carries " + std::to_string(n) +
					" of them");
}

// Keys left out keep what c already holds. The checks that tie keys together (EDID with modes,
// stereo modes with CEA) stand at the end, after everything they compare has been read.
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
	// Comes last, as building the EDID needs the mode lists complete and the checks above passed.
	if (c.edid != EdidKind::None)
		check_edid_modes(d, c);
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
		// The given formats replace the old ones instead of adding to them, so an empty list is
		// caught by the check at the end.
		p.formats.clear();
		for (const std::string &f : string_list(d, "formats")) {
			if (f.size() != 4)
				d.fail("formats", "a format is four characters (\"XR24\")");
			// The first character goes into the lowest byte, as DRM codes are laid out: "XR24"
			// gives DRM_FORMAT_XRGB8888. Any four characters are accepted, known format or not.
			p.formats.push_back(fourcc_code(f[0], f[1], f[2], f[3]));
		}
	}
	if (d.has("rotations")) {
		p.rotations = 0;
		for (const std::string &r : string_list(d, "rotations"))
			p.rotations |= lookup(d, "rotations", r, kRotations);
		// An empty list is allowed and leaves the mask 0, a plane without rotations.
		if (p.rotations && !(p.rotations & DRM_MODE_ROTATE_0))
			d.fail("rotations", "a plane that rotates supports rotate-0 too");
	}
	if (p.id == 0)
		d.fail("id", "every plane needs a nonzero id");
	if (p.formats.empty())
		d.fail("formats", "every plane needs formats");
}

// Each entry starts from the defaults of its type, not from the built-in object with the same id,
// so an entry must state whatever should differ from those defaults.
template <typename T, typename F>
std::vector<T> object_list(Desc &d, const char *key, F parse)
{
	std::vector<T> out;
	for (Desc &o : d.objects(key)) {
		T t;
		if constexpr (std::is_same_v<T, ConnectorDesc>)
			t.fixed_modes = noedid_modes();
		// The parser goes before finish, which closes the entry once its keys have been read.
		parse(o, t);
		o.finish();
		out.push_back(std::move(t));
	}
	return out;
}

} // namespace

// Rounds to the nearest hertz by adding half the divisor: 640x480 at 25175 kHz is 25175000 / (800
// x 525) = 59.94, reported as 60. A mode without totals gives 0 instead of dividing by zero.
uint32_t display_mode_vrefresh(const drm_mode_modeinfo &m)
{
	if (!m.htotal || !m.vtotal)
		return 0;
	// An interlaced mode counts fields, two to a frame: 74250000 x 2 / (2200 x 1125) = 60 for
	// 1920x1080i@60. The product is taken at 64 bits because the clock in Hz can pass 32.
	uint64_t num = uint64_t{m.clock} * 1000 * ((m.flags & kI) ? 2 : 1);
	uint64_t den = uint64_t{m.htotal} * m.vtotal;
	if (m.flags & DRM_MODE_FLAG_DBLSCAN)
		den *= 2;
	return static_cast<uint32_t>((num + den / 2) / den);
}

// The match is exact, rate included, so "1920x1080" finds nothing. When the name is unknown, out
// is left untouched.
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
	// The masks count CRTCs by position in the list above: 0x1 is CRTC 41 alone, 0x6 is CRTCs 45
	// and 49, 0x7 is all three.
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
	// The preferred mode stands third, so the first mode in the list is not the one the monitor
	// asks for.
	hdmi.modes = {named("1280x720@60"), named("1024x768@60"), named("1920x1080@60", true), named("1920x1080i@60"),
		      named("640x480@60")};
	hdmi.stereo_modes = {named("1920x1080@24", false, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM)};
	hdmi.extra_props = {"audio", "Broadcast RGB"};
	// Type id 2, because parse_display refuses two connectors that share both type and type id.
	ConnectorDesc hdmi2 = connector(64, DRM_MODE_CONNECTOR_HDMIA, 2, 54);
	hdmi2.extra_props = {"audio", "Broadcast RGB"};
	connectors = {edp, hdmi, connector(62, DRM_MODE_CONNECTOR_DisplayPort, 1, 52),
		      connector(63, DRM_MODE_CONNECTOR_VGA, 1, 53), hdmi2};
	// The arguments are id, type, pipe and rotation. Each pipe has one primary plane, as
	// parse_display demands; pipe 1 has two overlays of which one rotates, and pipe 2 has no
	// overlay.
	planes = {plane(10, 1, 0, true),  plane(11, 0, 0, true),  plane(12, 2, 0, false),
		  plane(26, 2, 1, false), plane(21, 0, 1, true),  plane(20, 1, 1, true),
		  plane(22, 0, 1, false), plane(30, 1, 2, false), plane(31, 2, 2, false)};
}

// Values are written straight into mc.display as they are read, so a description refused part way
// has already changed some of them.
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
	// display_scanout trims a pipe's queue to this length after adding each line. With 0 it would
	// drop every line at once, and a reader waiting for one would never get it.
	if (p.crc_entries == 0)
		d.fail("crc_entries", "must be at least 1");
	// Changing this list alone can break the default links: with two CRTCs given, the allowed mask
	// is 0x3, and default encoder 51 with its mask of 0x6 is refused. Encoders and planes then
	// have to be given too.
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
	// Objects of all kinds share one set of ids, so they are gathered here as the checks go along
	// and compared together at the end.
	std::vector<uint32_t> ids(p.crtcs);
	// Shifting a 32-bit value by 32 is undefined, so the full list has a case of its own. Three
	// CRTCs give 0x7, and none give 0, which leaves no plane acceptable.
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
		// The addresses are compared so that a connector is not held against itself, which is why
		// both loops go by reference.
		for (const ConnectorDesc &o : p.connectors)
			if (&o != &c && o.type == c.type && o.type_id == c.type_id)
				d.fail("connectors",
				       "two connectors of one type with type id " + std::to_string(c.type_id));
	}
	for (const PlaneDesc &pl : p.planes) {
		ids.push_back(pl.id);
		// Exactly one bit must be set, so a mask of 0 is refused as well.
		if (__builtin_popcount(pl.possible_crtcs) != 1 || (pl.possible_crtcs & ~all_crtcs))
			d.fail("planes",
			       "plane " + std::to_string(pl.id) + " must belong to exactly one CRTC of the display");
	}
	// A display that is what it says: a connected screen has a CRTC to
	// light it, every CRTC its primary plane (as the kernel has one per
	// CRTC), every encoder a CRTC it reaches, and a connected connector with
	// modes an encoder to drive them.
	if (p.present) {
		for (const ConnectorDesc &c : p.connectors)
			if (c.connected && p.crtcs.empty())
				d.fail("crtcs", "connector " + std::to_string(c.id) + " is connected, but there is no CRTC");
		// Bit i of a plane's mask stands for the CRTC at index i. Both a missing and a second
		// primary plane are refused.
		for (size_t i = 0; i < p.crtcs.size(); i++) {
			long n = std::count_if(p.planes.begin(), p.planes.end(), [&](const PlaneDesc &pl) {
				return pl.type == 1 && pl.possible_crtcs == 1u << i;
			});
			if (n != 1)
				d.fail("planes", "CRTC " + std::to_string(p.crtcs[i]) + " has " + std::to_string(n) +
							 " primary planes (one serves each CRTC)");
		}
		// Without CRTCs an encoder's mask can only be 0 after the checks above, so the rule is
		// applied only where there is a CRTC to reach.
		if (!p.crtcs.empty())
			for (const EncoderDesc &e : p.encoders)
				if (e.possible_crtcs == 0)
					d.fail("encoders", "encoder " + std::to_string(e.id) + " reaches no CRTC");
		for (const ConnectorDesc &c : p.connectors) {
			// Fixed modes count only for a connector without an EDID; with one, the monitor's own
			// modes decide.
			bool modes = c.edid != EdidKind::None ? !c.modes.empty()
							      : !c.modes.empty() || !c.fixed_modes.empty();
			if (c.connected && modes && c.encoders.empty())
				d.fail("connectors",
				       "connector " + std::to_string(c.id) + " is connected with modes but has no encoder");
		}
	}
	// Sorting brings equal ids side by side, so comparing neighbours finds any duplicate: 10, 41,
	// 41 fails at the third. The sort works on a copy, as the order of p.crtcs is what the CRTC
	// masks refer to.
	std::sort(ids.begin(), ids.end());
	for (size_t i = 0; i < ids.size(); i++)
		if (ids[i] == 0 || ids[i] >= 100 || (i && ids[i] == ids[i - 1]))
			d.fail("crtcs", "object ids must be distinct and 1 to 99 (" + std::to_string(ids[i]) + ")");
}

} // namespace emu
