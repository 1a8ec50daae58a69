// The compositor: what each lit CRTC scans out, and its CRC.
//
// The pipe blends at 10 bits per channel: every format is widened to that
// (the high bits replicated into the low ones), so the X bits of the X
// formats never reach it. Planes go bottom to top: the primary (the CRTC's
// framebuffer at its x/y), the overlays in resource order at their CRTC
// rectangles, scaled from their 16.16 source rectangles by nearest sample,
// then the cursor. A plane rotated by 180 degrees reads its source from the
// far corner. Alpha of the planes above the primary blends as
// premultiplied, as the cursor's ARGB images are drawn; the primary has
// nothing below it, so its alpha is ignored.
//
// The CRC words of a frame: words 0-2 are CRC-32C over the red, green and
// blue channel streams (10-bit values, one 16-bit word each), word 3 over
// the whole pixel stream, word 4 is 0. Every CRC starts from all ones, so a
// black frame still gives non-zero words.
#include <drm_fourcc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/model.h"
#include "display/display.h"
#include "gem/gem.h"
#include "zq70_drm.h"

namespace emu {

namespace {

using Px = uint32_t; // 10:10:10, red in bits 29-20

constexpr uint32_t kCrcInit = 0xffffffffu;

uint32_t wide8(uint32_t v) { return v << 2 | v >> 6; }
uint32_t wide5(uint32_t v) { return v << 5 | v; }
uint32_t wide6(uint32_t v) { return v << 4 | v >> 2; }

int format_cpp(uint32_t format)
{
	switch (format) {
	case DRM_FORMAT_XRGB8888:
	case DRM_FORMAT_ARGB8888:
	case DRM_FORMAT_XRGB2101010: return 4;
	case DRM_FORMAT_RGB888: return 3;
	case DRM_FORMAT_RGB565: return 2;
	default: return 0;
	}
}

// One stored pixel in the pipe's format, and its alpha (0-255; 255 for the
// formats without one).
Px decode(uint32_t format, const uint8_t *p, uint32_t &alpha)
{
	alpha = 255;
	switch (format) {
	case DRM_FORMAT_ARGB8888: alpha = p[3]; [[fallthrough]];
	case DRM_FORMAT_XRGB8888: return wide8(p[2]) << 20 | wide8(p[1]) << 10 | wide8(p[0]);
	case DRM_FORMAT_RGB888: return wide8(p[2]) << 20 | wide8(p[1]) << 10 | wide8(p[0]);
	case DRM_FORMAT_XRGB2101010: {
		uint32_t v = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
		return v & 0x3fffffffu;
	}
	case DRM_FORMAT_RGB565: {
		uint32_t v = p[0] | p[1] << 8;
		return wide5(v >> 11) << 20 | wide6((v >> 5) & 0x3f) << 10 | wide5(v & 0x1f);
	}
	default: return 0;
	}
}

// Where a plane's pixels are: an object's memory as the display engine
// reads it. That is the GPU's store, in the layout the framebuffer was
// added with; but CPU writes through the aperture mapping of a tiled object
// land in its detiled view, which is the newer picture unless the GPU has
// the object.
struct Source {
	const char *mem = nullptr;
	uint64_t size = 0;
	uint64_t offset = 0, pitch = 0;
	uint32_t tiling = 0; // of mem
	int gen = 0;
	uint32_t format = 0;
	int cpp = 0;

	// Bytes [xb, xb + n) of row y; what lies outside the object reads 0.
	void row(uint64_t y, uint64_t xb, uint64_t n, uint8_t *dst) const
	{
		if (!mem) {
			memset(dst, 0, n);
			return;
		}
		if (!tiling) {
			uint64_t at = offset + y * pitch + xb;
			uint64_t k = at >= size ? 0 : std::min(n, size - at);
			memcpy(dst, mem + at, k);
			memset(dst + k, 0, n - k);
			return;
		}
		// Runs of a row that lie together in one tile.
		uint64_t run = (tiling == ZQ70_TILING_Y && gen != 2) ? 16 : tile_geom(gen, tiling).w;
		while (n) {
			uint64_t k = std::min(n, run - xb % run);
			uint64_t at = offset + tiled_offset(gen, tiling, pitch, xb, y);
			if (at + k <= size)
				memcpy(dst, mem + at, k);
			else
				memset(dst, 0, k);
			dst += k;
			xb += k;
			n -= k;
		}
	}
};

Source object_source(Model &m, const ObjRef &o, uint32_t tiling, uint64_t pitch, uint64_t offset, uint32_t format)
{
	Source s;
	s.gen = m.machine.gpu.gen;
	s.format = format;
	s.cpp = format_cpp(format);
	s.pitch = pitch;
	s.offset = offset;
	if (!o || o->userptr || o->purged)
		return s;
	s.size = o->size;
	if (tiling && o->view_map && o->tiling == tiling && o->domain != Domain::GPU) {
		s.mem = o->view_map;
		return s;
	}
	s.mem = gem_gpu_store(*o);
	s.tiling = tiling;
	return s;
}

// A plane as the pipe scans it: the source rectangle (16.16) onto the
// destination rectangle of the CRTC.
struct Layer {
	Source src;
	uint64_t sx = 0, sy = 0, sw = 0, sh = 0;
	int64_t dx = 0, dy = 0;
	uint32_t dw = 0, dh = 0;
	bool rot180 = false;
	bool blend = false;
};

// For each of n destination samples, the source pixel (nearest to the
// sample's centre) of a source span starting at s (16.16) of length w.
void sample_map(uint64_t s, uint64_t w, uint32_t n, bool reverse, std::vector<uint32_t> &out)
{
	out.resize(n);
	// Sample i: floor((s + (2i + 1) w / 2n) / 65536), in whole numbers.
	uint64_t den = 2ull * n * 65536;
	uint64_t num = 2ull * n * s + w;
	uint64_t q = num / den, r = num % den;
	uint64_t step_q = (2 * w) / den, step_r = (2 * w) % den;
	for (uint32_t i = 0; i < n; i++) {
		out[reverse ? n - 1 - i : i] = static_cast<uint32_t>(q);
		q += step_q;
		r += step_r;
		if (r >= den) {
			r -= den;
			q++;
		}
	}
}

struct Picture {
	uint32_t w = 0, h = 0;
	std::vector<Px> px;
};

void draw(Picture &pic, const Layer &l)
{
	if (!l.src.cpp || !l.dw || !l.dh || !l.sw || !l.sh)
		return;
	int64_t x0 = std::max<int64_t>(0, l.dx), x1 = std::min<int64_t>(pic.w, l.dx + l.dw);
	int64_t y0 = std::max<int64_t>(0, l.dy), y1 = std::min<int64_t>(pic.h, l.dy + l.dh);
	if (x0 >= x1 || y0 >= y1)
		return;
	std::vector<uint32_t> cols, rows;
	sample_map(l.sx, l.sw, l.dw, l.rot180, cols);
	sample_map(l.sy, l.sh, l.dh, l.rot180, rows);
	// The source span the visible columns read.
	uint32_t lo = UINT32_MAX, hi = 0;
	for (int64_t x = x0; x < x1; x++) {
		lo = std::min(lo, cols[x - l.dx]);
		hi = std::max(hi, cols[x - l.dx]);
	}
	uint32_t span = hi - lo + 1;
	std::vector<uint8_t> bytes(static_cast<size_t>(span) * l.src.cpp);
	std::vector<Px> line(span);
	std::vector<uint8_t> alpha(span);
	uint32_t have = UINT32_MAX;
	for (int64_t y = y0; y < y1; y++) {
		uint32_t sy = rows[y - l.dy];
		if (sy != have) {
			l.src.row(sy, static_cast<uint64_t>(lo) * l.src.cpp, bytes.size(), bytes.data());
			for (uint32_t i = 0; i < span; i++) {
				uint32_t a;
				line[i] = decode(l.src.format, &bytes[static_cast<size_t>(i) * l.src.cpp], a);
				alpha[i] = static_cast<uint8_t>(a);
			}
			have = sy;
		}
		Px *out = &pic.px[static_cast<size_t>(y) * pic.w];
		for (int64_t x = x0; x < x1; x++) {
			uint32_t i = cols[x - l.dx] - lo;
			if (!l.blend || alpha[i] == 255) {
				out[x] = line[i];
				continue;
			}
			// Premultiplied: source + destination x (1 - alpha).
			uint32_t keep = 255 - alpha[i];
			Px s = line[i], d = out[x], r = 0;
			for (int sh = 0; sh <= 20; sh += 10) {
				uint32_t c = ((s >> sh) & 0x3ff) + (((d >> sh) & 0x3ff) * keep + 127) / 255;
				r |= std::min<uint32_t>(c, 0x3ff) << sh;
			}
			out[x] = r;
		}
	}
}

// The plane of a type that serves the pipe, for its rotation.
const Plane *pipe_plane(const DisplayState &d, const Crtc &c, PlaneType type)
{
	for (const Plane &p : d.planes)
		if (p.type == type && (p.possible_crtcs & (1u << c.index)))
			return &p;
	return nullptr;
}

bool rotated(Model &m, const Plane *p)
{
	if (!p || !(p->rotation & DRM_MODE_ROTATE_180))
		return false;
	return !m.faults.inject(Fault::RotationIgnored);
}

Layer fb_layer(Model &m, const Framebuffer &fb)
{
	Layer l;
	l.src = object_source(m, fb.obj, fb.tiling, fb.pitch, fb.offset, fb.format);
	return l;
}

void add_primary(Model &m, const Crtc &c, Picture &pic)
{
	DisplayState &d = m.display;
	const Framebuffer *fb = display_fb(d, c.scan_fb);
	if (!fb)
		return;
	Layer l = fb_layer(m, *fb);
	l.sx = static_cast<uint64_t>(c.x) << 16;
	l.sy = static_cast<uint64_t>(c.y) << 16;
	l.sw = static_cast<uint64_t>(pic.w) << 16;
	l.sh = static_cast<uint64_t>(pic.h) << 16;
	l.dw = pic.w;
	l.dh = pic.h;
	l.rot180 = rotated(m, pipe_plane(d, c, PlaneType::Primary));
	draw(pic, l);
}

void add_plane(Model &m, const Plane &p, Picture &pic)
{
	const Framebuffer *fb = display_fb(m.display, p.fb);
	if (!fb)
		return;
	Layer l = fb_layer(m, *fb);
	l.sx = p.src_x;
	l.sy = p.src_y;
	l.sw = p.src_w;
	l.sh = p.src_h;
	l.dx = p.crtc_x;
	l.dy = p.crtc_y;
	l.dw = p.crtc_w;
	l.dh = p.crtc_h;
	l.rot180 = rotated(m, &p);
	l.blend = true;
	draw(pic, l);
}

// The overlays the CRTC shows, bottom to top.
std::vector<const Plane *> overlays(const DisplayState &d, const Crtc &c)
{
	std::vector<const Plane *> v;
	for (const Plane &p : d.planes)
		if (p.type == PlaneType::Overlay && p.crtc == c.id && p.fb)
			v.push_back(&p);
	return v;
}

void add_cursor(Model &m, const Crtc &c, Picture &pic)
{
	DisplayState &d = m.display;
	const Plane *cp = pipe_plane(d, c, PlaneType::Cursor);
	if (c.cursor && c.cursor_w && c.cursor_h) {
		Layer l;
		l.src = object_source(m, c.cursor, 0, static_cast<uint64_t>(c.cursor_w) * 4, 0, DRM_FORMAT_ARGB8888);
		l.sw = static_cast<uint64_t>(c.cursor_w) << 16;
		l.sh = static_cast<uint64_t>(c.cursor_h) << 16;
		l.dx = c.cursor_x;
		l.dy = c.cursor_y;
		l.dw = c.cursor_w;
		l.dh = c.cursor_h;
		l.rot180 = rotated(m, cp);
		l.blend = true;
		draw(pic, l);
		return;
	}
	// A cursor plane set through SETPLANE rather than the cursor request.
	for (const Plane &p : d.planes)
		if (p.type == PlaneType::Cursor && p.crtc == c.id && p.fb)
			add_plane(m, p, pic);
}

// CRC-32C, as the pipe's CRC logic computes it: with the processor's
// instruction where there is one, else by table (the same values).
uint32_t crc_table[256];

void crc_table_init()
{
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t c = i;
		for (int k = 0; k < 8; k++)
			c = c & 1 ? (c >> 1) ^ 0x82f63b78u : c >> 1;
		crc_table[i] = c;
	}
}

uint32_t crc_bytes(uint32_t crc, uint32_t v, int n)
{
	for (int i = 0; i < n; i++)
		crc = crc_table[(crc ^ (v >> (8 * i))) & 0xff] ^ (crc >> 8);
	return crc;
}

void crc_words_table(const Picture &pic, std::array<uint32_t, 5> &w)
{
	for (Px p : pic.px) {
		w[0] = crc_bytes(w[0], p >> 20 & 0x3ff, 2);
		w[1] = crc_bytes(w[1], p >> 10 & 0x3ff, 2);
		w[2] = crc_bytes(w[2], p & 0x3ff, 2);
		w[3] = crc_bytes(w[3], p, 4);
	}
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) void crc_words_hw(const Picture &pic, std::array<uint32_t, 5> &w)
{
	uint32_t r = w[0], g = w[1], b = w[2], a = w[3];
	for (Px p : pic.px) {
		r = __builtin_ia32_crc32hi(r, static_cast<uint16_t>(p >> 20 & 0x3ff));
		g = __builtin_ia32_crc32hi(g, static_cast<uint16_t>(p >> 10 & 0x3ff));
		b = __builtin_ia32_crc32hi(b, static_cast<uint16_t>(p & 0x3ff));
		a = __builtin_ia32_crc32si(a, p);
	}
	w = {r, g, b, a, w[4]};
}
#endif

std::array<uint32_t, 5> crc_words(const Picture &pic)
{
	static const bool hw = [] {
		crc_table_init();
#if defined(__x86_64__)
		return __builtin_cpu_supports("sse4.2") != 0;
#else
		return false;
#endif
	}();
	std::array<uint32_t, 5> w{kCrcInit, kCrcInit, kCrcInit, kCrcInit, 0};
#if defined(__x86_64__)
	if (hw) {
		crc_words_hw(pic, w);
		return w;
	}
#endif
	crc_words_table(pic, w);
	return w;
}

} // namespace

void display_scanout(Model &m, Crtc &c)
{
	CrcPipe &crc = c.crc;
	const std::string &src = crc.source;
	if (src == "none")
		return;
	// One picture buffer for the timer thread, kept between frames.
	thread_local Picture pic;
	pic.w = c.mode.hdisplay;
	pic.h = c.mode.vdisplay;
	pic.px.assign(static_cast<size_t>(pic.w) * pic.h, 0);
	if (src == "plane1") {
		add_primary(m, c, pic);
	} else if (src == "plane2") {
		// The pipe's first sprite, lit or not.
		for (const Plane &p : m.display.planes)
			if (p.type == PlaneType::Overlay && (p.possible_crtcs & (1u << c.index))) {
				if (p.crtc == c.id)
					add_plane(m, p, pic);
				break;
			}
	} else {
		add_primary(m, c, pic);
		for (const Plane *p : overlays(m.display, c))
			add_plane(m, *p, pic);
		add_cursor(m, c, pic);
	}
	std::array<uint32_t, 5> words = crc_words(pic);
	std::array<uint32_t, 5> reported = words;
	if (m.faults.inject(Fault::CrcConstant))
		reported = {0x0badc0deu, 0x0badc0deu, 0x0badc0deu, 0x0badc0deu, 0};
	else if (crc.have_prev && m.faults.inject(Fault::CrcStale))
		reported = crc.prev;
	crc.prev = words;
	crc.have_prev = true;
	if (m.faults.inject(Fault::CrcAllOnes))
		reported.fill(0xffffffffu);
	crc.entries.push_back({c.counter, reported});
	while (crc.entries.size() > m.machine.display.crc_entries)
		crc.entries.pop_front();
	m.notify();
}

} // namespace emu
