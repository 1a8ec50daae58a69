// zelto_bufmgr.cpp: the zq70 buffer manager over the driver's GEM requests.
//
// Every request goes through drmIoctl, which repeats one interrupted by a
// signal. All state of a manager (its cache, its name and handle tables, the
// reference counts of its objects and their relocation lists) is guarded by
// the manager's own lock, so several managers never share anything.

#include "zelto_bufmgr.h"
#include "zelto_bufmgr_internal.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>
#include <xf86drm.h>

#include "zelto_pciids.h"
#include "zq70_drm.h"

namespace {

// Context destruction: command 0x2e, the id of a context created before.
struct local_zq70_gem_context_destroy {
	uint32_t ctx_id;
	uint32_t pad;
};
constexpr unsigned long kIoctlContextDestroy =
	DRM_IOW(DRM_COMMAND_BASE + 0x2e, struct local_zq70_gem_context_destroy);
static_assert(kIoctlContextDestroy == 0x4008646eUL);

using Clock = std::chrono::steady_clock;

struct Reloc {
	drm_zelto_bo *target;
	bool fenced;
};

struct BoGem;

struct Bucket {
	std::deque<BoGem *> free; // oldest release first
};

} // namespace

struct drm_zelto_bufmgr {
	int fd = -1;
	uint32_t devid = 0;
	int gen = 0;
	int batch_size = 4096;
	bool reuse = false;
	bool destroyed = false;
	// The manager itself, each live object and each context: the manager
	// is freed when the last of them goes.
	long refs = 1;
	std::recursive_mutex lock;
	std::vector<unsigned long> bucket_sizes;
	std::vector<Bucket> buckets; // one per size
	std::unordered_map<uint32_t, BoGem *> by_name;
	std::unordered_map<uint32_t, BoGem *> by_handle;
	// Caching level of a fresh object, learnt from the first object created
	// while reuse is on; -1 until then.
	int fresh_caching = -1;
};

struct drm_zelto_context {
	drm_zelto_bufmgr *bufmgr;
	uint32_t ctx_id;
};

namespace {

struct BoGem : drm_zelto_bo {
	std::string name;
	long refs = 1;
	bool reusable = true;     // false once named or when opened from a name
	uint32_t flink_name = 0;
	void *cpu_map = nullptr;  // kept until the object is freed
	void *gtt_map = nullptr;
	int map_count = 0;
	bool cpu_write = false;   // CPU-mapped for writing since the last unmap
	int bucket = -1;          // while in the cache
	Clock::time_point free_time;
	std::vector<drm_zq70_gem_relocation_entry> relocs;
	std::vector<Reloc> targets; // parallel to relocs
	std::vector<BoGem *> target_list; // targets in emission order
	std::vector<drm_zelto_aub_annotation> annotations;
};

BoGem *gem(drm_zelto_bo *bo) { return static_cast<BoGem *>(bo); }

int fail() { return errno ? -errno : -EIO; }

int gem_busy(drm_zelto_bufmgr *m, BoGem *bo, bool &busy)
{
	drm_zq70_gem_busy b{};
	b.handle = bo->handle;
	if (drmIoctl(m->fd, DRM_IOCTL_ZQ70_GEM_BUSY, &b))
		return fail();
	busy = b.busy != 0;
	return 0;
}

// 1 retained, 0 purged, negative errno on failure.
int gem_madvise(drm_zelto_bufmgr *m, BoGem *bo, uint32_t madv)
{
	drm_zq70_gem_madvise a{};
	a.handle = bo->handle;
	a.madv = madv;
	if (drmIoctl(m->fd, DRM_IOCTL_ZQ70_GEM_MADVISE, &a))
		return fail();
	return a.retained ? 1 : 0;
}

int set_domain(drm_zelto_bufmgr *m, uint32_t handle, uint32_t read, uint32_t write)
{
	drm_zq70_gem_set_domain d{};
	d.handle = handle;
	d.read_domains = read;
	d.write_domain = write;
	return drmIoctl(m->fd, DRM_IOCTL_ZQ70_GEM_SET_DOMAIN, &d) ? fail() : 0;
}

// Closes the GEM handle and frees the object. Lock held.
void gem_free(drm_zelto_bufmgr *m, BoGem *bo)
{
	if (bo->cpu_map)
		munmap(bo->cpu_map, bo->size);
	if (bo->gtt_map)
		munmap(bo->gtt_map, bo->size);
	drm_gem_close c{};
	c.handle = bo->handle;
	drmIoctl(m->fd, DRM_IOCTL_GEM_CLOSE, &c);
	auto h = m->by_handle.find(bo->handle);
	if (h != m->by_handle.end() && h->second == bo)
		m->by_handle.erase(h);
	if (bo->flink_name) {
		auto n = m->by_name.find(bo->flink_name);
		if (n != m->by_name.end() && n->second == bo)
			m->by_name.erase(n);
	}
	delete bo;
	--m->refs; // the caller frees the manager when this was the last
}

// Frees cached objects that waited longer than the expiry time. Lock held.
void cache_expire(drm_zelto_bufmgr *m, Clock::time_point now)
{
	for (auto &b : m->buckets) {
		while (!b.free.empty() &&
		       now - b.free.front()->free_time > std::chrono::nanoseconds(zelto_bufmgr::kCacheExpiryNs)) {
			BoGem *bo = b.free.front();
			b.free.pop_front();
			gem_free(m, bo);
		}
	}
}

// Puts a released object back in the state of a fresh one, as far as the
// next user could tell: untiled, at the caching level of a new object.
// False when that cannot be done, and the object is then not reused.
bool reset_for_reuse(drm_zelto_bufmgr *m, BoGem *bo)
{
	drm_zq70_gem_get_tiling gt{};
	gt.handle = bo->handle;
	if (drmIoctl(m->fd, DRM_IOCTL_ZQ70_GEM_GET_TILING, &gt))
		return false;
	if (gt.tiling_mode != ZQ70_TILING_NONE) {
		drm_zq70_gem_set_tiling st{};
		st.handle = bo->handle;
		st.tiling_mode = ZQ70_TILING_NONE;
		st.stride = 0;
		if (drmIoctl(m->fd, DRM_IOCTL_ZQ70_GEM_SET_TILING, &st) ||
		    st.tiling_mode != ZQ70_TILING_NONE)
			return false;
	}
	local_drm_zq70_gem_caching c{};
	c.handle = bo->handle;
	if (drmIoctl(m->fd, DRM_IOCTL_ZQ70_GEM_GET_CACHING, &c))
		return false;
	if (m->fresh_caching < 0)
		return false; // not known yet: learnt at the next new object
	if (static_cast<int>(c.caching) != m->fresh_caching) {
		c.caching = static_cast<uint32_t>(m->fresh_caching);
		if (drmIoctl(m->fd, DRM_IOCTL_ZQ70_GEM_SET_CACHING, &c))
			return false;
	}
	return true;
}

// The last reference went. Lock held. The targets whose references the
// object's relocations held are handed back for the caller to drop.
void bo_release(drm_zelto_bufmgr *m, BoGem *bo, std::vector<drm_zelto_bo *> &drop)
{
	for (BoGem *t : bo->target_list)
		if (t != bo)
			drop.push_back(t);
	bo->relocs.clear();
	bo->targets.clear();
	bo->target_list.clear();
	bo->annotations.clear();
	bo->map_count = 0;
	bo->cpu_write = false;
	bo->virt = nullptr;

	int idx = -1;
	if (m->reuse && !m->destroyed && bo->reusable) {
		idx = zelto_bufmgr::bucket_for_size(m->bucket_sizes, bo->size);
		if (idx >= 0 && m->bucket_sizes[idx] != bo->size)
			idx = -1;
	}
	// Purgeable while cached; an object the kernel drops at once (it never
	// had pages) is not worth keeping.
	if (idx >= 0 && reset_for_reuse(m, bo) && gem_madvise(m, bo, ZQ70_MADV_DONTNEED) == 1) {
		bo->free_time = Clock::now();
		bo->bucket = idx;
		m->buckets[idx].free.push_back(bo);
	} else {
		gem_free(m, bo);
	}
	cache_expire(m, Clock::now());
}

} // namespace

// ---- the manager -------------------------------------------------------------

extern "C" drm_zelto_bufmgr *drm_zelto_bufmgr_gem_init(int fd, int batch_size)
{
	int devid = 0;
	drm_zq70_getparam_t gp{};
	gp.param = ZQ70_PARAM_CHIPSET_ID;
	gp.value = &devid;
	if (drmIoctl(fd, DRM_IOCTL_ZQ70_GETPARAM, &gp))
		return nullptr;
	int gen = zelto_pciid_gen(static_cast<uint32_t>(devid));
	if (gen < 0) {
		errno = ENODEV;
		return nullptr;
	}
	auto *m = new drm_zelto_bufmgr;
	m->fd = fd;
	m->devid = static_cast<uint32_t>(devid);
	m->gen = gen;
	m->batch_size = batch_size;
	m->bucket_sizes = zelto_bufmgr::bucket_sizes();
	m->buckets.resize(m->bucket_sizes.size());
	return m;
}

extern "C" void drm_zelto_bufmgr_gem_enable_reuse(drm_zelto_bufmgr *m)
{
	std::lock_guard g(m->lock);
	m->reuse = true;
}

extern "C" void drm_zelto_bufmgr_destroy(drm_zelto_bufmgr *m)
{
	if (!m)
		return;
	bool last;
	{
		std::lock_guard g(m->lock);
		for (auto &b : m->buckets) {
			for (BoGem *bo : b.free)
				gem_free(m, bo);
			b.free.clear();
		}
		m->destroyed = true;
		last = --m->refs == 0;
	}
	if (last)
		delete m;
}

// ---- objects ---------------------------------------------------------------

namespace {

BoGem *new_bo(drm_zelto_bufmgr *m, uint32_t handle, unsigned long size, const char *name)
{
	auto *bo = new BoGem;
	bo->size = size;
	bo->align = 0;
	bo->offset = 0;
	bo->virt = nullptr;
	bo->bufmgr = m;
	bo->handle = handle;
	bo->offset64 = 0;
	bo->name = name ? name : "";
	m->by_handle[handle] = bo;
	++m->refs;
	return bo;
}

// An idle, retained object of bucket idx, taken out of the cache, or NULL.
// Lock held.
BoGem *cache_take(drm_zelto_bufmgr *m, int idx)
{
	auto &list = m->buckets[idx].free;
	while (!list.empty()) {
		// The oldest release is the likeliest to be idle; when even it
		// is busy, the newer ones are too.
		BoGem *bo = list.front();
		bool busy = true;
		if (gem_busy(m, bo, busy) == 0 && busy)
			return nullptr;
		list.pop_front();
		bo->bucket = -1;
		if (gem_madvise(m, bo, ZQ70_MADV_WILLNEED) == 1)
			return bo;
		// Purged while cached (or no longer answering): its pages are gone.
		gem_free(m, bo);
	}
	return nullptr;
}

} // namespace

extern "C" drm_zelto_bo *drm_zelto_bo_alloc(drm_zelto_bufmgr *m, const char *name,
                                            unsigned long size, unsigned int alignment)
{
	if (!m || size == 0) {
		errno = EINVAL;
		return nullptr;
	}
	std::lock_guard g(m->lock);
	unsigned long alloc_size = zelto_bufmgr::page_round(size);
	if (alloc_size < size) { // wrapped
		errno = EINVAL;
		return nullptr;
	}
	int idx = -1;
	if (m->reuse) {
		idx = zelto_bufmgr::bucket_for_size(m->bucket_sizes, size);
		if (idx >= 0)
			alloc_size = m->bucket_sizes[idx];
	}
	BoGem *bo = nullptr;
	if (idx >= 0) {
		cache_expire(m, Clock::now());
		bo = cache_take(m, idx);
		if (bo) {
			bo->name = name ? name : "";
			bo->refs = 1;
		}
	}
	if (!bo) {
		drm_zq70_gem_create c{};
		c.size = alloc_size;
		if (drmIoctl(m->fd, DRM_IOCTL_ZQ70_GEM_CREATE, &c))
			return nullptr;
		bo = new_bo(m, c.handle, alloc_size, name);
		if (m->reuse && m->fresh_caching < 0) {
			local_drm_zq70_gem_caching cc{};
			cc.handle = c.handle;
			if (!drmIoctl(m->fd, DRM_IOCTL_ZQ70_GEM_GET_CACHING, &cc))
				m->fresh_caching = static_cast<int>(cc.caching);
		}
	}
	bo->align = alignment;
	return bo;
}

extern "C" drm_zelto_bo *drm_zelto_bo_gem_create_from_name(drm_zelto_bufmgr *m,
                                                            const char *label,
                                                            unsigned int name)
{
	if (!m) {
		errno = EINVAL;
		return nullptr;
	}
	std::lock_guard g(m->lock);
	auto n = m->by_name.find(name);
	if (n != m->by_name.end()) {
		n->second->refs++;
		return n->second;
	}
	drm_gem_open op{};
	op.name = name;
	if (drmIoctl(m->fd, DRM_IOCTL_GEM_OPEN, &op))
		return nullptr;
	// A kernel that hands back a handle this manager already holds gives
	// that object; closing a second copy would close the first one's handle.
	auto h = m->by_handle.find(op.handle);
	BoGem *bo;
	if (h != m->by_handle.end()) {
		bo = h->second;
		bo->refs++;
	} else {
		bo = new_bo(m, op.handle, static_cast<unsigned long>(op.size), label);
	}
	bo->reusable = false;
	bo->flink_name = name;
	m->by_name[name] = bo;
	return bo;
}

extern "C" void drm_zelto_bo_reference(drm_zelto_bo *b)
{
	if (!b)
		return;
	std::lock_guard g(b->bufmgr->lock);
	gem(b)->refs++;
}

extern "C" void drm_zelto_bo_unreference(drm_zelto_bo *b)
{
	if (!b)
		return;
	drm_zelto_bufmgr *m = b->bufmgr;
	std::vector<drm_zelto_bo *> drop;
	bool last_of_manager = false;
	{
		std::lock_guard g(m->lock);
		BoGem *bo = gem(b);
		if (--bo->refs > 0)
			return;
		bo_release(m, bo, drop);
		// Dropping the targets' references may free more objects.
		while (!drop.empty()) {
			drm_zelto_bo *t = drop.back();
			drop.pop_back();
			if (--gem(t)->refs == 0)
				bo_release(m, gem(t), drop);
		}
		last_of_manager = m->refs == 0;
	}
	if (last_of_manager)
		delete m;
}

extern "C" int drm_zelto_bo_flink(drm_zelto_bo *b, uint32_t *name)
{
	drm_zelto_bufmgr *m = b->bufmgr;
	std::lock_guard g(m->lock);
	BoGem *bo = gem(b);
	if (!bo->flink_name) {
		drm_gem_flink f{};
		f.handle = bo->handle;
		if (drmIoctl(m->fd, DRM_IOCTL_GEM_FLINK, &f))
			return fail();
		bo->flink_name = f.name;
		m->by_name[f.name] = bo;
	}
	// Others may open it by name from now on, so it must not be reused.
	bo->reusable = false;
	*name = bo->flink_name;
	return 0;
}

extern "C" int drm_zelto_bo_subdata(drm_zelto_bo *bo, unsigned long offset,
                                    unsigned long size, const void *data)
{
	if (size == 0)
		return 0;
	drm_zq70_gem_pwrite w{};
	w.handle = bo->handle;
	w.offset = offset;
	w.size = size;
	w.data_ptr = reinterpret_cast<uintptr_t>(data);
	return drmIoctl(bo->bufmgr->fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &w) ? fail() : 0;
}

extern "C" int drm_zelto_bo_get_tiling(drm_zelto_bo *bo, uint32_t *tiling_mode,
                                       uint32_t *swizzle_mode)
{
	// Asked every time: the handle may have been tiled directly.
	drm_zq70_gem_get_tiling t{};
	t.handle = bo->handle;
	if (drmIoctl(bo->bufmgr->fd, DRM_IOCTL_ZQ70_GEM_GET_TILING, &t))
		return fail();
	*tiling_mode = t.tiling_mode;
	*swizzle_mode = t.swizzle_mode;
	return 0;
}

// ---- mappings and waits ------------------------------------------------------

extern "C" int drm_zelto_bo_map(drm_zelto_bo *b, int write_enable)
{
	drm_zelto_bufmgr *m = b->bufmgr;
	std::lock_guard g(m->lock);
	BoGem *bo = gem(b);
	if (!bo->cpu_map) {
		drm_zq70_gem_mmap mm{};
		mm.handle = bo->handle;
		mm.offset = 0;
		mm.size = bo->size;
		if (drmIoctl(m->fd, DRM_IOCTL_ZQ70_GEM_MMAP, &mm))
			return fail();
		bo->cpu_map = reinterpret_cast<void *>(static_cast<uintptr_t>(mm.addr_ptr));
	}
	int ret = set_domain(m, bo->handle, ZQ70_GEM_DOMAIN_CPU,
	                     write_enable ? ZQ70_GEM_DOMAIN_CPU : 0);
	if (ret)
		return ret;
	if (write_enable)
		bo->cpu_write = true;
	bo->virt = bo->cpu_map;
	bo->map_count++;
	return 0;
}

extern "C" int drm_zelto_bo_unmap(drm_zelto_bo *b)
{
	drm_zelto_bufmgr *m = b->bufmgr;
	std::lock_guard g(m->lock);
	BoGem *bo = gem(b);
	if (bo->map_count == 0)
		return -EINVAL;
	int ret = 0;
	if (bo->cpu_write) {
		// CPU writes are done: the kernel flushes them out of the CPU
		// caches where the GPU does not snoop them.
		drm_zq70_gem_sw_finish f{};
		f.handle = bo->handle;
		if (drmIoctl(m->fd, DRM_IOCTL_ZQ70_GEM_SW_FINISH, &f))
			ret = fail();
		bo->cpu_write = false;
	}
	if (--bo->map_count == 0)
		bo->virt = nullptr;
	return ret;
}

extern "C" int drm_zelto_gem_bo_map_gtt(drm_zelto_bo *b)
{
	drm_zelto_bufmgr *m = b->bufmgr;
	std::lock_guard g(m->lock);
	BoGem *bo = gem(b);
	if (!bo->gtt_map) {
		drm_zq70_gem_mmap_gtt mg{};
		mg.handle = bo->handle;
		if (drmIoctl(m->fd, DRM_IOCTL_ZQ70_GEM_MMAP_GTT, &mg))
			return fail();
		void *p = mmap(nullptr, bo->size, PROT_READ | PROT_WRITE, MAP_SHARED, m->fd,
		               static_cast<off_t>(mg.offset));
		if (p == MAP_FAILED)
			return fail();
		bo->gtt_map = p;
	}
	int ret = set_domain(m, bo->handle, ZQ70_GEM_DOMAIN_GTT, ZQ70_GEM_DOMAIN_GTT);
	if (ret)
		return ret;
	bo->virt = bo->gtt_map;
	bo->map_count++;
	return 0;
}

extern "C" int drm_zelto_gem_bo_unmap_gtt(drm_zelto_bo *b)
{
	drm_zelto_bufmgr *m = b->bufmgr;
	std::lock_guard g(m->lock);
	BoGem *bo = gem(b);
	if (bo->map_count == 0)
		return -EINVAL;
	if (--bo->map_count == 0)
		bo->virt = nullptr;
	return 0;
}

extern "C" void drm_zelto_gem_bo_start_gtt_access(drm_zelto_bo *bo, int write_enable)
{
	set_domain(bo->bufmgr, bo->handle, ZQ70_GEM_DOMAIN_GTT,
	           write_enable ? ZQ70_GEM_DOMAIN_GTT : 0);
}

extern "C" void drm_zelto_bo_wait_rendering(drm_zelto_bo *bo)
{
	// Taking the object for writing waits for every GPU access to it.
	set_domain(bo->bufmgr, bo->handle, ZQ70_GEM_DOMAIN_GTT, ZQ70_GEM_DOMAIN_GTT);
}

extern "C" int drm_zelto_gem_bo_wait(drm_zelto_bo *bo, int64_t timeout_ns)
{
	drm_zq70_gem_wait w{};
	w.bo_handle = bo->handle;
	w.flags = 0;
	w.timeout_ns = timeout_ns;
	return drmIoctl(bo->bufmgr->fd, DRM_IOCTL_ZQ70_GEM_WAIT, &w) ? fail() : 0;
}

// ---- relocations and execution ---------------------------------------------

namespace {

int emit_reloc(drm_zelto_bo *b, uint32_t offset, drm_zelto_bo *target, uint32_t delta,
               uint32_t read_domains, uint32_t write_domain, bool fenced)
{
	if (!b || !target || target->bufmgr != b->bufmgr)
		return -EINVAL;
	drm_zelto_bufmgr *m = b->bufmgr;
	std::lock_guard g(m->lock);
	BoGem *bo = gem(b);
	const unsigned long width = m->gen >= 8 ? 8 : 4;
	if ((offset & 3) || bo->size < width || offset > bo->size - width)
		return -EINVAL;
	drm_zq70_gem_relocation_entry r{};
	r.target_handle = target->handle;
	r.delta = delta;
	r.offset = offset;
	r.presumed_offset = target->offset64;
	r.read_domains = read_domains;
	r.write_domain = write_domain;
	bo->relocs.push_back(r);
	bo->targets.push_back({target, fenced});
	bo->target_list.push_back(gem(target));
	// An object relocating to itself takes no reference on itself, or it
	// would never be released.
	if (target != b)
		gem(target)->refs++;
	return 0;
}

int do_exec(drm_zelto_bo *b, uint32_t ctx_id, int used, drm_clip_rect *cliprects,
            int num_cliprects, int DR4, unsigned int flags)
{
	if (used < 0 || num_cliprects < 0)
		return -EINVAL;
	drm_zelto_bufmgr *m = b->bufmgr;
	std::lock_guard g(m->lock);
	std::vector<BoGem *> order = zelto_bufmgr::flatten_relocation_tree<BoGem>(
		gem(b), [](BoGem *n) -> const std::vector<BoGem *> & { return n->target_list; });
	std::unordered_map<BoGem *, size_t> index;
	for (size_t i = 0; i < order.size(); i++)
		index[order[i]] = i;
	std::vector<drm_zq70_gem_exec_object2> objs(order.size());
	for (size_t i = 0; i < order.size(); i++) {
		BoGem *bo = order[i];
		objs[i].handle = bo->handle;
		objs[i].relocation_count = static_cast<uint32_t>(bo->relocs.size());
		objs[i].relocs_ptr = reinterpret_cast<uintptr_t>(bo->relocs.data());
		objs[i].alignment = bo->align;
		objs[i].offset = bo->offset64;
	}
	for (BoGem *bo : order)
		for (const Reloc &r : bo->targets)
			if (r.fenced)
				objs[index[gem(r.target)]].flags |= EXEC_OBJECT_NEEDS_FENCE;

	drm_zq70_gem_execbuffer2 eb{};
	eb.buffers_ptr = reinterpret_cast<uintptr_t>(objs.data());
	eb.buffer_count = static_cast<uint32_t>(objs.size());
	eb.batch_start_offset = 0;
	eb.batch_len = static_cast<uint32_t>(used);
	eb.DR1 = 0;
	eb.DR4 = static_cast<uint32_t>(DR4);
	eb.num_cliprects = static_cast<uint32_t>(num_cliprects);
	eb.cliprects_ptr = reinterpret_cast<uintptr_t>(cliprects);
	eb.flags = flags;
	eb.rsvd1 = ctx_id & ZQ70_EXEC_CONTEXT_ID_MASK;
	eb.rsvd2 = 0;
	if (drmIoctl(m->fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &eb))
		return fail();
	// Where the kernel placed each object: the presumed address of the
	// next relocation to it.
	for (size_t i = 0; i < order.size(); i++) {
		order[i]->offset64 = objs[i].offset;
		order[i]->offset = static_cast<unsigned long>(objs[i].offset);
	}
	return 0;
}

} // namespace

extern "C" int drm_zelto_bo_emit_reloc(drm_zelto_bo *bo, uint32_t offset, drm_zelto_bo *target,
                                       uint32_t delta, uint32_t read_domains,
                                       uint32_t write_domain)
{
	return emit_reloc(bo, offset, target, delta, read_domains, write_domain, false);
}

extern "C" int drm_zelto_bo_emit_reloc_fence(drm_zelto_bo *bo, uint32_t offset,
                                             drm_zelto_bo *target, uint32_t delta,
                                             uint32_t read_domains, uint32_t write_domain)
{
	return emit_reloc(bo, offset, target, delta, read_domains, write_domain, true);
}

extern "C" int drm_zelto_gem_bo_context_exec(drm_zelto_bo *bo, drm_zelto_context *ctx, int used,
                                             unsigned int flags)
{
	if (ctx && ctx->bufmgr != bo->bufmgr)
		return -EINVAL;
	return do_exec(bo, ctx ? ctx->ctx_id : 0, used, nullptr, 0, 0, flags);
}

extern "C" int drm_zelto_bo_mrb_exec(drm_zelto_bo *bo, int used, drm_clip_rect *cliprects,
                                     int num_cliprects, int DR4, unsigned int flags)
{
	return do_exec(bo, 0, used, cliprects, num_cliprects, DR4, flags);
}

// ---- contexts ----------------------------------------------------------------

extern "C" drm_zelto_context *drm_zelto_gem_context_create(drm_zelto_bufmgr *m)
{
	drm_zq70_gem_context_create c{};
	if (drmIoctl(m->fd, DRM_IOCTL_ZQ70_GEM_CONTEXT_CREATE, &c))
		return nullptr;
	std::lock_guard g(m->lock);
	++m->refs;
	return new drm_zelto_context{m, c.ctx_id};
}

extern "C" void drm_zelto_gem_context_destroy(drm_zelto_context *ctx)
{
	if (!ctx)
		return;
	drm_zelto_bufmgr *m = ctx->bufmgr;
	local_zq70_gem_context_destroy d{};
	d.ctx_id = ctx->ctx_id;
	drmIoctl(m->fd, kIoctlContextDestroy, &d);
	delete ctx;
	bool last;
	{
		std::lock_guard g(m->lock);
		last = --m->refs == 0;
	}
	if (last)
		delete m;
}

// ---- command-stream annotations ----------------------------------------------

extern "C" void drm_zelto_bufmgr_gem_set_aub_annotations(drm_zelto_bo *b,
                                                         drm_zelto_aub_annotation *annotations,
                                                         unsigned count)
{
	std::lock_guard g(b->bufmgr->lock);
	BoGem *bo = gem(b);
	if (annotations && count)
		bo->annotations.assign(annotations, annotations + count);
	else
		bo->annotations.clear();
}

std::vector<drm_zelto_aub_annotation> zelto_bufmgr::bo_annotations(drm_zelto_bo *b)
{
	std::lock_guard g(b->bufmgr->lock);
	return gem(b)->annotations;
}
