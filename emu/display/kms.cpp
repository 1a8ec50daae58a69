// The mode-setting requests: listing the display's objects with the
// kernel's count convention (at most the caller's count copied, the real
// count reported), setting modes, planes and cursors, framebuffers, and the
// properties and blobs.
#include <errno.h>
#include <sys/ioctl.h>

#include <drm_fourcc.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/model.h"
#include "core/usermem.h"
#include "display/desc.h"
#include "display/display.h"
#include "display/props.h"
#include "drm/drm.h"
#include "gem/gem.h"
#include "power/power.h"
#include "zq70_drm.h"

namespace emu {

namespace {

constexpr uint32_t kMaxSize = kDisplayMaxSize;
constexpr uint32_t kSubpixelUnknown = 1;

// Copies at most `count` of the items to the caller's array and reports the
// real count, as every listing request does.
template <typename T>
int put_list(DrmReq &r, uint64_t ptr, uint32_t &count, const std::vector<T> &items)
{
	// Taken from the caller's count before the next line replaces it. With room for 2 of 5 items,
	// 2 are copied and 5 is reported; with a count of 0 the pointer is not used, which lets a
	// caller ask for the size first.
	size_t n = std::min<size_t>(count, items.size());
	count = static_cast<uint32_t>(items.size());
	if (n && user_write(r.x.pid, ptr, items.data(), n * sizeof(T)) != 0)
		return -EFAULT;
	return 0;
}

DisplayState &disp(DrmReq &r) { return r.m.display; }

// ---- framebuffers -----------------------------------------------------------

struct FormatInfo {
	uint32_t fourcc, cpp;
};
// Being listed here gives a format its bytes per pixel; add_fb also wants some plane to scan it
// out.
const FormatInfo kFormats[] = {{DRM_FORMAT_RGB565, 2},   {DRM_FORMAT_RGB888, 3},      {DRM_FORMAT_XRGB8888, 4},
			       {DRM_FORMAT_ARGB8888, 4}, {DRM_FORMAT_XRGB2101010, 4}, {DRM_FORMAT_ARGB2101010, 4},
			       {DRM_FORMAT_XBGR8888, 4}, {DRM_FORMAT_ABGR8888, 4},    {DRM_FORMAT_XRGB1555, 2}};

uint32_t format_cpp(uint32_t fourcc)
{
	for (const FormatInfo &f : kFormats)
		if (f.fourcc == fourcc)
			return f.cpp;
	return 0;
}

// Some plane of the machine scans the format out.
bool format_supported(DisplayState &d, uint32_t fourcc)
{
	for (const Plane &p : d.planes)
		if (std::find(p.formats.begin(), p.formats.end(), fourcc) != p.formats.end())
			return true;
	return false;
}

// An ADDFB/ADDFB2 request: the framebuffer's geometry and its object.
struct FbRequest {
	uint32_t w, h, fourcc, handle, pitch, offset, bpp, depth;
};

// The pitch the object's tiling allows: a linear one in 64-byte steps, an
// X-tiled one the object's own stride; Y-tiled objects are not scanned out.
bool pitch_fits_tiling(const Obj &o, uint32_t pitch)
{
	switch (o.tiling) {
	case ZQ70_TILING_NONE: return pitch % 64 == 0;
	case ZQ70_TILING_X: return pitch == o.stride && pitch % 512 == 0;
	default: return false;
	}
}

// Checks a framebuffer request whole; sets the object it scans out.
long check_fb(DrmReq &r, const FbRequest &q, ObjRef &obj)
{
	DisplayState &d = disp(r);
	if (d.crtcs.empty())
		return -EINVAL;
	if (q.w == 0 || q.h == 0 || q.w > kMaxSize || q.h > kMaxSize)
		return -EINVAL;
	uint32_t cpp = format_cpp(q.fourcc);
	if (!cpp || !format_supported(d, q.fourcc))
		return -EINVAL;
	obj = gem_lookup(r.f, q.handle);
	if (!obj)
		return -ENOENT;
	if (q.offset != 0)
		return -EINVAL;
	if (q.pitch < uint64_t{q.w} * cpp)
		return -EINVAL;
	if (uint64_t{q.pitch} * q.h > obj->size)
		return -EINVAL;
	if (!pitch_fits_tiling(*obj, q.pitch))
		return -EINVAL;
	return 0;
}

// Adds the checked framebuffer, owned by the calling file.
uint32_t commit_fb(DrmReq &r, const FbRequest &q, ObjRef obj)
{
	DisplayState &d = disp(r);
	Framebuffer fb;
	fb.id = d.next_id++;
	fb.owner = r.f.id;
	fb.tiling = obj->tiling;
	fb.obj = std::move(obj);
	fb.width = q.w;
	fb.height = q.h;
	fb.pitch = q.pitch;
	fb.offset = q.offset;
	fb.format = q.fourcc;
	fb.bpp = q.bpp;
	fb.depth = q.depth;
	uint32_t id = fb.id;
	d.fbs[id] = std::move(fb);
	d.fbs_added++;
	d.fbs_peak = std::max(d.fbs_peak, d.fbs.size());
	return id;
}

long add_fb(DrmReq &r, const FbRequest &q, uint32_t &id_out)
{
	ObjRef obj;
	if (long e = check_fb(r, q, obj))
		return e;
	id_out = commit_fb(r, q, std::move(obj));
	return 0;
}

// The legacy (bpp, depth) pairs a driver takes.
uint32_t legacy_format(uint32_t bpp, uint32_t depth)
{
	switch (bpp) {
	case 16: return depth == 16 ? DRM_FORMAT_RGB565 : depth == 15 ? DRM_FORMAT_XRGB1555 : 0;
	case 24: return depth == 24 ? DRM_FORMAT_RGB888 : 0;
	case 32:
		return depth == 24   ? DRM_FORMAT_XRGB8888
		       : depth == 30 ? DRM_FORMAT_XRGB2101010
		       : depth == 32 ? DRM_FORMAT_ARGB8888
				     : 0;
	}
	return 0;
}

long do_addfb(DrmReq &r)
{
	auto &c = r.rec<drm_mode_fb_cmd>();
	uint32_t fourcc = legacy_format(c.bpp, c.depth);
	if (!fourcc || fourcc == DRM_FORMAT_XRGB1555)
		return -EINVAL;
	return add_fb(r, {c.width, c.height, fourcc, c.handle, c.pitch, 0, c.bpp, c.depth}, c.fb_id);
}

long do_addfb2(DrmReq &r)
{
	auto &c = r.rec<drm_mode_fb_cmd2>();
	if (c.flags)
		return -EINVAL;
	// Only single-plane formats are scanned out: the other planes are empty.
	for (int i = 1; i < 4; i++)
		if (c.handles[i] || c.pitches[i] || c.offsets[i])
			return -EINVAL;
	uint32_t cpp = format_cpp(c.pixel_format);
	uint32_t depth = c.pixel_format == DRM_FORMAT_XRGB2101010 ? 30 : cpp * 8;
	return add_fb(r, {c.width, c.height, c.pixel_format, c.handles[0], c.pitches[0], c.offsets[0], cpp * 8, depth},
		      c.fb_id);
}

long do_getfb(DrmReq &r)
{
	auto &c = r.rec<drm_mode_fb_cmd>();
	Framebuffer *fb = display_fb(disp(r), c.fb_id);
	if (!fb)
		return -ENOENT;
	c.width = fb->width;
	c.height = fb->height;
	c.pitch = fb->pitch;
	c.bpp = fb->bpp;
	c.depth = fb->depth;
	// Only the master (or root) gets a handle to another file's memory.
	c.handle = drm_file(r.f).master || r.x.uid == 0 ? gem_add_handle(r.f, fb->obj) : 0;
	return 0;
}

// ---- CRTC state -------------------------------------------------------------

Plane *crtc_plane(DisplayState &d, const Crtc &c, PlaneType t)
{
	for (Plane &p : d.planes)
		if (p.type == t && (p.possible_crtcs & (1u << c.index)))
			return &p;
	return nullptr;
}

// The CRTC goes dark: pending flips and events first (when a request
// waits for them), then the state.
void crtc_switch_off(Model &m, Ctx *x, Crtc &c)
{
	DisplayState &d = m.display;
	if (x && c.enabled)
		display_crtc_off(*x, c);
	c.enabled = false;
	c.mode = {};
	c.fb = c.scan_fb = 0;
	c.x = c.y = 0;
	for (Encoder &e : d.encoders)
		if (e.crtc == c.id) {
			e.crtc = 0;
			for (Connector &k : d.connectors)
				if (k.encoder == e.id)
					k.encoder = 0;
		}
	if (Plane *p = crtc_plane(d, c, PlaneType::Primary)) {
		p->crtc = p->fb = 0;
		p->crtc_w = p->crtc_h = 0;
	}
	display_power_sync(m);
	m.notify();
}

// Compares the whole flags word, so changing just the 3D layout counts as a new mode. Name, type
// and the caller's refresh rate are ignored.
bool same_mode(const drm_mode_modeinfo &a, const drm_mode_modeinfo &b)
{
	return a.clock == b.clock && a.hdisplay == b.hdisplay && a.hsync_start == b.hsync_start &&
	       a.hsync_end == b.hsync_end && a.htotal == b.htotal && a.hskew == b.hskew && a.vdisplay == b.vdisplay &&
	       a.vsync_start == b.vsync_start && a.vsync_end == b.vsync_end && a.vtotal == b.vtotal &&
	       a.vscan == b.vscan && a.flags == b.flags;
}

// The frame rates the display's timing generator runs at.
constexpr uint64_t kMinRefreshHz = 1, kMaxRefreshHz = 1000;

// The mode's exact frame rate lies within the timing generator's range.
bool mode_rate_in_range(const drm_mode_modeinfo &m)
{
	uint64_t pixels_per_s = uint64_t{m.clock} * 1000 * ((m.flags & DRM_MODE_FLAG_INTERLACE) ? 2 : 1);
	uint64_t per_frame = uint64_t{m.htotal} * m.vtotal * ((m.flags & DRM_MODE_FLAG_DBLSCAN) ? 2 : 1);
	return per_frame && pixels_per_s >= kMinRefreshHz * per_frame && pixels_per_s <= kMaxRefreshHz * per_frame;
}

// A mode the hardware can show: nonzero clock, timings in order, a frame
// rate the timing generator runs at (the vblanks then come at the rate
// the mode says).
bool mode_valid(const drm_mode_modeinfo &m)
{
	if (m.clock == 0 || !mode_rate_in_range(m))
		return false;
	if (m.hdisplay == 0 || m.hsync_start < m.hdisplay || m.hsync_end < m.hsync_start || m.htotal < m.hsync_end)
		return false;
	if (m.vdisplay == 0 || m.vsync_start < m.vdisplay || m.vsync_end < m.vsync_start || m.vtotal < m.vsync_end)
		return false;
	if (m.hdisplay > kMaxSize || m.vdisplay > kMaxSize)
		return false;
	uint32_t layout = m.flags & DRM_MODE_FLAG_3D_MASK;
	return layout <= DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF && display_mode_vrefresh(m) != 0;
}

// The framebuffer area a mode shows: stereo layouts that pack two views
// need twice the height or width.
void mode_extent(const drm_mode_modeinfo &m, uint32_t &w, uint32_t &h)
{
	w = m.hdisplay;
	h = m.vdisplay;
	// Frame packing stacks both views with the blanking lines between them: 720 lines with a total
	// of 750 need 720 * 2 + 30 = 1470.
	if ((m.flags & DRM_MODE_FLAG_3D_MASK) == DRM_MODE_FLAG_3D_FRAME_PACKING)
		h = h * 2 + (m.vtotal - m.vdisplay);
}

// The level lives twice, in the field used to work out the CRTC's level and in the property
// clients read; changing it here keeps the two equal.
void set_dpms(DisplayState &d, Connector &k, uint64_t v)
{
	k.dpms = v;
	prop_set(d, k.props, "DPMS", v);
}

long do_getcrtc(DrmReq &r)
{
	auto &c = r.rec<drm_mode_crtc>();
	Crtc *crtc = display_crtc(disp(r), c.crtc_id);
	if (!crtc)
		return -ENOENT;
	c.x = crtc->x;
	c.y = crtc->y;
	c.gamma_size = crtc->gamma_size;
	c.fb_id = crtc->fb;
	if (crtc->lit() && r.m.faults.inject(Fault::GetcrtcWrongFb))
		c.fb_id = 0;
	c.mode_valid = crtc->enabled;
	c.mode = crtc->enabled ? crtc->mode : drm_mode_modeinfo{};
	return 0;
}

// ---- SETCRTC: the whole request is checked, then committed ------------------

// A checked SETCRTC: what the commit changes.
struct CrtcConfig {
	Crtc *crtc = nullptr;
	bool off = false;     // no mode and no connectors: the CRTC goes off
	uint32_t fb = 0;      // the framebuffer to show
	Plane *primary = nullptr;
	uint32_t mw = 0, mh = 0; // the framebuffer area the mode shows
	std::vector<Connector *> conns;
	std::vector<Encoder *> encs; // each connector's encoder that reaches the CRTC
};

// The framebuffer (-1: the one shown), the mode, the primary's format and
// the viewport.
long check_crtc_fb(DrmReq &r, const drm_mode_crtc &c, CrtcConfig &s)
{
	DisplayState &d = disp(r);
	uint32_t fb_id = c.fb_id;
	if (fb_id == UINT32_MAX) {
		if (!s.crtc->fb)
			return -EINVAL;
		fb_id = s.crtc->fb;
	}
	Framebuffer *fb = display_fb(d, fb_id);
	if (!fb)
		return -ENOENT;
	s.fb = fb->id;
	// The kernel keeps the clock and the rate as ints.
	if (c.mode.clock > INT_MAX || c.mode.vrefresh > INT_MAX)
		return -ERANGE;
	if (!mode_valid(c.mode))
		return -EINVAL;
	s.primary = crtc_plane(d, *s.crtc, PlaneType::Primary);
	if (s.primary &&
	    std::find(s.primary->formats.begin(), s.primary->formats.end(), fb->format) == s.primary->formats.end())
		return -EINVAL;
	mode_extent(c.mode, s.mw, s.mh);
	if (s.mw > fb->width || s.mh > fb->height || c.x > fb->width - s.mw || c.y > fb->height - s.mh)
		return -ENOSPC;
	return 0;
}

// The connectors: each one known, each with an encoder that reaches the CRTC.
long check_crtc_connectors(DrmReq &r, const drm_mode_crtc &c, CrtcConfig &s)
{
	DisplayState &d = disp(r);
	if (c.count_connectors > d.connectors.size())
		return -EINVAL;
	std::vector<uint32_t> ids(c.count_connectors);
	if (user_read(r.x.pid, c.set_connectors_ptr, ids.data(), ids.size() * 4) != 0)
		return -EFAULT;
	for (uint32_t id : ids) {
		Connector *k = display_connector(d, id);
		if (!k)
			return -ENOENT;
		Encoder *enc = nullptr;
		for (uint32_t e : k->encoders) {
			Encoder *x = display_encoder(d, e);
			if (x && (x->possible_crtcs & (1u << s.crtc->index))) {
				enc = x;
				break;
			}
		}
		if (!enc)
			return -EINVAL;
		s.conns.push_back(k);
		s.encs.push_back(enc);
	}
	return 0;
}

long check_setcrtc(DrmReq &r, const drm_mode_crtc &c, CrtcConfig &s)
{
	DisplayState &d = disp(r);
	// The offsets are 16-bit in the kernel, checked before anything else.
	if ((c.x & 0xffff0000) || (c.y & 0xffff0000))
		return -ERANGE;
	s.crtc = display_crtc(d, c.crtc_id);
	if (!s.crtc)
		return -ENOENT;
	// A modeset needs the hardware, which is not there yet while it resumes.
	if (power_resuming(r.m) && r.m.faults.inject(Fault::BusyDuringResume))
		return -EBUSY;
	if (!c.mode_valid) {
		if (c.count_connectors)
			return -EINVAL;
		// No mode and no connectors: off, whatever the framebuffer id.
		if (!display_fb(d, c.fb_id) && r.m.faults.inject(Fault::SetcrtcOffChecksFb))
			return -ENOENT;
		s.off = true;
		return 0;
	}
	if (!c.count_connectors)
		return -EINVAL;
	if (long e = check_crtc_fb(r, c, s))
		return e;
	return check_crtc_connectors(r, c, s);
}

// Connectors taken from another CRTC leave it; a CRTC left without
// connectors is switched off.
void take_connectors(DrmReq &r, const CrtcConfig &s)
{
	DisplayState &d = disp(r);
	for (Connector *k : s.conns) {
		Encoder *old = display_encoder(d, k->encoder);
		if (!old || !old->crtc || old->crtc == s.crtc->id)
			continue;
		uint32_t other = old->crtc;
		old->crtc = 0;
		k->encoder = 0;
		bool left = std::any_of(d.encoders.begin(), d.encoders.end(),
					[&](const Encoder &e) { return e.crtc == other; });
		if (!left)
			crtc_switch_off(r.m, &r.x, *display_crtc(d, other));
	}
}

// The CRTC's connectors are the ones given now, lit.
void link_connectors(DisplayState &d, const CrtcConfig &s)
{
	for (Encoder &e : d.encoders)
		if (e.crtc == s.crtc->id)
			e.crtc = 0;
	for (Connector &k : d.connectors)
		if (std::find(s.conns.begin(), s.conns.end(), &k) == s.conns.end()) {
			Encoder *e = display_encoder(d, k.encoder);
			if (e && e->crtc == 0)
				k.encoder = 0;
		}
	for (size_t i = 0; i < s.conns.size(); i++) {
		s.encs[i]->crtc = s.crtc->id;
		s.conns[i]->encoder = s.encs[i]->id;
		set_dpms(d, *s.conns[i], DRM_MODE_DPMS_ON);
	}
}

// The primary plane mirrors the CRTC: the mode's area of the framebuffer
// at the pan, unscaled.
void mirror_on_primary(Plane &p, const CrtcConfig &s, const drm_mode_crtc &c)
{
	p.crtc = s.crtc->id;
	p.fb = s.fb;
	p.crtc_x = p.crtc_y = 0;
	p.crtc_w = s.mw;
	p.crtc_h = s.mh;
	p.src_x = c.x << 16;
	p.src_y = c.y << 16;
	p.src_w = s.mw << 16;
	p.src_h = s.mh << 16;
}

long commit_setcrtc(DrmReq &r, const drm_mode_crtc &c, const CrtcConfig &s)
{
	DisplayState &d = disp(r);
	Crtc &crtc = *s.crtc;
	if (s.off) {
		crtc_switch_off(r.m, &r.x, crtc);
		return 0;
	}
	bool was_lit = crtc.lit();
	bool modeset = !crtc.enabled || !same_mode(crtc.mode, c.mode);
	// A new mode on a lit CRTC is a full modeset: it goes dark first.
	if (was_lit && modeset)
		display_crtc_off(r.x, crtc);
	take_connectors(r, s);
	// Switching off waited with the lock released: the framebuffer may
	// have gone meanwhile.
	if (!display_fb(d, s.fb)) {
		crtc_switch_off(r.m, nullptr, crtc);
		return -ENOENT;
	}
	link_connectors(d, s);
	uint32_t old_scan = crtc.scan_fb;
	crtc.enabled = true;
	crtc.mode = c.mode;
	// The rate is the timings', whatever the caller's record says.
	crtc.mode.vrefresh = display_mode_vrefresh(c.mode);
	crtc.fb = crtc.scan_fb = s.fb;
	if (was_lit && !modeset && r.m.faults.inject(Fault::SetcrtcIgnoresFb))
		crtc.scan_fb = old_scan;
	crtc.x = c.x;
	crtc.y = c.y;
	crtc.dpms = DRM_MODE_DPMS_ON;
	crtc.period = std::chrono::nanoseconds(1000000000ll / crtc.mode.vrefresh);
	if (s.primary)
		mirror_on_primary(*s.primary, s, c);
	display_power_sync(r.m);
	r.m.notify();
	if (!was_lit || modeset)
		return display_crtc_on(r.x, crtc);
	return 0;
}

long do_setcrtc(DrmReq &r)
{
	auto &c = r.rec<drm_mode_crtc>();
	disp(r).mode_sets++;
	CrtcConfig s;
	if (long e = check_setcrtc(r, c, s))
		return e;
	return commit_setcrtc(r, c, s);
}

// The legacy gamma ramp: the size must be the CRTC's; the ramp the
// compositor applies is always linear, so what is set is not kept.
long gamma_common(DrmReq &r, bool set)
{
	auto &c = r.rec<drm_mode_crtc_lut>();
	Crtc *crtc = display_crtc(disp(r), c.crtc_id);
	if (!crtc)
		return -ENOENT;
	if (c.gamma_size != crtc->gamma_size)
		return -EINVAL;
	// The size is checked first, so a set with the wrong size still fails.
	if (set)
		return 0;
	std::vector<uint16_t> ramp(c.gamma_size);
	// Spreads 0 to 0xffff evenly: with 256 entries the step is 257, so entry 128 is 32896. A
	// CRTC's gamma size must not be 1, as that would divide by zero.
	for (uint32_t i = 0; i < c.gamma_size; i++)
		ramp[i] = static_cast<uint16_t>(i * 0xffff / (c.gamma_size - 1));
	for (uint64_t ptr : {c.red, c.green, c.blue})
		if (user_write(r.x.pid, ptr, ramp.data(), ramp.size() * 2) != 0)
			return -EFAULT;
	return 0;
}

long do_getgamma(DrmReq &r) { return gamma_common(r, false); }
long do_setgamma(DrmReq &r) { return gamma_common(r, true); }

// ---- cursor and planes ------------------------------------------------------

long cursor_common(DrmReq &r, drm_mode_cursor &c)
{
	DisplayState &d = disp(r);
	// At least one known flag and no unknown one. Image and move may come in one request; the
	// image is handled first, and if it fails nothing moves.
	if (!c.flags || (c.flags & ~DRM_MODE_CURSOR_FLAGS))
		return -EINVAL;
	Crtc *crtc = display_crtc(d, c.crtc_id);
	if (!crtc)
		return -ENOENT;
	Plane *cp = crtc_plane(d, *crtc, PlaneType::Cursor);
	if (c.flags & DRM_MODE_CURSOR_BO) {
		// Handle 0 hides the cursor but leaves its position.
		if (c.handle) {
			bool size_ok = c.width == c.height && (c.width == 64 || c.width == 128 || c.width == 256);
			if (!size_ok)
				return -EINVAL;
			ObjRef o = gem_lookup(r.f, c.handle);
			if (!o)
				return -ENOENT;
			// Four bytes per pixel with no padding: a 64x64 cursor needs 16384 bytes.
			if (o->size < uint64_t{c.width} * c.height * 4)
				return -EINVAL;
			crtc->cursor = o;
			crtc->cursor_w = c.width;
			crtc->cursor_h = c.height;
		} else {
			crtc->cursor.reset();
			crtc->cursor_w = crtc->cursor_h = 0;
		}
		// Mirrors the cursor into its plane for clients that list planes. The image is a bare
		// object here, so the plane shows no framebuffer id.
		if (cp) {
			cp->crtc = crtc->cursor ? crtc->id : 0;
			cp->fb = 0;
			cp->crtc_w = crtc->cursor_w;
			cp->crtc_h = crtc->cursor_h;
		}
	}
	if (c.flags & DRM_MODE_CURSOR_MOVE) {
		crtc->cursor_x = c.x;
		crtc->cursor_y = c.y;
		if (cp) {
			cp->crtc_x = c.x;
			cp->crtc_y = c.y;
		}
	}
	r.m.notify();
	return 0;
}

long do_cursor(DrmReq &r) { return cursor_common(r, r.rec<drm_mode_cursor>()); }

// The newer record starts with the same fields as the older one and adds the hot spot at its end,
// so it can be read as the older one.
long do_cursor2(DrmReq &r)
{
	// The hot spot is only a hint to virtual machines' hosts.
	return cursor_common(r, reinterpret_cast<drm_mode_cursor &>(r.rec<drm_mode_cursor2>()));
}

bool visible_plane(DrmReq &r, const Plane &p) { return drm_file(r.f).cap_universal || p.type == PlaneType::Overlay; }

long do_getplaneresources(DrmReq &r)
{
	auto &c = r.rec<drm_mode_get_plane_res>();
	std::vector<uint32_t> ids;
	for (const Plane &p : disp(r).planes)
		if (visible_plane(r, p))
			ids.push_back(p.id);
	return put_list(r, c.plane_id_ptr, c.count_planes, ids);
}

long do_getplane(DrmReq &r)
{
	auto &c = r.rec<drm_mode_get_plane>();
	Plane *p = display_plane(disp(r), c.plane_id);
	if (!p)
		return -ENOENT;
	c.crtc_id = p->crtc;
	c.fb_id = p->fb;
	c.possible_crtcs = p->possible_crtcs;
	c.gamma_size = 0;
	return put_list(r, c.format_type_ptr, c.count_format_types, p->formats);
}

void plane_off(DisplayState &d, Plane &p)
{
	// Must run before p.crtc is cleared below, as that id leads to the CRTC whose cursor image
	// goes with the plane.
	if (p.type == PlaneType::Cursor)
		if (Crtc *c = display_crtc(d, p.crtc)) {
			c->cursor.reset();
			c->cursor_w = c->cursor_h = 0;
		}
	p.crtc = p.fb = 0;
	p.crtc_x = p.crtc_y = 0;
	p.crtc_w = p.crtc_h = 0;
	p.src_x = p.src_y = p.src_w = p.src_h = 0;
}

// ---- SETPLANE: the whole request is checked, then committed -----------------

// Switching a plane off is accepted on a CRTC that is off; a primary going
// off takes the CRTC's framebuffer with it.
long setplane_off(DrmReq &r, Plane &p)
{
	DisplayState &d = disp(r);
	if (p.type == PlaneType::Primary && p.crtc)
		if (Crtc *crtc = display_crtc(d, p.crtc)) {
			if (crtc->lit())
				display_crtc_off(r.x, *crtc);
			crtc->fb = crtc->scan_fb = 0;
		}
	plane_off(d, p);
	display_power_sync(r.m);
	r.m.notify();
	return 0;
}

bool unscaled(const drm_mode_set_plane &c)
{
	return (c.src_w >> 16) == c.crtc_w && (c.src_h >> 16) == c.crtc_h && !(c.src_w & 0xffff) &&
	       !(c.src_h & 0xffff);
}

// What a plane's type asks beyond the rest: a primary covers its lit CRTC
// exactly, unscaled; a cursor is square, unscaled, from a framebuffer whose
// lines are the cursor's.
long check_plane_type(const Plane &p, const Crtc &crtc, const Framebuffer &fb, const drm_mode_set_plane &c)
{
	if (p.type == PlaneType::Primary) {
		if (!crtc.enabled || c.crtc_x != 0 || c.crtc_y != 0 || c.crtc_w != crtc.mode.hdisplay ||
		    c.crtc_h != crtc.mode.vdisplay || !unscaled(c) || (c.src_x & 0xffff) || (c.src_y & 0xffff))
			return -EINVAL;
	} else if (p.type == PlaneType::Cursor) {
		bool size_ok = c.crtc_w == c.crtc_h && (c.crtc_w == 64 || c.crtc_w == 128 || c.crtc_w == 256);
		if (!size_ok || !unscaled(c) || c.src_x || c.src_y || fb.pitch != c.crtc_w * 4)
			return -EINVAL;
	}
	return 0;
}

long check_setplane(DrmReq &r, const drm_mode_set_plane &c, const Plane &p, Crtc *&crtc, Framebuffer *&fb)
{
	DisplayState &d = disp(r);
	crtc = display_crtc(d, c.crtc_id);
	if (!crtc)
		return -ENOENT;
	fb = display_fb(d, c.fb_id);
	if (!fb)
		return -ENOENT;
	if (!(p.possible_crtcs & (1u << crtc->index)))
		return -EINVAL;
	if (std::find(p.formats.begin(), p.formats.end(), fb->format) == p.formats.end())
		return -EINVAL;
	if (c.crtc_w > INT_MAX || c.crtc_h > INT_MAX || c.crtc_x > INT_MAX - static_cast<int32_t>(c.crtc_w) ||
	    c.crtc_y > INT_MAX - static_cast<int32_t>(c.crtc_h))
		return -ERANGE;
	uint64_t fw = uint64_t{fb->width} << 16, fh = uint64_t{fb->height} << 16;
	if (c.src_w > fw || c.src_x > fw - c.src_w || c.src_h > fh || c.src_y > fh - c.src_h)
		return -ENOSPC;
	if (c.crtc_w == 0 || c.crtc_h == 0 || c.src_w == 0 || c.src_h == 0)
		return -EINVAL;
	return check_plane_type(p, *crtc, *fb, c);
}

void commit_setplane(DrmReq &r, const drm_mode_set_plane &c, Plane &p, Crtc &crtc, const Framebuffer &fb)
{
	if (p.type == PlaneType::Primary) {
		crtc.fb = crtc.scan_fb = fb.id;
		crtc.x = c.src_x >> 16;
		crtc.y = c.src_y >> 16;
	} else if (p.type == PlaneType::Cursor) {
		// The cursor plane is the CRTC's cursor.
		crtc.cursor = fb.obj;
		crtc.cursor_w = c.crtc_w;
		crtc.cursor_h = c.crtc_h;
		crtc.cursor_x = c.crtc_x;
		crtc.cursor_y = c.crtc_y;
	}
	p.crtc = crtc.id;
	p.fb = fb.id;
	p.crtc_x = c.crtc_x;
	p.crtc_y = c.crtc_y;
	p.crtc_w = c.crtc_w;
	p.crtc_h = c.crtc_h;
	p.src_x = c.src_x;
	p.src_y = c.src_y;
	p.src_w = c.src_w;
	p.src_h = c.src_h;
	display_power_sync(r.m);
	r.m.notify();
}

long do_setplane(DrmReq &r)
{
	auto &c = r.rec<drm_mode_set_plane>();
	Plane *p = display_plane(disp(r), c.plane_id);
	if (!p)
		return -ENOENT;
	if (c.fb_id == 0)
		return setplane_off(r, *p);
	Crtc *crtc = nullptr;
	Framebuffer *fb = nullptr;
	if (long e = check_setplane(r, c, *p, crtc, fb))
		return e;
	commit_setplane(r, c, *p, *crtc, *fb);
	return 0;
}

// ---- framebuffer removal ----------------------------------------------------

// Removes a framebuffer; what shows it (or is about to) is switched off.
void remove_fb(Model &m, Ctx *x, uint32_t id)
{
	DisplayState &d = m.display;
	// Looks at the set framebuffer, the one being scanned out and the target of a waiting flip,
	// since any of them would be left pointing at a removed id.
	for (Crtc &c : d.crtcs)
		if (c.enabled && (c.fb == id || c.scan_fb == id || (c.flip && c.flip->fb == id)))
			crtc_switch_off(m, x, c);
	for (Plane &p : d.planes)
		if (p.fb == id)
			plane_off(d, p);
	// Erased last, once nothing shows the id. Pointers to this framebuffer are dead afterwards.
	d.fbs.erase(id);
	m.notify();
}

long do_rmfb(DrmReq &r)
{
	uint32_t id = r.rec<uint32_t>();
	Framebuffer *fb = display_fb(disp(r), id);
	// Another file's framebuffer gets the same answer as one that does not exist.
	if (!fb || fb->owner != r.f.id)
		return -ENOENT;
	remove_fb(r.m, &r.x, id);
	return 0;
}

// ---- dumb buffers -----------------------------------------------------------

long do_create_dumb(DrmReq &r)
{
	auto &c = r.rec<drm_mode_create_dumb>();
	if (!c.width || !c.height || !c.bpp || c.flags || c.width > kMaxSize || c.height > kMaxSize || c.bpp > 32)
		return -EINVAL;
	// Bits round up to whole bytes and lines to 64 bytes, the pitch add_fb asks of untiled
	// objects. At 100x100 and 32 bits, 400 becomes 448, and 44800 bytes round up to 45056, a whole
	// number of 4096-byte pages.
	uint32_t pitch = ((c.width * ((c.bpp + 7) / 8)) + 63) & ~63u;
	uint64_t size = (uint64_t{pitch} * c.height + 4095) & ~4095ull;
	int err = 0;
	ObjRef o = gem_new_object(r.m, size, err);
	if (!o)
		return err;
	c.handle = gem_add_handle(r.f, o);
	c.pitch = pitch;
	c.size = size;
	return 0;
}

// A dumb buffer is mapped through the aperture and freed as a handle is
// closed: the driver's and the core's requests, whose records match.
long do_map_dumb(DrmReq &r)
{
	static_assert(sizeof(drm_mode_map_dumb) == sizeof(drm_zq70_gem_mmap_gtt));
	return kGemRequestTable[DRM_ZQ70_GEM_MMAP_GTT].fn(r);
}

long do_destroy_dumb(DrmReq &r) { return kDrmCoreTable[_IOC_NR(DRM_IOCTL_GEM_CLOSE)].fn(r); }

// ---- resources, connectors, encoders ----------------------------------------

long do_getresources(DrmReq &r)
{
	auto &c = r.rec<drm_mode_card_res>();
	DisplayState &d = disp(r);
	std::vector<uint32_t> fbs, crtcs, conns, encs;
	// A file is told of its own framebuffers only; the other objects are listed for everybody.
	for (auto &[id, fb] : d.fbs)
		if (fb.owner == r.f.id)
			fbs.push_back(id);
	for (const Crtc &x : d.crtcs)
		crtcs.push_back(x.id);
	for (const Connector &x : d.connectors)
		conns.push_back(x.id);
	for (const Encoder &x : d.encoders)
		encs.push_back(x.id);
	c.min_width = c.min_height = 0;
	c.max_width = c.max_height = d.crtcs.empty() ? 0 : kMaxSize;
	// Each list has its own count and pointer, and the first failed copy stops the rest.
	int e = put_list(r, c.fb_id_ptr, c.count_fbs, fbs);
	if (!e)
		e = put_list(r, c.crtc_id_ptr, c.count_crtcs, crtcs);
	if (!e)
		e = put_list(r, c.connector_id_ptr, c.count_connectors, conns);
	if (!e)
		e = put_list(r, c.encoder_id_ptr, c.count_encoders, encs);
	return e;
}

long put_props(DrmReq &r, const std::vector<PropValue> &props, uint32_t &count, uint64_t ids_ptr, uint64_t vals_ptr)
{
	std::vector<uint32_t> ids;
	std::vector<uint64_t> vals;
	for (const PropValue &p : props) {
		ids.push_back(p.prop);
		vals.push_back(p.value);
	}
	// The ids and values share one count, which put_list overwrites, so the ids use a copy. With
	// room for 1 of 3 properties, passing count twice would turn it into 3 and write three values
	// into a one-entry array.
	uint32_t n = count;
	int e = put_list(r, ids_ptr, n, ids);
	if (!e)
		e = put_list(r, vals_ptr, count, vals);
	return e;
}

long do_getconnector(DrmReq &r)
{
	auto &c = r.rec<drm_mode_get_connector>();
	DisplayState &d = disp(r);
	Connector *k = display_connector(d, c.connector_id);
	if (!k)
		return -ENOENT;
	// A call without room for modes probes the connector again.
	if (c.count_modes == 0)
		display_probe_powered(r.x, k); // a probe touches the hardware: the GPU is awake for it
	std::vector<drm_mode_modeinfo> modes;
	for (const drm_mode_modeinfo &m : k->modes)
		if (drm_file(r.f).cap_stereo || !(m.flags & DRM_MODE_FLAG_3D_MASK))
			modes.push_back(m);
	c.encoder_id = k->encoder;
	c.connector_type = k->type;
	c.connector_type_id = k->type_id;
	c.connection = k->status;
	bool on = k->status == kConnected;
	c.mm_width = on ? k->mm_width : 0;
	c.mm_height = on ? k->mm_height : 0;
	c.subpixel = kSubpixelUnknown;
	int e = put_list(r, c.modes_ptr, c.count_modes, modes);
	if (!e)
		e = put_props(r, k->props, c.count_props, c.props_ptr, c.prop_values_ptr);
	if (!e)
		e = put_list(r, c.encoders_ptr, c.count_encoders, k->encoders);
	return e;
}

long do_getencoder(DrmReq &r)
{
	auto &c = r.rec<drm_mode_get_encoder>();
	Encoder *e = display_encoder(disp(r), c.encoder_id);
	if (!e)
		return -ENOENT;
	c.encoder_type = e->type;
	c.crtc_id = e->crtc;
	c.possible_crtcs = e->possible_crtcs;
	c.possible_clones = e->possible_clones;
	return 0;
}

// ---- properties and blobs ---------------------------------------------------

// What object_props answers for an object of a kind that has no property
// list at all (encoders, framebuffers), unlike a CRTC, whose list is empty.
std::vector<PropValue> no_list;

// An object's property list by id and type (DRM_MODE_OBJECT_ANY matches
// every type); null when there is no such object.
std::vector<PropValue> *object_props(DrmReq &r, uint32_t id, uint32_t type, uint32_t *found_type = nullptr)
{
	DisplayState &d = disp(r);
	static std::vector<PropValue> crtc_list;
	auto match = [&](uint32_t t) {
		if (type != DRM_MODE_OBJECT_ANY && type != t)
			return false;
		if (found_type)
			*found_type = t;
		return true;
	};
	if (Connector *k = display_connector(d, id); k && match(DRM_MODE_OBJECT_CONNECTOR))
		return &k->props;
	if (Plane *p = display_plane(d, id); p && match(DRM_MODE_OBJECT_PLANE)) {
		// Without universal planes a client never sees a plane's type.
		return &p->props;
	}
	if (display_crtc(d, id) && match(DRM_MODE_OBJECT_CRTC))
		return &crtc_list;
	if (display_encoder(d, id) && match(DRM_MODE_OBJECT_ENCODER))
		return &no_list;
	if (display_fb(d, id) && match(DRM_MODE_OBJECT_FB))
		return &no_list;
	return nullptr;
}

long do_obj_getproperties(DrmReq &r)
{
	auto &c = r.rec<drm_mode_obj_get_properties>();
	std::vector<PropValue> *props = object_props(r, c.obj_id, c.obj_type);
	if (!props)
		return -ENOENT;
	if (props == &no_list)
		return -EINVAL;
	return put_props(r, *props, c.count_props, c.props_ptr, c.prop_values_ptr);
}

long do_getproperty(DrmReq &r)
{
	auto &c = r.rec<drm_mode_get_property>();
	auto it = disp(r).props.find(c.prop_id);
	if (it == disp(r).props.end())
		return -ENOENT;
	const Property &p = it->second;
	c.flags = p.flags;
	snprintf(c.name, sizeof c.name, "%s", p.name.c_str());
	uint32_t nv = c.count_values;
	int e = put_list(r, c.values_ptr, nv, p.values);
	c.count_values = nv;
	if (e)
		return e;
	// Stays empty for other kinds of property, so their reported count is 0.
	std::vector<drm_mode_property_enum> enums;
	if (p.flags & (DRM_MODE_PROP_ENUM | DRM_MODE_PROP_BITMASK))
		for (auto &[v, name] : p.enums) {
			drm_mode_property_enum pe{};
			pe.value = v;
			snprintf(pe.name, sizeof pe.name, "%s", name.c_str());
			enums.push_back(pe);
		}
	// A blob property lists no blobs: its value is the blob's id.
	return put_list(r, c.enum_blob_ptr, c.count_enum_blobs, enums);
}

long do_getpropblob(DrmReq &r)
{
	auto &c = r.rec<drm_mode_get_blob>();
	auto it = disp(r).blobs.find(c.blob_id);
	if (it == disp(r).blobs.end())
		return -ENOENT;
	// The data goes only to a buffer of exactly its length; any other
	// length is a question for the length.
	const std::vector<uint8_t> &data = it->second.data;
	bool exact = c.length == data.size();
	c.length = static_cast<uint32_t>(data.size());
	if (exact && !data.empty() && user_write(r.x.pid, c.data, data.data(), data.size()) != 0)
		return -EFAULT;
	return 0;
}

// The value is one the property takes.
bool value_valid(const Property &p, uint64_t v)
{
	// Comes first, so an immutable property refuses even values it lists.
	if (p.flags & DRM_MODE_PROP_IMMUTABLE)
		return false;
	if (p.flags & DRM_MODE_PROP_ENUM)
		return std::find(p.values.begin(), p.values.end(), v) != p.values.end();
	if (p.flags & DRM_MODE_PROP_BITMASK) {
		// The values are bit numbers, not masks: 0 and 2 give mask 5, so 4 is accepted and 2 is
		// not. Zero always passes.
		uint64_t mask = 0;
		for (uint64_t b : p.values)
			mask |= 1ull << b;
		return (v & ~mask) == 0;
	}
	if (p.flags & DRM_MODE_PROP_RANGE)
		return p.values.size() == 2 && v >= p.values[0] && v <= p.values[1];
	return false;
}

// The CRTC a connector drives, if any.
long set_connector_dpms(DrmReq &r, Connector &k, uint64_t v)
{
	DisplayState &d = disp(r);
	Crtc *crtc = display_connector_crtc(d, k);
	uint64_t old = k.dpms;
	if (!crtc) {
		set_dpms(d, k, v);
		return 0;
	}
	if (old == DRM_MODE_DPMS_ON && v != DRM_MODE_DPMS_ON && crtc->lit())
		display_crtc_off(r.x, *crtc);
	set_dpms(d, k, v);
	// The CRTC runs at the lowest level of its connectors.
	uint64_t level = DRM_MODE_DPMS_OFF;
	for (Connector &o : d.connectors)
		if (display_connector_crtc(d, o) == crtc)
			level = std::min(level, o.dpms);
	bool was_lit = crtc->lit();
	crtc->dpms = level;
	display_power_sync(r.m);
	r.m.notify();
	if (!was_lit && crtc->lit())
		return display_crtc_on(r.x, *crtc);
	return 0;
}

long set_property(DrmReq &r, uint32_t obj, uint32_t type, uint32_t prop, uint64_t value)
{
	DisplayState &d = disp(r);
	uint32_t found = 0;
	std::vector<PropValue> *list = object_props(r, obj, type, &found);
	if (!list)
		return -ENOENT;
	// The property must be on this object's own list; one that exists elsewhere is refused.
	auto pv = std::find_if(list->begin(), list->end(), [&](const PropValue &v) { return v.prop == prop; });
	if (pv == list->end())
		return -EINVAL;
	const Property &p = d.props[prop];
	if (!value_valid(p, value))
		return -EINVAL;
	// Takes its own path because it can darken or light a CRTC; set_dpms then stores the value in
	// the list.
	if (found == DRM_MODE_OBJECT_CONNECTOR && p.name == "DPMS")
		return set_connector_dpms(r, *display_connector(d, obj), value);
	if (found == DRM_MODE_OBJECT_PLANE && p.name == "rotation") {
		// One rotation at a time.
		if (__builtin_popcountll(value & 0xf) != 1)
			return -EINVAL;
		display_plane(d, obj)->rotation = static_cast<uint32_t>(value);
	}
	pv->value = value;
	r.m.notify();
	return 0;
}

long do_setproperty(DrmReq &r)
{
	auto &c = r.rec<drm_mode_connector_set_property>();
	return set_property(r, c.connector_id, DRM_MODE_OBJECT_CONNECTOR, c.prop_id, c.value);
}

long do_obj_setproperty(DrmReq &r)
{
	auto &c = r.rec<drm_mode_obj_set_property>();
	return set_property(r, c.obj_id, c.obj_type, c.prop_id, c.value);
}

// Places each row at its request number minus kDrmModeFirst, so the order of the calls does not
// matter and a number without a row keeps the empty entry. The size is that of the record the
// handler reads, and DRM_MASTER marks the requests that change what is shown.
constexpr std::array<DrmIoctl, kDrmModeRequests> mode_table()
{
	std::array<DrmIoctl, kDrmModeRequests> t{};
	auto row = [&](unsigned long code, const char *name, uint32_t size, unsigned perm, DrmHandler fn) {
		t[_IOC_NR(code) - kDrmModeFirst] = {name, size, perm, fn};
	};
	row(DRM_IOCTL_MODE_GETRESOURCES, "MODE_GETRESOURCES", sizeof(drm_mode_card_res), 0, do_getresources);
	row(DRM_IOCTL_MODE_GETCRTC, "MODE_GETCRTC", sizeof(drm_mode_crtc), 0, do_getcrtc);
	row(DRM_IOCTL_MODE_SETCRTC, "MODE_SETCRTC", sizeof(drm_mode_crtc), DRM_MASTER, do_setcrtc);
	row(DRM_IOCTL_MODE_CURSOR, "MODE_CURSOR", sizeof(drm_mode_cursor), DRM_MASTER, do_cursor);
	row(DRM_IOCTL_MODE_GETGAMMA, "MODE_GETGAMMA", sizeof(drm_mode_crtc_lut), 0, do_getgamma);
	row(DRM_IOCTL_MODE_SETGAMMA, "MODE_SETGAMMA", sizeof(drm_mode_crtc_lut), DRM_MASTER, do_setgamma);
	row(DRM_IOCTL_MODE_GETENCODER, "MODE_GETENCODER", sizeof(drm_mode_get_encoder), 0, do_getencoder);
	row(DRM_IOCTL_MODE_GETCONNECTOR, "MODE_GETCONNECTOR", sizeof(drm_mode_get_connector), 0, do_getconnector);
	row(DRM_IOCTL_MODE_GETPROPERTY, "MODE_GETPROPERTY", sizeof(drm_mode_get_property), 0, do_getproperty);
	row(DRM_IOCTL_MODE_SETPROPERTY, "MODE_SETPROPERTY", sizeof(drm_mode_connector_set_property), DRM_MASTER,
	    do_setproperty);
	row(DRM_IOCTL_MODE_GETPROPBLOB, "MODE_GETPROPBLOB", sizeof(drm_mode_get_blob), 0, do_getpropblob);
	row(DRM_IOCTL_MODE_GETFB, "MODE_GETFB", sizeof(drm_mode_fb_cmd), 0, do_getfb);
	row(DRM_IOCTL_MODE_ADDFB, "MODE_ADDFB", sizeof(drm_mode_fb_cmd), 0, do_addfb);
	row(DRM_IOCTL_MODE_RMFB, "MODE_RMFB", sizeof(uint32_t), 0, do_rmfb);
	row(DRM_IOCTL_MODE_PAGE_FLIP, "MODE_PAGE_FLIP", sizeof(drm_mode_crtc_page_flip), DRM_MASTER, display_page_flip);
	row(DRM_IOCTL_MODE_CREATE_DUMB, "MODE_CREATE_DUMB", sizeof(drm_mode_create_dumb), 0, do_create_dumb);
	row(DRM_IOCTL_MODE_MAP_DUMB, "MODE_MAP_DUMB", sizeof(drm_mode_map_dumb), 0, do_map_dumb);
	row(DRM_IOCTL_MODE_DESTROY_DUMB, "MODE_DESTROY_DUMB", sizeof(drm_mode_destroy_dumb), 0, do_destroy_dumb);
	row(DRM_IOCTL_MODE_GETPLANERESOURCES, "MODE_GETPLANERESOURCES", sizeof(drm_mode_get_plane_res), 0,
	    do_getplaneresources);
	row(DRM_IOCTL_MODE_GETPLANE, "MODE_GETPLANE", sizeof(drm_mode_get_plane), 0, do_getplane);
	row(DRM_IOCTL_MODE_SETPLANE, "MODE_SETPLANE", sizeof(drm_mode_set_plane), DRM_MASTER, do_setplane);
	row(DRM_IOCTL_MODE_ADDFB2, "MODE_ADDFB2", sizeof(drm_mode_fb_cmd2), 0, do_addfb2);
	row(DRM_IOCTL_MODE_OBJ_GETPROPERTIES, "MODE_OBJ_GETPROPERTIES", sizeof(drm_mode_obj_get_properties), 0,
	    do_obj_getproperties);
	row(DRM_IOCTL_MODE_OBJ_SETPROPERTY, "MODE_OBJ_SETPROPERTY", sizeof(drm_mode_obj_set_property), DRM_MASTER,
	    do_obj_setproperty);
	row(DRM_IOCTL_MODE_CURSOR2, "MODE_CURSOR2", sizeof(drm_mode_cursor2), DRM_MASTER, do_cursor2);
	return t;
}

} // namespace

// A const at namespace scope is private to its file by default; extern makes the table visible to
// the others.
extern const std::array<DrmIoctl, kDrmModeRequests> kDrmModeTable = mode_table();

void display_release_file(Model &m, File &f)
{
	// The ids are gathered first because remove_fb erases from the map this loop walks.
	std::vector<uint32_t> mine;
	for (auto &[id, fb] : m.display.fbs)
		if (fb.owner == f.id)
			mine.push_back(id);
	// No request is running for a closing file, so null is passed and CRTCs showing its
	// framebuffers go dark without a wait.
	for (uint32_t id : mine)
		remove_fb(m, nullptr, id);
	display_vblank_release(m, f);
}

long display_pipe_from_crtc(DrmReq &r)
{
	auto &c = r.rec<drm_zq70_get_pipe_from_crtc_id>();
	Crtc *crtc = display_crtc(disp(r), c.crtc_id);
	if (!crtc)
		return -ENOENT;
	// The pipe number is the CRTC's index, not its object id.
	c.pipe = static_cast<uint32_t>(crtc->index);
	return 0;
}

} // namespace emu
