// Checks of the emulated GPU, run under zq70-emu: batches built by hand and
// submitted through raw ioctls, their results compared with a CPU
// reference, and the timing of busy, wait and set-domain against the
// model's own clock. Each group is one ctest test on its own machine; the
// FaultSwitch group runs once per fault, with the fault's name in
// EMU_FAULT, and checks that the fault changes what it names and nothing
// else.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xf86drm.h>

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelto_pciids.h"
#include "zq70_drm.h"
#include "drm/records.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t BB_END = 0x05000000;
constexpr uint32_t XY_SRC_COPY = 0x54C00000;
constexpr uint32_t XY_COLOR = 0x54000000;
constexpr uint32_t COLOR_BLT = 0x50000000;
constexpr uint32_t SETUP_CLIP = 0x40C00001;
constexpr uint32_t WRITE_ALPHA = 1u << 21, WRITE_RGB = 1u << 20;
constexpr uint32_t SRC_TILED = 1u << 15, DST_TILED = 1u << 11;
constexpr uint32_t RENDER = ZQ70_GEM_DOMAIN_RENDER;

using emu::rec::kIoctlUserptr;
using emu::rec::zq70_gem_userptr;

std::string active_fault()
{
	const char *f = getenv("EMU_FAULT");
	return f ? f : "";
}
bool faulty(const char *name) { return active_fault() == name; }

// Addresses learnt from earlier executions: a batch that uses them carries
// presumed-correct relocations, which the kernel does not apply.
std::map<uint32_t, uint64_t> g_known;

struct Dev {
	int fd = -1;
	int gen = 0;
	int blit_ring = 0; // where the 2D commands go on this machine
	Dev()
	{
		g_known.clear(); // a new file: its handles name other objects
		fd = open("/dev/dri/card0", O_RDWR);
		int id = 0, blt = 0;
		drm_zq70_getparam_t g{ZQ70_PARAM_CHIPSET_ID, &id};
		ioctl(fd, DRM_IOCTL_ZQ70_GETPARAM, &g);
		drm_zq70_getparam_t b{ZQ70_PARAM_HAS_BLT, &blt};
		ioctl(fd, DRM_IOCTL_ZQ70_GETPARAM, &b);
		gen = zelto_pciid_gen(static_cast<uint32_t>(id));
		blit_ring = blt ? ZQ70_EXEC_BLT : ZQ70_EXEC_DEFAULT;
	}
	~Dev() { close(fd); }

	uint32_t bo(uint64_t size)
	{
		drm_zq70_gem_create c{};
		c.size = size;
		EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CREATE, &c), 0);
		return c.handle;
	}
	void close_bo(uint32_t h)
	{
		drm_gem_close c{h, 0};
		ioctl(fd, DRM_IOCTL_GEM_CLOSE, &c);
	}
	void write(uint32_t h, uint64_t off, const void *p, uint64_t n)
	{
		drm_zq70_gem_pwrite w{h, 0, off, n, reinterpret_cast<uint64_t>(p)};
		ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &w), 0);
	}
	std::vector<uint8_t> read(uint32_t h, uint64_t n, uint64_t off = 0)
	{
		std::vector<uint8_t> v(n);
		drm_zq70_gem_pread r{h, 0, off, n, reinterpret_cast<uint64_t>(v.data())};
		EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PREAD, &r), 0);
		return v;
	}
	bool busy(uint32_t h)
	{
		drm_zq70_gem_busy b{h, 0};
		EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_BUSY, &b), 0);
		return b.busy != 0;
	}
	int wait(uint32_t h, int64_t &timeout)
	{
		drm_zq70_gem_wait w{h, 0, timeout};
		int r = drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_WAIT, &w);
		timeout = w.timeout_ns;
		return r == 0 ? 0 : -errno;
	}
	void sync(uint32_t h)
	{
		int64_t t = -1;
		EXPECT_EQ(wait(h, t), 0);
	}
	int set_domain(uint32_t h, uint32_t read, uint32_t write)
	{
		drm_zq70_gem_set_domain d{h, read, write};
		return drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_SET_DOMAIN, &d) == 0 ? 0 : -errno;
	}
	void tiling(uint32_t h, uint32_t mode, uint32_t stride)
	{
		drm_zq70_gem_set_tiling t{h, mode, stride, 0};
		ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_SET_TILING, &t), 0);
		ASSERT_EQ(t.tiling_mode, mode);
	}
	int caching(uint32_t h, uint32_t level)
	{
		local_drm_zq70_gem_caching c{h, level};
		return ioctl(fd, DRM_IOCTL_ZQ70_GEM_SET_CACHING, &c) == 0 ? 0 : -errno;
	}
	void *mmap_cpu(uint32_t h, uint64_t size)
	{
		drm_zq70_gem_mmap m{h, 0, 0, size, 0};
		EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MMAP, &m), 0);
		return reinterpret_cast<void *>(m.addr_ptr);
	}
	void *mmap_gtt(uint32_t h, uint64_t size)
	{
		drm_zq70_gem_mmap_gtt m{h, 0, 0};
		EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MMAP_GTT, &m), 0);
		void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(m.offset));
		EXPECT_NE(p, MAP_FAILED);
		return p;
	}
};

// A batch built by hand: dwords and the relocations in them.
struct Batch {
	int gen;
	std::vector<uint32_t> dw;
	std::vector<drm_zq70_gem_relocation_entry> rel;
	explicit Batch(int g) : gen(g) {}
	Batch &operator<<(uint32_t v)
	{
		dw.push_back(v);
		return *this;
	}
	Batch &reloc(uint32_t target, bool write, uint32_t delta = 0)
	{
		auto k = g_known.find(target);
		uint64_t presumed = k == g_known.end() ? 0 : k->second;
		uint64_t v = k == g_known.end() ? 0 : presumed + delta;
		rel.push_back({target, delta, dw.size() * 4, presumed, RENDER, write ? RENDER : 0u});
		dw.push_back(static_cast<uint32_t>(v));
		if (gen >= 8)
			dw.push_back(static_cast<uint32_t>(v >> 32));
		return *this;
	}
	void end()
	{
		dw.push_back(BB_END);
		if (dw.size() & 1)
			dw.push_back(0);
	}
};

struct ExecResult {
	int err = 0;
	uint32_t batch = 0;
	std::vector<drm_zq70_gem_exec_object2> objs;
};

// Submits b (terminated here) with the given objects before the batch.
// plain: the ioctl call itself, which returns EINTR (drmIoctl repeats).
// flags: each target's exec-object flags, where given.
ExecResult submit(Dev &d, Batch b, const std::vector<uint32_t> &targets, int ring, bool keep_batch = false,
                  bool plain = false, const std::vector<uint64_t> &flags = {})
{
	b.end();
	ExecResult r;
	r.batch = d.bo((b.dw.size() * 4 + 4095) & ~4095ul);
	d.write(r.batch, 0, b.dw.data(), b.dw.size() * 4);
	for (size_t i = 0; i < targets.size(); i++) {
		drm_zq70_gem_exec_object2 o{};
		o.handle = targets[i];
		o.flags = i < flags.size() ? flags[i] : 0;
		r.objs.push_back(o);
	}
	drm_zq70_gem_exec_object2 bo{};
	bo.handle = r.batch;
	bo.relocation_count = static_cast<uint32_t>(b.rel.size());
	bo.relocs_ptr = reinterpret_cast<uint64_t>(b.rel.data());
	r.objs.push_back(bo);
	drm_zq70_gem_execbuffer2 eb{};
	eb.buffers_ptr = reinterpret_cast<uint64_t>(r.objs.data());
	eb.buffer_count = static_cast<uint32_t>(r.objs.size());
	eb.batch_len = static_cast<uint32_t>(b.dw.size() * 4);
	eb.flags = static_cast<uint64_t>(ring);
	r.err = (plain ? ioctl(d.fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &eb) : drmIoctl(d.fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &eb)) == 0
	            ? 0
	            : errno;
	if (!keep_batch) {
		d.close_bo(r.batch);
		r.batch = 0;
	}
	return r;
}

// Binds h and remembers its address (objects stay where they are on the
// default machine).
void pin(Dev &d, uint32_t h)
{
	ExecResult r = submit(d, Batch(d.gen), {h}, ZQ70_EXEC_DEFAULT);
	ASSERT_EQ(r.err, 0);
	g_known[h] = r.objs[0].offset;
}

// MI_STORE_DATA_IMM of one dword to target + delta, in the generation's form.
void store_dword(Batch &b, uint32_t target, uint32_t delta, uint32_t value)
{
	b << (b.gen >= 4 ? 0x10400002u : 0x10400001u);
	if (b.gen >= 4 && b.gen < 8)
		b << 0;
	b.reloc(target, true, delta) << value;
}

uint32_t word_at(Dev &d, uint32_t h, uint64_t off)
{
	uint32_t v;
	memcpy(&v, d.read(h, 4, off).data(), 4);
	return v;
}

std::string slurp(const char *path);
void put(const char *path, const char *text);
extern const char *const kErrorState;
double ms_since(Clock::time_point t);
void on_signal(int);

// ---- the blitter's commands, and the CPU reference ---------------------------

struct Layout {
	uint32_t pitch; // bytes
	uint32_t tiling;
};

uint64_t ref_offset(const Layout &l, uint64_t xb, uint64_t y)
{
	if (l.tiling == ZQ70_TILING_X) {
		uint64_t tile = (y / 8) * (l.pitch / 512) + xb / 512;
		return tile * 4096 + (y % 8) * 512 + xb % 512;
	}
	if (l.tiling == ZQ70_TILING_Y) {
		uint64_t tile = (y / 32) * (l.pitch / 128) + xb / 128;
		return tile * 4096 + (xb % 128) / 16 * 512 + (y % 32) * 16 + xb % 16;
	}
	return y * l.pitch + xb;
}

struct BlitCase {
	const char *name;
	bool fill; // XY_COLOR_BLT, else XY_SRC_COPY_BLT
	int cpp;
	uint32_t rop;
	Layout dst, src;
	int x1, y1, x2, y2, sx, sy;
	uint32_t mask = WRITE_ALPHA | WRITE_RGB;
	bool same_object = false;
};

uint32_t depth_bits(int cpp) { return cpp == 1 ? 0 : cpp == 2 ? 1u << 24 : 3u << 24; }

uint32_t pitch_field(const Dev &d, const Layout &l) { return (d.gen >= 4 && l.tiling) ? l.pitch / 4 : l.pitch; }

void ref_blit(const BlitCase &c, std::vector<uint8_t> &dst, const std::vector<uint8_t> &src, uint32_t colour)
{
	std::vector<uint8_t> snap = src; // the source as it was
	for (int y = c.y1; y < c.y2; y++)
		for (int x = c.x1; x < c.x2; x++)
			for (int i = 0; i < c.cpp; i++) {
				if (c.cpp == 4 && i == 3 && !(c.mask & WRITE_ALPHA))
					continue;
				if (c.cpp == 4 && i < 3 && !(c.mask & WRITE_RGB))
					continue;
				uint8_t v;
				if (c.rop == 0x00)
					v = 0;
				else if (c.fill)
					v = static_cast<uint8_t>(colour >> (8 * i));
				else
					v = snap[ref_offset(c.src, static_cast<uint64_t>(c.sx + x - c.x1) * c.cpp + i,
					                    static_cast<uint64_t>(c.sy + y - c.y1))];
				dst[ref_offset(c.dst, static_cast<uint64_t>(x) * c.cpp + i, static_cast<uint64_t>(y))] = v;
			}
}

void emit_blit(Dev &d, Batch &b, const BlitCase &c, uint32_t dst, uint32_t src, uint32_t colour)
{
	uint32_t br13 = depth_bits(c.cpp) | c.rop << 16 | pitch_field(d, c.dst);
	uint32_t tl = static_cast<uint32_t>(c.y1) << 16 | static_cast<uint32_t>(c.x1);
	uint32_t br = static_cast<uint32_t>(c.y2) << 16 | static_cast<uint32_t>(c.x2);
	bool g4 = d.gen >= 4;
	if (c.fill) {
		b << (XY_COLOR | c.mask | (g4 && c.dst.tiling ? DST_TILED : 0) | (d.gen >= 8 ? 5 : 4)) << br13 << tl << br;
		b.reloc(dst, true) << colour;
	} else {
		uint32_t tb = (g4 && c.dst.tiling ? DST_TILED : 0) | (g4 && c.src.tiling ? SRC_TILED : 0);
		b << (XY_SRC_COPY | c.mask | tb | (d.gen >= 8 ? 8 : 6)) << br13 << tl << br;
		b.reloc(dst, true) << (static_cast<uint32_t>(c.sy) << 16 | static_cast<uint32_t>(c.sx))
		                   << pitch_field(d, c.src);
		b.reloc(src, false);
	}
}

constexpr uint64_t kSurf = 256 * 1024;

std::vector<uint8_t> pattern(uint64_t n, uint32_t seed)
{
	std::vector<uint8_t> v(n);
	std::mt19937 g(seed);
	for (auto &x : v)
		x = static_cast<uint8_t>(g());
	return v;
}

const BlitCase kBlits[] = {
	{"copy32", false, 4, 0xCC, {4096, 0}, {4096, 0}, 3, 5, 100, 40, 7, 2},
	{"copy8_odd_pitch", false, 1, 0xCC, {1000, 0}, {1000, 0}, 1, 1, 999, 30, 0, 17},
	{"copy16", false, 2, 0xCC, {2048, 0}, {1024, 0}, 10, 3, 300, 20, 4, 9},
	{"copy_src_x_tiled", false, 4, 0xCC, {4096, 0}, {4096, ZQ70_TILING_X}, 0, 0, 300, 33, 130, 7},
	{"copy_dst_x_tiled", false, 4, 0xCC, {2048, ZQ70_TILING_X}, {4096, 0}, 5, 9, 200, 30, 0, 0},
	{"copy_both_y_tiled", false, 4, 0xCC, {1024, ZQ70_TILING_Y}, {512, ZQ70_TILING_Y}, 3, 1, 100, 70, 20, 33},
	{"copy_rop_clear", false, 4, 0x00, {4096, 0}, {4096, 0}, 0, 0, 64, 8, 0, 0},
	{"copy_rgb_only", false, 4, 0xCC, {4096, 0}, {4096, 0}, 0, 0, 50, 5, 1, 1, WRITE_RGB},
	{"copy_alpha_only", false, 4, 0xCC, {4096, 0}, {4096, 0}, 0, 0, 50, 5, 1, 1, WRITE_ALPHA},
	{"copy_one_pixel", false, 4, 0xCC, {4096, 0}, {4096, 0}, 9, 9, 10, 10, 0, 0},
	{"copy_empty", false, 4, 0xCC, {4096, 0}, {4096, 0}, 9, 9, 9, 20, 0, 0},
	{"copy_overlap_same_object", false, 4, 0xCC, {4096, 0}, {4096, 0}, 5, 3, 200, 40, 0, 0,
	 WRITE_ALPHA | WRITE_RGB, true},
	{"copy_x_tiled_same_object_overlap", false, 4, 0xCC, {4096, ZQ70_TILING_X}, {4096, ZQ70_TILING_X}, 10, 20,
	 200, 50, 30, 24, WRITE_ALPHA | WRITE_RGB, true},
	{"copy_x_tiled_same_object_apart", false, 4, 0xCC, {4096, ZQ70_TILING_X}, {4096, ZQ70_TILING_X}, 10, 20,
	 200, 50, 300, 24, WRITE_ALPHA | WRITE_RGB, true},
	{"copy_same_object_two_pitches", false, 4, 0xCC, {4096, 0}, {2048, 0}, 0, 2, 300, 30, 100, 0,
	 WRITE_ALPHA | WRITE_RGB, true},
	{"fill32", true, 4, 0xF0, {4096, 0}, {0, 0}, 2, 3, 700, 50, 0, 0},
	{"fill8", true, 1, 0xF0, {640, 0}, {0, 0}, 1, 0, 639, 9, 0, 0},
	{"fill16", true, 2, 0xF0, {1024, 0}, {0, 0}, 0, 2, 77, 60, 0, 0},
	{"fill_x_tiled", true, 4, 0xF0, {4096, ZQ70_TILING_X}, {0, 0}, 100, 1, 900, 20, 0, 0},
	{"fill_y_tiled", true, 4, 0xF0, {4096, ZQ70_TILING_Y}, {0, 0}, 1, 1, 90, 50, 0, 0},
	{"fill_pitch0", true, 4, 0xF0, {0, 0}, {0, 0}, 0, 0, 512, 4096, 0, 0},
	// Rows longer than the pitch: each row writes over the one before.
	{"fill_rows_overlap", true, 4, 0xF0, {240, 0}, {0, 0}, 0, 0, 128, 700, 0, 0},
	{"fill_rows_overlap_odd_pitch", true, 4, 0xF0, {250, 0}, {0, 0}, 3, 2, 103, 90, 0, 0},
	{"fill_rows_overlap_rop_clear", true, 4, 0x00, {240, 0}, {0, 0}, 1, 1, 129, 40, 0, 0},
	{"fill_rop_clear", true, 4, 0x00, {4096, 0}, {0, 0}, 0, 0, 33, 3, 0, 0},
	{"fill_rgb_only", true, 4, 0xF0, {4096, 0}, {0, 0}, 0, 0, 33, 3, 0, 0, WRITE_RGB},
};

void run_blit_case(Dev &d, const BlitCase &c)
{
	SCOPED_TRACE(c.name);
	uint32_t dst = d.bo(kSurf), src = c.same_object ? dst : d.bo(kSurf);
	auto dimg = pattern(kSurf, 1), simg = c.same_object ? dimg : pattern(kSurf, 2);
	d.write(dst, 0, dimg.data(), kSurf);
	if (!c.same_object)
		d.write(src, 0, simg.data(), kSurf);
	if (c.dst.tiling)
		d.tiling(dst, c.dst.tiling, c.dst.pitch);
	if (c.src.tiling && !c.same_object && !c.fill)
		d.tiling(src, c.src.tiling, c.src.pitch);
	uint32_t colour = 0x8a4b2c1d;
	Batch b(d.gen);
	emit_blit(d, b, c, dst, src, colour);
	if (d.gen == 5)
		b << 0x79060000 << 0; // the polygon-stipple pair the batch code appends
	else if (d.gen >= 6 && c.same_object)
		b << SETUP_CLIP << 0 << 0; // as the batch code follows a copy within one object
	ASSERT_EQ(submit(d, b, c.same_object ? std::vector<uint32_t>{dst} : std::vector<uint32_t>{dst, src},
	                 d.blit_ring).err,
	          0);
	d.sync(dst);
	std::vector<uint8_t> want = dimg;
	ref_blit(c, want, c.same_object ? dimg : simg, colour);
	auto got = d.read(dst, kSurf);
	size_t bad = 0;
	for (size_t i = 0; i < kSurf; i++)
		if (got[i] != want[i]) {
			if (!bad)
				ADD_FAILURE() << "first difference at byte " << i << ": got " << int(got[i]) << ", want "
				              << int(want[i]);
			bad++;
		}
	EXPECT_EQ(bad, 0u);
	d.close_bo(dst);
	if (!c.same_object)
		d.close_bo(src);
}

TEST(Blit, CommandsAgainstCpuReference)
{
	Dev d;
	for (const BlitCase &c : kBlits)
		run_blit_case(d, c);
}

TEST(Blit, LinearFillAndClip)
{
	Dev d;
	uint32_t dst = d.bo(kSurf);
	auto img = pattern(kSurf, 3);
	d.write(dst, 0, img.data(), kSurf);
	// COLOR_BLT: 7 rows of 30 bytes at pitch 100, 16 bits per pixel.
	Batch b(d.gen);
	b << (COLOR_BLT | (d.gen >= 8 ? 4 : 3) | WRITE_ALPHA | WRITE_RGB) << (depth_bits(2) | 0xF0 << 16 | 100)
	  << (7u << 16 | 30);
	b.reloc(dst, true, 64) << 0xbeefcafe;
	// A clip rectangle, then a clipped fill over a larger rectangle.
	b << SETUP_CLIP << (20u << 16 | 10) << (25u << 16 | 40);
	b << (XY_COLOR | WRITE_ALPHA | WRITE_RGB | (d.gen >= 8 ? 5 : 4)) << (1u << 30 | depth_bits(4) | 0xF0 << 16 | 4096)
	  << 0u << (100u << 16 | 100);
	b.reloc(dst, true, 8192) << 0x11223344;
	ASSERT_EQ(submit(d, b, {dst}, d.blit_ring).err, 0);
	d.sync(dst);
	std::vector<uint8_t> want = img;
	for (int y = 0; y < 7; y++)
		for (int x = 0; x < 30; x++)
			want[64 + y * 100 + x] = static_cast<uint8_t>(0xbeefcafe >> (8 * (x % 2)));
	for (int y = 20; y < 25; y++)
		for (int x = 10; x < 40; x++)
			for (int i = 0; i < 4; i++)
				want[8192 + y * 4096 + x * 4 + i] = static_cast<uint8_t>(0x11223344 >> (8 * i));
	EXPECT_TRUE(d.read(dst, kSurf) == want);
}

TEST(Stress, CopiesCheckedButNotDone)
{
	// The stress machine: copies are parsed, relocated and bounds-checked,
	// and neither move pixels nor take time; fills still do both.
	Dev d;
	uint32_t dst = d.bo(kSurf), src = d.bo(kSurf);
	auto img = pattern(kSurf, 21);
	d.write(src, 0, img.data(), kSurf);
	BlitCase c{"copy", false, 4, 0xCC, {4096, 0}, {4096, 0}, 0, 0, 1024, 64, 0, 0};
	Batch b(d.gen);
	for (int i = 0; i < 200; i++)
		emit_blit(d, b, c, dst, src, 0);
	auto t0 = Clock::now();
	ASSERT_EQ(submit(d, b, {dst, src}, d.blit_ring).err, 0);
	d.sync(dst);
	// At the machine's copy rate they would take 131 ms; parsing them takes
	// a fraction of that even in a sanitized build.
	EXPECT_LT(ms_since(t0), 65.0) << "200 copies of 64 Kpx took their modelled time";
	EXPECT_TRUE(d.read(dst, kSurf) == std::vector<uint8_t>(kSurf, 0));
	put(kErrorState, "0");
	BlitCase out{"copy", false, 4, 0xCC, {4096, 0}, {4096, 0}, 0, 0, 1024, 65, 0, 0};
	Batch ob(d.gen);
	emit_blit(d, ob, out, dst, src, 0);
	ExecResult r = submit(d, ob, {dst, src}, d.blit_ring, true);
	ASSERT_EQ(r.err, 0);
	d.sync(r.batch);
	EXPECT_NE(slurp(kErrorState).find("outside its object"), std::string::npos);
}

// ---- execbuffer: validation, relocations, write-back ---------------------------

TEST(Exec, ValidationAnswersAsTheKernel)
{
	Dev d;
	uint32_t obj = d.bo(4096), batch = d.bo(4096);
	uint32_t end[2] = {BB_END, 0};
	d.write(batch, 0, end, 8);
	drm_zq70_gem_relocation_entry rel{};
	drm_zq70_gem_exec_object2 eo[2]{};
	drm_zq70_gem_execbuffer2 eb{};
	auto reset = [&] {
		memset(eo, 0, sizeof eo);
		eo[0].handle = obj;
		eo[1].handle = batch;
		memset(&eb, 0, sizeof eb);
		eb.buffers_ptr = reinterpret_cast<uint64_t>(eo);
		eb.buffer_count = 2;
		eb.batch_len = 8;
		rel = {obj, 0, 0, 0, RENDER, 0};
	};
	auto run = [&] { return drmIoctl(d.fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &eb) == 0 ? 0 : errno; };
	struct Case {
		const char *what;
		std::function<void()> change;
		int err;
	} cases[] = {
	    {"plain", [] {}, 0},
	    {"unknown ring", [&] { eb.flags = 5; }, EINVAL},
	    {"unknown flag", [&] { eb.flags = 1u << 10; }, EINVAL},
	    {"context on the blitter", [&] { eb.flags = ZQ70_EXEC_BLT; eb.rsvd1 = 1; }, EINVAL},
	    {"unknown context", [&] { eb.rsvd1 = 77; }, ENOENT},
	    {"no buffers", [&] { eb.buffer_count = 0; }, EINVAL},
	    {"bad buffer list", [&] { eb.buffers_ptr = 8; }, EFAULT},
	    {"batch length unaligned", [&] { eb.batch_len = 12; }, EINVAL},
	    {"batch start unaligned", [&] { eb.batch_start_offset = 4; }, EINVAL},
	    {"batch past its object", [&] { eb.batch_len = 8192; }, EINVAL},
	    {"invalid handle", [&] { eo[0].handle = 999; }, ENOENT},
	    {"duplicate handle", [&] { eo[0].handle = batch; }, EINVAL},
	    {"unknown object flag", [&] { eo[0].flags = 1u << 9; }, EINVAL},
	    {"relocation outside its object",
	     [&] { rel.offset = 4096; eo[1].relocation_count = 1; eo[1].relocs_ptr = reinterpret_cast<uint64_t>(&rel); },
	     EINVAL},
	    {"relocation unaligned",
	     [&] { rel.offset = 6; eo[1].relocation_count = 1; eo[1].relocs_ptr = reinterpret_cast<uint64_t>(&rel); },
	     EINVAL},
	    {"relocation to an object not in the list",
	     [&] { rel.target_handle = 999; eo[1].relocation_count = 1; eo[1].relocs_ptr = reinterpret_cast<uint64_t>(&rel); },
	     ENOENT},
	    {"relocation in the CPU domain",
	     [&] { rel.write_domain = ZQ70_GEM_DOMAIN_CPU; eo[1].relocation_count = 1; eo[1].relocs_ptr = reinterpret_cast<uint64_t>(&rel); },
	     EINVAL},
	    {"bad relocation list", [&] { eo[1].relocation_count = 1; eo[1].relocs_ptr = 16; }, EFAULT},
	};
	for (auto &c : cases) {
		reset();
		c.change();
		EXPECT_EQ(run(), c.err) << c.what;
	}
	// A request that succeeds leaves errno alone, as a system call does.
	reset();
	errno = 42;
	ASSERT_EQ(run(), 0);
	drm_zq70_gem_busy bz{obj, 0};
	ASSERT_EQ(ioctl(d.fd, DRM_IOCTL_ZQ70_GEM_BUSY, &bz), 0);
	int64_t t = -1;
	ASSERT_EQ(d.wait(obj, t), 0);
	EXPECT_EQ(errno, 42);
	// A record the kernel cannot read: EFAULT, not a crash.
	EXPECT_EQ(ioctl(d.fd, DRM_IOCTL_ZQ70_GEM_BUSY, reinterpret_cast<void *>(8)), -1);
	EXPECT_EQ(errno, EFAULT);
	EXPECT_EQ(ioctl(d.fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, reinterpret_cast<void *>(8)), -1);
	EXPECT_EQ(errno, EFAULT);
	// A ring the device lacks.
	int bsd = 0;
	drm_zq70_getparam_t g{ZQ70_PARAM_HAS_BSD, &bsd};
	ioctl(d.fd, DRM_IOCTL_ZQ70_GETPARAM, &g);
	reset();
	eb.flags = ZQ70_EXEC_BSD;
	EXPECT_EQ(run(), bsd ? 0 : EINVAL);
}

TEST(Exec, RelocationsAppliedWrittenBackAndSkippedWhenPresumed)
{
	Dev d;
	uint32_t a = d.bo(8192), t = d.bo(4096);
	Batch b(d.gen);
	// Store-dword commands whose address comes from a relocation: where the
	// value lands proves where the relocation pointed.
	uint32_t sdi = d.gen >= 8 ? 0x10400002 : d.gen >= 4 ? 0x10400002 : 0x10400001;
	b << sdi;
	if (d.gen >= 4 && d.gen < 8)
		b << 0;
	b.reloc(a, true, 0x100) << 0xabcd0001;
	b.end();
	uint32_t batch = d.bo(4096);
	d.write(batch, 0, b.dw.data(), b.dw.size() * 4);
	std::vector<drm_zq70_gem_exec_object2> eo(3);
	eo[0].handle = a;
	eo[1].handle = t;
	eo[2].handle = batch;
	eo[2].relocation_count = 1;
	eo[2].relocs_ptr = reinterpret_cast<uint64_t>(b.rel.data());
	drm_zq70_gem_execbuffer2 eb{};
	eb.buffers_ptr = reinterpret_cast<uint64_t>(eo.data());
	eb.buffer_count = 3;
	eb.batch_len = static_cast<uint32_t>(b.dw.size() * 4);
	ASSERT_EQ(drmIoctl(d.fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &eb), 0);
	// Distinct page-aligned addresses, written back into the list and the
	// relocation entry.
	EXPECT_NE(eo[0].offset, 0u);
	EXPECT_EQ(eo[0].offset % 4096, 0u);
	EXPECT_NE(eo[0].offset, eo[1].offset);
	EXPECT_NE(eo[1].offset, eo[2].offset);
	EXPECT_TRUE(eo[0].offset + 8192 <= eo[1].offset || eo[1].offset + 4096 <= eo[0].offset);
	EXPECT_EQ(b.rel[0].presumed_offset, eo[0].offset);
	d.sync(a);
	auto v = d.read(a, 8192);
	uint32_t got;
	memcpy(&got, v.data() + 0x100, 4);
	EXPECT_EQ(got, 0xabcd0001u);
	// The batch itself holds the patched address (4 bytes, 8 from gen 8).
	auto bb = d.read(batch, 16);
	uint64_t patched = 0;
	memcpy(&patched, bb.data() + b.rel[0].offset, d.gen >= 8 ? 8 : 4);
	EXPECT_EQ(patched, eo[0].offset + 0x100);
	// Presumed right: the kernel leaves the batch alone. A batch whose
	// address dword was changed behind a correct presumption keeps it.
	uint32_t other = static_cast<uint32_t>(eo[1].offset);
	d.write(batch, b.rel[0].offset, &other, 4);
	ASSERT_EQ(drmIoctl(d.fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &eb), 0);
	d.sync(t);
	auto tv = d.read(t, 4096);
	memcpy(&got, tv.data(), 4);
	EXPECT_EQ(got, 0xabcd0001u) << "a presumed-correct relocation was applied again";
	// Presumed stale: applied again.
	b.rel[0].presumed_offset = 1;
	ASSERT_EQ(drmIoctl(d.fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &eb), 0);
	bb = d.read(batch, 16);
	patched = 0;
	memcpy(&patched, bb.data() + b.rel[0].offset, d.gen >= 8 ? 8 : 4);
	EXPECT_EQ(patched, eo[0].offset + 0x100);
	EXPECT_EQ(b.rel[0].presumed_offset, eo[0].offset);
}

TEST(Exec, ObjectsLiveUntilTheirRequestsRetire)
{
	Dev d;
	uint32_t src = d.bo(1 << 20), dst = d.bo(1 << 20);
	auto img = pattern(1 << 20, 9);
	d.write(src, 0, img.data(), img.size());
	BlitCase c{"copy", false, 4, 0xCC, {4096, 0}, {4096, 0}, 0, 0, 1024, 256, 0, 0};
	Batch b(d.gen);
	emit_blit(d, b, c, dst, src, 0);
	ASSERT_EQ(submit(d, b, {dst, src}, d.blit_ring).err, 0);
	d.close_bo(src); // still read by the queued copy
	d.sync(dst);
	EXPECT_TRUE(d.read(dst, 1 << 20) == img);
}

// The memory-interface commands between others: each batch stores words
// around them, and the words landing (with no error state) show that the
// command was decoded at its length and the batch went on to its end.
TEST(Exec, MemoryInterfaceCommandsDecodeAndRunOn)
{
	Dev d;
	uint32_t obj = d.bo(4096);
	pin(d, obj);
	constexpr uint32_t NOOP = 0, FLUSH = 0x02000000;
	struct Case {
		const char *what;
		std::function<void(Batch &)> between;
	} cases[] = {
	    {"no-ops", [](Batch &b) { b << NOOP << NOOP << NOOP; }},
	    {"flush", [](Batch &b) { b << FLUSH; }},
	    {"flush, no-op, flush", [](Batch &b) { b << FLUSH << NOOP << FLUSH; }},
	    {"load one register", [](Batch &b) { b << 0x11000001u << 0x2094 << 0x12345678; }},
	    // Register and value pairs that look like commands: decoded as data.
	    {"load two registers",
	     [](Batch &b) { b << 0x11000003u << 0x2098 << BB_END << 0x209c << 0x18800000u; }},
	};
	uint32_t n = 1;
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		put(kErrorState, "0");
		Batch b(d.gen);
		store_dword(b, obj, 0, n);
		c.between(b);
		store_dword(b, obj, 4, n + 1);
		ExecResult r = submit(d, b, {obj}, ZQ70_EXEC_DEFAULT, true);
		ASSERT_EQ(r.err, 0);
		d.sync(r.batch);
		EXPECT_EQ(word_at(d, obj, 0), n);
		EXPECT_EQ(word_at(d, obj, 4), n + 1) << "the command after it did not run";
		EXPECT_EQ(slurp(kErrorState), "no error state collected\n");
		d.close_bo(r.batch);
		n += 2;
	}
}

TEST(Exec, BatchStartChainsToAnotherBatch)
{
	Dev d;
	uint32_t obj = d.bo(4096), second = d.bo(4096);
	pin(d, obj);
	put(kErrorState, "0");
	// The second batch: its addresses are the pinned ones, so it needs no
	// relocations of its own.
	Batch b2(d.gen);
	store_dword(b2, obj, 8, 0xb0b0b0b0);
	b2.end();
	d.write(second, 0, b2.dw.data(), b2.dw.size() * 4);
	// The first jumps to it; what follows the jump never runs.
	Batch b(d.gen);
	store_dword(b, obj, 0, 0xa0a0a0a0);
	b << (d.gen >= 8 ? 0x18800001u : 0x18800000u);
	b.reloc(second, false);
	store_dword(b, obj, 16, 0xdeadbeef);
	ExecResult r = submit(d, b, {obj, second}, ZQ70_EXEC_DEFAULT, true);
	ASSERT_EQ(r.err, 0);
	d.sync(r.batch);
	EXPECT_EQ(word_at(d, obj, 0), 0xa0a0a0a0u);
	EXPECT_EQ(word_at(d, obj, 8), 0xb0b0b0b0u) << "the chained batch did not run";
	EXPECT_EQ(word_at(d, obj, 16), 0u) << "the first batch went on after its jump";
	EXPECT_EQ(slurp(kErrorState), "no error state collected\n");
	EXPECT_FALSE(d.busy(second));
	d.close_bo(r.batch);
}

// Objects that must be reachable through the aperture (asked for, or tiled
// and needing a fence) are bound inside it; the others go above it first.
uint64_t aperture_size()
{
	struct stat st;
	EXPECT_EQ(stat("/sys/bus/pci/devices/0000:00:02.0/resource2", &st), 0);
	return static_cast<uint64_t>(st.st_size);
}

// room_above: the space above the aperture has room, so objects that need
// no mapping go there (when it is full they may go anywhere).
void check_mappable_placement(Dev &d, uint64_t size, int rounds, bool room_above)
{
	uint64_t aper = aperture_size();
	ASSERT_GT(aper, 0u);
	drm_zq70_gem_get_aperture ap{};
	ASSERT_EQ(drmIoctl(d.fd, DRM_IOCTL_ZQ70_GEM_GET_APERTURE, &ap), 0);
	ASSERT_GT(ap.aper_size, aper);
	struct Case {
		const char *what;
		bool tiled;
		uint64_t flags;
		bool mappable;
	} cases[] = {
	    {"linear, needs the GTT", false, EXEC_OBJECT_NEEDS_GTT, true},
	    {"tiled, needs a fence", true, EXEC_OBJECT_NEEDS_FENCE, true},
	    {"tiled, needs a fence and the GTT", true, EXEC_OBJECT_NEEDS_FENCE | EXEC_OBJECT_NEEDS_GTT, true},
	    {"linear, fence asked for", false, EXEC_OBJECT_NEEDS_FENCE, d.gen < 4},
	    {"tiled, no flag", true, 0, false},
	};
	std::vector<uint32_t> kept;
	for (int round = 0; round < rounds; round++)
		for (auto &c : cases) {
			SCOPED_TRACE(c.what);
			SCOPED_TRACE(round);
			uint32_t h = d.bo(size);
			if (c.tiled)
				d.tiling(h, ZQ70_TILING_X, 4096);
			ExecResult r = submit(d, Batch(d.gen), {h}, ZQ70_EXEC_DEFAULT, false, false, {c.flags});
			ASSERT_EQ(r.err, 0);
			uint64_t at = r.objs[0].offset;
			EXPECT_GE(at, 1u << 20);
			EXPECT_LE(at + size, ap.aper_size);
			if (c.mappable) {
				EXPECT_LE(at + size, aper) << "a mappable object outside the aperture";
			} else if (room_above) {
				EXPECT_GE(at, aper) << "an object that needs no mapping took aperture space";
			}
			// Bound first above the aperture, then asked for the GTT: moved in.
			if (!c.mappable) {
				r = submit(d, Batch(d.gen), {h}, ZQ70_EXEC_DEFAULT, false, false, {EXEC_OBJECT_NEEDS_GTT});
				ASSERT_EQ(r.err, 0);
				EXPECT_LE(r.objs[0].offset + size, aper) << "a bound object was not moved into the aperture";
			}
			kept.push_back(h); // idle and bound: what later rounds evict
		}
	for (uint32_t h : kept)
		d.close_bo(h);
}

TEST(Exec, MappableObjectsInsideTheAperture)
{
	Dev d;
	check_mappable_placement(d, 1 << 20, 1, true);
}

// ---- busy, wait and set-domain against the model's clock ---------------------------

// One 8 MiB 32-bit fill at pitch 0: 12.5 ms on the default machine.
void queue_fill(Dev &d, uint32_t dst, int count = 1, uint32_t colour = 0x1234)
{
	Batch b(d.gen);
	for (int i = 0; i < count; i++) {
		b << (XY_COLOR | WRITE_ALPHA | WRITE_RGB | (d.gen >= 8 ? 5 : 4)) << 0x03F00000u << 0u << 0x10000200u;
		b.reloc(dst, true) << colour;
	}
	ASSERT_EQ(submit(d, b, {dst}, d.blit_ring).err, 0);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

TEST(Timing, BusyAndWaitFollowTheModel)
{
	Dev d;
	uint32_t dst = d.bo(8 << 20);
	auto t0 = Clock::now();
	// 200 ms of fills: a window that a stall of a loaded machine does not
	// close before the checks of the busy state have looked.
	queue_fill(d, dst, 16);
	EXPECT_TRUE(d.busy(dst));
	int64_t t = 0;
	EXPECT_EQ(d.wait(dst, t), -ETIME);
	EXPECT_EQ(t, 0);
	t = 10'000'000;
	EXPECT_EQ(d.wait(dst, t), -ETIME);
	EXPECT_EQ(t, 0);
	EXPECT_GE(ms_since(t0), 10.0);
	EXPECT_TRUE(d.busy(dst));
	t = 2'000'000'000;
	EXPECT_EQ(d.wait(dst, t), 0);
	double took = ms_since(t0);
	EXPECT_GE(took, 200.0);
	EXPECT_LT(took, 1000.0);
	EXPECT_GT(t, 1'000'000'000);
	EXPECT_LT(t, 2'000'000'000);
	EXPECT_FALSE(d.busy(dst));
	// Idle: an immediate success that leaves the time-out alone.
	t = 0;
	EXPECT_EQ(d.wait(dst, t), 0);
	EXPECT_EQ(t, 0);
	t = 777;
	EXPECT_EQ(d.wait(dst, t), 0);
	EXPECT_EQ(t, 777);
}

TEST(Latency, EffectsNotBeforeTheStartAndNotReadyBeforeTheEnd)
{
	Dev d;
	uint32_t dst = d.bo(8 << 20);
	uint32_t *cpu = static_cast<uint32_t *>(d.mmap_cpu(dst, 8 << 20));
	// On the long-latency machine (20 ms): the request is submitted after
	// t0, so nothing of it can land before t0 + 20 ms, and a read that
	// happens sooner sees the old contents. Reads that the scheduler
	// delays that long prove nothing and are not counted.
	int qualified = 0;
	for (uint32_t i = 1; i <= 20; i++) {
		Batch b(d.gen);
		b << (XY_COLOR | WRITE_ALPHA | WRITE_RGB | (d.gen >= 8 ? 5 : 4)) << 0x03F00000u << 0u << 0x10000200u;
		b.reloc(dst, true) << i;
		b.end();
		uint32_t batch = d.bo(4096);
		d.write(batch, 0, b.dw.data(), b.dw.size() * 4);
		drm_zq70_gem_exec_object2 eo[2]{};
		eo[0].handle = dst;
		eo[1].handle = batch;
		eo[1].relocation_count = 1;
		eo[1].relocs_ptr = reinterpret_cast<uint64_t>(b.rel.data());
		drm_zq70_gem_execbuffer2 eb{};
		eb.buffers_ptr = reinterpret_cast<uint64_t>(eo);
		eb.buffer_count = 2;
		eb.batch_len = static_cast<uint32_t>(b.dw.size() * 4);
		eb.flags = static_cast<uint64_t>(d.blit_ring);
		auto t0 = Clock::now();
		ASSERT_EQ(drmIoctl(d.fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &eb), 0);
		uint32_t seen = cpu[0];
		bool busy = d.busy(dst);
		if (ms_since(t0) < 15.0) {
			qualified++;
			EXPECT_EQ(seen, i - 1) << "the fill landed before its start";
			EXPECT_TRUE(busy);
		}
		// (Without a shared cache the CPU sees GPU writes after the domain
		// change only.)
		ASSERT_EQ(d.set_domain(dst, ZQ70_GEM_DOMAIN_CPU, 0), 0);
		EXPECT_EQ(cpu[0], i);
		EXPECT_EQ(cpu[511], i);
		d.close_bo(batch);
	}
	EXPECT_GT(qualified, 0) << "no read came soon enough after its submission";
}

TEST(Latency, BackPressureWaitsInterruptibly)
{
	// The long-latency machine holds 4 requests per ring; each takes 20 ms
	// to start.
	Dev d;
	uint32_t obj = d.bo(4096);
	for (int round = 0; round < 2; round++) {
		auto t0 = Clock::now();
		for (int i = 0; i < 4; i++)
			ASSERT_EQ(submit(d, Batch(d.gen), {obj}, ZQ70_EXEC_DEFAULT).err, 0);
		if (round == 0) {
			// The fifth waits for the first to end.
			ASSERT_EQ(submit(d, Batch(d.gen), {obj}, ZQ70_EXEC_DEFAULT).err, 0);
			EXPECT_GE(ms_since(t0), 20.0);
		} else {
			// A signal without SA_RESTART interrupts the wait: EINTR, and
			// the submission did not happen (a retry goes through).
			struct sigaction sa{};
			sa.sa_handler = on_signal;
			sigaction(SIGALRM, &sa, nullptr);
			struct itimerval it = {{0, 0}, {0, 5000}};
			setitimer(ITIMER_REAL, &it, nullptr);
			auto t1 = Clock::now();
			ExecResult r = submit(d, Batch(d.gen), {obj}, ZQ70_EXEC_DEFAULT, false, true);
			EXPECT_EQ(r.err, EINTR);
			EXPECT_LT(ms_since(t1), 19.0);
			signal(SIGALRM, SIG_DFL);
			ASSERT_EQ(submit(d, Batch(d.gen), {obj}, ZQ70_EXEC_DEFAULT).err, 0);
		}
		d.sync(obj);
	}
}

TEST(Timing, SetDomainWaitsForWritesOrEveryAccess)
{
	Dev d;
	uint32_t src = d.bo(8 << 20), dst = d.bo(8 << 20);
	// The blitter reads src after 200 ms of fills it waits behind: a write
	// domain on src waits for that read, a read domain does not. (The
	// window is wide so that a stall of a loaded machine does not close it.)
	auto t0 = Clock::now();
	queue_fill(d, dst, 16);
	BlitCase c{"copy", false, 4, 0xCC, {4096, 0}, {4096, 0}, 0, 0, 1024, 16, 0, 0};
	Batch b(d.gen);
	emit_blit(d, b, c, dst, src, 0);
	ASSERT_EQ(submit(d, b, {dst, src}, d.blit_ring).err, 0);
	auto t1 = Clock::now();
	EXPECT_EQ(d.set_domain(src, ZQ70_GEM_DOMAIN_CPU, 0), 0);
	EXPECT_LT(ms_since(t1), 100.0) << "a read domain waited for a read";
	EXPECT_TRUE(d.busy(src));
	EXPECT_EQ(d.set_domain(src, ZQ70_GEM_DOMAIN_CPU, ZQ70_GEM_DOMAIN_CPU), 0);
	EXPECT_GE(ms_since(t0), 200.0) << "a write domain did not wait for the read";
	EXPECT_FALSE(d.busy(src));
	// A read domain waits for the last write.
	t0 = Clock::now();
	queue_fill(d, dst, 2);
	EXPECT_EQ(d.set_domain(dst, ZQ70_GEM_DOMAIN_GTT, 0), 0);
	EXPECT_GE(ms_since(t0), 24.0);
	EXPECT_FALSE(d.busy(dst));
}

TEST(Timing, CrossRingDependencyAndBackPressure)
{
	Dev d;
	uint32_t dst = d.bo(8 << 20);
	auto t0 = Clock::now();
	queue_fill(d, dst, 4); // 50 ms on the blitter
	// A render-ring batch that writes dst starts after the fills.
	uint32_t sdi = d.gen >= 4 ? 0x10400002 : 0x10400001;
	Batch b(d.gen);
	b << sdi;
	if (d.gen >= 4 && d.gen < 8)
		b << 0;
	b.reloc(dst, true) << 0x77777777;
	ASSERT_EQ(submit(d, b, {dst}, ZQ70_EXEC_RENDER).err, 0);
	d.sync(dst);
	EXPECT_GE(ms_since(t0), 50.0);
	auto v = d.read(dst, 4);
	uint32_t got;
	memcpy(&got, v.data(), 4);
	EXPECT_EQ(got, 0x77777777u) << "the render write landed before the fills";
}

// A request that writes x only by the exec-object flag (no relocation with a
// write domain names it) is x's last write: a read-domain set-domain and a
// request on another ring that reads x wait for it; without the flag x is
// only read, and neither waits.
TEST(Timing, ExecObjectWriteFlagMarksAWrite)
{
	Dev d;
	int other = ZQ70_EXEC_RENDER;
	if (d.blit_ring != ZQ70_EXEC_BLT) {
		int bsd = 0;
		drm_zq70_getparam_t g{ZQ70_PARAM_HAS_BSD, &bsd};
		ASSERT_EQ(ioctl(d.fd, DRM_IOCTL_ZQ70_GETPARAM, &g), 0);
		if (!bsd)
			GTEST_SKIP() << "one ring only";
		other = ZQ70_EXEC_BSD;
	}
	uint32_t dst = d.bo(8 << 20);
	// fills of dst, with x in the list: fills * 12.5 ms on the blitter.
	auto fills_with = [&](uint32_t x, bool flag, int fills) {
		Batch b(d.gen);
		for (int i = 0; i < fills; i++) {
			b << (XY_COLOR | WRITE_ALPHA | WRITE_RGB | (d.gen >= 8 ? 5 : 4)) << 0x03F00000u << 0u << 0x10000200u;
			b.reloc(dst, true) << 0x4444;
		}
		ASSERT_EQ(submit(d, b, {dst, x}, d.blit_ring, false, false, {0, flag ? uint64_t{EXEC_OBJECT_WRITE} : 0}).err, 0);
	};
	// Reads x on the other ring and stores into y.
	auto read_on_other_ring = [&](uint32_t x, uint32_t y) {
		Batch b(d.gen);
		store_dword(b, y, 0, 0x5e5e5e5e);
		ASSERT_EQ(submit(d, b, {x, y}, other).err, 0);
	};
	{
		SCOPED_TRACE("flag, set-domain");
		uint32_t x = d.bo(4096);
		auto t0 = Clock::now();
		fills_with(x, true, 16); // 200 ms
		ASSERT_EQ(d.set_domain(x, ZQ70_GEM_DOMAIN_CPU, 0), 0);
		EXPECT_GE(ms_since(t0), 200.0) << "a read domain did not wait for the flagged write";
		EXPECT_FALSE(d.busy(x));
		d.close_bo(x);
	}
	{
		SCOPED_TRACE("flag, another ring");
		uint32_t x = d.bo(4096), y = d.bo(4096);
		auto t0 = Clock::now();
		fills_with(x, true, 16);
		read_on_other_ring(x, y);
		d.sync(y);
		EXPECT_GE(ms_since(t0), 200.0) << "a read on another ring did not wait for the flagged write";
		EXPECT_EQ(word_at(d, y, 0), 0x5e5e5e5eu);
		d.close_bo(x);
		d.close_bo(y);
	}
	{
		// 400 ms of fills: neither may wait for them, and a loaded machine
		// does not stall that long.
		SCOPED_TRACE("no flag");
		uint32_t x = d.bo(4096), y = d.bo(4096);
		fills_with(x, false, 32);
		read_on_other_ring(x, y);
		d.sync(y);
		EXPECT_TRUE(d.busy(dst)) << "a read on another ring waited for a read";
		ASSERT_EQ(d.set_domain(x, ZQ70_GEM_DOMAIN_CPU, 0), 0);
		EXPECT_TRUE(d.busy(dst)) << "a read domain waited for a read";
		EXPECT_TRUE(d.busy(x));
		d.sync(dst);
		d.close_bo(x);
		d.close_bo(y);
	}
	d.sync(dst);
}

// ---- domains, caching and tiling ---------------------------------------------------------

TEST(Domain, UncachedCpuMappingIsStaleUntilMovedToTheCpu)
{
	Dev d;
	uint32_t dst = d.bo(8 << 20);
	ASSERT_EQ(d.caching(dst, ZQ70_CACHING_NONE), 0);
	uint32_t *cpu = static_cast<uint32_t *>(d.mmap_cpu(dst, 8 << 20));
	ASSERT_EQ(d.set_domain(dst, ZQ70_GEM_DOMAIN_CPU, ZQ70_GEM_DOMAIN_CPU), 0);
	cpu[0] = 1;
	queue_fill(d, dst, 1, 0xfeedf00d);
	d.sync(dst);
	EXPECT_EQ(cpu[0], 1u) << "an unsnooped object's CPU mapping saw a GPU write without a domain change";
	ASSERT_EQ(d.set_domain(dst, ZQ70_GEM_DOMAIN_CPU, 0), 0);
	EXPECT_EQ(cpu[0], 0xfeedf00du);
	// Snooped again: coherent without the domain change.
	ASSERT_EQ(d.caching(dst, ZQ70_CACHING_CACHED), 0);
	queue_fill(d, dst, 1, 0x0badcafe);
	d.sync(dst);
	EXPECT_EQ(cpu[0], 0x0badcafeu);
}

TEST(Domain, TiledObjectThroughTheGtt)
{
	Dev d;
	const uint32_t size = 64 * 4096;
	for (uint32_t mode : {ZQ70_TILING_X, ZQ70_TILING_Y}) {
		SCOPED_TRACE(mode);
		uint32_t h = d.bo(size);
		d.tiling(h, mode, 4096);
		auto lin = pattern(size, 5 + mode);
		uint8_t *gtt = static_cast<uint8_t *>(d.mmap_gtt(h, size));
		ASSERT_EQ(d.set_domain(h, ZQ70_GEM_DOMAIN_GTT, ZQ70_GEM_DOMAIN_GTT), 0);
		memcpy(gtt, lin.data(), size);
		// The pages (pread, CPU mapping) hold tiles.
		auto raw = d.read(h, size);
		Layout l{4096, mode};
		size_t bad = 0;
		for (uint64_t y = 0; y < size / 4096; y++)
			for (uint64_t x = 0; x < 4096; x++)
				bad += raw[ref_offset(l, x, y)] != lin[y * 4096 + x];
		EXPECT_EQ(bad, 0u);
		// A GPU fill of a tiled rectangle shows up detiled in the GTT view
		// after the domain change.
		BlitCase c{"fill", true, 4, 0xF0, {4096, mode}, {0, 0}, 3, 2, 50, 40, 0, 0};
		Batch b(d.gen);
		emit_blit(d, b, c, h, 0, 0xc0ffee00);
		ASSERT_EQ(submit(d, b, {h}, d.blit_ring).err, 0);
		ASSERT_EQ(d.set_domain(h, ZQ70_GEM_DOMAIN_GTT, 0), 0);
		std::vector<uint8_t> want = lin;
		Layout ll{4096, 0};
		BlitCase cl = c;
		cl.dst = ll;
		ref_blit(cl, want, want, 0xc0ffee00);
		EXPECT_EQ(memcmp(gtt, want.data(), size), 0);
		munmap(gtt, size);
		d.close_bo(h);
	}
}

TEST(Domain, UserMemoryIsAliased)
{
	Dev d;
	const size_t n = 64 * 1024;
	void *mem = nullptr;
	ASSERT_EQ(posix_memalign(&mem, 4096, n), 0);
	auto *u = static_cast<uint32_t *>(mem);
	for (size_t i = 0; i < n / 4; i++)
		u[i] = static_cast<uint32_t>(i);
	zq70_gem_userptr up{reinterpret_cast<uint64_t>(mem), n, 0, 0};
	ASSERT_EQ(drmIoctl(d.fd, kIoctlUserptr, &up), 0);
	uint32_t other = d.bo(n);
	// GPU copies out of and into the user pages.
	BlitCase c{"copy", false, 4, 0xCC, {4096, 0}, {4096, 0}, 0, 0, 1024, 16, 0, 0};
	Batch b(d.gen);
	emit_blit(d, b, c, other, up.handle, 0);
	ASSERT_EQ(submit(d, b, {other, up.handle}, d.blit_ring).err, 0);
	d.sync(other);
	auto v = d.read(other, n);
	EXPECT_EQ(memcmp(v.data(), mem, n), 0);
	BlitCase f{"fill", true, 4, 0xF0, {4096, 0}, {0, 0}, 0, 0, 1024, 16, 0, 0};
	Batch fb(d.gen);
	emit_blit(d, fb, f, up.handle, 0, 0x600df00d);
	ASSERT_EQ(submit(d, fb, {up.handle}, d.blit_ring).err, 0);
	ASSERT_EQ(d.set_domain(up.handle, ZQ70_GEM_DOMAIN_CPU, 0), 0);
	EXPECT_EQ(u[0], 0x600df00du);
	EXPECT_EQ(u[n / 4 - 1], 0x600df00du);
	d.close_bo(up.handle);
	free(mem);
}

// n bytes of page-aligned memory filled with fill, registered as a
// user-memory object with the given flags.
void user_memory(Dev &d, size_t n, int fill, uint32_t flags, void **mem, zq70_gem_userptr *up)
{
	ASSERT_EQ(posix_memalign(mem, 4096, n), 0);
	memset(*mem, fill, n);
	*up = zq70_gem_userptr{reinterpret_cast<uint64_t>(*mem), n, flags, 0};
	ASSERT_EQ(drmIoctl(d.fd, kIoctlUserptr, up), 0);
}

// What the GPU reads of the 64 KiB object src: a blitter copy of it into a
// fresh object, read back.
std::vector<uint8_t> gpu_copy_of(Dev &d, uint32_t src)
{
	const size_t n = 16 * 4096;
	uint32_t other = d.bo(n);
	BlitCase c{"copy", false, 4, 0xCC, {4096, 0}, {4096, 0}, 0, 0, 1024, 16, 0, 0};
	Batch b(d.gen);
	emit_blit(d, b, c, other, src, 0);
	EXPECT_EQ(submit(d, b, {other, src}, d.blit_ring).err, 0);
	d.sync(other);
	std::vector<uint8_t> v = d.read(other, n);
	d.close_bo(other);
	return v;
}

TEST(Domain, ReadOnlyUserMemoryIsNotWrittenByTheGpu)
{
	Dev d;
	const size_t n = 16 * 4096;
	void *mem = nullptr;
	zq70_gem_userptr up;
	ASSERT_NO_FATAL_FAILURE(user_memory(d, n, 0x3c, emu::rec::USERPTR_READ_ONLY, &mem, &up));
	struct Case {
		const char *what;
		std::function<void(Batch &)> emit;
		int ring;
	} cases[] = {
	    {"fill", [&](Batch &b) {
		     BlitCase f{"fill", true, 4, 0xF0, {4096, 0}, {0, 0}, 0, 0, 1024, 16, 0, 0};
		     emit_blit(d, b, f, up.handle, 0, 0x600df00d);
	     }, d.blit_ring},
	    {"store-dword", [&](Batch &b) { store_dword(b, up.handle, 64, 0x600df00d); }, ZQ70_EXEC_DEFAULT},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		put(kErrorState, "0");
		Batch b(d.gen);
		c.emit(b);
		ExecResult r = submit(d, b, {up.handle}, c.ring, true);
		ASSERT_EQ(r.err, 0);
		d.sync(r.batch);
		d.sync(up.handle);
		std::string es = slurp(kErrorState);
		EXPECT_NE(es.find("GPU fault"), std::string::npos) << es;
		EXPECT_NE(es.find("read-only"), std::string::npos) << es;
		ASSERT_EQ(d.set_domain(up.handle, ZQ70_GEM_DOMAIN_CPU, 0), 0);
		EXPECT_EQ(memcmp(mem, std::vector<uint8_t>(n, 0x3c).data(), n), 0) << "read-only user memory changed";
		d.close_bo(r.batch);
	}
	// The GPU still reads it.
	EXPECT_TRUE(gpu_copy_of(d, up.handle) == std::vector<uint8_t>(n, 0x3c));
	d.close_bo(up.handle);
	free(mem);
}

TEST(Domain, GpuReadsOfUserMemorySeeLaterCpuWrites)
{
	Dev d;
	const size_t n = 16 * 4096;
	void *mem = nullptr;
	zq70_gem_userptr up;
	ASSERT_NO_FATAL_FAILURE(user_memory(d, n, 0, 0, &mem, &up));
	// Written after registration, twice: each copy sees what is there now.
	for (uint8_t v : {0x11, 0xee}) {
		SCOPED_TRACE(int(v));
		memset(mem, v, n);
		EXPECT_TRUE(gpu_copy_of(d, up.handle) == std::vector<uint8_t>(n, v));
	}
	d.close_bo(up.handle);
	free(mem);
}

// ---- hangs and GPU faults ----------------------------------------------------------------

std::string slurp(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return "";
	std::string s;
	char b[4096];
	ssize_t n;
	while ((n = ::read(fd, b, sizeof b)) > 0)
		s.append(b, static_cast<size_t>(n));
	close(fd);
	return s;
}

void put(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	ASSERT_GE(fd, 0) << path;
	ASSERT_GT(::write(fd, text, strlen(text)), 0) << path;
	close(fd);
}

const char *const kErrorState = "/sys/kernel/debug/dri/0/zq70_error_state";

// The kernel log's records from now on, read without blocking.
struct KmsgTail {
	int fd;
	KmsgTail()
	{
		fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
		lseek(fd, 0, SEEK_END);
	}
	~KmsgTail() { close(fd); }
	std::string all()
	{
		std::string s;
		char b[2048];
		ssize_t n;
		while ((n = ::read(fd, b, sizeof b)) > 0)
			s.append(b, static_cast<size_t>(n));
		return s;
	}
};

// The self-looping batch of the hang helper.
uint32_t hang_batch(Dev &d, int ring)
{
	uint32_t h = d.bo(4096);
	uint32_t dw[8] = {};
	if (d.gen >= 8) {
		dw[0] = 0x18800001;
		dw[3] = BB_END;
	} else {
		dw[0] = 0x18800000;
		dw[2] = BB_END;
	}
	d.write(h, 0, dw, 32);
	drm_zq70_gem_relocation_entry r{h, 0, 4, 0, ZQ70_GEM_DOMAIN_COMMAND, 0};
	drm_zq70_gem_exec_object2 eo{};
	eo.handle = h;
	eo.relocation_count = 1;
	eo.relocs_ptr = reinterpret_cast<uint64_t>(&r);
	drm_zq70_gem_execbuffer2 eb{};
	eb.buffers_ptr = reinterpret_cast<uint64_t>(&eo);
	eb.buffer_count = 1;
	eb.batch_len = 32;
	eb.flags = static_cast<uint64_t>(ring);
	EXPECT_EQ(drmIoctl(d.fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &eb), 0);
	return h;
}

int ban_param(Dev &d, uint64_t *get, const uint64_t *set)
{
	local_zq70_gem_context_param p{0, 0, ZQ70_CONTEXT_PARAM_BAN_PERIOD, set ? *set : 0};
	int r = drmIoctl(d.fd, set ? DRM_IOCTL_ZQ70_GEM_CONTEXT_SETPARAM : DRM_IOCTL_ZQ70_GEM_CONTEXT_GETPARAM, &p);
	if (get)
		*get = p.value;
	return r == 0 ? 0 : -errno;
}

TEST(Hang, SelfLoopingBatchIsResetWithinTheHangCheck)
{
	Dev d;
	put(kErrorState, "0");
	uint64_t zero = 0;
	ASSERT_EQ(ban_param(d, nullptr, &zero), 0);
	KmsgTail log;
	auto t0 = Clock::now();
	uint32_t h = hang_batch(d, ZQ70_EXEC_DEFAULT);
	EXPECT_TRUE(d.busy(h));
	ASSERT_EQ(d.set_domain(h, ZQ70_GEM_DOMAIN_GTT, ZQ70_GEM_DOMAIN_GTT), 0);
	double took = ms_since(t0);
	EXPECT_GE(took, 900.0);
	EXPECT_LT(took, 2000.0);
	EXPECT_NE(slurp(kErrorState).find("GPU hang"), std::string::npos);
	EXPECT_NE(log.all().find("GPU HANG"), std::string::npos);
	d.close_bo(h);
	// The ring works again; a ban period of 0 never bans.
	h = hang_batch(d, ZQ70_EXEC_DEFAULT);
	d.sync(h);
	uint32_t dst = d.bo(8 << 20);
	queue_fill(d, dst);
	d.sync(dst);
	Batch b(d.gen);
	ASSERT_EQ(submit(d, b, {}, ZQ70_EXEC_DEFAULT).err, 0);
	// A nonzero ban period bans a context at its second hang within it.
	Dev d2;
	uint64_t ban = 30;
	ASSERT_EQ(ban_param(d2, nullptr, &ban), 0);
	d2.sync(hang_batch(d2, ZQ70_EXEC_DEFAULT));
	EXPECT_EQ(submit(d2, Batch(d2.gen), {}, ZQ70_EXEC_DEFAULT).err, 0);
	d2.sync(hang_batch(d2, ZQ70_EXEC_DEFAULT));
	EXPECT_EQ(submit(d2, Batch(d2.gen), {}, ZQ70_EXEC_DEFAULT).err, EIO);
	EXPECT_EQ(submit(d, Batch(d.gen), {}, ZQ70_EXEC_DEFAULT).err, 0) << "another file's context was banned";
}

TEST(Hang, StoppedRingIsReset)
{
	Dev d;
	put(kErrorState, "0");
	put("/sys/kernel/debug/dri/0/zq70_ring_stop", d.blit_ring == ZQ70_EXEC_BLT ? "0x40000004" : "0x40000001");
	uint32_t dst = d.bo(8 << 20);
	auto img = d.read(dst, 16);
	auto t0 = Clock::now();
	queue_fill(d, dst, 1, 0x12121212);
	d.sync(dst);
	EXPECT_GE(ms_since(t0), 900.0);
	EXPECT_TRUE(d.read(dst, 16) == img) << "a stopped ring executed";
	EXPECT_NE(slurp(kErrorState).find("ring stopped"), std::string::npos);
	put("/sys/kernel/debug/dri/0/zq70_ring_stop", "0x00000000");
	queue_fill(d, dst, 1, 0x12121212);
	d.sync(dst);
	auto v = d.read(dst, 4);
	EXPECT_EQ(v[0], 0x12);
}

struct Malformed {
	const char *what;
	std::vector<uint32_t> dw; // before the end; {ADDR} = a relocation to the object
	int ring;
	const char *reason = nullptr; // in the error state, where given
};

TEST(Hang, MalformedBatchesAreGpuFaults)
{
	Dev d;
	const uint32_t ADDR = 0xADD0ADD0;
	bool g8 = d.gen >= 8;
	Malformed cases[] = {
	    {"unknown opcode", {0x1f800000}, d.blit_ring},
	    {"unknown client", {0xe0000000}, d.blit_ring},
	    {"copy length wrong", {XY_SRC_COPY | WRITE_RGB | 7, 0x03CC1000, 0, 0x00010001, ADDR, 0, 4096, ADDR, 0}, d.blit_ring},
	    {"fill length wrong", {XY_COLOR | (g8 ? 4u : 5u), 0x03F01000, 0, 0x00010001, ADDR, 0, 0}, d.blit_ring},
	    {"fill outside its object", {XY_COLOR | WRITE_RGB | (g8 ? 5u : 4u), 0x03F01000, 0, 0x01000400, ADDR, 0x1}, d.blit_ring},
	    {"address outside every object", {XY_COLOR | WRITE_RGB | (g8 ? 5u : 4u), 0x03F01000, 0, 0x00010001, 0x10, g8 ? 0x7fu : 0u, 1}, d.blit_ring},
	    {"batch start length wrong", {0x18800000u + (g8 ? 0u : 1u), ADDR}, ZQ70_EXEC_DEFAULT},
	    {"2D command on the video ring", {XY_COLOR | (g8 ? 5u : 4u), 0x03F01000, 0, 0x00010001, ADDR, 0}, ZQ70_EXEC_BSD},
	    {"fill with a copy's raster operation", {XY_COLOR | WRITE_RGB | (g8 ? 5u : 4u), 0x03CC1000, 0, 0x00010001, ADDR, 0},
	     d.blit_ring, "unsupported raster operation for a fill"},
	    {"copy with a fill's raster operation",
	     {XY_SRC_COPY | WRITE_RGB | (g8 ? 8u : 6u), 0x03F01000, 0, 0x00010001, ADDR, 0, 4096, ADDR}, d.blit_ring,
	     "unsupported raster operation for a copy"},
	    // Length 1 is right only below generation 4; 4 is right nowhere.
	    {"store-dword length wrong", {0x10400000u | (d.gen >= 4 ? 1u : 4u), ADDR, 0x5a5a5a5a}, ZQ70_EXEC_DEFAULT,
	     "store-dword length field wrong"},
	    {"load-register length even", {0x11000002u, 0x2094, 0, 0}, ZQ70_EXEC_DEFAULT, "load-register length field not odd"},
	};
	uint32_t obj = d.bo(4096);
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		put(kErrorState, "0");
		KmsgTail log;
		Batch b(d.gen);
		for (uint32_t w : c.dw) {
			if (w == ADDR)
				b.reloc(obj, true);
			else
				b << w;
		}
		ExecResult r = submit(d, b, {obj}, c.ring, true);
		ASSERT_EQ(r.err, 0);
		d.sync(r.batch);
		std::string es = slurp(kErrorState);
		EXPECT_NE(es.find("GPU fault"), std::string::npos);
		if (c.reason) {
			EXPECT_NE(es.find(c.reason), std::string::npos) << es;
		}
		EXPECT_NE(log.all().find("GPU fault"), std::string::npos);
		d.close_bo(r.batch);
	}
	// Running off the end of the batch object: no end command in 4 KiB.
	put(kErrorState, "0");
	uint32_t bb = d.bo(4096);
	std::vector<uint32_t> noops(1024, 0);
	d.write(bb, 0, noops.data(), 4096);
	drm_zq70_gem_exec_object2 eo{};
	eo.handle = bb;
	drm_zq70_gem_execbuffer2 eb{};
	eb.buffers_ptr = reinterpret_cast<uint64_t>(&eo);
	eb.buffer_count = 1;
	eb.batch_len = 4096;
	ASSERT_EQ(drmIoctl(d.fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &eb), 0);
	d.sync(bb);
	EXPECT_NE(slurp(kErrorState).find("ran off the batch"), std::string::npos);
	// Commands before the fault took effect; the machine goes on.
	uint32_t dst = d.bo(8 << 20);
	queue_fill(d, dst, 1, 0x31313131);
	d.sync(dst);
	EXPECT_EQ(d.read(dst, 1)[0], 0x31);
}

// ---- eviction ----------------------------------------------------------------------------

TEST(Evict, FullGttEvictsIdleAndWaitsForBusy)
{
	// The small-GTT machine: 16 MiB of GTT, the first MiB kept back.
	Dev d;
	drm_zq70_gem_get_aperture ap{};
	ASSERT_EQ(drmIoctl(d.fd, DRM_IOCTL_ZQ70_GEM_GET_APERTURE, &ap), 0);
	ASSERT_EQ(ap.aper_size, 16u << 20);
	std::vector<uint32_t> objs;
	std::vector<uint64_t> at;
	for (int i = 0; i < 6; i++) {
		objs.push_back(d.bo(4 << 20));
		auto img = pattern(4096, 100 + i);
		d.write(objs.back(), 0, img.data(), img.size());
	}
	// Each one alone: the later ones evict the earlier, idle ones.
	for (uint32_t o : objs) {
		ExecResult r = submit(d, Batch(d.gen), {o}, ZQ70_EXEC_DEFAULT);
		ASSERT_EQ(r.err, 0);
		at.push_back(r.objs[0].offset);
		EXPECT_GE(r.objs[0].offset, 1u << 20);
		EXPECT_LE(r.objs[0].offset + (4 << 20), 16u << 20);
	}
	EXPECT_NE(std::count(at.begin(), at.end(), at[0]), 1) << "no address was ever reused";
	for (int i = 0; i < 6; i++)
		EXPECT_TRUE(d.read(objs[i], 4096) == pattern(4096, 100 + i)) << "eviction lost contents";
	// More than fits at once.
	EXPECT_EQ(submit(d, Batch(d.gen), {objs[0], objs[1], objs[2], objs[3]}, ZQ70_EXEC_DEFAULT).err, ENOSPC);
	// Three busy objects fill the space; a fourth waits for them.
	auto t0 = Clock::now();
	for (int i = 0; i < 3; i++) {
		BlitCase c{"fill", true, 4, 0xF0, {0, 0}, {0, 0}, 0, 0, 512, 4096, 0, 0};
		Batch b(d.gen);
		for (int k = 0; k < 2; k++)
			emit_blit(d, b, c, objs[i], 0, 7);
		ASSERT_EQ(submit(d, b, {objs[i]}, d.blit_ring).err, 0);
	}
	ASSERT_EQ(submit(d, Batch(d.gen), {objs[3]}, ZQ70_EXEC_DEFAULT).err, 0);
	EXPECT_GE(ms_since(t0), 25.0) << "a busy object was evicted";
	EXPECT_FALSE(d.busy(objs[0]) && d.busy(objs[1]) && d.busy(objs[2]));
}

TEST(Evict, MappableObjectsStayInsideTheApertureWhenItIsFull)
{
	// The small-GTT machine: 8 MiB of aperture, so that from the fourth
	// 2 MiB mappable object on, idle ones must be evicted to make room
	// inside it.
	Dev d;
	ASSERT_EQ(aperture_size(), 8u << 20);
	check_mappable_placement(d, 2 << 20, 3, false);
}

// ---- interrupted requests ----------------------------------------------------------------

volatile sig_atomic_t g_hits;
void on_signal(int) { g_hits = g_hits + 1; }

TEST(Signals, RestartUnderSaRestartAndEintrOtherwise)
{
	Dev d;
	uint32_t dst = d.bo(8 << 20);
	struct itimerval it = {{0, 2000}, {0, 2000}};
	for (bool restart : {true, false}) {
		SCOPED_TRACE(restart ? "SA_RESTART" : "no SA_RESTART");
		struct sigaction sa{};
		sa.sa_handler = on_signal;
		sa.sa_flags = restart ? SA_RESTART : 0;
		sigaction(SIGALRM, &sa, nullptr);
		queue_fill(d, dst, 8); // 100 ms
		g_hits = 0;
		setitimer(ITIMER_REAL, &it, nullptr);
		drm_zq70_gem_wait w{dst, 0, 2'000'000'000};
		auto t0 = Clock::now();
		int r = ioctl(d.fd, DRM_IOCTL_ZQ70_GEM_WAIT, &w);
		int e = errno;
		struct itimerval off{};
		setitimer(ITIMER_REAL, &off, nullptr);
		if (restart) {
			EXPECT_EQ(r, 0);
			EXPECT_GT(g_hits, 5);
			EXPECT_GE(ms_since(t0), 80.0);
			EXPECT_GT(w.timeout_ns, 1'500'000'000);
		} else {
			EXPECT_EQ(r, -1);
			EXPECT_EQ(e, EINTR);
			EXPECT_LT(ms_since(t0), 50.0);
			EXPECT_GT(w.timeout_ns, 1'900'000'000) << "time left not written back";
			EXPECT_LT(w.timeout_ns, 2'000'000'000);
			// The plain retry loop gets there, and nothing ran twice.
			while (ioctl(d.fd, DRM_IOCTL_ZQ70_GEM_WAIT, &w) != 0)
				ASSERT_EQ(errno, EINTR);
			EXPECT_FALSE(d.busy(dst));
		}
		d.sync(dst);
	}
	signal(SIGALRM, SIG_DFL);
}

// ---- fault switches ------------------------------------------------------------------------

// Each scenario checks one behaviour: healthy unless its fault is the one
// switched on, broken when it is. Objects are pinned first, so that only
// the relocation scenario depends on relocations being applied, and data
// read after a wait is checked only where completion before the effects is
// not the fault in force.
bool effects_by_completion() { return !faulty("early-completion"); }
bool ends_at_start() { return faulty("early-completion"); }

TEST(FaultSwitch, WaitHonoursItsTimeout)
{
	Dev d;
	uint32_t dst = d.bo(8 << 20);
	pin(d, dst);
	queue_fill(d, dst, 4); // 50 ms
	int64_t t = 10'000'000;
	int r = d.wait(dst, t);
	if (faulty("wait-ignores-timeout") || ends_at_start()) {
		EXPECT_EQ(r, 0);
		EXPECT_FALSE(d.busy(dst));
	} else {
		EXPECT_EQ(r, -ETIME);
		EXPECT_EQ(t, 0);
	}
	d.sync(dst);
}

TEST(FaultSwitch, WaitReportsTimeLeft)
{
	Dev d;
	uint32_t dst = d.bo(8 << 20);
	pin(d, dst);
	queue_fill(d, dst, 1);
	int64_t t = 1'000'000'000;
	EXPECT_EQ(d.wait(dst, t), 0);
	if (faulty("wait-no-time-left"))
		EXPECT_EQ(t, 0);
	else
		EXPECT_GT(t, 900'000'000);
}

TEST(FaultSwitch, BusyWhileQueued)
{
	Dev d;
	uint32_t dst = d.bo(8 << 20);
	pin(d, dst);
	queue_fill(d, dst, 1);
	// (A request that ends at its start is busy for the pipeline latency
	// only: too short a window to look at.)
	if (!ends_at_start()) {
		EXPECT_EQ(d.busy(dst), !faulty("busy-always-idle"));
	}
	d.sync(dst);
	EXPECT_FALSE(d.busy(dst));
}

TEST(FaultSwitch, SetDomainWaits)
{
	Dev d;
	uint32_t dst = d.bo(8 << 20);
	pin(d, dst);
	uint32_t *cpu = static_cast<uint32_t *>(d.mmap_cpu(dst, 8 << 20));
	queue_fill(d, dst, 2, 0x42424242);
	ASSERT_EQ(d.set_domain(dst, ZQ70_GEM_DOMAIN_CPU, 0), 0);
	// The fills take 25 ms: a set-domain that returns at once leaves
	// them running.
	EXPECT_EQ(d.busy(dst), faulty("set-domain-no-wait"));
	d.sync(dst);
	ASSERT_EQ(d.set_domain(dst, ZQ70_GEM_DOMAIN_CPU, 0), 0);
	if (effects_by_completion()) {
		EXPECT_EQ(cpu[0], faulty("fill-wrong-colour") ? ~0x42424242u : 0x42424242u);
	}
}

TEST(FaultSwitch, RelocationApplied)
{
	Dev d;
	uint32_t dst = d.bo(8 << 20);
	queue_fill(d, dst, 1, 0x24242424); // address unknown: relocated
	d.sync(dst);
	uint32_t v;
	memcpy(&v, d.read(dst, 4).data(), 4);
	// Unpatched, the fill's address is 0: outside every object.
	if (effects_by_completion()) {
		EXPECT_EQ(v != 0, !faulty("reloc-not-applied"));
	}
}

TEST(FaultSwitch, BlitCoversItsLastRow)
{
	Dev d;
	BlitCase c{"copy", false, 4, 0xCC, {4096, 0}, {4096, 0}, 0, 0, 16, 4, 0, 0};
	uint32_t dst = d.bo(kSurf), src = d.bo(kSurf);
	pin(d, dst);
	pin(d, src);
	auto img = pattern(kSurf, 11);
	d.write(src, 0, img.data(), kSurf);
	Batch b(d.gen);
	emit_blit(d, b, c, dst, src, 0);
	ASSERT_EQ(submit(d, b, {dst, src}, d.blit_ring).err, 0);
	d.sync(dst);
	if (!effects_by_completion())
		return;
	auto v = d.read(dst, 4 * 4096);
	EXPECT_EQ(memcmp(v.data() + 3 * 4096, img.data() + 3 * 4096, 64) == 0, !faulty("blit-drops-last-row"));
	EXPECT_EQ(memcmp(v.data(), img.data(), 64), 0);
}

TEST(FaultSwitch, FillColour)
{
	Dev d;
	uint32_t dst = d.bo(kSurf);
	pin(d, dst);
	BlitCase c{"fill", true, 4, 0xF0, {4096, 0}, {0, 0}, 0, 0, 8, 2, 0, 0};
	Batch b(d.gen);
	emit_blit(d, b, c, dst, 0, 0x13572468);
	ASSERT_EQ(submit(d, b, {dst}, d.blit_ring).err, 0);
	d.sync(dst);
	uint32_t v;
	memcpy(&v, d.read(dst, 4).data(), 4);
	if (effects_by_completion()) {
		EXPECT_EQ(v, faulty("fill-wrong-colour") ? ~0x13572468u : 0x13572468u);
	}
}

TEST(FaultSwitch, CopyHonoursSourceTiling)
{
	Dev d;
	BlitCase c{"copy", false, 4, 0xCC, {4096, 0}, {4096, ZQ70_TILING_X}, 0, 0, 256, 16, 0, 0};
	uint32_t dst = d.bo(kSurf), src = d.bo(kSurf);
	pin(d, dst);
	pin(d, src);
	auto img = pattern(kSurf, 12);
	d.write(src, 0, img.data(), kSurf);
	d.tiling(src, ZQ70_TILING_X, 4096);
	Batch b(d.gen);
	emit_blit(d, b, c, dst, src, 0);
	ASSERT_EQ(submit(d, b, {dst, src}, d.blit_ring).err, 0);
	d.sync(dst);
	std::vector<uint8_t> want(kSurf, 0);
	ref_blit(c, want, img, 0);
	if (effects_by_completion()) {
		EXPECT_EQ(d.read(dst, 15 * 4096) == std::vector<uint8_t>(want.begin(), want.begin() + 15 * 4096),
		          !faulty("copy-ignores-src-tiling"));
	}
}

TEST(FaultSwitch, UserMemoryAliased)
{
	Dev d;
	void *mem = nullptr;
	ASSERT_EQ(posix_memalign(&mem, 4096, 4096), 0);
	memset(mem, 0, 4096);
	zq70_gem_userptr up{reinterpret_cast<uint64_t>(mem), 4096, 0, 0};
	ASSERT_EQ(drmIoctl(d.fd, kIoctlUserptr, &up), 0);
	static_cast<uint32_t *>(mem)[0] = 0x99;
	auto v = d.read(up.handle, 4);
	EXPECT_EQ(v[0] == 0x99, !faulty("userptr-not-aliased"));
	d.close_bo(up.handle);
	free(mem);
}

TEST(FaultSwitch, CachingHonoured)
{
	Dev d;
	uint32_t dst = d.bo(8 << 20);
	pin(d, dst);
	ASSERT_EQ(d.caching(dst, ZQ70_CACHING_NONE), 0);
	local_drm_zq70_gem_caching g{dst, 9};
	ASSERT_EQ(ioctl(d.fd, DRM_IOCTL_ZQ70_GEM_GET_CACHING, &g), 0);
	EXPECT_EQ(g.caching, static_cast<uint32_t>(ZQ70_CACHING_NONE));
	uint32_t *cpu = static_cast<uint32_t *>(d.mmap_cpu(dst, 8 << 20));
	queue_fill(d, dst, 1, 0x51515151);
	d.sync(dst);
	// Unsnooped, the CPU mapping does not see the write before a domain
	// change; where the level is not honoured the object stays snooped
	// (this machine has a shared cache) and it does.
	if (effects_by_completion()) {
		EXPECT_EQ(cpu[0] != 0, faulty("caching-not-honoured"));
	}
}

TEST(FaultSwitch, CompletionAfterEffects)
{
	Dev d;
	uint32_t dst = d.bo(8 << 20);
	pin(d, dst);
	uint32_t *cpu = static_cast<uint32_t *>(d.mmap_cpu(dst, 8 << 20));
	// 100 ms of fills: a request that says it is done early lands its
	// effects that long after, a window no stall of a loaded machine closes.
	queue_fill(d, dst, 8, 0x61616161);
	d.sync(dst);
	EXPECT_EQ(cpu[0] != 0, effects_by_completion());
}

// ---- power: frequency limits, render C-state residency, suspend ----------------------

const char kGt[] = "/sys/class/drm/card0/gt_";

long read_number(const std::string &path)
{
	std::string s = slurp(path.c_str());
	return s.empty() ? -1 : strtol(s.c_str(), nullptr, 10);
}

long freq(const char *which) { return read_number(std::string(kGt) + which + "_freq_mhz"); }

// 0 or the errno a write of text to a frequency limit answers.
int write_limit(const char *which, const char *text)
{
	int fd = open((std::string(kGt) + which + "_freq_mhz").c_str(), O_WRONLY);
	if (fd < 0)
		return errno;
	int r = ::write(fd, text, strlen(text)) < 0 ? errno : 0;
	close(fd);
	return r;
}

long residency()
{
	long sum = 0;
	for (const char *s : {"rc6", "rc6p", "rc6pp"}) {
		long v = read_number(std::string("/sys/class/drm/card0/power/") + s + "_residency_ms");
		sum += v < 0 ? 0 : v;
	}
	return sum;
}

TEST(FaultSwitch, FrequencyLimitsValidated)
{
	long rpn = freq("RPn"), rp1 = freq("RP1"), rp0 = freq("RP0");
	ASSERT_GT(rpn, 0);
	ASSERT_LE(rpn, rp1);
	ASSERT_LE(rp1, rp0);
	ASSERT_EQ(freq("min"), rpn);
	ASSERT_EQ(freq("max"), rp0);
	bool unchecked = faulty("freq-limits-unchecked");
	std::string below = std::to_string(rpn - 1), above = std::to_string(rp0 + 1);
	std::string mid = std::to_string(rp1), mid_nl = mid + "\n";
	struct Row {
		const char *limit;
		std::string text;
		int want; // errno; -1: EINVAL unless the range goes unchecked
	} rows[] = {
		{"min", "abc", EINVAL},       {"min", "\n", EINVAL},       {"min", "-1", EINVAL},
		{"min", "12x", EINVAL},       {"min", "99999999999", EINVAL},
		{"min", below, -1},           {"max", above, -1},         {"max", "0", EINVAL},
		{"min", mid_nl, 0},           {"max", mid, 0},            {"max", std::to_string(rp1 - 1), EINVAL},
		{"min", std::to_string(rp1 + 1), EINVAL},                 {"min", "+" + std::to_string(rpn), 0},
		{"max", std::to_string(rp0), 0},
	};
	for (const Row &r : rows) {
		int want = r.want == -1 ? (unchecked ? 0 : EINVAL) : r.want;
		EXPECT_EQ(write_limit(r.limit, r.text.c_str()), want) << r.limit << " <- \"" << r.text << "\"";
		if (r.want == -1 && unchecked) // put the limit back in range
			write_limit(r.limit, std::to_string(*r.limit == 'm' && r.limit[1] == 'i' ? rpn : rp0).c_str());
	}
	EXPECT_EQ(freq("min"), rpn);
	EXPECT_EQ(freq("max"), rp0);
	// Hexadecimal is read as the kernel reads it.
	char hex[16];
	snprintf(hex, sizeof hex, "0x%lx", rp1);
	EXPECT_EQ(write_limit("max", hex), 0);
	EXPECT_EQ(freq("max"), rp1);
	EXPECT_EQ(write_limit("max", std::to_string(rp0).c_str()), 0);
}

TEST(FaultSwitch, CurrentFrequencyWithinLimits)
{
	Dev d;
	long rpn = freq("RPn"), rp1 = freq("RP1"), rp0 = freq("RP0");
	bool escapes = faulty("freq-cur-escapes");
	put("/sys/kernel/debug/dri/0/zq70_gem_drop_caches", "0x8"); // the GPU's work so far is done
	// Idle, the GPU runs at its lowest allowed frequency; busy, at its highest.
	EXPECT_EQ(freq("cur"), escapes ? rp0 : rpn);
	uint32_t dst = d.bo(8 << 20);
	pin(d, dst);
	queue_fill(d, dst, 8); // 100 ms
	if (effects_by_completion()) {
		EXPECT_EQ(freq("cur"), rp0);
	}
	d.sync(dst);
	// Pinned, it is at once the pinned value.
	ASSERT_EQ(write_limit("max", std::to_string(rp1).c_str()), 0);
	ASSERT_EQ(write_limit("min", std::to_string(rp1).c_str()), 0);
	EXPECT_EQ(freq("cur") == rp1, !escapes);
	ASSERT_EQ(write_limit("min", std::to_string(rpn).c_str()), 0);
	ASSERT_EQ(write_limit("max", std::to_string(rp0).c_str()), 0);
	d.close_bo(dst);
}

TEST(FaultSwitch, ResidencyOnlyWhileIdle)
{
	Dev d;
	uint32_t dst = d.bo(8 << 20);
	pin(d, dst);
	d.sync(dst);
	bool stuck = faulty("rc6-stuck");
	// Idle: the counters together gain about the time passed.
	auto t0 = Clock::now();
	long r0 = residency();
	usleep(200'000);
	long idle = residency() - r0;
	double passed = ms_since(t0);
	if (stuck) {
		EXPECT_EQ(idle, 0);
	} else {
		EXPECT_GE(idle, 195);
		EXPECT_LE(idle, passed + 3) << "more residency than time passed";
	}
	// Busy: they stand still.
	queue_fill(d, dst, 24); // 300 ms
	long r1 = residency();
	d.sync(dst);
	long busy = residency() - r1;
	if (effects_by_completion()) {
		if (faulty("rc6-while-busy")) {
			EXPECT_GE(busy, 200);
		} else {
			EXPECT_LE(busy, 30);
		}
	}
	d.close_bo(dst);
}

TEST(FaultSwitch, SuspendKeepsContents)
{
	Dev d;
	const uint32_t n = 1 << 20;
	// A linear object written through its CPU mapping, a tiled one through
	// the aperture, and a linear one mapped through the aperture after it.
	uint32_t lin = d.bo(n), til = d.bo(n), after = d.bo(n);
	auto *cpu = static_cast<uint32_t *>(d.mmap_cpu(lin, n));
	d.tiling(til, ZQ70_TILING_X, 4096);
	auto *gtil = static_cast<uint32_t *>(d.mmap_gtt(til, n));
	auto *gafter = static_cast<uint32_t *>(d.mmap_gtt(after, n));
	ASSERT_EQ(d.set_domain(lin, ZQ70_GEM_DOMAIN_CPU, ZQ70_GEM_DOMAIN_CPU), 0);
	ASSERT_EQ(d.set_domain(til, ZQ70_GEM_DOMAIN_GTT, ZQ70_GEM_DOMAIN_GTT), 0);
	ASSERT_EQ(d.set_domain(after, ZQ70_GEM_DOMAIN_GTT, ZQ70_GEM_DOMAIN_GTT), 0);
	for (uint32_t i = 0; i < n / 4; i++)
		cpu[i] = i, gtil[i] = ~i, gafter[i] = i * 3;
	ASSERT_EQ(system("/usr/sbin/rtcwake -s 1 -m mem >/dev/null"), 0);
	auto same = [&](const uint32_t *p, uint32_t (*f)(uint32_t)) {
		for (uint32_t i = 0; i < n / 4; i++)
			if (p[i] != f(i))
				return false;
		return true;
	};
	bool lost = faulty("suspend-loses-linear"), scrambled = faulty("suspend-scrambles-tiled");
	EXPECT_EQ(same(cpu, [](uint32_t i) { return i; }), !lost);
	EXPECT_EQ(same(gafter, [](uint32_t i) { return i * 3; }), !lost && !scrambled);
	EXPECT_EQ(same(gtil, [](uint32_t i) { return ~i; }), !scrambled);
	// The view is rebuilt from the pages on the way back from the CPU
	// domain: the pages kept the tiles too.
	ASSERT_EQ(d.set_domain(til, ZQ70_GEM_DOMAIN_CPU, 0), 0);
	EXPECT_EQ(d.set_domain(til, ZQ70_GEM_DOMAIN_GTT, 0), 0);
	EXPECT_EQ(same(gtil, [](uint32_t i) { return ~i; }), !scrambled);
	munmap(cpu, n);
	munmap(gtil, n);
	munmap(gafter, n);
	for (uint32_t h : {lin, til, after})
		d.close_bo(h);
}

// Last: with its fault the render ring never recovers.
TEST(FaultSwitch, HangDetected)
{
	Dev d;
	uint64_t zero = 0;
	ASSERT_EQ(ban_param(d, nullptr, &zero), 0);
	uint32_t h = hang_batch(d, ZQ70_EXEC_DEFAULT);
	int64_t t = 3'000'000'000;
	EXPECT_EQ(d.wait(h, t) == 0, !faulty("hang-undetected"));
}

} // namespace
