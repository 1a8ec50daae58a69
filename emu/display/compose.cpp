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
// blue channel streams (the 10:10:10 pixels with only that channel's bits
// kept), word 3 over the whole pixel stream, word 4 is 0. Every CRC starts
// from all ones, so that a black frame still gives non-zero words.
#include <drm_fourcc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/model.h"
#include "display/desc.h"
#include "display/display.h"
#include "gem/gem.h"
#include "gpu/desc.h"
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

// A row of stored pixels in the pipe's format, and their alpha (0-255; 255
// for the formats without one).
void decode_row(uint32_t format, const uint8_t *p, uint32_t n, Px *out, uint8_t *alpha)
{
	memset(alpha, 255, n);
	switch (format) {
	case DRM_FORMAT_ARGB8888:
		for (uint32_t i = 0; i < n; i++)
			alpha[i] = p[4 * i + 3];
		[[fallthrough]];
	case DRM_FORMAT_XRGB8888:
		for (uint32_t i = 0; i < n; i++) {
			uint32_t v;
			memcpy(&v, p + 4 * i, 4);
			// Each byte to 10 bits: shifted up by 2, its top 2 bits below.
			uint32_t hi = (v & 0xff0000) << 6 | (v & 0xff00) << 4 | (v & 0xff) << 2;
			uint32_t lo = (v & 0xc00000) >> 2 | (v & 0xc000) >> 4 | (v & 0xc0) >> 6;
			out[i] = hi | lo;
		}
		break;
	case DRM_FORMAT_RGB888:
		for (uint32_t i = 0; i < n; i++, p += 3)
			out[i] = wide8(p[2]) << 20 | wide8(p[1]) << 10 | wide8(p[0]);
		break;
	case DRM_FORMAT_XRGB2101010:
		for (uint32_t i = 0; i < n; i++, p += 4)
			out[i] = (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24) & 0x3fffffffu;
		break;
	case DRM_FORMAT_RGB565:
		for (uint32_t i = 0; i < n; i++, p += 2) {
			uint32_t v = p[0] | p[1] << 8;
			out[i] = wide5(v >> 11) << 20 | wide6((v >> 5) & 0x3f) << 10 | wide5(v & 0x1f);
		}
		break;
	default: memset(out, 0, n * sizeof(Px));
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

	// Bytes [xb, xb + n) of row y where they lie together in memory, else
	// null.
	const uint8_t *at(uint64_t y, uint64_t xb, uint64_t n) const
	{
		uint64_t a = offset + y * pitch + xb;
		if (!mem || tiling || a > size || n > size - a)
			return nullptr;
		return reinterpret_cast<const uint8_t *>(mem + a);
	}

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
	s.mem = gpu_store(*o);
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

// A layer made ready for a frame of w x h: which of its samples show, and
// the source row last decoded. The frame is composed a row at a time, so
// that it never leaves the cache between the blending and the CRC.
struct Scan {
	Layer l;
	int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0; // the visible part, in CRTC pixels
	std::vector<uint32_t> cols, rows;
	uint32_t lo = 0, span = 0; // the source pixels the visible columns read
	std::vector<uint8_t> bytes, alpha;
	std::vector<Px> line;
	uint32_t have = UINT32_MAX;
	bool direct = false; // opaque and 1:1 across: decoded straight into the row

	bool plan(const Layer &layer, uint32_t w, uint32_t h)
	{
		l = layer;
		have = UINT32_MAX; // memory changes between frames
		if (!l.src.cpp || !l.dw || !l.dh || !l.sw || !l.sh)
			return false;
		x0 = std::max<int64_t>(0, l.dx), x1 = std::min<int64_t>(w, l.dx + l.dw);
		y0 = std::max<int64_t>(0, l.dy), y1 = std::min<int64_t>(h, l.dy + l.dh);
		if (x0 >= x1 || y0 >= y1)
			return false;
		sample_map(l.sx, l.sw, l.dw, l.rot180, cols);
		sample_map(l.sy, l.sh, l.dh, l.rot180, rows);
		lo = UINT32_MAX;
		uint32_t hi = 0;
		for (int64_t x = x0; x < x1; x++) {
			lo = std::min(lo, cols[x - l.dx]);
			hi = std::max(hi, cols[x - l.dx]);
		}
		span = hi - lo + 1;
		bytes.resize(static_cast<size_t>(span) * l.src.cpp);
		alpha.resize(span);
		line.resize(span);
		direct = !l.blend && !l.rot180 && span == static_cast<uint32_t>(x1 - x0) &&
			 l.sw == static_cast<uint64_t>(l.dw) << 16 && !(l.sx & 0xffff);
		return true;
	}

	void draw_row(int64_t y, Px *out)
	{
		if (y < y0 || y >= y1)
			return;
		uint32_t sy = rows[y - l.dy];
		if (sy != have) {
			uint64_t xb = static_cast<uint64_t>(lo) * l.src.cpp;
			const uint8_t *p = l.src.at(sy, xb, bytes.size());
			if (!p) {
				l.src.row(sy, xb, bytes.size(), bytes.data());
				p = bytes.data();
			}
			decode_row(l.src.format, p, span, line.data(), alpha.data());
			have = sy;
		}
		if (direct) {
			memcpy(out + x0, line.data(), span * sizeof(Px));
			return;
		}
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
};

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

// The layers of a frame, bottom to top.
struct Frame {
	uint32_t w = 0, h = 0;
	std::vector<Scan> scans;
	size_t used = 0;

	void add(const Layer &l)
	{
		if (used == scans.size())
			scans.emplace_back();
		if (scans[used].plan(l, w, h))
			used++;
	}
};

void add_fb(Model &m, Frame &f, const Framebuffer *fb, Layer l)
{
	if (!fb)
		return;
	l.src = object_source(m, fb->obj, fb->tiling, fb->pitch, fb->offset, fb->format);
	f.add(l);
}

void add_primary(Model &m, const Crtc &c, Frame &f)
{
	DisplayState &d = m.display;
	Layer l;
	l.sx = static_cast<uint64_t>(c.x) << 16;
	l.sy = static_cast<uint64_t>(c.y) << 16;
	l.sw = static_cast<uint64_t>(f.w) << 16;
	l.sh = static_cast<uint64_t>(f.h) << 16;
	l.dw = f.w;
	l.dh = f.h;
	const Framebuffer *fb = display_fb(d, c.scan_fb);
	if (fb)
		l.rot180 = rotated(m, pipe_plane(d, c, PlaneType::Primary));
	add_fb(m, f, fb, l);
}

void add_plane(Model &m, const Plane &p, Frame &f)
{
	const Framebuffer *fb = display_fb(m.display, p.fb);
	Layer l;
	l.sx = p.src_x;
	l.sy = p.src_y;
	l.sw = p.src_w;
	l.sh = p.src_h;
	l.dx = p.crtc_x;
	l.dy = p.crtc_y;
	l.dw = p.crtc_w;
	l.dh = p.crtc_h;
	if (fb)
		l.rot180 = rotated(m, &p);
	l.blend = true;
	add_fb(m, f, fb, l);
}

void add_cursor(Model &m, const Crtc &c, Frame &f)
{
	DisplayState &d = m.display;
	if (c.cursor && c.cursor_w && c.cursor_h) {
		Layer l;
		l.src = object_source(m, c.cursor, 0, static_cast<uint64_t>(c.cursor_w) * 4, 0, DRM_FORMAT_ARGB8888);
		l.sw = static_cast<uint64_t>(c.cursor_w) << 16;
		l.sh = static_cast<uint64_t>(c.cursor_h) << 16;
		l.dx = c.cursor_x;
		l.dy = c.cursor_y;
		l.dw = c.cursor_w;
		l.dh = c.cursor_h;
		l.rot180 = rotated(m, pipe_plane(d, c, PlaneType::Cursor));
		l.blend = true;
		f.add(l);
		return;
	}
	// A cursor plane set through SETPLANE rather than the cursor request.
	for (const Plane &p : d.planes)
		if (p.type == PlaneType::Cursor && p.crtc == c.id && p.fb)
			add_plane(m, p, f);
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

uint32_t crc_bytes(uint32_t crc, uint64_t v, int n)
{
	for (int i = 0; i < n; i++)
		crc = crc_table[(crc ^ (v >> (8 * i))) & 0xff] ^ (crc >> 8);
	return crc;
}

// Two pixels at a time as one 64-bit word, in stream order (little-endian),
// so that a picture's words do not depend on how the stream is cut: each
// channel's CRC goes over the words with only that channel's bits kept.
constexpr uint64_t kRed = 0x3ff000003ff00000ull, kGreen = 0x000ffc00000ffc00ull, kBlue = 0x000003ff000003ffull;

using Words = std::array<uint32_t, 5>;

inline uint64_t pair(const Px *p) { return p[0] | static_cast<uint64_t>(p[1]) << 32; }

void crc_pairs_table(const Px *p, size_t pairs, Words &w)
{
	for (size_t i = 0; i < pairs; i++, p += 2) {
		uint64_t v = pair(p);
		w[0] = crc_bytes(w[0], v & kRed, 8);
		w[1] = crc_bytes(w[1], v & kGreen, 8);
		w[2] = crc_bytes(w[2], v & kBlue, 8);
		w[3] = crc_bytes(w[3], v, 8);
	}
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) void crc_pairs_hw(const Px *p, size_t pairs, Words &w)
{
	uint64_t r = w[0], g = w[1], b = w[2], a = w[3];
	for (size_t i = 0; i < pairs; i++, p += 2) {
		uint64_t v = pair(p);
		r = __builtin_ia32_crc32di(r, v & kRed);
		g = __builtin_ia32_crc32di(g, v & kGreen);
		b = __builtin_ia32_crc32di(b, v & kBlue);
		a = __builtin_ia32_crc32di(a, v);
	}
	w = {static_cast<uint32_t>(r), static_cast<uint32_t>(g), static_cast<uint32_t>(b), static_cast<uint32_t>(a),
	     w[4]};
}
#endif

void crc_pairs(const Px *p, size_t pairs, Words &w)
{
	static const bool hw = [] {
		crc_table_init();
#if defined(__x86_64__)
		return __builtin_cpu_supports("sse4.2") != 0;
#else
		return false;
#endif
	}();
#if defined(__x86_64__)
	if (hw) {
		crc_pairs_hw(p, pairs, w);
		return;
	}
#endif
	crc_pairs_table(p, pairs, w);
}

// The frame's pixels row by row into the CRC words; an odd stream is
// padded with a black pixel.
struct CrcStream {
	Words w{kCrcInit, kCrcInit, kCrcInit, kCrcInit, 0};
	Px carry[2] = {};
	bool carried = false;

	void feed(const Px *p, size_t n)
	{
		if (carried && n) {
			carry[1] = *p++;
			n--;
			crc_pairs(carry, 1, w);
			carried = false;
		}
		crc_pairs(p, n / 2, w);
		if (n % 2) {
			carry[0] = p[n - 1];
			carried = true;
		}
	}
	Words finish()
	{
		if (carried) {
			carry[1] = 0;
			crc_pairs(carry, 1, w);
			carried = false;
		}
		return w;
	}
};

Words compose_crc(Frame &f)
{
	CrcStream crc;
	std::vector<Px> row(f.w);
	for (uint32_t y = 0; y < f.h; y++) {
		std::fill(row.begin(), row.end(), 0);
		for (size_t i = 0; i < f.used; i++)
			f.scans[i].draw_row(y, row.data());
		crc.feed(row.data(), row.size());
	}
	return crc.finish();
}

} // namespace

void display_scanout(Model &m, Crtc &c)
{
	CrcPipe &crc = c.crc;
	const std::string &src = crc.source;
	if (src == "none")
		return;
	// A timer running late (a loaded machine, a picture that takes longer
	// than a frame) leaves a frame out rather than compose every one it
	// catches up on with the lock held; never two in a row, so lines keep
	// coming.
	if (!crc.skipped && Clock::now() - c.last_vblank > c.period / 2) {
		crc.skipped = true;
		return;
	}
	crc.skipped = false;
	// The timer thread's layers, kept with their buffers between frames.
	thread_local Frame frame;
	frame.w = c.mode.hdisplay;
	frame.h = c.mode.vdisplay;
	frame.used = 0;
	if (src == "plane1") {
		add_primary(m, c, frame);
	} else if (src == "plane2") {
		// The pipe's first sprite, lit or not.
		for (const Plane &p : m.display.planes)
			if (p.type == PlaneType::Overlay && (p.possible_crtcs & (1u << c.index))) {
				if (p.crtc == c.id && p.fb)
					add_plane(m, p, frame);
				break;
			}
	} else {
		add_primary(m, c, frame);
		for (const Plane &p : m.display.planes)
			if (p.type == PlaneType::Overlay && p.crtc == c.id && p.fb)
				add_plane(m, p, frame);
		add_cursor(m, c, frame);
	}
	Words words = compose_crc(frame);
	Words reported = words;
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
