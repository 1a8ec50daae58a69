// GEM_EXECBUFFER2, in the kernel's steps: the request and its buffers are
// checked, every relocation is read and checked before anything changes,
// the submission waits for room on its ring, the buffers are bound in the
// GTT, stale relocations are applied and written back, and the request is
// queued on its ring after the other rings' work it depends on.
#include "gem/execbuffer.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "core/model.h"
#include "core/usermem.h"
#include "gem/gem.h"
#include "gpu/desc.h"
#include "gpu/gpu.h"
#include "power/power.h"
#include "zq70_drm.h"

namespace emu {

namespace {

// What the steps learn about one execbuffer.
struct Exec {
	drm_zq70_gem_execbuffer2 &eb;
	int ring = 0;
	uint32_t ctx = 0;
	std::weak_ptr<GpuContext> context;
	uint64_t batch_len = 0;
	std::vector<drm_zq70_gem_exec_object2> objs;
	std::vector<ObjRef> refs;
	std::map<Obj *, size_t> index;
	std::vector<std::vector<drm_zq70_gem_relocation_entry>> rels;
	std::vector<std::vector<size_t>> targets; // index of each relocation's target
	std::vector<bool> written;
};

const uint32_t kGpuDomains = ZQ70_GEM_DOMAIN_RENDER | ZQ70_GEM_DOMAIN_SAMPLER | ZQ70_GEM_DOMAIN_COMMAND |
			     ZQ70_GEM_DOMAIN_INSTRUCTION | ZQ70_GEM_DOMAIN_VERTEX;

// The ring, the context and the batch's placement.
long check_request(DrmReq &x, Exec &e)
{
	const auto &eb = e.eb;
	if (eb.flags & ~static_cast<uint64_t>(ZQ70_EXEC_RING_MASK))
		return -EINVAL;
	switch (eb.flags & ZQ70_EXEC_RING_MASK) {
	case ZQ70_EXEC_DEFAULT:
	case ZQ70_EXEC_RENDER: e.ring = RING_RENDER; break;
	case ZQ70_EXEC_BSD: e.ring = RING_BSD; break;
	case ZQ70_EXEC_BLT: e.ring = RING_BLT; break;
	case ZQ70_EXEC_VEBOX: e.ring = RING_VEBOX; break;
	default: return -EINVAL;
	}
	if (!x.m.gpu.rings[e.ring].present)
		return -EINVAL;
	e.ctx = static_cast<uint32_t>(eb.rsvd1 & ZQ70_EXEC_CONTEXT_ID_MASK);
	if (e.ctx != 0 && e.ring != RING_RENDER)
		return -EINVAL;
	const GemFile &g = gem_file(x.f);
	auto cit = g.contexts.find(e.ctx);
	if (cit == g.contexts.end())
		return -ENOENT;
	if (cit->second->banned)
		return -EIO;
	e.context = cit->second;
	if (eb.buffer_count < 1 || eb.buffer_count > 4096)
		return -EINVAL;
	if ((eb.batch_start_offset | eb.batch_len) & 7)
		return -EINVAL;
	return 0;
}

// The exec objects: valid, distinct handles with known flags.
long read_objects(DrmReq &x, Exec &e)
{
	e.objs.resize(e.eb.buffer_count);
	if (user_read(x.x.pid, e.eb.buffers_ptr, e.objs.data(), e.objs.size() * sizeof(e.objs[0])))
		return -EFAULT;
	const uint64_t known = EXEC_OBJECT_NEEDS_FENCE | EXEC_OBJECT_NEEDS_GTT | EXEC_OBJECT_WRITE;
	for (auto &eo : e.objs) {
		ObjRef o = gem_lookup(x.f, eo.handle);
		if (!o)
			return -ENOENT;
		if (!e.index.emplace(o.get(), e.refs.size()).second)
			return -EINVAL;
		if ((eo.flags & ~known) || (eo.alignment & (eo.alignment - 1)))
			return -EINVAL;
		if (o->purged)
			return -EFAULT;
		e.refs.push_back(o);
	}
	Obj &batch = *e.refs.back();
	e.batch_len =
		e.eb.batch_len ? e.eb.batch_len : batch.size - std::min<uint64_t>(batch.size, e.eb.batch_start_offset);
	if (e.eb.batch_start_offset + e.batch_len > batch.size || e.batch_len == 0)
		return -EINVAL;
	return 0;
}

// Every relocation, read and checked before anything changes; which
// objects the request writes.
long read_relocations(DrmReq &x, Exec &e)
{
	unsigned width = x.m.machine.gpu.gen >= 8 ? 8 : 4;
	size_t n = e.objs.size();
	e.rels.resize(n);
	e.targets.resize(n);
	e.written.resize(n);
	for (size_t i = 0; i < n; i++) {
		e.written[i] = e.objs[i].flags & EXEC_OBJECT_WRITE;
		if (!e.objs[i].relocation_count)
			continue;
		if (e.objs[i].relocation_count > (1u << 20))
			return -EINVAL;
		e.rels[i].resize(e.objs[i].relocation_count);
		if (user_read(x.x.pid, e.objs[i].relocs_ptr, e.rels[i].data(), e.rels[i].size() * sizeof(e.rels[i][0])))
			return -EFAULT;
	}
	for (size_t i = 0; i < n; i++)
		for (auto &r : e.rels[i]) {
			ObjRef t = gem_lookup(x.f, r.target_handle);
			if (!t || !e.index.count(t.get()))
				return -ENOENT;
			if ((r.write_domain & (r.write_domain - 1)) ||
			    ((r.write_domain | r.read_domains) & ~kGpuDomains))
				return -EINVAL;
			if (r.offset > e.refs[i]->size || e.refs[i]->size - r.offset < width || (r.offset & 3))
				return -EINVAL;
			size_t ti = e.index[t.get()];
			e.targets[i].push_back(ti);
			if (r.write_domain)
				e.written[ti] = true;
		}
	return 0;
}

// Back-pressure: a ring holds a bounded number of outstanding requests.
long wait_for_room(DrmReq &x, Exec &e)
{
	Model &m = x.m;
	Ring &rg = m.gpu.rings[e.ring];
	long r = drm_block(x, [&] {
		auto now = Clock::now();
		size_t n = rg.queue.size();
		for (auto &q : rg.active)
			if (!gpu_done(*q, now))
				n++;
		return n < m.machine.timing.max_outstanding;
	});
	if (r)
		return r;
	for (auto &o : e.refs)
		if (o->purged)
			return -EFAULT;
	return 0;
}

// Binds every object of an execbuffer at a distinct page-aligned address,
// evicting idle objects (least recently used first) when the space is full
// and waiting for busy ones when no idle one is left.
long bind_objects(DrmReq &x, Exec &e)
{
	Model &m = x.m;
	const MachineSections &mc = m.machine;
	std::set<Obj *> pinned;
	for (auto &o : e.refs)
		pinned.insert(o.get());
	for (size_t i = 0; i < e.refs.size(); i++) {
		Obj &o = *e.refs[i];
		uint64_t flags = e.objs[i].flags;
		bool mappable = (flags & EXEC_OBJECT_NEEDS_GTT) ||
				((flags & EXEC_OBJECT_NEEDS_FENCE) && (o.tiling != 0 || mc.gpu.gen < 4));
		uint64_t align = std::max<uint64_t>(e.objs[i].alignment, 4096);
		uint64_t size = (o.size + 4095) & ~4095ull;
		if (o.gtt_offset) {
			bool misplaced =
				(o.gtt_offset % align) || (mappable && o.gtt_offset + size > mc.gpu.aperture_size);
			if (!misplaced)
				continue;
			long r = drm_block(x, [&] { return !gpu_obj_busy(o, true); });
			if (r)
				return r;
			gem_unbind(m, o);
		}
		for (;;) {
			uint64_t at = mappable ? gem_find_space(m, size, align, 0, mc.gpu.aperture_size)
					       : gem_find_space(m, size, align, mc.gpu.aperture_size, mc.gpu.gtt_size);
			if (!at && !mappable)
				at = gem_find_space(m, size, align, 0, mc.gpu.gtt_size);
			if (at) {
				o.gtt_offset = at;
				m.gem.gtt_space[at] = &o;
				m.gpu.gtt.bind(at, o);
				break;
			}
			Obj *victim = nullptr;
			bool any_busy = false;
			for (auto &[addr, b] : m.gem.gtt_space) {
				if (pinned.count(b))
					continue;
				if (gpu_obj_busy(*b, true)) {
					any_busy = true;
					continue;
				}
				if (!victim || b->last_use < victim->last_use)
					victim = b;
			}
			if (victim) {
				gem_unbind(m, *victim);
				continue;
			}
			if (!any_busy)
				return -ENOSPC;
			long r = drm_block(x, [&] {
				for (auto &[addr, b] : m.gem.gtt_space)
					if (!pinned.count(b) && !gpu_obj_busy(*b, true))
						return true;
				return false;
			});
			if (r)
				return r;
		}
	}
	return 0;
}

// Relocations whose presumed address is stale are applied and written
// back; the others are trusted. Every object's offset is written back too.
long apply_relocations(DrmReq &x, Exec &e)
{
	Model &m = x.m;
	unsigned width = m.machine.gpu.gen >= 8 ? 8 : 4;
	bool skip_reloc = m.faults.on(Fault::RelocNotApplied);
	for (size_t i = 0; i < e.objs.size(); i++) {
		bool dirty = false;
		Obj &o = *e.refs[i];
		for (size_t k = 0; k < e.rels[i].size(); k++) {
			auto &r = e.rels[i][k];
			Obj &t = *e.refs[e.targets[i][k]];
			if (r.presumed_offset == t.gtt_offset)
				continue;
			uint64_t addr = t.gtt_offset + r.delta;
			if (skip_reloc) {
				m.faults.inject(Fault::RelocNotApplied);
			} else if (o.userptr) {
				if (o.ureadonly || user_write(o.upid, o.uaddr + r.offset, &addr, width))
					return -EFAULT;
			} else {
				memcpy(gpu_store(o) + r.offset, &addr, width);
			}
			r.presumed_offset = t.gtt_offset;
			dirty = true;
		}
		if (dirty && user_write(x.x.pid, e.objs[i].relocs_ptr, e.rels[i].data(),
					e.rels[i].size() * sizeof(e.rels[i][0])))
			return -EFAULT;
	}
	for (size_t i = 0; i < e.objs.size(); i++) {
		if (e.objs[i].offset == e.refs[i]->gtt_offset)
			continue;
		e.objs[i].offset = e.refs[i]->gtt_offset;
		uint64_t at = e.eb.buffers_ptr + i * sizeof(e.objs[0]) + offsetof(drm_zq70_gem_exec_object2, offset);
		if (user_write(x.x.pid, at, &e.objs[i].offset, sizeof(e.objs[i].offset)))
			return -EFAULT;
	}
	return 0;
}

// The request, ordered after other rings' work on the same objects: a
// write after every outstanding access, a read after the last write.
void queue_request(DrmReq &x, Exec &e)
{
	Model &m = x.m;
	auto r = std::make_shared<GpuRequest>();
	r->ring = e.ring;
	r->submit = Clock::now();
	r->batch_addr = e.refs.back()->gtt_offset + e.eb.batch_start_offset;
	r->batch_len = static_cast<uint32_t>(e.batch_len);
	r->context = e.context;
	r->ctx = e.ctx;
	r->pid = x.x.pid;
	for (size_t i = 0; i < e.refs.size(); i++)
		gpu_track_access(*e.refs[i], r, e.written[i]);
	r->objs = e.refs;
	gpu_submit(m, std::move(r));
}

} // namespace

long gem_execbuffer2(DrmReq &x)
{
	Exec e{x.rec<drm_zq70_gem_execbuffer2>()};
	for (auto step : {check_request, read_objects, read_relocations, wait_for_room, bind_objects}) {
		long r = step(x, e);
		if (r)
			return r;
	}
	for (auto &o : e.refs) {
		o->has_pages = true;
		gem_move_to(x.m, *o, Domain::GPU);
		o->last_use = ++x.m.gem.exec_serial;
	}
	long r = apply_relocations(x, e);
	if (r)
		return r;
	long run = power_submit(x.x);
	if (run > 0)
		queue_request(x, e);
	return run < 0 ? run : 0;
}

} // namespace emu
