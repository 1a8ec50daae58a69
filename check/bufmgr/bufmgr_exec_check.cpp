// The buffer manager's submissions on the emulated machine: relocations and
// their write-back, the validation list, presumed addresses, contexts and
// the errors of a refused submission. Run under `zq70-emu run`, on a machine
// below generation 8 (4-byte addresses) and on one of generation 8 (8-byte).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "bufmgr_check_util.h"
#include "zelto_bufmgr.h"
#include "zelto_bufmgr_internal.h"
#include "zelto_pciids.h"
#include "zq70_drm.h"

using namespace bufmgr_check;

namespace {

// Where the batches below keep their relocated addresses: past the
// commands, as batches keep their indirect state.
constexpr uint32_t kData = 64;
constexpr uint32_t kSentinel = 0x5e5e5e5e;

struct Exec : Manager {
	int gen = 0;
	unsigned width = 4; // bytes of a relocated address

	void SetUp() override
	{
		Manager::SetUp();
		int devid = 0;
		drm_zq70_getparam_t gp{};
		gp.param = ZQ70_PARAM_CHIPSET_ID;
		gp.value = &devid;
		ASSERT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GETPARAM, &gp), 0);
		gen = zelto_pciid_gen(static_cast<uint32_t>(devid));
		ASSERT_GT(gen, 0);
		width = gen >= 8 ? 8 : 4;
	}

	// A 4096-byte batch that only ends, with sentinels in its data area.
	drm_zelto_bo *batch(drm_zelto_bufmgr *m = nullptr)
	{
		drm_zelto_bo *bo = drm_zelto_bo_alloc(m ? m : mgr, "batch", 4096, 4096);
		EXPECT_TRUE(bo);
		uint32_t img[1024];
		for (uint32_t &d : img)
			d = kSentinel;
		img[0] = MI_BATCH_BUFFER_END;
		img[1] = MI_NOOP;
		EXPECT_EQ(drm_zelto_bo_subdata(bo, 0, sizeof(img), img), 0);
		return bo;
	}

	// Writes the presumed address of target + delta at offset of bo (as
	// callers do) and records the relocation.
	void reloc(drm_zelto_bo *bo, uint32_t offset, drm_zelto_bo *target, uint32_t delta,
	           bool fenced = false)
	{
		uint64_t presumed = target->offset64 + delta;
		ASSERT_EQ(drm_zelto_bo_subdata(bo, offset, width, &presumed), 0);
		int ret = fenced ? drm_zelto_bo_emit_reloc_fence(bo, offset, target, delta,
		                                                 ZQ70_GEM_DOMAIN_RENDER,
		                                                 ZQ70_GEM_DOMAIN_RENDER)
		                 : drm_zelto_bo_emit_reloc(bo, offset, target, delta,
		                                           ZQ70_GEM_DOMAIN_RENDER,
		                                           ZQ70_GEM_DOMAIN_RENDER);
		ASSERT_EQ(ret, 0);
	}

	// The address stored at offset of bo, as wide as the generation's.
	uint64_t address_at(drm_zelto_bo *bo, uint32_t offset)
	{
		return width == 8 ? read_value<uint64_t>(fd, bo->handle, offset)
		                  : read_value<uint32_t>(fd, bo->handle, offset);
	}

	int run(drm_zelto_bo *bo) { return drm_zelto_bo_mrb_exec(bo, 8, nullptr, 0, 0, 0); }
};

} // namespace

TEST_F(Exec, RelocationIsPatchedWithTheTargetAddressAndWrittenBack)
{
	drm_zelto_bo *b = batch();
	drm_zelto_bo *t = drm_zelto_bo_alloc(mgr, "target", 8192, 4096);
	ASSERT_TRUE(t);
	ASSERT_EQ(t->offset64, 0u);
	reloc(b, kData, t, 0x40);
	ASSERT_EQ(run(b), 0);
	// Placed by the kernel, and known from its answer.
	EXPECT_NE(t->offset64, 0u);
	EXPECT_EQ(t->offset, t->offset64);
	EXPECT_NE(b->offset64, 0u);
	EXPECT_NE(b->offset64, t->offset64);
	EXPECT_EQ(address_at(b, kData), t->offset64 + 0x40);
	// Exactly the address's width was written.
	EXPECT_EQ(read_value<uint32_t>(fd, b->handle, kData + width), kSentinel);
	drm_zelto_bo_unreference(t);
	drm_zelto_bo_unreference(b);
}

TEST_F(Exec, PresumedAddressesAreTheKernelsLastAnswer)
{
	drm_zelto_bo *t = drm_zelto_bo_alloc(mgr, "target", 4096, 4096);
	ASSERT_TRUE(t);
	drm_zelto_bo *first = batch();
	reloc(first, kData, t, 0);
	ASSERT_EQ(run(first), 0);
	uint64_t placed = t->offset64;
	ASSERT_NE(placed, 0u);

	// A second batch relocating to the placed target and to a new object.
	// The kernel patches only addresses whose presumed value is stale, so
	// a marker in place of the target's address stays where the manager
	// handed on the right presumed address; the new object's is patched.
	drm_zelto_bo *u = drm_zelto_bo_alloc(mgr, "unplaced", 4096, 4096);
	ASSERT_TRUE(u);
	drm_zelto_bo *second = batch();
	ASSERT_EQ(drm_zelto_bo_emit_reloc(second, kData, t, 0, ZQ70_GEM_DOMAIN_RENDER, 0), 0);
	reloc(second, kData + 16, u, 0);
	ASSERT_EQ(run(second), 0);
	EXPECT_EQ(t->offset64, placed);
	EXPECT_EQ(read_value<uint32_t>(fd, second->handle, kData), kSentinel);
	EXPECT_NE(u->offset64, 0u);
	EXPECT_EQ(address_at(second, kData + 16), u->offset64);

	// Running the first batch again sends the entries as the kernel wrote
	// them back: nothing stale, nothing patched.
	uint32_t marker = 0x0badf00d;
	ASSERT_EQ(drm_zelto_bo_subdata(first, kData, 4, &marker), 0);
	ASSERT_EQ(run(first), 0);
	EXPECT_EQ(read_value<uint32_t>(fd, first->handle, kData), marker);

	drm_zelto_bo_unreference(first);
	drm_zelto_bo_unreference(second);
	drm_zelto_bo_unreference(u);
	drm_zelto_bo_unreference(t);
}

TEST_F(Exec, ValidationListHoldsTheWholeTreeOnce)
{
	// batch -> state, dst, itself; state -> dst, src, batch (a cycle).
	// The kernel refuses a list with an object twice or a relocation whose
	// target is missing, so success shows the list is right. (The cycle
	// keeps batch and state alive after the test: no program builds one.)
	drm_zelto_bo *b = batch();
	drm_zelto_bo *state = drm_zelto_bo_alloc(mgr, "state", 4096, 4096);
	drm_zelto_bo *dst = drm_zelto_bo_alloc(mgr, "dst", 1 << 20, 4096);
	drm_zelto_bo *src = drm_zelto_bo_alloc(mgr, "src", 1 << 20, 4096);
	ASSERT_TRUE(state && dst && src);
	reloc(b, kData, state, 0);
	reloc(b, kData + 16, dst, 0);
	reloc(b, kData + 32, b, 0x100);
	reloc(state, 0, dst, 0x10);
	reloc(state, 16, src, 0x20);
	reloc(state, 32, b, 0);
	reloc(state, 48, dst, 0x30);
	ASSERT_EQ(run(b), 0);
	std::set<uint64_t> placed = {b->offset64, state->offset64, dst->offset64, src->offset64};
	EXPECT_EQ(placed.size(), 4u);
	EXPECT_EQ(placed.count(0), 0u);
	EXPECT_EQ(address_at(b, kData), state->offset64);
	EXPECT_EQ(address_at(b, kData + 16), dst->offset64);
	EXPECT_EQ(address_at(b, kData + 32), b->offset64 + 0x100);
	EXPECT_EQ(address_at(state, 0), dst->offset64 + 0x10);
	EXPECT_EQ(address_at(state, 16), src->offset64 + 0x20);
	EXPECT_EQ(address_at(state, 32), b->offset64);
	EXPECT_EQ(address_at(state, 48), dst->offset64 + 0x30);
	for (auto *bo : {b, state, dst, src})
		drm_zelto_bo_unreference(bo);
}

TEST_F(Exec, FencedRelocationIsPatchedToo)
{
	drm_zelto_bo *b = batch();
	drm_zelto_bo *t = drm_zelto_bo_alloc(mgr, "tiled", 1 << 20, 4096);
	ASSERT_TRUE(t);
	ASSERT_EQ(set_tiling(fd, t->handle, ZQ70_TILING_X, 4096), 0);
	reloc(b, kData, t, 8, true);
	ASSERT_EQ(run(b), 0);
	EXPECT_EQ(address_at(b, kData), t->offset64 + 8);
	drm_zelto_bo_unreference(t);
	drm_zelto_bo_unreference(b);
}

TEST_F(Exec, RelocationsThatCannotBeRecordedAreRefused)
{
	drm_zelto_bo *b = batch();
	drm_zelto_bo *t = drm_zelto_bo_alloc(mgr, "target", 4096, 4096);
	drm_zelto_bufmgr *other = drm_zelto_bufmgr_gem_init(fd, 4096);
	ASSERT_TRUE(t && other);
	drm_zelto_bo *foreign = drm_zelto_bo_alloc(other, "foreign", 4096, 4096);
	ASSERT_TRUE(foreign);
	struct Case {
		const char *what;
		uint32_t offset;
		drm_zelto_bo *target;
		int expected;
	} cases[] = {
		{"unaligned offset", kData + 2, t, -EINVAL},
		{"past the end", 4096, t, -EINVAL},
		{"last dword", 4092, t, width == 4 ? 0 : -EINVAL},
		{"last address", 4096 - width, t, 0},
		{"no target", kData, nullptr, -EINVAL},
		{"target of another manager", kData, foreign, -EINVAL},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(drm_zelto_bo_emit_reloc(b, c.offset, c.target, 0, ZQ70_GEM_DOMAIN_RENDER, 0),
		          c.expected)
			<< c.what;
		EXPECT_EQ(drm_zelto_bo_emit_reloc_fence(b, c.offset, c.target, 0,
		                                        ZQ70_GEM_DOMAIN_RENDER, 0),
		          c.expected)
			<< c.what << " (fenced)";
	}
	EXPECT_EQ(drm_zelto_bo_emit_reloc(nullptr, kData, t, 0, ZQ70_GEM_DOMAIN_RENDER, 0), -EINVAL);
	// What was recorded still executes.
	EXPECT_EQ(run(b), 0);
	drm_zelto_bo_unreference(foreign);
	drm_zelto_bufmgr_destroy(other);
	drm_zelto_bo_unreference(t);
	drm_zelto_bo_unreference(b);
}

TEST_F(Exec, TargetsLiveAsLongAsTheObjectRelocatingToThem)
{
	drm_zelto_bo *b = batch();
	drm_zelto_bo *t = drm_zelto_bo_alloc(mgr, "target", 4096, 4096);
	ASSERT_TRUE(t);
	uint32_t th = t->handle, bh = b->handle;
	reloc(b, kData, t, 0);
	drm_zelto_bo_unreference(t); // the batch still holds it
	EXPECT_TRUE(handle_open(fd, th));
	EXPECT_EQ(run(b), 0);
	drm_zelto_bo_unreference(b);
	EXPECT_FALSE(handle_open(fd, bh));
	EXPECT_FALSE(handle_open(fd, th));
}

TEST_F(Exec, ReusedBatchStartsWithoutRelocationsOrAnnotations)
{
	drm_zelto_bufmgr_gem_enable_reuse(mgr);
	drm_zelto_bo *b = batch();
	drm_zelto_bo *t = drm_zelto_bo_alloc(mgr, "target", 8192, 4096);
	ASSERT_TRUE(t);
	reloc(b, kData, t, 0);
	drm_zelto_aub_annotation notes[2] = {{0, 0, 64}, {0x0e, 0x0b, 128}};
	drm_zelto_bufmgr_gem_set_aub_annotations(b, notes, 2);
	ASSERT_EQ(run(b), 0);
	// Only an idle batch is reused.
	drm_zelto_bo_wait_rendering(b);
	uint32_t bh = b->handle;
	drm_zelto_bo_unreference(t);
	drm_zelto_bo_unreference(b);

	drm_zelto_bo *again = drm_zelto_bo_alloc(mgr, "batch again", 4096, 4096);
	ASSERT_TRUE(again);
	ASSERT_EQ(again->handle, bh);
	EXPECT_TRUE(zelto_bufmgr::bo_annotations(again).empty());
	// A relocation left over would be patched again here.
	uint64_t zero = 0;
	ASSERT_EQ(drm_zelto_bo_subdata(again, kData, 8, &zero), 0);
	ASSERT_EQ(run(again), 0);
	EXPECT_EQ(read_value<uint64_t>(fd, again->handle, kData), 0u);
	drm_zelto_bo_unreference(again);
}

TEST_F(Exec, ContextsRunOnTheRenderRingOnly)
{
	drm_zelto_bo *b = batch();
	drm_zelto_context *ctx = drm_zelto_gem_context_create(mgr);
	ASSERT_TRUE(ctx);
	EXPECT_EQ(drm_zelto_gem_bo_context_exec(b, ctx, 8, ZQ70_EXEC_RENDER), 0);
	EXPECT_EQ(drm_zelto_gem_bo_context_exec(b, ctx, 8, ZQ70_EXEC_DEFAULT), 0);
	EXPECT_EQ(drm_zelto_gem_bo_context_exec(b, ctx, 8, ZQ70_EXEC_BLT), -EINVAL);
	EXPECT_EQ(drm_zelto_gem_bo_context_exec(b, nullptr, 8, ZQ70_EXEC_BLT), 0);
	drm_zelto_bufmgr *other = drm_zelto_bufmgr_gem_init(fd, 4096);
	ASSERT_TRUE(other);
	drm_zelto_context *foreign = drm_zelto_gem_context_create(other);
	ASSERT_TRUE(foreign);
	EXPECT_EQ(drm_zelto_gem_bo_context_exec(b, foreign, 8, ZQ70_EXEC_RENDER), -EINVAL);
	drm_zelto_gem_context_destroy(foreign);
	drm_zelto_bufmgr_destroy(other);
	drm_zelto_gem_context_destroy(ctx);
	drm_zelto_bo_unreference(b);
}

TEST_F(Exec, RefusedSubmissionsGiveNegativeErrno)
{
	drm_zelto_bo *b = batch();
	struct Case {
		const char *what;
		int used;
		unsigned flags;
		int expected;
	} cases[] = {
		{"length not a multiple of 8", 12, 0, -EINVAL},
		{"negative length", -8, 0, -EINVAL},
		{"longer than the object", 8192, 0, -EINVAL},
		{"no such ring", 8, 7, -EINVAL},
		{"render", 8, ZQ70_EXEC_RENDER, 0},
		{"blitter", 8, ZQ70_EXEC_BLT, 0},
		{"video", 8, ZQ70_EXEC_BSD, 0},
		{"video enhancement", 8, ZQ70_EXEC_VEBOX, 0},
	};
	for (const Case &c : cases)
		EXPECT_EQ(drm_zelto_bo_mrb_exec(b, c.used, nullptr, 0, 0, c.flags), c.expected)
			<< c.what;
	// A target whose handle was closed behind the manager's back.
	drm_zelto_bo *t = drm_zelto_bo_alloc(mgr, "closed", 4096, 4096);
	ASSERT_TRUE(t);
	reloc(b, kData, t, 0);
	gem_close(fd, t->handle);
	EXPECT_EQ(run(b), -ENOENT);
	drm_zelto_bo_unreference(b);
	drm_zelto_bo_unreference(t);
}
