// The DRM core's and the zq70 driver's requests, answered as the kernel
// answers them.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "drm/records.h"
#include "model.h"
#include "zq70_drm.h"

namespace emu {

using namespace proto;

namespace {

using rec::kContextDestroyNr;
using rec::kUserptrNr;
using rec::USERPTR_READ_ONLY;
using rec::USERPTR_UNSYNC;
using local_zq70_gem_userptr = rec::zq70_gem_userptr;
using local_zq70_gem_context_destroy = rec::zq70_gem_context_destroy;

constexpr const char *kDate = "20140905";
constexpr const char *kDesc = "Zelto Graphics";

// Bits that combine in a table entry and are tested in Model::ioctl. AUTH | RENDER, for instance,
// admits any file on a render node but only an authenticated one on a primary node, while 0 means
// primary nodes only, with no further condition.
enum Perm : unsigned {
	AUTH = 1,   // an authenticated file on a primary node
	MASTER = 2, // the master file
	RENDER = 4, // allowed on render nodes
	ROOT = 8,
};

// What one request works on. Handlers read and edit the record at k in place, and Model::ioctl
// copies it back afterwards, so a field set here reaches the caller only if the request's
// direction bits ask for output.
struct Ctx {
	Model &m;
	Conn &c;
	File &f;
	char *k; // the kernel's copy of the record
	Reply &rp;
	int &out_fd;
};

using Handler = long (*)(Ctx &);

// One row of the request tables. size is the kernel's size of the record, which may differ from
// the size the caller encoded in the request number; a null fn means the request does not exist.
struct Entry {
	uint32_t size;
	unsigned perm;
	Handler fn;
};

// T must be the type whose size the table entry gives: the buffer is allocated from that size, so
// a larger type would reach past what was reserved for it.
template <typename T> T &rec(Ctx &x) { return *reinterpret_cast<T *>(x.k); }

// On entry len is the caller's room, on return the string's full length. With room for 4,
// "20140905" is written as "2014" and len becomes 8, so a caller can ask with 0 first and
// allocate. No terminating zero is written.
long put_string(Ctx &x, const char *s, uint64_t ptr, uint64_t &len)
{
	uint64_t full = strlen(s);
	uint64_t n = std::min<uint64_t>(len, full);
	len = full;
	if (n && user_write(x.c.pid, ptr, s, n) != 0)
		return -EFAULT;
	return 0;
}

// ---- DRM core ----------------------------------------------------------------

long do_version(Ctx &x)
{
	auto &v = rec<drm_version>(x);
	const DrmNode &n = x.m.nodes[x.f.node];
	v.version_major = 1;
	v.version_minor = 6;
	v.version_patchlevel = 0;
	uint64_t nl = v.name_len, dl = v.date_len, el = v.desc_len;
	const char *name = n.driver.c_str();
	long r = put_string(x, name, reinterpret_cast<uint64_t>(v.name), nl);
	if (!r)
		r = put_string(x, kDate, reinterpret_cast<uint64_t>(v.date), dl);
	if (!r)
		r = put_string(x, n.ours ? kDesc : "Another driver", reinterpret_cast<uint64_t>(v.desc), el);
	// The lengths go back even when a string could not be written; those not reached still hold
	// the caller's own values.
	v.name_len = nl;
	v.date_len = dl;
	v.desc_len = el;
	return r;
}

long do_get_client(Ctx &x)
{
	auto &cl = rec<drm_client>(x);
	x.m.reap_closed();
	int dev = x.m.nodes[x.f.node].device;
	if (cl.idx < 0)
		return -EINVAL;
	if (x.m.fault("client-list-endless")) {
		// Every index is some other authenticated client, without end.
		x.m.hit("client-list-endless");
		cl.auth = 1;
		cl.pid = 1;
		cl.uid = 0;
		cl.magic = 0;
		cl.iocs = 0;
		return 0;
	}
	// The index counts only the files open on this device, whichever of its nodes they use. Files
	// of other kinds and devices are skipped without using up an index, so idx 1 is the second
	// matching file.
	int i = 0;
	for (auto &[id, f] : x.m.files) { // files are kept in open order
		if (f->kind != KIND_DRM || x.m.nodes[f->node].device != dev)
			continue;
		if (i++ == cl.idx) {
			cl.auth = f->auth;
			if (x.m.fault("client-unauthenticated")) {
				x.m.hit("client-unauthenticated");
				cl.auth = 0;
			}
			cl.pid = static_cast<unsigned long>(f->pid);
			cl.uid = f->uid;
			cl.magic = f->magic;
			cl.iocs = f->iocs;
			return 0;
		}
	}
	// Running past the last file is how a caller walking the list learns that it has ended.
	return -EINVAL;
}

long do_set_master(Ctx &x)
{
	// The device's slot holds the id of its master file, or 0 for none. It must change together
	// with the file's own master flag, here and in do_drop_master.
	uint64_t &m = x.m.device_master[x.m.nodes[x.f.node].device];
	if (x.f.master)
		return 0;
	if (m != 0)
		return -EINVAL;
	m = x.f.id;
	x.f.master = true;
	// Becoming master also authenticates the file, and do_drop_master leaves that in place.
	x.f.auth = true;
	return 0;
}

long do_drop_master(Ctx &x)
{
	uint64_t &m = x.m.device_master[x.m.nodes[x.f.node].device];
	if (!x.f.master)
		return -EINVAL;
	x.f.master = false;
	m = 0;
	return 0;
}

long do_get_magic(Ctx &x)
{
	auto &a = rec<drm_auth>(x);
	// A file keeps one magic number however often it asks. Once do_auth_magic has used it up and
	// cleared it, the next request draws a new one.
	if (!x.f.magic)
		x.f.magic = x.m.next_magic++;
	a.magic = x.f.magic;
	return 0;
}

long do_auth_magic(Ctx &x)
{
	auto &a = rec<drm_auth>(x);
	int dev = x.m.nodes[x.f.node].device;
	// The test for a non-zero magic keeps a request for magic 0 from matching a file that never
	// asked for one. Clearing the number on success makes it good for one authentication.
	for (auto &[id, f] : x.m.files)
		if (f->kind == KIND_DRM && x.m.nodes[f->node].device == dev && f->magic &&
		    f->magic == a.magic) {
			f->auth = true;
			f->magic = 0;
			return 0;
		}
	return -EINVAL;
}

long do_get_cap(Ctx &x)
{
	auto &c = rec<drm_get_cap>(x);
	bool ours = x.m.nodes[x.f.node].ours;
	// These two are answered on every node. The capabilities in the second switch concern display
	// and are refused on a render node.
	switch (c.capability) {
	case DRM_CAP_PRIME: c.value = ours ? 3 : 0; return 0;
	case DRM_CAP_TIMESTAMP_MONOTONIC: c.value = 1; return 0;
	}
	if (x.f.render)
		return -EINVAL;
	switch (c.capability) {
	case DRM_CAP_DUMB_BUFFER: c.value = 1; return 0;
	case DRM_CAP_VBLANK_HIGH_CRTC: c.value = 1; return 0;
	case DRM_CAP_DUMB_PREFERRED_DEPTH: c.value = 24; return 0;
	case DRM_CAP_DUMB_PREFER_SHADOW: c.value = 1; return 0;
	case DRM_CAP_ASYNC_PAGE_FLIP: c.value = 0; return 0;
	case DRM_CAP_CURSOR_WIDTH:
	case DRM_CAP_CURSOR_HEIGHT: c.value = 64; return 0;
	}
	return -EINVAL;
}

long do_set_client_cap(Ctx &x)
{
	auto &c = rec<drm_set_client_cap>(x);
	// The value is checked before the capability, so anything but 0 or 1 fails whatever it was
	// meant for.
	if (c.value > 1)
		return -EINVAL;
	switch (c.capability) {
	case DRM_CLIENT_CAP_STEREO_3D: x.f.cap_stereo = c.value; return 0;
	case DRM_CLIENT_CAP_UNIVERSAL_PLANES: x.f.cap_universal = c.value; return 0;
	}
	return -EINVAL;
}

long do_gem_close(Ctx &x)
{
	auto &c = rec<drm_gem_close>(x);
	auto it = x.f.handles.find(c.handle);
	if (it == x.f.handles.end())
		return -EINVAL;
	// The prime table maps an object to the one handle that stands for it in export and import.
	// Its entry goes only if it names the handle being closed, as the object may have others. This
	// comes before the handle is erased, since that may drop the last reference to the object
	// whose address is the key.
	auto p = x.f.prime.find(it->second.get());
	if (p != x.f.prime.end() && p->second == c.handle)
		x.f.prime.erase(p);
	x.f.handles.erase(it);
	x.f.free_handles.insert(c.handle);
	return 0;
}

long do_gem_flink(Ctx &x)
{
	auto &fl = rec<drm_gem_flink>(x);
	ObjRef o = x.m.lookup(x.f, fl.handle);
	if (!o)
		return -ENOENT;
	// An object gets its global name once, and later requests return the same one. The table of
	// names does not keep the object alive, which is why do_gem_open must lock the entry and treat
	// an expired one as absent.
	if (!o->name) {
		o->name = x.m.next_name++;
		x.m.names[o->name] = o;
	}
	fl.name = o->name;
	return 0;
}

long do_gem_open(Ctx &x)
{
	auto &op = rec<drm_gem_open>(x);
	auto it = x.m.names.find(op.name);
	ObjRef o = it == x.m.names.end() ? nullptr : it->second.lock();
	if (!o)
		return -ENOENT;
	op.handle = x.m.add_handle(x.f, o);
	op.size = o->size;
	return 0;
}

long do_prime_to_fd(Ctx &x)
{
	auto &p = rec<drm_prime_handle>(x);
	// Only these two flags are known; any other bit is refused before the handle is even looked
	// up.
	if (p.flags & ~static_cast<uint32_t>(DRM_CLOEXEC | DRM_RDWR))
		return -EINVAL;
	ObjRef o = x.m.lookup(x.f, p.handle);
	if (!o)
		return -ENOENT;
	if (o->userptr || o->memfd < 0)
		return -EINVAL;
	// The exported buffer is the object's own memory file: it maps the
	// object's pages and seeks to its size.
	x.out_fd = fcntl(o->memfd, F_DUPFD_CLOEXEC, 3);
	if (x.out_fd < 0)
		return -EMFILE;
	// emplace leaves an existing entry alone, so the handle first recorded for the object stays
	// the one that do_prime_to_handle gives back to this file.
	x.f.prime.emplace(o.get(), p.handle);
	// The descriptor number in the caller's process is not known here. The reply carries the
	// descriptor, the place in the record where its number belongs, and whether the caller wanted
	// close-on-exec. Our own duplicate is close-on-exec in any case.
	x.rp.action = ACT_FD_AT;
	x.rp.a[0] = offsetof(drm_prime_handle, fd);
	x.rp.a[1] = (p.flags & DRM_CLOEXEC) ? 1 : 0;
	return 0;
}

long do_prime_to_handle(Ctx &x)
{
	auto &p = rec<drm_prime_handle>(x);
	char path[64];
	// The descriptor number means something only in the caller's process, so it is resolved
	// through that process's entry in /proc. stat follows the link to the open file, whose inode
	// number identifies the object.
	snprintf(path, sizeof path, "/proc/%d/fd/%d", x.c.pid, p.fd);
	struct stat st;
	if (p.fd < 0 || stat(path, &st) != 0)
		return -EBADF;
	auto it = x.m.by_ino.find(st.st_ino);
	ObjRef o = it == x.m.by_ino.end() ? nullptr : it->second.lock();
	if (!o)
		return -EINVAL;
	// Importing a buffer this file already knows returns the recorded handle. A second handle for
	// the same object would let the caller list it twice in an execbuffer, which is refused as a
	// duplicate.
	auto pr = x.f.prime.find(o.get());
	if (pr != x.f.prime.end()) {
		p.handle = pr->second;
		return 0;
	}
	p.handle = x.m.add_handle(x.f, o);
	x.f.prime[o.get()] = p.handle;
	return 0;
}

// ---- zq70 --------------------------------------------------------------------

long do_getparam(Ctx &x)
{
	auto &g = rec<drm_zq70_getparam_t>(x);
	const Machine &mc = x.m.machine;
	int v;
	switch (g.param) {
	case ZQ70_PARAM_CHIPSET_ID: v = static_cast<int>(mc.device_id); break;
	case ZQ70_PARAM_NUM_FENCES_AVAIL: v = mc.fences; break;
	case ZQ70_PARAM_HAS_BSD: v = mc.has_bsd; break;
	case ZQ70_PARAM_HAS_BLT: v = mc.has_blt; break;
	case ZQ70_PARAM_HAS_LLC: v = mc.llc; break;
	case ZQ70_PARAM_HAS_ALIASING_PPGTT: v = mc.aliasing_ppgtt; break;
	case ZQ70_PARAM_HAS_VEBOX: v = mc.has_vebox; break;
	case ZQ70_PARAM_MMAP_VERSION:
		if (mc.mmap_version < 0)
			return -EINVAL;
		if (x.m.fault("no-mmap-version")) {
			x.m.hit("no-mmap-version");
			return -EINVAL;
		}
		v = mc.mmap_version;
		break;
	// What the buffer manager asks before it relies on a feature:
	// execbuffer2 (9), relaxed fencing (12), waits with a time-out (19).
	case 9:
	case 12:
	case 19: v = 1; break;
	default: return -EINVAL;
	}
	// The value does not travel in the record: g.value is a pointer in the caller's memory,
	// written separately as an int.
	if (user_write(x.c.pid, reinterpret_cast<uint64_t>(g.value), &v, sizeof v) != 0)
		return -EFAULT;
	return 0;
}

long do_gem_create(Ctx &x)
{
	auto &c = rec<drm_zq70_gem_create>(x);
	// Rounds up to whole pages: 5000 becomes 8192. A size within 4095 bytes of the 64-bit limit
	// wraps round to a small number, which the test for size < c.size catches.
	uint64_t size = (c.size + 4095) & ~4095ull;
	if (c.size == 0 || size < c.size)
		return -EINVAL;
	// One tebibyte is the most a single object may have.
	if (size > (1ull << 40))
		return -ENOMEM;
	int err = 0;
	ObjRef o = x.m.new_object(size, err);
	if (!o)
		return err;
	c.handle = x.m.add_handle(x.f, o);
	return 0;
}

// Blocks the request until ready() holds; the caller's wait is interruptible.
// The file may be released while the request sleeps (another thread closed
// the last descriptor): the request then ends with EBADF and touches
// nothing of the file.
int block(Ctx &x, const std::function<bool()> &ready, const Clock::time_point *deadline = nullptr)
{
	x.m.retire();
	if (ready())
		return 0;
	// The id is kept because x.f may be gone after the sleep. A caller must return at once on a
	// non-zero result, and must check again whatever other requests could have changed meanwhile.
	uint64_t id = x.f.id;
	int r = x.c.block(x.m, *x.c.lk, x.c.seq, ready, deadline);
	if (!x.m.file(id))
		return -EBADF;
	return r;
}

// The GPU must be done with o before the CPU reads it (its last write) or
// writes it (every access), as the kernel waits.
int wait_gpu(Ctx &x, const ObjRef &o, bool for_write)
{
	return block(x, [&] { return !x.m.busy(*o, for_write); });
}

// The checks and the wait that do_pread and do_pwrite share. o is handed out as a reference held
// by the caller, so the object outlives the wait even if its handle is closed during it.
long rw_common(Ctx &x, uint32_t handle, uint64_t off, uint64_t size, ObjRef &o, bool write)
{
	o = x.m.lookup(x.f, handle);
	if (!o)
		return -ENOENT;
	// Compared in two steps because off + size could wrap. With an object of 8192 bytes, offset
	// 4096 and a size of 2^64 - 1, the sum would be 4095 and look valid, whereas the size is
	// plainly greater than the 4096 bytes left.
	if (off > o->size || size > o->size - off)
		return -EINVAL;
	long e = x.m.obj_get_pages(*o);
	// An empty transfer succeeds once the handle, the range and the pages are in order, without
	// waiting for the GPU. Both callers test for size 0 themselves before they go on to move data.
	if (e || size == 0)
		return e;
	e = wait_gpu(x, o, write);
	if (e)
		return e;
	x.m.move_to(*o, Domain::CPU);
	return 0;
}

long do_pread(Ctx &x)
{
	auto &r = rec<drm_zq70_gem_pread>(x);
	ObjRef o;
	long e = rw_common(x, r.handle, r.offset, r.size, o, false);
	if (e || r.size == 0)
		return e;
	// rw_common has already limited the size to that of the object, so this allocation cannot
	// exceed it.
	std::vector<char> tmp(r.size);
	if (x.m.obj_read(*o, r.offset, tmp.data(), r.size) != 0)
		return -EFAULT;
	return user_write(x.c.pid, r.data_ptr, tmp.data(), r.size);
}

long do_pwrite(Ctx &x)
{
	auto &w = rec<drm_zq70_gem_pwrite>(x);
	ObjRef o;
	long e = rw_common(x, w.handle, w.offset, w.size, o, true);
	if (e || w.size == 0)
		return e;
	std::vector<char> tmp(w.size);
	// The whole source is read before the object is touched, so a bad pointer in the caller leaves
	// the object's contents as they were.
	if (user_read(x.c.pid, w.data_ptr, tmp.data(), w.size) != 0)
		return -EFAULT;
	return x.m.obj_write(*o, w.offset, tmp.data(), w.size);
}

long do_mmap(Ctx &x)
{
	// A caller that passes the shorter record without flags gets flags of 0, because Model::ioctl
	// extends its record with zeros.
	auto &mm = rec<local_zq70_gem_mmap_v2>(x);
	if (mm.flags & ~static_cast<uint64_t>(ZQ70_MMAP_WC))
		return -EINVAL;
	if ((mm.flags & ZQ70_MMAP_WC) && !x.m.machine.wc_mmap)
		return -ENODEV;
	ObjRef o = x.m.lookup(x.f, mm.handle);
	if (!o)
		return -ENOENT;
	if (o->userptr || o->memfd < 0)
		return -EINVAL;
	if (mm.size == 0)
		return -EINVAL;
	long e = x.m.obj_get_pages(*o);
	if (e)
		return e;
	x.out_fd = fcntl(o->memfd, F_DUPFD_CLOEXEC, 3);
	if (x.out_fd < 0)
		return -EMFILE;
	// The mapping is not made here. The reply carries the object's memory file, the place in the
	// record for the resulting address, and the offset and length to map.
	x.rp.action = ACT_MAP_AT;
	x.rp.a[0] = offsetof(drm_zq70_gem_mmap, addr_ptr);
	x.rp.a[1] = mm.offset;
	x.rp.a[2] = mm.size;
	return 0;
}

long do_mmap_gtt(Ctx &x)
{
	auto &g = rec<drm_zq70_gem_mmap_gtt>(x);
	ObjRef o = x.m.lookup(x.f, g.handle);
	if (!o)
		return -ENOENT;
	if (x.m.fault("mmap-gtt-refused")) {
		// Refused once ARG mappings (0 when none is given) were granted.
		const std::string &arg = x.m.machine.faults["mmap-gtt-refused"];
		// Base 0 lets the argument be decimal or 0x hexadecimal. With "2" the first two requests
		// succeed and the third is refused. Requests are counted, not objects: asking twice for
		// one object uses up two.
		uint64_t allowed = arg.empty() ? 0 : strtoull(arg.c_str(), nullptr, 0);
		if (x.m.gtt_mappings_granted >= allowed) {
			x.m.hit("mmap-gtt-refused");
			return -ENOMEM;
		}
	}
	x.m.gtt_mappings_granted++;
	// An object receives its offset once and keeps it. The next free offset moves on by the
	// object's size, so ranges never overlap: an object of 8192 bytes placed at 0x10000000 leaves
	// 0x10002000 for the next. 0 stands for no offset yet, and mmap_lookup skips such objects.
	if (!o->fake_offset) {
		o->fake_offset = x.m.next_fake;
		x.m.next_fake += o->size;
	}
	g.offset = o->fake_offset;
	return 0;
}

long do_set_domain(Ctx &x)
{
	auto &d = rec<drm_zq70_gem_set_domain>(x);
	const uint32_t gpu = ZQ70_GEM_DOMAIN_RENDER | ZQ70_GEM_DOMAIN_SAMPLER |
	                     ZQ70_GEM_DOMAIN_COMMAND | ZQ70_GEM_DOMAIN_INSTRUCTION |
	                     ZQ70_GEM_DOMAIN_VERTEX;
	// Callers may not claim a GPU domain; those are entered only through an execbuffer.
	if ((d.write_domain & gpu) || (d.read_domains & gpu))
		return -EINVAL;
	// A caller that wants to write must name the same single domain for reading.
	if (d.write_domain != 0 && d.read_domains != d.write_domain)
		return -EINVAL;
	ObjRef o = x.m.lookup(x.f, d.handle);
	if (!o)
		return -ENOENT;
	long e = x.m.obj_get_pages(*o);
	if (e)
		return e;
	// A write domain waits for every outstanding GPU access, a read domain
	// only for the last write.
	if (x.m.fault("set-domain-no-wait")) {
		// The fault counts as hit only when a wait was really skipped, not when the object was
		// idle anyway.
		if (x.m.busy(*o, d.write_domain != 0))
			x.m.hit("set-domain-no-wait");
	} else {
		e = wait_gpu(x, o, d.write_domain != 0);
		if (e)
			return e;
	}
	// The GTT bit decides when both domains are named for reading.
	x.m.move_to(*o, (d.read_domains & ZQ70_GEM_DOMAIN_GTT) ? Domain::GTT : Domain::CPU);
	return 0;
}

long do_sw_finish(Ctx &x)
{
	if (!x.m.lookup(x.f, rec<drm_zq70_gem_sw_finish>(x).handle))
		return -ENOENT;
	// The driver logs a message of its own at a moment the program chooses.
	if (x.m.fault("kernel-message")) {
		x.m.hit("kernel-message");
		const std::string &arg = x.m.machine.faults["kernel-message"];
		size_t colon = arg.find(':');
		int level = colon == std::string::npos ? 4 : std::atoi(arg.substr(0, colon).c_str());
		std::string text = colon == std::string::npos ? arg : arg.substr(colon + 1);
		x.m.kmsg_add(level & 7, text.empty() ? "zq70 0000:00:02.0: injected message" : text);
	}
	return 0;
}

// Whether a stride suits a tiling mode on this generation. On generation 7, 4096 passes: it is at
// least a tile of 512 bytes wide and a multiple of it. 768 fails, as it leaves 256 over. Before
// generation 4 the stride must instead be a power of two.
bool tiling_ok(const Machine &mc, uint32_t mode, uint32_t stride, uint64_t size)
{
	if (mode == ZQ70_TILING_NONE)
		return true;
	uint32_t tile_width = (mc.gen == 2 || (mode == ZQ70_TILING_Y && mc.gen == 3)) ? 128 : 512;
	if (mc.gen >= 7) {
		// The limit is 0x800 * 128 = 262144 bytes. The division rounds down and lets slightly
		// larger strides through here, but the multiple-of-tile test below stops them.
		if (stride / 128 > 0x800)
			return false;
	} else if (mc.gen >= 4) {
		if (stride / 128 > 0x400)
			return false;
	} else {
		if (stride > 8192)
			return false;
		if (size > (mc.gen == 3 ? (64ull << 20) : (32ull << 20)))
			return false;
	}
	// This also rejects a stride of 0, which would pass both of the bit tests that follow.
	if (stride < tile_width)
		return false;
	if (mc.gen >= 4)
		return (stride & (tile_width - 1)) == 0;
	return (stride & (stride - 1)) == 0;
}

long do_set_tiling(Ctx &x)
{
	auto &t = rec<drm_zq70_gem_set_tiling>(x);
	ObjRef o = x.m.lookup(x.f, t.handle);
	if (!o)
		return -ENOENT;
	if (t.tiling_mode > ZQ70_TILING_Y)
		return -EINVAL;
	if (!tiling_ok(x.m.machine, t.tiling_mode, t.stride, o->size))
		return -EINVAL;
	// An untiled object has stride 0 whatever the caller sent. This must come before the
	// comparison below, or a stray stride would look like a change and throw away a view that is
	// still right.
	if (t.tiling_mode == ZQ70_TILING_NONE)
		t.stride = 0;
	t.swizzle_mode = ZQ70_BIT_6_SWIZZLE_NONE;
	if (o->view_map && (o->tiling != t.tiling_mode || o->stride != t.stride)) {
		// The old detiled view goes: what the CPU wrote through it is in the
		// pages first.
		if (o->domain == Domain::GTT)
			x.m.move_to(*o, Domain::CPU);
		munmap(o->view_map, o->size);
		close(o->view_fd);
		o->view_map = nullptr;
		o->view_fd = -1;
	}
	o->tiling = t.tiling_mode;
	o->stride = t.stride;
	return 0;
}

long do_get_tiling(Ctx &x)
{
	auto &t = rec<drm_zq70_gem_get_tiling>(x);
	ObjRef o = x.m.lookup(x.f, t.handle);
	if (!o)
		return -ENOENT;
	t.tiling_mode = o->tiling;
	t.swizzle_mode = ZQ70_BIT_6_SWIZZLE_NONE;
	return 0;
}

long do_set_caching(Ctx &x)
{
	auto &c = rec<local_drm_zq70_gem_caching>(x);
	uint32_t level;
	switch (c.caching) {
	case ZQ70_CACHING_NONE: level = 0; break;
	case ZQ70_CACHING_CACHED: level = 1; break;
	// Display caching is stored as level 0, so do_get_caching later reports 0 rather than the
	// value that was asked for.
	case ZQ70_CACHING_DISPLAY: level = 0; break; // no write-through caching here
	default: return -EINVAL;
	}
	ObjRef o = x.m.lookup(x.f, c.handle);
	if (!o)
		return -ENOENT;
	// The level changes once the GPU is done with the object. (User
	// memory is always the caller's own pages, snooped.)
	long e = wait_gpu(x, o, true);
	if (e)
		return e;
	// The level is recorded before the fault is considered, so with the fault on do_get_caching
	// reports the new level although the memory was never switched.
	o->caching = level;
	if (x.m.fault("caching-not-honoured")) {
		x.m.hit("caching-not-honoured");
		return 0;
	}
	return x.m.set_snooped(*o, level == ZQ70_CACHING_CACHED);
}

long do_get_caching(Ctx &x)
{
	auto &c = rec<local_drm_zq70_gem_caching>(x);
	ObjRef o = x.m.lookup(x.f, c.handle);
	if (!o)
		return -ENOENT;
	c.caching = o->caching;
	return 0;
}

long do_busy(Ctx &x)
{
	auto &b = rec<drm_zq70_gem_busy>(x);
	ObjRef o = x.m.lookup(x.f, b.handle);
	if (!o)
		return -ENOENT;
	x.m.retire();
	b.busy = 0;
	if (!x.m.busy(*o, true))
		return 0;
	if (x.m.fault("busy-always-idle")) {
		x.m.hit("busy-always-idle");
		return 0;
	}
	// Bit 0: busy; bits 16 and up: the rings that still use it.
	b.busy = 1;
	// A last write on ring 0 and a reader on ring 2 give 1 | 1 << 16 | 1 << 18 = 0x50001.
	if (o->last_write)
		b.busy |= 1u << (16 + o->last_write->ring);
	for (auto &r : o->readers)
		b.busy |= 1u << (16 + r->ring);
	return 0;
}

long do_madvise(Ctx &x)
{
	auto &a = rec<drm_zq70_gem_madvise>(x);
	if (a.madv != ZQ70_MADV_WILLNEED && a.madv != ZQ70_MADV_DONTNEED)
		return -EINVAL;
	ObjRef o = x.m.lookup(x.f, a.handle);
	if (!o)
		return -ENOENT;
	// Purging is final: a later WILLNEED changes nothing, and retained = 0 tells the caller that
	// the contents are lost. do_execbuffer2 refuses a purged object.
	if (!o->purged) {
		o->madv = a.madv;
		// An object without pages that is not needed is purged at once.
		if (o->madv == ZQ70_MADV_DONTNEED && !o->has_pages && !o->userptr) {
			o->purged = true;
			// Our mapping goes before the file is cut to nothing, since touching a page beyond the
			// end of a mapped file raises SIGBUS.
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

long do_get_aperture(Ctx &x)
{
	auto &a = rec<drm_zq70_gem_get_aperture>(x);
	// Both figures are the whole address space; the available size does not shrink as objects are
	// bound.
	a.aper_size = x.m.machine.gtt_size;
	a.aper_available_size = x.m.machine.gtt_size;
	return 0;
}

long do_wait(Ctx &x)
{
	if (x.m.fault("wait-unknown")) {
		x.m.hit("wait-unknown");
		return -ENOTTY;
	}
	auto &w = rec<drm_zq70_gem_wait>(x);
	if (w.flags != 0)
		return -EINVAL;
	ObjRef o = x.m.lookup(x.f, w.bo_handle);
	if (!o)
		return -ENOENT;
	x.m.retire();
	// Reads count as well as writes, so the object is idle only when no request uses it in any
	// way.
	auto idle = [&] { return !x.m.busy(*o, true); };
	// Idle: 0, the time-out untouched.
	if (idle())
		return 0;
	// Zero only polls, a negative time-out waits without limit, and a positive one is a span in
	// nanoseconds counted from now.
	int64_t t = w.timeout_ns;
	if (t == 0)
		return -ETIME;
	bool ignore = x.m.fault("wait-ignores-timeout");
	if (ignore)
		x.m.hit("wait-ignores-timeout");
	auto now = Clock::now();
	Clock::time_point deadline = now + std::chrono::nanoseconds(t);
	bool limited = t > 0 && !ignore;
	int r = block(x, idle, limited ? &deadline : nullptr);
	// What remains is written back so that an interrupted caller can repeat the request with the
	// same record. A wait of 5 ms that ends after 2 ms leaves about 3000000. A negative time-out
	// stays as it was, and an overrun is reported as 0.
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
	w.timeout_ns = left();
	if (r == 0 && t > 0 && x.m.fault("wait-no-time-left")) {
		x.m.hit("wait-no-time-left");
		w.timeout_ns = 0;
	}
	return r;
}

long do_userptr(Ctx &x)
{
	auto &u = rec<local_zq70_gem_userptr>(x);
	if (u.flags & ~(USERPTR_READ_ONLY | USERPTR_UNSYNC))
		return -EINVAL;
	if (x.m.fault("userptr-unsync-only") && !(u.flags & USERPTR_UNSYNC)) {
		x.m.hit("userptr-unsync-only");
		return -ENODEV;
	}
	// Address and size are tested together: any low bit set in either survives the OR. An address
	// of 0x1000 with a size of 0x1800 gives 0x800 and is refused.
	if (((u.user_ptr | u.user_size) & 4095) || u.user_size == 0)
		return -EINVAL;
	// A range that wraps past the end of the address space is refused before its last byte is
	// computed for the probe below.
	if (u.user_ptr + u.user_size < u.user_ptr)
		return -EFAULT;
	// The range must be the caller's memory: probe its first and last byte.
	char b;
	if (user_read(x.c.pid, u.user_ptr, &b, 1) || user_read(x.c.pid, u.user_ptr + u.user_size - 1, &b, 1))
		return -EFAULT;
	if (x.m.fault("userptr-not-aliased")) {
		// A copy of the pages as they are now, never again in step with them.
		x.m.hit("userptr-not-aliased");
		int err = 0;
		ObjRef c = x.m.new_object(u.user_size, err);
		if (!c)
			return err;
		if (user_read(x.c.pid, u.user_ptr, c->map, u.user_size) != 0)
			return -EFAULT;
		c->has_pages = true;
		u.handle = x.m.add_handle(x.f, c);
		return 0;
	}
	// This object has no memory of its own. It records the process and address, through which its
	// contents are reached at each use, and do_mmap and do_prime_to_fd refuse it.
	auto o = std::make_shared<Obj>();
	o->owner = &x.m;
	o->id = x.m.next_obj++;
	o->size = u.user_size;
	o->userptr = true;
	o->upid = x.c.pid;
	o->uaddr = u.user_ptr;
	// Remembered for do_execbuffer2, which fails rather than write a relocation into such memory.
	o->ureadonly = u.flags & USERPTR_READ_ONLY;
	o->caching = 1;
	o->has_pages = true;
	u.handle = x.m.add_handle(x.f, o);
	return 0;
}

long do_context_create(Ctx &x)
{
	auto &c = rec<drm_zq70_gem_context_create>(x);
	if (!x.m.machine.contexts)
		return -ENODEV;
	// Context ids are numbered separately for each file. Id 0 is the default context, which cannot
	// be destroyed and which an execbuffer naming no context looks up in the same table.
	c.ctx_id = x.f.next_ctx++;
	x.f.contexts[c.ctx_id] = Context{};
	return 0;
}

long do_context_destroy(Ctx &x)
{
	auto &c = rec<local_zq70_gem_context_destroy>(x);
	if (c.ctx_id == 0 || !x.f.contexts.erase(c.ctx_id))
		return -ENOENT;
	return 0;
}

long context_param(Ctx &x, bool set)
{
	if (x.m.fault("no-context-param")) {
		x.m.hit("no-context-param");
		return -EINVAL;
	}
	auto &p = rec<local_zq70_gem_context_param>(x);
	auto it = x.f.contexts.find(p.context);
	if (it == x.f.contexts.end())
		return -ENOENT;
	if (p.param != ZQ70_CONTEXT_PARAM_BAN_PERIOD)
		return -EINVAL;
	if (!set) {
		if (x.m.fault("context-getparam-refused")) {
			x.m.hit("context-getparam-refused");
			return -EINVAL;
		}
		p.size = 0;
		p.value = it->second.ban_period;
		return 0;
	}
	if (p.size != 0)
		return -EINVAL;
	// Raising the period or leaving it alone is open to everyone; lowering it, say from 12 to 10,
	// needs a file opened by root.
	if (p.value < it->second.ban_period && x.f.uid != 0)
		return -EPERM;
	it->second.ban_period = p.value;
	x.m.ban_period_writes++;
	return 0;
}

long do_context_getparam(Ctx &x) { return context_param(x, false); }
long do_context_setparam(Ctx &x) { return context_param(x, true); }

// Binds every object of an execbuffer at a distinct page-aligned address,
// evicting idle objects (least recently used first) when the space is full
// and waiting for busy ones when no idle one is left.
long bind_objects(Ctx &x, std::vector<ObjRef> &refs, std::vector<drm_zq70_gem_exec_object2> &objs)
{
	Model &m = x.m;
	const Machine &mc = m.machine;
	// The objects of this execbuffer must not evict each other. The raw pointers stay valid
	// because refs holds a reference to each.
	std::set<Obj *> pinned;
	for (auto &o : refs)
		pinned.insert(o.get());
	for (size_t i = 0; i < refs.size(); i++) {
		Obj &o = *refs[i];
		uint64_t flags = objs[i].flags;
		// Such an object must lie wholly within the first aperture_size bytes of the address
		// space, where the CPU can reach it. Before generation 4 a fence request demands this even
		// of an untiled object.
		bool mappable = (flags & EXEC_OBJECT_NEEDS_GTT) ||
		                ((flags & EXEC_OBJECT_NEEDS_FENCE) && (o.tiling != 0 || mc.gen < 4));
		uint64_t align = std::max<uint64_t>(objs[i].alignment, 4096);
		uint64_t size = (o.size + 4095) & ~4095ull;
		if (o.gtt_offset) {
			// An object already bound in a suitable place stays there, which keeps the caller's
			// presumed addresses right and saves relocations. Otherwise it may be moved only after
			// the GPU has finished with it.
			bool misplaced = (o.gtt_offset % align) || (mappable && o.gtt_offset + size > mc.aperture_size);
			if (!misplaced)
				continue;
			long e = block(x, [&] { return !m.busy(o, true); });
			if (e)
				return e;
			m.unbind(o);
		}
		for (;;) {
			// Address 0 means both "not bound" and "no space found", so it can never be a valid
			// place. Other objects are tried above the aperture first, to keep the low part for
			// those that need it, and anywhere only if that fails.
			uint64_t at = mappable ? m.find_space(size, align, 0, mc.aperture_size)
			                       : m.find_space(size, align, mc.aperture_size, mc.gtt_size);
			if (!at && !mappable)
				at = m.find_space(size, align, 0, mc.gtt_size);
			if (at) {
				o.gtt_offset = at;
				m.gtt_space[at] = &o;
				break;
			}
			// One victim goes per round and the search for space is repeated, as a single gap may
			// not be large enough. After a wait everything is looked at afresh, since the bindings
			// may have changed during the sleep.
			Obj *victim = nullptr;
			bool any_busy = false;
			for (auto &[addr, b] : m.gtt_space) {
				if (pinned.count(b))
					continue;
				if (m.busy(*b, true)) {
					any_busy = true;
					continue;
				}
				if (!victim || b->last_use < victim->last_use)
					victim = b;
			}
			if (victim) {
				m.unbind(*victim);
				continue;
			}
			// Everything still bound belongs to this execbuffer, so waiting could not free any
			// space.
			if (!any_busy)
				return -ENOSPC;
			long e = block(x, [&] {
				for (auto &[addr, b] : m.gtt_space)
					if (!pinned.count(b) && !m.busy(*b, true))
						return true;
				return false;
			});
			if (e)
				return e;
		}
	}
	return 0;
}

long do_execbuffer2(Ctx &x)
{
	auto &eb = rec<drm_zq70_gem_execbuffer2>(x);
	Model &m = x.m;
	const Machine &mc = m.machine;
	if (eb.flags & ~static_cast<uint64_t>(ZQ70_EXEC_RING_MASK))
		return -EINVAL;
	int ring;
	switch (eb.flags & ZQ70_EXEC_RING_MASK) {
	case ZQ70_EXEC_DEFAULT:
	case ZQ70_EXEC_RENDER: ring = 0; break;
	case ZQ70_EXEC_BSD: ring = 1; break;
	case ZQ70_EXEC_BLT: ring = 2; break;
	case ZQ70_EXEC_VEBOX: ring = 3; break;
	default: return -EINVAL;
	}
	if (!m.rings[ring].present)
		return -EINVAL;
	uint32_t ctx = static_cast<uint32_t>(eb.rsvd1 & ZQ70_EXEC_CONTEXT_ID_MASK);
	// Contexts other than the default exist only for ring 0.
	if (ctx != 0 && ring != 0)
		return -EINVAL;
	auto cit = x.f.contexts.find(ctx);
	if (cit == x.f.contexts.end())
		return -ENOENT;
	if (cit->second.banned)
		return -EIO;
	// The upper bound also limits the allocation that follows, which is sized by the caller's
	// number.
	if (eb.buffer_count < 1 || eb.buffer_count > 4096)
		return -EINVAL;
	if ((eb.batch_start_offset | eb.batch_len) & 7)
		return -EINVAL;
	std::vector<drm_zq70_gem_exec_object2> objs(eb.buffer_count);
	if (user_read(x.c.pid, eb.buffers_ptr, objs.data(), objs.size() * sizeof(objs[0])))
		return -EFAULT;
	std::vector<ObjRef> refs;
	// The key is the object, not its handle, so two handles for the same object are still
	// recognised as a duplicate.
	std::map<Obj *, size_t> index;
	const uint64_t known = EXEC_OBJECT_NEEDS_FENCE | EXEC_OBJECT_NEEDS_GTT | EXEC_OBJECT_WRITE;
	for (auto &eo : objs) {
		ObjRef o = m.lookup(x.f, eo.handle);
		if (!o)
			return -ENOENT;
		if (!index.emplace(o.get(), refs.size()).second)
			return -EINVAL;
		// x & (x - 1) is 0 only for powers of two and for 0: an alignment of 6 gives 4 and is
		// refused. An alignment of 0 passes, and bind_objects raises it to a page.
		if ((eo.flags & ~known) || (eo.alignment & (eo.alignment - 1)))
			return -EINVAL;
		if (o->purged)
			return -EFAULT;
		refs.push_back(o);
	}
	// The last object in the list is the batch.
	Obj &batch = *refs.back();
	// Length 0 means the rest of the object: a batch of 8192 bytes started at 4096 runs for 4096.
	// The min keeps a start beyond the end from wrapping the subtraction; the length is then 0 and
	// is refused.
	uint64_t batch_len = eb.batch_len ? eb.batch_len : batch.size - std::min<uint64_t>(batch.size, eb.batch_start_offset);
	if (eb.batch_start_offset + batch_len > batch.size || batch_len == 0)
		return -EINVAL;
	// Every relocation is read and checked before anything changes.
	const uint32_t gpu_domains = ZQ70_GEM_DOMAIN_RENDER | ZQ70_GEM_DOMAIN_SAMPLER |
	                             ZQ70_GEM_DOMAIN_COMMAND | ZQ70_GEM_DOMAIN_INSTRUCTION |
	                             ZQ70_GEM_DOMAIN_VERTEX;
	// Addresses in the batch take 8 bytes from generation 8 on and 4 before that.
	unsigned width = mc.gen >= 8 ? 8 : 4;
	std::vector<std::vector<drm_zq70_gem_relocation_entry>> rels(objs.size());
	// Filled in step with rels, so targets[i][k] is the position in refs of the target of
	// rels[i][k].
	std::vector<std::vector<size_t>> targets(objs.size()); // index of each relocation's target
	std::vector<bool> written(objs.size());
	for (size_t i = 0; i < objs.size(); i++) {
		// An object counts as written if its own flag says so or if any relocation names it with a
		// write domain. This decides below how later requests are ordered after this one.
		written[i] = objs[i].flags & EXEC_OBJECT_WRITE;
		if (!objs[i].relocation_count)
			continue;
		if (objs[i].relocation_count > (1u << 20))
			return -EINVAL;
		rels[i].resize(objs[i].relocation_count);
		if (user_read(x.c.pid, objs[i].relocs_ptr, rels[i].data(), rels[i].size() * sizeof(rels[i][0])))
			return -EFAULT;
	}
	for (size_t i = 0; i < objs.size(); i++)
		for (auto &r : rels[i]) {
			ObjRef t = m.lookup(x.f, r.target_handle);
			if (!t || !index.count(t.get()))
				return -ENOENT;
			if ((r.write_domain & (r.write_domain - 1)) || ((r.write_domain | r.read_domains) & ~gpu_domains))
				return -EINVAL;
			// The whole address must fit: with 8 bytes and an object of 4096, offset 4088 is the
			// last allowed and 4092 fails. Testing the offset first keeps the subtraction from
			// wrapping.
			if (r.offset > refs[i]->size || refs[i]->size - r.offset < width || (r.offset & 3))
				return -EINVAL;
			size_t ti = index[t.get()];
			targets[i].push_back(ti);
			if (r.write_domain)
				written[ti] = true;
		}
	// Back-pressure: a ring holds a bounded number of outstanding requests.
	Ring &rg = m.rings[ring];
	// Queued requests count in full, running ones only until they are done.
	auto room = [&] {
		auto now = Clock::now();
		size_t n = rg.queue.size();
		for (auto &r : rg.active)
			if (!m.done(*r, now))
				n++;
		return n < mc.max_outstanding;
	};
	long e = block(x, room);
	if (e)
		return e;
	// The wait for room may have slept, and another request may have purged an object meanwhile,
	// so the earlier check is repeated.
	for (auto &o : refs)
		if (o->purged)
			return -EFAULT;
	e = bind_objects(x, refs, objs);
	if (e)
		return e;
	for (auto &o : refs) {
		o->has_pages = true;
		m.move_to(*o, Domain::GPU);
		// The serial rises for each object, so bind_objects can rank them all by last use when it
		// picks a victim.
		o->last_use = ++m.exec_serial;
	}
	// Relocations whose presumed address is stale are applied and written
	// back; the others are trusted.
	bool skip_reloc = m.fault("reloc-not-applied");
	for (size_t i = 0; i < objs.size(); i++) {
		bool dirty = false;
		for (size_t k = 0; k < rels[i].size(); k++) {
			auto &r = rels[i][k];
			Obj &t = *refs[targets[i][k]];
			// This compares with the final addresses and so must come after bind_objects. A target
			// now at 0x100000 with a delta of 0x40 has 0x100040 stored in the batch, and the
			// presumed offset becomes 0x100000, which lets the next execbuffer skip it if nothing
			// moves.
			if (r.presumed_offset == t.gtt_offset)
				continue;
			uint64_t addr = t.gtt_offset + r.delta;
			if (skip_reloc) {
				m.hit("reloc-not-applied");
			} else if (refs[i]->userptr) {
				if (refs[i]->ureadonly || user_write(refs[i]->upid, refs[i]->uaddr + r.offset, &addr, width))
					return -EFAULT;
			} else {
				memcpy(m.gpu_store(*refs[i]) + r.offset, &addr, width);
			}
			// Updated even when the fault left the store unpatched, so the caller is told that the
			// relocation was applied.
			r.presumed_offset = t.gtt_offset;
			dirty = true;
		}
		if (dirty && user_write(x.c.pid, objs[i].relocs_ptr, rels[i].data(), rels[i].size() * sizeof(rels[i][0])))
			return -EFAULT;
	}
	for (size_t i = 0; i < objs.size(); i++) {
		if (objs[i].offset == refs[i]->gtt_offset)
			continue;
		objs[i].offset = refs[i]->gtt_offset;
		// Only the offset field is written, leaving the rest of the caller's entry untouched.
		if (user_write(x.c.pid, eb.buffers_ptr + i * sizeof(objs[0]) + offsetof(drm_zq70_gem_exec_object2, offset),
		               &objs[i].offset, sizeof(objs[i].offset)))
			return -EFAULT;
	}
	// The request, ordered after other rings' work on the same objects: a
	// write after every outstanding access, a read after the last write.
	auto r = std::make_shared<GpuRequest>();
	r->serial = ++rg.submitted;
	r->ring = ring;
	r->submit = Clock::now();
	r->batch_addr = batch.gtt_offset + eb.batch_start_offset;
	r->batch_len = static_cast<uint32_t>(batch_len);
	r->file_id = x.f.id;
	r->ctx = ctx;
	r->pid = x.c.pid;
	auto now = Clock::now();
	// Requests on the same ring need no entry, as they are queued in order; only unfinished work
	// on another ring must be waited for.
	auto dep = [&](const GpuRequestRef &d) {
		if (d && d->ring != ring && !m.done(*d, now))
			r->deps.push_back(d);
	};
	for (size_t i = 0; i < refs.size(); i++) {
		Obj &o = *refs[i];
		m.busy(o, true); // drops what is done
		dep(o.last_write);
		if (written[i]) {
			for (auto &rd : o.readers)
				dep(rd);
			// The readers can be forgotten once this write is recorded: it comes after all of
			// them, so whatever is ordered after it is ordered after them too.
			o.last_write = r;
			o.readers.clear();
		} else {
			o.readers.push_back(r);
		}
	}
	// The request holds its objects, so the caller may close their handles while the GPU still
	// uses them.
	r->objs = refs;
	rg.queue.push_back(r);
	m.last_gpu_activity = now;
	rg.cv.notify_one();
	return 0;
}

long do_pipe_from_crtc(Ctx &) { return -ENOENT; } // no display until it is modelled

Entry core_table(uint32_t nr)
{
	switch (nr) {
	case 0x00: return {sizeof(drm_version), RENDER, do_version};
	case 0x02: return {sizeof(drm_auth), 0, do_get_magic};
	case 0x05: return {sizeof(drm_client), 0, do_get_client};
	case 0x09: return {sizeof(drm_gem_close), RENDER, do_gem_close};
	case 0x0a: return {sizeof(drm_gem_flink), AUTH, do_gem_flink};
	case 0x0b: return {sizeof(drm_gem_open), AUTH, do_gem_open};
	case 0x0c: return {sizeof(drm_get_cap), RENDER, do_get_cap};
	case 0x0d: return {sizeof(drm_set_client_cap), 0, do_set_client_cap};
	case 0x11: return {sizeof(drm_auth), AUTH | MASTER, do_auth_magic};
	case 0x1e: return {0, ROOT, do_set_master};
	case 0x1f: return {0, ROOT, do_drop_master};
	case 0x2d: return {sizeof(drm_prime_handle), AUTH | RENDER, do_prime_to_fd};
	case 0x2e: return {sizeof(drm_prime_handle), AUTH | RENDER, do_prime_to_handle};
	}
	return {0, 0, nullptr};
}

// nr is relative to DRM_COMMAND_BASE, which Model::ioctl has already subtracted.
Entry driver_table(uint32_t nr)
{
	switch (nr) {
	case DRM_ZQ70_GETPARAM: return {sizeof(drm_zq70_getparam_t), AUTH | RENDER, do_getparam};
	case DRM_ZQ70_GEM_BUSY: return {sizeof(drm_zq70_gem_busy), AUTH | RENDER, do_busy};
	case DRM_ZQ70_GEM_CREATE: return {sizeof(drm_zq70_gem_create), RENDER, do_gem_create};
	case DRM_ZQ70_GEM_PREAD: return {sizeof(drm_zq70_gem_pread), RENDER, do_pread};
	case DRM_ZQ70_GEM_PWRITE: return {sizeof(drm_zq70_gem_pwrite), RENDER, do_pwrite};
	case DRM_ZQ70_GEM_MMAP: return {sizeof(local_zq70_gem_mmap_v2), RENDER, do_mmap};
	case DRM_ZQ70_GEM_SET_DOMAIN: return {sizeof(drm_zq70_gem_set_domain), RENDER, do_set_domain};
	case DRM_ZQ70_GEM_SW_FINISH: return {sizeof(drm_zq70_gem_sw_finish), RENDER, do_sw_finish};
	case DRM_ZQ70_GEM_SET_TILING: return {sizeof(drm_zq70_gem_set_tiling), RENDER, do_set_tiling};
	case DRM_ZQ70_GEM_GET_TILING: return {sizeof(drm_zq70_gem_get_tiling), RENDER, do_get_tiling};
	case DRM_ZQ70_GEM_GET_APERTURE: return {sizeof(drm_zq70_gem_get_aperture), RENDER, do_get_aperture};
	case DRM_ZQ70_GEM_MMAP_GTT: return {sizeof(drm_zq70_gem_mmap_gtt), RENDER, do_mmap_gtt};
	case DRM_ZQ70_GET_PIPE_FROM_CRTC_ID: return {sizeof(drm_zq70_get_pipe_from_crtc_id), 0, do_pipe_from_crtc};
	case DRM_ZQ70_GEM_MADVISE: return {sizeof(drm_zq70_gem_madvise), RENDER, do_madvise};
	case DRM_ZQ70_GEM_EXECBUFFER2: return {sizeof(drm_zq70_gem_execbuffer2), AUTH | RENDER, do_execbuffer2};
	case DRM_ZQ70_GEM_WAIT: return {sizeof(drm_zq70_gem_wait), RENDER, do_wait};
	case DRM_ZQ70_GEM_CONTEXT_CREATE: return {sizeof(drm_zq70_gem_context_create), RENDER, do_context_create};
	case kContextDestroyNr: return {sizeof(local_zq70_gem_context_destroy), RENDER, do_context_destroy};
	case DRM_ZQ70_GEM_SET_CACHING: return {sizeof(local_drm_zq70_gem_caching), RENDER, do_set_caching};
	case DRM_ZQ70_GEM_GET_CACHING: return {sizeof(local_drm_zq70_gem_caching), RENDER, do_get_caching};
	case kUserptrNr: return {sizeof(local_zq70_gem_userptr), RENDER, do_userptr};
	case DRM_ZQ70_GEM_CONTEXT_GETPARAM: return {sizeof(local_zq70_gem_context_param), RENDER, do_context_getparam};
	case DRM_ZQ70_GEM_CONTEXT_SETPARAM: return {sizeof(local_zq70_gem_context_param), RENDER, do_context_setparam};
	}
	return {0, 0, nullptr};
}

} // namespace

long Model::ioctl(Conn &c, File &f, uint32_t cmd, uint64_t arg, Reply &rp, int &out_fd,
                  std::unique_lock<std::mutex> &lk, uint64_t seq, const uint8_t *in, uint32_t in_len)
{
	// Kept for block(), which needs the lock and the request's sequence number when a handler
	// sleeps. The lock belongs to the caller of this method, so the pointer is good only during
	// the call.
	c.lk = &lk;
	c.seq = seq;
	if (f.kind != KIND_DRM)
		return -ENOTTY;
	if (((cmd >> 8) & 0xff) != 'd')
		return -ENOTTY;
	// The request number holds the number in bits 0 to 7, the type in 8 to 15, the record size in
	// 16 to 29 and the direction in 30 and 31. 0xc0106446 is number 0x46 of type 'd', 16 bytes,
	// copied both ways.
	uint32_t nr = cmd & 0xff;
	uint32_t usize = (cmd >> 16) & 0x3fff;
	uint32_t dir = cmd >> 30;
	const DrmNode &node = nodes[f.node];
	Entry e{0, 0, nullptr};
	if (nr >= DRM_COMMAND_BASE && nr < DRM_COMMAND_END) {
		if (node.ours)
			e = driver_table(nr - DRM_COMMAND_BASE);
	} else {
		e = core_table(nr);
		if (!node.ours && nr >= 0x09 && nr <= 0x0b)
			e = {0, 0, nullptr}; // that driver has no GEM
		if (!node.ours && (nr == 0x2d || nr == 0x2e))
			e = {0, 0, nullptr};
	}
	// Counted before any check, so refused requests also appear in the total that do_get_client
	// reports.
	f.iocs++;
	last_gpu_activity = Clock::now();
	if (!e.fn)
		return -EINVAL;
	if (f.render && !(e.perm & RENDER))
		return -EACCES;
	if (!f.render && (e.perm & AUTH) && !f.auth)
		return -EACCES;
	if ((e.perm & MASTER) && !f.master)
		return -EACCES;
	// A file that is already master may repeat the set-master request without being root;
	// do_set_master then simply succeeds.
	if ((e.perm & ROOT) && c.uid != 0 && !(nr == 0x1e && f.master))
		return -EACCES;
	// The kernel's copy: the caller's record, cut or zero-extended to the
	// kernel's size.
	std::vector<char> k(std::max<uint32_t>(e.size, usize) + 8, 0);
	// With a kernel record of 40 bytes and a caller's of 32, 32 are copied in, the last 8 read as
	// zero, and 32 are copied back, so the caller's memory beyond its own record is never written.
	uint32_t n = std::min(e.size, usize);
	// The record may have come along with the request, which saves reading it from the caller's
	// memory.
	bool inline_rec = in_len == usize && in_len >= n;
	// Bit 0 of the direction means the caller supplies data, bit 1 that it expects some. Without
	// bit 0 the handler sees a record of zeros.
	if ((dir & 1) && n) {
		if (inline_rec)
			memcpy(k.data(), in, n);
		else if (user_read(c.pid, arg, k.data(), n) != 0)
			return -EFAULT;
	}
	Ctx x{*this, c, f, k.data(), rp, out_fd};
	long r = e.fn(x);
	// The record goes back even when the handler failed: do_wait relies on this to return a
	// remaining time of 0 together with -ETIME. a[3] is set here, so handlers may use only a[0] to
	// a[2].
	if ((dir & 2) && n && inline_rec && n <= kInlineMax) {
		memcpy(rp.data, k.data(), n);
		rp.a[3] = n;
	} else if ((dir & 2) && n && user_write(c.pid, arg, k.data(), n) != 0) {
		// The request fails as a whole, so a descriptor the handler opened is closed and its
		// action withdrawn; otherwise it would leak or still be handed over.
		if (out_fd >= 0) {
			close(out_fd);
			out_fd = -1;
			rp.action = ACT_NONE;
		}
		return -EFAULT;
	}
	return r;
}

long Model::mmap_lookup(File &f, uint64_t offset, uint64_t len, Reply &rp, int &out_fd)
{
	if (f.kind != KIND_DRM)
		return -ENODEV;
	// Only objects this file has a handle for are considered, so an offset learnt from another
	// file is of no use alone. The offset must be exactly the object's start, and a shorter length
	// is accepted.
	for (auto &[h, o] : f.handles) {
		if (!o->fake_offset || o->fake_offset != offset)
			continue;
		if (len > o->size)
			return -EINVAL;
		if (o->purged)
			return -EFAULT;
		// From now on the object counts as having pages, so do_madvise no longer purges it at once
		// when it is declared not needed.
		o->has_pages = true;
		if (o->userptr) {
			// The aperture shows the user pages as they are now.
			int fd = memfd_create("zq70-userptr-view", MFD_CLOEXEC);
			if (fd < 0 || ftruncate(fd, static_cast<off_t>(o->size)) != 0)
				return -ENOMEM;
			std::vector<char> tmp(o->size);
			if (user_read(o->upid, o->uaddr, tmp.data(), o->size) != 0 ||
			    pwrite(fd, tmp.data(), tmp.size(), 0) != static_cast<ssize_t>(tmp.size())) {
				close(fd);
				return -EFAULT;
			}
			out_fd = fd;
		} else {
			// The aperture: the GPU's store, detiled for a tiled object.
			out_fd = gtt_view_fd(*o);
		}
		rp.a[0] = 0;
		return out_fd < 0 ? -EMFILE : 0;
	}
	// An offset no object of this file owns.
	return -EACCES;
}

} // namespace emu
