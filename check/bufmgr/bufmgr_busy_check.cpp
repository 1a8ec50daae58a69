// The buffer manager with work still on the GPU: every request of this
// machine starts 0.5 s after its submission, so an object just submitted is
// busy for that long. Run under `zq70-emu run --machine slow-gpu.json`.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "bufmgr_check_util.h"
#include "zelto_bufmgr.h"
#include "zq70_drm.h"

using namespace bufmgr_check;

namespace {

// Puts objects in flight and watches how the manager treats them before and after the GPU is done.
// Each test allocates a target, submits a batch that writes it, and then has about half a second
// in which both are busy. Busyness is asked of the kernel directly, so the manager's own
// bookkeeping cannot hide a mistake. Object reuse is switched on for the whole fixture, because
// the first test depends on the cache.
struct Busy : Manager {
	void SetUp() override
	{
		Manager::SetUp();
		drm_zelto_bufmgr_gem_enable_reuse(mgr);
	}
	// A batch that writes target (a relocation to it with a write domain)
	// and has been submitted.
	drm_zelto_bo *submitted(drm_zelto_bo *target)
	{
		drm_zelto_bo *b = drm_zelto_bo_alloc(mgr, "batch", 4096, 4096);
		EXPECT_TRUE(b);
		uint32_t cmds[2] = {MI_BATCH_BUFFER_END, MI_NOOP};
		EXPECT_EQ(drm_zelto_bo_subdata(b, 0, sizeof(cmds), cmds), 0);
		// Offset 64 lies past the 8 bytes of commands, so the address stored there is never
		// executed. The write domain is what makes the target busy along with the batch.
		EXPECT_EQ(drm_zelto_bo_emit_reloc(b, 64, target, 0, ZQ70_GEM_DOMAIN_RENDER,
		                                  ZQ70_GEM_DOMAIN_RENDER),
		          0);
		EXPECT_EQ(drm_zelto_bo_mrb_exec(b, 8, nullptr, 0, 0, 0), 0);
		// The caller owns this reference and must drop it.
		return b;
	}
	bool busy(drm_zelto_bo *bo)
	{
		drm_zq70_gem_busy b{};
		b.handle = bo->handle;
		EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_BUSY, &b), 0);
		return b.busy != 0;
	}
};

} // namespace

TEST_F(Busy, BusyObjectIsNotReusedUntilIdle)
{
	drm_zelto_bo *t = drm_zelto_bo_alloc(mgr, "target", 8192, 4096);
	ASSERT_TRUE(t);
	drm_zelto_bo *b = submitted(t);
	ASSERT_TRUE(busy(b));
	// Saved now, since b may not be touched once its reference is gone.
	uint32_t bh = b->handle;
	drm_zelto_bo_unreference(b); // cached while the GPU still reads it
	drm_zelto_bo *fresh = drm_zelto_bo_alloc(mgr, "while busy", 4096, 4096);
	ASSERT_TRUE(fresh);
	EXPECT_NE(fresh->handle, bh);
	// The request that writes t is the one that reads the batch, so once t is idle the cached
	// batch is idle too. The limit is in nanoseconds: 10 seconds against a delay of 0.5.
	EXPECT_EQ(drm_zelto_gem_bo_wait(t, 10000000000), 0);
	drm_zelto_bo *reused = drm_zelto_bo_alloc(mgr, "once idle", 4096, 4096);
	ASSERT_TRUE(reused);
	EXPECT_EQ(reused->handle, bh);
	drm_zelto_bo_unreference(reused);
	drm_zelto_bo_unreference(fresh);
	drm_zelto_bo_unreference(t);
}

TEST_F(Busy, WaitTimesOutThenSucceeds)
{
	drm_zelto_bo *t = drm_zelto_bo_alloc(mgr, "target", 8192, 4096);
	ASSERT_TRUE(t);
	drm_zelto_bo *b = submitted(t);
	EXPECT_EQ(drm_zelto_gem_bo_wait(t, 0), -ETIME);
	// One millisecond, well inside the half second before the request even starts; the zero above
	// only polls.
	EXPECT_EQ(drm_zelto_gem_bo_wait(t, 1000000), -ETIME);
	EXPECT_EQ(drm_zelto_gem_bo_wait(t, 10000000000), 0);
	EXPECT_FALSE(busy(t));
	drm_zelto_bo_unreference(b);
	drm_zelto_bo_unreference(t);
}

TEST_F(Busy, WaitingCallsReturnOnlyOnceTheGpuIsDone)
{
	struct Case {
		const char *what;
		void (*wait)(drm_zelto_bo *);
	} cases[] = {
		{"wait_rendering", [](drm_zelto_bo *bo) { drm_zelto_bo_wait_rendering(bo); }},
		{"map for reading",
		 [](drm_zelto_bo *bo) {
			 // Even a mapping for reading has to wait, because the GPU is writing the object.
			 EXPECT_EQ(drm_zelto_bo_map(bo, 0), 0);
			 EXPECT_EQ(drm_zelto_bo_unmap(bo), 0);
		 }},
		{"map for writing",
		 [](drm_zelto_bo *bo) {
			 EXPECT_EQ(drm_zelto_bo_map(bo, 1), 0);
			 EXPECT_EQ(drm_zelto_bo_unmap(bo), 0);
		 }},
		{"GTT map", [](drm_zelto_bo *bo) {
			 EXPECT_EQ(drm_zelto_gem_bo_map_gtt(bo), 0);
			 EXPECT_EQ(drm_zelto_gem_bo_unmap_gtt(bo), 0);
		 }},
		{"start GTT access", [](drm_zelto_bo *bo) { drm_zelto_gem_bo_start_gtt_access(bo, 1); }},
	};
	for (const Case &c : cases) {
		drm_zelto_bo *t = drm_zelto_bo_alloc(mgr, "target", 8192, 4096);
		ASSERT_TRUE(t);
		// Each case needs a new submission, as the wait before it left the GPU idle.
		drm_zelto_bo *b = submitted(t);
		// Without this check a call that does not wait would pass whenever the target was already
		// idle.
		ASSERT_TRUE(busy(t)) << c.what;
		c.wait(t);
		EXPECT_FALSE(busy(t)) << c.what;
		drm_zelto_bo_unreference(b);
		drm_zelto_bo_unreference(t);
	}
}
