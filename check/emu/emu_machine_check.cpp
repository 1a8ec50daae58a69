// Checks of the emulated machine, run under zq70-emu: each group of tests
// is one ctest test on its own machine.
#include <errno.h>
#include <fcntl.h>
#include <pciaccess.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xf86drm.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <linux/kd.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include "zelto_pciids.h"
#include "zq70_drm.h"
#include "drm/records.h"

namespace {

using emu::rec::kIoctlContextDestroy;
using emu::rec::kIoctlUserptr;
using emu::rec::zq70_gem_context_destroy;
using emu::rec::zq70_gem_userptr;

// Makes a new open file, and so a new DRM client with handles of its own, at each call; the
// sharing tests call it twice for that reason.
int open_card() { return open("/dev/dri/card0", O_RDWR); }

// Checks with EXPECT because an ASSERT cannot stand in a function that returns a value. After a
// refusal the caller goes on with whatever the record holds, which is 0 if the request left it
// alone.
uint32_t create(int fd, uint64_t size)
{
	drm_zq70_gem_create c{};
	c.size = size;
	EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CREATE, &c), 0);
	return c.handle;
}

// The request is made while the argument is evaluated, so errno is read right after it. On success
// a stale errno is passed over and 0 comes back.
int err_of(int r) { return r == 0 ? 0 : errno; }

// Reads a small control file with a single read of up to 512 bytes. A failure comes back as text
// in angle brackets, so that the caller's comparison fails and prints the reason.
std::string slurp(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return "<" + std::string(strerror(errno)) + ">";
	char b[512];
	ssize_t n = read(fd, b, sizeof b);
	close(fd);
	return n < 0 ? "<read error>" : std::string(b, static_cast<size_t>(n));
}

// Hands the text to the file in one write and returns the byte count or the negated errno, so that
// one comparison covers both outcomes: 10 for an accepted 10-byte value, -EINVAL for a refused
// one.
int write_text(const char *path, const char *text, size_t len)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text, len);
	// Saved before close, which may set errno itself.
	int e = errno;
	close(fd);
	return n < 0 ? -e : static_cast<int>(n);
}

// ---- DRM core ---------------------------------------------------------------

// A record that a signal handler running on an alternate stack passes from
// just below that stack's end, running into an unmapped page: the kernel
// answers EFAULT, and so must the machine, not crash the program.
int g_edge_fd = -1;
// A handler receives nothing but the signal number, so the record's address goes in, and the
// result and errno come out, through these globals.
void *g_edge_record;
int g_edge_ret, g_edge_errno;
// Makes the request and stores what came back; the test asserts once raise has returned, outside
// signal context.
void edge_handler(int)
{
	g_edge_ret = ioctl(g_edge_fd, DRM_IOCTL_ZQ70_GEM_BUSY, g_edge_record);
	g_edge_errno = errno;
}

TEST(DrmCore, RecordRunningOffAnAlternateStackIsEfault)
{
	// The extra page after the 16 pages of stack loses its access rights below, so that the first
	// byte past the stack's end faults.
	const size_t page = 4096, size = 16 * page;
	char *region = static_cast<char *>(mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
	                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(region, MAP_FAILED);
	ASSERT_EQ(mprotect(region + size, page, PROT_NONE), 0);
	stack_t ss = {}, old = {};
	ss.ss_sp = region;
	ss.ss_size = size;
	ASSERT_EQ(sigaltstack(&ss, &old), 0);
	struct sigaction sa = {}, prev = {};
	sa.sa_handler = edge_handler;
	// Without SA_ONSTACK the handler would run on the ordinary stack and the alternate one would
	// go unused.
	sa.sa_flags = SA_ONSTACK;
	ASSERT_EQ(sigaction(SIGUSR2, &sa, &prev), 0);
	g_edge_fd = open("/dev/dri/card0", O_RDWR);
	ASSERT_GE(g_edge_fd, 0);
	// The 8-byte busy record's last 4 bytes lie in the unmapped page.
	static_assert(sizeof(drm_zq70_gem_busy) == 8);
	// The stack is 65536 bytes long, so the record covers offsets 65532 to 65539: four bytes that
	// can be accessed, then four that cannot.
	g_edge_record = region + size - 4;
	// A signal raised by a thread for itself is handled before raise returns, so the results can
	// be read on the next line.
	raise(SIGUSR2);
	EXPECT_EQ(g_edge_ret, -1);
	EXPECT_EQ(g_edge_errno, EFAULT);
	// The old handler goes back first, then the alternate stack is disabled, and the memory is
	// unmapped last; in another order a late signal could run on a stack that is gone.
	sigaction(SIGUSR2, &prev, nullptr);
	ss.ss_flags = SS_DISABLE;
	sigaltstack(&ss, nullptr);
	close(g_edge_fd);
	munmap(region, size + page);
}

// The caller's length limits how much is copied, while the length written back is that of the
// whole string, so a caller can ask again with enough room.
TEST(DrmCore, VersionHonoursBufferLengths)
{
	int fd = open_card();
	ASSERT_GE(fd, 0);
	char name[5] = {};
	drm_version v{};
	v.name = name;
	// Two bytes of "zq70" fit. The rest of the zeroed array stays as it was and ends the string,
	// giving "zq" beside a reported length of 4.
	v.name_len = 2;
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_VERSION, &v), 0);
	EXPECT_EQ(v.name_len, 4u);
	EXPECT_STREQ(name, "zq");
	// libdrm asks twice, first for the lengths and then for the strings, so this covers the usual
	// way of using the length answer.
	drmVersionPtr full = drmGetVersion(fd);
	ASSERT_TRUE(full);
	EXPECT_STREQ(full->name, "zq70");
	EXPECT_GT(full->date_len, 0);
	EXPECT_GT(full->desc_len, 0);
	drmFreeVersion(full);
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode));
	// 226 is the major number Linux gives to DRM devices; card nodes count their minors from 0.
	EXPECT_EQ(major(st.st_rdev), 226u);
	EXPECT_EQ(minor(st.st_rdev), 0u);
	close(fd);
}

TEST(DrmCore, ClientsInOpenOrderAndMaster)
{
	int a = open_card();
	int auth, pid, uid;
	unsigned long magic, iocs;
	ASSERT_EQ(drmGetClient(a, 0, &auth, &pid, &uid, &magic, &iocs), 0);
	EXPECT_EQ(pid, getpid());
	// With one file open, index 1 is past the end of the client list, which is answered with
	// EINVAL.
	EXPECT_NE(drmGetClient(a, 1, &auth, &pid, &uid, &magic, &iocs), 0);
	EXPECT_EQ(errno, EINVAL);
	int b = open_card();
	EXPECT_EQ(drmGetClient(a, 1, &auth, &pid, &uid, &magic, &iocs), 0);
	// The first opener is master; a second file cannot take it.
	EXPECT_EQ(drmSetMaster(a), 0);
	EXPECT_NE(drmSetMaster(b), 0);
	EXPECT_EQ(drmDropMaster(a), 0);
	// A file that is no longer master has nothing to drop, so the second drop is refused.
	EXPECT_NE(drmDropMaster(a), 0);
	// The role is free now, and b must take it before the authentication below, which is a request
	// for the master.
	EXPECT_EQ(drmSetMaster(b), 0);
	drm_magic_t m = 0;
	ASSERT_EQ(drmGetMagic(a, &m), 0);
	EXPECT_NE(m, 0u);
	EXPECT_EQ(drmAuthMagic(b, m), 0);
	// A magic that was not handed out must be refused, or the success above would prove nothing.
	EXPECT_NE(drmAuthMagic(b, m + 100), 0);
	close(b);
	// The file is released at its last close.
	EXPECT_NE(drmGetClient(a, 1, &auth, &pid, &uid, &magic, &iocs), 0);
	close(a);
}

TEST(DrmCore, CapsFlinkOpenPrime)
{
	int a = open_card(), b = open_card();
	uint64_t v = 0;
	EXPECT_EQ(drmGetCap(a, DRM_CAP_PRIME, &v), 0);
	// 3 is the import and export bits together, 1 | 2.
	EXPECT_EQ(v, 3u);
	EXPECT_NE(drmGetCap(a, 0x7777, &v), 0);
	EXPECT_EQ(drmSetClientCap(a, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1), 0);
	EXPECT_NE(drmSetClientCap(a, 0x7777, 1), 0);
	uint32_t h = create(a, 4096);
	uint32_t word = 0xabcd1234;
	drm_zq70_gem_pwrite pw{h, 0, 0, 4, reinterpret_cast<uint64_t>(&word)};
	ASSERT_EQ(drmIoctl(a, DRM_IOCTL_ZQ70_GEM_PWRITE, &pw), 0);
	drm_gem_flink fl{h, 0};
	ASSERT_EQ(ioctl(a, DRM_IOCTL_GEM_FLINK, &fl), 0);
	// A flink name is global to the device while a handle belongs to one open file, so b gets a
	// handle of its own for the object and must find a's data through it.
	drm_gem_open op{fl.name, 0, 0};
	ASSERT_EQ(ioctl(b, DRM_IOCTL_GEM_OPEN, &op), 0);
	EXPECT_EQ(op.size, 4096u);
	uint32_t got = 0;
	drm_zq70_gem_pread pr{op.handle, 0, 0, 4, reinterpret_cast<uint64_t>(&got)};
	ASSERT_EQ(drmIoctl(b, DRM_IOCTL_ZQ70_GEM_PREAD, &pr), 0);
	EXPECT_EQ(got, word);
	// PRIME: close-on-exec, seekable to the size, the same object elsewhere.
	int dmabuf = -1;
	ASSERT_EQ(drmPrimeHandleToFD(a, h, DRM_CLOEXEC, &dmabuf), 0);
	EXPECT_TRUE(fcntl(dmabuf, F_GETFD) & FD_CLOEXEC);
	EXPECT_EQ(lseek(dmabuf, 0, SEEK_END), 4096);
	uint32_t back = 0, other = 0;
	ASSERT_EQ(drmPrimeFDToHandle(a, dmabuf, &back), 0);
	// Importing into the file that exported the object finds the handle it already has instead of
	// making a second one.
	EXPECT_EQ(back, h);
	ASSERT_EQ(drmPrimeFDToHandle(b, dmabuf, &other), 0);
	got = 0;
	// What b's handle is called does not matter here; it is checked by reading the word through
	// it.
	pr.handle = other;
	ASSERT_EQ(drmIoctl(b, DRM_IOCTL_ZQ70_GEM_PREAD, &pr), 0);
	EXPECT_EQ(got, word);
	close(dmabuf);
	drm_gem_close cl{h, 0};
	EXPECT_EQ(drmIoctl(a, DRM_IOCTL_GEM_CLOSE, &cl), 0);
	// The first close removed the handle, so the same request must now fail.
	EXPECT_NE(drmIoctl(a, DRM_IOCTL_GEM_CLOSE, &cl), 0);
	drm_gem_open bad{0x7fff, 0, 0};
	EXPECT_NE(ioctl(b, DRM_IOCTL_GEM_OPEN, &bad), 0);
	EXPECT_EQ(errno, ENOENT);
	close(a);
	close(b);
}

// A render node allows creating buffers but not sharing them by global name or becoming master.
TEST(DrmCore, RenderNodeRefusesPrimaryOnlyRequests)
{
	int r = open("/dev/dri/renderD128", O_RDWR);
	ASSERT_GE(r, 0);
	uint32_t h = create(r, 4096);
	drm_gem_flink fl{h, 0};
	EXPECT_NE(ioctl(r, DRM_IOCTL_GEM_FLINK, &fl), 0);
	EXPECT_EQ(errno, EACCES);
	EXPECT_NE(drmSetMaster(r), 0);
	close(r);
	// The machine has a single card, so the next node does not exist.
	EXPECT_LT(open("/dev/dri/card1", O_RDWR), 0);
	EXPECT_EQ(errno, ENOENT);
}

// ---- zq70 requests ------------------------------------------------------------

TEST(Gem, GetparamTable)
{
	int fd = open_card();
	struct Case {
		int param;
		int expect; // -1: refused with EINVAL
	} cases[] = {
		{ZQ70_PARAM_CHIPSET_ID, zelto_pciids::first_with_role(ZELTO_ROLE_TOLMARK)},
		{ZQ70_PARAM_NUM_FENCES_AVAIL, 16},
		{ZQ70_PARAM_HAS_BSD, 1},
		{ZQ70_PARAM_HAS_BLT, 1},
		{ZQ70_PARAM_HAS_LLC, 1},
		{ZQ70_PARAM_HAS_ALIASING_PPGTT, 1},
		{ZQ70_PARAM_HAS_VEBOX, 1},
		{ZQ70_PARAM_MMAP_VERSION, 1},
		{9999, -1},
	};
	for (auto &c : cases) {
		// No row expects -7, so a request that reports success without writing the value is
		// noticed.
		int v = -7;
		drm_zq70_getparam_t g{c.param, &v};
		int r = ioctl(fd, DRM_IOCTL_ZQ70_GETPARAM, &g);
		if (c.expect < 0) {
			EXPECT_EQ(r, -1) << c.param;
			EXPECT_EQ(errno, EINVAL) << c.param;
		} else {
			EXPECT_EQ(r, 0) << c.param;
			EXPECT_EQ(v, c.expect) << c.param;
		}
	}
	// The record itself can be read; it is the pointer inside it, to an unmapped address, that
	// makes the answer EFAULT.
	drm_zq70_getparam_t bad{ZQ70_PARAM_CHIPSET_ID, reinterpret_cast<int *>(8)};
	EXPECT_NE(ioctl(fd, DRM_IOCTL_ZQ70_GETPARAM, &bad), 0);
	EXPECT_EQ(errno, EFAULT);

	// A record the kernel writes back, in memory the caller cannot write.
	void *ro = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(ro, MAP_FAILED);
	auto *create = static_cast<drm_zq70_gem_create *>(ro);
	// Filled in before the page turns read-only. The kernel can then read a valid request, and the
	// failure comes from writing the handle back.
	create->size = 4096;
	ASSERT_EQ(mprotect(ro, 4096, PROT_READ), 0);
	EXPECT_EQ(ioctl(fd, DRM_IOCTL_ZQ70_GEM_CREATE, create), -1);
	EXPECT_EQ(errno, EFAULT);
	munmap(ro, 4096);
	close(fd);
}

TEST(Gem, CreateReadWriteErrors)
{
	int fd = open_card();
	drm_zq70_gem_create c{};
	c.size = 0;
	// An object of no size is refused; other sizes are rounded up to whole pages.
	EXPECT_NE(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CREATE, &c), 0);
	uint32_t h = create(fd, 100); // page-rounded
	// Starts as all ones, so a read that copies too little leaves words that the zero check
	// catches. 1024 words are the 4096 bytes that a size of 100 is rounded to.
	std::vector<uint32_t> buf(1024, 0xffffffff);
	drm_zq70_gem_pread pr{h, 0, 0, 4096, reinterpret_cast<uint64_t>(buf.data())};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PREAD, &pr), 0);
	for (uint32_t w : buf)
		ASSERT_EQ(w, 0u); // zero-filled
	// Each row breaks one thing: the handle, the end of the range (4093 + 4 = 4097, one past the
	// page), the size alone, or the user pointer. The loop tries each row as a write and as a
	// read.
	struct Case {
		uint32_t handle;
		uint64_t offset, size, ptr;
		int err;
	} cases[] = {
		{h + 100, 0, 4, reinterpret_cast<uint64_t>(buf.data()), ENOENT},
		{h, 4093, 4, reinterpret_cast<uint64_t>(buf.data()), EINVAL},
		{h, 0, 4097, reinterpret_cast<uint64_t>(buf.data()), EINVAL},
		{h, 0, 4, 16, EFAULT},
	};
	for (auto &k : cases) {
		drm_zq70_gem_pwrite pw{k.handle, 0, k.offset, k.size, k.ptr};
		EXPECT_EQ(err_of(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &pw)), k.err);
		drm_zq70_gem_pread rd{k.handle, 0, k.offset, k.size, k.ptr};
		EXPECT_EQ(err_of(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PREAD, &rd)), k.err);
	}
	close(fd);
}

// Three mappings and the read and write requests must all show the same memory at once, with no
// flush or domain change in between.
TEST(Gem, MappingsCoherentWithPreadPwrite)
{
	int fd = open_card();
	uint32_t h = create(fd, 8192);
	drm_zq70_gem_mmap m1{h, 0, 0, 8192, 0};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MMAP, &m1), 0);
	auto *cpu = reinterpret_cast<uint32_t *>(m1.addr_ptr);
	local_zq70_gem_mmap_v2 m2{h, 0, 0, 8192, 0, ZQ70_MMAP_WC};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MMAP_v2, &m2), 0);
	auto *wc = reinterpret_cast<uint32_t *>(m2.addr_ptr);
	// The flags field, last in the record, holds a value that is not a known mapping flag.
	local_zq70_gem_mmap_v2 badflags{h, 0, 0, 8192, 0, 2};
	EXPECT_NE(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MMAP_v2, &badflags), 0);
	// This request maps nothing; it returns an offset that mmap on the card's file then turns into
	// a mapping.
	drm_zq70_gem_mmap_gtt g{h, 0, 0};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MMAP_GTT, &g), 0);
	auto *gtt = static_cast<uint32_t *>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, g.offset));
	ASSERT_NE(gtt, MAP_FAILED);
	// An offset 1 GiB further on belongs to no object, so mmap must refuse it.
	EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, g.offset + (1 << 30)), MAP_FAILED);
	cpu[1] = 11;
	EXPECT_EQ(gtt[1], 11u);
	EXPECT_EQ(wc[1], 11u);
	// Word 2000 starts at byte 8000, in the second of the two pages, so the check does not rest on
	// the first page alone.
	gtt[2000] = 22;
	uint32_t v = 0;
	drm_zq70_gem_pread pr{h, 0, 2000 * 4, 4, reinterpret_cast<uint64_t>(&v)};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PREAD, &pr), 0);
	EXPECT_EQ(v, 22u);
	v = 33;
	drm_zq70_gem_pwrite pw{h, 0, 4, 4, reinterpret_cast<uint64_t>(&v)};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &pw), 0);
	EXPECT_EQ(cpu[1], 33u);
	EXPECT_EQ(gtt[1], 33u);
	munmap(gtt, 8192);
	close(fd);
}

TEST(Gem, TilingCachingMadviseWaitBusyAperture)
{
	int fd = open_card();
	uint32_t h = create(fd, 1 << 20);
	// kept_stride is what the kernel hands back: 0 for an untiled object whatever was asked, else
	// the stride given. For X tiling 256 and 1000 fail as they are not multiples of 512, 512 *
	// 1024 is too large, and 3 is no tiling mode.
	struct Case {
		uint32_t mode, stride;
		int err;
		uint32_t kept_stride;
	} cases[] = {
		{ZQ70_TILING_NONE, 512, 0, 0},  {ZQ70_TILING_X, 512, 0, 512},  {ZQ70_TILING_Y, 4096, 0, 4096},
		{ZQ70_TILING_X, 256, EINVAL, 0}, {ZQ70_TILING_X, 1000, EINVAL, 0}, {3, 512, EINVAL, 0},
		{ZQ70_TILING_X, 512 * 1024, EINVAL, 0},
	};
	for (auto &c : cases) {
		// The 99, like the 9s in the query below, is filler that the answer has to replace.
		drm_zq70_gem_set_tiling st{h, c.mode, c.stride, 99};
		EXPECT_EQ(err_of(ioctl(fd, DRM_IOCTL_ZQ70_GEM_SET_TILING, &st)), c.err) << c.mode << " " << c.stride;
		if (c.err)
			continue;
		EXPECT_EQ(st.tiling_mode, c.mode);
		EXPECT_EQ(st.stride, c.kept_stride);
		EXPECT_EQ(st.swizzle_mode, 0u);
		drm_zq70_gem_get_tiling gt{h, 9, 9};
		ASSERT_EQ(ioctl(fd, DRM_IOCTL_ZQ70_GEM_GET_TILING, &gt), 0);
		EXPECT_EQ(gt.tiling_mode, c.mode);
	}
	local_drm_zq70_gem_caching cc{h, ZQ70_CACHING_NONE};
	ASSERT_EQ(ioctl(fd, DRM_IOCTL_ZQ70_GEM_SET_CACHING, &cc), 0);
	// Overwritten before the read back, so the 0 checked below comes from the kernel and not from
	// the record just sent.
	cc.caching = 7;
	ASSERT_EQ(ioctl(fd, DRM_IOCTL_ZQ70_GEM_GET_CACHING, &cc), 0);
	EXPECT_EQ(cc.caching, 0u);
	cc.caching = 5;
	EXPECT_NE(ioctl(fd, DRM_IOCTL_ZQ70_GEM_SET_CACHING, &cc), 0);
	drm_zq70_gem_busy b{h, 7};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_BUSY, &b), 0);
	EXPECT_EQ(b.busy, 0u);
	// The timeout is 1 ms in nanoseconds; a busy object would use some of it up.
	drm_zq70_gem_wait w{h, 0, 1000000};
	ASSERT_EQ(ioctl(fd, DRM_IOCTL_ZQ70_GEM_WAIT, &w), 0);
	EXPECT_EQ(w.timeout_ns, 1000000); // idle: untouched
	drm_zq70_gem_madvise ma{h, ZQ70_MADV_DONTNEED, 9};
	// An object that never had pages is purged at once.
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MADVISE, &ma), 0);
	EXPECT_EQ(ma.retained, 0u);
	// The write gives this second object pages, so marking it as not needed leaves its contents in
	// place until something reclaims them, and retained is 1.
	uint32_t h2 = create(fd, 4096);
	uint32_t v = 1;
	drm_zq70_gem_pwrite pw{h2, 0, 0, 4, reinterpret_cast<uint64_t>(&v)};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &pw), 0);
	drm_zq70_gem_madvise mb{h2, ZQ70_MADV_DONTNEED, 0};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MADVISE, &mb), 0);
	EXPECT_EQ(mb.retained, 1u);
	drm_zq70_gem_get_aperture ap{};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_GET_APERTURE, &ap), 0);
	EXPECT_EQ(ap.aper_size, 2ull << 30);
	// User space may move an object to the CPU-side domains but not to the GPU's render domain.
	drm_zq70_gem_set_domain sd{h2, ZQ70_GEM_DOMAIN_RENDER, 0};
	EXPECT_NE(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_SET_DOMAIN, &sd), 0);
	sd = {h2, ZQ70_GEM_DOMAIN_GTT, ZQ70_GEM_DOMAIN_GTT};
	EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_SET_DOMAIN, &sd), 0);
	close(fd);
}

TEST(Gem, ContextsAndBanPeriod)
{
	int fd = open_card();
	drm_zq70_gem_context_create cc{};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CONTEXT_CREATE, &cc), 0);
	EXPECT_NE(cc.ctx_id, 0u);
	local_zq70_gem_context_param p{cc.ctx_id, 0, ZQ70_CONTEXT_PARAM_BAN_PERIOD, 0};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CONTEXT_GETPARAM, &p), 0);
	// The default is kept and checked to be above zero, which shows that the 0 read later is the
	// effect of the set.
	uint64_t old = p.value;
	p.value = 0;
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CONTEXT_SETPARAM, &p), 0);
	// A wrong value on purpose: a query that wrote nothing would leave 99 here.
	p.value = 99;
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CONTEXT_GETPARAM, &p), 0);
	EXPECT_EQ(p.value, 0u);
	EXPECT_GT(old, 0u);
	// First an unknown parameter on a good context, then a good parameter on an unknown context;
	// the second has to be ENOENT.
	p.param = 77;
	EXPECT_NE(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CONTEXT_GETPARAM, &p), 0);
	p = {cc.ctx_id + 50, 0, ZQ70_CONTEXT_PARAM_BAN_PERIOD, 0};
	EXPECT_NE(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CONTEXT_GETPARAM, &p), 0);
	EXPECT_EQ(errno, ENOENT);
	close(fd);
}

// Requests on contexts and handles that do not exist, next to their main
// path: what the kernel answers each.
TEST(Gem, UnknownContextsAndHandlesRefused)
{
	int fd = open_card();
	uint32_t h = create(fd, 4096);
	const uint32_t bad = h + 1000;
	drm_zq70_gem_context_create cc{};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CONTEXT_CREATE, &cc), 0);
	const uint32_t ctx = cc.ctx_id;
	auto destroy = [fd](uint32_t id) {
		zq70_gem_context_destroy d{id, 0};
		return err_of(drmIoctl(fd, kIoctlContextDestroy, &d));
	};
	// Serves as the test of whether a context exists, since reading a parameter changes nothing.
	auto ban_of = [fd](uint32_t id) {
		local_zq70_gem_context_param p{id, 0, ZQ70_CONTEXT_PARAM_BAN_PERIOD, 0};
		return err_of(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CONTEXT_GETPARAM, &p));
	};
	// The calls run in the loop below, in table order, and the order matters: the first row
	// destroys ctx, and the next two depend on its being gone. Context 0 is asked for after the
	// attempt to destroy it.
	struct Case {
		const char *what;
		std::function<int()> call;
		int err;
	} cases[] = {
		{"context destroy", [&] { return destroy(ctx); }, 0},
		{"parameter of the destroyed context", [&] { return ban_of(ctx); }, ENOENT},
		{"context destroyed twice", [&] { return destroy(ctx); }, ENOENT},
		{"unknown context destroyed", [&] { return destroy(ctx + 77); }, ENOENT},
		{"default context destroyed", [&] { return destroy(0); }, ENOENT},
		{"default context still there", [&] { return ban_of(0); }, 0},
		{"sw-finish", [&] { drm_zq70_gem_sw_finish f{h}; return err_of(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_SW_FINISH, &f)); }, 0},
		{"sw-finish, bad handle", [&] { drm_zq70_gem_sw_finish f{bad}; return err_of(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_SW_FINISH, &f)); }, ENOENT},
		{"busy, bad handle", [&] { drm_zq70_gem_busy b{bad, 0}; return err_of(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_BUSY, &b)); }, ENOENT},
		{"wait, bad handle", [&] { drm_zq70_gem_wait w{bad, 0, 1000}; return err_of(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_WAIT, &w)); }, ENOENT},
		{"get-tiling, bad handle", [&] { drm_zq70_gem_get_tiling t{bad, 0, 0}; return err_of(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_GET_TILING, &t)); }, ENOENT},
		{"mmap-gtt, bad handle", [&] { drm_zq70_gem_mmap_gtt g{bad, 0, 0}; return err_of(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MMAP_GTT, &g)); }, ENOENT},
		{"madvise, bad handle", [&] { drm_zq70_gem_madvise m{bad, ZQ70_MADV_WILLNEED, 0}; return err_of(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MADVISE, &m)); }, ENOENT},
		{"madvise, closed handle", [&] {
			 // This row makes and closes an object of its own, so the handle had been valid and h
			 // stays usable.
			 uint32_t g = create(fd, 4096);
			 drm_gem_close c{g, 0};
			 EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_GEM_CLOSE, &c), 0);
			 drm_zq70_gem_madvise m{g, ZQ70_MADV_DONTNEED, 0};
			 return err_of(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MADVISE, &m));
		 }, ENOENT},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.call(), c.err) << c.what;
	close(fd);
}

TEST(Gem, UserptrAliasesUserMemory)
{
	int fd = open_card();
	void *mem = nullptr;
	ASSERT_EQ(posix_memalign(&mem, 4096, 16384), 0);
	auto *words = static_cast<uint32_t *>(mem);
	memset(mem, 0, 16384);
	zq70_gem_userptr u{reinterpret_cast<uint64_t>(mem), 16384, 0, 0};
	ASSERT_EQ(drmIoctl(fd, kIoctlUserptr, &u), 0);
	words[10] = 1234; // a later CPU write is what the object holds
	uint32_t v = 0;
	// Byte 40 is word 10, the one just written; the write below goes to byte 44, word 11.
	drm_zq70_gem_pread pr{u.handle, 0, 40, 4, reinterpret_cast<uint64_t>(&v)};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PREAD, &pr), 0);
	EXPECT_EQ(v, 1234u);
	v = 4321;
	drm_zq70_gem_pwrite pw{u.handle, 0, 44, 4, reinterpret_cast<uint64_t>(&v)};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &pw), 0);
	EXPECT_EQ(words[11], 4321u);
	// Off by 8 bytes, this address is not on a page boundary, which is refused before any question
	// of what is mapped there.
	zq70_gem_userptr unaligned{reinterpret_cast<uint64_t>(mem) + 8, 4096, 0, 0};
	EXPECT_NE(drmIoctl(fd, kIoctlUserptr, &unaligned), 0);
	EXPECT_EQ(errno, EINVAL);
	// Address and size are both page multiples, so the missing mapping is the one thing wrong and
	// the answer is EFAULT.
	zq70_gem_userptr unmapped{4096, 4096, 0, 0};
	EXPECT_NE(drmIoctl(fd, kIoctlUserptr, &unmapped), 0);
	EXPECT_EQ(errno, EFAULT);
	// The file, and the object with it, goes before the memory that the object stands on is freed.
	close(fd);
	free(mem);
}

TEST(Gem, ForkedChildSharesFileAndHandles)
{
	int fd = open_card();
	uint32_t h = create(fd, 4096);
	pid_t p = fork();
	if (p == 0) {
		uint32_t v = 77;
		drm_zq70_gem_pwrite pw{h, 0, 0, 4, reinterpret_cast<uint64_t>(&v)};
		// The child reports through its exit status, and _exit keeps it from running the parent's
		// exit handlers or going on with the tests.
		_exit(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &pw) == 0 ? 0 : 1);
	}
	int st;
	ASSERT_EQ(waitpid(p, &st, 0), p);
	EXPECT_EQ(WEXITSTATUS(st), 0);
	uint32_t v = 0;
	drm_zq70_gem_pread pr{h, 0, 0, 4, reinterpret_cast<uint64_t>(&v)};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PREAD, &pr), 0);
	EXPECT_EQ(v, 77u);
	close(fd);
}

volatile sig_atomic_t g_signals;
void on_usr1(int) { g_signals = g_signals + 1; }

TEST(Gem, SignalStormLosesNoRequest)
{
	int fd = open_card();
	struct sigaction sa {};
	// SA_RESTART is not set, so a signal may cut a request short with EINTR; drmIoctl in create
	// then repeats it.
	sa.sa_handler = on_usr1;
	sigaction(SIGUSR1, &sa, nullptr);
	// Taken before the fork, so the helper is sure to have the test's process id.
	pid_t parent = getpid();
	pid_t helper = fork();
	if (helper == 0) {
		for (;;) {
			kill(parent, SIGUSR1);
			usleep(200);
		}
	}
	// Every create gives a new handle exactly once, whatever interrupts it.
	std::vector<uint32_t> handles;
	for (int i = 0; i < 2000; i++)
		handles.push_back(create(fd, 4096));
	// The helper loops until killed, so it is stopped and reaped before the first ASSERT that
	// could leave the test early.
	kill(helper, SIGKILL);
	waitpid(helper, nullptr, 0);
	// Handles are given out from 1 upwards, so the list must be 1 to 2000. Had the sixth create
	// run twice, it would have returned 7 where 6 is due.
	for (size_t i = 0; i < handles.size(); i++)
		ASSERT_EQ(handles[i], i + 1);
	// Without a single delivered signal the test would have shown nothing.
	EXPECT_GT(g_signals, 0);
	close(fd);
}

// ---- kernel log ----------------------------------------------------------------

// The console: its mode for the run, read and set as the kernel's virtual
// terminal answers, a character device to fstat, nothing else answered.
TEST(Console, ModeReadAndSet)
{
	int fd = open("/dev/tty0", O_RDONLY);
	ASSERT_GE(fd, 0) << strerror(errno);
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode));
	EXPECT_EQ(st.st_rdev, makedev(4, 0));
	// A long on purpose: the int that is written fills half of it where long has 64 bits, and the
	// mask leaves out the ones still set in the other half.
	long mode = -1;
	ASSERT_EQ(ioctl(fd, KDGETMODE, &mode), 0) << strerror(errno);
	EXPECT_EQ(mode & 0xffffffff, KD_TEXT); // the kernel writes an int
	EXPECT_EQ(ioctl(fd, KDSETMODE, KD_GRAPHICS), 0);
	int imode = -1;
	ASSERT_EQ(ioctl(fd, KDGETMODE, &imode), 0);
	EXPECT_EQ(imode, KD_GRAPHICS);
	errno = 0;
	EXPECT_EQ(ioctl(fd, KDSETMODE, 7), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(ioctl(fd, KDGETMODE, reinterpret_cast<int *>(8)), -1);
	EXPECT_EQ(errno, EFAULT);
	struct termios t;
	// A terminal request has to be refused like on a device that is no terminal, although the mode
	// requests are answered.
	EXPECT_NE(tcgetattr(fd, &t), 0);
	EXPECT_EQ(errno, ENOTTY);
	// The mode belongs to the machine, not to the open file.
	close(fd);
	fd = open("/dev/tty0", O_RDONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ioctl(fd, KDGETMODE, &imode), 0);
	EXPECT_EQ(imode, KD_GRAPHICS);
	// Back to text mode, so that the next test on this machine finds the console as it was at the
	// start.
	EXPECT_EQ(ioctl(fd, KDSETMODE, KD_TEXT), 0);
	close(fd);
}

TEST(Kmsg, RecordSemantics)
{
	// stdio buffers the line and hands it over at fclose, so it arrives as one write and makes one
	// record.
	FILE *f = fopen("/dev/kmsg", "w");
	ASSERT_TRUE(f);
	fprintf(f, "<6>check: first\n");
	fclose(f);
	// Non-blocking, so that the end of the log gives EAGAIN; a blocking read would wait for the
	// next record.
	int r = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	ASSERT_GE(r, 0);
	char b[1024];
	std::string last;
	ssize_t n;
	// Each read returns one record, so this drains the log and leaves the newest one in last.
	while ((n = read(r, b, sizeof b)) > 0)
		last.assign(b, static_cast<size_t>(n));
	EXPECT_EQ(n, -1);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_NE(last.find(";check: first\n"), std::string::npos);
	// The number is facility * 8 + level: user is facility 1, so 8 + 6 = 14. In the same way 12
	// below is level 4 and 10 is level 2.
	EXPECT_EQ(last.substr(0, 3), "14,"); // user facility, level 6
	int w = open("/dev/kmsg", O_WRONLY);
	ASSERT_EQ(write(w, "plain", 5), 5);
	ASSERT_EQ(write(w, "<2>crit", 7), 7);
	n = read(r, b, sizeof b);
	ASSERT_GT(n, 0);
	EXPECT_EQ(std::string(b, 3), "12,"); // default level 4, user facility
	n = read(r, b, 4); // too small for the record
	EXPECT_EQ(n, -1);
	EXPECT_EQ(errno, EINVAL);
	// The read that was too small did not use the record up, so the "<2>crit" line is still next.
	n = read(r, b, sizeof b);
	EXPECT_EQ(std::string(b, 3), "10,");
	ASSERT_EQ(lseek(r, 0, SEEK_END), 0);
	EXPECT_EQ(read(r, b, sizeof b), -1);
	EXPECT_EQ(errno, EAGAIN);
	// Positions in the log are not byte offsets, so seeking to 5 is refused.
	EXPECT_EQ(lseek(r, 5, SEEK_SET), -1);
	// Overwrite: the capacity is 1024 records.
	ASSERT_EQ(lseek(r, 0, SEEK_SET), 0);
	for (int i = 0; i < 1100; i++)
		ASSERT_EQ(write(w, "x", 1), 1);
	// After 1100 writes the record this reader stood at is overwritten. It is told once with EPIPE
	// and moved to the oldest record left, so the next read succeeds.
	EXPECT_EQ(read(r, b, sizeof b), -1);
	EXPECT_EQ(errno, EPIPE);
	EXPECT_GT(read(r, b, sizeof b), 0);
	close(w);
	close(r);
}

// ---- PCI, sysfs, debugfs -----------------------------------------------------------

TEST(Pci, LibpciaccessFindsGpuAndMapsBar)
{
	ASSERT_EQ(pci_system_init(), 0);
	struct pci_device *d = pci_device_find_by_slot(0, 0, 2, 0);
	ASSERT_TRUE(d);
	// The probe fills in the regions; before it the sizes checked below are not set.
	ASSERT_EQ(pci_device_probe(d), 0);
	EXPECT_EQ(d->vendor_id, ZELTO_VENDOR_ID);
	EXPECT_EQ(d->device_id, zelto_pciids::first_with_role(ZELTO_ROLE_TOLMARK));
	EXPECT_EQ(d->device_class & 0xff0000, 0x030000u);
	EXPECT_EQ(d->regions[0].size, 4u << 20);
	EXPECT_EQ(d->regions[2].size, 256u << 20);
	void *p = nullptr;
	ASSERT_EQ(pci_device_map_range(d, d->regions[0].base_addr, 2 << 20, PCI_DEV_MAP_FLAG_WRITABLE, &p), 0);
	// Index 0x1000 of 32-bit words is byte 0x4000, well inside the 2 MiB mapped. The accesses are
	// volatile, so the value is really stored and loaded again.
	static_cast<volatile uint32_t *>(p)[0x1000] = 0x5a5a;
	EXPECT_EQ(static_cast<volatile uint32_t *>(p)[0x1000], 0x5a5au);
	EXPECT_EQ(pci_device_unmap_range(d, p, 2 << 20), 0);
	// Matches on the class alone within the vendor, the way a program finds the display device
	// without knowing its slot.
	struct pci_id_match m = {ZELTO_VENDOR_ID, PCI_MATCH_ANY, PCI_MATCH_ANY, PCI_MATCH_ANY, 0x030000, 0xff0000, 0};
	struct pci_device_iterator *it = pci_id_match_iterator_create(&m);
	struct pci_device *g = pci_device_next(it);
	ASSERT_TRUE(g);
	EXPECT_EQ(g->dev, 2);
	pci_iterator_destroy(it);
	EXPECT_TRUE(pci_device_find_by_slot(0, 0, 3, 0));
	EXPECT_TRUE(pci_device_find_by_slot(0, 0, 31, 0));
	pci_system_cleanup();
}

TEST(Sysfs, RuntimePmFiles)
{
	const char *base = "/sys/devices/pci0000:00/0000:00:02.0/power/";
	std::string p = std::string(base);
	// With no delay an idle device suspends at once, which is what the status check further down
	// relies on.
	EXPECT_EQ(write_text((p + "autosuspend_delay_ms").c_str(), "0\n", 2), 2);
	int fd = open((p + "control").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "auto\n", 5), 5);
	// The write moved the file position, so the read has to start again from the beginning.
	lseek(fd, 0, SEEK_SET);
	char b[8] = {};
	EXPECT_EQ(read(fd, b, 6), 5);
	EXPECT_STREQ(b, "auto\n");
	close(fd);
	EXPECT_EQ(write_text((p + "control").c_str(), "bogus\n", 6), -EINVAL);
	EXPECT_EQ(slurp((p + "runtime_status").c_str()), "suspended\n");
	// Holding this file open keeps the device awake, so the status must turn to active until it is
	// closed.
	int fw = open("/sys/kernel/debug/dri/0/zq70_forcewake_user", O_WRONLY);
	ASSERT_GE(fw, 0);
	EXPECT_EQ(slurp((p + "runtime_status").c_str()), "active\n");
	close(fw);
	EXPECT_EQ(write_text("/sys/bus/pci/devices/0000:00:03.0/power/control", "auto\n", 5), 5);
	EXPECT_EQ(write_text("/sys/module/snd_hda_zelto/parameters/power_save", "1\n", 2), 2);
}

TEST(Debugfs, ControlFiles)
{
	const char *d = "/sys/kernel/debug/dri/0/";
	std::string p = d;
	EXPECT_EQ(slurp((p + "zq70_ring_stop").c_str()), "0x00000000\n");
	EXPECT_EQ(write_text((p + "zq70_ring_stop").c_str(), "0x400000ff", 10), 10);
	EXPECT_EQ(slurp((p + "zq70_ring_stop").c_str()), "0x400000ff\n");
	EXPECT_EQ(write_text((p + "zq70_ring_stop").c_str(), "0x00000100", 10), -EINVAL);
	EXPECT_EQ(write_text((p + "zq70_ring_stop").c_str(), "0x00000000", 10), 10);
	EXPECT_EQ(write_text((p + "zq70_gem_drop_caches").c_str(), "0x4", 4), 4);
	// The length of 5 takes in the terminating zero byte as well.
	EXPECT_EQ(write_text((p + "zq70_gem_drop_caches").c_str(), "junk", 5), -EINVAL);
	EXPECT_EQ(slurp((p + "zq70_error_state").c_str()), "no error state collected\n");
	EXPECT_EQ(write_text("/sys/module/zq70/parameters/prefault_disable", "Y", 1), 1);
	EXPECT_EQ(slurp("/sys/module/zq70/parameters/prefault_disable"), "Y\n");
	EXPECT_EQ(write_text("/sys/module/zq70/parameters/prefault_disable", "N", 1), 1);
	// Drop caches purges objects marked as not needed.
	int fd = open_card();
	uint32_t h = create(fd, 4096);
	uint32_t v = 1;
	drm_zq70_gem_pwrite pw{h, 0, 0, 4, reinterpret_cast<uint64_t>(&v)};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &pw), 0);
	drm_zq70_gem_madvise ma{h, ZQ70_MADV_DONTNEED, 0};
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MADVISE, &ma), 0);
	// Still retained here, so the loss seen at the end can be put down to the cache drop in
	// between.
	EXPECT_EQ(ma.retained, 1u);
	EXPECT_EQ(write_text((p + "zq70_gem_drop_caches").c_str(), "0xf", 4), 4);
	// Asking for the object again does not bring its contents back; retained is 0 and the caller
	// would have to fill it anew.
	ma.madv = ZQ70_MADV_WILLNEED;
	ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MADVISE, &ma), 0);
	EXPECT_EQ(ma.retained, 0u);
	close(fd);
}

// A program that opens the kernel log with a raw system call, past the
// shim, finds the machine's plain file: its writes stay there and it reads
// no record of the host's log. (runner_check.sh looks in the host's log
// for the line written, EMU_KMSG_PROBE when it sets one.)
TEST(Isolation, RawKmsgOpenReachesOnlyAPlainFile)
{
	const char *probe = getenv("EMU_KMSG_PROBE");
	std::string line = std::string("<3>") + (probe ? probe : "zq70-emu isolation probe") + "\n";
	// A direct system call does not pass through the C library's open, which the open further down
	// does.
	int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/dev/kmsg", O_RDWR | O_CLOEXEC));
	ASSERT_GE(fd, 0) << strerror(errno);
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode)) << "not the machine's plain file";
	EXPECT_FALSE(S_ISCHR(st.st_mode));
	ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
	ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
	std::string all;
	char b[4096];
	ssize_t n;
	while ((n = read(fd, b, sizeof b)) > 0)
		all.append(b, static_cast<size_t>(n));
	// The host's records are "prio,seq,usec,flags;text"; the file holds
	// only what programs wrote into it.
	EXPECT_NE(all.find(line), std::string::npos);
	// Every kernel record has a semicolon before its text and the line written has none, unless
	// the variable puts one there, so a single one would betray a real log.
	EXPECT_EQ(all.find(";"), std::string::npos) << all.substr(0, 200);
	close(fd);
	// Through the shim, the machine's own log: it never saw the raw write.
	int k = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	ASSERT_GE(k, 0);
	ASSERT_EQ(fstat(k, &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode));
	std::string recs;
	while ((n = read(k, b, sizeof b)) > 0)
		recs.append(b, static_cast<size_t>(n));
	// Drops the three characters of "<3>" and the final newline, leaving the bare text, which is
	// how a record would hold it.
	EXPECT_EQ(recs.find(line.substr(3, line.size() - 4)), std::string::npos);
	close(k);
}

TEST(Isolation, HostIsOutOfReach)
{
	struct stat st;
	EXPECT_NE(stat("/sys/kernel/mm", &st), 0);
	EXPECT_NE(stat("/sys/fs/cgroup", &st), 0);
	EXPECT_NE(stat("/dev/vda", &st), 0);
	EXPECT_NE(stat("/dev/fuse", &st), 0);
	EXPECT_EQ(stat("/sys/devices/system/cpu", &st), 0);
	// The stand-in answers rtcwake; the host's is never run.
	EXPECT_EQ(system("rtcwake -s 30 -m mem"), 0);
}

// ---- many machines at once ------------------------------------------------------

// Requests from a signal handler, which interrupts the program's own (it
// cannot assert: it counts).
int g_nested_fd = -1;
uint32_t g_nested_handle;
volatile sig_atomic_t g_nested_done, g_nested_wrong;

void on_alarm_request(int)
{
	// The handler may run between a request and the check of its errno in the main program, so it
	// puts errno back as it found it.
	int saved = errno;
	// busy starts at 1, so an answer that was not written back counts as wrong.
	drm_zq70_gem_busy b{g_nested_handle, 1};
	if (ioctl(g_nested_fd, DRM_IOCTL_ZQ70_GEM_BUSY, &b) != 0 || b.busy != 0)
		g_nested_wrong = g_nested_wrong + 1;
	g_nested_done = g_nested_done + 1;
	errno = saved;
}

// One thread's round trips: versions (errno left alone), busy queries, and
// now and then creates whose records are written back (from the stack and
// from the heap) and records the kernel cannot read or cannot write back.
void burst(int fd, int rounds, uint32_t probe, const void *read_only, std::vector<uint32_t> &made)
{
	// Callers running at the same time pass different vectors for made, so it needs no lock. An
	// ASSERT that fails here ends this burst and not the whole test.
	for (int i = 0; i < rounds; i++) {
		char name[8] = {};
		drm_version v{};
		v.name = name;
		v.name_len = sizeof name;
		// No real error has this number, so any change to errno by a successful call shows.
		errno = 4242;
		ASSERT_EQ(ioctl(fd, DRM_IOCTL_VERSION, &v), 0) << strerror(errno);
		EXPECT_EQ(errno, 4242) << "errno changed by a request that succeeded";
		EXPECT_EQ(v.name_len, 4u);
		EXPECT_STREQ(name, "zq70");
		drm_zq70_gem_busy b{probe, 1};
		ASSERT_EQ(ioctl(fd, DRM_IOCTL_ZQ70_GEM_BUSY, &b), 0) << strerror(errno);
		EXPECT_EQ(b.busy, 0u);
		// Every eighth round creates from a record on the stack and, four rounds later, from one
		// on the heap: 500 rounds make 63 + 62 = 125 handles.
		if (i % 8 == 0)
			made.push_back(create(fd, 4096));
		if (i % 8 == 4) {
			auto *c = new drm_zq70_gem_create{};
			c->size = 8192;
			ASSERT_EQ(ioctl(fd, DRM_IOCTL_ZQ70_GEM_CREATE, c), 0) << strerror(errno);
			EXPECT_EQ(c->size, 8192u);
			made.push_back(c->handle);
			delete c;
		}
		if (i % 25 == 0) {
			// The read-only page is all zeros and so names handle 0, yet the answer must be EFAULT
			// for the failed copy back.
			struct {
				const char *what;
				unsigned long request;
				const void *arg;
			} bad[] = {
				{"unmapped busy record", DRM_IOCTL_ZQ70_GEM_BUSY, reinterpret_cast<void *>(8)},
				{"read-only busy record", DRM_IOCTL_ZQ70_GEM_BUSY, read_only},
				{"unmapped version record", DRM_IOCTL_VERSION, reinterpret_cast<void *>(16)},
			};
			for (auto &c : bad) {
				EXPECT_EQ(ioctl(fd, c.request, c.arg), -1) << c.what;
				EXPECT_EQ(errno, EFAULT) << c.what;
			}
			// The kernel's own copy back fails: GETPARAM's value pointer.
			drm_zq70_getparam_t g{ZQ70_PARAM_CHIPSET_ID, reinterpret_cast<int *>(8)};
			EXPECT_EQ(ioctl(fd, DRM_IOCTL_ZQ70_GETPARAM, &g), -1);
			EXPECT_EQ(errno, EFAULT);
		}
	}
}

// What the crowd runs on each machine: a burst from two threads at once (so
// that requests find the process's channel held), a signal handler making
// requests of its own in between, and a forked child in the middle; every
// answer checked, every handle made exactly once.
TEST(Burst, EveryAnswerRightUnderContention)
{
	int fd = open_card();
	ASSERT_GE(fd, 0);
	void *ro = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(ro, MAP_FAILED);
	// Both globals are set before the handler is installed and the timer started, as the handler
	// uses them at its first run.
	g_nested_fd = fd;
	g_nested_handle = create(fd, 4096);
	uint32_t probe = create(fd, 4096);
	struct sigaction sa {};
	sa.sa_handler = on_alarm_request;
	sa.sa_flags = SA_RESTART;
	sigaction(SIGALRM, &sa, nullptr);
	// Fires every 500 microseconds of real time, starting after the first 500.
	struct itimerval it = {{0, 500}, {0, 500}};
	setitimer(ITIMER_REAL, &it, nullptr);
	std::vector<uint32_t> mine, theirs;
	std::thread other([&] { burst(fd, 500, probe, ro, theirs); });
	burst(fd, 1000, probe, ro, mine);
	// The child has just the calling thread, whatever the other was doing at that moment, and does
	// not inherit the timer. Its requests still go to the same open file.
	pid_t child = fork();
	if (child == 0) {
		std::vector<uint32_t> kids;
		burst(fd, 100, probe, ro, kids);
		// Failures recorded in the child stay in its memory, so the exit status carries them to
		// the parent.
		_exit(testing::Test::HasFailure() ? 1 : 0);
	}
	burst(fd, 1000, probe, ro, mine);
	// theirs belongs to the other thread until this join.
	other.join();
	int st;
	ASSERT_EQ(waitpid(child, &st, 0), child);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	// At least one request from the handler, however fast the rest went.
	while (!g_nested_done)
		usleep(100);
	struct itimerval off {};
	// The timer stops before the default action returns, since by default SIGALRM ends the
	// process.
	setitimer(ITIMER_REAL, &off, nullptr);
	signal(SIGALRM, SIG_DFL);
	EXPECT_EQ(g_nested_wrong, 0);
	// A set drops duplicates, so its size matches the sum when no handle came twice: 500 from the
	// two bursts here and 125 from the thread make 625.
	std::set<uint32_t> all(mine.begin(), mine.end());
	all.insert(theirs.begin(), theirs.end());
	EXPECT_EQ(all.size(), mine.size() + theirs.size()) << "a handle made twice";
	EXPECT_EQ(all.count(0), 0u);
	for (uint32_t h : all) {
		drm_gem_close c{h, 0};
		EXPECT_EQ(ioctl(fd, DRM_IOCTL_GEM_CLOSE, &c), 0) << h;
	}
	munmap(ro, 4096);
	close(fd);
}

// Twice as many machines as CPUs at once, each running the burst above:
// every one finishes and answers right, however little CPU each gets.
// ctest runs this outside any machine, naming the runner.
TEST(Crowd, TwiceAsManyMachinesAsCpusAllAnswer)
{
	const char *emu = getenv("ZQ70_EMU_RUNNER");
	if (!emu)
		GTEST_SKIP() << "ZQ70_EMU_RUNNER names the runner";
	char self[4096];
	ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	ASSERT_GT(n, 0);
	// readlink does not end the string, hence the byte left free in the call above.
	self[n] = 0;
	cpu_set_t set;
	ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
	// Counts the CPUs this process may run on, not those installed: 4 allowed CPUs give 8
	// machines.
	int machines = 2 * CPU_COUNT(&set);
	struct Run {
		pid_t pid;
		std::string out;
	};
	std::vector<Run> runs;
	for (int i = 0; i < machines; i++) {
		// Output goes to a file and not a pipe, so a machine cannot stall on a full pipe while the
		// parent waits for another one.
		char out[] = "/tmp/zq70-crowd-XXXXXX";
		int o = mkstemp(out);
		ASSERT_GE(o, 0);
		pid_t p = fork();
		if (p == 0) {
			dup2(o, 1);
			dup2(o, 2);
			// The filter picks the burst alone, so the crowd does not start itself again inside
			// each machine. execl returns only on failure, which then shows as status 127.
			execl(emu, emu, "run", "--", self, "--gtest_filter=Burst.*", static_cast<char *>(nullptr));
			_exit(127);
		}
		close(o);
		ASSERT_GT(p, 0);
		runs.push_back({p, out});
	}
	// All machines are running by now, so waiting for them in the order they started costs
	// nothing.
	for (auto &r : runs) {
		int st = 0;
		ASSERT_EQ(waitpid(r.pid, &st, 0), r.pid);
		std::string log;
		if (FILE *f = fopen(r.out.c_str(), "r")) {
			char b[4096];
			size_t got;
			while ((got = fread(b, 1, sizeof b, f)) > 0)
				log.append(b, got);
			fclose(f);
		}
		unlink(r.out.c_str());
		EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << ":\n" << log;
		// An exit status of 0 could also mean that the filter matched no test, so the log must say
		// that one ran and passed.
		EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
	}
}

} // namespace
