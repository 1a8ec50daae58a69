// The GPU: GTT space, domains and stores, the engines and the commands they
// execute.
//
// Time is real time. A request starts no earlier than its submission plus
// the pipeline latency, the end of the ring's previous request and the end of
// the other rings' work it depends on; its effects are applied at its start
// and it is busy until start + cost, the cost coming from the pixels it
// touches at the machine's rates. Completion is a matter of the clock: a
// request whose end has passed is done without its engine having to wake
// up, so a ring of small requests runs at its modelled rate and not at the
// rate the engine thread gets scheduled.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "model.h"

namespace emu {

namespace {

constexpr uint64_t kGttReserved = 1 << 20; // never handed out: no object sits at 0

const char *kRingNames[4] = {"render", "bsd", "blt", "vebox"};

struct TileGeom {
	uint32_t w, h; // bytes, rows
};

TileGeom tile_geom(int gen, uint32_t mode)
{
	if (gen == 2)
		return {128, 16};
	return mode == 2 ? TileGeom{128, 32} : TileGeom{512, 8};
}

} // namespace

// Byte offset in the pages of byte x of row y of a tiled surface of the
// given pitch. X tiles are rows of 512 bytes, 8 high; Y tiles are columns of
// 16 bytes, 32 high, 8 columns to a 4 KiB tile.
uint64_t tiled_offset(int gen, uint32_t mode, uint64_t pitch, uint64_t x, uint64_t y)
{
	TileGeom g = tile_geom(gen, mode);
	uint64_t tile = (y / g.h) * (pitch / g.w) + x / g.w;
	uint64_t tsize = static_cast<uint64_t>(g.w) * g.h;
	if (mode == 2 && gen != 2)
		return tile * tsize + ((x % g.w) / 16) * (16 * g.h) + (y % g.h) * 16 + x % 16;
	return tile * tsize + (y % g.h) * g.w + x % g.w;
}

// Between the linear view of a tiled object and its pages. Bytes whose tile
// lies past the end of the object are left out, as the aperture shows none.
static void convert_tiled(int gen, uint32_t mode, uint32_t stride, char *pages, char *linear,
                          uint64_t size, bool to_linear)
{
	if (!stride || !pages || !linear)
		return;
	TileGeom g = tile_geom(gen, mode);
	uint32_t run = (mode == 2 && gen != 2) ? 16 : g.w;
	uint64_t rows = size / stride;
	for (uint64_t y = 0; y < rows; y++)
		for (uint64_t x = 0; x + run <= stride; x += run) {
			uint64_t t = tiled_offset(gen, mode, stride, x, y);
			if (t + run > size)
				continue;
			if (to_linear)
				memcpy(linear + y * stride + x, pages + t, run);
			else
				memcpy(pages + t, linear + y * stride + x, run);
		}
}

// ---- stores and domains ------------------------------------------------------

static char *new_store(uint64_t size, int &fd)
{
	fd = memfd_create("zq70-gem-view", MFD_CLOEXEC);
	if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
		if (fd >= 0)
			close(fd);
		fd = -1;
		return nullptr;
	}
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED) {
		close(fd);
		fd = -1;
		return nullptr;
	}
	return static_cast<char *>(p);
}

void Model::move_to(Obj &o, Domain d)
{
	Domain from = o.domain;
	if (from == d || o.userptr || !o.map) {
		o.domain = d;
		return;
	}
	bool tiled = o.tiling != 0 && o.view_map;
	// A driver that trusts the caching level over the object's real
	// snooping skips the copies for an object it believes snooped.
	bool copy = o.gpu_map != nullptr;
	if (copy && o.caching == 1 && (from == Domain::CPU || d == Domain::CPU) &&
	    fault("caching-not-honoured")) {
		hit("caching-not-honoured");
		copy = false;
	}
	// Leaving: what the CPU wrote reaches the GPU's store.
	if (from == Domain::GTT && tiled)
		convert_tiled(machine.gen, o.tiling, o.stride, gpu_store(o), o.view_map, o.size, false);
	if (from == Domain::CPU && copy)
		memcpy(o.gpu_map, o.map, o.size);
	// Entering: the CPU's view is brought up to date.
	if (d == Domain::CPU && copy)
		memcpy(o.map, o.gpu_map, o.size);
	if (d == Domain::GTT && tiled)
		convert_tiled(machine.gen, o.tiling, o.stride, gpu_store(o), o.view_map, o.size, true);
	o.domain = d;
}

int Model::set_snooped(Obj &o, bool snooped)
{
	if (o.userptr || o.snooped == snooped)
		return 0;
	Domain keep = o.domain;
	move_to(o, Domain::CPU); // everything is in the pages now
	if (snooped) {
		if (o.gpu_map)
			munmap(o.gpu_map, o.size);
		if (o.gpu_fd >= 0)
			close(o.gpu_fd);
		o.gpu_map = nullptr;
		o.gpu_fd = -1;
	} else if (o.map) {
		o.gpu_map = new_store(o.size, o.gpu_fd);
		if (!o.gpu_map)
			return -ENOMEM;
		memcpy(o.gpu_map, o.map, o.size);
	}
	o.snooped = snooped;
	move_to(o, keep);
	return 0;
}

int Model::gtt_view_fd(Obj &o)
{
	if (o.tiling != 0 && o.stride) {
		if (!o.view_map) {
			o.view_map = new_store(o.size, o.view_fd);
			if (!o.view_map)
				return -1;
			char *src = o.domain == Domain::CPU ? o.map : gpu_store(o);
			convert_tiled(machine.gen, o.tiling, o.stride, src, o.view_map, o.size, true);
		}
		return fcntl(o.view_fd, F_DUPFD_CLOEXEC, 3);
	}
	return fcntl(o.gpu_fd >= 0 ? o.gpu_fd : o.memfd, F_DUPFD_CLOEXEC, 3);
}

// ---- suspend to RAM --------------------------------------------------------------

void Model::suspend_faults()
{
	std::map<uint64_t, Obj *> objs; // by id: each object once
	for (auto &[id, f] : files)
		for (auto &[h, o] : f->handles)
			if (!o->userptr && o->map)
				objs[o->id] = o.get();
	if (fault("suspend-loses-linear"))
		for (auto &[id, o] : objs)
			if (o->tiling == 0) {
				hit("suspend-loses-linear");
				memset(o->map, 0, o->size);
				if (o->gpu_map)
					memset(o->gpu_map, 0, o->size);
			}
	if (fault("suspend-scrambles-tiled")) {
		// Objects in the order they were given aperture mappings.
		std::map<uint64_t, Obj *> mapped;
		for (auto &[id, o] : objs)
			if (o->fake_offset)
				mapped[o->fake_offset] = o;
		for (auto it = mapped.begin(); it != mapped.end(); ++it) {
			Obj &t = *it->second;
			if (t.tiling == 0 || !t.stride)
				continue;
			hit("suspend-scrambles-tiled");
			// The tiled object's fence is gone: its view shows raw tiles.
			if (t.view_map)
				memcpy(t.view_map, gpu_store(t), t.size);
			// Its fence lands on the next object, whose linear contents the
			// aperture now reads through the tile layout.
			auto next = std::next(it);
			if (next == mapped.end() || next->second->tiling != 0)
				continue;
			Obj &n = *next->second;
			std::vector<char> raw(gpu_store(n), gpu_store(n) + n.size);
			convert_tiled(machine.gen, t.tiling, t.stride, raw.data(), gpu_store(n), n.size, true);
			if (n.gpu_map)
				memcpy(n.map, n.gpu_map, n.size);
		}
	}
}

// ---- GTT space ----------------------------------------------------------------

void Model::unbind(Obj &o)
{
	if (!o.gtt_offset)
		return;
	auto it = gtt_space.find(o.gtt_offset);
	if (it != gtt_space.end() && it->second == &o)
		gtt_space.erase(it);
	o.gtt_offset = 0;
}

uint64_t Model::find_space(uint64_t size, uint64_t align, uint64_t lo, uint64_t hi)
{
	uint64_t at = std::max(lo, kGttReserved);
	at = (at + align - 1) & ~(align - 1);
	for (auto &[addr, o] : gtt_space) {
		uint64_t end = addr + ((o->size + 4095) & ~4095ull);
		if (end <= at)
			continue;
		if (addr >= at + size)
			break;
		at = (end + align - 1) & ~(align - 1);
	}
	return at + size <= hi ? at : 0;
}

// ---- requests ------------------------------------------------------------------

bool Model::busy(Obj &o, bool any_access)
{
	auto now = Clock::now();
	if (o.last_write && done(*o.last_write, now))
		o.last_write.reset();
	if (o.last_write)
		return true;
	if (!any_access)
		return false;
	o.readers.erase(std::remove_if(o.readers.begin(), o.readers.end(),
	                               [&](const GpuRequestRef &r) { return done(*r, now); }),
	                o.readers.end());
	return !o.readers.empty();
}

Clock::time_point Model::next_gpu_event()
{
	auto now = Clock::now();
	auto best = Clock::time_point::max();
	for (Ring &rg : rings)
		for (auto &r : rg.active)
			if (r->started && !r->hang && r->end > now && r->end < best)
				best = r->end;
	return best;
}

void Model::retire()
{
	auto now = Clock::now();
	for (Ring &rg : rings)
		while (!rg.active.empty() && done(*rg.active.front(), now) && !rg.active.front()->effects_pending) {
			rg.active.front()->objs.clear();
			rg.active.pop_front();
		}
}

bool Model::gpu_idle()
{
	retire();
	for (Ring &rg : rings)
		if (!rg.queue.empty() || !rg.active.empty())
			return false;
	return true;
}

void Model::capture_error(const GpuRequest &r, const std::string &reason)
{
	if (!error_state.empty())
		return; // the first capture stays until it is cleared
	char b[256];
	std::string s = "zq70 GPU error state\n";
	uint64_t us = usec_now();
	snprintf(b, sizeof b, "Time: %llu.%06llu\n", static_cast<unsigned long long>(us / 1000000),
	         static_cast<unsigned long long>(us % 1000000));
	s += b;
	s += "Machine: " + machine.name + "\n";
	s += "Reason: " + reason + "\n";
	snprintf(b, sizeof b, "Ring: %s, request %llu, pid %d\nBatch: 0x%08llx, %u bytes\n",
	         kRingNames[r.ring], static_cast<unsigned long long>(r.serial), r.pid,
	         static_cast<unsigned long long>(r.batch_addr), r.batch_len);
	s += b;
	s += "Commands:\n";
	auto it = gtt_space.upper_bound(r.batch_addr);
	if (it != gtt_space.begin()) {
		--it;
		Obj *o = it->second;
		uint64_t off = r.batch_addr - it->first;
		std::vector<uint32_t> dw;
		for (uint64_t a = off; a + 4 <= o->size && dw.size() < 32 && a < off + r.batch_len; a += 4) {
			uint32_t v = 0;
			if (o->userptr)
				user_read(o->upid, o->uaddr + a, &v, 4);
			else if (gpu_store(*o))
				memcpy(&v, gpu_store(*o) + a, 4);
			dw.push_back(v);
		}
		for (size_t i = 0; i < dw.size(); i++) {
			snprintf(b, sizeof b, "%s%08x", i % 8 ? " " : (i ? "\n  " : "  "), dw[i]);
			s += b;
		}
		s += "\n";
	}
	error_state = s;
}

// ---- command execution ------------------------------------------------------------

namespace {

// One run of a request's batch: the commands, their effects on the objects'
// GPU stores (when apply is set) and their cost.
struct Run {
	Model &m;
	GpuRequest &r;
	bool apply;
	double cost = 0;   // seconds
	std::string fault; // a GPU fault: the request is cut short
	std::string loop;  // the batch never ends
	// User-memory objects, read once per run and written back at its end.
	std::map<Obj *, std::pair<std::vector<char>, bool>> user;

	int gen() const { return m.machine.gen; }

	// The last object resolved: a batch's dwords come from one object.
	Obj *last = nullptr;
	uint64_t last_base = 0;

	// The object and offset of GPU address a, when [a, a + len) lies inside
	// one bound object.
	Obj *resolve(uint64_t a, uint64_t len, uint64_t &off)
	{
		if (last && a >= last_base && a - last_base + len <= last->size && a - last_base + len >= len) {
			off = a - last_base;
			return last;
		}
		auto it = m.gtt_space.upper_bound(a);
		if (it == m.gtt_space.begin())
			return nullptr;
		--it;
		Obj *o = it->second;
		off = a - it->first;
		if (off + len > o->size || off + len < off)
			return nullptr;
		last = o;
		last_base = it->first;
		return o;
	}

	char *mem(Obj *o)
	{
		if (!o->userptr)
			return m.gpu_store(*o);
		auto it = user.find(o);
		if (it == user.end()) {
			std::vector<char> b(o->size);
			if (user_read(o->upid, o->uaddr, b.data(), b.size()) != 0)
				return nullptr;
			it = user.emplace(o, std::make_pair(std::move(b), false)).first;
		}
		return it->second.first.data();
	}

	bool writable(Obj *o)
	{
		if (o->userptr && o->ureadonly)
			return false;
		if (o->userptr)
			user[o].second = true;
		return true;
	}

	void finish()
	{
		for (auto &[o, b] : user)
			if (b.second && apply)
				user_write(o->upid, o->uaddr, b.first.data(), b.first.size());
	}

	bool read_dw(uint64_t a, uint32_t &v)
	{
		uint64_t off;
		Obj *o = resolve(a, 4, off);
		char *p = o ? mem(o) : nullptr;
		if (!p)
			return false;
		memcpy(&v, p + off, 4);
		return true;
	}

	bool bad(const std::string &why)
	{
		fault = why;
		return false;
	}

	// A surface of a blit: its object, where it starts, its pitch in bytes
	// and its layout.
	struct Surf {
		Obj *o = nullptr;
		char *p = nullptr;
		uint64_t base = 0;
		uint64_t pitch = 0;
		uint32_t tiling = 0;
	};

	bool surface(uint64_t addr, uint32_t pitch_field, bool tiled_bit, bool ignore_tiling, Surf &s,
	             const char *what)
	{
		uint64_t off;
		Obj *o = resolve(addr, 1, off);
		if (!o)
			return bad(std::string(what) + " address outside every bound object");
		s.o = o;
		s.base = off;
		s.p = mem(o);
		if (!s.p)
			return bad(std::string(what) + " object has no pages");
		bool tiled;
		if (gen() >= 4) {
			tiled = tiled_bit;
			s.pitch = tiled ? pitch_field * 4ull : pitch_field;
		} else {
			tiled = o->tiling != 0; // the fence decides below generation 4
			s.pitch = pitch_field;
		}
		if (tiled && !ignore_tiling) {
			s.tiling = o->tiling == 2 ? 2 : 1;
			TileGeom g = tile_geom(gen(), s.tiling);
			if (s.pitch % g.w)
				return bad(std::string(what) + " tiled pitch not a multiple of the tile width");
		}
		return true;
	}

	uint64_t at(const Surf &s, uint64_t xb, uint64_t y)
	{
		if (s.tiling)
			return s.base + tiled_offset(gen(), s.tiling, s.pitch, xb, y);
		return s.base + y * s.pitch + xb;
	}

	// Every byte of rows y1..y2-1, bytes xb1..xb2-1, inside the object.
	// In each layout a byte's offset grows with x and with y, so the two
	// corners bound the rectangle.
	bool rows_inside(const Surf &s, int64_t xb1, int64_t xb2, int64_t y1, int64_t y2, const char *what)
	{
		if (xb1 < 0 || y1 < 0 ||
		    at(s, static_cast<uint64_t>(xb2 - 1), static_cast<uint64_t>(y2 - 1)) >= s.o->size ||
		    at(s, static_cast<uint64_t>(xb1), static_cast<uint64_t>(y1)) >= s.o->size)
			return bad(std::string(what) + " rectangle outside its object");
		return true;
	}

	// Bytes of a row that lie together in the pages of a tiled surface.
	uint64_t run_of(const Surf &s) const
	{
		return (s.tiling == 2 && gen() != 2) ? 16 : tile_geom(gen(), s.tiling).w;
	}

	static int cpp_of(uint32_t br13)
	{
		switch ((br13 >> 24) & 3) {
		case 0: return 1;
		case 1:
		case 2: return 2;
		default: return 4;
		}
	}

	// Which bytes of a pixel the blit writes: at 32 bits per pixel the
	// alpha and colour write enables choose; otherwise every byte.
	static uint32_t write_mask(uint32_t cmd, int cpp)
	{
		if (cpp != 4)
			return 0xffffffffu;
		return ((cmd & (1u << 21)) ? 0xff000000u : 0) | ((cmd & (1u << 20)) ? 0x00ffffffu : 0);
	}

	static void put(char *dst, const char *src, int cpp, uint32_t mask)
	{
		if (mask == 0xffffffffu) {
			memcpy(dst, src, cpp);
			return;
		}
		for (int i = 0; i < cpp; i++)
			if (mask & (0xffu << (8 * i)))
				dst[i] = src[i];
	}

	void clip(uint32_t br13, int32_t &x1, int32_t &y1, int32_t &x2, int32_t &y2)
	{
		if (!(br13 & (1u << 30)))
			return;
		Ring &rg = m.rings[r.ring];
		x1 = std::max(x1, rg.clip_x1);
		y1 = std::max(y1, rg.clip_y1);
		x2 = std::min(x2, rg.clip_x2);
		y2 = std::min(y2, rg.clip_y2);
	}

	uint64_t addr_at(const std::vector<uint32_t> &d, size_t i)
	{
		uint64_t a = d[i];
		if (gen() >= 8)
			a |= static_cast<uint64_t>(d[i + 1] & 0xffff) << 32;
		return a;
	}

	bool fill(uint32_t cmd, uint32_t br13, const Surf &s, int32_t x1, int32_t y1, int32_t x2,
	          int32_t y2, uint32_t colour, bool bytes_wide)
	{
		int cpp = cpp_of(br13);
		uint32_t rop = (br13 >> 16) & 0xff;
		if (rop != 0xF0 && rop != 0x00)
			return bad("unsupported raster operation for a fill");
		if (m.fault("blit-drops-last-row") && y2 > y1) {
			m.hit("blit-drops-last-row");
			y2--;
		}
		if (x2 <= x1 || y2 <= y1)
			return true;
		int64_t xb1 = bytes_wide ? x1 : static_cast<int64_t>(x1) * cpp;
		int64_t xb2 = bytes_wide ? x2 : static_cast<int64_t>(x2) * cpp;
		if (!rows_inside(s, xb1, xb2, y1, y2, "destination"))
			return false;
		uint64_t px = static_cast<uint64_t>(y2 - y1) * static_cast<uint64_t>((xb2 - xb1) / cpp);
		cost += static_cast<double>(px) / m.machine.fill_px_per_s;
		if (!apply)
			return true;
		if (!writable(s.o))
			return bad("write to a read-only object");
		if (m.fault("fill-wrong-colour")) {
			m.hit("fill-wrong-colour");
			colour = ~colour;
		}
		uint32_t v = rop == 0x00 ? 0 : colour;
		char pat[4];
		memcpy(pat, &v, 4);
		uint32_t mask = write_mask(cmd, cpp);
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

	bool copy(uint32_t cmd, uint32_t br13, const Surf &d, const Surf &sr, int32_t x1, int32_t y1,
	          int32_t x2, int32_t y2, int32_t sx, int32_t sy)
	{
		int cpp = cpp_of(br13);
		uint32_t rop = (br13 >> 16) & 0xff;
		if (rop != 0xCC && rop != 0x00)
			return bad("unsupported raster operation for a copy");
		int32_t ox = x1, oy = y1;
		clip(br13, x1, y1, x2, y2);
		sx += x1 - ox;
		sy += y1 - oy;
		if (m.fault("blit-drops-last-row") && y2 > y1) {
			m.hit("blit-drops-last-row");
			y2--;
		}
		if (x2 <= x1 || y2 <= y1)
			return true;
		int64_t w = x2 - x1, h = y2 - y1;
		if (!rows_inside(d, static_cast<int64_t>(x1) * cpp, static_cast<int64_t>(x2) * cpp, y1, y2,
		                 "destination"))
			return false;
		if (rop == 0xCC && !rows_inside(sr, static_cast<int64_t>(sx) * cpp,
		                                static_cast<int64_t>(sx + w) * cpp, sy, sy + h, "source"))
			return false;
		// The stress machine skips the pixel work of copies, and its time.
		if (!m.machine.copy_pixels)
			return true;
		cost += static_cast<double>(w * h) / m.machine.copy_px_per_s;
		if (!apply)
			return true;
		if (!writable(d.o))
			return bad("write to a read-only object");
		uint64_t rowb = static_cast<uint64_t>(w) * cpp;
		uint32_t mask = write_mask(cmd, cpp);
		auto src_row = [&](char *row, int64_t y) {
			if (rop == 0x00) {
				memset(row, 0, rowb);
			} else if (!sr.tiling) {
				memcpy(row, sr.p + at(sr, static_cast<uint64_t>(sx) * cpp, static_cast<uint64_t>(sy + y)), rowb);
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
				uint64_t xb = static_cast<uint64_t>(x1) * cpp, done = 0, span = d.tiling ? run_of(d) : (1ull << 62);
				while (done < rowb) {
					uint64_t n = std::min(rowb - done, span - (xb + done) % span);
					memcpy(d.p + at(d, xb + done, static_cast<uint64_t>(y1 + y)), row + done, n);
					done += n;
				}
				return;
			}
			for (int64_t x = 0; x < w; x++)
				put(d.p + at(d, static_cast<uint64_t>(x1 + x) * cpp, static_cast<uint64_t>(y1 + y)), row + x * cpp,
				    cpp, mask);
		};
		// Within one object the source is read whole before the destination
		// is written, so that a copy between overlapping rectangles gives
		// what the source held; between two objects row by row will do.
		// Rectangles that share no byte are copied straight, span by span.
		if (rop == 0xCC && mask == 0xffffffffu && (sr.o != d.o || disjoint(d, sr, x1, y1, sx, sy, w, h, cpp))) {
			uint64_t dxb = static_cast<uint64_t>(x1) * cpp, sxb = static_cast<uint64_t>(sx) * cpp;
			uint64_t dspan = d.tiling ? run_of(d) : (1ull << 62), sspan = sr.tiling ? run_of(sr) : (1ull << 62);
			for (int64_t y = 0; y < h; y++)
				for (uint64_t done = 0; done < rowb;) {
					uint64_t n = std::min({rowb - done, dspan - (dxb + done) % dspan, sspan - (sxb + done) % sspan});
					memcpy(d.p + at(d, dxb + done, static_cast<uint64_t>(y1 + y)),
					       sr.p + at(sr, sxb + done, static_cast<uint64_t>(sy + y)), n);
					done += n;
				}
			return true;
		}
		static thread_local std::vector<char> tmp;
		if (rop == 0xCC && sr.o == d.o) {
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

	// Whether two w x h rectangles of one object share no byte: only said
	// of surfaces with one layout whose rows stay within the pitch, where
	// distinct pixels are distinct bytes.
	static bool disjoint(const Surf &d, const Surf &s, int64_t dx, int64_t dy, int64_t sx, int64_t sy, int64_t w,
	                     int64_t h, int cpp)
	{
		if (d.base != s.base || d.pitch != s.pitch || d.tiling != s.tiling || d.pitch == 0)
			return false;
		if (static_cast<uint64_t>((dx + w) * cpp) > d.pitch || static_cast<uint64_t>((sx + w) * cpp) > s.pitch)
			return false;
		return dx + w <= sx || sx + w <= dx || dy + h <= sy || sy + h <= dy;
	}

	static int32_t lo16(uint32_t v) { return static_cast<int16_t>(v & 0xffff); }
	static int32_t hi16(uint32_t v) { return static_cast<int16_t>(v >> 16); }

	// A 2D command at a of n dwords (already read into d).
	bool blit(uint32_t op, const std::vector<uint32_t> &d)
	{
		uint32_t cmd = d[0];
		int g8 = gen() >= 8 ? 1 : 0;
		switch (op) {
		case 0x53: { // XY_SRC_COPY_BLT
			uint32_t br13 = d[1];
			Surf dst, src;
			bool ignore = m.fault("copy-ignores-src-tiling") && (cmd & (1u << 15));
			if (ignore)
				m.hit("copy-ignores-src-tiling");
			if (!surface(addr_at(d, 4), br13 & 0xffff, cmd & (1u << 11), false, dst, "destination"))
				return false;
			uint32_t rop = (br13 >> 16) & 0xff;
			if (rop == 0xCC &&
			    !surface(addr_at(d, 7 + g8), d[6 + g8] & 0xffff, cmd & (1u << 15), ignore, src, "source"))
				return false;
			return copy(cmd, br13, dst, src, lo16(d[2]), hi16(d[2]), lo16(d[3]), hi16(d[3]),
			            lo16(d[5 + g8]), hi16(d[5 + g8]));
		}
		case 0x50: { // XY_COLOR_BLT
			uint32_t br13 = d[1];
			Surf dst;
			if (!surface(addr_at(d, 4), br13 & 0xffff, cmd & (1u << 11), false, dst, "destination"))
				return false;
			int32_t x1 = lo16(d[2]), y1 = hi16(d[2]), x2 = lo16(d[3]), y2 = hi16(d[3]);
			clip(br13, x1, y1, x2, y2);
			return fill(cmd, br13, dst, x1, y1, x2, y2, d[5 + g8], false);
		}
		case 0x40: { // COLOR_BLT: a linear fill, width in bytes
			uint32_t br13 = d[1];
			Surf dst;
			if (!surface(addr_at(d, 3), br13 & 0xffff, false, false, dst, "destination"))
				return false;
			int32_t rows = static_cast<int32_t>(d[2] >> 16), bytes = static_cast<int32_t>(d[2] & 0xffff);
			return fill(cmd, br13, dst, 0, 0, bytes, rows, d[4 + g8], true);
		}
		case 0x03: { // XY_SETUP_CLIP_BLT
			Ring &rg = m.rings[r.ring];
			if (apply) {
				rg.clip_x1 = lo16(d[1]);
				rg.clip_y1 = hi16(d[1]);
				rg.clip_x2 = lo16(d[2]);
				rg.clip_y2 = hi16(d[2]);
			}
			return true;
		}
		}
		return bad("unknown 2D opcode");
	}

	// Executes the batch; false when it faulted or loops.
	void execute()
	{
		uint64_t a = r.batch_addr;
		std::set<uint64_t> jumps;
		char b[96];
		for (uint64_t steps = 0;; steps++) {
			uint32_t c;
			if (steps > (1u << 24)) {
				loop = "the batch runs without end";
				return;
			}
			if (!read_dw(a, c)) {
				snprintf(b, sizeof b, "ran off the batch at 0x%08llx", static_cast<unsigned long long>(a));
				fault = b;
				return;
			}
			uint32_t client = c >> 29;
			uint32_t len; // dwords of the command
			std::vector<uint32_t> d;
			auto fetch = [&](uint32_t n) {
				d.resize(n);
				for (uint32_t i = 0; i < n; i++)
					if (!read_dw(a + 4 * i, d[i])) {
						snprintf(b, sizeof b, "ran off the batch at 0x%08llx",
						         static_cast<unsigned long long>(a + 4 * i));
						fault = b;
						return false;
					}
				return true;
			};
			auto malformed = [&](const char *why) {
				snprintf(b, sizeof b, "%s: 0x%08x at 0x%08llx", why, c, static_cast<unsigned long long>(a));
				fault = b;
			};
			if (client == 0) {
				uint32_t op = (c >> 23) & 0x3f;
				switch (op) {
				case 0x00: // MI_NOOP
				case 0x04: // MI_FLUSH
					a += 4;
					continue;
				case 0x0A: // MI_BATCH_BUFFER_END
					return;
				case 0x20: { // MI_STORE_DATA_IMM
					uint32_t l = c & 0x3f;
					bool ok = gen() >= 8 ? (l == 2 || l == 3) : gen() >= 4 ? l == 2 : l == 1;
					if (!ok)
						return malformed("store-dword length field wrong for the generation");
					len = l + 2;
					if (!fetch(len))
						return;
					uint64_t addr = gen() >= 8 ? addr_at(d, 1) : gen() >= 4 ? d[2] : d[1];
					uint32_t first = gen() >= 8 ? 3 : gen() >= 4 ? 3 : 2;
					uint32_t n = len - first;
					uint64_t off;
					Obj *o = (addr & 3) ? nullptr : resolve(addr, 4ull * n, off);
					if (!o)
						return malformed("store-dword address outside every bound object");
					if (apply) {
						char *p = mem(o);
						if (!p || !writable(o))
							return malformed("store-dword to a read-only object");
						memcpy(p + off, &d[first], 4ull * n);
					}
					a += 4ull * len;
					continue;
				}
				case 0x22: { // MI_LOAD_REGISTER_IMM
					uint32_t l = c & 0xff;
					if (!(l & 1))
						return malformed("load-register length field not odd");
					len = l + 2;
					if (!fetch(len))
						return;
					if (apply)
						for (uint32_t i = 1; i + 1 < len; i += 2)
							m.registers[d[i] & 0x7ffffc] = d[i + 1];
					a += 4ull * len;
					continue;
				}
				case 0x31: { // MI_BATCH_BUFFER_START
					uint32_t l = c & 0xff;
					if (l != (gen() >= 8 ? 1u : 0u))
						return malformed("batch-start length field wrong for the generation");
					len = l + 2;
					if (!fetch(len))
						return;
					uint64_t target = addr_at(d, 1);
					if (gen() < 8)
						target = d[1];
					target &= ~3ull;
					if (!jumps.insert(target).second || target == a) {
						snprintf(b, sizeof b, "batch loops: jump to 0x%08llx",
						         static_cast<unsigned long long>(target));
						loop = b;
						return;
					}
					a = target;
					continue;
				}
				}
				return malformed("unknown command");
			}
			if (client == 2) {
				// Before the blitter ring existed the render ring took 2D
				// commands; from generation 6 on only the blitter does.
				bool ring_ok = r.ring == 2 || (r.ring == 0 && gen() < 6);
				if (!ring_ok)
					return malformed("2D command on a ring without a blitter");
				uint32_t op = (c >> 22) & 0x7f;
				uint32_t want;
				switch (op) {
				case 0x53: want = gen() >= 8 ? 8 : 6; break;
				case 0x50: want = gen() >= 8 ? 5 : 4; break;
				case 0x40: want = gen() >= 8 ? 4 : 3; break;
				case 0x03: want = 1; break;
				default: return malformed("unknown 2D command");
				}
				if ((c & 0xff) != want)
					return malformed("2D length field wrong for the generation");
				len = want + 2;
				if (!fetch(len))
					return;
				if (!blit(op, d)) {
					snprintf(b, sizeof b, " (command 0x%08x at 0x%08llx)", c, static_cast<unsigned long long>(a));
					fault += b;
					return;
				}
				a += 4ull * len;
				continue;
			}
			if (client == 3 && r.ring == 0 && (c & 0xffff0000u) == 0x79060000u) {
				// The polygon-stipple offset the batch code appends on
				// generation 5: two dwords, no effect here.
				if ((c & 0xff) != 0)
					return malformed("3D state length field wrong");
				a += 8;
				continue;
			}
			return malformed("unknown command");
		}
	}
};

void wait_until(Model &m, Ring &rg, std::unique_lock<std::mutex> &lk, Clock::time_point t)
{
	while (!m.stopping && Clock::now() < t) {
		if (t == Clock::time_point::max())
			rg.cv.wait(lk);
		else
			rg.cv.wait_until(lk, t);
	}
}

} // namespace

void Model::engine(int ri)
{
	Ring &rg = rings[ri];
	std::unique_lock<std::mutex> lk(mu);
	for (;;) {
		rg.cv.wait(lk, [&] { return stopping || !rg.queue.empty(); });
		if (stopping)
			return;
		GpuRequestRef r = rg.queue.front();
		// Other rings' work must have started, so that its end is known.
		rg.cv.wait(lk, [&] {
			return stopping || std::all_of(r->deps.begin(), r->deps.end(),
			                               [](const GpuRequestRef &d) { return d->started; });
		});
		if (stopping)
			return;
		Clock::time_point start = std::max(r->submit + std::chrono::microseconds(machine.latency_us), rg.last_end);
		for (auto &d : r->deps)
			start = std::max(start, d->end);
		wait_until(*this, rg, lk, start);
		// A dependency that hangs ends by its reset.
		rg.cv.wait(lk, [&] {
			return stopping || std::all_of(r->deps.begin(), r->deps.end(), [&](const GpuRequestRef &d) {
				       return done(*d, Clock::now());
			       });
		});
		if (stopping)
			return;
		r->start = start;
		std::string hang_reason;
		bool ring_stopped = (ring_stop >> ri) & 1;
		bool early = fault("early-completion");
		Run run{*this, *r, !early};
		if (ring_stopped) {
			hang_reason = std::string(kRingNames[ri]) + " ring stopped";
		} else {
			run.execute();
			run.finish();
			if (!run.loop.empty())
				hang_reason = run.loop;
		}
		auto publish = [&] {
			r->started = true;
			rg.queue.pop_front();
			rg.active.push_back(r);
			if (r->end != Clock::time_point::max())
				rg.last_end = r->end;
			last_gpu_activity = std::max(last_gpu_activity, std::min(r->end, Clock::now() + std::chrono::hours(1)));
			// A request that never ends counts as busy until a reset would come.
			note_busy(r->start, std::min(r->end, Clock::now() + std::chrono::milliseconds(machine.hangcheck_ms)));
			changed.notify_all();
			kick_engines();
			wake_all();
		};
		auto cost = std::chrono::nanoseconds(static_cast<int64_t>(run.cost * 1e9));
		if (hang_reason.empty()) {
			if (!run.fault.empty()) {
				r->error = true;
				gpu_faults++;
				capture_error(*r, "GPU fault: " + run.fault);
				kmsg_add(3, std::string("zq70 0000:00:02.0: GPU fault on ") + kRingNames[ri] + " ring: " + run.fault);
			}
			if (early) {
				// The request reports its end before its effects land: they
				// come its cost after it says it is done (at least a
				// millisecond, so that even a small request shows it).
				hit("early-completion");
				r->end = start;
				r->effects_pending = true;
				publish();
				wait_until(*this, rg, lk, Clock::now() + std::max<Clock::duration>(cost, std::chrono::milliseconds(1)));
				Run late{*this, *r, true};
				late.execute();
				late.finish();
				r->effects_pending = false;
				changed.notify_all();
				wake_all();
			} else {
				r->end = start + cost;
				publish();
			}
			retire();
			continue;
		}
		// A hang: nothing more happens on this ring until the hang check
		// resets it.
		r->hang = true;
		bool undetected = fault("hang-undetected");
		if (undetected)
			hit("hang-undetected");
		r->end = undetected ? Clock::time_point::max() : start + std::chrono::milliseconds(machine.hangcheck_ms);
		publish();
		wait_until(*this, rg, lk, r->end);
		if (stopping)
			return;
		hangs++;
		r->error = true;
		capture_error(*r, "GPU hang: " + hang_reason);
		char b[256];
		snprintf(b, sizeof b,
		         "zq70 0000:00:02.0: GPU HANG on %s ring: request %llu of pid %d, reason: %s, action: reset",
		         kRingNames[ri], static_cast<unsigned long long>(r->serial), r->pid, hang_reason.c_str());
		kmsg_add(6, b);
		if (ring_stopped && !(ring_stop & 0x40000000u))
			kmsg_add(3, std::string("zq70 0000:00:02.0: ") + kRingNames[ri] + " ring stopped, resetting the GPU");
		// The context that hung counts it; a second hang within the ban
		// period bans it (0 never bans). A hang through a stopped ring
		// counts only when the ring stop allows bans.
		File *f = file(r->file_id);
		if (f && (!ring_stopped || (ring_stop & 0x80000000u))) {
			auto it = f->contexts.find(r->ctx);
			if (it != f->contexts.end()) {
				Context &cx = it->second;
				auto now = Clock::now();
				if (cx.ban_period != 0 && cx.hung &&
				    now - cx.last_hang < std::chrono::seconds(static_cast<int64_t>(cx.ban_period))) {
					cx.banned = true;
					snprintf(b, sizeof b, "zq70 0000:00:02.0: context %u of pid %d banned", r->ctx, r->pid);
					kmsg_add(6, b);
				}
				cx.hung = true;
				cx.last_hang = now;
			}
		}
		r->end = Clock::now();
		rg.last_end = r->end;
		r->finished = true;
		changed.notify_all();
		kick_engines();
		wake_all();
		retire();
	}
}

void Model::kick_engines(bool all)
{
	for (Ring &rg : rings)
		if (all || (!rg.queue.empty() && !rg.queue.front()->deps.empty()))
			rg.cv.notify_all();
}

void Model::start_engines()
{
	const Machine &mc = machine;
	bool present[4] = {true, mc.has_bsd, mc.has_blt, mc.has_vebox};
	for (int i = 0; i < 4; i++) {
		rings[i].name = kRingNames[i];
		rings[i].present = present[i];
		if (present[i])
			std::thread([this, i] { engine(i); }).detach();
	}
}

void Model::stop_engines()
{
	std::lock_guard<std::mutex> lk(mu);
	stopping = true;
	changed.notify_all();
	kick_engines(true);
}

} // namespace emu
