// The zq70 driver's requests: parameters, objects, domains, tiling and
// caching, waits, user memory and contexts (execbuffer.cpp has the
// execbuffer), and the driver's request table.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/model.h"
#include "core/usermem.h"
#include "drm/drm.h"
#include "drm/records.h"
#include "gem/execbuffer.h"
#include "gem/gem.h"
#include "gpu/desc.h"
#include "gpu/gpu.h"
#include "power/power.h"
#include "zq70_drm.h"

namespace emu {

using namespace proto;

namespace {

using rec::USERPTR_READ_ONLY;
using rec::USERPTR_UNSYNC;
using local_zq70_gem_userptr = rec::zq70_gem_userptr;
using local_zq70_gem_context_destroy = rec::zq70_gem_context_destroy;

// Each value comes from the machine description. The answer goes through the pointer in the
// record, not into the record itself, so a bad pointer is reported only after the parameter has
// been recognised.
long do_getparam(DrmReq &x)
{
	auto &g = x.rec<drm_zq70_getparam_t>();
	const MachineSections &mc = x.m.machine;
	int v;
	switch (g.param) {
	case ZQ70_PARAM_CHIPSET_ID: v = static_cast<int>(mc.gpu.device_id); break;
	case ZQ70_PARAM_NUM_FENCES_AVAIL: v = mc.gpu.fences; break;
	case ZQ70_PARAM_HAS_BSD: v = mc.gpu.has_bsd; break;
	case ZQ70_PARAM_HAS_BLT: v = mc.gpu.has_blt; break;
	case ZQ70_PARAM_HAS_LLC: v = mc.gpu.llc; break;
	case ZQ70_PARAM_HAS_ALIASING_PPGTT: v = mc.gpu.aliasing_ppgtt; break;
	case ZQ70_PARAM_HAS_VEBOX: v = mc.gpu.has_vebox; break;
	case ZQ70_PARAM_MMAP_VERSION:
		// A negative version stands for a machine without this parameter and is refused exactly
		// like an unknown one.
		if (mc.gpu.mmap_version < 0)
			return -EINVAL;
		if (x.m.faults.inject(Fault::NoMmapVersion)) {
			return -EINVAL;
		}
		v = mc.gpu.mmap_version;
		break;
	// What the buffer manager asks before it relies on a feature.
	case rec::kParamHasExecbuf2:
	case rec::kParamHasRelaxedFencing:
	case rec::kParamHasWaitTimeout: v = 1; break;
	default: return -EINVAL;
	}
	if (user_write(x.x.pid, reinterpret_cast<uint64_t>(g.value), &v, sizeof v) != 0)
		return -EFAULT;
	return 0;
}

long do_gem_create(DrmReq &x)
{
	auto &c = x.rec<drm_zq70_gem_create>();
	// Rounds up to whole 4096-byte pages: 1 becomes 4096 and 4097 becomes 8192. A size within 4095
	// bytes of 2^64 wraps round to 0, which the `size < c.size` test catches; a size of 0 stays 0
	// and needs its own test.
	uint64_t size = (c.size + 4095) & ~4095ull;
	if (c.size == 0 || size < c.size)
		return -EINVAL;
	if (size > (1ull << 40))
		return -ENOMEM;
	int err = 0;
	ObjRef o = gem_new_object(x.m, size, err);
	if (!o)
		return err;
	c.handle = gem_add_handle(x.f, o);
	return 0;
}

// The GPU must be done with o before the CPU reads it (its last write) or
// writes it (every access), as the kernel waits.
int wait_gpu(DrmReq &x, const ObjRef &o, bool for_write)
{
	// Any non-zero result means the wait ended without the object becoming idle, and callers pass
	// it on. The caller's reference keeps the object alive during the wait, even if its handle is
	// closed meanwhile.
	return drm_block(x, [&] { return !gpu_obj_busy(*o, for_write); });
}

// The common front half of pread and pwrite: finds the object, checks the range, waits for the GPU
// and brings the pages up to date. A size of 0 also returns 0, but without waiting or moving the
// object, so both callers test the size again before they touch the contents.
long rw_common(DrmReq &x, uint32_t handle, uint64_t off, uint64_t size, ObjRef &o, bool write)
{
	o = gem_lookup(x.f, handle);
	if (!o)
		return -ENOENT;
	// Comparing with what is left after `off` avoids the sum `off + size`, which could wrap. In a
	// 4096-byte object at offset 4000, 96 bytes pass and 97 are refused.
	if (off > o->size || size > o->size - off)
		return -EINVAL;
	// A purged object fails here with -EFAULT, even for a transfer of zero bytes.
	long e = gem_get_pages(*o);
	if (e || size == 0)
		return e;
	e = wait_gpu(x, o, write);
	if (e)
		return e;
	// This must follow the wait: for an object with its own GPU store the move copies that store
	// over the pages, and copying sooner would miss what the GPU had yet to write.
	gem_move_to(x.m, *o, Domain::CPU);
	return 0;
}

long do_pread(DrmReq &x)
{
	auto &r = x.rec<drm_zq70_gem_pread>();
	ObjRef o;
	long e = rw_common(x, r.handle, r.offset, r.size, o, false);
	if (e || r.size == 0)
		return e;
	// The buffer starts out as zeros, and its size is already bounded by the object's. When
	// power_read_zeroed() says so, the object is not read and those zeros are what the caller
	// gets.
	std::vector<char> tmp(r.size);
	if (!power_read_zeroed(x.m) && gem_obj_read(*o, r.offset, tmp.data(), r.size) != 0)
		return -EFAULT;
	return user_write(x.x.pid, r.data_ptr, tmp.data(), r.size);
}

long do_pwrite(DrmReq &x)
{
	auto &w = x.rec<drm_zq70_gem_pwrite>();
	ObjRef o;
	long e = rw_common(x, w.handle, w.offset, w.size, o, true);
	// A write lost to the power state still reports success, as does an empty one. By then the
	// object has already been waited for and moved to the CPU domain.
	if (e || w.size == 0 || power_write_lost(x.m))
		return e;
	// The whole source is read before the object is touched, so a bad user pointer leaves the
	// contents unchanged.
	std::vector<char> tmp(w.size);
	if (user_read(x.x.pid, w.data_ptr, tmp.data(), w.size) != 0)
		return -EFAULT;
	return gem_obj_write(*o, w.offset, tmp.data(), w.size);
}

// A mapping request that takes a runtime-PM reference and keeps it (a
// fault): the request itself needs no hardware.
void leak_mapping_reference(DrmReq &x)
{
	if (x.m.faults.inject(Fault::RpmLeakMmap))
		power_get(x.x);
}

// Does not map anything itself: it hands back a descriptor of the object's memory file and a reply
// that carries the mapping's offset and size.
long do_mmap(DrmReq &x)
{
	auto &mm = x.rec<local_zq70_gem_mmap_v2>();
	// The constant is widened before it is inverted, so that the mask has its upper 32 bits set as
	// well and unknown flags up there are refused too.
	if (mm.flags & ~static_cast<uint64_t>(ZQ70_MMAP_WC))
		return -EINVAL;
	if ((mm.flags & ZQ70_MMAP_WC) && !x.m.machine.gpu.wc_mmap)
		return -ENODEV;
	ObjRef o = gem_lookup(x.f, mm.handle);
	if (!o)
		return -ENOENT;
	// User memory has no memory file that could be handed out.
	if (o->userptr || o->memfd < 0)
		return -EINVAL;
	if (mm.size == 0)
		return -EINVAL;
	long e = gem_get_pages(*o);
	if (e)
		return e;
	leak_mapping_reference(x);
	// This is the file behind the pages, not the GPU's separate store, so a non-snooped object
	// needs a domain change before the mapping shows what the GPU wrote. The duplicate is numbered
	// 3 or higher, clear of the standard streams.
	x.out_fd = fcntl(o->memfd, F_DUPFD_CLOEXEC, 3);
	if (x.out_fd < 0)
		return -EMFILE;
	x.rp.action = ACT_MAP_AT;
	x.rp.a[0] = offsetof(drm_zq70_gem_mmap, addr_ptr);
	x.rp.a[1] = mm.offset;
	x.rp.a[2] = mm.size;
	return 0;
}

long do_mmap_gtt(DrmReq &x)
{
	auto &g = x.rec<drm_zq70_gem_mmap_gtt>();
	ObjRef o = gem_lookup(x.f, g.handle);
	if (!o)
		return -ENOENT;
	// Refused once ARG mappings (0 when none is given) were granted.
	if (x.m.faults.on(Fault::MmapGttRefused) &&
	    x.m.gem.gtt_mappings_granted >= x.m.faults.number(Fault::MmapGttRefused, 0)) {
		// With an argument of 2, the first two grants pass and the third request is refused. The
		// count is kept for the whole model, not per file, and a repeated request for the same
		// object counts again.
		x.m.faults.inject(Fault::MmapGttRefused);
		return -ENOMEM;
	}
	x.m.gem.gtt_mappings_granted++;
	leak_mapping_reference(x);
	// An object gets its offset once and keeps it, so repeated requests return the same one.
	// Advancing by the object's size keeps the ranges apart: if an 8192-byte object gets
	// 0x100000000, the next gets 0x100002000.
	if (!o->fake_offset) {
		o->fake_offset = x.m.gem.next_fake;
		x.m.gem.next_fake += o->size;
	}
	g.offset = o->fake_offset;
	return 0;
}

long do_set_domain(DrmReq &x)
{
	auto &d = x.rec<drm_zq70_gem_set_domain>();
	// Only the kernel moves objects into the GPU's domains, so naming one of these as a read or
	// write domain is refused.
	const uint32_t gpu = ZQ70_GEM_DOMAIN_RENDER | ZQ70_GEM_DOMAIN_SAMPLER | ZQ70_GEM_DOMAIN_COMMAND |
			     ZQ70_GEM_DOMAIN_INSTRUCTION | ZQ70_GEM_DOMAIN_VERTEX;
	if ((d.write_domain & gpu) || (d.read_domains & gpu))
		return -EINVAL;
	// A write domain has to be the only read domain as well: reading CPU and GTT while writing GTT
	// is refused.
	if (d.write_domain != 0 && d.read_domains != d.write_domain)
		return -EINVAL;
	ObjRef o = gem_lookup(x.f, d.handle);
	if (!o)
		return -ENOENT;
	long e = gem_get_pages(*o);
	if (e)
		return e;
	// A write domain waits for every outstanding GPU access, a read domain
	// only for the last write.
	if (x.m.faults.on(Fault::SetDomainNoWait)) {
		// The fault counts as struck only when the object is busy, since skipping the wait makes
		// no difference to an idle one.
		if (gpu_obj_busy(*o, d.write_domain != 0))
			x.m.faults.inject(Fault::SetDomainNoWait);
	} else {
		e = wait_gpu(x, o, d.write_domain != 0);
		if (e)
			return e;
	}
	// GTT wins when both domains are named for reading, and no read domain at all means CPU. The
	// move copies between stores, so it comes after the wait.
	gem_move_to(x.m, *o, (d.read_domains & ZQ70_GEM_DOMAIN_GTT) ? Domain::GTT : Domain::CPU);
	return 0;
}

// Nothing is flushed here: apart from the injected message, the request only checks that the
// handle exists.
long do_sw_finish(DrmReq &x)
{
	if (!gem_lookup(x.f, x.rec<drm_zq70_gem_sw_finish>().handle))
		return -ENOENT;
	// The driver logs a message of its own at a moment the program chooses.
	if (x.m.faults.inject(Fault::KernelMessage)) {
		// "3:text" logs "text" at level 3, while "9:text" has no valid level and is logged whole
		// at level 4. "3:" leaves an empty text, which the default message replaces.
		const std::string &arg = x.m.faults.arg(Fault::KernelMessage);
		// "N:TEXT" logs TEXT at level N; anything else is the text at level 4.
		bool leveled = arg.size() >= 2 && arg[0] >= '0' && arg[0] <= '7' && arg[1] == ':';
		int level = leveled ? arg[0] - '0' : 4;
		std::string text = leveled ? arg.substr(2) : arg;
		kmsg_add(x.m, level & 7, text.empty() ? "zq70 0000:00:02.0: injected message" : text);
	}
	return 0;
}

// Checks a stride against the limits of the GPU generation. Linear objects pass with any stride,
// because do_set_tiling() then stores 0.
bool tiling_ok(const MachineSections &mc, uint32_t mode, uint32_t stride, uint64_t size)
{
	if (mode == ZQ70_TILING_NONE)
		return true;
	uint32_t tile_width = (mc.gpu.gen == 2 || (mode == ZQ70_TILING_Y && mc.gpu.gen == 3)) ? 128 : 512;
	if (mc.gpu.gen >= 7) {
		// The limit counts units of 128 bytes: 0x800 of them is 262144 bytes, and the 0x400 below
		// is 131072. The division drops a remainder, but such a stride fails the alignment test at
		// the end.
		if (stride / 128 > 0x800)
			return false;
	} else if (mc.gpu.gen >= 4) {
		if (stride / 128 > 0x400)
			return false;
	} else {
		if (stride > 8192)
			return false;
		if (size > (mc.gpu.gen == 3 ? (64ull << 20) : (32ull << 20)))
			return false;
	}
	// This also turns away a stride of 0, which both tests below would let through; the code that
	// converts tiles divides by the stride.
	if (stride < tile_width)
		return false;
	// From generation 4 on, any multiple of the tile width will do; before that the stride must be
	// a power of two. A stride of 1536 is three 512-byte tiles, so it passes on the former and
	// fails on the latter.
	if (mc.gpu.gen >= 4)
		return (stride & (tile_width - 1)) == 0;
	return (stride & (stride - 1)) == 0;
}

long do_set_tiling(DrmReq &x)
{
	auto &t = x.rec<drm_zq70_gem_set_tiling>();
	ObjRef o = gem_lookup(x.f, t.handle);
	if (!o)
		return -ENOENT;
	if (t.tiling_mode > ZQ70_TILING_Y)
		return -EINVAL;
	if (!tiling_ok(x.m.machine, t.tiling_mode, t.stride, o->size))
		return -EINVAL;
	// The record is updated too, so the caller sees the stride that was really stored.
	if (t.tiling_mode == ZQ70_TILING_NONE)
		t.stride = 0;
	t.swizzle_mode = ZQ70_BIT_6_SWIZZLE_NONE;
	if (o->view_map && (o->tiling != t.tiling_mode || o->stride != t.stride)) {
		// The old detiled view goes: what the CPU wrote through it is in the
		// pages first.
		if (o->domain == Domain::GTT)
			gem_move_to(x.m, *o, Domain::CPU);
		// With `view_map` cleared, gem_gtt_view_fd() builds a new view in the new layout at the
		// next GTT mapping.
		munmap(o->view_map, o->size);
		close(o->view_fd);
		o->view_map = nullptr;
		o->view_fd = -1;
	}
	// The layout changes only now because the move above still converts the old view with the old
	// mode and stride.
	o->tiling = t.tiling_mode;
	o->stride = t.stride;
	return 0;
}

long do_get_tiling(DrmReq &x)
{
	auto &t = x.rec<drm_zq70_gem_get_tiling>();
	ObjRef o = gem_lookup(x.f, t.handle);
	if (!o)
		return -ENOENT;
	t.tiling_mode = o->tiling;
	t.swizzle_mode = ZQ70_BIT_6_SWIZZLE_NONE;
	return 0;
}

long do_set_caching(DrmReq &x)
{
	auto &c = x.rec<local_drm_zq70_gem_caching>();
	uint32_t level;
	switch (c.caching) {
	case ZQ70_CACHING_NONE: level = 0; break;
	case ZQ70_CACHING_CACHED: level = 1; break;
	// As level 0 is what gets stored, do_get_caching() later reports 0 rather than the display
	// level that was asked for.
	case ZQ70_CACHING_DISPLAY: level = 0; break; // no write-through caching here
	default: return -EINVAL;
	}
	ObjRef o = gem_lookup(x.f, c.handle);
	if (!o)
		return -ENOENT;
	// The level changes once the GPU is done with the object. (User
	// memory is always the caller's own pages, snooped.)
	long e = wait_gpu(x, o, true);
	if (e)
		return e;
	// The level is recorded even when the fault strikes. Recorded level and real snooping then
	// disagree, which is the state in which gem_move_to() may skip its copies.
	o->caching = level;
	if (x.m.faults.inject(Fault::CachingNotHonoured)) {
		return 0;
	}
	// Switching goes through the CPU domain and creates or frees the GPU's own store, which is why
	// the GPU had to be finished with the object first.
	return gem_set_snooped(x.m, *o, level == ZQ70_CACHING_CACHED);
}

long do_get_caching(DrmReq &x)
{
	auto &c = x.rec<local_drm_zq70_gem_caching>();
	ObjRef o = gem_lookup(x.f, c.handle);
	if (!o)
		return -ENOENT;
	c.caching = o->caching;
	return 0;
}

long do_busy(DrmReq &x)
{
	auto &b = x.rec<drm_zq70_gem_busy>();
	ObjRef o = gem_lookup(x.f, b.handle);
	if (!o)
		return -ENOENT;
	// Finished requests are taken off the rings first, so that they do not make the object look
	// busy.
	gpu_retire(x.m);
	b.busy = 0;
	if (!gpu_obj_busy(*o, true))
		return 0;
	if (x.m.faults.inject(Fault::BusyAlwaysIdle)) {
		return 0;
	}
	// Bit 0: busy; bits 16 and up: the rings that still use it.
	b.busy = 1;
	// A last write on ring 0 and a reader on ring 2 give 0x50001: bit 0, bit 16 and bit 18. A ring
	// that both reads and writes sets its bit once.
	if (o->last_write)
		b.busy |= 1u << (16 + o->last_write->ring);
	for (auto &r : o->readers)
		b.busy |= 1u << (16 + r->ring);
	return 0;
}

long do_madvise(DrmReq &x)
{
	auto &a = x.rec<drm_zq70_gem_madvise>();
	if (a.madv != ZQ70_MADV_WILLNEED && a.madv != ZQ70_MADV_DONTNEED)
		return -EINVAL;
	ObjRef o = gem_lookup(x.f, a.handle);
	if (!o)
		return -ENOENT;
	// Purging is final: a later WILLNEED changes nothing and is told that the contents were not
	// retained.
	if (!o->purged) {
		// An object that has pages is only marked here; gem_drop_caches() purges it later if it is
		// idle and still marked.
		o->madv = a.madv;
		// An object without pages that is not needed is purged at once.
		if (o->madv == ZQ70_MADV_DONTNEED && !o->has_pages && !o->userptr) {
			o->purged = true;
			if (o->map) {
				munmap(o->map, o->size);
				o->map = nullptr;
			}
			if (ftruncate(o->memfd, 0) != 0) {
			}
		}
	}
	a.retained = !o->purged;
	return 0;
}

long do_get_aperture(DrmReq &x)
{
	auto &a = x.rec<drm_zq70_gem_get_aperture>();
	// Both fields give the size of the whole GTT; objects that are bound are not subtracted.
	a.aper_size = x.m.machine.gpu.gtt_size;
	a.aper_available_size = x.m.machine.gpu.gtt_size;
	return 0;
}

long do_wait(DrmReq &x)
{
	// Struck before the record is even looked at, so the request seems not to exist at all.
	if (x.m.faults.inject(Fault::WaitUnknown)) {
		return -ENOTTY;
	}
	auto &w = x.rec<drm_zq70_gem_wait>();
	if (w.flags != 0)
		return -EINVAL;
	ObjRef o = gem_lookup(x.f, w.bo_handle);
	if (!o)
		return -ENOENT;
	gpu_retire(x.m);
	auto idle = [&] { return !gpu_obj_busy(*o, true); };
	// Idle: 0, the time-out untouched.
	if (idle())
		return 0;
	int64_t t = w.timeout_ns;
	// A time-out of 0 only polls: the object was found busy, so the answer is immediate.
	if (t == 0)
		return -ETIME;
	bool ignore = x.m.faults.inject(Fault::WaitIgnoresTimeout);
	auto now = Clock::now();
	Clock::time_point deadline = now + std::chrono::nanoseconds(t);
	// A negative time-out waits without a deadline. The deadline computed above then lies in the
	// past and must not be passed on.
	bool limited = t > 0 && !ignore;
	int r = drm_block(x, idle, limited ? &deadline : nullptr);
	// What remains of the time-out, never below 0: a 5 ms wait that ends after 2 ms leaves about 3
	// ms. A negative time-out is returned as it was.
	auto left = [&] {
		if (t < 0)
			return t;
		auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
		return static_cast<int64_t>(d > 0 ? d : 0);
	};
	if (r == -ETIME) {
		w.timeout_ns = 0;
		return -ETIME;
	}
	// Also written when the wait ended with another error, so a caller that repeats the request
	// with the same record waits only for the rest.
	w.timeout_ns = left();
	if (r == 0 && t > 0 && x.m.faults.inject(Fault::WaitNoTimeLeft)) {
		w.timeout_ns = 0;
	}
	return r;
}

long do_userptr(DrmReq &x)
{
	auto &u = x.rec<local_zq70_gem_userptr>();
	if (u.flags & ~(USERPTR_READ_ONLY | USERPTR_UNSYNC))
		return -EINVAL;
	if (!(u.flags & USERPTR_UNSYNC) && x.m.faults.inject(Fault::UserptrUnsyncOnly)) {
		return -ENODEV;
	}
	// Combining address and size tests the page alignment of both at once: 0x1000 with a size of
	// 0x1800 leaves 0x800 and is refused.
	if (((u.user_ptr | u.user_size) & 4095) || u.user_size == 0)
		return -EINVAL;
	if (u.user_ptr + u.user_size < u.user_ptr)
		return -EFAULT;
	// The range must be the caller's memory: probe its first and last byte.
	char b;
	// The last-byte address relies on the earlier checks: the size is not 0 and the range does not
	// wrap.
	if (user_read(x.x.pid, u.user_ptr, &b, 1) || user_read(x.x.pid, u.user_ptr + u.user_size - 1, &b, 1))
		return -EFAULT;
	if (x.m.faults.inject(Fault::UserptrNotAliased)) {
		// A copy of the pages as they are now, never again in step with them.
		int err = 0;
		ObjRef c = gem_new_object(x.m, u.user_size, err);
		if (!c)
			return err;
		// Filling the pages directly is enough, because a new object starts in the CPU domain and
		// its first move out of it copies them to a separate GPU store, if there is one.
		if (user_read(x.x.pid, u.user_ptr, c->map, u.user_size) != 0)
			return -EFAULT;
		c->has_pages = true;
		u.handle = gem_add_handle(x.f, c);
		return 0;
	}
	auto o = std::make_shared<Obj>();
	o->owner = &x.m;
	o->id = x.m.gem.next_obj++;
	o->size = u.user_size;
	o->userptr = true;
	// The process is recorded with the address, as gem_obj_read() and gem_obj_write() reach the
	// memory through this pair instead of a mapping of their own.
	o->upid = x.x.pid;
	o->uaddr = u.user_ptr;
	o->ureadonly = u.flags & USERPTR_READ_ONLY;
	o->caching = 1;
	o->has_pages = true;
	u.handle = gem_add_handle(x.f, o);
	return 0;
}

long do_context_create(DrmReq &x)
{
	auto &c = x.rec<drm_zq70_gem_context_create>();
	if (!x.m.machine.gpu.contexts)
		return -ENODEV;
	GemFile &g = gem_file(x.f);
	// Ids count up from 1 within each file and a destroyed one is not handed out again by this
	// step; 0 belongs to the context made at open.
	c.ctx_id = g.next_ctx++;
	g.contexts[c.ctx_id] = std::make_shared<GpuContext>();
	return 0;
}

long do_context_destroy(DrmReq &x)
{
	auto &c = x.rec<local_zq70_gem_context_destroy>();
	// The default context cannot be destroyed, and erase() returns 0 for an unknown id; both cases
	// give -ENOENT. Only the file's reference goes, so the accounting lives on while anything else
	// holds it.
	if (c.ctx_id == 0 || !gem_file(x.f).contexts.erase(c.ctx_id))
		return -ENOENT;
	return 0;
}

// Serves both getparam and setparam, with the ban period as the one parameter known. The context
// is looked up first, so an unknown context is reported before an unknown parameter.
long context_param(DrmReq &x, bool set)
{
	if (x.m.faults.inject(Fault::NoContextParam)) {
		return -EINVAL;
	}
	auto &p = x.rec<local_zq70_gem_context_param>();
	const GemFile &g = gem_file(x.f);
	auto it = g.contexts.find(p.context);
	if (it == g.contexts.end())
		return -ENOENT;
	if (p.param != ZQ70_CONTEXT_PARAM_BAN_PERIOD)
		return -EINVAL;
	if (!set) {
		if (x.m.faults.inject(Fault::ContextGetparamRefused)) {
			return -EINVAL;
		}
		p.size = 0;
		p.value = it->second->ban_period;
		return 0;
	}
	if (p.size != 0)
		return -EINVAL;
	// Only a file whose uid is 0 may shorten the period. With a period of 12, anyone may set 12 or
	// 20, but 5 needs root.
	if (p.value < it->second->ban_period && x.f.uid != 0)
		return -EPERM;
	gpu_set_ban_period(*it->second, p.value);
	x.m.gem.ban_period_writes++;
	return 0;
}

long do_context_getparam(DrmReq &x) { return context_param(x, false); }
long do_context_setparam(DrmReq &x) { return context_param(x, true); }


constexpr std::array<DrmIoctl, kDrmDriverRequests> driver_table()
{
	// Value-initialised, so request numbers without a row below stay empty entries.
	std::array<DrmIoctl, kDrmDriverRequests> t{};
	// The size in a row has to be that of the record type its handler reads through x.rec, and a
	// second row for the same number would replace the first.
	auto row = [&](uint32_t nr, const char *name, uint32_t size, unsigned perm, DrmHandler fn) {
		t[nr] = {name, size, perm, fn};
	};
	constexpr unsigned R = DRM_RENDER, A = DRM_AUTH;
	row(DRM_ZQ70_GETPARAM, "ZQ70_GETPARAM", sizeof(drm_zq70_getparam_t), A | R, do_getparam);
	row(DRM_ZQ70_GEM_BUSY, "ZQ70_GEM_BUSY", sizeof(drm_zq70_gem_busy), A | R, do_busy);
	row(DRM_ZQ70_GEM_CREATE, "ZQ70_GEM_CREATE", sizeof(drm_zq70_gem_create), R, do_gem_create);
	row(DRM_ZQ70_GEM_PREAD, "ZQ70_GEM_PREAD", sizeof(drm_zq70_gem_pread), R, do_pread);
	row(DRM_ZQ70_GEM_PWRITE, "ZQ70_GEM_PWRITE", sizeof(drm_zq70_gem_pwrite), R, do_pwrite);
	row(DRM_ZQ70_GEM_MMAP, "ZQ70_GEM_MMAP", sizeof(local_zq70_gem_mmap_v2), R, do_mmap);
	row(DRM_ZQ70_GEM_SET_DOMAIN, "ZQ70_GEM_SET_DOMAIN", sizeof(drm_zq70_gem_set_domain), R, do_set_domain);
	row(DRM_ZQ70_GEM_SW_FINISH, "ZQ70_GEM_SW_FINISH", sizeof(drm_zq70_gem_sw_finish), R, do_sw_finish);
	row(DRM_ZQ70_GEM_SET_TILING, "ZQ70_GEM_SET_TILING", sizeof(drm_zq70_gem_set_tiling), R, do_set_tiling);
	row(DRM_ZQ70_GEM_GET_TILING, "ZQ70_GEM_GET_TILING", sizeof(drm_zq70_gem_get_tiling), R, do_get_tiling);
	row(DRM_ZQ70_GEM_GET_APERTURE, "ZQ70_GEM_GET_APERTURE", sizeof(drm_zq70_gem_get_aperture), R, do_get_aperture);
	row(DRM_ZQ70_GEM_MMAP_GTT, "ZQ70_GEM_MMAP_GTT", sizeof(drm_zq70_gem_mmap_gtt), R, do_mmap_gtt);
	row(DRM_ZQ70_GEM_MADVISE, "ZQ70_GEM_MADVISE", sizeof(drm_zq70_gem_madvise), R, do_madvise);
	row(DRM_ZQ70_GEM_EXECBUFFER2, "ZQ70_GEM_EXECBUFFER2", sizeof(drm_zq70_gem_execbuffer2), A | R, gem_execbuffer2);
	row(DRM_ZQ70_GEM_WAIT, "ZQ70_GEM_WAIT", sizeof(drm_zq70_gem_wait), R, do_wait);
	row(DRM_ZQ70_GEM_CONTEXT_CREATE, "ZQ70_GEM_CONTEXT_CREATE", sizeof(drm_zq70_gem_context_create), R,
	    do_context_create);
	row(rec::kContextDestroyNr, "ZQ70_GEM_CONTEXT_DESTROY", sizeof(local_zq70_gem_context_destroy), R,
	    do_context_destroy);
	row(DRM_ZQ70_GEM_SET_CACHING, "ZQ70_GEM_SET_CACHING", sizeof(local_drm_zq70_gem_caching), R, do_set_caching);
	row(DRM_ZQ70_GEM_GET_CACHING, "ZQ70_GEM_GET_CACHING", sizeof(local_drm_zq70_gem_caching), R, do_get_caching);
	row(rec::kUserptrNr, "ZQ70_GEM_USERPTR", sizeof(local_zq70_gem_userptr), R, do_userptr);
	row(DRM_ZQ70_GEM_CONTEXT_GETPARAM, "ZQ70_GEM_CONTEXT_GETPARAM", sizeof(local_zq70_gem_context_param), R,
	    do_context_getparam);
	row(DRM_ZQ70_GEM_CONTEXT_SETPARAM, "ZQ70_GEM_CONTEXT_SETPARAM", sizeof(local_zq70_gem_context_param), R,
	    do_context_setparam);
	return t;
}

} // namespace

extern const std::array<DrmIoctl, kDrmDriverRequests> kGemRequestTable = driver_table();

// Has to run before any request on the file, since gem_file() dereferences this state without a
// check. Context 0 is created here, so it can be found without a create request.
void gem_open_file(Model &, File &f)
{
	auto g = std::make_shared<GemFile>();
	g->contexts[0] = std::make_shared<GpuContext>();
	drm_file(f).driver_priv = std::move(g);
}

} // namespace emu
