// The machine's /sys: a FUSE tree that holds exactly what the machine has.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "model.h"
#include "zelto_pciids.h"

namespace emu {

namespace {

// One entry of the tree. The type decides which fields count: kids for DIR, target for LINK and
// HOST, the callbacks and size for FILE. The default is DIR, so a newly made Node is an empty
// directory.
struct Node {
	enum Type { DIR, FILE, LINK, HOST } type = DIR;
	mode_t mode = 0755;
	std::map<std::string, std::shared_ptr<Node>> kids;
	std::string target;                                   // LINK; HOST: path under the host's /sys
	std::function<std::string()> read;                    // FILE
	std::function<int(const std::string &)> write;        // FILE: 0 or -errno
	std::function<int(int flags)> open;                   // FILE: 0 or -errno
	std::function<void()> release;                        // FILE
	std::function<int()> stall;                           // FILE: ms a read takes (under the lock)
	uint64_t size = 4096;                                 // FILE: what stat shows
};
using NodeRef = std::shared_ptr<Node>;

Model *g_m;
// The tree is built before the FUSE thread starts, and the operations look nodes up without a
// lock, so entries must not be added or removed once the file system is served.
NodeRef g_root;
int g_host_sys = -1;
struct fuse *g_fuse;
std::thread g_thread;

// Walks from the root and makes missing directories on the way, so callers can add entries without
// making the parents first, or call it just to have an empty directory. Empty parts are skipped,
// so a trailing slash changes nothing.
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

// The path is relative to /sys and needs a slash, since what precedes the last one names the
// parent. An entry already there under that name is replaced. The node is returned so that callers
// can set its size or hooks.
NodeRef add_file(const std::string &path, std::function<std::string()> rd,
                 std::function<int(const std::string &)> wr = nullptr, mode_t mode = 0)
{
	size_t s = path.rfind('/');
	NodeRef d = dir_at(path.substr(0, s));
	auto n = std::make_shared<Node>();
	n->type = Node::FILE;
	n->read = std::move(rd);
	n->write = std::move(wr);
	// Mode 0 means derive it: 0644 with a writer, 0444 without. A file with no reader then loses
	// its read bits.
	n->mode = mode ? mode : (n->write ? 0644 : 0444);
	if (!n->read)
		n->mode &= ~0444;
	d->kids[path.substr(s + 1)] = n;
	return n;
}

void add_link(const std::string &path, const std::string &target)
{
	size_t s = path.rfind('/');
	NodeRef d = dir_at(path.substr(0, s));
	auto n = std::make_shared<Node>();
	n->type = Node::LINK;
	n->mode = 0777;
	n->target = target;
	d->kids[path.substr(s + 1)] = n;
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
			// Below a HOST node nothing is looked up here. The names are appended, so
			// /devices/system/cpu/cpu0/online becomes devices/system/cpu/cpu0/online, and whether
			// that exists shows when the caller uses it.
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

std::string hexline(uint32_t v, int digits)
{
	char b[32];
	snprintf(b, sizeof b, "0x%0*x\n", digits, v);
	return b;
}

// ---- FUSE operations ----------------------------------------------------------

void *op_init(struct fuse_conn_info *, struct fuse_config *cfg)
{
	// Values change without the kernel's knowledge, so neither names nor attributes may be cached.
	// direct_io also makes reads reach op_read() whatever size stat shows; the default of 4096 is
	// rarely the length of the text.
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
	case Node::DIR: st->st_mode = S_IFDIR | n->mode; st->st_nlink = 2; break;
	case Node::LINK: st->st_mode = S_IFLNK | 0777; break;
	default: st->st_mode = S_IFREG | n->mode; st->st_size = static_cast<off_t>(n->size); break;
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
	if (n->type == Node::HOST) {
		if ((fi->flags & O_ACCMODE) != O_RDONLY)
			return -EACCES;
		int fd = openat(g_host_sys, host.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return -errno;
		// fh tells the two kinds of open file apart: 0 is a modelled file, and a host file holds
		// its descriptor plus one, so that descriptor 0 is still distinct. op_read() and
		// op_release() subtract the one again.
		fi->fh = static_cast<uint64_t>(fd) + 1;
		return 0;
	}
	if (n->type != Node::FILE)
		return -EISDIR;
	// O_RDWR needs both a reader and a writer. The checks come before the open hook, so a refused
	// open leaves no trace in what the hook counts.
	int acc = fi->flags & O_ACCMODE;
	if ((acc == O_WRONLY || acc == O_RDWR) && !n->write)
		return -EACCES;
	if ((acc == O_RDONLY || acc == O_RDWR) && !n->read)
		return -EACCES;
	fi->fh = 0;
	if (n->open) {
		std::lock_guard<std::mutex> lk(g_m->mu);
		return n->open(fi->flags);
	}
	return 0;
}

int op_release(const char *path, struct fuse_file_info *fi)
{
	if (fi->fh) {
		close(static_cast<int>(fi->fh - 1));
		return 0;
	}
	std::string host;
	// FUSE sends one release per successful open, once the last copy of the descriptor is closed,
	// so this hook balances the open hook.
	NodeRef n = resolve(path, host);
	if (n && n->release) {
		std::lock_guard<std::mutex> lk(g_m->mu);
		n->release();
	}
	return 0;
}

int op_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
	if (fi->fh) {
		ssize_t k = pread(static_cast<int>(fi->fh - 1), buf, size, off);
		return k < 0 ? -errno : static_cast<int>(k);
	}
	std::string host;
	NodeRef n = resolve(path, host);
	if (!n || n->type != Node::FILE || !n->read)
		return -EINVAL;
	std::string s;
	int stall_ms = 0;
	{
		// The delay is asked for under the lock but slept without it, so that other requests can
		// go on meanwhile. The text is made after the wait, under the lock again, and shows the
		// state at that time.
		std::lock_guard<std::mutex> lk(g_m->mu);
		if (n->stall)
			stall_ms = n->stall();
	}
	if (stall_ms > 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
	{
		std::lock_guard<std::mutex> lk(g_m->mu);
		s = n->read();
	}
	// The text is made anew per call and off cuts into it: for "350\n", a read at 0 gives 4 bytes
	// and the next one, at 4, gives 0, the end of the file.
	if (static_cast<size_t>(off) >= s.size())
		return 0;
	size_t k = std::min(size, s.size() - static_cast<size_t>(off));
	memcpy(buf, s.data() + off, k);
	return static_cast<int>(k);
}

int op_write(const char *path, const char *buf, size_t size, off_t, struct fuse_file_info *)
{
	std::string host;
	NodeRef n = resolve(path, host);
	if (!n || n->type != Node::FILE || !n->write)
		return -EACCES;
	std::lock_guard<std::mutex> lk(g_m->mu);
	// The offset is ignored: one write call carries one whole value, as in sysfs. The callback
	// gets the bytes with their newline, and success reports the full size so that the caller does
	// not send a rest.
	int r = n->write(std::string(buf, size));
	return r < 0 ? r : static_cast<int>(size);
}

int op_truncate(const char *path, off_t, struct fuse_file_info *)
{
	std::string host;
	NodeRef n = resolve(path, host);
	if (!n)
		return -ENOENT;
	// A shell's > truncates before it writes, so writable files must accept this. Nothing is cut,
	// as the content is generated. Directories, links and host nodes have no write callback and
	// give EACCES.
	return n->write ? 0 : -EACCES;
}

// ---- the tree -------------------------------------------------------------------

// Parses a boolean module parameter as the kernel does.
int parse_bool(const std::string &s, bool &out)
{
	if (s.empty())
		return -EINVAL;
	// Only the first character counts, so "1\n" and "yes" both give true. On an error out keeps
	// its value.
	switch (s[0]) {
	case 'y': case 'Y': case '1': out = true; return 0;
	case 'n': case 'N': case '0': out = false; return 0;
	}
	return -EINVAL;
}

std::string trim(const std::string &s)
{
	size_t e = s.size();
	while (e > 0 && (s[e - 1] == '\n' || s[e - 1] == '\0' || s[e - 1] == ' '))
		e--;
	return s.substr(0, e);
}

int parse_u64(const std::string &s, uint64_t &out)
{
	std::string t = trim(s);
	if (t.empty())
		return -EINVAL;
	char *end;
	// errno is cleared first because strtoull() sets it on overflow but does not reset it. Base 0
	// reads "16", "0x10" and "020" as the same number; a leftover such as the "k" in "16k" is
	// refused through *end.
	errno = 0;
	out = strtoull(t.c_str(), &end, 0);
	if (errno || *end)
		return -EINVAL;
	return 0;
}

std::string pci_config(uint16_t vendor, uint16_t device, uint8_t rev, uint32_t cls,
                       const std::vector<std::pair<uint64_t, uint32_t>> &bars)
{
	std::string c(256, '\0');
	auto put16 = [&](size_t o, uint16_t v) { c[o] = char(v & 0xff); c[o + 1] = char(v >> 8); };
	auto put32 = [&](size_t o, uint32_t v) { put16(o, uint16_t(v)); put16(o + 2, uint16_t(v >> 16)); };
	put16(0, vendor);
	put16(2, device);
	put16(4, 0x0007); // I/O, memory, bus master
	put16(6, 0x0010); // capabilities list
	c[8] = char(rev);
	// The class code goes in lowest byte first: 0x030000 puts 0, 0 and 3 at offsets 9, 10 and 11,
	// the programming interface, subclass and base class.
	c[9] = char(cls & 0xff);
	c[10] = char((cls >> 8) & 0xff);
	c[11] = char((cls >> 16) & 0xff);
	size_t o = 0x10;
	for (auto &[base, flags] : bars) {
		if (o > 0x24)
			break;
		if (flags & 1) {
			put32(o, uint32_t(base) | 1);
			o += 4;
		} else {
			put32(o, uint32_t(base) | 0x4 | (flags & 0x8));
			put32(o + 4, uint32_t(base >> 32));
			o += 8;
		}
	}
	put16(0x2c, vendor);
	put16(0x2e, device);
	c[0x3c] = 16;
	c[0x3d] = 1;
	return c;
}

// A size of 0 marks an unused slot, which keeps the numbering of the slots after it.
struct Bar {
	uint64_t base, size;
	uint32_t kind; // 0 memory, 8 prefetchable memory, 1 I/O
};

std::string resource_text(const std::vector<Bar> &bars)
{
	std::string out;
	char line[80];
	// The position in bars is the line number, and missing or empty slots print as zeros. The end
	// address is inclusive: I/O ports at 0x3000 with size 64 end at 0x303f.
	for (int i = 0; i < 7; i++) {
		uint64_t s = 0, e = 0, fl = 0;
		if (i < static_cast<int>(bars.size()) && bars[i].size) {
			s = bars[i].base;
			e = s + bars[i].size - 1;
			fl = bars[i].kind == 1 ? 0x40101 : (bars[i].kind == 8 ? 0x14220c : 0x140204);
		}
		snprintf(line, sizeof line, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)s,
		         (unsigned long long)e, (unsigned long long)fl);
		out += line;
	}
	return out;
}

struct ResourceFile {
	std::string tmpfs_path;
	std::string sys_path;
	uint64_t size;
};
std::vector<ResourceFile> g_resources;

// With mappable set, memory BARs also get resourceN files, which are queued in g_resources for
// bind_resources(). The callbacks capture copies of the values, as they outlive this call.
void add_pci_function(Model &m, const std::string &slot, uint16_t device, uint32_t cls,
                      std::vector<Bar> bars, bool mappable)
{
	std::string dev = "devices/pci0000:00/" + slot;
	uint16_t vendor = static_cast<uint16_t>(m.machine.vendor_id);
	uint8_t rev = static_cast<uint8_t>(m.machine.revision);
	add_link("bus/pci/devices/" + slot, "../../../" + dev);
	add_file(dev + "/vendor", [=] { return hexline(vendor, 4); });
	add_file(dev + "/device", [=] { return hexline(device, 4); });
	add_file(dev + "/subsystem_vendor", [=] { return hexline(vendor, 4); });
	add_file(dev + "/subsystem_device", [=] { return hexline(device, 4); });
	add_file(dev + "/revision", [=] { return hexline(rev, 2); });
	add_file(dev + "/class", [=] { return hexline(cls, 6); });
	add_file(dev + "/irq", [] { return std::string("16\n"); });
	add_file(dev + "/enable", [] { return std::string("1\n"); });
	std::vector<std::pair<uint64_t, uint32_t>> cb;
	for (auto &b : bars)
		cb.push_back({b.base, b.kind});
	std::string cfg = pci_config(vendor, device, rev, cls, cb);
	add_file(dev + "/config", [cfg] { return cfg; })->size = 256;
	add_file(dev + "/resource", [bars] { return resource_text(bars); });
	if (!mappable)
		return;
	for (size_t i = 0; i < bars.size(); i++) {
		if (!bars[i].size || bars[i].kind == 1)
			continue;
		std::string name = "resource" + std::to_string(i);
		std::string tmp = m.run_dir + "/" + slot + "-" + name;
		// This is a mount point: bind_resources() puts the tmpfs file over it. The two callbacks
		// do nothing, but without them op_open() would refuse the file.
		auto n = add_file(dev + "/" + name, [] { return std::string(); }, [](const std::string &) { return 0; }, 0600);
		n->size = bars[i].size;
		g_resources.push_back({tmp, "/sys/" + dev + "/" + name, bars[i].size});
		if (bars[i].kind == 8) {
			// The _wc name is queued with the same tmpfs file, so both names show the same bytes.
			auto w = add_file(dev + "/" + name + "_wc", [] { return std::string(); }, [](const std::string &) { return 0; }, 0600);
			w->size = bars[i].size;
			g_resources.push_back({tmp, "/sys/" + dev + "/" + name + "_wc", bars[i].size});
		}
	}
}

void add_power_files(Model &m, const std::string &dev, bool gpu)
{
	std::string base = "devices/pci0000:00/" + dev + "/power/";
	add_file(base + "control",
	         [&m, gpu] { return (gpu ? m.gpu_pm_control : m.audio_pm_control) + "\n"; },
	         [&m, gpu](const std::string &s) {
		         // Other words than these two are refused and leave the setting as it was. The
		         // value is stored without its newline, which the reader adds back.
		         std::string t = trim(s);
		         if (t != "auto" && t != "on")
			         return -EINVAL;
		         (gpu ? m.gpu_pm_control : m.audio_pm_control) = t;
		         m.settings_changed[gpu ? "gpu_power_control" : "audio_power_control"] = t;
		         if (gpu)
			         m.last_gpu_activity = Clock::now();
		         return 0;
	         });
	add_file(base + "runtime_status", [&m, gpu] { return m.runtime_status(gpu); });
	if (!gpu)
		return;
	add_file(base + "autosuspend_delay_ms",
	         [&m] { return std::to_string(m.autosuspend_delay_ms) + "\n"; },
	         [&m](const std::string &s) {
		         if (m.fault("autosuspend-refused")) {
			         m.hit("autosuspend-refused");
			         return -EIO;
		         }
		         std::string t = trim(s);
		         char *end;
		         errno = 0;
		         long v = strtol(t.c_str(), &end, 10);
		         if (t.empty() || *end || errno)
			         return -EINVAL;
		         m.autosuspend_delay_ms = v;
		         m.settings_changed["gpu_autosuspend_delay_ms"] = t;
		         return 0;
	         });
}

// Parses a frequency as the driver does: an unsigned 32-bit number in any
// base, with an optional sign '+' and newline; nothing else.
int parse_mhz(const std::string &s, uint32_t &out)
{
	std::string t = s;
	if (!t.empty() && t.back() == '\n')
		t.pop_back();
	if (!t.empty() && t[0] == '+')
		t.erase(0, 1);
	// strtoull() would itself skip spaces and take a sign, so the first character must be a digit
	// here: "+350\n" gives 350, while " 350", "-5" and "++5" are refused.
	if (t.empty() || !isdigit(static_cast<unsigned char>(t[0])))
		return -EINVAL;
	char *end;
	errno = 0;
	unsigned long long v = strtoull(t.c_str(), &end, 0);
	if (errno || *end || v > 0xffffffffull)
		return -EINVAL;
	out = static_cast<uint32_t>(v);
	return 0;
}

// The card's frequency files and render C-state files.
void add_gt_files(Model &m, const std::string &devdir)
{
	auto mhz = [](uint32_t v) { return std::to_string(v) + "\n"; };
	const Machine &mc = m.machine;
	auto cur = add_file(devdir + "/gt_cur_freq_mhz", [&m, mhz] { return mhz(m.freq_cur()); });
	cur->stall = [&m] {
		if (!m.fault("freq-read-stall"))
			return 0;
		// The fault delays reads only while a limit differs from the hardware's range; at the full
		// range there is no delay and no hit. An empty argument means 2000 ms, "500" means 500.
		if (m.freq_min == m.machine.freq_rpn && m.freq_max == m.machine.freq_rp0)
			return 0;
		m.hit("freq-read-stall");
		const std::string &a = m.machine.faults.at("freq-read-stall");
		return a.empty() ? 2000 : atoi(a.c_str());
	};
	uint32_t rpn = mc.freq_rpn, rp1 = mc.freq_rp1, rp0 = mc.freq_rp0;
	add_file(devdir + "/gt_RPn_freq_mhz", [mhz, rpn] { return mhz(rpn); });
	add_file(devdir + "/gt_RP1_freq_mhz", [mhz, rp1] { return mhz(rp1); });
	add_file(devdir + "/gt_RP0_freq_mhz", [mhz, rp0] { return mhz(rp0); });
	// A limit must lie within the hardware's range and must not cross the
	// other limit.
	for (bool is_min : {true, false}) {
		std::string name = is_min ? "gt_min_freq_mhz" : "gt_max_freq_mhz";
		add_file(devdir + "/" + name,
		         [&m, mhz, is_min] { return mhz(is_min ? m.freq_min : m.freq_max); },
		         [&m, is_min, name](const std::string &s) {
			         uint32_t v;
			         if (parse_mhz(s, v))
				         return -EINVAL;
			         const Machine &mc = m.machine;
			         // With a range of 350 to 1100, writing 300 gives EINVAL.
			         // freq-invalid-accepted reports success but keeps the old limit;
			         // freq-limits-unchecked lets the value go on to the check against the other
			         // limit.
			         if (v < mc.freq_rpn || v > mc.freq_rp0) {
				         if (m.fault("freq-invalid-accepted")) {
					         m.hit("freq-invalid-accepted");
					         return 0; // "accepted", and nothing changes
				         }
				         if (!m.fault("freq-limits-unchecked"))
					         return -EINVAL;
				         m.hit("freq-limits-unchecked");
			         }
			         // Equal limits are allowed. The order of writes matters to callers: to go
			         // from 350-600 to 700-900 the maximum must be written first, as a minimum of
			         // 700 above 600 is refused.
			         if (is_min ? v > m.freq_max : v < m.freq_min)
				         return -EINVAL;
			         (is_min ? m.freq_min : m.freq_max) = v;
			         m.settings_changed[name] = std::to_string(v);
			         return 0;
		         });
	}
	std::string pw = devdir + "/power/";
	int enable = mc.rc6_enable;
	add_file(pw + "rc6_enable", [enable] { return std::to_string(enable) + "\n"; });
	add_file(pw + "rc6_residency_ms", [&m] { return std::to_string(m.rc6_residency_ms(0)) + "\n"; });
	if (mc.rc6p)
		add_file(pw + "rc6p_residency_ms", [&m] { return std::to_string(m.rc6_residency_ms(1)) + "\n"; });
	if (mc.rc6pp)
		add_file(pw + "rc6pp_residency_ms", [&m] { return std::to_string(m.rc6_residency_ms(2)) + "\n"; });
}

void add_debugfs(Model &m, int minor)
{
	std::string d = "kernel/debug/dri/" + std::to_string(minor) + "/";
	add_file(d + "zq70_error_state",
	         [&m] { return m.error_state.empty() ? std::string("no error state collected\n") : m.error_state; },
	         [&m](const std::string &) {
		         m.error_state.clear();
		         return 0;
	         });
	add_file(d + "zq70_gem_drop_caches",
	         [] { return hexline(0xf, 8); },
	         [&m](const std::string &s) {
		         uint64_t v;
		         if (parse_u64(s, v))
			         return -EINVAL;
		         m.drop_caches(v);
		         return 0;
	         });
	add_file(d + "zq70_ring_stop",
	         [&m] {
		         uint32_t v = m.ring_stop;
		         if (m.fault("ring-stop-readback") && v) {
			         m.hit("ring-stop-readback");
			         v += 1;
		         }
		         return hexline(v, 8);
	         },
	         [&m](const std::string &s) {
		         uint64_t v;
		         // The mask covers bits 8 to 29: 0x100 is refused, 0x80000001 is accepted. Larger
		         // numbers are refused before the store narrows them to 32 bits.
		         if (parse_u64(s, v) || v > 0xffffffffull || (v & 0x3fffff00ull))
			         return -EINVAL;
		         m.ring_stop = static_cast<uint32_t>(v);
		         m.kick_engines(true);
		         return 0;
	         });
	// Writing does nothing; holding the file open is what counts, through the two hooks below.
	// With no reader, op_open() refuses read access.
	auto fw = add_file(d + "zq70_forcewake_user", nullptr, [](const std::string &) { return 0; }, 0200);
	fw->open = [&m](int) {
		m.forcewake_user++;
		return 0;
	};
	fw->release = [&m] {
		if (m.forcewake_user > 0)
			m.forcewake_user--;
		m.last_gpu_activity = Clock::now();
	};
}

void build_tree(Model &m)
{
	g_root = std::make_shared<Node>();
	const Machine &mc = m.machine;
	// The GPU: register BAR, aperture, I/O ports.
	uint64_t mmio = mc.mmio_size, aper = mc.aperture_size;
	std::vector<Bar> gpu_bars;
	// The index in gpu_bars becomes the number in the resource file names. Generation 2 has the
	// aperture as resource0 and the registers as resource1; the others have the registers as
	// resource0 and the aperture as resource2, which the empty slots ensure.
	if (mc.gen == 2) {
		gpu_bars = {{0xe0000000, aper, 8}, {0xf0000000, mmio, 0}};
	} else {
		gpu_bars = {{0xf0000000, mmio, 0}, {0, 0, 0}, {0xe0000000, aper, 8}, {0, 0, 0}, {0x3000, 64, 1}};
	}
	add_pci_function(m, "0000:00:02.0", static_cast<uint16_t>(mc.device_id), 0x030000, gpu_bars, true);
	add_power_files(m, "0000:00:02.0", true);
	dir_at("devices/pci0000:00/0000:00:02.0/drm");
	if (mc.audio) {
		add_pci_function(m, "0000:00:03.0", static_cast<uint16_t>(mc.audio_device_id), mc.audio_class,
		                 {{0xf7a00000, 0x4000, 0}}, false);
		add_power_files(m, "0000:00:03.0", false);
	}
	if (mc.pch)
		add_pci_function(m, "0000:00:1f.0", static_cast<uint16_t>(mc.pch_device_id), 0x060100, {}, false);
	dir_at("bus/pci/devices");
	// DRM nodes: class/drm and debugfs.
	for (const DrmNode &n : m.nodes) {
		std::string name = (n.render ? "renderD" : "card") + std::to_string(n.minor);
		std::string devdir = n.ours ? "devices/pci0000:00/0000:00:02.0/drm/" + name
		                            : "devices/platform/other." + std::to_string(n.device) + "/drm/" + name;
		add_link("class/drm/" + name, "../../" + devdir);
		int minor = n.minor;
		add_file(devdir + "/dev", [minor] { return "226:" + std::to_string(minor) + "\n"; });
		// The target is followed from inside the node's directory: three levels up from card0 is
		// pci0000:00, and two levels up from another driver's node is its other.N directory.
		add_link(devdir + "/device", n.ours ? "../../../0000:00:02.0" : "../..");
		dir_at("kernel/debug/dri/" + std::to_string(minor));
		if (n.ours)
			add_debugfs(m, minor);
		if (n.ours && !n.render)
			add_gt_files(m, devdir);
	}
	dir_at("class/drm");
	// Module parameters.
	if (mc.prefault_param)
		add_file("module/zq70/parameters/prefault_disable",
		         [&m] { return std::string(m.prefault_disabled ? "Y\n" : "N\n"); },
		         [&m](const std::string &s) {
			         bool v;
			         if (parse_bool(s, v))
				         return -EINVAL;
			         m.prefault_disabled = v;
			         m.settings_changed["prefault_disable"] = v ? "Y" : "N";
			         return 0;
		         });
	if (mc.lowmemorykiller)
		add_file("module/lowmemorykiller/parameters/adj", [&m] { return m.lmk_adj + "\n"; },
		         [&m](const std::string &s) {
			         m.lmk_adj = trim(s);
			         m.settings_changed["lowmemorykiller_adj"] = m.lmk_adj;
			         return 0;
		         });
	if (mc.audio && mc.hda_power_save)
		add_file("module/snd_hda_zelto/parameters/power_save",
		         [&m] { return std::to_string(m.hda_power_save) + "\n"; },
		         [&m](const std::string &s) {
			         uint64_t v;
			         if (parse_u64(s, v))
				         return -EINVAL;
			         m.hda_power_save = static_cast<int>(v);
			         m.settings_changed["hda_power_save"] = std::to_string(v);
			         return 0;
		         });
	// The CPUs are the host's, read-only.
	auto cpu = dir_at("devices/system/cpu");
	// dir_at() makes a plain directory, and the change of type hands what lies below it to the
	// host. The target has no leading slash, as openat() and fstatat() would ignore g_host_sys for
	// an absolute path.
	cpu->type = Node::HOST;
	cpu->target = "devices/system/cpu";
}

} // namespace

// host_sys_fd must already be open on the host's /sys, as the mount covers that path, and must
// stay open while the tree is served. The model is kept by pointer and has to outlive the file
// system.
bool mount_sysfs(Model &m, int host_sys_fd, std::string &err)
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
	if (!g_fuse) {
		err = "fuse_new failed";
		return false;
	}
	if (fuse_mount(g_fuse, "/sys") != 0) {
		err = "cannot mount the machine's /sys";
		return false;
	}
	// The loop runs in a thread of its own because bind_resources() then uses paths under /sys
	// from this same process, and those lookups need someone to answer them.
	g_thread = std::thread([] { fuse_loop_mt(g_fuse, 0); });
	return true;
}

bool bind_resources(std::string &err)
{
	// The mappable resource files: tmpfs files that the model maps too.
	for (auto &r : g_resources) {
		// The file is not truncated on opening: a _wc entry names the file that its plain entry
		// has already made, and finds it at the same size.
		int fd = open(r.tmpfs_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
		if (fd < 0 || ftruncate(fd, static_cast<off_t>(r.size)) != 0) {
			err = "cannot create " + r.tmpfs_path;
			return false;
		}
		close(fd);
		// After the bind, an open of the /sys name reaches the tmpfs file itself and not FUSE, so
		// a shared mapping of it shares its pages with others that map that file.
		if (mount(r.tmpfs_path.c_str(), r.sys_path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
			err = "cannot bind " + r.sys_path + ": " + strerror(errno);
			return false;
		}
	}
	return true;
}

void unmount_sysfs()
{
	if (!g_fuse)
		return;
	// The bind mounts lie on top of the FUSE mount, so they go first. MNT_DETACH takes them out of
	// the tree at once, even while a program still has them mapped.
	for (auto &r : g_resources)
		umount2(r.sys_path.c_str(), MNT_DETACH);
	fuse_exit(g_fuse);
	fuse_unmount(g_fuse);
	// The thread is detached and not joined, so shutdown does not wait for fuse_loop_mt() to
	// return.
	if (g_thread.joinable())
		g_thread.detach();
}

} // namespace emu
