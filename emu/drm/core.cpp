// The DRM core's requests, answered as the kernel answers them: version,
// clients, master and authentication, capabilities, and the GEM names and
// PRIME buffers every DRM driver shares.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/model.h"
#include "core/nodes.h"
#include "core/usermem.h"
#include "drm/drm.h"
#include "zq70_drm.h"

namespace emu {

using namespace proto;

namespace {

constexpr const char *kDate = "20140905";
constexpr const char *kDesc = "Zelto Graphics";

// Copies at most the caller's length of s, without a terminating zero, then sets len to the full
// length. A caller giving 4 for the 8-character kDate gets "2014" and a length of 8; one giving 0
// gets just the length, so it can size its buffer and ask again.
long put_string(DrmReq &x, const char *s, uint64_t ptr, uint64_t &len)
{
	uint64_t full = strlen(s);
	uint64_t n = std::min<uint64_t>(len, full);
	// Set before the copy, so the full length is reported even when the write fails.
	len = full;
	if (n && user_write(x.x.pid, ptr, s, n) != 0)
		return -EFAULT;
	return 0;
}

long do_version(DrmReq &x)
{
	auto &v = x.rec<drm_version>();
	const DrmNode &n = x.m.drm.nodes[drm_file(x.f).node];
	v.version_major = 1;
	v.version_minor = 6;
	v.version_patchlevel = 0;
	uint64_t nl = v.name_len, dl = v.date_len, el = v.desc_len;
	const char *name = n.driver.c_str();
	long r = put_string(x, name, reinterpret_cast<uint64_t>(v.name), nl);
	// The first failed copy skips the later ones, whose lengths then go back as the caller gave
	// them.
	if (!r)
		r = put_string(x, kDate, reinterpret_cast<uint64_t>(v.date), dl);
	if (!r)
		r = put_string(x, n.ours ? kDesc : "Another driver", reinterpret_cast<uint64_t>(v.desc), el);
	v.name_len = nl;
	v.date_len = dl;
	v.desc_len = el;
	return r;
}

// Answers for the idx-th open file on the caller's device, whichever of its nodes that file came
// through. A caller walks idx up from 0 until -EINVAL marks the end of the list.
long do_get_client(DrmReq &x)
{
	auto &cl = x.rec<drm_client>();
	node_reap_closed(x.m);
	int dev = x.m.drm.nodes[drm_file(x.f).node].device;
	if (cl.idx < 0)
		return -EINVAL;
	if (x.m.faults.inject(Fault::ClientListEndless)) {
		// Every index is some other authenticated client, without end.
		cl.auth = 1;
		cl.pid = 1;
		cl.uid = 0;
		cl.magic = 0;
		cl.iocs = 0;
		return 0;
	}
	int i = 0;
	for (auto &[id, f] : x.m.files) { // files are kept in open order
		if (f->ops != &kDrmNode || x.m.drm.nodes[drm_file(*f).node].device != dev)
			continue;
		// Only files that pass the device test are counted: with files on devices 0, 1, 0, index 1
		// asked from device 0 is the third file.
		if (i++ == cl.idx) {
			const DrmFile &d = drm_file(*f);
			cl.auth = d.auth;
			if (x.m.faults.inject(Fault::ClientUnauthenticated)) {
				cl.auth = 0;
			}
			cl.pid = static_cast<unsigned long>(f->pid);
			cl.uid = f->uid;
			cl.magic = d.magic;
			cl.iocs = d.iocs;
			return 0;
		}
	}
	return -EINVAL;
}

// The device's slot holds the id of its master file, 0 when there is none, and must agree with
// that file's master flag; do_drop_master clears both.
long do_set_master(DrmReq &x)
{
	DrmFile &d = drm_file(x.f);
	uint64_t &m = x.m.drm.device_master[x.m.drm.nodes[d.node].device];
	// Comes before the slot test, which would otherwise refuse a master asking again, as the slot
	// then holds its own id.
	if (d.master)
		return 0;
	if (m != 0)
		return -EINVAL;
	m = x.f.id;
	d.master = true;
	d.auth = true;
	return 0;
}

long do_drop_master(DrmReq &x)
{
	DrmFile &d = drm_file(x.f);
	uint64_t &m = x.m.drm.device_master[x.m.drm.nodes[d.node].device];
	if (!d.master)
		return -EINVAL;
	// The auth flag that do_set_master gave stays: a former master is still authenticated.
	d.master = false;
	m = 0;
	return 0;
}

long do_get_magic(DrmReq &x)
{
	auto &a = x.rec<drm_auth>();
	DrmFile &d = drm_file(x.f);
	// A file keeps one magic however often it asks, until do_auth_magic uses it up; the next
	// request then draws a new number.
	if (!d.magic)
		d.magic = x.m.drm.next_magic++;
	a.magic = d.magic;
	return 0;
}

long do_auth_magic(DrmReq &x)
{
	auto &a = x.rec<drm_auth>();
	int dev = x.m.drm.nodes[drm_file(x.f).node].device;
	for (auto &[id, f] : x.m.files) {
		if (f->ops != &kDrmNode)
			continue;
		DrmFile &d = drm_file(*f);
		// Zero means no magic is outstanding, so a request for magic 0 must not match a file that
		// never asked for one.
		if (x.m.drm.nodes[d.node].device == dev && d.magic && d.magic == a.magic) {
			d.auth = true;
			// A magic works once: presenting it again finds no file and gets -EINVAL.
			d.magic = 0;
			return 0;
		}
	}
	return -EINVAL;
}

long do_get_cap(DrmReq &x)
{
	auto &c = x.rec<drm_get_cap>();
	bool ours = x.m.drm.nodes[drm_file(x.f).node].ours;
	switch (c.capability) {
	// The two PRIME bits, import and export.
	case DRM_CAP_PRIME: c.value = ours ? 3 : 0; return 0;
	case DRM_CAP_TIMESTAMP_MONOTONIC: c.value = x.m.drm.timestamp_monotonic ? 1 : 0; return 0;
	}
	// The capabilities above are answered on any node; those below belong to mode setting, and a
	// render node gets -EINVAL for them as for an unknown one.
	if (drm_file(x.f).render)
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

long do_set_client_cap(DrmReq &x)
{
	auto &c = x.rec<drm_set_client_cap>();
	// Both capabilities are switches: 1 turns one on and 0 off again. Other values are refused
	// before the capability is looked at.
	if (c.value > 1)
		return -EINVAL;
	switch (c.capability) {
	case DRM_CLIENT_CAP_STEREO_3D: drm_file(x.f).cap_stereo = c.value; return 0;
	case DRM_CLIENT_CAP_UNIVERSAL_PLANES:
		if (!x.m.drm.universal_planes)
			return -EINVAL;
		drm_file(x.f).cap_universal = c.value;
		return 0;
	}
	return -EINVAL;
}

long do_gem_close(DrmReq &x)
{
	return drm_handle_delete(x.f, x.rec<drm_gem_close>().handle) ? 0 : -EINVAL;
}

long do_gem_flink(DrmReq &x)
{
	auto &fl = x.rec<drm_gem_flink>();
	DrmObjectRef o = drm_handle_lookup(x.f, fl.handle);
	if (!o)
		return -ENOENT;
	fl.name = drm_flink(x.m.drm, o);
	return 0;
}

// The new handle belongs to the calling file. Unlike do_prime_to_handle, this neither consults nor
// fills the file's prime map.
long do_gem_open(DrmReq &x)
{
	auto &op = x.rec<drm_gem_open>();
	DrmObjectRef o = drm_open_name(x.m.drm, op.name);
	if (!o)
		return -ENOENT;
	op.handle = drm_handle_create(x.f, o);
	op.size = o->object_size();
	return 0;
}

long do_prime_to_fd(DrmReq &x)
{
	auto &p = x.rec<drm_prime_handle>();
	if (p.flags & ~static_cast<uint32_t>(DRM_CLOEXEC | DRM_RDWR))
		return -EINVAL;
	DrmObjectRef o = drm_handle_lookup(x.f, p.handle);
	if (!o)
		return -ENOENT;
	// A negative result is already an error code and is passed on as it is.
	int fd = o->export_fd();
	if (fd < 0)
		return fd;
	x.out_fd = fd;
	// Remembered so that importing this buffer back into the same file yields this handle. emplace
	// leaves an existing entry alone, so the first handle recorded for an object stays.
	drm_file(x.f).prime.emplace(o.get(), p.handle);
	// p.fd is not filled in here: the reply carries the descriptor, the offset of the field its
	// number belongs in, and whether it is close-on-exec.
	x.rp.action = ACT_FD_AT;
	x.rp.a[0] = offsetof(drm_prime_handle, fd);
	x.rp.a[1] = (p.flags & DRM_CLOEXEC) ? 1 : 0;
	return 0;
}

long do_prime_to_handle(DrmReq &x)
{
	auto &p = x.rec<drm_prime_handle>();
	char path[64];
	// The descriptor number means something only in the calling process, so it is resolved through
	// that process's /proc entry. stat follows the link to the open file, whose inode number then
	// finds the object.
	snprintf(path, sizeof path, "/proc/%d/fd/%d", x.x.pid, p.fd);
	struct stat st;
	if (p.fd < 0 || stat(path, &st) != 0)
		return -EBADF;
	DrmObjectRef o = x.m.drm.prime_find(x.m, st.st_ino);
	if (!o)
		return -EINVAL;
	std::map<DrmObject *, uint32_t> &prime = drm_file(x.f).prime;
	// A buffer this file has already exported or imported comes back under its recorded handle, so
	// repeated imports don't pile up handles.
	auto pr = prime.find(o.get());
	if (pr != prime.end()) {
		p.handle = pr->second;
		return 0;
	}
	p.handle = drm_handle_create(x.f, o);
	prime[o.get()] = p.handle;
	return 0;
}

long do_wait_vblank(DrmReq &x) { return x.m.drm.wait_vblank(x); }

// Builds the table indexed by request number: DRM_IOCTL_VERSION, number 0, fills slot 0. Numbers
// without a row stay zeroed, with a null handler.
constexpr std::array<DrmIoctl, kDrmCoreRequests> core_table()
{
	std::array<DrmIoctl, kDrmCoreRequests> t{};
	auto row = [&](unsigned long code, const char *name, uint32_t size, unsigned perm, DrmHandler fn) {
		t[_IOC_NR(code)] = {name, size, perm, fn};
	};
	row(DRM_IOCTL_VERSION, "VERSION", sizeof(drm_version), DRM_RENDER, do_version);
	row(DRM_IOCTL_GET_MAGIC, "GET_MAGIC", sizeof(drm_auth), 0, do_get_magic);
	row(DRM_IOCTL_GET_CLIENT, "GET_CLIENT", sizeof(drm_client), 0, do_get_client);
	row(DRM_IOCTL_GEM_CLOSE, "GEM_CLOSE", sizeof(drm_gem_close), DRM_RENDER | DRM_GEM, do_gem_close);
	row(DRM_IOCTL_GEM_FLINK, "GEM_FLINK", sizeof(drm_gem_flink), DRM_AUTH | DRM_GEM, do_gem_flink);
	row(DRM_IOCTL_GEM_OPEN, "GEM_OPEN", sizeof(drm_gem_open), DRM_AUTH | DRM_GEM, do_gem_open);
	row(DRM_IOCTL_GET_CAP, "GET_CAP", sizeof(drm_get_cap), DRM_RENDER, do_get_cap);
	row(DRM_IOCTL_WAIT_VBLANK, "WAIT_VBLANK", sizeof(drm_wait_vblank), 0, do_wait_vblank);
	row(DRM_IOCTL_SET_CLIENT_CAP, "SET_CLIENT_CAP", sizeof(drm_set_client_cap), 0, do_set_client_cap);
	row(DRM_IOCTL_AUTH_MAGIC, "AUTH_MAGIC", sizeof(drm_auth), DRM_AUTH | DRM_MASTER, do_auth_magic);
	// SET_MASTER and DROP_MASTER carry no record, hence size 0; their handlers work from the
	// calling file alone.
	row(DRM_IOCTL_SET_MASTER, "SET_MASTER", 0, DRM_ROOT, do_set_master);
	row(DRM_IOCTL_DROP_MASTER, "DROP_MASTER", 0, DRM_ROOT, do_drop_master);
	row(DRM_IOCTL_PRIME_HANDLE_TO_FD, "PRIME_HANDLE_TO_FD", sizeof(drm_prime_handle),
	    DRM_AUTH | DRM_RENDER | DRM_GEM, do_prime_to_fd);
	row(DRM_IOCTL_PRIME_FD_TO_HANDLE, "PRIME_FD_TO_HANDLE", sizeof(drm_prime_handle),
	    DRM_AUTH | DRM_RENDER | DRM_GEM, do_prime_to_handle);
	return t;
}

} // namespace

// A const at namespace scope is private to its source file by default; extern lets other files
// link to the table.
extern const std::array<DrmIoctl, kDrmCoreRequests> kDrmCoreTable = core_table();

} // namespace emu
