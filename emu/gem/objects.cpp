// GEM objects: their stores and domains, tiling, the GTT space, and what
// drop-caches and suspend do to them.
#include "gem/gem.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/model.h"
#include "core/request.h"
#include "core/usermem.h"
#include "gpu/desc.h"
#include "gpu/gpu.h"
#include "zq70_debugfs.h"
#include "zq70_drm.h"

namespace emu {

namespace {

constexpr uint64_t kGttReserved = 1 << 20; // never handed out: no object sits at 0

} // namespace

Obj::~Obj()
{
	if (owner)
		gem_unbind(*owner, *this);
	if (map)
		munmap(map, size);
	if (memfd >= 0)
		close(memfd);
	if (gpu_map)
		munmap(gpu_map, size);
	if (gpu_fd >= 0)
		close(gpu_fd);
	if (view_map)
		munmap(view_map, size);
	if (view_fd >= 0)
		close(view_fd);
}

ObjRef gem_lookup(File &f, uint32_t handle)
{
	return std::static_pointer_cast<Obj>(drm_handle_lookup(f, handle));
}

uint32_t gem_add_handle(File &f, ObjRef o) { return drm_handle_create(f, std::move(o)); }

DrmObjectRef gem_prime_find(Model &m, ino_t ino)
{
	auto it = m.gem.by_ino.find(ino);
	return it == m.gem.by_ino.end() ? nullptr : it->second.lock();
}

int Obj::export_fd()
{
	if (userptr || memfd < 0)
		return -EINVAL;
	// The exported buffer is the object's own memory file: it maps the
	// object's pages and seeks to its size.
	int fd = fcntl(memfd, F_DUPFD_CLOEXEC, 3);
	return fd < 0 ? -EMFILE : fd;
}

long Obj::map_fd(Model &m, uint64_t len, int &out_fd)
{
	if (len > size)
		return -EINVAL;
	if (purged)
		return -EFAULT;
	has_pages = true;
	if (userptr) {
		// The aperture shows the user pages as they are now.
		int fd = memfd_create("zq70-userptr-view", MFD_CLOEXEC);
		if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
			return -ENOMEM;
		std::vector<char> tmp(size);
		if (user_read(upid, uaddr, tmp.data(), size) != 0 ||
		    pwrite(fd, tmp.data(), tmp.size(), 0) != static_cast<ssize_t>(tmp.size())) {
			close(fd);
			return -EFAULT;
		}
		out_fd = fd;
	} else {
		// The aperture: the GPU's store, detiled for a tiled object.
		out_fd = gem_gtt_view_fd(m, *this);
	}
	return out_fd < 0 ? -EMFILE : 0;
}

ObjRef gem_new_object(Model &m, uint64_t size, int &err)
{
	auto o = std::make_shared<Obj>();
	o->owner = &m;
	o->id = m.gem.next_obj++;
	o->size = size;
	o->memfd = memfd_create("zq70-gem", MFD_CLOEXEC);
	if (o->memfd < 0 || ftruncate(o->memfd, static_cast<off_t>(size)) != 0) {
		err = -ENOMEM;
		return nullptr;
	}
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, o->memfd, 0);
	if (p == MAP_FAILED) {
		err = -ENOMEM;
		return nullptr;
	}
	o->map = static_cast<char *>(p);
	struct stat st;
	fstat(o->memfd, &st);
	o->ino = st.st_ino;
	o->caching = m.machine.gpu.llc ? ZQ70_CACHING_CACHED : ZQ70_CACHING_NONE;
	m.gem.by_ino[o->ino] = o;
	// Without a shared cache new objects are not snooped.
	if (!m.machine.gpu.llc && gem_set_snooped(m, *o, false) != 0) {
		err = -ENOMEM;
		return nullptr;
	}
	return o;
}

int gem_get_pages(Obj &o)
{
	if (o.purged)
		return -EFAULT;
	o.has_pages = true;
	return 0;
}

int gem_obj_read(Obj &o, uint64_t off, void *dst, size_t n)
{
	if (o.userptr)
		return user_read(o.upid, o.uaddr + off, dst, n);
	memcpy(dst, o.map + off, n);
	return 0;
}

int gem_obj_write(Obj &o, uint64_t off, const void *src, size_t n)
{
	if (o.userptr)
		return user_write(o.upid, o.uaddr + off, src, n);
	memcpy(o.map + off, src, n);
	return 0;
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

void gem_move_to(Model &m, Obj &o, Domain d)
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
	if (copy && o.caching == ZQ70_CACHING_CACHED && (from == Domain::CPU || d == Domain::CPU) &&
	    m.faults.inject(Fault::CachingNotHonoured)) {
		copy = false;
	}
	// Leaving: what the CPU wrote reaches the GPU's store.
	if (from == Domain::GTT && tiled)
		convert_tiled(m.machine.gpu.gen, o.tiling, o.stride, gpu_store(o), o.view_map, o.size, false);
	if (from == Domain::CPU && copy)
		memcpy(o.gpu_map, o.map, o.size);
	// Entering: the CPU's view is brought up to date.
	if (d == Domain::CPU && copy)
		memcpy(o.map, o.gpu_map, o.size);
	if (d == Domain::GTT && tiled)
		convert_tiled(m.machine.gpu.gen, o.tiling, o.stride, gpu_store(o), o.view_map, o.size, true);
	o.domain = d;
}

int gem_set_snooped(Model &m, Obj &o, bool snooped)
{
	if (o.userptr || o.snooped == snooped)
		return 0;
	Domain keep = o.domain;
	gem_move_to(m, o, Domain::CPU); // everything is in the pages now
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
	gem_move_to(m, o, keep);
	return 0;
}

int gem_gtt_view_fd(Model &m, Obj &o)
{
	if (o.tiling != 0 && o.stride) {
		if (!o.view_map) {
			o.view_map = new_store(o.size, o.view_fd);
			if (!o.view_map)
				return -1;
			char *src = o.domain == Domain::CPU ? o.map : gpu_store(o);
			convert_tiled(m.machine.gpu.gen, o.tiling, o.stride, src, o.view_map, o.size, true);
		}
		return fcntl(o.view_fd, F_DUPFD_CLOEXEC, 3);
	}
	return fcntl(o.gpu_fd >= 0 ? o.gpu_fd : o.memfd, F_DUPFD_CLOEXEC, 3);
}

// Between the linear view of a tiled object and its pages. Bytes whose tile
// lies past the end of the object are left out, as the aperture shows none.
void convert_tiled(int gen, uint32_t mode, uint32_t stride, char *pages, char *linear, uint64_t size, bool to_linear)
{
	if (!stride || !pages || !linear)
		return;
	TileGeom g = tile_geom(gen, mode);
	uint32_t run = (mode == ZQ70_TILING_Y && gen != 2) ? 16 : g.w;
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

void gem_unbind(Model &m, Obj &o)
{
	if (!o.gtt_offset)
		return;
	auto it = m.gem.gtt_space.find(o.gtt_offset);
	if (it != m.gem.gtt_space.end() && it->second == &o)
		m.gem.gtt_space.erase(it);
	m.gpu.gtt.unbind(o.gtt_offset, o);
	o.gtt_offset = 0;
}

uint64_t gem_find_space(Model &m, uint64_t size, uint64_t align, uint64_t lo, uint64_t hi)
{
	uint64_t at = std::max(lo, kGttReserved);
	at = (at + align - 1) & ~(align - 1);
	for (auto &[addr, o] : m.gem.gtt_space) {
		uint64_t end = addr + ((o->size + 4095) & ~4095ull);
		if (end <= at)
			continue;
		if (addr >= at + size)
			break;
		at = (end + align - 1) & ~(align - 1);
	}
	return at + size <= hi ? at : 0;
}

void gem_purge(Obj &o)
{
	o.purged = true;
	if (o.map) {
		munmap(o.map, o.size);
		o.map = nullptr;
	}
	if (o.gpu_map) {
		munmap(o.gpu_map, o.size);
		o.gpu_map = nullptr;
	}
	if (ftruncate(o.memfd, 0) != 0) {
		// the pages stay; the object is still unusable
	}
}

void gem_drop_caches(Ctx &x, uint64_t flags)
{
	Model &m = x.m;
	m.gem.drop_caches_writes++;
	if (m.faults.inject(Fault::DropCachesIgnored))
		return;
	// Active: wait for the GPU; retire: take finished requests off the
	// rings. Unbinding and shrinking unbind idle objects (bound) and purge
	// the idle objects marked as not needed.
	if (flags & DROP_ACTIVE)
		x.block([&] { return gpu_idle(m); });
	if (flags & (DROP_RETIRE | DROP_ACTIVE))
		gpu_retire(m);
	if (flags & (DROP_UNBOUND | DROP_BOUND)) {
		for (auto &[id, f] : m.files)
			for (auto &[h, ref] : drm_handles(*f)) {
				Obj *o = &gem_obj(ref);
				if (gpu_obj_busy(*o, true))
					continue;
				if ((flags & DROP_BOUND) && o->gtt_offset)
					gem_unbind(m, *o);
				bool reachable = (flags & DROP_BOUND) || !o->gtt_offset;
				if (reachable && o->madv == ZQ70_MADV_DONTNEED && !o->purged && !o->userptr) {
					gem_unbind(m, *o);
					gem_purge(*o);
				}
			}
	}
	m.changed.notify_all();
}

namespace {

// The objects with pages of their own, each once, by id.
std::map<uint64_t, Obj *> shmem_objects(Model &m)
{
	std::map<uint64_t, Obj *> objs;
	for (auto &[id, f] : m.files)
		for (auto &[h, ref] : drm_handles(*f))
			if (Obj *o = &gem_obj(ref); !o->userptr && o->map)
				objs[o->id] = o;
	return objs;
}

std::vector<char> copy_of(const char *p, uint64_t n) { return p ? std::vector<char>(p, p + n) : std::vector<char>(); }

void put_back(char *p, const std::vector<char> &v)
{
	if (p && !v.empty())
		memcpy(p, v.data(), v.size());
}

} // namespace

namespace {

void save_contents(Model &m)
{
	m.gem.saved.clear();
	for (auto &[id, o] : shmem_objects(m))
		m.gem.saved[id] = {copy_of(o->map, o->size), copy_of(o->gpu_map, o->size), copy_of(o->view_map, o->size)};
}

void restore_saved(Model &m)
{
	for (auto &[id, o] : shmem_objects(m)) {
		auto it = m.gem.saved.find(id);
		if (it == m.gem.saved.end())
			continue;
		m.faults.inject(Fault::ResumeRestoresStale);
		put_back(o->map, it->second.pages);
		put_back(o->gpu_map, it->second.gpu);
		put_back(o->view_map, it->second.view);
	}
	m.gem.saved.clear();
}

} // namespace

void gem_runtime_suspend(Model &m)
{
	if (m.faults.on(Fault::ResumeRestoresStale))
		save_contents(m);
	if (m.faults.on(Fault::RuntimeSuspendZeroes))
		for (auto &[id, o] : shmem_objects(m)) {
			m.faults.inject(Fault::RuntimeSuspendZeroes);
			memset(o->map, 0, o->size);
			if (o->gpu_map)
				memset(o->gpu_map, 0, o->size);
		}
}

void gem_runtime_resume(Model &m)
{
	if (m.faults.on(Fault::ResumeRestoresStale))
		restore_saved(m);
}

void gem_suspend(Model &m)
{
	// Object contents live in memory that survives; the GTT does not.
	for (auto &[id, f] : m.files)
		for (auto &[h, o] : drm_handles(*f))
			gem_unbind(m, gem_obj(o));
}

void gem_suspend_faults(Model &m)
{
	std::map<uint64_t, Obj *> objs = shmem_objects(m);
	if (m.faults.on(Fault::SuspendLosesLinear))
		for (auto &[id, o] : objs)
			if (o->tiling == ZQ70_TILING_NONE && m.faults.inject(Fault::SuspendLosesLinear)) {
				memset(o->map, 0, o->size);
				if (o->gpu_map)
					memset(o->gpu_map, 0, o->size);
			}
	if (m.faults.on(Fault::SuspendScramblesTiled)) {
		// Objects in the order they were given aperture mappings.
		std::map<uint64_t, Obj *> mapped;
		for (auto &[id, o] : objs)
			if (o->fake_offset)
				mapped[o->fake_offset] = o;
		for (auto it = mapped.begin(); it != mapped.end(); ++it) {
			Obj &t = *it->second;
			if (t.tiling == 0 || !t.stride)
				continue;
			m.faults.inject(Fault::SuspendScramblesTiled);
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
			convert_tiled(m.machine.gpu.gen, t.tiling, t.stride, raw.data(), gpu_store(n), n.size, true);
			if (n.gpu_map)
				memcpy(n.map, n.gpu_map, n.size);
		}
	}
}

} // namespace emu
