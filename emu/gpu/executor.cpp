// The copy/fill executor: a described rectangle, resolved to the bound
// objects, checked against them, costed at the machine's rates and, when the
// run applies its effects, written through each surface's layout.
#include "gpu/executor.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/model.h"
#include "gpu/desc.h"
#include "gpu/walker.h"
#include "zq70_drm.h"

namespace emu {

namespace {

// A resolved surface: its object, where it starts, its pitch in bytes and
// its layout.
struct Surf {
	GpuStore *o = nullptr;
	char *p = nullptr;
	uint64_t base = 0;
	uint64_t pitch = 0;
	uint32_t tiling = 0;
	int gen = 0;
};

bool resolve_surface(Run &run, const SurfaceDesc &d, bool ignore_tiling, Surf &s)
{
	std::string what = d.what;
	uint64_t off;
	GpuStore *o = run.resolve(d.addr, 1, off);
	if (!o)
		return run.bad(what + " address outside every bound object");
	s.o = o;
	s.base = off;
	s.gen = run.gen();
	s.p = run.mem(o);
	if (!s.p)
		return run.bad(what + " object has no pages");
	s.pitch = d.pitch;
	bool tiled = d.from_fence ? o->tiling != ZQ70_TILING_NONE : d.tiled;
	if (tiled && !ignore_tiling) {
		s.tiling = d.walk ? d.walk : o->tiling == ZQ70_TILING_Y ? ZQ70_TILING_Y : ZQ70_TILING_X;
		TileGeom g = tile_geom(s.gen, s.tiling);
		if (s.pitch % g.w)
			return run.bad(what + " tiled pitch not a multiple of the tile width");
	}
	return true;
}

uint64_t at(const Surf &s, uint64_t xb, uint64_t y)
{
	if (s.tiling)
		return s.base + tiled_offset(s.gen, s.tiling, s.pitch, xb, y);
	return s.base + y * s.pitch + xb;
}

// Every byte of rows y1..y2-1, bytes xb1..xb2-1, inside the object.
// In each layout a byte's offset grows with x and with y, so the two
// corners bound the rectangle.
bool rows_inside(Run &run, const Surf &s, int64_t xb1, int64_t xb2, int64_t y1, int64_t y2, const char *what)
{
	if (xb1 < 0 || y1 < 0 || at(s, static_cast<uint64_t>(xb2 - 1), static_cast<uint64_t>(y2 - 1)) >= s.o->size ||
	    at(s, static_cast<uint64_t>(xb1), static_cast<uint64_t>(y1)) >= s.o->size)
		return run.bad(std::string(what) + " rectangle outside its object");
	return true;
}

// Bytes of a row that lie together in the pages of a tiled surface.
uint64_t run_of(const Surf &s) { return (s.tiling == ZQ70_TILING_Y && s.gen != 2) ? 16 : tile_geom(s.gen, s.tiling).w; }

void put(char *dst, const char *src, int cpp, uint32_t mask)
{
	if (mask == 0xffffffffu) {
		memcpy(dst, src, cpp);
		return;
	}
	for (int i = 0; i < cpp; i++)
		if (mask & (0xffu << (8 * i)))
			dst[i] = src[i];
}

// Whether two w x h rectangles of one object share no byte: only said
// of surfaces with one layout whose rows stay within the pitch, where
// distinct pixels are distinct bytes.
bool disjoint(const Surf &d, const Surf &s, int64_t dx, int64_t dy, int64_t sx, int64_t sy, int64_t w, int64_t h,
	      int cpp)
{
	if (d.base != s.base || d.pitch != s.pitch || d.tiling != s.tiling || d.pitch == 0)
		return false;
	if (static_cast<uint64_t>((dx + w) * cpp) > d.pitch || static_cast<uint64_t>((sx + w) * cpp) > s.pitch)
		return false;
	return dx + w <= sx || sx + w <= dx || dy + h <= sy || sy + h <= dy;
}

// Costs a copy of px pixels into d and answers whether its pixels are to
// be moved; when not, ok says whether that is a success (the stress
// machine, which skips the pixel work of copies and its time, or a run
// without effects) or a fault.
bool copy_begins(Run &run, const Surf &d, uint64_t px, bool &ok)
{
	Model &m = run.m;
	ok = true;
	if (!m.machine.timing.copy_pixels)
		return false;
	run.cost += static_cast<double>(px) / m.machine.timing.copy_px_per_s;
	if (!run.apply)
		return false;
	if (!run.writable(d.o)) {
		ok = run.bad("write to a read-only object");
		return false;
	}
	return true;
}

} // namespace

bool exec_fill(Run &run, FillDesc f)
{
	Model &m = run.m;
	Surf s;
	if (!resolve_surface(run, f.dst, false, s))
		return false;
	int cpp = f.cpp;
	uint32_t rop = f.rop;
	int32_t x1 = f.x1, y1 = f.y1, x2 = f.x2, y2 = f.y2;
	bool bytes_wide = f.bytes_wide;
	uint32_t colour = f.colour;
	if (rop != kRopFill && rop != kRopClear)
		return run.bad("unsupported raster operation for a fill");
	if (y2 > y1 && m.faults.inject(Fault::BlitDropsLastRow))
		y2--;
	if (x2 <= x1 || y2 <= y1)
		return true;
	int64_t xb1 = bytes_wide ? x1 : static_cast<int64_t>(x1) * cpp;
	int64_t xb2 = bytes_wide ? x2 : static_cast<int64_t>(x2) * cpp;
	if (!rows_inside(run, s, xb1, xb2, y1, y2, "destination"))
		return false;
	// Rows of a linear surface whose pitch is nonzero and below their
	// length overlap: each row but the last is written over from its pitch
	// on by the next, so the fill is one span of (rows - 1) x pitch bytes
	// and a whole row, and costs that span. (At pitch 0 every row is the
	// same line, and each costs its pixels: a load whose cost does not
	// depend on the object's size.)
	uint64_t rowb = static_cast<uint64_t>(xb2 - xb1), rows = static_cast<uint64_t>(y2 - y1);
	bool overlapping = !s.tiling && s.pitch && s.pitch < rowb;
	uint64_t px = overlapping ? ((rows - 1) * s.pitch + rowb) / static_cast<uint64_t>(cpp)
				  : rows * (rowb / static_cast<uint64_t>(cpp));
	run.cost += static_cast<double>(px) / m.machine.timing.fill_px_per_s;
	if (!run.apply)
		return true;
	if (!run.writable(s.o))
		return run.bad("write to a read-only object");
	if (m.faults.inject(Fault::FillWrongColour))
		colour = ~colour;
	uint32_t v = rop == kRopClear ? 0 : colour;
	char pat[4];
	memcpy(pat, &v, 4);
	uint32_t mask = f.write_mask;
	if (mask == 0xffffffffu) {
		// Every byte written: one row of the pattern, stored span by span
		// as a copy stores its rows (pixel k of the row starts at byte
		// k * cpp, a last pixel cut short by a width in bytes included).
		// Of overlapping rows only what the next row leaves is stored.
		static thread_local std::vector<char> row;
		if (row.size() < rowb)
			row.resize(rowb);
		for (uint64_t i = 0; i < rowb; i++)
			row[i] = pat[i % static_cast<uint64_t>(cpp)];
		uint64_t xb = static_cast<uint64_t>(xb1), span = s.tiling ? run_of(s) : (1ull << 62);
		if (overlapping) {
			for (int64_t y = y1; y < y2; y++)
				memcpy(s.p + at(s, xb, static_cast<uint64_t>(y)), row.data(),
				       y == y2 - 1 ? rowb : s.pitch);
			return true;
		}
		for (int64_t y = y1; y < y2; y++) {
			for (uint64_t done = 0; done < rowb;) {
				uint64_t n = std::min(rowb - done, span - (xb + done) % span);
				memcpy(s.p + at(s, xb + done, static_cast<uint64_t>(y)), row.data() + done, n);
				done += n;
			}
			if (!s.tiling && s.pitch == 0)
				break;
		}
		return true;
	}
	for (int64_t y = y1; y < y2; y++) {
		for (int64_t xb = xb1; xb < xb2; xb += cpp) {
			int n = static_cast<int>(std::min<int64_t>(cpp, xb2 - xb));
			put(s.p + at(s, static_cast<uint64_t>(xb), static_cast<uint64_t>(y)), pat, n, mask);
		}
		if (!s.tiling && s.pitch == 0)
			break;
	}
	return true;
}

bool exec_copy(Run &run, CopyDesc c)
{
	Model &m = run.m;
	Surf d, sr;
	if (!resolve_surface(run, c.dst, false, d))
		return false;
	uint32_t rop = c.rop;
	// A source flagged tiled that the fault reads as linear.
	bool ignore = c.src.tiled && m.faults.inject(Fault::CopyIgnoresSrcTiling);
	if (rop == kRopCopy && !resolve_surface(run, c.src, ignore, sr))
		return false;
	int cpp = c.cpp;
	int32_t x1 = c.x1, y1 = c.y1, x2 = c.x2, y2 = c.y2, sx = c.sx, sy = c.sy;
	if (rop != kRopCopy && rop != kRopClear)
		return run.bad("unsupported raster operation for a copy");
	if (y2 > y1 && m.faults.inject(Fault::BlitDropsLastRow))
		y2--;
	if (x2 <= x1 || y2 <= y1)
		return true;
	int64_t w = x2 - x1, h = y2 - y1;
	if (!rows_inside(run, d, static_cast<int64_t>(x1) * cpp, static_cast<int64_t>(x2) * cpp, y1, y2, "destination"))
		return false;
	if (rop == kRopCopy && !rows_inside(run, sr, static_cast<int64_t>(sx) * cpp, static_cast<int64_t>(sx + w) * cpp,
					    sy, sy + h, "source"))
		return false;
	bool ok;
	if (!copy_begins(run, d, static_cast<uint64_t>(w * h), ok))
		return ok;
	uint64_t rowb = static_cast<uint64_t>(w) * cpp;
	uint32_t mask = c.write_mask;
	auto src_row = [&](char *row, int64_t y) {
		if (rop == kRopClear) {
			memset(row, 0, rowb);
		} else if (!sr.tiling) {
			memcpy(row, sr.p + at(sr, static_cast<uint64_t>(sx) * cpp, static_cast<uint64_t>(sy + y)),
			       rowb);
		} else {
			// A tiled row is contiguous within each tile's span.
			uint64_t xb = static_cast<uint64_t>(sx) * cpp, done = 0, span = run_of(sr);
			while (done < rowb) {
				uint64_t n = std::min(rowb - done, span - (xb + done) % span);
				memcpy(row + done, sr.p + at(sr, xb + done, static_cast<uint64_t>(sy + y)), n);
				done += n;
			}
		}
	};
	auto dst_row = [&](const char *row, int64_t y) {
		if (mask == 0xffffffffu) {
			uint64_t xb = static_cast<uint64_t>(x1) * cpp, done = 0,
				 span = d.tiling ? run_of(d) : (1ull << 62);
			while (done < rowb) {
				uint64_t n = std::min(rowb - done, span - (xb + done) % span);
				memcpy(d.p + at(d, xb + done, static_cast<uint64_t>(y1 + y)), row + done, n);
				done += n;
			}
			return;
		}
		for (int64_t x = 0; x < w; x++)
			put(d.p + at(d, static_cast<uint64_t>(x1 + x) * cpp, static_cast<uint64_t>(y1 + y)),
			    row + x * cpp, cpp, mask);
	};
	// Within one object the source is read whole before the destination
	// is written, so that a copy between overlapping rectangles gives
	// what the source held; between two objects row by row will do.
	// Rectangles that share no byte are copied straight, span by span.
	if (rop == kRopCopy && mask == 0xffffffffu && (sr.o != d.o || disjoint(d, sr, x1, y1, sx, sy, w, h, cpp))) {
		uint64_t dxb = static_cast<uint64_t>(x1) * cpp, sxb = static_cast<uint64_t>(sx) * cpp;
		uint64_t dspan = d.tiling ? run_of(d) : (1ull << 62), sspan = sr.tiling ? run_of(sr) : (1ull << 62);
		for (int64_t y = 0; y < h; y++)
			for (uint64_t done = 0; done < rowb;) {
				uint64_t n = std::min(
					{rowb - done, dspan - (dxb + done) % dspan, sspan - (sxb + done) % sspan});
				memcpy(d.p + at(d, dxb + done, static_cast<uint64_t>(y1 + y)),
				       sr.p + at(sr, sxb + done, static_cast<uint64_t>(sy + y)), n);
				done += n;
			}
		return true;
	}
	static thread_local std::vector<char> tmp;
	if (rop == kRopCopy && sr.o == d.o) {
		if (tmp.size() < rowb * static_cast<uint64_t>(h))
			tmp.resize(rowb * static_cast<uint64_t>(h));
		for (int64_t y = 0; y < h; y++)
			src_row(tmp.data() + static_cast<uint64_t>(y) * rowb, y);
		for (int64_t y = 0; y < h; y++)
			dst_row(tmp.data() + static_cast<uint64_t>(y) * rowb, y);
		return true;
	}
	if (tmp.size() < rowb)
		tmp.resize(rowb);
	for (int64_t y = 0; y < h; y++) {
		src_row(tmp.data(), y);
		dst_row(tmp.data(), y);
	}
	return true;
}

bool exec_sampled(Run &run, const SampledDesc &c)
{
	Surf d, sr;
	if (!resolve_surface(run, c.dst, false, d) || !resolve_surface(run, c.src, false, sr))
		return false;
	int cpp = c.cpp;
	if (c.x2 <= c.x1 || c.y2 <= c.y1)
		return true;
	if (!rows_inside(run, d, static_cast<int64_t>(c.x1) * cpp, static_cast<int64_t>(c.x2) * cpp, c.y1, c.y2,
			 "destination"))
		return false;
	int64_t w = c.x2 - c.x1, h = c.y2 - c.y1;
	// Every sample is checked before anything is written, so that a fault
	// leaves the destination as it was.
	std::vector<uint64_t> from(static_cast<size_t>(w * h));
	for (int64_t y = 0; y < h; y++)
		for (int64_t x = 0; x < w; x++) {
			int64_t sx, sy;
			if (!c.texel(c.x1 + x, c.y1 + y, sx, sy))
				return false;
			uint64_t o = at(sr, static_cast<uint64_t>(sx) * cpp, static_cast<uint64_t>(sy));
			if (sx < 0 || sy < 0 || o + cpp > sr.o->size)
				return run.bad("source sample outside its object");
			from[static_cast<size_t>(y * w + x)] = o;
		}
	bool ok;
	if (!copy_begins(run, d, static_cast<uint64_t>(w * h), ok))
		return ok;
	// Within one object the samples are taken before anything is written.
	std::vector<char> px(static_cast<size_t>(w * h * cpp));
	for (size_t i = 0; i < from.size(); i++)
		memcpy(px.data() + i * cpp, sr.p + from[i], cpp);
	for (int64_t y = 0; y < h; y++)
		for (int64_t x = 0; x < w; x++)
			put(d.p + at(d, static_cast<uint64_t>(c.x1 + x) * cpp, static_cast<uint64_t>(c.y1 + y)),
			    px.data() + (y * w + x) * cpp, cpp, c.write_mask);
	return true;
}

} // namespace emu
