/*
 * Turns a monitor's mode list into EDID bytes and EDID bytes back into mode lists. Building gives
 * a mode an established-timing bit, a video code or a detailed timing, and parsing turns each of
 * these back into a full mode. Both directions look up the same named timings and compare them
 * with same_timing, so a change to a table affects both. put_dtd and get_dtd share one 18-byte
 * layout and must change together. A block's checksum has to be written after its other bytes.
 * Parsing does not validate, so edid_valid is a separate step.
 */
#include "display/edid.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace emu {

namespace {

const uint8_t kHeader[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};

// Established timings this machine's monitors use: byte 35/36 and bit.
struct Established {
	// The byte is an offset into the base block and the bit counts from the lowest, so {36, 3}
	// means b[36] & 0x08.
	int byte, bit;
	const char *mode;
};
const Established kEstablished[] = {
	{35, 5, "640x480@60"},
	{35, 0, "800x600@60"},
	{36, 3, "1024x768@60"},
};

// CEA video codes of the mode table.
struct Vic {
	uint8_t code;
	const char *mode;
};
// Order matters where two codes share a mode: vic_of takes the first, so 720x480@60 is built as
// code 2, while parsing accepts 2 and 3 alike.
const Vic kVics[] = {
	{1, "640x480@60"},    {2, "720x480@60"},    {3, "720x480@60"},    {4, "1280x720@60"},   {5, "1920x1080i@60"},
	{16, "1920x1080@60"}, {17, "720x576@50"},   {18, "720x576@50"},   {19, "1280x720@50"},  {20, "1920x1080i@50"},
	{31, "1920x1080@50"}, {32, "1920x1080@24"}, {33, "1920x1080@25"}, {34, "1920x1080@30"},
};

// The 3D formats every HDMI 3D monitor supports, per video code.
struct Mandatory3d {
	uint8_t code;
	uint32_t layouts[2];
};
// A zero layout fills the unused slot and is skipped. A code here must also be in kVics, which
// supplies the timing.
const Mandatory3d kMandatory3d[] = {
	{32, {DRM_MODE_FLAG_3D_FRAME_PACKING, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM}},
	{4, {DRM_MODE_FLAG_3D_FRAME_PACKING, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM}},
	{19, {DRM_MODE_FLAG_3D_FRAME_PACKING, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM}},
	{5, {DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF, 0}},
	{20, {DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF, 0}},
};

// The 3D layout bits are left out on purpose: a stereo mode then compares equal to its flat mode
// and finds the same video code.
constexpr uint32_t kTimingFlags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_PVSYNC |
				  DRM_MODE_FLAG_NVSYNC | DRM_MODE_FLAG_INTERLACE;

// Name, type and vrefresh are ignored, so a preferred mode still matches its table entry.
bool same_timing(const drm_mode_modeinfo &a, const drm_mode_modeinfo &b)
{
	return a.clock == b.clock && a.hdisplay == b.hdisplay && a.hsync_start == b.hsync_start &&
	       a.hsync_end == b.hsync_end && a.htotal == b.htotal && a.vdisplay == b.vdisplay &&
	       a.vsync_start == b.vsync_start && a.vsync_end == b.vsync_end && a.vtotal == b.vtotal &&
	       (a.flags & kTimingFlags) == (b.flags & kTimingFlags);
}

// Returns 0 for a mode without a code; no table entry uses 0, so callers test the result as a
// boolean.
int vic_of(const drm_mode_modeinfo &m)
{
	for (const Vic &v : kVics) {
		drm_mode_modeinfo t;
		display_mode_by_name(v.mode, t);
		if (same_timing(t, m))
			return v.code;
	}
	return 0;
}

const Established *established_of(const drm_mode_modeinfo &m)
{
	for (const Established &e : kEstablished) {
		drm_mode_modeinfo t;
		display_mode_by_name(e.mode, t);
		if (same_timing(t, m))
			return &e;
	}
	return nullptr;
}

// A detailed timing descriptor; an interlaced mode is described per field.
void put_dtd(uint8_t *p, const drm_mode_modeinfo &m, uint32_t mm_w, uint32_t mm_h)
{
	bool il = m.flags & DRM_MODE_FLAG_INTERLACE;
	// The descriptor counts in 10 kHz steps, rounded down: 148500 kHz becomes 14850, or 0x3a02,
	// stored low byte first.
	uint32_t clk = m.clock / 10;
	uint32_t ha = m.hdisplay, hb = m.htotal - m.hdisplay;
	uint32_t hso = m.hsync_start - m.hdisplay, hsw = m.hsync_end - m.hsync_start;
	uint32_t va = m.vdisplay, vb = m.vtotal - m.vdisplay;
	uint32_t vso = m.vsync_start - m.vdisplay, vsw = m.vsync_end - m.vsync_start;
	// Halving drops the odd line of an interlaced total: 1125 lines with 1080 shown leave 45
	// blank, stored as 22. get_dtd puts the line back.
	if (il) {
		va /= 2;
		vb /= 2;
		vso /= 2;
		vsw /= 2;
	}
	p[0] = clk & 0xff;
	p[1] = clk >> 8;
	p[2] = ha & 0xff;
	p[3] = hb & 0xff;
	// The high nibble holds the top bits of the active width, the low nibble those of the
	// blanking: 1920 (0x780) and 280 (0x118) give 0x80, 0x18, 0x71 in p[2] to p[4].
	p[4] = ((ha >> 8) << 4) | (hb >> 8);
	p[5] = va & 0xff;
	p[6] = vb & 0xff;
	p[7] = ((va >> 8) << 4) | (vb >> 8);
	p[8] = hso & 0xff;
	p[9] = hsw & 0xff;
	// The vertical sync offset and width have six bits each: the low four go here, the top two
	// into p[11] beside the top bits of the horizontal pair.
	p[10] = ((vso & 0xf) << 4) | (vsw & 0xf);
	p[11] = ((hso >> 8) << 6) | ((hsw >> 8) << 4) | ((vso >> 4) << 2) | (vsw >> 4);
	p[12] = mm_w & 0xff;
	p[13] = mm_h & 0xff;
	p[14] = ((mm_w >> 8) << 4) | ((mm_h >> 8) & 0xf);
	// 0x18 marks separate digital syncs, which get_dtd requires before it trusts the two polarity
	// bits; a clear polarity bit means negative.
	p[17] = 0x18 | ((m.flags & DRM_MODE_FLAG_PVSYNC) ? 4 : 0) | ((m.flags & DRM_MODE_FLAG_PHSYNC) ? 2 : 0) |
		(il ? 0x80 : 0);
}

bool get_dtd(const uint8_t *p, drm_mode_modeinfo &m)
{
	uint32_t clk = p[0] | (p[1] << 8);
	// A zero clock marks a descriptor that is no timing, such as the name or range limits.
	// edid_parse skips over it, while parse_cea takes it as the end of the list.
	if (clk == 0)
		return false;
	uint32_t ha = p[2] | ((p[4] >> 4) << 8), hb = p[3] | ((p[4] & 0xf) << 8);
	uint32_t va = p[5] | ((p[7] >> 4) << 8), vb = p[6] | ((p[7] & 0xf) << 8);
	uint32_t hso = p[8] | ((p[11] >> 6) << 8), hsw = p[9] | (((p[11] >> 4) & 3) << 8);
	uint32_t vso = (p[10] >> 4) | (((p[11] >> 2) & 3) << 4), vsw = (p[10] & 0xf) | ((p[11] & 3) << 4);
	// Sync must end within the blanking; ending exactly at the total is accepted.
	if (ha == 0 || va == 0 || hb == 0 || vb == 0 || hso + hsw > hb || vso + vsw > vb)
		return false;
	m = {};
	m.clock = clk * 10;
	m.hdisplay = ha;
	m.hsync_start = ha + hso;
	m.hsync_end = ha + hso + hsw;
	m.htotal = ha + hb;
	m.vdisplay = va;
	m.vsync_start = va + vso;
	m.vsync_end = va + vso + vsw;
	m.vtotal = va + vb;
	bool il = p[17] & 0x80;
	if (il) {
		m.vdisplay *= 2;
		m.vsync_start *= 2;
		m.vsync_end *= 2;
		// An interlaced frame has an odd number of lines: 540 + 22 per field gives 1124, and the
		// low bit makes it 1125.
		m.vtotal = m.vtotal * 2 | 1;
		m.flags |= DRM_MODE_FLAG_INTERLACE;
	}
	if ((p[17] & 0x18) == 0x18) {
		m.flags |= (p[17] & 4) ? DRM_MODE_FLAG_PVSYNC : DRM_MODE_FLAG_NVSYNC;
		m.flags |= (p[17] & 2) ? DRM_MODE_FLAG_PHSYNC : DRM_MODE_FLAG_NHSYNC;
	} else {
		m.flags |= DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_NVSYNC;
	}
	m.type = DRM_MODE_TYPE_DRIVER;
	m.vrefresh = display_mode_vrefresh(m);
	snprintf(m.name, sizeof m.name, "%ux%u%s", m.hdisplay, m.vdisplay, il ? "i" : "");
	return true;
}

// Sets the last byte so that all 128 sum to 0 modulo 256: a sum of 0x34 stores 0xcc, and a sum of
// 0 stores 0.
void checksum(uint8_t *block)
{
	uint8_t s = 0;
	for (int i = 0; i < 127; i++)
		s += block[i];
	block[127] = static_cast<uint8_t>(0x100 - s);
}

// The first copy of a timing stays, so a preferred detailed timing keeps its type when a later
// source repeats it. Different 3D layouts of one timing count as different modes.
void add_mode(std::vector<drm_mode_modeinfo> &out, const drm_mode_modeinfo &m)
{
	for (const drm_mode_modeinfo &o : out)
		if (same_timing(o, m) && (o.flags & DRM_MODE_FLAG_3D_MASK) == (m.flags & DRM_MODE_FLAG_3D_MASK))
			return;
	out.push_back(m);
}

bool mode_named(const char *name, drm_mode_modeinfo &m)
{
	if (!display_mode_by_name(name, m))
		return false;
	return true;
}

void parse_cea(const uint8_t *b, std::vector<drm_mode_modeinfo> &modes, std::vector<drm_mode_modeinfo> &stereo)
{
	if (b[0] != 0x02)
		return;
	// Data blocks run from byte 4 up to this offset, where the detailed timings start. The cap
	// keeps the walk off the checksum byte.
	uint32_t dtd = b[2];
	if (dtd > 127)
		dtd = 127;
	std::vector<uint8_t> vics;
	bool has_3d = false;
	if (b[1] >= 3 && dtd >= 4) {
		for (uint32_t i = 4; i < dtd;) {
			uint32_t tag = b[i] >> 5, len = b[i] & 31;
			const uint8_t *p = b + i + 1;
			// A block reaching past the area ends the walk, which keeps the reads below in bounds;
			// blocks already read still count.
			if (i + 1 + len > dtd)
				break;
			if (tag == 2) {
				// For codes 1 to 64 bit 7 is the native mark, so 0x90 is code 16. 0xc1 would leave
				// 65, so it stays whole as code 193.
				for (uint32_t k = 0; k < len; k++)
					vics.push_back((p[k] & 0x7f) <= 64 ? p[k] & 0x7f : p[k]);
			} else if (tag == 3 && len >= 8 && p[0] == 0x03 && p[1] == 0x0c && p[2] == 0x00 &&
				   (p[7] & 0x20)) {
				// The 3D byte follows the optional latency fields, two bytes for each flag: p[7]
				// of 0x20 puts it at 8, 0xe0 at 12.
				uint32_t k = 8 + ((p[7] & 0x80) ? 2 : 0) + ((p[7] & 0x40) ? 2 : 0);
				has_3d = k < len && (p[k] & 0x80);
			}
			i += 1 + len;
		}
	}
	for (uint8_t code : vics)
		for (const Vic &v : kVics)
			if (v.code == code) {
				drm_mode_modeinfo m;
				mode_named(v.mode, m);
				add_mode(modes, m);
			}
	// The 3D bit adds layouts just for codes the monitor also listed: code 32 yields two stereo
	// modes, code 5 yields one.
	if (has_3d)
		for (const Mandatory3d &s : kMandatory3d) {
			if (std::find(vics.begin(), vics.end(), s.code) == vics.end())
				continue;
			for (uint32_t layout : s.layouts) {
				if (!layout)
					continue;
				for (const Vic &v : kVics)
					if (v.code == s.code) {
						drm_mode_modeinfo m;
						mode_named(v.mode, m);
						m.flags |= layout;
						add_mode(stereo, m);
					}
			}
		}
	// An offset below 4 means no detailed timings. Each must end before byte 127, so at most six
	// fit, starting from offset 4.
	if (b[2] >= 4)
		for (uint32_t off = b[2]; off + 18 <= 127; off += 18) {
			drm_mode_modeinfo m;
			if (!get_dtd(b + off, m))
				break;
			add_mode(modes, m);
		}
}

// The Display Range Limits descriptor: vertical rates (Hz), horizontal
// rates (kHz) and the pixel clock (10 MHz units) spanning every mode the
// monitor has, rounded outwards and held to what the one-byte fields carry.
void put_range_limits(uint8_t *d, const ConnectorDesc &c)
{
	double vmin = 1e9, vmax = 0, hmin = 1e9, hmax = 0, clk = 0;
	auto cover = [&](const drm_mode_modeinfo &m) {
		if (!m.htotal || !m.vtotal)
			return;
		double h = double(m.clock) / m.htotal; // kHz
		// Two fields make a frame, so an interlaced mode counts at its field rate: 74250 kHz over
		// 2200 by 1125 is 30 frames, 60 Hz.
		double v = h * 1000 / m.vtotal * ((m.flags & DRM_MODE_FLAG_INTERLACE) ? 2 : 1);
		vmin = std::min(vmin, v);
		vmax = std::max(vmax, v);
		hmin = std::min(hmin, h);
		hmax = std::max(hmax, h);
		clk = std::max(clk, double(m.clock));
	};
	for (const drm_mode_modeinfo &m : c.modes)
		cover(m);
	for (const drm_mode_modeinfo &m : c.stereo_modes)
		cover(m);
	// Clamping comes before the cast because converting an out-of-range double to a byte is
	// undefined.
	auto byte = [](double v) { return static_cast<uint8_t>(std::clamp(v, 1.0, 255.0)); };
	d[3] = 0xfd;
	d[5] = byte(std::floor(vmin));
	d[6] = byte(std::ceil(vmax));
	d[7] = byte(std::floor(hmin));
	d[8] = byte(std::ceil(hmax));
	// Rounded up so the limit covers the fastest mode: 148500 kHz gives 15, that is 150 MHz.
	d[9] = byte(std::ceil(clk / 10000));
	d[10] = 0x00; // the default timing formula
	d[11] = 0x0a;
	memset(d + 12, 0x20, 6);
}

} // namespace

std::vector<uint8_t> edid_build(const ConnectorDesc &c, const std::string &monitor_name)
{
	std::vector<uint8_t> e(c.edid == EdidKind::Cea ? 256 : 128, 0);
	if (c.modes.empty())
		return {};
	uint8_t *b = e.data();
	memcpy(b, kHeader, 8);
	// Manufacturer "ZQE", product code = the connector id.
	uint16_t mfg = (26 << 10) | (17 << 5) | 5;
	// The manufacturer goes high byte first, 0x6a then 0x25, unlike the product code below, which
	// goes low byte first.
	b[8] = mfg >> 8;
	b[9] = mfg & 0xff;
	b[10] = c.id & 0xff;
	b[11] = (c.id >> 8) & 0xff;
	b[16] = 1;
	b[17] = 24; // 2014
	b[18] = 1;
	b[19] = 3;
	b[20] = c.type == DRM_MODE_CONNECTOR_VGA ? 0x08 : 0x80;
	// Millimetres are rounded to the nearest centimetre: 527 becomes 53.
	b[21] = static_cast<uint8_t>((c.mm_width + 5) / 10);
	b[22] = static_cast<uint8_t>((c.mm_height + 5) / 10);
	b[23] = 120; // gamma 2.2
	// An RGB colour display whose first detailed timing is its preferred
	// mode, in sRGB, whose chromaticities follow.
	b[24] = 0x0e;
	const uint8_t chroma[10] = {0xee, 0x91, 0xa3, 0x54, 0x4c, 0x99, 0x26, 0x0f, 0x50, 0x54};
	memcpy(b + 25, chroma, sizeof chroma);
	// 0x01 in both bytes marks a standard timing slot as unused, and edid_parse skips it.
	for (int i = 38; i < 54; i++)
		b[i] = 0x01;

	// The first detailed timing is the preferred mode. The base block's
	// four descriptors hold it, one more detailed timing, the range limits
	// and the name; the extension takes the other detailed timings that
	// fit, and the video codes (each once).
	constexpr size_t kBaseDtds = 2;
	// Stays 0 when no mode is flagged, so the first mode is then preferred.
	size_t pref = 0;
	for (size_t i = 0; i < c.modes.size(); i++)
		if (c.modes[i].type & DRM_MODE_TYPE_PREFERRED) {
			pref = i;
			break;
		}
	std::vector<const drm_mode_modeinfo *> dtds, cea_dtds;
	std::vector<uint8_t> vics;
	// Compares without the native bit, so the preferred mode's code, stored with 0x80 set, is not
	// listed twice.
	auto add_vic = [&vics](int v) {
		if (v && std::none_of(vics.begin(), vics.end(), [v](uint8_t o) { return (o & 0x7f) == v; }))
			vics.push_back(static_cast<uint8_t>(v));
	};
	int vp = c.edid == EdidKind::Cea ? vic_of(c.modes[pref]) : 0;
	if (vp)
		vics.push_back(static_cast<uint8_t>(vp | 0x80));
	dtds.push_back(&c.modes[pref]);
	for (size_t i = 0; i < c.modes.size(); i++) {
		const drm_mode_modeinfo &m = c.modes[i];
		if (i == pref)
			continue;
		int vic = c.edid == EdidKind::Cea ? vic_of(m) : 0;
		add_vic(vic);
		// An established bit or a video code already describes the mode, so it takes no detailed
		// timing. 640x480@60 can get both the bit and code 1.
		if (const Established *est = established_of(m))
			b[est->byte] |= 1 << est->bit;
		else if (!vic)
			(dtds.size() < kBaseDtds ? dtds : cea_dtds).push_back(&m);
	}
	uint8_t *d = b + 54;
	for (const drm_mode_modeinfo *m : dtds) {
		put_dtd(d, *m, c.mm_width, c.mm_height);
		d += 18;
	}
	put_range_limits(d, c);
	d += 18;
	// The monitor's name, then empty descriptors.
	d[3] = 0xfc;
	char name[14];
	// The field is 13 bytes, space padded after the newline; a name of 13 or more characters fills
	// it and loses the newline. The 14th byte is for snprintf's terminator.
	snprintf(name, sizeof name, "%-13.13s", (monitor_name + "\n").c_str());
	memcpy(d + 5, name, 13);
	// With one detailed timing the name sits at 90 and the slot at 108 is filled here; with two, d
	// is already at 126 and nothing runs.
	for (d += 18; d < b + 126; d += 18)
		d[3] = 0x10;
	if (c.edid == EdidKind::Cea) {
		b[126] = 1;
		uint8_t *x = b + 128;
		x[0] = 0x02;
		x[1] = 0x03;
		x[3] = 0xc0; // underscanned, basic audio
		// parse_cea finds stereo modes through listed codes, so theirs must be added before the
		// list is cut and its length written.
		for (const drm_mode_modeinfo &s : c.stereo_modes)
			add_vic(vic_of(s));
		// A data block's length has five bits.
		if (vics.size() > 31)
			vics.resize(31);
		size_t i = 4;
		x[i++] = static_cast<uint8_t>((2 << 5) | vics.size());
		for (uint8_t v : vics)
			x[i++] = v;
		// Video capabilities: RGB quantization selectable, IT formats
		// underscanned, CE formats either way.
		const uint8_t vcdb[] = {0xe2, 0x00, 0x4b};
		memcpy(x + i, vcdb, sizeof vcdb);
		i += sizeof vcdb;
		// HDMI vendor block: physical address 1.0.0.0, HDMI video present,
		// 3D present when the monitor has stereo modes.
		const uint8_t vsdb[] = {
			0x6a, 0x03, 0x0c, 0x00, 0x10,
			0x00, 0x00, 0x00, 0x20, static_cast<uint8_t>(c.stereo_modes.empty() ? 0x00 : 0x80),
			0x00};
		memcpy(x + i, vsdb, sizeof vsdb);
		i += sizeof vsdb;
		// Must be taken before the loop below moves i. Seven codes give 4 + 8 + 3 + 11 = 26,
		// leaving room for five detailed timings; further ones are dropped.
		x[2] = static_cast<uint8_t>(i);
		for (const drm_mode_modeinfo *m : cea_dtds) {
			if (i + 18 > 127)
				break;
			put_dtd(x + i, *m, c.mm_width, c.mm_height);
			i += 18;
		}
		checksum(x);
	}
	checksum(b);
	return e;
}

bool edid_valid(const std::vector<uint8_t> &e)
{
	// The size tests come first so that memcmp has eight bytes to read.
	if (e.empty() || e.size() % 128 != 0 || memcmp(e.data(), kHeader, 8) != 0)
		return false;
	if ((size_t{e[126]} + 1) * 128 > e.size()) // fewer blocks than it counts
		return false;
	for (size_t off = 0; off < e.size(); off += 128) {
		uint8_t s = 0;
		for (size_t i = 0; i < 128; i++)
			s += e[off + i];
		if (s != 0)
			return false;
	}
	return true;
}

void edid_parse(const std::vector<uint8_t> &e, std::vector<drm_mode_modeinfo> &modes,
		std::vector<drm_mode_modeinfo> &stereo)
{
	modes.clear();
	stereo.clear();
	if (e.size() < 128)
		return;
	const uint8_t *b = e.data();
	bool first = true;
	for (int off = 54; off < 126; off += 18) {
		drm_mode_modeinfo m;
		if (!get_dtd(b + off, m))
			continue;
		// Goes to the first descriptor that holds a timing, even if that is not the one at 54.
		if (first)
			m.type |= DRM_MODE_TYPE_PREFERRED;
		first = false;
		add_mode(modes, m);
	}
	for (const Established &est : kEstablished)
		if (b[est.byte] & (1 << est.bit)) {
			drm_mode_modeinfo m;
			mode_named(est.mode, m);
			add_mode(modes, m);
		}
	// Standard timings: width, aspect ratio and rate, matched to the table.
	for (int off = 38; off < 54; off += 2) {
		if (b[off] <= 1)
			continue;
		// Bytes 0x81, 0x80 give (129 + 31) * 8 = 1280 wide, ratio 2 for 1024 lines and rate 60, so
		// the name is 1280x1024@60. A name the mode table lacks is dropped.
		uint32_t w = (b[off] + 31) * 8, rate = (b[off + 1] & 0x3f) + 60, h = 0;
		switch (b[off + 1] >> 6) {
		case 0: h = w * 10 / 16; break;
		case 1: h = w * 3 / 4; break;
		case 2: h = w * 4 / 5; break;
		case 3: h = w * 9 / 16; break;
		}
		char name[32];
		snprintf(name, sizeof name, "%ux%u@%u", w, h, rate);
		drm_mode_modeinfo m;
		if (mode_named(name, m))
			add_mode(modes, m);
	}
	// Reads no more extensions than are present, whatever the count byte says; the size check
	// above keeps the subtraction from wrapping.
	size_t blocks = std::min<size_t>(b[126], e.size() / 128 - 1);
	for (size_t i = 1; i <= blocks; i++)
		parse_cea(b + 128 * i, modes, stereo);
}

} // namespace emu
