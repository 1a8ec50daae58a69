// The machine's /sys: the node tree and the FUSE engine over it.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include "sysfs/tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "core/model.h"

namespace emu {

namespace {

struct Node {
	enum Type { DIR, FILE, LINK, HOST } type = DIR;
	mode_t mode = 0755;
	std::map<std::string, std::shared_ptr<Node>> kids;
	std::string target; // LINK; HOST: path under the host's /sys
	SysfsFile file;     // FILE
	// A sysfs attribute (not a debugfs file): the kernel hands its store
	// one page at most and refuses a longer write whole (E2BIG), so that
	// a write the filesystem splits is refused whatever its alignment.
	bool one_page = false;
};
using NodeRef = std::shared_ptr<Node>;

// One open of a file: the host's descriptor for the pass-through, or the
// model's node with what its first read produced.
struct Handle {
	int host_fd = -1;
	NodeRef node;
	std::string buf;
	bool have = false;
};

constexpr size_t kPage = 4096;

Model *g_m;
NodeRef g_root;
int g_host_sys = -1;
struct fuse *g_fuse;
std::thread g_thread;

NodeRef dir_at(const std::string &path)
{
	NodeRef n = g_root;
	size_t i = 0;
	while (i < path.size()) {
		size_t j = path.find('/', i);
		if (j == std::string::npos)
			j = path.size();
		std::string part = path.substr(i, j - i);
		i = j + 1;
		if (part.empty())
			continue;
		auto &k = n->kids[part];
		if (!k)
			k = std::make_shared<Node>();
		n = k;
	}
	return n;
}

NodeRef add_node(const std::string &path)
{
	size_t s = path.rfind('/');
	NodeRef d = dir_at(s == std::string::npos ? "" : path.substr(0, s));
	auto n = std::make_shared<Node>();
	d->kids[s == std::string::npos ? path : path.substr(s + 1)] = n;
	return n;
}

// Resolve a FUSE path: the node, and for the host pass-through the rest of
// the path under the host's /sys.
NodeRef resolve(const char *path, std::string &host)
{
	NodeRef n = g_root;
	std::string p = path;
	size_t i = 1;
	while (i <= p.size() && i < p.size()) {
		size_t j = p.find('/', i);
		if (j == std::string::npos)
			j = p.size();
		std::string part = p.substr(i, j - i);
		i = j + 1;
		if (part.empty())
			continue;
		if (n->type == Node::HOST) {
			host += "/" + part;
			continue;
		}
		if (n->type != Node::DIR)
			return nullptr;
		auto it = n->kids.find(part);
		if (it == n->kids.end())
			return nullptr;
		n = it->second;
		if (n->type == Node::HOST)
			host = n->target;
	}
	return n;
}

Handle *handle_of(struct fuse_file_info *fi) { return reinterpret_cast<Handle *>(fi->fh); }

// A handler's request context: the caller of the FUSE request, and the
// model lock held for it.
template <typename F>
auto with_ctx(F &&f)
{
	std::unique_lock<std::mutex> lk(g_m->mu);
	const struct fuse_context *fc = fuse_get_context();
	Ctx x{*g_m, lk, fc ? fc->pid : 0, fc ? fc->uid : 0, 0, nullptr};
	return f(x);
}

// How a read of a stream file waits: on the model's condition as any sysfs
// request, giving up with EINTR once the kernel tells that the caller was
// interrupted, as the kernel's own interruptible waits do (otherwise a
// program's timer signal could not end a read that waits for ever).
struct FuseWaiter final : Waiter {
	int wait(Model &m, std::unique_lock<std::mutex> &lk, uint64_t, const std::function<bool()> &ready,
		 const Clock::time_point *deadline) override
	{
		for (;;) {
			if (fuse_interrupted())
				return -EINTR;
			auto slice = Clock::now() + std::chrono::milliseconds(10);
			if (deadline && *deadline < slice)
				slice = *deadline;
			Ctx plain{m, lk};
			if (plain.block(ready, &slice) == 0)
				return 0;
			if (deadline && *deadline <= Clock::now())
				return -ETIME;
		}
	}
};

// ---- FUSE operations ----------------------------------------------------------

void *op_init(struct fuse_conn_info *, struct fuse_config *cfg)
{
	cfg->entry_timeout = 0;
	cfg->attr_timeout = 0;
	cfg->negative_timeout = 0;
	cfg->direct_io = 1;
	cfg->kernel_cache = 0;
	cfg->use_ino = 0;
	return nullptr;
}

int op_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
	std::string host;
	NodeRef n = resolve(path, host);
	if (!n)
		return -ENOENT;
	memset(st, 0, sizeof *st);
	if (n->type == Node::HOST) {
		if (fstatat(g_host_sys, host.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0)
			return -errno;
		st->st_mode &= ~0222;
		return 0;
	}
	st->st_nlink = 1;
	switch (n->type) {
	case Node::DIR:
		st->st_mode = S_IFDIR | n->mode;
		st->st_nlink = 2;
		break;
	case Node::LINK: st->st_mode = S_IFLNK | 0777; break;
	default:
		st->st_mode = S_IFREG | n->mode;
		st->st_size = static_cast<off_t>(n->file.size);
		break;
	}
	return 0;
}

int op_readlink(const char *path, char *buf, size_t size)
{
	std::string host;
	NodeRef n = resolve(path, host);
	if (!n)
		return -ENOENT;
	if (n->type == Node::HOST) {
		ssize_t k = readlinkat(g_host_sys, host.c_str(), buf, size - 1);
		if (k < 0)
			return -errno;
		buf[k] = 0;
		return 0;
	}
	if (n->type != Node::LINK)
		return -EINVAL;
	snprintf(buf, size, "%s", n->target.c_str());
	return 0;
}

int op_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
	       enum fuse_readdir_flags)
{
	std::string host;
	NodeRef n = resolve(path, host);
	if (!n)
		return -ENOENT;
	fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
	fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
	if (n->type == Node::HOST) {
		int fd = openat(g_host_sys, host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			return -errno;
		DIR *d = fdopendir(fd);
		if (!d) {
			close(fd);
			return -ENOTDIR;
		}
		while (struct dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
				fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
		closedir(d);
		return 0;
	}
	if (n->type != Node::DIR)
		return -ENOTDIR;
	for (auto &[name, k] : n->kids)
		fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
	return 0;
}

int op_open(const char *path, struct fuse_file_info *fi)
{
	std::string host;
	NodeRef n = resolve(path, host);
	if (!n)
		return -ENOENT;
	fi->direct_io = 1;
	fi->keep_cache = 0;
	auto h = std::make_unique<Handle>();
	if (n->type == Node::HOST) {
		if ((fi->flags & O_ACCMODE) != O_RDONLY)
			return -EACCES;
		h->host_fd = openat(g_host_sys, host.c_str(), O_RDONLY | O_CLOEXEC);
		if (h->host_fd < 0)
			return -errno;
		fi->fh = reinterpret_cast<uint64_t>(h.release());
		return 0;
	}
	if (n->type != Node::FILE)
		return -EISDIR;
	int acc = fi->flags & O_ACCMODE;
	if ((acc == O_WRONLY || acc == O_RDWR) && !n->file.store)
		return -EACCES;
	if ((acc == O_RDONLY || acc == O_RDWR) && !n->file.show && !n->file.read)
		return -EACCES;
	if (n->file.open) {
		int r = with_ctx([&](Ctx &x) { return n->file.open(x, fi->flags); });
		if (r < 0)
			return r;
	}
	h->node = n;
	fi->fh = reinterpret_cast<uint64_t>(h.release());
	return 0;
}

int op_release(const char *, struct fuse_file_info *fi)
{
	std::unique_ptr<Handle> h(handle_of(fi));
	if (!h)
		return 0;
	if (h->host_fd >= 0) {
		close(h->host_fd);
		return 0;
	}
	if (h->node && h->node->file.release)
		with_ctx([&](Ctx &x) {
			h->node->file.release(x);
			return 0;
		});
	return 0;
}

int op_read(const char *, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
	Handle *h = handle_of(fi);
	if (!h)
		return -EBADF;
	if (h->host_fd >= 0) {
		ssize_t k = pread(h->host_fd, buf, size, off);
		return k < 0 ? -errno : static_cast<int>(k);
	}
	if (h->node && h->node->file.read) {
		FuseWaiter w;
		ssize_t k = with_ctx([&](Ctx &x) {
			x.waiter = &w;
			x.nonblock = fi->flags & O_NONBLOCK;
			return h->node->file.read(x, buf, size);
		});
		return static_cast<int>(k);
	}
	if (!h->node || !h->node->file.show)
		return -EINVAL;
	// A read from the start shows the file anew; one further on continues
	// what the open's last read from the start showed.
	if (off == 0 || !h->have) {
		h->buf = with_ctx([&](Ctx &x) { return h->node->file.show(x); });
		h->have = true;
	}
	if (static_cast<size_t>(off) >= h->buf.size())
		return 0;
	size_t k = std::min(size, h->buf.size() - static_cast<size_t>(off));
	memcpy(buf, h->buf.data() + off, k);
	return static_cast<int>(k);
}

int op_write(const char *, const char *buf, size_t size, off_t, struct fuse_file_info *fi)
{
	Handle *h = handle_of(fi);
	if (!h || !h->node || !h->node->file.store)
		return -EACCES;
	if (h->node->one_page && size > kPage)
		return -E2BIG;
	int r = with_ctx([&](Ctx &x) { return h->node->file.store(x, std::string(buf, size)); });
	return r < 0 ? r : static_cast<int>(size);
}

int op_truncate(const char *path, off_t, struct fuse_file_info *)
{
	std::string host;
	NodeRef n = resolve(path, host);
	if (!n)
		return -ENOENT;
	return n->type == Node::FILE && n->file.store ? 0 : -EACCES;
}

void build_tree(Model &m)
{
	g_root = std::make_shared<Node>();
	// Each subsystem adds what the machine has of it (the board's list).
	m.hooks.add_sysfs(m);
	// The CPUs are the host's, read-only.
	sysfs_add_host_dir("devices/system/cpu", "devices/system/cpu");
}

} // namespace

void sysfs_add_file(const std::string &path, SysfsFile f)
{
	NodeRef n = add_node(path);
	n->type = Node::FILE;
	if (!f.mode)
		f.mode = f.store ? (f.show || f.read ? 0644 : 0200) : 0444;
	n->mode = f.mode;
	n->file = std::move(f);
	n->one_page = path.rfind("kernel/debug/", 0) != 0;
}

void sysfs_add_link(const std::string &path, const std::string &target)
{
	NodeRef n = add_node(path);
	n->type = Node::LINK;
	n->mode = 0777;
	n->target = target;
}

void sysfs_add_dir(const std::string &path) { dir_at(path); }

void sysfs_add_host_dir(const std::string &path, const std::string &host_path)
{
	NodeRef n = dir_at(path);
	n->type = Node::HOST;
	n->target = host_path;
}

void sysfs_add_attrs(const std::string &dir, std::initializer_list<SysfsAttr> rows)
{
	for (const SysfsAttr &a : rows) {
		SysfsFile f;
		f.mode = a.mode;
		if (a.show)
			f.show = [show = a.show](Ctx &x) { return show(x.m); };
		if (a.store)
			f.store = [store = a.store](Ctx &x, const std::string &s) { return store(x.m, s); };
		sysfs_add_file(dir + "/" + a.name, std::move(f));
	}
}

std::string sysfs_trim(const std::string &s)
{
	size_t e = s.size();
	while (e > 0 && (s[e - 1] == '\n' || s[e - 1] == '\0' || s[e - 1] == ' '))
		e--;
	return s.substr(0, e);
}

int sysfs_parse_bool(const std::string &s, bool &out)
{
	if (s.empty())
		return -EINVAL;
	switch (s[0]) {
	case 'y':
	case 'Y':
	case '1': out = true; return 0;
	case 'n':
	case 'N':
	case '0': out = false; return 0;
	}
	return -EINVAL;
}

int sysfs_parse_u64(const std::string &s, uint64_t &out)
{
	std::string t = sysfs_trim(s);
	if (t.empty())
		return -EINVAL;
	char *end;
	errno = 0;
	out = strtoull(t.c_str(), &end, 0);
	if (errno || *end)
		return -EINVAL;
	return 0;
}

int sysfs_kstrtoll(const std::string &s, unsigned base, long long &out)
{
	// The store gets a C string: what follows a NUL is not seen.
	const char *p = s.c_str();
	bool neg = *p == '-';
	if (neg)
		p++;
	else if (*p == '+')
		p++;
	if (base == 0)
		base = p[0] == '0' && (p[1] == 'x' || p[1] == 'X') ? 16 : p[0] == '0' ? 8 : 10;
	if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
		p += 2;
	unsigned long long v = 0;
	bool overflow = false;
	const char *start = p;
	for (;; p++) {
		unsigned d;
		char c = *p;
		if (c >= '0' && c <= '9')
			d = static_cast<unsigned>(c - '0');
		else if (c >= 'a' && c <= 'f')
			d = static_cast<unsigned>(c - 'a' + 10);
		else if (c >= 'A' && c <= 'F')
			d = static_cast<unsigned>(c - 'A' + 10);
		else
			break;
		if (d >= base)
			break;
		if (v > (~0ull - d) / base)
			overflow = true;
		v = v * base + d;
	}
	if (p == start)
		return -EINVAL;
	if (overflow)
		return -ERANGE;
	// One newline may end the number; nothing else may follow it.
	if (*p == '\n')
		p++;
	if (*p)
		return -EINVAL;
	if (neg ? v > (1ull << 63) : v > static_cast<unsigned long long>(LLONG_MAX))
		return -ERANGE;
	out = neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
	return 0;
}

std::string sysfs_hex(uint32_t v, int digits)
{
	char b[32];
	snprintf(b, sizeof b, "0x%0*x\n", digits, v);
	return b;
}

bool sysfs_mount(Model &m, int host_sys_fd, std::string &err)
{
	g_m = &m;
	g_host_sys = host_sys_fd;
	build_tree(m);
	static struct fuse_operations ops;
	ops.init = op_init;
	ops.getattr = op_getattr;
	ops.readlink = op_readlink;
	ops.readdir = op_readdir;
	ops.open = op_open;
	ops.release = op_release;
	ops.read = op_read;
	ops.write = op_write;
	ops.truncate = op_truncate;
	const char *argv[] = {"zq70-emu", "-o", "allow_other,fsname=sysfs,subtype=zq70emu", nullptr};
	struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
	g_fuse = fuse_new(&args, &ops, sizeof ops, nullptr);
	// fuse_new may have rewritten the list into a copy of its own.
	fuse_opt_free_args(&args);
	if (!g_fuse) {
		err = "fuse_new failed";
		return false;
	}
	if (fuse_mount(g_fuse, "/sys") != 0) {
		err = "cannot mount the machine's /sys";
		fuse_destroy(g_fuse);
		g_fuse = nullptr;
		return false;
	}
	g_thread = std::thread([] { fuse_loop_mt(g_fuse, 0); });
	return true;
}

namespace {

// The kernel's number of the connection behind the machine's /sys, as the
// FUSE control filesystem names its directory: from the mount table, so
// that nothing asks the filesystem itself. 0: not found.
unsigned long sysfs_connection()
{
	FILE *f = fopen("/proc/self/mountinfo", "re");
	if (!f)
		return 0;
	char line[4096];
	unsigned long dev = 0;
	while (!dev && fgets(line, sizeof line, f)) {
		unsigned maj, min;
		char point[1024], type[256];
		// id parent major:minor root point options [optional...] - type source ...
		if (sscanf(line, "%*u %*u %u:%u %*s %1023s", &maj, &min, point) != 3 || strcmp(point, "/sys") != 0)
			continue;
		const char *sep = strstr(line, " - ");
		if (sep && sscanf(sep + 3, "%255s", type) == 1 && strncmp(type, "fuse", 4) == 0)
			dev = (static_cast<unsigned long>(maj) << 20) | min;
	}
	fclose(f);
	return dev;
}

// Ends the connection whatever waits on it: a thread left inside a request
// to the filesystem once its loop is gone would otherwise keep the process
// from ever exiting.
void abort_connection(unsigned long dev)
{
	if (!dev || !g_m)
		return;
	std::string dir = g_m->run_dir + "/fusectl";
	mkdir(dir.c_str(), 0700);
	if (mount("fusectl", dir.c_str(), "fusectl", 0, nullptr) != 0)
		return;
	std::string abort_file = dir + "/" + std::to_string(dev) + "/abort";
	int fd = open(abort_file.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd >= 0) {
		if (write(fd, "1", 1) < 0) {
		}
		close(fd);
	}
	umount2(dir.c_str(), MNT_DETACH);
}

} // namespace

void sysfs_unmount()
{
	if (!g_fuse)
		return;
	// Detaching the machine's /sys ends the connection: the loop's workers
	// see it and the loop returns. Only then is the device closed
	// (fuse_unmount finds the connection ended and just closes it), never
	// while a worker may still be reading from it. The detach takes the
	// resource files bound over the tree with it. Before the detach, the
	// connection is aborted: a thread still inside a request (which would
	// keep the connection alive past the detach, and the process from
	// exiting) gets its error, and the loop ends. After the detach its
	// number may already be another run's.
	abort_connection(sysfs_connection());
	fuse_exit(g_fuse);
	umount2("/sys", MNT_DETACH);
	if (g_thread.joinable())
		g_thread.join();
	fuse_unmount(g_fuse);
	fuse_destroy(g_fuse);
	g_fuse = nullptr;
}

} // namespace emu
