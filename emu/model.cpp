/*
 * Keeps the state that programs reach through the emulated DRM nodes and kernel log: open files,
 * buffer objects, log records, and power and frequency readings. open_node creates a File and has
 * its socket watched; handles in that File then share ownership of objects until release drops
 * them. Log text comes from the model itself through kmsg_add or from programs' sockets through
 * drain_kmsg_sockets, and readers walk it by sequence number. Callers hold the model's mutex;
 * kmsg_read and wait_gpu_idle give it up while they wait, so a File reference taken earlier may be
 * dead afterwards.
 */
#include "model.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace emu {

using namespace proto;

// Also cleans up objects that new_object abandons half built, so each resource is tested before it
// is freed. The unbind comes first, while the mappings and descriptors still exist.
Obj::~Obj()
{
	if (owner)
		owner->unbind(*this);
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

// ---- caller memory --------------------------------------------------------

static int vm_move(pid_t pid, uint64_t addr, void *local, size_t n, bool write)
{
	char *p = static_cast<char *>(local);
	// One call may move fewer bytes than asked, so the loop goes on from where it stopped. When a
	// later round fails the result is -EFAULT, although the earlier bytes have already been moved.
	while (n > 0) {
		struct iovec l = {p, n};
		struct iovec r = {reinterpret_cast<void *>(addr), n};
		ssize_t k = write ? process_vm_writev(pid, &l, 1, &r, 1, 0)
		                  : process_vm_readv(pid, &l, 1, &r, 1, 0);
		if (k <= 0)
			return -EFAULT;
		p += k;
		addr += static_cast<uint64_t>(k);
		n -= static_cast<size_t>(k);
	}
	return 0;
}

int user_read(pid_t pid, uint64_t addr, void *dst, size_t n)
{
	// The length is tested before the address, so an empty copy succeeds even with a null pointer.
	if (n == 0)
		return 0;
	if (addr == 0)
		return -EFAULT;
	return vm_move(pid, addr, dst, n, false);
}

int user_write(pid_t pid, uint64_t addr, const void *src, size_t n)
{
	if (n == 0)
		return 0;
	if (addr == 0)
		return -EFAULT;
	// The cast only fits the shared helper's signature: with write set, the local buffer is just
	// read.
	return vm_move(pid, addr, const_cast<void *>(src), n, true);
}

int user_copy_in(pid_t pid, uint64_t addr, char *dst, size_t n)
{
	return user_read(pid, addr, dst, n);
}

// ---- model ----------------------------------------------------------------

Model::Model(Machine m) : machine(std::move(m))
{
	autosuspend_delay_ms = machine.autosuspend_delay_ms;
	freq_min = machine.freq_rpn;
	freq_max = machine.freq_rp0;
	// One DRM device for our GPU (index 0), one per other driver's node.
	device_master.push_back(0);
	for (const CardDesc &c : machine.cards) {
		bool ours = c.driver == "zq70";
		int dev = 0;
		if (!ours) {
			// Cards of other drivers take the next free device number, while our cards share
			// device 0. A card and its render node get the same number and so the same
			// device_master slot; card 1 with a render node gives minors 1 and 129.
			dev = static_cast<int>(device_master.size());
			device_master.push_back(0);
		}
		nodes.push_back({c.index, false, ours, c.driver, dev});
		if (c.render)
			nodes.push_back({128 + c.index, true, ours, c.driver, dev});
	}
	kmsg_add(5, "Linux version 6.1.0 (emulated machine " + machine.name + ")");
	kmsg_add(6, "zq70 0000:00:02.0: initialised, device id 0x" +
	                [&] {
		                char b[16];
		                snprintf(b, sizeof b, "%04x", machine.device_id);
		                return std::string(b);
	                }());
}

uint64_t Model::usec_now() const
{
	// The machine has been up for a while before the run starts.
	return 5000000 + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
	                                           Clock::now() - start)
	                                           .count());
}

File *Model::file(uint64_t id)
{
	auto it = files.find(id);
	return it == files.end() ? nullptr : it->second.get();
}

ObjRef Model::lookup(File &f, uint32_t handle)
{
	auto it = f.handles.find(handle);
	return it == f.handles.end() ? nullptr : it->second;
}

uint32_t Model::add_handle(File &f, ObjRef o)
{
	// The lowest free handle, as the kernel's allocator gives.
	uint32_t h;
	// The set is sorted, so its first element is the lowest returned handle. With 1 to 3 handed
	// out and 2 returned, the next calls give 2 and then 4.
	if (!f.free_handles.empty()) {
		h = *f.free_handles.begin();
		f.free_handles.erase(f.free_handles.begin());
	} else {
		h = f.next_handle++;
	}
	f.handles[h] = std::move(o);
	return h;
}

// Returns null with err set on failure; the shared pointer then destroys the partial object and
// whatever it had acquired. err is left untouched on success.
ObjRef Model::new_object(uint64_t size, int &err)
{
	auto o = std::make_shared<Obj>();
	o->owner = this;
	o->id = next_obj++;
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
	o->caching = machine.llc ? 1 : 0;
	// A weak reference: the inode index finds an object again without keeping it alive.
	by_ino[o->ino] = o;
	// Without a shared cache new objects are not snooped.
	if (!machine.llc && set_snooped(*o, false) != 0) {
		err = -ENOMEM;
		return nullptr;
	}
	return o;
}

// A purged object has lost its contents for good, so it can't get pages again.
int Model::obj_get_pages(Obj &o)
{
	if (o.purged)
		return -EFAULT;
	o.has_pages = true;
	return 0;
}

// There is no range check: off + n must lie within the object. A user-memory object goes through
// its process and can fail with -EFAULT; a memfd object needs its map, which purge takes away.
int Model::obj_read(Obj &o, uint64_t off, void *dst, size_t n)
{
	if (o.userptr)
		return user_read(o.upid, o.uaddr + off, dst, n);
	memcpy(dst, o.map + off, n);
	return 0;
}

int Model::obj_write(Obj &o, uint64_t off, const void *src, size_t n)
{
	if (o.userptr)
		return user_write(o.upid, o.uaddr + off, src, n);
	memcpy(o.map + off, src, n);
	return 0;
}

// ---- opening and releasing nodes -------------------------------------------

static bool parse_index(const std::string &s, const char *prefix, int &out)
{
	size_t n = strlen(prefix);
	// At least one digit must follow the prefix, and nothing but digits: "/dev/dri/card0" gives 0,
	// while "/dev/dri/card" and "/dev/dri/card0x" are refused.
	if (s.compare(0, n, prefix) != 0 || s.size() == n)
		return false;
	for (size_t i = n; i < s.size(); i++)
		if (s[i] < '0' || s[i] > '9')
			return false;
	out = std::stoi(s.substr(n));
	return true;
}

long Model::open_node(const std::string &path, int flags, int sock, pid_t pid, uid_t uid,
                      Reply &rp)
{
	// A file closed just before this open must be gone, as the kernel
	// releases it at the last close (master, client list).
	reap_closed();
	auto f = std::make_unique<File>();
	int idx = -1;
	int node = -1;
	if (parse_index(path, "/dev/dri/card", idx) || parse_index(path, "/dev/dri/renderD", idx)) {
		// Character 9 is the first one after "/dev/dri/", so 'r' tells a render node from a card.
		// Number and type must both match, hence card128 does not open render node 128.
		for (size_t i = 0; i < nodes.size(); i++)
			if (nodes[i].minor == idx && nodes[i].render == (path[9] == 'r'))
				node = static_cast<int>(i);
		if (node < 0)
			return -ENOENT;
		f->kind = KIND_DRM;
		f->node = node;
		f->minor = nodes[node].minor;
		f->render = nodes[node].render;
		rp.a[1] = makedev(226, static_cast<unsigned>(f->minor));
	} else if (path == "/dev/kmsg") {
		f->kind = KIND_KMSG;
		// A new reader starts at the oldest record still kept, or at the next one to come when the
		// log is empty.
		f->kmsg_seq = kmsg.empty() ? kmsg_next : kmsg.front().seq;
		rp.a[1] = makedev(1, 11);
	} else {
		// The console, MSR and I2C nodes come with the issues that need them.
		return -ENOENT;
	}
	(void)flags;
	// The model keeps a duplicate of its own, which release closes; the descriptor passed in is
	// not closed here. The minimum of 3 stays clear of the standard streams.
	int dsock = fcntl(sock, F_DUPFD_CLOEXEC, 3);
	if (dsock < 0)
		return -EMFILE;
	f->id = next_file++;
	f->order = next_order++;
	f->sock = dsock;
	f->pid = pid;
	f->uid = uid;
	if (f->kind == KIND_DRM) {
		const DrmNode &n = nodes[node];
		if (n.render) {
			f->auth = true;
		} else {
			// The first opener of a primary node is master; root's files are
			// authenticated from the start.
			uint64_t &m = device_master[n.device];
			// File ids start at 1, so 0 can stand for a device without a master.
			if (m == 0) {
				m = f->id;
				f->master = true;
			}
			f->auth = f->master || uid == 0;
		}
		f->contexts[0] = Context{};
		last_gpu_activity = Clock::now();
	}
	// Both values are copied out before the move below empties f. The file is in the map before
	// its socket is watched, so the id can be looked up from then on.
	uint64_t id = f->id;
	int s = f->sock;
	files[id] = std::move(f);
	rp.a[0] = files[id]->kind;
	watch_socket(*this, id, s);
	return static_cast<long>(id);
}

void Model::release(uint64_t file_id)
{
	auto it = files.find(file_id);
	if (it == files.end())
		return;
	File &f = *it->second;
	if (f.kind == KIND_DRM) {
		const DrmNode &n = nodes[f.node];
		// Mastership ends with the file that holds it and is not passed on; the next opener of a
		// primary node of this device takes it.
		if (device_master[n.device] == f.id)
			device_master[n.device] = 0;
		f.handles.clear();
		f.prime.clear();
	}
	// Records the program wrote just before closing may still wait in the socket, and would be
	// lost with it.
	if (f.kind == KIND_KMSG)
		drain_kmsg_sockets();
	unwatch_socket(f.id);
	close(f.sock);
	files.erase(it);
	changed.notify_all();
	wake_all();
}

void Model::reap_closed()
{
	// The ids are collected first because release erases from files, which would upset a loop over
	// the map. The poll has a zero time-out, so this never blocks with the lock held.
	std::vector<struct pollfd> p;
	std::vector<uint64_t> ids;
	for (auto &[id, f] : files) {
		p.push_back({f->sock, POLLRDHUP, 0});
		ids.push_back(id);
	}
	if (p.empty() || poll(p.data(), p.size(), 0) <= 0)
		return;
	for (size_t i = 0; i < p.size(); i++)
		if (p[i].revents & (POLLHUP | POLLRDHUP | POLLERR))
			release(ids[i]);
}

// ---- kernel log -------------------------------------------------------------

void Model::kmsg_add(int prio, std::string text)
{
	while (!text.empty() && text.back() == '\n')
		text.pop_back();
	kmsg.push_back({kmsg_next++, prio, usec_now(), std::move(text)});
	// The priority is facility * 8 + level. Only facility 0 at level 4 or more severe counts: 4
	// does, 6 is too mild, and 12 is a program's record (facility 1, level 4).
	if ((prio & 7) <= 4 && (prio >> 3) == 0)
		kmsg_kernel_warnings++;
	// Records leave only from the front, so sequence numbers in the queue stay consecutive;
	// kmsg_read relies on this to find a record by subtraction.
	while (kmsg.size() > machine.kmsg_capacity)
		kmsg.pop_front();
	changed.notify_all();
	wake_all();
}

void Model::kmsg_write(const char *data, size_t len)
{
	// A record written by a program gets the user facility; "<N>" gives
	// its level (and a facility of its own when N names one).
	std::string s(data, len);
	int level = 4, facility = 1;
	if (s.size() >= 3 && s[0] == '<') {
		size_t i = 1;
		unsigned v = 0;
		while (i < s.size() && i < 12 && s[i] >= '0' && s[i] <= '9')
			v = v * 10 + static_cast<unsigned>(s[i++] - '0');
		// "<3>x" gives level 3 and keeps facility 1, priority 11; "<30>x" gives level 6 and
		// facility 3, priority 30. Without a digit or the closing bracket the text stays whole and
		// gets priority 12.
		if (i > 1 && i < s.size() && s[i] == '>') {
			level = static_cast<int>(v & 7);
			if ((v >> 3) != 0)
				facility = static_cast<int>(v >> 3);
			s.erase(0, i + 1);
		}
	}
	kmsg_user_records++;
	kmsg_add(facility * 8 + level, std::move(s));
}

void Model::drain_kmsg_sockets()
{
	char buf[8192];
	for (auto &[id, f] : files) {
		if (f->kind != KIND_KMSG)
			continue;
		for (;;) {
			// Each receive becomes one record. Not waiting matters because the model lock is held;
			// an empty queue, a closed peer or an error ends the loop for this file.
			ssize_t n = recv(f->sock, buf, sizeof buf, MSG_DONTWAIT);
			if (n <= 0)
				break;
			kmsg_write(buf, static_cast<size_t>(n));
		}
	}
}

static std::string format_record(const KmsgRecord &r)
{
	char head[96];
	snprintf(head, sizeof head, "%d,%llu,%llu,-;", r.prio, static_cast<unsigned long long>(r.seq),
	         static_cast<unsigned long long>(r.usec));
	std::string out = head;
	// Bytes outside printable ASCII and the backslash are written as \xNN, so a tab becomes \x09
	// and a newline inside the text can't end the record early. The unsigned type keeps the hex
	// form to two digits.
	for (unsigned char c : r.text) {
		if (c < ' ' || c >= 127 || c == '\\') {
			char e[8];
			snprintf(e, sizeof e, "\\x%02x", c);
			out += e;
		} else {
			out += static_cast<char>(c);
		}
	}
	out += '\n';
	return out;
}

long Model::kmsg_read(Conn &c, File &f, uint64_t buf, uint64_t count, bool nonblock,
                      std::unique_lock<std::mutex> &lk, uint64_t seq)
{
	// Pulls in what programs have already written, so that a read right after a write finds the
	// record.
	drain_kmsg_sockets();
	auto avail = [&] { return f.kmsg_seq < kmsg_next; };
	if (!avail()) {
		if (nonblock)
			return -EAGAIN;
		// The lock is released while blocking and the file may be released meanwhile. The
		// condition therefore looks it up by id before touching f, and so does the check after the
		// wait.
		uint64_t id = f.id;
		int r = c.block(*this, lk, seq, [&] { return !file(id) || kmsg_next > f.kmsg_seq; },
		                nullptr);
		if (r < 0)
			return r;
		if (!file(id))
			return -EBADF;
	}
	uint64_t first = kmsg.empty() ? kmsg_next : kmsg.front().seq;
	// If the log holds 10 to 19 and the reader is at 7, this call fails and moves it to 10; the
	// next read returns record 10.
	if (f.kmsg_seq < first) {
		// Records this reader had not seen were overwritten.
		f.kmsg_seq = first;
		return -EPIPE;
	}
	const KmsgRecord &r = kmsg[f.kmsg_seq - first];
	std::string s = format_record(r);
	// The position advances only after a successful copy, so a buffer that is too small or
	// unreadable does not lose the record.
	if (s.size() > count)
		return -EINVAL;
	if (user_write(c.pid, buf, s.data(), s.size()) != 0)
		return -EFAULT;
	f.kmsg_seq++;
	return static_cast<long>(s.size());
}

long Model::kmsg_lseek(File &f, int64_t off, int whence)
{
	drain_kmsg_sockets();
	if (off != 0)
		return -ESPIPE;
	switch (whence) {
	case SEEK_SET:
	case SEEK_DATA:
		f.kmsg_seq = kmsg.empty() ? kmsg_next : kmsg.front().seq;
		return 0;
	case SEEK_END:
		f.kmsg_seq = kmsg_next;
		// The position is set before the injected record is added, so this reader sees the warning
		// as its next record. The fault's argument, if not empty, is the text.
		if (fault("kernel-warning")) {
			hit("kernel-warning");
			std::string t = machine.faults["kernel-warning"];
			kmsg_add(4, t.empty() ? "zq70 0000:00:02.0: injected warning" : t);
		}
		return 0;
	default:
		return -EINVAL;
	}
}

// ---- controls -----------------------------------------------------------------

// Waits (with the model lock held by the caller) until the GPU is idle.
static void wait_gpu_idle(Model &m)
{
	// Adopts the mutex the caller has locked, so that the waits can release it, and lets go of it
	// at the end without unlocking. Other threads may change the model during the waits.
	std::unique_lock<std::mutex> lk(m.mu, std::adopt_lock);
	while (!m.gpu_idle()) {
		auto t = m.next_gpu_event();
		// No end time is known yet, for instance for a request still queued, so look again after a
		// short while.
		if (t == Clock::time_point::max())
			m.changed.wait_for(lk, std::chrono::milliseconds(10));
		else
			m.changed.wait_until(lk, t);
	}
	lk.release();
}

// Gives the memory back but leaves the size as it was. The mappings go before the truncation,
// since touching them afterwards would raise SIGBUS, and the null pointers keep the destructor
// from unmapping twice.
static void purge(Obj &o)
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

void Model::drop_caches(uint64_t flags)
{
	drop_caches_writes++;
	if (fault("drop-caches-ignored")) {
		hit("drop-caches-ignored");
		return;
	}
	// Active: wait for the GPU; retire: take finished requests off the
	// rings. Unbinding and shrinking unbind idle objects (bound) and purge
	// the idle objects marked as not needed.
	if (flags & 0x8)
		wait_gpu_idle(*this);
	if (flags & 0xc)
		retire();
	if (flags & 0x3) {
		for (auto &[id, f] : files)
			for (auto &[h, o] : f->handles) {
				if (busy(*o, true))
					continue;
				if ((flags & 0x2) && o->gtt_offset)
					unbind(*o);
				// With 0x1 alone a bound object is left as it is; with 0x2 bound and unbound ones
				// both qualify. An object with several handles is met more than once, and the
				// purged flag stops a second purge.
				bool reachable = (flags & 0x2) || !o->gtt_offset;
				if (reachable && o->madv == 1 && !o->purged && !o->userptr) {
					unbind(*o);
					purge(*o);
				}
			}
	}
	changed.notify_all();
}

void Model::suspend(int seconds)
{
	(void)seconds;
	suspends++;
	// The GPU finishes its work before the machine sleeps.
	wait_gpu_idle(*this);
	kmsg_add(6, "PM: suspend entry (deep)");
	// Object contents live in memory that survives; the GTT does not.
	for (auto &[id, f] : files)
		for (auto &[h, o] : f->handles)
			unbind(*o);
	suspend_faults();
	kmsg_add(6, "PM: suspend exit");
	// Restarts the idle period that runtime_status measures, so the GPU does not count as long
	// idle straight after waking.
	last_gpu_activity = Clock::now();
}

std::string Model::runtime_status(bool gpu)
{
	// Under "auto" the audio device reports suspended at once. The GPU must also have no forcewake
	// user, no work, and an idle time that reached the delay: with 10000 ms, activity 4 s ago
	// still reads active.
	const std::string &ctl = gpu ? gpu_pm_control : audio_pm_control;
	if (ctl != "auto")
		return "active\n";
	if (gpu) {
		if (forcewake_user > 0 || !gpu_idle())
			return "active\n";
		auto idle = Clock::now() - last_gpu_activity;
		if (idle < std::chrono::milliseconds(autosuspend_delay_ms < 0 ? 0 : autosuspend_delay_ms))
			return "active\n";
	}
	return "suspended\n";
}

void Model::note_busy(Clock::time_point s, Clock::time_point e)
{
	if (e <= s)
		return;
	// Time already counted is cut off, so overlapping requests count once. With the busy time
	// counted up to 10, [4, 12) adds 2 and [5, 9) adds nothing.
	if (s < gpu_busy_until)
		s = gpu_busy_until;
	if (e <= s)
		return;
	gpu_busy_total += e - s;
	gpu_busy_until = e;
}

uint32_t Model::freq_cur()
{
	if (fault("freq-cur-escapes")) {
		hit("freq-cur-escapes");
		return machine.freq_rp0;
	}
	// The GPU runs at its highest allowed frequency while it has work and
	// drops to its lowest allowed one when idle.
	return gpu_idle() ? freq_min : freq_max;
}

// state indexes the shares and the stored readings, so it must be 0, 1 or 2.
uint64_t Model::rc6_residency_ms(int state)
{
	auto now = Clock::now();
	double elapsed = std::chrono::duration<double, std::milli>(now - start).count();
	double busy = std::chrono::duration<double, std::milli>(gpu_busy_total).count();
	// The total may include time still ahead, which is taken off again. After 1000 ms with 400 ms
	// counted, 100 of them in the future, busy is 300 and idle 700.
	if (gpu_busy_until > now)
		busy -= std::chrono::duration<double, std::milli>(gpu_busy_until - now).count();
	double idle = std::max(0.0, elapsed - std::max(0.0, busy));
	if (fault("rc6-while-busy")) {
		hit("rc6-while-busy");
		idle = elapsed;
	}
	// The later tests win: a stuck counter overrides the busy fault, and disabled RC6 gives no
	// idle time whatever the faults say.
	if (fault("rc6-stuck")) {
		hit("rc6-stuck");
		idle = 0;
	}
	if (machine.rc6_enable == 0)
		idle = 0;
	// The idle time is split between the states the generation has: the
	// deeper ones take a share of it.
	double share[3] = {1.0, 0.0, 0.0};
	// Each set of shares adds up to 1. With both deeper states, 700 ms idle at a ratio of 1 reads
	// as about 420, 210 and 70.
	if (machine.rc6p && machine.rc6pp)
		share[0] = 0.6, share[1] = 0.3, share[2] = 0.1;
	else if (machine.rc6p)
		share[0] = 0.7, share[1] = 0.3;
	else if (machine.rc6pp)
		share[0] = 0.9, share[2] = 0.1;
	// A request is accounted once its engine takes it, from its modelled
	// start, which may lie a little before a read that came first: the
	// counter holds still rather than going back.
	uint64_t v = static_cast<uint64_t>(idle * machine.rc6_ratio * share[state]);
	rc6_shown[state] = std::max(rc6_shown[state], v);
	return rc6_shown[state];
}

// ---- report ------------------------------------------------------------------------

std::string Model::report_json(int status)
{
	using nlohmann::json;
	// Waiting log records are taken in and closed files released first, so the counts below cover
	// them.
	drain_kmsg_sockets();
	reap_closed();
	json j;
	j["machine"] = machine.name;
	j["exit_status"] = status;
	json fl = json::array();
	// A set, so an object held by several handles or files is counted once.
	std::set<Obj *> live;
	for (auto &[id, f] : files) {
		if (f->kind != KIND_DRM)
			continue;
		fl.push_back({{"minor", f->minor}, {"pid", f->pid}, {"handles", f->handles.size()},
		              {"master", f->master}});
		for (auto &[h, o] : f->handles)
			live.insert(o.get());
	}
	j["drm_files"] = fl;
	j["live_objects"] = live.size();
	char rs[16];
	snprintf(rs, sizeof rs, "0x%08x", ring_stop);
	j["ring_stop"] = rs;
	j["prefault_disabled"] = prefault_disabled;
	j["forcewake_user"] = forcewake_user;
	j["power"] = {{"gpu_control", gpu_pm_control},
	              {"gpu_autosuspend_delay_ms", autosuspend_delay_ms},
	              {"audio_control", audio_pm_control},
	              {"hda_power_save", hda_power_save}};
	j["settings_changed"] = settings_changed;
	j["freq"] = {{"min", freq_min},
	             {"max", freq_max},
	             {"boot_min", machine.freq_rpn},
	             {"boot_max", machine.freq_rp0},
	             {"restored", freq_min == machine.freq_rpn && freq_max == machine.freq_rp0}};
	json faults = json::object();
	// Lists the configured faults, including those that never fired, which show 0. The count test
	// avoids adding entries to faults_hit.
	for (auto &[k, v] : machine.faults)
		faults[k] = {{"arg", v}, {"injected", faults_hit.count(k) ? faults_hit[k] : 0}};
	j["faults"] = faults;
	// kmsg_records is the next sequence number, hence the number of records ever logged, including
	// those already dropped from the queue.
	j["counters"] = {{"requests", {{"render", rings[0].submitted}, {"bsd", rings[1].submitted},
	                               {"blt", rings[2].submitted}, {"vebox", rings[3].submitted}}},
	                 {"hangs", hangs},
	                 {"gpu_faults", gpu_faults},
	                 {"suspends", suspends},
	                 {"ban_period_writes", ban_period_writes},
	                 {"drop_caches_writes", drop_caches_writes},
	                 {"kmsg_records", kmsg_next},
	                 {"kmsg_user_records", kmsg_user_records},
	                 {"kmsg_kernel_warnings", kmsg_kernel_warnings}};
	return j.dump(2) + "\n";
}

} // namespace emu
