// The buffer manager against the emulated machine's kernel: objects, mappings,
// the reuse cache, global names, waits and contexts. Run under
// `zq70-emu run`, one test group per machine.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <xf86drm.h>

#include "bufmgr_check_util.h"
#include "zelto_bufmgr.h"
#include "zelto_bufmgr_internal.h"
#include "zq70_drm.h"

using namespace bufmgr_check;

// ---- objects -----------------------------------------------------------

TEST_F(Manager, AllocSizeIsPageRoundedWithoutReuseAndBucketSizedWithIt)
{
	// asked is the requested size, plain what a manager without reuse gives, reused what one with
	// reuse gives. 1048577 bytes is one byte over 1 MiB: whole pages make it 1052672, while the
	// next bucket is 1 MiB plus a quarter, 1310720.
	struct Case {
		unsigned long asked, plain, reused;
	} cases[] = {
		{1, 4096, 4096},
		{4096, 4096, 4096},
		{5000, 8192, 8192},
		{16385, 20480, 20480},
		{20481, 24576, 24576},
		{1048577, 1052672, 1310720},
		{(64ul << 20) + 1, (64ul << 20) + 4096, (64ul << 20) + 4096}, // past the last bucket
	};
	// Both managers work on the same fd, so the handles of either can be checked with the same
	// helpers.
	drm_zelto_bufmgr *reusing = drm_zelto_bufmgr_gem_init(fd, 4096);
	ASSERT_TRUE(reusing);
	drm_zelto_bufmgr_gem_enable_reuse(reusing);
	for (const Case &c : cases) {
		drm_zelto_bo *a = drm_zelto_bo_alloc(mgr, "plain", c.asked, 4096);
		drm_zelto_bo *b = drm_zelto_bo_alloc(reusing, "reused", c.asked, 4096);
		ASSERT_TRUE(a && b) << c.asked;
		EXPECT_EQ(a->size, c.plain) << c.asked;
		EXPECT_EQ(b->size, c.reused) << c.asked;
		// The kernel's object is as large as the manager says.
		EXPECT_EQ(pwrite_byte(fd, a->handle, a->size - 1), 0) << c.asked;
		EXPECT_EQ(pwrite_byte(fd, b->handle, b->size - 1), 0) << c.asked;
		// One byte past the end is refused while the last byte was accepted, so the kernel's
		// object is exactly b->size long.
		EXPECT_EQ(pwrite_byte(fd, b->handle, b->size), -EINVAL) << c.asked;
		EXPECT_EQ(a->bufmgr, mgr);
		EXPECT_EQ(a->align, 4096u);
		EXPECT_EQ(a->offset64, 0u);
		EXPECT_EQ(a->virt, nullptr);
		drm_zelto_bo_unreference(a);
		// With reuse on, this can put the object in the cache instead of closing it, so the second
		// 4096-byte row may get the first row's object back. The sizes hold either way.
		drm_zelto_bo_unreference(b);
	}
	drm_zelto_bufmgr_destroy(reusing);
}

TEST_F(Manager, AllocOfNothingFails)
{
	// Cleared first, so that a value left by an earlier call cannot satisfy the check below.
	errno = 0;
	EXPECT_EQ(drm_zelto_bo_alloc(mgr, "empty", 0, 4096), nullptr);
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(Manager, SubdataWritesTheBytesAndRefusesOutOfRange)
{
	drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "data", 8192, 4096);
	ASSERT_TRUE(bo);
	const char msg[] = "written through pwrite";
	// The 23 bytes, terminator included, cover offsets 4090 to 4112 and so cross the page boundary
	// at 4096.
	EXPECT_EQ(drm_zelto_bo_subdata(bo, 4090, sizeof(msg), msg), 0);
	EXPECT_EQ(read_bytes(fd, bo->handle, 4090, sizeof(msg)),
	          std::vector<uint8_t>(msg, msg + sizeof(msg)));
	// A null source is accepted when there is nothing to copy; with a length of 16 it gives
	// -EFAULT below.
	EXPECT_EQ(drm_zelto_bo_subdata(bo, 0, 0, nullptr), 0);
	// 8190 + 4 is 8194, two bytes past the end of the object. Errors come back as negative errno
	// values, not through errno.
	EXPECT_EQ(drm_zelto_bo_subdata(bo, 8190, 4, msg), -EINVAL);
	EXPECT_EQ(drm_zelto_bo_subdata(bo, 0, 16, nullptr), -EFAULT);
	drm_zelto_bo_unreference(bo);
}

TEST_F(Manager, GetTilingReportsWhatTheKernelHas)
{
	drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "tiled", 1 << 20, 4096);
	ASSERT_TRUE(bo);
	// Filler values, so that a query which returns 0 without storing its results is noticed.
	uint32_t tiling = 99, swizzle = 99;
	EXPECT_EQ(drm_zelto_bo_get_tiling(bo, &tiling, &swizzle), 0);
	EXPECT_EQ(tiling, uint32_t(ZQ70_TILING_NONE));
	EXPECT_EQ(swizzle, uint32_t(ZQ70_BIT_6_SWIZZLE_NONE));
	// Tiled behind the manager's back, through the handle.
	ASSERT_EQ(set_tiling(fd, bo->handle, ZQ70_TILING_X, 4096), 0);
	// The first query has already answered "none", so a manager that remembered its answer instead
	// of asking the kernel again would fail here.
	EXPECT_EQ(drm_zelto_bo_get_tiling(bo, &tiling, &swizzle), 0);
	EXPECT_EQ(tiling, uint32_t(ZQ70_TILING_X));
	drm_zelto_bo_unreference(bo);
}

TEST_F(Manager, LastReferenceClosesTheHandle)
{
	drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "counted", 4096, 4096);
	ASSERT_TRUE(bo);
	// Copied now, because bo must not be read after its last reference is dropped.
	uint32_t h = bo->handle;
	// The count goes from one to two, so the first release keeps the handle open and the second
	// closes it. This manager does not have reuse enabled, so nothing is cached.
	drm_zelto_bo_reference(bo);
	drm_zelto_bo_unreference(bo);
	EXPECT_TRUE(handle_open(fd, h));
	drm_zelto_bo_unreference(bo);
	EXPECT_FALSE(handle_open(fd, h));
	drm_zelto_bo_unreference(nullptr); // ignored
}

TEST_F(Manager, ObjectsOutliveTheirManager)
{
	drm_zelto_bufmgr *m = drm_zelto_bufmgr_gem_init(fd, 4096);
	ASSERT_TRUE(m);
	drm_zelto_bufmgr_gem_enable_reuse(m);
	drm_zelto_bo *bo = drm_zelto_bo_alloc(m, "late", 4096, 4096);
	ASSERT_TRUE(bo);
	ASSERT_EQ(drm_zelto_bo_map(bo, 1), 0);
	memset(bo->virt, 0x5a, 4096);
	// The object is still referenced and mapped at this point. Destroying the manager must leave
	// both the mapping and the handle working until the holder lets go.
	drm_zelto_bufmgr_destroy(m);
	// Still usable, and closed (not cached) when released.
	EXPECT_EQ(static_cast<uint8_t *>(bo->virt)[100], 0x5a);
	EXPECT_EQ(drm_zelto_bo_unmap(bo), 0);
	uint32_t h = bo->handle;
	drm_zelto_bo_unreference(bo);
	// The manager had reuse enabled, but with the manager gone there is no cache to go to, so the
	// last release closes the handle.
	EXPECT_FALSE(handle_open(fd, h));
}

// ---- mappings ----------------------------------------------------------

TEST_F(Manager, CpuMappingWritesReachTheObject)
{
	drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "cpu", 16384, 4096);
	ASSERT_TRUE(bo);
	ASSERT_EQ(drm_zelto_bo_map(bo, 1), 0);
	ASSERT_NE(bo->virt, nullptr);
	memset(bo->virt, 0xa7, bo->size);
	EXPECT_EQ(drm_zelto_bo_unmap(bo), 0);
	EXPECT_EQ(bo->virt, nullptr);
	// Offset 16383 is the last byte of the object, so the mapping covered its full size.
	EXPECT_EQ(read_bytes(fd, bo->handle, 16383, 1), std::vector<uint8_t>{0xa7});
	// A read mapping sees what pwrite put there.
	uint32_t v = 0x01020304;
	ASSERT_EQ(drm_zelto_bo_subdata(bo, 64, 4, &v), 0);
	ASSERT_EQ(drm_zelto_bo_map(bo, 0), 0);
	// Byte offset 64 is index 16 in 4-byte units.
	EXPECT_EQ(static_cast<uint32_t *>(bo->virt)[16], v);
	EXPECT_EQ(drm_zelto_bo_unmap(bo), 0);
	drm_zelto_bo_unreference(bo);
}

TEST_F(Manager, GttMappingSharesThePagesWithTheCpuMapping)
{
	drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "gtt", 1 << 20, 4096);
	ASSERT_TRUE(bo);
	ASSERT_EQ(drm_zelto_gem_bo_map_gtt(bo), 0);
	ASSERT_NE(bo->virt, nullptr);
	auto *gtt = static_cast<uint32_t *>(bo->virt);
	// 1024 dwords are 4096 bytes, so this writes one dword in each of the 256 pages of the 1 MiB
	// object. The loop over cpu below visits the same indexes.
	for (unsigned i = 0; i < bo->size / 4; i += 1024)
		gtt[i] = 0xc0de0000 | i;
	EXPECT_EQ(drm_zelto_gem_bo_unmap_gtt(bo), 0);
	EXPECT_EQ(bo->virt, nullptr);
	ASSERT_EQ(drm_zelto_bo_map(bo, 0), 0);
	auto *cpu = static_cast<uint32_t *>(bo->virt);
	// The addresses differ, so the matching contents come from shared pages and not from one
	// mapping handed out twice. After the unmap, gtt is compared only as an address and no longer
	// read through.
	EXPECT_NE(static_cast<void *>(cpu), static_cast<void *>(gtt));
	for (unsigned i = 0; i < bo->size / 4; i += 1024)
		ASSERT_EQ(cpu[i], 0xc0de0000 | i) << i;
	EXPECT_EQ(drm_zelto_bo_unmap(bo), 0);
	// start_gtt_access on a kept GTT mapping, as a long-lived mapping is used.
	ASSERT_EQ(drm_zelto_gem_bo_map_gtt(bo), 0);
	// The second argument says whether writing follows: 1 before the store, 0 before the load.
	drm_zelto_gem_bo_start_gtt_access(bo, 1);
	static_cast<uint32_t *>(bo->virt)[7] = 77;
	drm_zelto_gem_bo_start_gtt_access(bo, 0);
	EXPECT_EQ(static_cast<uint32_t *>(bo->virt)[7], 77u);
	EXPECT_EQ(drm_zelto_gem_bo_unmap_gtt(bo), 0);
	drm_zelto_bo_unreference(bo);
}

TEST_F(Manager, MappingsNestAndUnmatchedUnmapFails)
{
	drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "nest", 4096, 4096);
	ASSERT_TRUE(bo);
	// Nothing is mapped yet, so both kinds of unmap must refuse instead of taking a count below
	// zero.
	EXPECT_EQ(drm_zelto_bo_unmap(bo), -EINVAL);
	EXPECT_EQ(drm_zelto_gem_bo_unmap_gtt(bo), -EINVAL);
	ASSERT_EQ(drm_zelto_bo_map(bo, 1), 0);
	// A second map on top of the first: one unmap leaves virt set, the second clears it, and a
	// third has nothing left to match.
	ASSERT_EQ(drm_zelto_bo_map(bo, 0), 0);
	EXPECT_EQ(drm_zelto_bo_unmap(bo), 0);
	EXPECT_NE(bo->virt, nullptr);
	EXPECT_EQ(drm_zelto_bo_unmap(bo), 0);
	EXPECT_EQ(bo->virt, nullptr);
	EXPECT_EQ(drm_zelto_bo_unmap(bo), -EINVAL);
	drm_zelto_bo_unreference(bo);
}

TEST_F(Manager, MappingAPurgedObjectFails)
{
	drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "purged", 4096, 4096);
	ASSERT_TRUE(bo);
	// Never touched, so marking it purgeable drops its pages at once.
	ASSERT_EQ(madvise(fd, bo->handle, ZQ70_MADV_DONTNEED), 0);
	// A failed map must leave virt null through either path, so that a caller cannot mistake an
	// old pointer for a mapping.
	EXPECT_LT(drm_zelto_bo_map(bo, 1), 0);
	EXPECT_EQ(bo->virt, nullptr);
	EXPECT_LT(drm_zelto_gem_bo_map_gtt(bo), 0);
	EXPECT_EQ(bo->virt, nullptr);
	drm_zelto_bo_unreference(bo);
}

// ---- the reuse cache ---------------------------------------------------

struct Reuse : Manager {
	// The base set-up comes first, because reuse is then switched on in the manager it provides.
	void SetUp() override
	{
		Manager::SetUp();
		drm_zelto_bufmgr_gem_enable_reuse(mgr);
	}
	// A released object of `size` whose first dword is `mark`.
	uint32_t release_marked(unsigned long size, uint32_t mark, bool flink = false)
	{
		drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "marked", size, 4096);
		EXPECT_TRUE(bo);
		// The mark does two jobs. It lets a later reader recognise the object, and it gives the
		// object pages; one that was never written is dropped by the kernel as soon as it is
		// cached.
		EXPECT_EQ(drm_zelto_bo_subdata(bo, 0, 4, &mark), 0);
		// Kept as a plain number: after the release the caller has no reference, only a handle
		// value to compare or probe.
		uint32_t h = bo->handle;
		if (flink) {
			uint32_t name = 0;
			EXPECT_EQ(drm_zelto_bo_flink(bo, &name), 0);
		}
		drm_zelto_bo_unreference(bo);
		return h;
	}
	// Reads by handle and not through a mapping, so the object's map state stays as it was. The
	// bytes are copied out with memcpy because they sit in a byte vector, not in a uint32_t.
	uint32_t first_dword(drm_zelto_bo *bo)
	{
		auto b = read_bytes(fd, bo->handle, 0, 4);
		uint32_t v;
		memcpy(&v, b.data(), 4);
		return v;
	}
};

TEST_F(Reuse, ReleasedIdleObjectIsReusedWithItsContents)
{
	uint32_t h = release_marked(8192, 0xfeed0001);
	EXPECT_TRUE(handle_open(fd, h)); // cached, not closed
	// 5000 bytes round up to the 8192 bucket, the one the released object went into.
	drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "again", 5000, 4096);
	ASSERT_TRUE(bo);
	EXPECT_EQ(bo->handle, h);
	EXPECT_EQ(bo->size, 8192u);
	// Reuse does not clear the object, so callers cannot count on zeroed memory once reuse is
	// enabled.
	EXPECT_EQ(first_dword(bo), 0xfeed0001u);
	// Taken out of the cache: it is usable again (the kernel keeps it).
	EXPECT_EQ(madvise(fd, bo->handle, ZQ70_MADV_WILLNEED), 1);
	// The next allocation of that size is a new object.
	drm_zelto_bo *other = drm_zelto_bo_alloc(mgr, "new", 8192, 4096);
	ASSERT_TRUE(other);
	// bo is still held here, so its handle number cannot have been given out again, and comparing
	// handles is enough to tell the two apart.
	EXPECT_NE(other->handle, h);
	EXPECT_EQ(first_dword(other), 0u);
	drm_zelto_bo_unreference(other);
	drm_zelto_bo_unreference(bo);
}

TEST_F(Reuse, WhatIsNotReusedIsANewZeroedObject)
{
	// released is the size of the first object and asked that of the second. flink gives the first
	// a global name before its release, and reuse_enabled picks the fixture's manager or a
	// separate one without a cache.
	struct Case {
		const char *what;
		unsigned long released, asked;
		bool flink;
		bool reuse_enabled;
	} cases[] = {
		{"another bucket", 8192, 4096, false, true},
		{"a named object", 8192, 8192, true, true},
		{"a larger object than the last bucket", (64ul << 20) + 4096, (64ul << 20) + 4096, false, true},
		{"reuse not enabled", 8192, 8192, false, false},
	};
	// The rows share the fixture's cache. The first row leaves a marked 8192-byte object in it,
	// which the second row's first allocation can take out again; once named, it does not go back.
	for (const Case &c : cases) {
		drm_zelto_bufmgr *m = mgr;
		if (!c.reuse_enabled) {
			m = drm_zelto_bufmgr_gem_init(fd, 4096);
			ASSERT_TRUE(m);
		}
		drm_zelto_bo *bo = drm_zelto_bo_alloc(m, "first", c.released, 4096);
		ASSERT_TRUE(bo) << c.what;
		uint32_t mark = 0xdead0000;
		ASSERT_EQ(drm_zelto_bo_subdata(bo, 0, 4, &mark), 0);
		if (c.flink) {
			uint32_t name;
			ASSERT_EQ(drm_zelto_bo_flink(bo, &name), 0);
		}
		drm_zelto_bo_unreference(bo);
		bo = drm_zelto_bo_alloc(m, "second", c.asked, 4096);
		ASSERT_TRUE(bo) << c.what;
		// Contents are compared instead of handles, since the number of a closed handle may come
		// back. A reused object would show 0xdead0000 here.
		EXPECT_EQ(first_dword(bo), 0u) << c.what;
		drm_zelto_bo_unreference(bo);
		// Only a manager made for this row is destroyed here; mgr is still needed by later rows.
		if (m != mgr)
			drm_zelto_bufmgr_destroy(m);
	}
}

TEST_F(Reuse, ObjectPurgedWhileCachedIsNotHandedOut)
{
	// Never given pages: the kernel drops it as soon as it is cached.
	drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "empty", 8192, 4096);
	ASSERT_TRUE(bo);
	drm_zelto_bo_unreference(bo);
	// The same size as the one just released, so the allocation looks in the very bucket that may
	// hold the purged object.
	bo = drm_zelto_bo_alloc(mgr, "after", 8192, 4096);
	ASSERT_TRUE(bo);
	// A purged object could be neither mapped nor written.
	EXPECT_EQ(madvise(fd, bo->handle, ZQ70_MADV_WILLNEED), 1);
	EXPECT_EQ(drm_zelto_bo_map(bo, 1), 0);
	EXPECT_EQ(drm_zelto_bo_unmap(bo), 0);
	uint32_t v = 1;
	EXPECT_EQ(drm_zelto_bo_subdata(bo, 0, 4, &v), 0);
	drm_zelto_bo_unreference(bo);
}

TEST_F(Reuse, ObjectPurgedByTheKernelWhileCachedIsNotHandedOut)
{
	// The mark gives the object pages, so unlike in the test above it survives being cached and is
	// lost only when the kernel is told to drop it.
	uint32_t h = release_marked(8192, 0xabcd);
	ASSERT_TRUE(handle_open(fd, h));
	// The kernel drops the pages of every purgeable object.
	int dc = open("/sys/kernel/debug/dri/0/zq70_gem_drop_caches", O_WRONLY);
	ASSERT_GE(dc, 0);
	ASSERT_EQ(write(dc, "0x3", 3), 3);
	close(dc);
	// The object is purgeable already, so this changes nothing and only asks for its state: 0
	// means its pages are gone. Without this check the test could pass with no purge having
	// happened.
	ASSERT_EQ(madvise(fd, h, ZQ70_MADV_DONTNEED), 0) << "still retained";
	drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "after", 8192, 4096);
	ASSERT_TRUE(bo);
	EXPECT_EQ(first_dword(bo), 0u);
	EXPECT_EQ(drm_zelto_bo_map(bo, 1), 0);
	EXPECT_EQ(drm_zelto_bo_unmap(bo), 0);
	drm_zelto_bo_unreference(bo);
}

TEST_F(Reuse, ReusedObjectIsUntiledAtTheFreshCachingLevel)
{
	drm_zelto_bo *fresh = drm_zelto_bo_alloc(mgr, "fresh", 4096, 4096);
	ASSERT_TRUE(fresh);
	// The level of a new object is read from the kernel instead of assumed, and serves as the
	// expected value at the end. At 4096 bytes this object is in another bucket than the 1 MiB one
	// below.
	int fresh_caching = get_caching(fd, fresh->handle);
	ASSERT_GE(fresh_caching, 0);
	drm_zelto_bo_unreference(fresh);

	drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "changed", 1 << 20, 4096);
	ASSERT_TRUE(bo);
	uint32_t mark = 0x7117;
	ASSERT_EQ(drm_zelto_bo_subdata(bo, 0, 4, &mark), 0);
	ASSERT_EQ(set_tiling(fd, bo->handle, ZQ70_TILING_X, 4096), 0);
	// Picks a level that differs from the fresh one, so the final check can hold only if the level
	// was set back.
	int other = fresh_caching == ZQ70_CACHING_NONE ? ZQ70_CACHING_CACHED : ZQ70_CACHING_NONE;
	ASSERT_EQ(set_caching(fd, bo->handle, other), 0);
	uint32_t h = bo->handle;
	drm_zelto_bo_unreference(bo);

	bo = drm_zelto_bo_alloc(mgr, "reused", 1 << 20, 4096);
	ASSERT_TRUE(bo);
	// The checks below say something only if this is the changed object and not a new one, hence
	// an assertion that stops the test.
	ASSERT_EQ(bo->handle, h);
	uint32_t tiling = 99, swizzle;
	EXPECT_EQ(drm_zelto_bo_get_tiling(bo, &tiling, &swizzle), 0);
	EXPECT_EQ(tiling, uint32_t(ZQ70_TILING_NONE));
	EXPECT_EQ(get_caching(fd, bo->handle), fresh_caching);
	drm_zelto_bo_unreference(bo);
}

TEST_F(Reuse, CachedObjectsExpire)
{
	release_marked(8192, 0xaaaa);
	// Dividing by 1000000 turns nanoseconds into milliseconds and drops any remainder; the extra
	// 200 ms cover that and put the allocation clearly after the expiry.
	std::this_thread::sleep_for(
		std::chrono::milliseconds(zelto_bufmgr::kCacheExpiryNs / 1000000 + 200));
	// The old object was freed (its handle number may come back).
	drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "later", 8192, 4096);
	ASSERT_TRUE(bo);
	EXPECT_EQ(first_dword(bo), 0u);
	drm_zelto_bo_unreference(bo);
}

TEST_F(Reuse, ManagersKeepTheirOwnCaches)
{
	drm_zelto_bufmgr *other = drm_zelto_bufmgr_gem_init(fd, 4096);
	ASSERT_TRUE(other);
	drm_zelto_bufmgr_gem_enable_reuse(other);
	// The object stays open in the first manager's cache. Both managers share fd, so an equal
	// handle from the other one would mean it had reached into that cache.
	uint32_t h = release_marked(8192, 0x1234);
	drm_zelto_bo *bo = drm_zelto_bo_alloc(other, "elsewhere", 8192, 4096);
	ASSERT_TRUE(bo);
	EXPECT_NE(bo->handle, h);
	EXPECT_EQ(first_dword(bo), 0u);
	drm_zelto_bo_unreference(bo);
	// Destroying the other manager leaves this one's cache alone.
	drm_zelto_bufmgr_destroy(other);
	EXPECT_TRUE(handle_open(fd, h));
	bo = drm_zelto_bo_alloc(mgr, "here", 8192, 4096);
	ASSERT_TRUE(bo);
	EXPECT_EQ(bo->handle, h);
	drm_zelto_bo_unreference(bo);
}

TEST_F(Reuse, DestroyClosesCachedObjects)
{
	drm_zelto_bufmgr *m = drm_zelto_bufmgr_gem_init(fd, 4096);
	ASSERT_TRUE(m);
	drm_zelto_bufmgr_gem_enable_reuse(m);
	drm_zelto_bo *bo = drm_zelto_bo_alloc(m, "cached", 8192, 4096);
	ASSERT_TRUE(bo);
	// Writing gives the object pages, so that it stays in the cache after the release instead of
	// being purged and dropped.
	uint32_t v = 1;
	ASSERT_EQ(drm_zelto_bo_subdata(bo, 0, 4, &v), 0);
	uint32_t h = bo->handle;
	drm_zelto_bo_unreference(bo);
	// Shows that the release cached the object, so the closed handle at the end is the work of the
	// destroy call.
	ASSERT_TRUE(handle_open(fd, h));
	drm_zelto_bufmgr_destroy(m);
	EXPECT_FALSE(handle_open(fd, h));
}

// ---- global names ------------------------------------------------------

TEST_F(Manager, FlinkNameOpensTheSameObjectElsewhere)
{
	drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "shared", 12288, 4096);
	ASSERT_TRUE(bo);
	uint32_t name = 0, again = 0;
	ASSERT_EQ(drm_zelto_bo_flink(bo, &name), 0);
	EXPECT_NE(name, 0u);
	ASSERT_EQ(drm_zelto_bo_flink(bo, &again), 0);
	EXPECT_EQ(again, name);
	// In this manager the name is this very object.
	drm_zelto_bo *same = drm_zelto_bo_gem_create_from_name(mgr, "by name", name);
	// Opening a name the manager already knows returns the same pointer with one more reference,
	// which the next line gives back.
	EXPECT_EQ(same, bo);
	drm_zelto_bo_unreference(same);

	// On another DRM file, a manager of its own gets its own handle.
	int fd2 = open("/dev/dri/card0", O_RDWR);
	ASSERT_GE(fd2, 0);
	drm_zelto_bufmgr *m2 = drm_zelto_bufmgr_gem_init(fd2, 4096);
	ASSERT_TRUE(m2);
	drm_zelto_bo *there = drm_zelto_bo_gem_create_from_name(m2, "imported", name);
	ASSERT_TRUE(there);
	EXPECT_EQ(there->size, 12288u);
	// The second opening on the other file also returns the existing object. It added a reference,
	// so one release follows and there stays valid through the first.
	EXPECT_EQ(drm_zelto_bo_gem_create_from_name(m2, "twice", name), there);
	drm_zelto_bo_unreference(there);
	uint32_t v = 0x600d;
	// Offset 12284 holds the last dword of the 12288 bytes, index 3071 in the other manager's
	// mapping.
	ASSERT_EQ(drm_zelto_bo_subdata(bo, 12284, 4, &v), 0);
	ASSERT_EQ(drm_zelto_bo_map(there, 0), 0);
	EXPECT_EQ(static_cast<uint32_t *>(there->virt)[3071], v);
	EXPECT_EQ(drm_zelto_bo_unmap(there), 0);
	uint32_t h2 = there->handle;
	drm_zelto_bo_unreference(there);
	// m2 has no reuse enabled, so the last release closes the handle on fd2. The objects go first,
	// then the manager, then its file.
	EXPECT_FALSE(handle_open(fd2, h2));
	drm_zelto_bufmgr_destroy(m2);
	close(fd2);
	drm_zelto_bo_unreference(bo);
}

TEST_F(Manager, ObjectFromANameOfAHandleLeavesTheHandleOpen)
{
	// What the library does for a test's own handle: flink it, open the name.
	uint32_t h = gem_create(fd, 8192);
	ASSERT_NE(h, 0u);
	drm_gem_flink fl{};
	fl.handle = h;
	ASSERT_EQ(ioctl(fd, DRM_IOCTL_GEM_FLINK, &fl), 0);
	drm_zelto_bo *bo = drm_zelto_bo_gem_create_from_name(mgr, "imported", fl.name);
	ASSERT_TRUE(bo);
	// The manager did not create h and does not know it, so opening the name gives a second handle
	// to the same object. Releasing the import closes only that one, and h remains for the test to
	// close.
	EXPECT_NE(bo->handle, h);
	EXPECT_EQ(bo->size, 8192u);
	drm_zelto_bo_unreference(bo);
	EXPECT_TRUE(handle_open(fd, h));
	gem_close(fd, h);
}

TEST_F(Manager, UnknownNameGivesNull)
{
	errno = 0;
	EXPECT_EQ(drm_zelto_bo_gem_create_from_name(mgr, "nothing", 0x7fff0000), nullptr);
	EXPECT_EQ(errno, ENOENT);
}

// ---- waits -------------------------------------------------------------

TEST_F(Manager, WaitsOnAnIdleObjectReturnAtOnce)
{
	drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "idle", 4096, 4096);
	ASSERT_TRUE(bo);
	EXPECT_EQ(drm_zelto_gem_bo_wait(bo, 0), 0);
	EXPECT_EQ(drm_zelto_gem_bo_wait(bo, 2000000000), 0);
	EXPECT_EQ(drm_zelto_gem_bo_wait(bo, -1), 0);
	// Returns no status to check; the test only needs it to come back.
	drm_zelto_bo_wait_rendering(bo);
	drm_zelto_bo_unreference(bo);
}

TEST_F(Manager, WaitOnAClosedHandleReportsTheError)
{
	drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "closed", 4096, 4096);
	ASSERT_TRUE(bo);
	drm_zelto_bo stale = *bo; // the same handle after its object is gone
	drm_zelto_bo_unreference(bo);
	// The copy still carries a handle number the kernel no longer knows. Each call passes the
	// kernel's refusal on as a negative errno value.
	EXPECT_EQ(drm_zelto_gem_bo_wait(&stale, 0), -ENOENT);
	uint32_t t, s;
	EXPECT_EQ(drm_zelto_bo_get_tiling(&stale, &t, &s), -ENOENT);
	EXPECT_EQ(drm_zelto_bo_subdata(&stale, 0, 4, &t), -ENOENT);
}

// ---- command-stream annotations ----------------------------------------

TEST_F(Manager, AnnotationsAreKeptWithTheBatchAndReplaced)
{
	drm_zelto_bo *bo = drm_zelto_bo_alloc(mgr, "batch", 4096, 4096);
	ASSERT_TRUE(bo);
	EXPECT_TRUE(zelto_bufmgr::bo_annotations(bo).empty());
	// Each entry is a type, a subtype and the offset at which its part of the batch ends, so the
	// offsets rise.
	drm_zelto_aub_annotation notes[3] = {{0, 0, 2048}, {0x0f, 0x100, 2056}, {0x0e, 0x0a, 2256}};
	drm_zelto_bufmgr_gem_set_aub_annotations(bo, notes, 3);
	notes[1].ending_offset = 1; // the manager kept its own copy
	auto kept = zelto_bufmgr::bo_annotations(bo);
	ASSERT_EQ(kept.size(), 3u);
	EXPECT_EQ(kept[1].type, 0x0fu);
	EXPECT_EQ(kept[1].subtype, 0x100u);
	EXPECT_EQ(kept[1].ending_offset, 2056u);
	EXPECT_EQ(kept[2].ending_offset, 2256u);
	// A new call replaces the whole list and does not append: one entry is left out of three. A
	// null list with a count of zero then clears it.
	drm_zelto_bufmgr_gem_set_aub_annotations(bo, notes + 2, 1);
	kept = zelto_bufmgr::bo_annotations(bo);
	ASSERT_EQ(kept.size(), 1u);
	EXPECT_EQ(kept[0].subtype, 0x0au);
	drm_zelto_bufmgr_gem_set_aub_annotations(bo, nullptr, 0);
	EXPECT_TRUE(zelto_bufmgr::bo_annotations(bo).empty());
	drm_zelto_bo_unreference(bo);
}

// ---- contexts ----------------------------------------------------------

TEST_F(Manager, ContextsAreCreatedAndDestroyed)
{
	// The test starts from no contexts, so the single id seen after the first creation must belong
	// to a.
	ASSERT_TRUE(context_ids(fd).empty());
	drm_zelto_context *a = drm_zelto_gem_context_create(mgr);
	ASSERT_TRUE(a);
	auto ids = context_ids(fd);
	ASSERT_EQ(ids.size(), 1u);
	uint32_t ida = ids[0];
	drm_zelto_context *b = drm_zelto_gem_context_create(mgr);
	ASSERT_TRUE(b);
	ids = context_ids(fd);
	ASSERT_EQ(ids.size(), 2u);
	// The order of the listed ids is not relied on: whichever of the two is not ida belongs to b.
	uint32_t idb = ids[0] == ida ? ids[1] : ids[0];
	drm_zelto_gem_context_destroy(a);
	EXPECT_EQ(context_ids(fd), std::vector<uint32_t>{idb});
	drm_zelto_gem_context_destroy(b);
	EXPECT_TRUE(context_ids(fd).empty());
	drm_zelto_gem_context_destroy(nullptr);
}

// Run on a machine whose kernel has no hardware contexts.
TEST_F(Manager, NoHardwareContexts)
{
	errno = 0;
	EXPECT_EQ(drm_zelto_gem_context_create(mgr), nullptr);
	EXPECT_EQ(errno, ENODEV);
}

// Run on a machine whose GPU is outside the device table.
TEST(UnknownDevice, ManagerIsRefused)
{
	int fd = open("/dev/dri/card0", O_RDWR);
	ASSERT_GE(fd, 0);
	errno = 0;
	EXPECT_EQ(drm_zelto_bufmgr_gem_init(fd, 4096), nullptr);
	EXPECT_EQ(errno, ENODEV);
	// A refused init gives no manager that could take over the descriptor, so the test closes it
	// itself.
	close(fd);
}

TEST(NotADrmDevice, ManagerIsRefused)
{
	// This opens without trouble but is no DRM device, so the refusal comes from the manager's own
	// start-up and not from open.
	int fd = open("/dev/null", O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(drm_zelto_bufmgr_gem_init(fd, 4096), nullptr);
	close(fd);
}
