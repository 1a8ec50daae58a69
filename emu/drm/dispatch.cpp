// The DRM nodes: opening one (the first opener of a primary node is
// master), the last close, and the ioctl dispatch through the request
// tables, with the kernel's checks of who may make each request and its copy
// of the caller's record.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/model.h"
#include "core/nodes.h"
#include "core/usermem.h"
#include "drm/desc.h"
#include "drm/drm.h"
#include "zq70_drm.h"

namespace emu {

using namespace proto;

void drm_init(Model &m)
{
	DrmState &d = m.drm;
	// One DRM device for our GPU (index 0), one per other driver's node.
	d.device_master.push_back(0);
	for (const CardDesc &c : m.machine.drm.cards) {
		bool ours = c.driver == "zq70";
		int dev = 0;
		if (!ours) {
			dev = static_cast<int>(d.device_master.size());
			d.device_master.push_back(0);
		}
		d.nodes.push_back({c.index, false, ours, c.driver, dev});
		if (c.render)
			d.nodes.push_back({128 + c.index, true, ours, c.driver, dev});
	}
}

int drm_block(DrmReq &r, const std::function<bool()> &ready, const Clock::time_point *deadline)
{
	uint64_t id = r.f.id;
	int e = r.x.block(ready, deadline);
	if (!r.m.file(id))
		return -EBADF;
	return e;
}

namespace {

bool parse_index(const std::string &s, const char *prefix, int &out)
{
	size_t n = strlen(prefix);
	if (s.compare(0, n, prefix) != 0 || s.size() == n || s.size() - n > 6)
		return false;
	for (size_t i = n; i < s.size(); i++)
		if (s[i] < '0' || s[i] > '9')
			return false;
	out = std::stoi(s.substr(n));
	return true;
}

long drm_open(Ctx &x, File &f, const std::string &path, int, Reply &rp)
{
	Model &m = x.m;
	int idx = -1;
	bool render = parse_index(path, "/dev/dri/renderD", idx);
	if (!render && !parse_index(path, "/dev/dri/card", idx))
		return -ENOENT;
	int node = -1;
	for (size_t i = 0; i < m.drm.nodes.size(); i++)
		if (m.drm.nodes[i].minor == idx && m.drm.nodes[i].render == render)
			node = static_cast<int>(i);
	if (node < 0)
		return -ENOENT;
	const DrmNode &n = m.drm.nodes[node];
	auto d = std::make_shared<DrmFile>();
	d->node = node;
	d->minor = n.minor;
	d->render = n.render;
	rp.a[1] = makedev(226, static_cast<unsigned>(d->minor));
	if (n.render) {
		d->auth = true;
	} else {
		// The first opener of a primary node is master; root's files are
		// authenticated from the start.
		uint64_t &master = m.drm.device_master[n.device];
		if (master == 0) {
			master = f.id;
			d->master = true;
		}
		d->auth = d->master || f.uid == 0;
	}
	f.priv = std::move(d);
	if (n.ours)
		m.drm.open_file(m, f);
	m.drm.activity(m);
	return 0;
}

void drm_release(Model &m, File &f)
{
	const DrmNode &n = m.drm.nodes[drm_file(f).node];
	if (m.drm.device_master[n.device] == f.id)
		m.drm.device_master[n.device] = 0;
	if (n.ours)
		m.drm.release_file(m, f);
	drm_release_handles(f);
}

// The row of a request: the driver's table from DRM_COMMAND_BASE (only on
// our own nodes), the core's below it.
const DrmIoctl *lookup_request(const DrmState &drm, const DrmNode &node, uint32_t nr)
{
	const DrmIoctl *e = nullptr;
	if (nr >= DRM_COMMAND_BASE && nr < DRM_COMMAND_END) {
		if (node.ours && nr - DRM_COMMAND_BASE < kDrmDriverRequests)
			e = &drm.driver_table[nr - DRM_COMMAND_BASE];
	} else if (nr >= kDrmModeFirst && nr < kDrmModeFirst + kDrmModeRequests) {
		if (node.ours)
			e = &drm.mode_table[nr - kDrmModeFirst];
	} else if (nr < kDrmCoreRequests) {
		e = &kDrmCoreTable[nr];
		if (!node.ours && (e->perm & DRM_GEM))
			e = nullptr; // that driver has no GEM
	}
	return e && e->fn ? e : nullptr;
}

long drm_ioctl(Ctx &x, File &f, uint32_t cmd, uint64_t arg, Reply &rp, int &out_fd, const uint8_t *in, uint32_t in_len)
{
	Model &m = x.m;
	if (_IOC_TYPE(cmd) != DRM_IOCTL_BASE)
		return -ENOTTY;
	uint32_t nr = _IOC_NR(cmd);
	uint32_t usize = _IOC_SIZE(cmd);
	uint32_t dir = _IOC_DIR(cmd);
	DrmFile &d = drm_file(f);
	const DrmIoctl *e = lookup_request(m.drm, m.drm.nodes[d.node], nr);
	d.iocs++;
	m.drm.activity(m);
	if (!e)
		return -EINVAL;
	if (d.render && !(e->perm & DRM_RENDER))
		return -EACCES;
	if (!d.render && (e->perm & DRM_AUTH) && !d.auth)
		return -EACCES;
	if ((e->perm & DRM_MASTER) && !d.master)
		return -EACCES;
	if ((e->perm & DRM_ROOT) && x.uid != 0 && !(nr == _IOC_NR(DRM_IOCTL_SET_MASTER) && d.master))
		return -EACCES;
	// The kernel's copy: the caller's whole record as its size says, in
	// and back out, zero-extended to the kernel's size (a record larger
	// than the kernel's is copied whole, so its end must be there).
	std::vector<char> k(std::max<uint32_t>(e->size, usize) + 8, 0);
	uint32_t n = usize;
	bool inline_rec = in_len == usize;
	if ((dir & _IOC_WRITE) && n) {
		if (inline_rec)
			memcpy(k.data(), in, n);
		else if (user_read(x.pid, arg, k.data(), n) != 0)
			return -EFAULT;
	}
	DrmReq r{x, m, f, k.data(), rp, out_fd};
	long ret = e->fn(r);
	m.drm.activity(m);
	if ((dir & _IOC_READ) && n && inline_rec && n <= kInlineMax) {
		memcpy(rp.data, k.data(), n);
		rp.a[3] = n;
	} else if ((dir & _IOC_READ) && n && user_write(x.pid, arg, k.data(), n) != 0) {
		if (out_fd >= 0) {
			close(out_fd);
			out_fd = -1;
			rp.action = ACT_NONE;
		}
		return -EFAULT;
	}
	return ret;
}

long drm_mmap(Ctx &x, File &f, uint64_t offset, uint64_t len, Reply &rp, int &out_fd)
{
	for (auto &[h, o] : drm_file(f).handles) {
		if (!o->fake_offset || o->fake_offset != offset)
			continue;
		long ret = o->map_fd(x.m, len, out_fd);
		// The mapping starts at the descriptor's start (also said when the
		// model ran out of descriptors making it).
		if (ret == 0 || ret == -EMFILE)
			rp.a[0] = 0;
		return ret;
	}
	// An offset no object of this file owns.
	return -EACCES;
}

} // namespace

const NodeKind kDrmNode = {
	.kind = KIND_DRM,
	.name = "drm",
	.open = drm_open,
	.release = drm_release,
	.ioctl = drm_ioctl,
	.mmap = drm_mmap,
};

} // namespace emu
