// Round trips through the shim, next to a plain system call, and the GPU
// model's costs. Not a test: run it under zq70-emu and read the figures.
//
//   zq70-emu run -- emu_bench                 round trips (median, 99th, 99.9th
//                                             percentile), one-blit execbuffer
//   zq70-emu run -- emu_bench burst [N]       a short device program: N rounds of
//                                             small requests (parallel_bench.sh)
//   zq70-emu run --machine unthrottled -- emu_bench copy
//                                             the model's copy work against memcpy
//   zq70-emu run -- emu_bench deadline        the calibrated fill load, modelled
//                                             against real time
#include <fcntl.h>
#include <unistd.h>
#include <xf86drm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zelto_pciids.h"
#include "zq70_drm.h"

struct Spread {
	double p50, p99, p999;
};

template <typename F>
Spread spread_ns(F f, int n = 50000)
{
	std::vector<double> t(n);
	for (int i = 0; i < n / 10; i++)
		f();
	for (int i = 0; i < n; i++) {
		auto a = std::chrono::steady_clock::now();
		f();
		t[i] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count();
	}
	std::sort(t.begin(), t.end());
	return {t[n / 2], t[n * 99 / 100], t[n * 999 / 1000]};
}

// One row: the percentiles and their ratios to the system call's.
void row(const char *what, const Spread &s, const Spread &sys)
{
	printf("%-22s %8.0f %8.0f %8.0f ns   %6.1fx %6.1fx %6.1fx\n", what, s.p50, s.p99, s.p999, s.p50 / sys.p50,
	       s.p99 / sys.p99, s.p999 / sys.p999);
}

uint32_t create(int fd, uint64_t size)
{
	drm_zq70_gem_create c{};
	c.size = size;
	drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CREATE, &c);
	return c.handle;
}

void wait_idle(int fd, uint32_t h)
{
	drm_zq70_gem_wait w{h, 0, -1};
	drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_WAIT, &w);
}

double secs(std::chrono::steady_clock::time_point a)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// A one-copy batch (10 dwords: the copy with dst at dword 4 and src at
// dword 7, then the end) uploaded into batch, and the submission of it on
// the blitter ring. The records point at each other: fill them in place.
struct CopySubmission {
	drm_zq70_gem_relocation_entry rel[2];
	drm_zq70_gem_exec_object2 eo[3];
	drm_zq70_gem_execbuffer2 eb;
};

void prepare_copy(int fd, CopySubmission &s, uint32_t dst, uint32_t src, uint32_t batch, uint32_t (&words)[10])
{
	drm_zq70_gem_pwrite bw{batch, 0, 0, sizeof words, reinterpret_cast<uint64_t>(words)};
	drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &bw);
	s = CopySubmission{};
	s.rel[0] = {dst, 0, 16, 0, 2, 2};
	s.rel[1] = {src, 0, 28, 0, 2, 0};
	s.eo[0].handle = dst;
	s.eo[1].handle = src;
	s.eo[2].handle = batch;
	s.eo[2].relocation_count = 2;
	s.eo[2].relocs_ptr = reinterpret_cast<uint64_t>(s.rel);
	s.eb.buffers_ptr = reinterpret_cast<uint64_t>(s.eo);
	s.eb.buffer_count = 3;
	s.eb.batch_len = sizeof words;
	s.eb.flags = 3;
}

// One 32 MiB copy (2048 rows of 4096 bytes) per execbuffer, on a machine
// whose rates make the modelled cost nothing: the time to completion is the
// model's own work.
int copy_bench(int fd)
{
	const uint64_t size = 32ull << 20;
	uint32_t src = create(fd, size), dst = create(fd, size), bb = create(fd, 4096);
	uint32_t b[10] = {0x54F00006, 0x03CC4000, 0, 2048u << 16 | 4096, 0, 0, 16384, 0, 0x05000000, 0};
	CopySubmission sub;
	prepare_copy(fd, sub, dst, src, bb, b);
	drm_zq70_gem_execbuffer2 &eb = sub.eb;
	// Touch every page first, on both sides.
	drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &eb);
	wait_idle(fd, dst);
	const int n = 20;
	auto t = std::chrono::steady_clock::now();
	for (int i = 0; i < n; i++)
		drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &eb);
	wait_idle(fd, dst);
	double model = secs(t);
	std::vector<char> a(size, 1), c(size, 2);
	memcpy(c.data(), a.data(), size);
	t = std::chrono::steady_clock::now();
	for (int i = 0; i < n; i++) {
		memcpy(c.data(), a.data(), size);
		__asm__ volatile("" : : "r"(c.data()) : "memory");
	}
	double mc = secs(t);
	double bytes = static_cast<double>(size) * n;
	printf("model copy: %.2f GB/s (%.1f Gpx/s)\nmemcpy:     %.2f GB/s\n", bytes / model / 1e9,
	       bytes / 4 / model / 1e9, bytes / mc / 1e9);
	return 0;
}

// The load bo_wait_deadline calibrates to: 256 colour fills of 8 MiB at
// pitch 0, in batches of 170 as the batch code packs them.
int deadline_bench(int fd, int gen)
{
	uint32_t dst = create(fd, 8 << 20);
	const int fills = 256, per_batch = 170;
	auto t = std::chrono::steady_clock::now();
	for (int done = 0; done < fills;) {
		int k = std::min(per_batch, fills - done);
		std::vector<uint32_t> b;
		std::vector<drm_zq70_gem_relocation_entry> rel;
		for (int i = 0; i < k; i++) {
			b.insert(b.end(), {gen >= 8 ? 0x54300005u : 0x54300004u, 0x03F00000u, 0u, 0x10000200u});
			rel.push_back({dst, 0, b.size() * 4, 0, 2, 2});
			b.push_back(0);
			if (gen >= 8)
				b.push_back(0);
			b.push_back(static_cast<uint32_t>(i));
		}
		b.push_back(0x05000000);
		if (b.size() & 1)
			b.push_back(0);
		uint32_t bb = create(fd, 16384);
		drm_zq70_gem_pwrite bw{bb, 0, 0, b.size() * 4, reinterpret_cast<uint64_t>(b.data())};
		drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &bw);
		drm_zq70_gem_exec_object2 eo[2]{};
		eo[0].handle = dst;
		eo[1].handle = bb;
		eo[1].relocation_count = static_cast<uint32_t>(rel.size());
		eo[1].relocs_ptr = reinterpret_cast<uint64_t>(rel.data());
		drm_zq70_gem_execbuffer2 eb{};
		eb.buffers_ptr = reinterpret_cast<uint64_t>(eo);
		eb.buffer_count = 2;
		eb.batch_len = static_cast<uint32_t>(b.size() * 4);
		eb.flags = 3;
		drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &eb);
		drm_gem_close cl{bb, 0};
		drmIoctl(fd, DRM_IOCTL_GEM_CLOSE, &cl);
		done += k;
	}
	wait_idle(fd, dst);
	double real = secs(t);
	printf("calibrated load: %d fills, modelled %.3f s (+ latency), real %.3f s\n", fills, fills * 0.0125, real);
	return 0;
}

// A short device program: per round a version query, a create, a busy
// query, a 4 KiB write and a close.
int burst(int fd, int rounds)
{
	char buf[4096] = {1};
	for (int i = 0; i < rounds; i++) {
		char name[16];
		drm_version_t v{};
		v.name_len = sizeof name;
		v.name = name;
		uint32_t h = create(fd, 4096);
		drm_zq70_gem_busy b{h, 0};
		drm_zq70_gem_pwrite p{h, 0, 0, sizeof buf, reinterpret_cast<uint64_t>(buf)};
		drm_gem_close cl{h, 0};
		if (drmIoctl(fd, DRM_IOCTL_VERSION, &v) || !h || drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_BUSY, &b) ||
		    drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &p) || drmIoctl(fd, DRM_IOCTL_GEM_CLOSE, &cl)) {
			perror("burst");
			return 1;
		}
	}
	return 0;
}

int main(int argc, char **argv)
{
	int fd = open("/dev/dri/card0", O_RDWR);
	if (fd < 0) {
		perror("open");
		return 1;
	}
	std::string mode = argc > 1 ? argv[1] : "";
	if (mode == "burst")
		return burst(fd, argc > 2 ? atoi(argv[2]) : 200);
	if (mode == "copy")
		return copy_bench(fd);
	if (mode == "deadline") {
		int id = 0;
		drm_zq70_getparam_t g{ZQ70_PARAM_CHIPSET_ID, &id};
		drmIoctl(fd, DRM_IOCTL_ZQ70_GETPARAM, &g);
		return deadline_bench(fd, zelto_pciid_gen(static_cast<uint32_t>(id)));
	}
	drm_zq70_gem_create c{};
	c.size = 4096;
	drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CREATE, &c);
	char buf[4096] = {1};
	char name[16];
	Spread sys = spread_ns([] { getppid(); });
	printf("%-22s %8s %8s %8s      %7s %7s %7s\n", "", "median", "99th", "99.9th", "median", "99th", "99.9th");
	row("getppid", sys, sys);
	row("VERSION", spread_ns([&] {
		    drm_version_t v{};
		    v.name_len = sizeof name;
		    v.name = name;
		    drmIoctl(fd, DRM_IOCTL_VERSION, &v);
	    }),
	    sys);
	row("GEM_BUSY", spread_ns([&] {
		    drm_zq70_gem_busy b{c.handle, 0};
		    drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_BUSY, &b);
	    }),
	    sys);
	row("4 KiB pwrite", spread_ns([&] {
		    drm_zq70_gem_pwrite p{c.handle, 0, 0, 4096, reinterpret_cast<uint64_t>(buf)};
		    drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &p);
	    }),
	    sys);

	// Execbuffer of a one-blit batch: a 64 x 64 copy between two objects
	// whose addresses the batch already holds, as a program that reuses its
	// exec list submits it.
	uint32_t dst = create(fd, 1 << 20), batch = create(fd, 4096);
	uint32_t bb[10] = {0x54F00006, 0x03CC1000, 0, 64u << 16 | 64, 0, 0, 4096, 0, 0x05000000, 0};
	CopySubmission sub;
	prepare_copy(fd, sub, dst, c.handle, batch, bb);
	drm_zq70_gem_execbuffer2 &eb = sub.eb;
	row("one-blit execbuffer", spread_ns([&] { drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &eb); }, 10000), sys);
	wait_idle(fd, dst);
	return 0;
}
